"""Value records: defaults, the shape shared by every record class, snapshot entries, UsageStats and callbacks."""

import gc
import math
import pickle
import types
import weakref
from datetime import timedelta

import pytest

import _pallacorde as pc
from test_config import ADAPTIVE_DEFAULTS, CONFIG_DEFAULTS, DELEGATION_DEFAULTS, PROGRESS_DEFAULTS, assert_fields

ZERO = timedelta(0)

# Field order and defaults as read back from a new object.
VALUE_RECORDS = {
    pc.SafetyCheckInput: {"total": {}, "available": {}, "allocation": {}, "max_need": {}},
    pc.SafetyCheckResult: {"is_safe": False, "safe_sequence": [], "reason": ""},
    pc.MonitorEvent: {
        "type": pc.AgentRegistered,
        "timestamp": ZERO,
        "message": "",
        "agent_id": None,
        "resource_type": None,
        "request_id": None,
        "quantity": None,
        "safety_result": None,
        "target_agent_id": None,
        "cycle_path": None,
    },
    pc.SystemSnapshot: {
        "timestamp": ZERO,
        "total_resources": {},
        "available_resources": {},
        "agents": [],
        "pending_requests": 0,
        "is_safe": True,
    },
    pc.AgentAllocationSnapshot: {
        "agent_id": 0,
        "name": "",
        "priority": 50,
        "state": pc.Registered,
        "allocation": {},
        "max_claim": {},
    },
    pc.DelegationInfo: {"from_agent": 0, "to_agent": 0, "task_description": "", "timestamp": ZERO},
    pc.DelegationResult: {"accepted": True, "cycle_detected": False, "cycle_path": []},
    pc.ProbabilisticSafetyResult: {
        "is_safe": False,
        "confidence_level": 0.0,
        "max_safe_confidence": 0.0,
        "safe_sequence": [],
        "reason": "",
        "estimated_max_needs": {},
    },
    pc.UsageStats: {
        "count": 0,
        "sum": 0.0,
        "sum_sq": 0.0,
        "max_single_request": 0,
        "max_cumulative": 0,
        "window": [],
        "window_head": 0,
        "window_count": 0,
    },
    pc.ProgressRecord: {"metrics": {}, "last_update": ZERO, "stall_threshold": None, "is_stalled": False},
    pc.ResourceRequest: {
        "id": 0,
        "agent_id": 0,
        "resource_type": 0,
        "quantity": 0,
        "priority": 50,
        "timeout": None,
        "callback": None,
        "submitted_at": ZERO,
    },
    pc.Metrics: {
        "total_requests": 0,
        "granted_requests": 0,
        "denied_requests": 0,
        "timed_out_requests": 0,
        "average_wait_time_ms": 0.0,
        "safety_check_avg_duration_us": 0.0,
        "unsafe_state_detections": 0,
        "resource_utilization_percent": 0.0,
    },
}

ALL_RECORDS = {
    pc.ProgressConfig: PROGRESS_DEFAULTS,
    pc.DelegationConfig: DELEGATION_DEFAULTS,
    pc.AdaptiveConfig: ADAPTIVE_DEFAULTS,
    pc.Config: {**CONFIG_DEFAULTS, "progress": None, "delegation": None, "adaptive": None},
    **VALUE_RECORDS,
}
METHODS = {pc.UsageStats: ["mean", "variance", "stddev"]}


@pytest.mark.parametrize("cls", VALUE_RECORDS, ids=lambda cls: cls.__name__)
def test_defaults(cls):
    assert_fields(cls(), VALUE_RECORDS[cls])


@pytest.mark.parametrize("cls", ALL_RECORDS, ids=lambda cls: cls.__name__)
def test_record_shape(cls):
    fields = list(ALL_RECORDS[cls])
    own = [name for name in vars(cls) if not name.startswith("_")]
    assert own == fields + METHODS.get(cls, [])
    assert all(isinstance(vars(cls)[name], property) and not vars(cls)[name].__doc__ for name in fields)
    assert cls.__doc__ is None
    assert cls.__module__ == "_pallacorde"

    obj = cls()
    assert not hasattr(obj, "__dict__")
    assert repr(obj).startswith(f"<_pallacorde.{cls.__name__} object at 0x")
    assert obj == obj and obj != cls()
    with pytest.raises(AttributeError):
        obj.not_a_field = 1
    with pytest.raises(AttributeError):
        delattr(obj, fields[0])
    with pytest.raises(TypeError):
        pickle.dumps(obj)


@pytest.mark.parametrize("cls", ALL_RECORDS, ids=lambda cls: cls.__name__)
def test_constructor_takes_no_arguments(cls):
    first = next(iter(ALL_RECORDS[cls]))
    with pytest.raises(TypeError):
        cls(0)
    with pytest.raises(TypeError):
        cls(**{first: 0})


def snapshot_entry(agent_id, priority):
    entry = pc.AgentAllocationSnapshot()
    entry.agent_id = agent_id
    entry.priority = priority
    entry.allocation = {1: agent_id}
    return entry


