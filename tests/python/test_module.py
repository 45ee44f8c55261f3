import importlib
import sys

import pytest

import _pallacorde as pc
from support import SCRIPT_TIMEOUT, run_python

EXCEPTION_BASES = [
    ("PallacordeError", RuntimeError),
    ("AgentNotFoundError", "PallacordeError"),
    ("ResourceNotFoundError", "PallacordeError"),
    ("InvalidRequestError", "PallacordeError"),
    ("MaxClaimExceededError", "InvalidRequestError"),
    ("ResourceCapacityExceededError", "InvalidRequestError"),
    ("QueueFullError", "PallacordeError"),
    ("AgentAlreadyRegisteredError", "PallacordeError"),
]


def test_module_identity():
    assert sys.version_info[:2] == (3, 12)
    assert pc.__name__ == "_pallacorde"
    assert pc.__doc__ == "Pallacorde: Deadlock prevention for multi-AI-agent systems"


def test_reimport_after_removal_returns_the_same_module():
    first = sys.modules.pop("_pallacorde")
    try:
        again = importlib.import_module("_pallacorde")
        assert again is first
        assert again.PallacordeError is first.PallacordeError
    finally:
        sys.modules["_pallacorde"] = first


@pytest.mark.parametrize("name,base", EXCEPTION_BASES)
def test_exception_classes(name, base):
    cls = getattr(pc, name)
    base_cls = getattr(pc, base) if isinstance(base, str) else base
    assert cls.__bases__ == (base_cls,)
    assert issubclass(cls, RuntimeError)
    assert cls.__module__ == "_pallacorde"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__doc__ is None


AFTER_THE_VALUE_TYPES = [name for name, _ in EXCEPTION_BASES] + [
    "Resource", "Agent", "FutureRequestStatus", "ResourceManager",
    "Monitor", "ConsoleMonitor", "MetricsMonitor", "CompositeMonitor",
    "SchedulingPolicy", "FifoPolicy", "PriorityPolicy", "ShortestNeedPolicy", "DeadlinePolicy", "FairnessPolicy",
    "SafetyChecker", "DemandEstimator",
    "ai",
]

POLICY_METHODS = ["__init__", "prioritize", "name"]
CLASS_METHODS = [
    (pc.Resource, ["__init__", "id", "name", "category", "total_capacity", "allocated", "available",
                   "set_total_capacity", "set_replenish_interval", "replenish_interval", "set_cost_per_unit",
                   "cost_per_unit", "__repr__"]),
    (pc.Agent, ["__init__", "id", "name", "priority", "state", "set_priority", "declare_max_need", "max_needs",
                "current_allocation", "remaining_need", "set_model_identifier", "model_identifier",
                "set_task_description", "task_description", "__repr__"]),
    (pc.Monitor, ["__init__", "on_event", "on_snapshot"]),
    (pc.ConsoleMonitor, ["__init__"]),
    (pc.MetricsMonitor, ["__init__", "get_metrics", "reset_metrics", "set_utilization_alert_threshold",
                         "set_queue_size_alert_threshold"]),
    (pc.CompositeMonitor, ["__init__", "add_monitor"]),
    (pc.SchedulingPolicy, POLICY_METHODS),
    (pc.FifoPolicy, POLICY_METHODS),
    (pc.PriorityPolicy, POLICY_METHODS),
    (pc.ShortestNeedPolicy, POLICY_METHODS),
    (pc.DeadlinePolicy, POLICY_METHODS),
    (pc.FairnessPolicy, POLICY_METHODS),
    (pc.SafetyChecker, ["__init__", "check_safety", "check_hypothetical", "check_hypothetical_batch",
                        "find_grantable_requests", "identify_bottleneck_agents", "check_safety_probabilistic",
                        "check_hypothetical_probabilistic"]),
    (pc.DemandEstimator, ["__init__", "record_request", "record_allocation_level", "clear_agent",
                          "estimate_max_need", "estimate_all_max_needs", "set_agent_demand_mode",
                          "get_agent_demand_mode", "get_stats", "config"]),
    (pc.ai.TokenBudget, ["__init__", "as_resource", "total_tokens_per_window", "window_duration",
                         "tokens_per_second_rate", "set_input_output_ratio", "input_output_ratio", "id", "name"]),
    (pc.ai.RateLimiter, ["__init__", "WindowType", "PerSecond", "PerMinute", "PerHour", "PerDay", "as_resource",
                         "window_type", "requests_per_window", "set_burst_allowance", "burst_allowance",
                         "add_endpoint_sublimit", "endpoint_sublimits", "id", "api_name"]),
    (pc.ai.ToolSlot, ["__init__", "AccessMode", "Exclusive", "SharedRead", "Concurrent", "as_resource",
                      "access_mode", "tool_name", "max_concurrent_users", "set_estimated_usage_duration",
                      "estimated_usage_duration", "set_fallback_tool", "fallback_tool", "id"]),
    (pc.ai.MemoryPool, ["__init__", "MemoryUnit", "Bytes", "Kilobytes", "Megabytes", "Tokens", "Entries",
                        "as_resource", "unit", "unit_name", "set_eviction_policy", "eviction_policy",
                        "set_fragmentation_threshold", "fragmentation_threshold", "id", "name"]),
]


