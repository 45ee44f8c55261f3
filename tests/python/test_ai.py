"""The submodule ai: the AI resource descriptors from Python."""

import datetime
import importlib
import sys

import pytest

import _pallacorde as pc
from _pallacorde import ai

SECOND = datetime.timedelta(seconds=1)


class TestSubmodule:
    def test_identity_and_attributes(self):
        module = importlib.import_module("_pallacorde.ai")
        assert module is pc.ai
        assert sys.modules["_pallacorde.ai"] is pc.ai
        assert ai.__name__ == pc.__name__ + ".ai"
        assert ai.__doc__ == "AI-specific resource types"
        assert ai.__file__ == pc.__file__

    def test_contents(self):
        public = sorted(name for name in vars(ai) if not name.startswith("__"))
        assert public == ["MemoryPool", "RateLimiter", "TokenBudget", "ToolSlot"]
        for cls in (ai.TokenBudget, ai.RateLimiter, ai.ToolSlot, ai.MemoryPool):
            assert cls.__module__ == "_pallacorde.ai"

    def test_module_level_names_are_the_categories(self):
        assert pc.TokenBudget is pc.ResourceCategory.TokenBudget
        assert pc.ToolSlot is pc.ResourceCategory.ToolSlot
        assert pc.MemoryPool is pc.ResourceCategory.MemoryPool

    @pytest.mark.parametrize(
        "cls, enum_name, members",
        [
            (ai.RateLimiter, "WindowType", {"PerSecond": 0, "PerMinute": 1, "PerHour": 2, "PerDay": 3}),
            (ai.ToolSlot, "AccessMode", {"Exclusive": 0, "SharedRead": 1, "Concurrent": 2}),
            (ai.MemoryPool, "MemoryUnit", {"Bytes": 0, "Kilobytes": 1, "Megabytes": 2, "Tokens": 3, "Entries": 4}),
        ],
    )
    def test_nested_enumerations_are_exported_into_their_class(self, cls, enum_name, members):
        enum = getattr(cls, enum_name)
        assert enum.__qualname__ == f"{cls.__name__}.{enum_name}"
        assert {name: int(member) for name, member in enum.__members__.items()} == members
        for name in members:
            assert getattr(cls, name) is getattr(enum, name)
        assert enum(1) == list(enum.__members__.values())[1]
        assert enum(1) != 1


    @pytest.mark.parametrize("method, expected", [
        (ai.TokenBudget.__init__,
         "__init__(self: _pallacorde.ai.TokenBudget, id: typing.SupportsInt, name: str, "
         "total_tokens_per_window: typing.SupportsInt, window_duration: datetime.timedelta) -> None"),
        (ai.TokenBudget.set_input_output_ratio,
         "set_input_output_ratio(self: _pallacorde.ai.TokenBudget, input_fraction: typing.SupportsFloat) -> None"),
        (ai.TokenBudget.tokens_per_second_rate, "tokens_per_second_rate(self: _pallacorde.ai.TokenBudget) -> float"),
        (ai.ToolSlot.__init__,
         "__init__(self: _pallacorde.ai.ToolSlot, id: typing.SupportsInt, tool_name: str, "
         "mode: _pallacorde.ai.ToolSlot.AccessMode, max_concurrent_users: typing.SupportsInt = 1) -> None"),
        (ai.ToolSlot.fallback_tool, "fallback_tool(self: _pallacorde.ai.ToolSlot) -> int | None"),
        (ai.RateLimiter.endpoint_sublimits,
         "endpoint_sublimits(self: _pallacorde.ai.RateLimiter) -> dict[str, int]"),
        (ai.MemoryPool.set_fragmentation_threshold,
         "set_fragmentation_threshold(self: _pallacorde.ai.MemoryPool, threshold: typing.SupportsFloat) -> None"),
    ])
    def test_signature_lines(self, method, expected):
        assert method.__doc__.splitlines()[0] == expected


