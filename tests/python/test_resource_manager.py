"""ResourceManager from Python: every method, its argument names and defaults, its errors and its copies."""

import datetime
import threading
import types

import pytest

import _pallacorde as pc


class Recorder(pc.Monitor):
    def __init__(self, sink):
        super().__init__()
        self.sink = sink

    def on_event(self, event):
        self.sink.append(event)

    def on_snapshot(self, snapshot):
        pass


def make_config(**fields):
    config = pc.Config()
    for name, value in fields.items():
        setattr(config, name, value)
    return config


def two_agent_manager():
    """Not running; resources 1 (10 units) and 2 (4 units); agent 1 may hold 6 of type 1, agent 2 no maxima."""
    m = pc.ResourceManager()
    m.register_resource(pc.Resource(1, "tokens", pc.ResourceCategory.TokenBudget, 10))
    m.register_resource(pc.Resource(2, "tools", pc.ResourceCategory.ToolSlot, 4))
    first = pc.Agent(500, "first")
    first.declare_max_need(1, 6)
    m.register_agent(first)
    m.register_agent(pc.Agent(600, "second"))
    return m


@pytest.fixture
def manager():
    return two_agent_manager()


class TestConstruction:
    def test_default_config_and_copy_of_the_given_one(self):
        assert not pc.ResourceManager().is_running()
        config = make_config(max_queue_size=1)
        m = pc.ResourceManager(config=config)
        config.max_queue_size = 100  # the manager keeps its own copy
        m.request_resources_callback(1, 1, 1, lambda i, s: None)
        with pytest.raises(pc.QueueFullError, match="^Request queue is full$"):
            m.request_resources_callback(1, 1, 1, lambda i, s: None)

    @pytest.mark.parametrize("bad", [None, 3, "config"])
    def test_config_of_another_type(self, bad):
        with pytest.raises(TypeError):
            pc.ResourceManager(bad)

    def test_not_copyable_and_no_attributes(self, manager):
        import copy
        with pytest.raises(TypeError):
            copy.copy(manager)
        with pytest.raises(AttributeError):
            manager.config = 1


class TestRegistries:
    def test_agent_ids_count_from_one_whatever_the_python_ids(self, manager):
        python_agent = pc.Agent(77, "third")
        assert manager.register_agent(agent=python_agent) == 3
        assert python_agent.id() == 77
        assert manager.get_agent(3).id() == 3 and manager.get_agent(3).name() == "third"
        assert manager.agent_count() == 3
        assert [a.id() for a in manager.get_all_agents()] == [1, 2, 3]

    def test_queries_return_copies(self, manager):
        manager.request_resources(1, 1, 2)
        resource = manager.get_resource(id=1)
        agent = manager.get_agent(id=1)
        assert (resource.allocated(), agent.current_allocation(), agent.max_needs()) == (2, {1: 2}, {1: 6})
        resource.set_total_capacity(100)
        agent.declare_max_need(1, 1)
        assert manager.get_resource(1).total_capacity() == 10
        assert manager.get_agent(1).max_needs() == {1: 6}
        assert manager.get_resource(1) is not manager.get_resource(1)

    def test_registered_objects_are_copied(self, manager):
        resource = pc.Resource(3, "db", pc.ResourceCategory.DatabaseConn, 2)
        manager.register_resource(resource=resource)
        resource.set_total_capacity(50)
        assert manager.get_resource(3).total_capacity() == 2

    def test_unknown_ids_and_empty_manager(self, manager):
        empty = pc.ResourceManager()
        assert (empty.get_all_resources(), empty.get_all_agents(), empty.agent_count()) == ([], [], 0)
        assert manager.get_resource(9) is None and manager.get_agent(9) is None
        assert manager.unregister_resource(9) is False
        assert manager.adjust_resource_capacity(9, 5) is False
        assert manager.deregister_agent(9) is False
        assert manager.update_agent_max_claim(9, 1, 3) is False

    def test_capacity_claims_and_removals(self, manager):
        manager.request_resources(1, 1, 4)
        assert manager.adjust_resource_capacity(id=1, new_capacity=3) is False  # below the allocated units
        assert manager.adjust_resource_capacity(id=1, new_capacity=12) is True
        assert manager.get_resource(1).total_capacity() == 12
        assert manager.update_agent_max_claim(id=1, resource_type=1, new_max=3) is False
        assert manager.update_agent_max_claim(id=1, resource_type=1, new_max=8) is True
        assert manager.get_agent(1).max_needs() == {1: 8}
        assert manager.unregister_resource(id=1) is False  # still allocated
        assert manager.unregister_resource(id=2) is True
        assert [r.id() for r in manager.get_all_resources()] == [1]
        assert manager.deregister_agent(id=1) is True
        assert manager.get_resource(1).allocated() == 0  # a deregistered agent's units come back

    @pytest.mark.parametrize("method", ["register_resource", "register_agent"])
    @pytest.mark.parametrize("bad", [None, 1, "x"])
    def test_registration_of_another_type(self, manager, method, bad):
        with pytest.raises(TypeError):
            getattr(manager, method)(bad)
        assert manager.agent_count() == 2 and len(manager.get_all_resources()) == 2