def test_snapshot_agents_are_copied_in_and_out():
    snapshot = pc.SystemSnapshot()
    given = [snapshot_entry(1, 10), snapshot_entry(2, 20)]
    snapshot.agents = given
    given[0].priority = 99
    first_read = snapshot.agents
    assert [(e.agent_id, e.priority) for e in first_read] == [(1, 10), (2, 20)]
    assert all(type(e) is pc.AgentAllocationSnapshot for e in first_read)
    first_read[0].priority = 77
    first_read[0].allocation = {}
    assert snapshot.agents[0].priority == 10 and snapshot.agents[0].allocation == {1: 1}
    assert snapshot.agents[0] is not snapshot.agents[0]


def test_snapshot_entries_outlive_their_snapshot_and_its_reassignment():
    snapshot = pc.SystemSnapshot()
    snapshot.agents = [snapshot_entry(1, 10)]
    kept = snapshot.agents[0]
    snapshot.agents = [snapshot_entry(n, n) for n in range(2, 40)]  # reallocates the entries
    del snapshot
    gc.collect()
    assert (kept.agent_id, kept.priority, kept.allocation) == (1, 10, {1: 1})


@pytest.mark.parametrize(
    "make",
    [
        lambda: (snapshot_entry(1, 1), snapshot_entry(2, 2)),
        lambda: (snapshot_entry(n, n) for n in (1, 2)),
        lambda: {"a": snapshot_entry(1, 1), "b": snapshot_entry(2, 2)}.values(),
    ],
    ids=["tuple", "generator", "dict-values"],
)
def test_snapshot_agents_accept_containers_of_entries(make):
    snapshot = pc.SystemSnapshot()
    snapshot.agents = make()
    assert [e.agent_id for e in snapshot.agents] == [1, 2]


@pytest.mark.parametrize(
    "bad",
    [[None], [1], [pc.MonitorEvent()], [snapshot_entry(5, 5), None], snapshot_entry(5, 5), None],
    ids=["none", "int", "other-class", "partly-none", "single-entry", "none-list"],
)
def test_snapshot_agents_refuse_other_elements(bad):
    snapshot = pc.SystemSnapshot()
    snapshot.agents = [snapshot_entry(1, 10)]
    with pytest.raises(TypeError):
        snapshot.agents = bad
    assert [(e.agent_id, e.priority) for e in snapshot.agents] == [(1, 10)]


def test_usage_stats_methods():
    stats = pc.UsageStats()
    assert (stats.mean(), stats.variance(), stats.stddev()) == (0.0, 0.0, 0.0)
    stats.count, stats.sum, stats.sum_sq = 4, 10.0, 30.0
    assert stats.mean() == 2.5
    assert stats.variance() == pytest.approx(5 / 3)
    assert stats.stddev() == pytest.approx(math.sqrt(5 / 3))
    assert isinstance(stats.mean, types.MethodType)  # a method, not an attribute
    with pytest.raises(TypeError):
        stats.mean(1)


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, request_id, status):
        self.calls.append((request_id, status))
        return "ignored"


def test_callback_reads_as_a_new_builtin_that_reaches_the_callable():
    request = pc.ResourceRequest()
    recorder = Recorder()
    request.callback = recorder
    first, second = request.callback, request.callback
    assert type(first) is types.BuiltinFunctionType
    assert first is not second and first is not recorder
    assert first(7, pc.Granted) is None
    second(request_id := 2**64 - 1, pc.RequestStatus(4))
    assert recorder.calls == [(7, pc.Granted), (request_id, pc.Cancelled)]
    status = recorder.calls[0][1]
    assert type(status) is pc.RequestStatus and status is not pc.Granted
    assert type(recorder.calls[0][0]) is int


def test_callback_read_keeps_working_after_the_request_is_gone():
    request = pc.ResourceRequest()
    seen = []
    request.callback = lambda request_id, status: seen.append(request_id)
    call = request.callback
    del request
    gc.collect()
    call(3, pc.Denied)
    assert seen == [3]


def test_callback_refuses_wrong_arguments_and_propagates_errors():
    request = pc.ResourceRequest()

    def failing(request_id, status):
        raise LookupError(f"failed {request_id}")

    request.callback = failing
    with pytest.raises(LookupError, match="failed 1"):
        request.callback(1, pc.Granted)
    with pytest.raises(TypeError):
        request.callback(1, 1)  # a status must be a RequestStatus
    with pytest.raises(TypeError):
        request.callback(-1, pc.Granted)


@pytest.mark.parametrize("bad", [5, "callback", [print], object()])
def test_callback_refuses_non_callables_and_keeps_the_old_one(bad):
    request = pc.ResourceRequest()
    recorder = Recorder()
    request.callback = recorder
    with pytest.raises(TypeError):
        request.callback = bad
    request.callback(1, pc.Granted)
    assert recorder.calls == [(1, pc.Granted)]


def test_callback_none_empties_it_and_releases_the_callable():
    request = pc.ResourceRequest()
    recorder = Recorder()
    probe = weakref.ref(recorder)
    request.callback = recorder
    del recorder
    gc.collect()
    assert probe() is not None  # held by the request
    request.callback = None
    assert request.callback is None
    gc.collect()
    assert probe() is None


def test_destroying_the_request_releases_the_callable():
    request = pc.ResourceRequest()
    recorder = Recorder()
    probe = weakref.ref(recorder)
    request.callback = recorder
    del recorder, request
    gc.collect()
    assert probe() is None


def test_metrics_record_is_independent():
    first, second = pc.Metrics(), pc.Metrics()
    first.total_requests = 5
    first.resource_utilization_percent = 42
    assert second.total_requests == 0
    assert first.resource_utilization_percent == 42.0