class TestTokenBudget:
    @pytest.mark.parametrize("window", [60.0, datetime.timedelta(seconds=60)])
    def test_window_as_float_or_timedelta(self, window):
        budget = ai.TokenBudget(1, "gpt", 60_000, window)
        assert budget.window_duration() == 60 * SECOND
        assert budget.tokens_per_second_rate() == 1000.0

    def test_int_window_is_refused(self):
        with pytest.raises(TypeError):
            ai.TokenBudget(1, "gpt", 60_000, 60)

    def test_sub_microsecond_part_is_dropped(self):
        budget = ai.TokenBudget(1, "gpt", 10, 0.0000015)
        assert budget.window_duration() == datetime.timedelta(microseconds=1)

    def test_accessors_keywords_and_resource(self):
        budget = ai.TokenBudget(window_duration=30.0, total_tokens_per_window=500, name="tokens", id=4)
        assert (budget.id(), budget.name(), budget.total_tokens_per_window()) == (4, "tokens", 500)
        assert budget.input_output_ratio() == 0.5
        budget.set_input_output_ratio(input_fraction=1)
        assert budget.input_output_ratio() == 1.0
        resource = budget.as_resource()
        assert isinstance(resource, pc.Resource)
        assert (resource.id(), resource.name(), resource.total_capacity()) == (4, "tokens", 500)
        assert resource.category() == pc.ResourceCategory.TokenBudget
        assert resource.replenish_interval() == 30 * SECOND

    def test_zero_window_rate(self):
        budget = ai.TokenBudget(1, "t", 10, 0.0)
        assert budget.tokens_per_second_rate() == 0.0
        assert budget.as_resource().replenish_interval() == datetime.timedelta(0)


class TestRateLimiter:
    def test_resource_includes_the_burst_and_the_window(self):
        limiter = ai.RateLimiter(2, "search", 100, ai.RateLimiter.PerMinute)
        assert limiter.burst_allowance() == 0
        limiter.set_burst_allowance(burst_extra=20)
        resource = limiter.as_resource()
        assert resource.total_capacity() == 120
        assert resource.category() == pc.ResourceCategory.ApiRateLimit
        assert resource.replenish_interval() == 60 * SECOND
        assert resource.name() == limiter.api_name() == "search"

    @pytest.mark.parametrize(
        "window, seconds",
        [(ai.RateLimiter.PerSecond, 1), (ai.RateLimiter.PerHour, 3600), (ai.RateLimiter.PerDay, 86400),
         (ai.RateLimiter.WindowType(7), 60)],
    )
    def test_window_lengths(self, window, seconds):
        limiter = ai.RateLimiter(id=1, api_name="a", requests_per_window=1, window=window)
        assert limiter.window_type() == window
        assert limiter.as_resource().replenish_interval() == seconds * SECOND

    def test_endpoint_sublimits(self):
        limiter = ai.RateLimiter(1, "api", 10, ai.RateLimiter.PerSecond)
        assert limiter.endpoint_sublimits() == {}
        limiter.add_endpoint_sublimit(endpoint="/a", limit=10)
        limiter.add_endpoint_sublimit("/a", 25)
        limiter.add_endpoint_sublimit("/b", 1)
        sublimits = limiter.endpoint_sublimits()
        assert sublimits == {"/a": 25, "/b": 1}
        sublimits["/c"] = 3
        assert limiter.endpoint_sublimits() == {"/a": 25, "/b": 1}
        assert limiter.as_resource().total_capacity() == 10

    def test_plain_int_window_is_refused(self):
        with pytest.raises(TypeError):
            ai.RateLimiter(1, "api", 10, 1)