def test_exceptions_then_class_groups_follow_the_value_types_in_order():
    names = [name for name in vars(pc) if not name.startswith("__")]
    assert names[names.index("PRIORITY_CRITICAL") + 1 :] == AFTER_THE_VALUE_TYPES
    assert [name for name in vars(pc.ai) if not name.startswith("__")] == [
        "TokenBudget", "RateLimiter", "ToolSlot", "MemoryPool"]


@pytest.mark.parametrize("cls,expected", CLASS_METHODS, ids=lambda v: getattr(v, "__name__", ""))
def test_service_class_methods_in_registration_order(cls, expected):
    # pybind11 adds the doc, module and conduit entries to every class; the constructor slot comes first.
    added_by_pybind11 = {"__doc__", "__module__", "_pybind11_conduit_v1_"}
    assert [name for name in vars(cls) if name not in added_by_pybind11] == expected
    assert cls.__doc__ is None


def test_exceptions_can_be_raised_and_caught_from_python():
    for name, _ in EXCEPTION_BASES:
        with pytest.raises(pc.PallacordeError) as info:
            raise getattr(pc, name)("message")
        assert info.value.args == ("message",)


def test_every_callable_attribute_is_a_class():
    for name in dir(pc):
        value = getattr(pc, name)
        if callable(value):
            assert isinstance(value, type), name


def test_import_into_an_isolated_subinterpreter_is_refused():
    import textwrap

    script = textwrap.dedent(
        f"""
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()  # isolated: its extensions must support several interpreters
        try:
            interpreters.run_string(interp, "import sys; sys.path[:0] = {sys.path!r}; import _pallacorde")
        except interpreters.RunFailedError as error:
            print(error)
        finally:
            interpreters.destroy(interp)
        """
    )
    out = run_python(script)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("<class 'ImportError'>"), out.stdout + out.stderr
    assert "_pallacorde" in out.stdout


def _other_interpreter():
    import glob
    import os

    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(glob.glob(os.path.join(root, "versions", "3.1[13]*", "bin", "python3")))
    return found[0] if found else None


@pytest.mark.skipif(_other_interpreter() is None, reason="no Python other than 3.12 installed")
def test_import_into_another_interpreter_version_fails():
    import subprocess

    loader = (
        "import importlib.machinery, importlib.util, sys\n"
        f"loader = importlib.machinery.ExtensionFileLoader('_pallacorde', {pc.__file__!r})\n"
        "spec = importlib.util.spec_from_file_location('_pallacorde', loader.path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([_other_interpreter(), "-c", loader], capture_output=True, text=True, timeout=SCRIPT_TIMEOUT)
    assert out.stdout.startswith(
        "Python version mismatch: module was compiled for Python 3.12, "
        "but the interpreter version is incompatible: "
    ), out.stdout + out.stderr


def _classes(module):
    """Every class of `module`, with the classes nested in them (the ai descriptors' enumerations)."""
    pending = [value for value in vars(module).values() if isinstance(value, type)]
    seen = []
    while pending:
        cls = pending.pop(0)
        if cls in seen or not cls.__module__.startswith(pc.__name__):
            continue
        seen.append(cls)
        pending.extend(value for value in vars(cls).values() if isinstance(value, type))
    return seen


def _signature_lines():
    """(where, line) for every line of every doc that pybind11 wrote for a method or attribute of the module and its
    submodule: signatures, also those of the accessors of record attributes."""
    for cls in _classes(pc) + _classes(pc.ai):
        for name, member in vars(cls).items():
            functions = [member.fget, member.fset] if isinstance(member, property) else [member]
            for function in functions:
                doc = getattr(function, "__doc__", None) if callable(function) else None
                for line in (doc or "").splitlines():
                    yield f"{cls.__module__}.{cls.__qualname__}.{name}", line


def test_signatures_name_python_types_and_readable_defaults():
    lines = list(_signature_lines())
    assert any("ResourceManager.set_monitor" in where for where, _ in lines)
    unreadable = [(where, line) for where, line in lines
                  if "pallacorde::" in line or " object at 0x" in line or "= <" in line]
    assert unreadable == []


@pytest.mark.parametrize("function,expected", [
    (pc.ResourceManager.__init__,
     "__init__(self: _pallacorde.ResourceManager, config: _pallacorde.Config = Config()) -> None"),
    (pc.DemandEstimator.__init__,
     "__init__(self: _pallacorde.DemandEstimator, config: _pallacorde.AdaptiveConfig = AdaptiveConfig()) -> None"),
    (pc.ConsoleMonitor.__init__,
     "__init__(self: _pallacorde.ConsoleMonitor, verbosity: _pallacorde.Verbosity = Verbosity.Normal) -> None"),
    (pc.ResourceManager.set_monitor,
     "set_monitor(self: _pallacorde.ResourceManager, monitor: _pallacorde.Monitor) -> None"),
    (pc.ResourceManager.set_scheduling_policy,
     "set_scheduling_policy(self: _pallacorde.ResourceManager, policy: _pallacorde.SchedulingPolicy) -> None"),
    (pc.SystemSnapshot.agents.fget,
     "(self: _pallacorde.SystemSnapshot) -> list[_pallacorde.AgentAllocationSnapshot]"),
])
def test_signature_lines(function, expected):
    assert function.__doc__.splitlines()[0] == expected


def test_wrong_argument_reports_the_readable_signature():
    with pytest.raises(TypeError) as info:
        pc.ResourceManager(config=1)
    assert "config: _pallacorde.Config = Config()" in str(info.value)
