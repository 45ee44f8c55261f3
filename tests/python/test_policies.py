"""Scheduling policies from Python: the built-in orders and Python subclasses of SchedulingPolicy."""

import datetime
import threading

import pytest

import _pallacorde as pc
from support import WAIT

PURE_PRIORITIZE = 'Tried to call pure virtual function "SchedulingPolicy::prioritize"'
PURE_NAME = 'Tried to call pure virtual function "SchedulingPolicy::name"'

BUILTIN_NAMES = [
    (pc.FifoPolicy, "FIFO"),
    (pc.PriorityPolicy, "Priority"),
    (pc.ShortestNeedPolicy, "ShortestNeedFirst"),
    (pc.DeadlinePolicy, "DeadlineAware"),
    (pc.FairnessPolicy, "Fairness"),
]


def request(request_id, submitted_s, agent_id=1, priority=50, timeout_s=None):
    r = pc.ResourceRequest()
    r.id = request_id
    r.agent_id = agent_id
    r.resource_type = 1
    r.quantity = 1
    r.priority = priority
    r.submitted_at = datetime.timedelta(seconds=submitted_s)
    if timeout_s is not None:
        r.timeout = datetime.timedelta(seconds=timeout_s)
    return r


def agent_entry(agent_id, max_claim, allocation):
    entry = pc.AgentAllocationSnapshot()
    entry.agent_id = agent_id
    entry.max_claim = max_claim
    entry.allocation = allocation
    return entry


def ids(requests):
    return [r.id for r in requests]


@pytest.fixture
def snapshot():
    return pc.SystemSnapshot()


class TestBuiltinPolicies:
    @pytest.mark.parametrize("cls, name", BUILTIN_NAMES)
    def test_names_and_base_class(self, cls, name):
        policy = cls()
        assert policy.name() == name
        assert pc.SchedulingPolicy.name(policy) == name
        assert isinstance(policy, pc.SchedulingPolicy)

    @pytest.mark.parametrize("cls, _", BUILTIN_NAMES)
    def test_empty_list(self, cls, _, snapshot):
        assert cls().prioritize([], snapshot) == []

    @pytest.mark.parametrize("cls", [pc.FifoPolicy, pc.FairnessPolicy])
    def test_submission_order_with_ties_kept(self, cls, snapshot):
        given = [request(1, 30), request(2, 10), request(3, 20), request(4, 10)]
        assert ids(cls().prioritize(given, snapshot)) == [2, 4, 3, 1]

    def test_priority_order(self, snapshot):
        given = [request(1, 10, priority=50), request(2, 20, priority=100), request(3, 5, priority=50)]
        assert ids(pc.PriorityPolicy().prioritize(given, snapshot)) == [2, 3, 1]

    def test_shortest_need_order_reads_the_snapshot(self):
        snapshot = pc.SystemSnapshot()
        snapshot.agents = [agent_entry(1, {1: 10}, {1: 4}), agent_entry(2, {1: 3, 2: 2}, {})]
        given = [request(1, 1, agent_id=1), request(2, 2, agent_id=2), request(3, 3, agent_id=3),
                 request(4, 4, agent_id=2)]
        assert ids(pc.ShortestNeedPolicy().prioritize(given, snapshot)) == [3, 2, 4, 1]

    def test_deadline_order(self, snapshot):
        given = [request(1, 100, timeout_s=5), request(2, 103, timeout_s=1), request(3, 1)]
        assert ids(pc.DeadlinePolicy().prioritize(given, snapshot)) == [2, 1, 3]

    def test_result_is_a_new_list_of_copies(self, snapshot):
        given = (request(1, 2), request(2, 1))
        result = pc.FifoPolicy().prioritize(given, snapshot)
        assert isinstance(result, list)
        assert ids(result) == [2, 1]
        assert ids(given) == [1, 2]
        result[0].quantity = 99
        assert given[1].quantity == 1

    def test_other_iterables_are_accepted(self, snapshot):
        given = [request(1, 2), request(2, 1)]
        assert ids(pc.FifoPolicy().prioritize((r for r in given), snapshot)) == [2, 1]

    def test_callbacks_survive_the_copy(self, snapshot):
        told = []
        r = request(7, 1)
        r.callback = lambda request_id, status: told.append((request_id, status))
        (copy,) = pc.PriorityPolicy().prioritize([r], snapshot)
        copy.callback(7, pc.RequestStatus.Granted)
        assert told == [(7, pc.RequestStatus.Granted)]

    @pytest.mark.parametrize(
        "args",
        [
            (None, pc.SystemSnapshot()),
            ([None], pc.SystemSnapshot()),
            ([1], pc.SystemSnapshot()),
            ("abc", pc.SystemSnapshot()),
            ([], None),
            ([],),
        ],
    )
    def test_arguments_that_do_not_convert(self, args):
        with pytest.raises(TypeError):
            pc.FifoPolicy().prioritize(*args)

    def test_arguments_are_positional_only(self, snapshot):
        with pytest.raises(TypeError):
            pc.FifoPolicy().prioritize(requests=[], snapshot=snapshot)

    def test_python_subclass_of_a_builtin_keeps_the_builtin_order(self, snapshot):
        class Reversed(pc.PriorityPolicy):
            def prioritize(self, requests, snap):
                return list(reversed(requests))

        policy = Reversed()
        given = [request(1, 10, priority=50), request(2, 20, priority=100)]
        assert ids(policy.prioritize(given, snapshot)) == [2, 1]
        assert ids(pc.SchedulingPolicy.prioritize(policy, given, snapshot)) == [2, 1]