class TestBlockingRequests:
    def test_granted_with_keywords_and_released(self, manager):
        td = datetime.timedelta(seconds=1)
        assert manager.request_resources(agent_id=1, resource_type=1, quantity=2, timeout=td) == pc.RequestStatus.Granted
        assert manager.request_resources(1, 1, 1, 0.5) == pc.Granted
        manager.release_resources(agent_id=1, resource_type=1, quantity=1)
        assert manager.get_agent(1).current_allocation() == {1: 2}
        assert manager.get_resource(1).available() == 8

    def test_unsafe_without_processor_is_denied(self, manager):
        # After the grant one unit would be left, short of both agents' remaining claims (3 and 4).
        manager.request_resources(1, 1, 3)
        manager.update_agent_max_claim(2, 1, 10)
        assert manager.request_resources(2, 1, 6) == pc.RequestStatus.Denied
        assert manager.get_resource(1).available() == 7

    def test_too_few_units_time_out(self, manager):
        manager.request_resources(2, 2, 4)
        assert manager.request_resources(1, 2, 1, timeout=0.02) == pc.RequestStatus.TimedOut
        assert manager.request_resources_batch(1, {2: 1}, timeout=datetime.timedelta(milliseconds=20)) == pc.TimedOut

    ERRORS = [
        ((9, 1, 1), pc.AgentNotFoundError, "Agent not found: 9"),
        ((1, 9, 1), pc.ResourceNotFoundError, "Resource type not found: 9"),
        ((1, 1, 7), pc.MaxClaimExceededError, "Agent 1 requested 7 of resource 1 but max claim is 6"),
        ((2, 1, 11), pc.ResourceCapacityExceededError, "Requested 11 of resource 1 but total capacity is 10"),
        ((1, 1, -3), pc.InvalidRequestError, "Quantity must be non-negative: -3"),
    ]

    @pytest.mark.parametrize("method", ["request_resources", "request_resources_adaptive"])
    @pytest.mark.parametrize("args, error, message", ERRORS)
    def test_validation_errors(self, manager, method, args, error, message):
        with pytest.raises(error) as raised:
            getattr(manager, method)(*args)
        assert str(raised.value) == message
        assert isinstance(raised.value, pc.PallacordeError)
        assert manager.get_resource(1).allocated() == 0

    def test_release_errors(self, manager):
        with pytest.raises(pc.AgentNotFoundError, match="^Agent not found: 9$"):
            manager.release_resources(9, 1, 1)
        with pytest.raises(pc.ResourceNotFoundError, match="^Resource type not found: 9$"):
            manager.release_resources(1, 9, 1)
        with pytest.raises(pc.InvalidRequestError, match="^Quantity must be non-negative: -1$"):
            manager.release_resources(1, 1, -1)

    @pytest.mark.parametrize("bad", [1.0, "1", None, 2**63])
    def test_arguments_that_do_not_convert(self, manager, bad):
        with pytest.raises(TypeError):
            manager.request_resources(1, 1, bad)
        with pytest.raises(TypeError):
            manager.request_resources(1, 1, 1, timeout=2)  # an int is not a duration

    def test_adaptive_request_granted(self, manager):
        assert manager.request_resources_adaptive(agent_id=1, resource_type=1, quantity=3, timeout=None) == pc.Granted
        assert manager.get_agent(1).current_allocation() == {1: 3}


