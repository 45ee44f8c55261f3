"""Exceptions raised by Python code on the library's own threads (the queue-processing and stall-check threads),
which the library drops, are reported first through sys.unraisablehook, named by what raised them; the thread goes
on. Exceptions that reach a caller or a future propagate as before and are not reported. Every case runs in a fresh
interpreter with a bound."""

import textwrap

import pytest

from support import SCRIPT_BOUNDS, run_python

PRELUDE = SCRIPT_BOUNDS + """
import datetime, sys, threading
import _pallacorde as pc

reports = []
reported = threading.Condition()

def record(unraisable):
    with reported:
        value = unraisable.exc_value
        reports.append((unraisable.object, type(value).__name__, str(value)))
        reported.notify_all()

sys.unraisablehook = record

def wait_for_reports(count):
    with reported:
        reported.wait_for(lambda: len(reports) >= count, WAIT)
        return list(reports)

def manager(expiration=False, stall_release=None):
    config = pc.Config()
    config.processor_poll_interval = datetime.timedelta(milliseconds=1)
    config.enable_timeout_expiration = expiration
    if stall_release is not None:
        config.progress.enabled = True
        config.progress.auto_release_on_stall = stall_release
        config.progress.check_interval = datetime.timedelta(milliseconds=1)
        config.progress.default_stall_threshold = datetime.timedelta(0)
    m = pc.ResourceManager(config)
    m.register_resource(pc.Resource(1, "pool", pc.ResourceCategory.Custom, 1))
    return m, m.register_agent(pc.Agent(0, "a"))

def raising_callback(request_id, status):
    raise ValueError(f"{request_id} {status.name}")

class RaisingMonitor(pc.Monitor):
    def __init__(self, *kinds):
        super().__init__()
        self.kinds = kinds
    def on_event(self, event):
        if event.type in self.kinds:
            raise LookupError(f"{event.type.name} {event.agent_id}")

def still_serving(m, agent):
    # A request queued afterwards is granted: the queue-processing thread went on.
    told = threading.Event()
    m.request_resources_callback(agent, 1, 0, lambda request_id, status: told.set())
    assert told.wait(WAIT) and m.is_running()

def expect_reports(expected):
    # `expected` lists (context, exception class, the start of the message); a policy that fails at every pass may
    # repeat its report.
    found = wait_for_reports(len(expected))
    def matches(report, wanted):
        return report[:2] == wanted[:2] and report[2].startswith(wanted[2])
    assert len(found) >= len(expected) and all(map(matches, found, expected)), found
    assert all(any(matches(report, wanted) for wanted in expected) for report in found), found
"""

# Results of a policy's prioritize that are not a list of requests: the code returned and how its TypeError
# describes it.
WRONG_RESULTS = {
    "None": ("None", "NoneType"),
    "an int": ("5", "int"),
    "a list holding None": ("[None]", "a list holding NoneType"),
    "a list holding an int": ("requests + [1]", "a list holding int"),
}


def once_wrong_policy(returned, described):
    # A policy whose first pass returns `returned`; the passes after it return the requests, which are granted.
    code = f"""
        class OnceWrong(pc.SchedulingPolicy):
            wrong = True
            def prioritize(self, requests, snapshot):
                result, OnceWrong.wrong = (({returned}) if OnceWrong.wrong else requests), False
                return result
        m, agent = manager()
        m.set_scheduling_policy(OnceWrong())
        m.request_resources_callback(agent, 1, 1, lambda request_id, status: None)
        m.start()
        """
    message = f"SchedulingPolicy.prioritize must return a list of ResourceRequest, not {described}"
    return code, [("SchedulingPolicy.prioritize", "TypeError", message)]


