"""SafetyChecker and DemandEstimator from Python, apart from any resource manager."""

import gc
import math
import sys

import pytest

import _pallacorde as pc


def state(total, available, allocation, max_need):
    s = pc.SafetyCheckInput()
    s.total, s.available, s.allocation, s.max_need = total, available, allocation, max_need
    return s


def candidate(request_id, agent_id, resource_type, quantity):
    r = pc.ResourceRequest()
    r.id, r.agent_id, r.resource_type, r.quantity = request_id, agent_id, resource_type, quantity
    return r


@pytest.fixture
def checker():
    return pc.SafetyChecker()


@pytest.fixture
def safe_state():
    # 3 available of type 1; agent 1 holds nothing and needs 5, agent 2 holds 2 and needs 3 more. Agent 2 can
    # finish first; a grant to agent 1 leaves neither able to finish.
    return state({1: 10}, {1: 3}, {2: {1: 2}}, {1: {1: 5}, 2: {1: 5}})


@pytest.fixture
def unsafe_state():
    return state({1: 3}, {1: 1}, {1: {1: 1}, 2: {1: 1}}, {1: {1: 3}, 2: {1: 3}})


class TestSafetyChecker:
    def test_empty_input(self, checker):
        result = checker.check_safety(pc.SafetyCheckInput())
        assert result.is_safe is True
        assert result.safe_sequence == []
        assert result.reason == "No agents in the system"

    def test_safe_and_unsafe_states(self, checker, safe_state, unsafe_state):
        safe = checker.check_safety(input=safe_state)
        # Agents are visited in ascending id: agent 1 waits for the units agent 2 returns.
        assert safe.is_safe and safe.safe_sequence == [2, 1] and safe.reason == "Safe state found"
        unsafe = checker.check_safety(unsafe_state)
        assert not unsafe.is_safe and unsafe.safe_sequence == []
        assert unsafe.reason == "Unsafe state: agents [1, 2] cannot complete with available resources"

    def test_check_hypothetical_takes_keywords_in_any_order(self, checker, safe_state):
        by_position = checker.check_hypothetical(safe_state, 2, 1, 3)
        by_keyword = checker.check_hypothetical(quantity=3, resource_type=1, current_state=safe_state,
                                                requesting_agent=2)
        assert by_position.is_safe is True and by_keyword.is_safe is True
        assert by_keyword.safe_sequence == by_position.safe_sequence
        assert checker.check_hypothetical(current_state=safe_state, requesting_agent=1, resource_type=1,
                                          quantity=1).is_safe is False

    def test_check_hypothetical_batch(self, checker, safe_state):
        two = [candidate(1, 2, 1, 1), candidate(2, 2, 1, 1)]
        assert checker.check_hypothetical_batch(current_state=safe_state, requests=two).is_safe is True
        assert checker.check_hypothetical_batch(safe_state, two + [candidate(3, 1, 1, 1)]).is_safe is False
        assert checker.check_hypothetical_batch(safe_state, ()).is_safe is True

    def test_find_grantable_requests(self, checker, safe_state):
        candidates = (candidate(10, 2, 1, 2), candidate(11, 2, 2, 1), candidate(12, 1, 1, 1), candidate(13, 2, 1, 4))
        assert checker.find_grantable_requests(current_state=safe_state, candidates=candidates) == [10]

    def test_identify_bottleneck_agents(self, checker):
        s = state({1: 2}, {1: 2}, {}, {1: {1: 1}, 2: {1: 4}})
        assert checker.identify_bottleneck_agents(input=s) == [2, 1]
        assert checker.identify_bottleneck_agents(pc.SafetyCheckInput()) == []

    def test_probabilistic_results(self, checker, safe_state, unsafe_state):
        safe = checker.check_safety_probabilistic(input=safe_state, confidence_level=0.95)
        assert (safe.is_safe, safe.confidence_level, safe.max_safe_confidence) == (True, 0.95, 0.95)
        assert safe.estimated_max_needs == {1: {1: 5}, 2: {1: 5}}
        unsafe = checker.check_safety_probabilistic(unsafe_state, 1)
        assert (unsafe.is_safe, unsafe.confidence_level, unsafe.max_safe_confidence) == (False, 1.0, 0.0)

    def test_check_hypothetical_probabilistic_keywords(self, checker, safe_state):
        result = checker.check_hypothetical_probabilistic(confidence_level=0.9, quantity=1, resource=1, agent=1,
                                                          current_state=safe_state)
        assert (result.is_safe, result.confidence_level, result.max_safe_confidence) == (False, 0.9, 0.0)
        assert result.estimated_max_needs == {1: {1: 5}, 2: {1: 5}}
        with pytest.raises(TypeError):
            checker.check_hypothetical_probabilistic(current_state=safe_state, requesting_agent=1, resource_type=1,
                                                     quantity=1, confidence_level=0.9)

    def test_results_are_independent_copies(self, checker, safe_state):
        first = checker.check_safety(safe_state)
        first.safe_sequence = [99]
        first.reason = "changed"
        second = checker.check_safety(safe_state)
        assert second.reason == "Safe state found" and 99 not in second.safe_sequence
        safe_state.available = {1: 0}
        assert second.is_safe is True and second.reason == "Safe state found"
        assert checker.check_safety(safe_state).is_safe is False

    def test_hypothetical_checks_leave_the_input_unchanged(self, checker, safe_state):
        checker.check_hypothetical(safe_state, 1, 1, 2)
        checker.check_hypothetical_batch(safe_state, [candidate(1, 2, 1, 2)])
        assert safe_state.available == {1: 3}
        assert safe_state.allocation == {2: {1: 2}}

    def test_request_callbacks_are_kept_in_the_copies_and_released(self, checker, safe_state):
        class Callback:
            def __call__(self, request_id, status):
                pass

        callback = Callback()
        r = candidate(1, 2, 1, 1)
        r.callback = callback
        count = sys.getrefcount(callback)
        assert checker.find_grantable_requests(safe_state, [r]) == [1]
        checker.check_hypothetical_batch(safe_state, (r, r))
        assert sys.getrefcount(callback) == count

    @pytest.mark.parametrize(
        "call",
        [
            lambda c: c.check_safety(None),
            lambda c: c.check_safety({}),
            lambda c: c.check_hypothetical(pc.SafetyCheckInput(), -1, 1, 1),
            lambda c: c.check_hypothetical(pc.SafetyCheckInput(), 1, 1, 1.0),
            lambda c: c.check_hypothetical(pc.SafetyCheckInput(), 2**64, 1, 1),
            lambda c: c.check_hypothetical_batch(pc.SafetyCheckInput(), [None]),
            lambda c: c.find_grantable_requests(pc.SafetyCheckInput(), [1]),
            lambda c: c.find_grantable_requests(None, []),
            lambda c: c.check_safety_probabilistic(pc.SafetyCheckInput(), "0.9"),
        ],
    )
    def test_arguments_that_do_not_convert(self, checker, call):
        with pytest.raises(TypeError):
            call(checker)