class TestCallForms:
    """The request and release methods answer a call by position as they answer the same call by keyword."""

    class Index:
        def __index__(self):
            return 1

        def __repr__(self):  # the same test id in every process that collects it (pytest-xdist)
            return "Index()"

    class Int(int):
        pass

    PARAMETERS = {
        "request_resources": ("agent_id", "resource_type", "quantity", "timeout"),
        "request_resources_adaptive": ("agent_id", "resource_type", "quantity", "timeout"),
        "release_resources": ("agent_id", "resource_type", "quantity"),
    }
    ARGUMENTS = [
        (1, 1, 2), (1, 1, 2, None), (1, 1, 0), (1, 2, 1), (2, 1, 9, 0.0), (9, 1, 1), (1, 9, 1), (1, 1, 7), (2, 1, 11),
        (1, 1, -3), (True, 1, 1), (1, 1, True), (Int(1), 1, 1), (1, Index(), 1), (1.0, 1, 1), (1, 1, 1.0),
        (-1, 1, 1), (2**64 - 1, 1, 1), (2**64, 1, 1), (1, 1, 2**63 - 1), (1, 1, 2**63), (1, 1, -2**63),
        (1, 1, 1, 0.0), (1, 1, 1, datetime.timedelta(0)), (1, 1, 1, 2), (1, 1), (),
    ]

    @staticmethod
    def outcome(call):
        """What a call gave: its result, or its exception's type and (but for a TypeError, whose text quotes the
        arguments as given) its message."""
        try:
            return "returned", call()
        except TypeError as error:
            return "raised", type(error)
        except Exception as error:
            return "raised", type(error), str(error)

    @pytest.mark.parametrize("method", sorted(PARAMETERS))
    @pytest.mark.parametrize("args", ARGUMENTS, ids=repr)
    def test_position_and_keyword_agree(self, method, args):
        if len(args) > len(self.PARAMETERS[method]):
            return
        by_position, by_keyword = two_agent_manager(), two_agent_manager()
        for m in (by_position, by_keyword):
            m.request_resources(1, 1, 1)
        keywords = dict(zip(self.PARAMETERS[method], args))
        positional = self.outcome(lambda: getattr(by_position, method)(*args))
        keyword = self.outcome(lambda: getattr(by_keyword, method)(**keywords))
        assert positional == keyword
        if positional[0] == "returned" and positional[1] is not None:
            assert type(positional[1]) is pc.RequestStatus and positional[1] is not pc.RequestStatus.Granted
        assert [a.current_allocation() for a in by_position.get_all_agents()] == [
            a.current_allocation() for a in by_keyword.get_all_agents()]

    def test_subclass(self):
        class Manager(pc.ResourceManager):
            pass

        m = Manager()
        m.register_resource(pc.Resource(1, "tokens", pc.ResourceCategory.TokenBudget, 10))
        agent = m.register_agent(pc.Agent(0, "a"))
        assert m.request_resources(agent, 1, 3) == pc.Granted
        m.release_resources(agent, 1, 1)
        assert m.get_agent(agent).current_allocation() == {1: 2}

    def test_methods_keep_their_form(self):
        for method in self.PARAMETERS:
            attribute = vars(pc.ResourceManager)[method]
            assert type(attribute).__name__ == "instancemethod"
            assert attribute.__name__ == method and attribute.__module__ == "_pallacorde"
            assert attribute.__doc__.startswith(method + "(self: _pallacorde.ResourceManager, agent_id: ")


