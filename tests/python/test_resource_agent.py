"""The Python classes Resource and Agent: methods, representations, conversions and refusals."""

import datetime

import pytest

import _pallacorde as pc

U64_MAX = 2**64 - 1


@pytest.fixture
def gpu():
    return pc.Resource(7, "gpu", pc.ResourceCategory.GpuCompute, 10)


class TestResource:
    def test_accessors_of_a_new_resource(self, gpu):
        assert gpu.id() == 7
        assert gpu.name() == "gpu"
        assert gpu.category() == pc.ResourceCategory.GpuCompute
        assert gpu.total_capacity() == 10
        assert gpu.allocated() == 0
        assert gpu.available() == 10
        assert gpu.replenish_interval() is None
        assert gpu.cost_per_unit() is None

    def test_accessors_are_methods(self, gpu):
        assert callable(gpu.total_capacity)
        assert not isinstance(gpu.total_capacity, int)

    def test_keyword_arguments(self):
        r = pc.Resource(total_capacity=3, category=pc.ResourceCategory.Custom, name="x", id=1)
        assert (r.id(), r.name(), r.total_capacity()) == (1, "x", 3)
        assert r.set_total_capacity(new_capacity=4) is True
        r.set_replenish_interval(interval=2.0)
        r.set_cost_per_unit(cost=0.25)
        assert r.replenish_interval() == datetime.timedelta(seconds=2)
        assert r.cost_per_unit() == 0.25

    def test_zero_capacity_is_accepted(self):
        assert pc.Resource(1, "empty", pc.ResourceCategory.Custom, 0).available() == 0

    def test_negative_capacity_raises_value_error(self):
        with pytest.raises(ValueError, match="^Resource total_capacity must be non-negative$"):
            pc.Resource(1, "bad", pc.ResourceCategory.Custom, -1)

    def test_set_total_capacity_without_allocation(self, gpu):
        assert gpu.set_total_capacity(-5) is True
        assert gpu.available() == -5

    @pytest.mark.parametrize(
        "interval, expected",
        [
            (1.5, datetime.timedelta(seconds=1.5)),
            (datetime.timedelta(microseconds=3), datetime.timedelta(microseconds=3)),
            (0.0000015, datetime.timedelta(microseconds=1)),
            (-2.0, datetime.timedelta(seconds=-2)),
        ],
    )
    def test_replenish_interval_round_trip(self, gpu, interval, expected):
        gpu.set_replenish_interval(interval)
        assert gpu.replenish_interval() == expected

    def test_int_interval_is_refused(self, gpu):
        with pytest.raises(TypeError):
            gpu.set_replenish_interval(2)
        assert gpu.replenish_interval() is None

    def test_int_cost_is_converted(self, gpu):
        gpu.set_cost_per_unit(3)
        assert gpu.cost_per_unit() == 3.0
        assert isinstance(gpu.cost_per_unit(), float)

    def test_largest_id_round_trips(self):
        assert pc.Resource(U64_MAX, "max", pc.ResourceCategory.Custom, 1).id() == U64_MAX

    @pytest.mark.parametrize(
        "args",
        [
            (-1, "r", pc.ResourceCategory.Custom, 1),
            (2**64, "r", pc.ResourceCategory.Custom, 1),
            (1.0, "r", pc.ResourceCategory.Custom, 1),
            (1, None, pc.ResourceCategory.Custom, 1),
            (1, "r", 8, 1),
            (1, "r", None, 1),
            (1, "r", pc.ResourceCategory.Custom, 1.0),
            (1, "r", pc.ResourceCategory.Custom, 2**63),
        ],
    )
    def test_arguments_that_do_not_convert(self, args):
        with pytest.raises(TypeError):
            pc.Resource(*args)

    def test_repr(self, gpu):
        gpu.set_total_capacity(12)
        assert repr(gpu) == "<Resource id=7 name='gpu' capacity=12>"

    def test_repr_keeps_apostrophe_unescaped(self):
        r = pc.Resource(2, "Bob's pool", pc.ResourceCategory.MemoryPool, 5)
        assert repr(r) == "<Resource id=2 name='Bob's pool' capacity=5>"

    def test_category_result_is_a_new_equal_instance(self, gpu):
        assert gpu.category() == pc.GpuCompute
        assert gpu.category() is not pc.GpuCompute


class TestAgent:
    def test_defaults(self):
        a = pc.Agent(3, "planner")
        assert a.id() == 3
        assert a.name() == "planner"
        assert a.priority() == 50
        assert a.state() == pc.AgentState.Registered
        assert a.max_needs() == {}
        assert a.current_allocation() == {}
        assert a.model_identifier() == ""
        assert a.task_description() == ""
        assert repr(a).endswith(" state=Registered>")

    def test_keyword_arguments(self):
        a = pc.Agent(name="w", priority=7, id=9)
        assert (a.id(), a.name(), a.priority()) == (9, "w", 7)
        a.set_priority(p=100)
        a.declare_max_need(max_qty=4, resource_type=2)
        a.set_model_identifier(model_id="model-x")
        a.set_task_description(desc="summarise")
        assert a.priority() == 100
        assert a.max_needs() == {2: 4}
        assert a.remaining_need(resource_type=2) == 4
        assert a.model_identifier() == "model-x"
        assert a.task_description() == "summarise"

    @pytest.mark.parametrize("priority", [2**31, -(2**31) - 1, 1.5, None])
    def test_priority_out_of_range_or_wrong_type(self, priority):
        with pytest.raises(TypeError):
            pc.Agent(1, "a", priority)

    def test_priority_range_limits(self):
        assert pc.Agent(1, "a", -(2**31)).priority() == -(2**31)
        assert pc.Agent(1, "a", 2**31 - 1).priority() == 2**31 - 1

    def test_max_needs_returns_a_new_dict(self):
        a = pc.Agent(1, "a")
        a.declare_max_need(3, 4)
        needs = a.max_needs()
        needs[3] = 99
        needs[8] = 1
        assert a.max_needs() == {3: 4}
        assert a.max_needs() is not a.max_needs()

    def test_declare_overwrites(self):
        a = pc.Agent(1, "a")
        a.declare_max_need(3, 4)
        a.declare_max_need(3, -2)
        assert a.max_needs() == {3: -2}
        assert a.remaining_need(3) == -2

    def test_remaining_need_of_unknown_type_is_zero(self):
        assert pc.Agent(1, "a").remaining_need(42) == 0

    def test_repr_keeps_apostrophe_unescaped(self):
        assert repr(pc.Agent(5, "O'Brien")) == "<Agent id=5 name='O'Brien' state=Registered>"

    @pytest.mark.parametrize(
        "call",
        [
            lambda a: a.declare_max_need(-1, 1),
            lambda a: a.declare_max_need(1, 1.0),
            lambda a: a.remaining_need(None),
            lambda a: a.set_model_identifier(None),
            lambda a: a.set_priority(2**31),
        ],
    )
    def test_method_arguments_that_do_not_convert(self, call):
        a = pc.Agent(1, "a")
        with pytest.raises(TypeError):
            call(a)
        assert a.max_needs() == {}
        assert a.priority() == 50

    def test_text_arguments_accept_bytes(self):
        a = pc.Agent(1, b"bytes-name")
        a.set_task_description(b"raw")
        assert a.name() == "bytes-name"
        assert a.task_description() == "raw"