class Reversing(pc.SchedulingPolicy):
    """Keeps what it was handed and returns the requests reversed."""

    def __init__(self):
        super().__init__()
        self.received = []

    def prioritize(self, requests, snapshot):
        self.received.append((requests, snapshot))
        return list(reversed(requests))

    def name(self):
        return "Reversing"


class TestPythonPolicy:
    def test_prioritize_and_name_reached_through_the_base_class(self):
        policy = Reversing()
        snap = pc.SystemSnapshot()
        snap.pending_requests = 3
        given = [request(1, 1), request(2, 2), request(3, 3)]
        result = pc.SchedulingPolicy.prioritize(policy, given, snap)
        assert ids(result) == [3, 2, 1]
        assert pc.SchedulingPolicy.name(policy) == "Reversing"

        (received_requests, received_snapshot), = policy.received
        assert isinstance(received_requests, list)
        assert ids(received_requests) == [1, 2, 3]
        assert all(a is not b for a, b in zip(received_requests, given))
        assert received_snapshot is not snap
        assert received_snapshot.pending_requests == 3
        assert all(a is not b for a, b in zip(result, received_requests))

    def test_result_may_differ_from_the_given_requests(self):
        class Duplicating(pc.SchedulingPolicy):
            def prioritize(self, requests, snapshot):
                return tuple(requests) + (request(42, 0),) + tuple(requests)

        result = pc.SchedulingPolicy.prioritize(Duplicating(), [request(1, 1)], pc.SystemSnapshot())
        assert ids(result) == [1, 42, 1]

    def test_base_policy_is_pure(self):
        policy = pc.SchedulingPolicy()
        with pytest.raises(RuntimeError) as info:
            policy.prioritize([], pc.SystemSnapshot())
        assert str(info.value) == PURE_PRIORITIZE
        with pytest.raises(RuntimeError) as info:
            policy.name()
        assert str(info.value) == PURE_NAME

    def test_subclass_without_name(self):
        class Unnamed(pc.SchedulingPolicy):
            def prioritize(self, requests, snapshot):
                return requests

        policy = Unnamed()
        assert pc.SchedulingPolicy.prioritize(policy, [request(1, 1)], pc.SystemSnapshot())[0].id == 1
        with pytest.raises(RuntimeError) as info:
            pc.SchedulingPolicy.name(policy)
        assert str(info.value) == PURE_NAME

    def test_override_calling_its_base_does_not_recurse(self):
        calls = []

        class CallsBase(pc.SchedulingPolicy):
            def prioritize(self, requests, snapshot):
                calls.append(1)
                return pc.SchedulingPolicy.prioritize(self, requests, snapshot)

        with pytest.raises(RuntimeError) as info:
            pc.SchedulingPolicy.prioritize(CallsBase(), [], pc.SystemSnapshot())
        assert str(info.value) == PURE_PRIORITIZE
        assert calls == [1]

    @pytest.mark.parametrize(
        "bad, described",
        [
            (None, "NoneType"),
            (5, "int"),
            ("text", "str"),
            ({1: 2}, "dict"),
            ([None], "a list holding NoneType"),
            ([request(1, 1), 1], "a list holding int"),
            ((request(1, 1), pc.SystemSnapshot()), "a tuple holding _pallacorde.SystemSnapshot"),
        ],
    )
    def test_results_that_are_not_requests_raise_a_type_error_naming_the_method(self, bad, described):
        class Bad(pc.SchedulingPolicy):
            def prioritize(self, requests, snapshot):
                return bad

        with pytest.raises(TypeError) as info:
            pc.SchedulingPolicy.prioritize(Bad(), [request(1, 1)], pc.SystemSnapshot())
        assert str(info.value) == f"SchedulingPolicy.prioritize must return a list of ResourceRequest, not {described}"

    @pytest.mark.parametrize("value, expected", [("plain", "plain"), (b"raw", "raw"), ("ünï", "ünï")])
    def test_name_results_that_convert(self, value, expected):
        class Named(pc.SchedulingPolicy):
            def name(self):
                return value

        assert pc.SchedulingPolicy.name(Named()) == expected

    @pytest.mark.parametrize("value, described", [(None, "NoneType"), (5, "int"), (["x"], "list")])
    def test_name_results_that_do_not_convert(self, value, described):
        class Named(pc.SchedulingPolicy):
            def name(self):
                return value

        with pytest.raises(TypeError) as info:
            pc.SchedulingPolicy.name(Named())
        assert str(info.value) == f"SchedulingPolicy.name must return a str, not {described}"

    def test_exception_from_an_override_passes_unchanged(self):
        class Failing(pc.SchedulingPolicy):
            def prioritize(self, requests, snapshot):
                raise LookupError("policy failed")

        with pytest.raises(LookupError, match="policy failed"):
            pc.SchedulingPolicy.prioritize(Failing(), [], pc.SystemSnapshot())


def test_python_override_on_a_builtin_policy_is_not_used_by_the_queue_processor():
    """Only SchedulingPolicy has a trampoline: the manager runs PriorityPolicy's own order."""
    calls = []

    class SubmissionOrder(pc.PriorityPolicy):
        def prioritize(self, requests, snapshot):
            calls.append(len(requests))
            return sorted(requests, key=lambda r: r.submitted_at)

    manager = pc.ResourceManager()
    manager.register_resource(pc.Resource(1, "pool", pc.ResourceCategory.Custom, 10))
    low = manager.register_agent(pc.Agent(0, "low", 10))
    high = manager.register_agent(pc.Agent(0, "high", 90))
    told = []
    done = threading.Event()

    def outcome(request_id, status):
        told.append((request_id, status))
        done.set()

    manager.request_resources_callback(low, 1, 10, outcome)  # first in, but only one of the two fits
    second = manager.request_resources_callback(high, 1, 10, outcome)
    manager.set_scheduling_policy(SubmissionOrder())
    manager.start()
    try:
        assert done.wait(WAIT)
    finally:
        manager.stop()
    assert told == [(second, pc.Granted)]
    assert manager.get_agent(high).current_allocation() == {1: 10}
    assert calls == []