class TestUnallocatableEstimatorWindow:
    """An estimator window that cannot be allocated fails the requests that record into it, changing nothing."""

    @pytest.fixture
    def starved(self):
        config = pc.Config()
        config.adaptive.history_window_size = 2**62
        m = pc.ResourceManager(config)
        m.register_resource(pc.Resource(1, "tokens", pc.ResourceCategory.TokenBudget, 10))
        m.register_agent(pc.Agent(0, "first"))
        return m

    @pytest.mark.parametrize("request_form", [
        lambda m: m.request_resources(1, 1, 2),
        lambda m: m.request_resources_adaptive(1, 1, 2),
        lambda m: m.request_resources_async(1, 1, 2).result(),
    ], ids=["blocking", "adaptive", "async"])
    def test_request_raises_memory_error(self, starved, request_form):
        estimates = starved.check_safety_probabilistic().estimated_max_needs
        with pytest.raises(MemoryError):
            request_form(starved)
        assert starved.get_resource(1).allocated() == 0
        assert starved.get_agent(1).current_allocation() == {}
        assert starved.check_safety_probabilistic().estimated_max_needs == estimates
        # Forms that record nothing still grant.
        assert starved.request_resources_batch(1, {1: 2}) == pc.RequestStatus.Granted


class TestBatchRequests:
    @pytest.mark.parametrize("mapping", [dict, types.MappingProxyType])
    def test_granted_from_any_mapping(self, manager, mapping):
        status = manager.request_resources_batch(agent_id=2, requests=mapping({1: 2, 2: 3}), timeout=None)
        assert status == pc.RequestStatus.Granted
        assert manager.get_agent(2).current_allocation() == {1: 2, 2: 3}

    def test_errors(self, manager):
        with pytest.raises(pc.AgentNotFoundError, match="^Agent not found: 9$"):
            manager.request_resources_batch(9, {1: 1})
        with pytest.raises(pc.ResourceNotFoundError, match="^Resource type not found: 7$"):
            manager.request_resources_batch(1, {7: 1})
        with pytest.raises(pc.InvalidRequestError, match="^Quantity must be non-negative: -2$"):
            manager.request_resources_batch(1, {1: -2})
        with pytest.raises(TypeError):
            manager.request_resources_batch(1, [(1, 1)])


class TestReleaseAllForms:
    @pytest.fixture
    def holding(self, manager):
        manager.request_resources(2, 1, 3)
        manager.request_resources(2, 2, 2)
        return manager

    @pytest.mark.parametrize(
        "call, left",
        [
            (lambda m: m.release_all_resources(2, 1), {2: 2}),
            (lambda m: m.release_all_resources(agent_id=2, resource_type=2), {1: 3}),
            (lambda m: m.release_all_resources(2), {}),
            (lambda m: m.release_all_resources(agent_id=2), {}),
        ],
    )
    def test_form_chosen_by_the_arguments(self, holding, call, left):
        assert call(holding) is None
        allocation = {k: v for k, v in holding.get_agent(2).current_allocation().items() if v}
        assert allocation == left
        assert holding.get_resource(1).allocated() == left.get(1, 0)

    def test_unknown_agent_does_nothing(self, holding):
        holding.release_all_resources(9)
        holding.release_all_resources(9, 1)
        assert holding.get_resource(1).allocated() == 3


class TestObservation:
    def test_snapshot_is_a_copy_of_the_state(self, manager):
        manager.request_resources(1, 1, 2)
        snapshot = manager.get_snapshot()
        assert (snapshot.total_resources, snapshot.available_resources) == ({1: 10, 2: 4}, {1: 8, 2: 4})
        assert snapshot.is_safe and snapshot.pending_requests == 0
        assert [a.agent_id for a in snapshot.agents] == [1, 2]  # in ascending id, as the lists of the manager
        assert [r.id() for r in manager.get_all_resources()] == [1, 2]
        by_id = {a.agent_id: a for a in snapshot.agents}
        assert (by_id[1].allocation, by_id[1].max_claim, by_id[1].name) == ({1: 2}, {1: 6}, "first")
        snapshot.available_resources = {}
        assert manager.get_snapshot().available_resources == {1: 8, 2: 4}
        assert manager.is_safe() is True
        assert manager.pending_request_count() == 0

    @pytest.mark.parametrize("args, confidence", [((), 0.8), ((1,), 1.0), ((0.5,), 0.5)])
    def test_probabilistic_check_forms(self, args, confidence):
        config = pc.Config()
        config.adaptive.default_confidence_level = 0.8
        m = pc.ResourceManager(config)
        result = m.check_safety_probabilistic(*args)
        assert isinstance(result, pc.ProbabilisticSafetyResult)
        assert result.is_safe and result.confidence_level == pytest.approx(confidence)

    def test_probabilistic_check_by_keyword_and_bad_confidence(self, manager):
        assert manager.check_safety_probabilistic(confidence=0.9).confidence_level == pytest.approx(0.9)
        with pytest.raises(TypeError):
            manager.check_safety_probabilistic("high")