class TestDemandEstimator:
    def test_defaults_without_data(self):
        estimator = pc.DemandEstimator()
        assert estimator.estimate_max_need(1, 1, 0.95) == 1
        assert estimator.estimate_all_max_needs(0.95) == {}
        assert estimator.get_stats(1, 2) is None
        assert estimator.get_agent_demand_mode(1) == pc.DemandMode.Static

    @pytest.mark.parametrize(
        "quantities, level, confidence, expected",
        [
            ([3], None, 0.95, 6),
            ([0], None, 0.95, 1),
            ([-2], None, 0.95, 1),
            ([2, 4], None, 0.95, 6),
            ([2, 4], 3, 0.95, 5),
            ([5, 5, 5], None, 0.99, 5),
            ([10, 10], 4, 0.95, 6),
            ([1, 2, 3, 4, 5], None, 0.9, 6),
            ([1, 2, 3, 4, 5], None, 0.5, 5),
        ],
    )
    def test_estimate_rules(self, quantities, level, confidence, expected):
        estimator = pc.DemandEstimator()
        for q in quantities:
            estimator.record_request(agent=1, resource=2, quantity=q)
        if level is not None:
            estimator.record_allocation_level(agent=1, resource=2, current_total_allocation=level)
        assert estimator.estimate_max_need(agent=1, resource=2, confidence_level=confidence) == expected
        assert estimator.estimate_all_max_needs(confidence_level=confidence) == {1: {2: expected}}

    def test_stats_are_copies(self):
        estimator = pc.DemandEstimator()
        estimator.record_request(1, 2, 3)
        stats = estimator.get_stats(agent=1, resource=2)
        assert (stats.count, stats.sum, stats.max_single_request, stats.window_count) == (1, 3.0, 3, 1)
        assert len(stats.window) == 50
        stats.count = 99
        stats.window = []
        again = estimator.get_stats(1, 2)
        assert again.count == 1 and len(again.window) == 50

    def test_pair_created_by_an_allocation_level(self):
        estimator = pc.DemandEstimator()
        estimator.record_allocation_level(4, 5, 7)
        stats = estimator.get_stats(4, 5)
        assert (stats.count, stats.max_cumulative) == (0, 7)
        assert estimator.estimate_all_max_needs(0.9) == {4: {5: 1}}

    def test_demand_modes_and_clear_agent(self):
        estimator = pc.DemandEstimator()
        estimator.set_agent_demand_mode(agent=3, mode=pc.DemandMode.Hybrid)
        estimator.record_request(3, 1, 4)
        mode = estimator.get_agent_demand_mode(agent=3)
        assert mode == pc.DemandMode.Hybrid and mode is not pc.DemandMode.Hybrid
        estimator.clear_agent(agent=3)
        assert estimator.get_agent_demand_mode(3) == pc.DemandMode.Static
        assert estimator.get_stats(3, 1) is None

    def test_constructor_copies_its_settings(self):
        settings = pc.AdaptiveConfig()
        settings.cold_start_default_demand = -3
        settings.history_window_size = 3
        estimator = pc.DemandEstimator(config=settings)
        settings.cold_start_default_demand = 7
        assert estimator.estimate_max_need(1, 1, 0.95) == -3
        for q in (1, 2, 3, 4):
            estimator.record_request(1, 1, q)
        stats = estimator.get_stats(1, 1)
        assert (stats.window, stats.window_head, stats.window_count, stats.count) == ([4, 2, 3], 1, 3, 4)

    def test_config_view_changes_the_estimator(self):
        estimator = pc.DemandEstimator()
        view = estimator.config()
        assert view.default_confidence_level == 0.95 and view.history_window_size == 50
        view.cold_start_default_demand = 4
        view.default_demand_mode = pc.DemandMode.Adaptive
        assert estimator.estimate_max_need(1, 1, 0.95) == 4
        assert estimator.get_agent_demand_mode(9) == pc.DemandMode.Adaptive
        assert estimator.config().cold_start_default_demand == 4
        assert pc.DemandEstimator().estimate_max_need(1, 1, 0.95) == 1

    def test_config_view_identity_and_lifetime(self):
        estimator = pc.DemandEstimator()
        view = estimator.config()
        assert estimator.config() is view
        del estimator
        gc.collect()
        view.history_window_size = 2
        assert view.history_window_size == 2

    def test_window_size_change_applies_to_empty_windows_only(self):
        estimator = pc.DemandEstimator()
        estimator.record_request(1, 1, 5)
        estimator.config().history_window_size = 2
        estimator.record_request(1, 2, 5)
        assert len(estimator.get_stats(1, 1).window) == 50
        assert len(estimator.get_stats(1, 2).window) == 2

    @pytest.mark.parametrize(
        "call",
        [
            lambda e: e.set_agent_demand_mode(1, None),
            lambda e: e.set_agent_demand_mode(1, 1),
            lambda e: e.record_request(-1, 1, 1),
            lambda e: e.record_request(1, 1, 1.5),
            lambda e: e.estimate_max_need(1, 1, None),
        ],
    )
    def test_arguments_that_do_not_convert(self, call):
        estimator = pc.DemandEstimator()
        with pytest.raises(TypeError):
            call(estimator)
        assert estimator.get_agent_demand_mode(1) == pc.DemandMode.Static
        assert estimator.estimate_all_max_needs(0.95) == {}

    @pytest.mark.parametrize("settings", [None, 1, pc.ProgressConfig()])
    def test_constructor_refuses_other_settings(self, settings):
        with pytest.raises(TypeError):
            pc.DemandEstimator(settings)

    def test_confidence_accepts_an_int(self):
        estimator = pc.DemandEstimator()
        estimator.record_request(1, 1, 2)
        estimator.record_request(1, 1, 4)
        expected = math.ceil(3 + 3.719 * math.sqrt(2))
        assert estimator.estimate_max_need(1, 1, 1) == expected

    def test_window_that_cannot_be_allocated_raises_memory_error_and_leaves_nothing(self):
        estimator = pc.DemandEstimator()
        estimator.config().history_window_size = 2**62
        with pytest.raises(MemoryError):
            estimator.record_request(1, 2, 3)
        assert estimator.get_stats(1, 2) is None
        assert estimator.estimate_all_max_needs(0.95) == {}