# Each case: code that makes the library drop exceptions on its threads (a manager `m`, its agent `agent`), and the
# reports expected, in order.
CASES = {
    "request callback raising at its grant": (
        """
        m, agent = manager()
        m.request_resources_callback(agent, 1, 1, raising_callback)
        m.start()
        """,
        [("request callback of request 1", "ValueError", "1 Granted")],
    ),
    "request callback with the wrong parameters": (
        """
        m, agent = manager()
        m.request_resources_callback(agent, 1, 1, lambda only_one: None)
        m.start()
        """,
        [
            (
                "request callback of request 1",
                "TypeError",
                "<lambda>() takes 1 positional argument but 2 were given",
            )
        ],
    ),
    "request callback raising when the queue cancels its request": (
        """
        m, agent = manager()
        m.register_resource(pc.Resource(2, "gone", pc.ResourceCategory.Custom, 1))
        m.request_resources_callback(agent, 2, 1, raising_callback)
        m.unregister_resource(2)  # the next pass cancels the request
        m.start()
        """,
        [("request callback of request 1", "ValueError", "1 Cancelled")],
    ),
    "request callback raising when its request expires": (
        """
        m, agent = manager(expiration=True)
        m.request_resources_callback(agent, 1, 5, raising_callback, datetime.timedelta(0))
        m.start()
        """,
        [("request callback of request 1", "ValueError", "1 TimedOut")],
    ),
    "monitor raising on the queue-processing thread": (
        """
        m, agent = manager(expiration=True)
        m.set_monitor(RaisingMonitor(pc.EventType.RequestGranted, pc.EventType.RequestTimedOut))
        m.request_resources_callback(agent, 1, 1, lambda request_id, status: None)
        m.request_resources_callback(agent, 1, 5, lambda request_id, status: None, datetime.timedelta(0))
        m.start()
        """,
        [
            ("Monitor.on_event", "LookupError", "RequestGranted 1"),
            ("Monitor.on_event", "LookupError", "RequestTimedOut None"),
        ],
    ),
    "policy raising": (
        """
        class OnceRaising(pc.SchedulingPolicy):
            raised = False
            def prioritize(self, requests, snapshot):
                if not OnceRaising.raised:
                    OnceRaising.raised = True
                    raise ValueError("policy")
                return requests
        m, agent = manager()
        m.set_scheduling_policy(OnceRaising())
        m.request_resources_callback(agent, 1, 1, lambda request_id, status: None)
        m.start()
        """,
        [("SchedulingPolicy.prioritize", "ValueError", "policy")],
    ),
    **{
        f"policy returning {name}": once_wrong_policy(returned, described)
        for name, (returned, described) in WRONG_RESULTS.items()
    },
    "policy without prioritize": (
        """
        m, agent = manager()
        m.set_scheduling_policy(pc.SchedulingPolicy())
        m.request_resources_callback(agent, 1, 1, lambda request_id, status: None)
        m.start()
        wait_for_reports(1)
        m.set_scheduling_policy(pc.FifoPolicy())
        """,
        [
            (
                "SchedulingPolicy.prioritize",
                "RuntimeError",
                'Tried to call pure virtual function "SchedulingPolicy::prioritize"',
            )
        ],
    ),
    "metrics alert callable raising inside a monitor": (
        """
        class HandsOnSnapshots(pc.Monitor):
            def __init__(self, m):
                super().__init__()
                self.m, self.metrics = m, pc.MetricsMonitor()
                self.metrics.set_queue_size_alert_threshold(0, self.alert)
            def alert(self, message):
                raise LookupError("alert")
            def on_event(self, event):
                if event.type == pc.EventType.RequestGranted:
                    snapshot = self.m.get_snapshot()
                    snapshot.pending_requests = 1
                    self.metrics.on_snapshot(snapshot)
        m, agent = manager()
        m.set_monitor(HandsOnSnapshots(m))
        m.request_resources_callback(agent, 1, 1, lambda request_id, status: None)
        m.start()
        """,
        [("Monitor.on_event", "LookupError", "alert")],
    ),
    "monitor raising on the stall-check thread": (
        """
        m, agent = manager(stall_release=False)
        m.set_monitor(RaisingMonitor(pc.EventType.AgentStalled))
        m.start()
        wait_for_reports(1)
        m.register_agent(pc.Agent(0, "b"))  # stalls at a later check: the thread went on
        """,
        [
            ("Monitor.on_event", "LookupError", "AgentStalled 1"),
            ("Monitor.on_event", "LookupError", "AgentStalled 2"),
        ],
    ),
    "monitor raising on the stall callback's auto-release": (
        """
        m, agent = manager(stall_release=True)
        m.set_monitor(RaisingMonitor(pc.EventType.AgentResourcesAutoReleased))
        assert m.request_resources(agent, 1, 1) == pc.Granted
        m.start()
        wait_for_reports(1)
        assert m.get_agent(agent).current_allocation() == {}  # released all the same
        m.register_agent(pc.Agent(0, "b"))
        """,
        [
            ("Monitor.on_event", "LookupError", "AgentResourcesAutoReleased 1"),
            ("Monitor.on_event", "LookupError", "AgentResourcesAutoReleased 2"),
        ],
    ),
}


@pytest.mark.parametrize("name", CASES)
def test_dropped_exception_is_reported_and_the_thread_goes_on(name):
    code, expected = CASES[name]
    script = PRELUDE + textwrap.dedent(code) + f"\nexpect_reports({expected!r})\nstill_serving(m, agent)\nm.stop()\n"
    script += f"expect_reports({expected!r})\nprint('done')\n"
    completed = run_python(script)
    assert (completed.returncode, completed.stdout) == (0, "done\n"), completed.stderr


def test_exceptions_reaching_a_caller_or_a_future_are_not_reported():
    script = PRELUDE + textwrap.dedent(
        """
        m, agent = manager()  # not started: every exception below is raised on the caller's or the request's thread
        m.set_monitor(RaisingMonitor(pc.EventType.RequestSubmitted))
        for call in (lambda: m.request_resources(agent, 1, 1), lambda: m.request_resources_async(agent, 1, 1).result()):
            try:
                call()
            except LookupError as error:
                assert str(error) == "RequestSubmitted 1"
            else:
                raise AssertionError("not raised")
        m.set_monitor(None)
        m.request_resources_callback(agent, 1, 5, raising_callback)
        try:
            m.deregister_agent(agent)  # tells the callback Cancelled on this thread
        except ValueError as error:
            assert str(error) == "1 Cancelled"
        else:
            raise AssertionError("not raised")
        assert reports == [], reports
        print("done")
        """
    )
    completed = run_python(script)
    assert (completed.returncode, completed.stdout) == (0, "done\n"), completed.stderr


def test_the_default_hook_prints_what_was_dropped():
    completed = run_python(
        SCRIPT_BOUNDS
        + textwrap.dedent(
            """
            import threading
            import _pallacorde as pc
            m = pc.ResourceManager()
            m.register_resource(pc.Resource(1, "pool", pc.ResourceCategory.Custom, 1))
            agent = m.register_agent(pc.Agent(0, "a"))
            told = threading.Event()
            def callback(request_id, status):
                told.set()
                raise ValueError("from the callback")
            m.request_resources_callback(agent, 1, 1, callback)
            m.start()
            assert told.wait(WAIT)
            m.stop()  # the report is made before the queue-processing thread goes on
            """
        )
    )
    assert completed.returncode == 0, completed.stderr
    assert "Exception ignored in: 'request callback of request 1'" in completed.stderr
    assert "ValueError: from the callback" in completed.stderr