class TestAsyncRequests:
    def test_result_is_kept(self, manager):
        future = manager.request_resources_async(agent_id=1, resource_type=1, quantity=2, timeout=None)
        assert isinstance(future, pc.FutureRequestStatus)
        first = future.result()
        assert first == pc.RequestStatus.Granted and future.result() == first
        assert future.ready() is True

    def test_validation_error_raised_by_every_result(self, manager):
        future = manager.request_resources_async(9, 1, 1)  # raises nothing itself
        for _ in range(2):
            with pytest.raises(pc.AgentNotFoundError, match="^Agent not found: 9$"):
                future.result()
        assert future.ready()

    def test_no_constructor_and_doc_strings(self):
        with pytest.raises(TypeError, match=": No constructor defined!$"):
            pc.FutureRequestStatus()
        assert pc.FutureRequestStatus.result.__doc__.strip().endswith(
            "Block until the result is available (releases the GIL while waiting).")
        assert pc.FutureRequestStatus.ready.__doc__.strip().endswith(
            "Return True if the result is available without blocking.")


class TestCallbackRequests:
    class Target:
        def __init__(self):
            self.calls = []

        def method(self, request_id, status):
            self.calls.append((request_id, status))

        __call__ = method

    @pytest.mark.parametrize("bad", [None, 5, "callback"])
    def test_not_callable_is_refused_and_nothing_queued(self, manager, bad):
        with pytest.raises(TypeError):
            manager.request_resources_callback(1, 1, 1, bad)
        assert manager.pending_request_count() == 0

    def test_bound_methods_and_call_objects_are_queued(self, manager):
        target = self.Target()
        first = manager.request_resources_callback(1, 1, 1, target.method)
        second = manager.request_resources_callback(
            agent_id=1, resource_type=1, quantity=1, callback=target, timeout=datetime.timedelta(seconds=5))
        assert (first, second) == (1, 2) and manager.pending_request_count() == 2

    def test_negative_quantity_and_full_queue(self):
        m = pc.ResourceManager(make_config(max_queue_size=1))
        with pytest.raises(pc.InvalidRequestError, match="^Quantity must be non-negative: -1$"):
            m.request_resources_callback(1, 1, -1, lambda i, s: None)
        m.request_resources_callback(1, 1, 1, lambda i, s: None)
        with pytest.raises(pc.QueueFullError):
            m.request_resources_callback(1, 1, 1, lambda i, s: None)
        assert m.pending_request_count() == 1

    def test_cancelled_on_the_callers_thread_by_deregistration(self, manager):
        told = []
        manager.request_resources_callback(2, 1, 1, lambda i, s: told.append((i, s, threading.get_ident())))
        manager.deregister_agent(2)
        assert told == [(1, pc.RequestStatus.Cancelled, threading.get_ident())]
        assert manager.pending_request_count() == 0

    def test_raising_callback_reaches_the_caller(self, manager):
        def boom(request_id, status):
            raise KeyError("from callback")

        manager.request_resources_callback(2, 1, 1, boom)
        with pytest.raises(KeyError, match="from callback"):
            manager.deregister_agent(2)
        assert manager.get_agent(2) is None  # what was changed stays changed