class TestToolSlot:
    @pytest.mark.parametrize(
        "mode, users, expected",
        [
            (ai.ToolSlot.SharedRead, None, 1),
            (ai.ToolSlot.SharedRead, 4, 4),
            (ai.ToolSlot.Exclusive, 4, 1),
            (ai.ToolSlot.Exclusive, 0, 1),
            (ai.ToolSlot.Concurrent, 0, 0),
        ],
    )
    def test_user_count(self, mode, users, expected):
        slot = ai.ToolSlot(1, "browser", mode) if users is None else ai.ToolSlot(1, "browser", mode, users)
        assert slot.max_concurrent_users() == expected
        assert slot.access_mode() == mode
        assert slot.as_resource().total_capacity() == expected

    def test_optionals(self):
        slot = ai.ToolSlot(3, "shell", ai.ToolSlot.AccessMode.Concurrent, max_concurrent_users=2)
        assert slot.estimated_usage_duration() is None
        assert slot.fallback_tool() is None
        slot.set_estimated_usage_duration(d=1.5)
        slot.set_estimated_usage_duration(datetime.timedelta(seconds=2))
        slot.set_fallback_tool(fallback=2**64 - 1)
        assert slot.estimated_usage_duration() == 2 * SECOND
        assert slot.fallback_tool() == 2**64 - 1
        resource = slot.as_resource()
        assert (resource.id(), resource.name(), resource.category()) == (3, "shell", pc.ResourceCategory.ToolSlot)
        assert resource.replenish_interval() is None

    def test_negative_users_fail_only_in_as_resource(self):
        slot = ai.ToolSlot(1, "t", ai.ToolSlot.Concurrent, -1)
        assert slot.max_concurrent_users() == -1
        with pytest.raises(ValueError, match="^Resource total_capacity must be non-negative$"):
            slot.as_resource()
        assert slot.max_concurrent_users() == -1

    @pytest.mark.parametrize(
        "call",
        [
            lambda: ai.ToolSlot(-1, "t", ai.ToolSlot.Exclusive),
            lambda: ai.ToolSlot(1, "t", ai.ToolSlot.Exclusive, 1.0),
            lambda: ai.ToolSlot(1, None, ai.ToolSlot.Exclusive),
            lambda: ai.ToolSlot(1, "t", ai.RateLimiter.PerSecond),
            lambda: ai.ToolSlot(1, "t", ai.ToolSlot.Exclusive).set_fallback_tool(-1),
            lambda: ai.ToolSlot(1, "t", ai.ToolSlot.Exclusive).set_estimated_usage_duration(3),
        ],
    )
    def test_arguments_that_do_not_convert(self, call):
        with pytest.raises(TypeError):
            call()


class TestMemoryPool:
    def test_defaults_and_resource(self):
        pool = ai.MemoryPool(5, "cache", 1024, ai.MemoryPool.Kilobytes)
        assert pool.unit() == ai.MemoryPool.MemoryUnit.Kilobytes
        assert pool.unit_name() == "KB"
        assert pool.eviction_policy() == "LRU"
        assert pool.fragmentation_threshold() == 0.3
        resource = pool.as_resource()
        assert (resource.id(), resource.name(), resource.total_capacity()) == (5, "cache", 1024)
        assert resource.category() == pc.ResourceCategory.MemoryPool
        assert resource.replenish_interval() is None

    @pytest.mark.parametrize(
        "unit, name",
        [("Bytes", "Bytes"), ("Kilobytes", "KB"), ("Megabytes", "MB"), ("Tokens", "Tokens"), ("Entries", "Entries")],
    )
    def test_unit_names(self, unit, name):
        assert ai.MemoryPool(1, "p", 1, getattr(ai.MemoryPool, unit)).unit_name() == name

    def test_setters(self):
        pool = ai.MemoryPool(id=1, name="p", total_capacity=8, unit=ai.MemoryPool.Entries)
        pool.set_eviction_policy(policy_name="FIFO")
        pool.set_fragmentation_threshold(threshold=1)
        assert pool.eviction_policy() == "FIFO"
        assert pool.fragmentation_threshold() == 1.0

    def test_int_unit_is_refused(self):
        with pytest.raises(TypeError):
            ai.MemoryPool(1, "p", 8, 1)

    def test_negative_capacity(self):
        with pytest.raises(ValueError, match="^Resource total_capacity must be non-negative$"):
            ai.MemoryPool(1, "p", -8, ai.MemoryPool.Bytes).as_resource()


def test_as_resource_returns_independent_resources():
    limiter = ai.RateLimiter(1, "api", 10, ai.RateLimiter.PerHour)
    first, second = limiter.as_resource(), limiter.as_resource()
    assert first is not second
    assert repr(first) == repr(second) == "<Resource id=1 name='api' capacity=10>"
    first.set_total_capacity(3)
    limiter.set_burst_allowance(5)
    assert second.total_capacity() == 10
    assert limiter.as_resource().total_capacity() == 15