class TestSupervision:
    @pytest.fixture
    def supervised(self):
        config = pc.Config()
        config.progress.enabled = True
        config.delegation.enabled = True
        m = pc.ResourceManager(config)
        for name in ("a", "b", "c"):
            m.register_agent(pc.Agent(0, name))
        return m

    def test_progress(self, supervised):
        supervised.report_progress(id=1, metric="steps", value=3)
        supervised.set_agent_stall_threshold(id=1, threshold=datetime.timedelta(hours=1))
        assert supervised.is_agent_stalled(id=1) is False
        assert supervised.get_stalled_agents() == []
        with pytest.raises(TypeError):
            supervised.set_agent_stall_threshold(1, 5)

    def test_delegations_and_cycle(self, supervised):
        result = supervised.report_delegation(from_agent=1, to_agent=2)
        assert result.accepted and not result.cycle_detected
        assert [(d.from_agent, d.to_agent, d.task_description) for d in supervised.get_all_delegations()] == [
            (1, 2, "")]
        assert supervised.find_delegation_cycle() is None
        supervised.report_delegation(2, 3, task_desc="review")
        cycle = supervised.report_delegation(3, 1, "back")
        assert cycle.cycle_detected
        assert cycle.cycle_path == [3, 1, 2, 3]
        assert supervised.find_delegation_cycle() == [1, 2, 3, 1]  # from the lowest id, neighbours in ascending id
        supervised.cancel_delegation(from_agent=3, to_agent=1)
        supervised.complete_delegation(from_agent=1, to_agent=2)
        assert [(d.from_agent, d.to_agent) for d in supervised.get_all_delegations()] == [(2, 3)]

    def test_disabled_trackers_answer_empty(self, manager):
        manager.report_progress(1, "steps", 1.5)
        assert manager.is_agent_stalled(1) is False and manager.get_stalled_agents() == []
        assert manager.report_delegation(1, 2, "t").accepted
        assert manager.get_all_delegations() == [] and manager.find_delegation_cycle() is None

    def test_demand_mode(self, manager):
        events = []
        manager.set_monitor(Recorder(events))
        manager.set_agent_demand_mode(id=1, mode=pc.DemandMode.Hybrid)
        assert [e.message for e in events] == ["Demand mode changed to Hybrid"]
        for bad in (None, 1):
            with pytest.raises(TypeError):
                manager.set_agent_demand_mode(1, bad)


class TestMonitorPolicyAndLifecycle:
    def test_set_monitor_none_stops_delivery(self, manager):
        events = []
        manager.set_monitor(monitor=Recorder(events))  # a temporary: the manager keeps it alive
        manager.request_resources(1, 1, 1)
        kinds = [e.type for e in events]
        assert kinds == [pc.RequestSubmitted, pc.SafetyCheckPerformed, pc.RequestGranted]
        manager.set_monitor(None)
        manager.request_resources(1, 1, 1)
        assert len(events) == 3

    def test_raising_monitor_reaches_the_caller_and_the_manager_stays_usable(self, manager):
        class Raising(pc.Monitor):
            def on_event(self, event):
                if event.type == pc.RequestSubmitted:
                    raise LookupError("monitor says no")

        manager.set_monitor(Raising())
        with pytest.raises(LookupError, match="monitor says no"):
            manager.request_resources(1, 1, 1)
        future = manager.request_resources_async(1, 1, 1)
        for _ in range(2):
            with pytest.raises(LookupError, match="monitor says no"):
                future.result()
        manager.set_monitor(None)
        assert manager.request_resources(1, 1, 1) == pc.Granted

    @pytest.mark.parametrize("bad", [1, "fifo", pc.ConsoleMonitor()])
    def test_policy_of_another_type(self, manager, bad):
        with pytest.raises(TypeError):
            manager.set_scheduling_policy(bad)

    def test_monitor_of_another_type(self, manager):
        with pytest.raises(TypeError):
            manager.set_monitor(pc.FifoPolicy())

    def test_start_and_stop_are_idempotent(self, manager):
        assert manager.is_running() is False
        manager.start()
        manager.start()
        assert manager.is_running() is True
        manager.stop()
        manager.stop()
        assert manager.is_running() is False
        manager.start()
        assert manager.is_running() is True
        manager.stop()
