"""Attribute conversions of the record classes, one table per kind of field.

Every refused assignment must raise TypeError and leave the field with the value it had.
"""

import collections
import decimal
import types
from collections.abc import Mapping
from datetime import timedelta

import pytest

import _pallacorde as pc

# Attribute targets, one or two per kind of field, with a non-default value set before each case.
TARGETS = {
    "duration": (pc.Config, "default_request_timeout", timedelta(seconds=3)),
    "time_point": (pc.MonitorEvent, "timestamp", timedelta(seconds=3)),
    "optional_duration": (pc.ResourceRequest, "timeout", timedelta(seconds=3)),
    "bool": (pc.Config, "thread_safe", True),
    "optional_bool": (pc.MonitorEvent, "safety_result", True),
    "u64": (pc.ResourceRequest, "id", 3),
    "size": (pc.Config, "max_queue_size", 3),
    "optional_u64": (pc.MonitorEvent, "agent_id", 3),
    "i64": (pc.ResourceRequest, "quantity", 3),
    "i32": (pc.ResourceRequest, "priority", 3),
    "double": (pc.AdaptiveConfig, "default_confidence_level", 0.5),
    "text": (pc.SafetyCheckResult, "reason", "three"),
    "enum": (pc.AdaptiveConfig, "default_demand_mode", pc.Adaptive),
    "enum_field_named_type": (pc.MonitorEvent, "type", pc.RequestGranted),
    "id_list": (pc.SafetyCheckResult, "safe_sequence", [3]),
    "units_list": (pc.UsageStats, "window", [-3]),
    "optional_id_list": (pc.MonitorEvent, "cycle_path", [3]),
    "units_map": (pc.SafetyCheckInput, "total", {3: 3}),
    "nested_units_map": (pc.SafetyCheckInput, "allocation", {3: {3: 3}}),
    "metric_map": (pc.ProgressRecord, "metrics", {"three": 3.0}),
}


def target(kind):
    cls, attr, baseline = TARGETS[kind]
    obj = cls()
    setattr(obj, attr, baseline)
    return obj, attr


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 2.5


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


class Seconds(float):
    pass


class Delta(timedelta):
    pass


class Units(Mapping):
    """A mapping that is not a dict."""

    def __init__(self, entries):
        self.entries = dict(entries)

    def __getitem__(self, key):
        return self.entries[key]

    def __iter__(self):
        return iter(self.entries)

    def __len__(self):
        return len(self.entries)


def ids():
    yield 4
    yield 5


def fresh(value):
    """One-shot iterators are given as functions that make them, so every run gets a new one."""
    return value() if isinstance(value, types.FunctionType) else value


MAX_NS_DAYS = 106751  # whole days that fit in signed 64-bit nanoseconds

ACCEPTED = [
    # durations: timedelta or float seconds, truncated toward zero; below a microsecond dropped on read
    ("duration", timedelta(seconds=2), timedelta(seconds=2)),
    ("duration", 2.5, timedelta(seconds=2.5)),
    ("duration", 0.0000015, timedelta(microseconds=1)),
    ("duration", -0.0000015, timedelta(microseconds=-1)),
    ("duration", 1e-10, timedelta(0)),
    ("duration", Seconds(1.25), timedelta(seconds=1.25)),
    ("duration", Delta(days=1), timedelta(days=1)),
    ("duration", timedelta(days=MAX_NS_DAYS), timedelta(days=MAX_NS_DAYS)),
    ("duration", timedelta(days=-MAX_NS_DAYS), timedelta(days=-MAX_NS_DAYS)),
    ("duration", 9.2e9, timedelta(seconds=9.2e9)),
    ("time_point", timedelta(hours=5), timedelta(hours=5)),
    ("time_point", 1.5, timedelta(seconds=1.5)),
    ("optional_duration", None, None),
    ("optional_duration", 1.5, timedelta(seconds=1.5)),
    ("optional_duration", timedelta(milliseconds=7), timedelta(milliseconds=7)),
    # bool: True/False, None as False, anything with a numeric truth value
    ("bool", False, False),
    ("bool", None, False),
    ("bool", 0.0, False),
    ("bool", 2, True),
    ("bool", Truth(False), False),
    ("optional_bool", 0, False),
    ("optional_bool", None, None),
    # integers by width and sign; bool counts as int; __index__ and number-protocol objects
    ("u64", 0, 0),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", True, 1),
    ("u64", Index(9), 9),
    ("u64", decimal.Decimal("2.7"), 2),
    ("size", True, 1),
    ("size", 2**64 - 1, 2**64 - 1),
    ("optional_u64", None, None),
    ("optional_u64", 2**64 - 1, 2**64 - 1),
    ("i64", -(2**63), -(2**63)),
    ("i64", 2**63 - 1, 2**63 - 1),
    ("i32", -(2**31), -(2**31)),
    ("i32", 2**31 - 1, 2**31 - 1),
    # doubles
    ("double", 1, 1.0),
    ("double", Floaty(), 2.5),
    ("double", Index(4), 4.0),
    # texts: str as UTF-8, bytes and bytearray byte for byte
    ("text", "h\u00e9llo \u2603", "h\u00e9llo \u2603"),
    ("text", b"abc", "abc"),
    ("text", bytearray(b"xy"), "xy"),
    ("text", "", ""),
    # enumerations: members of their own class only
    ("enum", pc.Hybrid, pc.Hybrid),
    ("enum", pc.DemandMode(2), pc.Hybrid),
    ("enum_field_named_type", pc.AdaptiveDemandModeChanged, pc.AdaptiveDemandModeChanged),
    # lists: sequences other than str/bytes, plus generators, sets and dict views
    ("id_list", [3, 1, 2], [3, 1, 2]),
    ("id_list", (3, 1, 2), [3, 1, 2]),
    ("id_list", {7}, [7]),
    ("id_list", frozenset({8}), [8]),
    ("id_list", ids, [4, 5]),
    ("id_list", bytearray(b"\x01\x02"), [1, 2]),
    ("id_list", range(3), [0, 1, 2]),
    ("id_list", {6: "x"}.keys(), [6]),
    ("id_list", {"x": 6}.values(), [6]),
    ("id_list", lambda: map(int, "12"), [1, 2]),
    ("id_list", [], []),
    ("units_list", lambda: (x - 2 for x in range(3)), [-2, -1, 0]),
    ("optional_id_list", None, None),
    ("optional_id_list", [], []),
    ("optional_id_list", (1, 2), [1, 2]),
    # maps: dicts, dict subclasses and other mappings
    ("units_map", {1: 10, 2**64 - 1: -(2**63)}, {1: 10, 2**64 - 1: -(2**63)}),
    ("units_map", collections.OrderedDict([(1, 2)]), {1: 2}),
    ("units_map", types.MappingProxyType({1: 2}), {1: 2}),
    ("units_map", Units({5: 6}), {5: 6}),
    ("units_map", {}, {}),
    ("nested_units_map", {1: {2: 3}, 4: Units({5: 6})}, {1: {2: 3}, 4: {5: 6}}),
    ("metric_map", {"steps": 3}, {"steps": 3.0}),
    ("metric_map", {b"raw": 1.5, "r\u00e9": 2}, {"raw": 1.5, "r\u00e9": 2.0}),
]

REFUSED = [
    ("duration", 2),
    ("duration", True),
    ("duration", None),
    ("duration", "1.0"),
    # beyond signed 64-bit nanoseconds, and floats that are not numbers
    ("duration", timedelta(days=MAX_NS_DAYS + 1)),
    ("duration", timedelta(days=-MAX_NS_DAYS - 1)),
    ("duration", timedelta.max),
    ("duration", 9.3e9),
    ("duration", -9.3e9),
    ("duration", 1e300),
    ("duration", float("inf")),
    ("duration", float("nan")),
    ("time_point", 5),
    ("time_point", None),
    ("time_point", timedelta.min),
    ("optional_duration", 1),
    ("bool", "yes"),
    ("bool", []),
    ("bool", {}),
    ("optional_bool", "no"),
    ("u64", -1),
    ("u64", 2**64),
    ("u64", 10.0),
    ("u64", Seconds(1.0)),
    ("u64", "1"),
    ("u64", None),
    ("size", -1),
    ("size", 2**64),
    ("size", 10.0),
    ("optional_u64", -1),
    ("optional_u64", 1.0),
    ("i64", 2**63),
    ("i64", -(2**63) - 1),
    ("i64", 1.5),
    ("i32", 2**31),
    ("i32", -(2**31) - 1),
    ("double", "1.0"),
    ("double", None),
    ("double", 10**400),
    ("text", None),
    ("text", 5),
    ("text", "\udc80"),
    ("enum", 2),
    ("enum", None),
    ("enum", pc.Granted),
    ("enum", pc.Hybrid.value),
    ("enum_field_named_type", 5),
    ("id_list", "12"),
    ("id_list", b"\x01\x02"),
    ("id_list", {1: 2}),
    ("id_list", lambda: iter([1, 2])),
    ("id_list", [1.5]),
    ("id_list", [1, None]),
    ("id_list", [-1]),
    ("id_list", None),
    ("id_list", 5),
    ("units_list", [1.5]),
    ("units_list", [2**63]),
    ("optional_id_list", "12"),
    ("units_map", {"a": 1}),
    ("units_map", {1: 1.5}),
    ("units_map", {-1: 1}),
    ("units_map", {1: 2**63}),
    ("units_map", [(1, 2)]),
    ("units_map", None),
    ("nested_units_map", {1: 2}),
    ("nested_units_map", {1: {"a": 1}}),
    ("metric_map", {1: 3.0}),
    ("metric_map", {"steps": "three"}),
    ("metric_map", {"steps": None}),
]


@pytest.mark.parametrize("kind,value,expected", ACCEPTED)
def test_accepted(kind, value, expected):
    obj, attr = target(kind)
    setattr(obj, attr, fresh(value))
    read = getattr(obj, attr)
    assert read == expected
    assert type(read) is type(expected)


@pytest.mark.parametrize("kind,value", REFUSED)
def test_refused_leaves_the_field_unchanged(kind, value):
    obj, attr = target(kind)
    before = getattr(obj, attr)
    with pytest.raises(TypeError):
        setattr(obj, attr, fresh(value))
    assert getattr(obj, attr) == before


def test_enumeration_read_is_equal_but_not_the_member():
    obj, attr = target("enum")
    obj.default_demand_mode = pc.Hybrid
    assert obj.default_demand_mode == pc.Hybrid
    assert obj.default_demand_mode is not pc.Hybrid
    assert type(obj.default_demand_mode) is pc.DemandMode


def test_invalid_utf8_is_stored_and_fails_on_read():
    result = pc.SafetyCheckResult()
    result.reason = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        result.reason
    record = pc.ProgressRecord()
    record.metrics = {b"\xff": 1.0}
    with pytest.raises(UnicodeDecodeError):
        record.metrics
    info = pc.DelegationInfo()
    info.task_description = bytearray(b"ok\xfe")
    with pytest.raises(UnicodeDecodeError):
        info.task_description


class Boom(Exception):
    pass


def failing_ids():
    yield 1
    raise Boom("from the generator")


class FailingItems(Units):
    def items(self):
        raise Boom("from items()")


@pytest.mark.parametrize(
    "kind,value",
    [("id_list", failing_ids), ("units_map", FailingItems({1: 2}))],
)
def test_exception_from_the_assigned_object_propagates(kind, value):
    obj, attr = target(kind)
    before = getattr(obj, attr)
    with pytest.raises(Boom):
        setattr(obj, attr, fresh(value))
    assert getattr(obj, attr) == before


def test_containers_read_as_new_objects():
    inputs = pc.SafetyCheckInput()
    inputs.total = {1: 10}
    read = inputs.total
    read[2] = 20
    assert inputs.total == {1: 10}
    assert inputs.total is not inputs.total
    inputs.allocation = {1: {2: 3}}
    inputs.allocation[1][2] = 99
    assert inputs.allocation == {1: {2: 3}}
    result = pc.SafetyCheckResult()
    result.safe_sequence = [1]
    result.safe_sequence.append(2)
    assert result.safe_sequence == [1]


def test_assigned_containers_are_copied():
    source = {1: 10}
    snapshot = pc.SystemSnapshot()
    snapshot.total_resources = source
    source[2] = 20
    assert snapshot.total_resources == {1: 10}


def test_durations_and_time_points_convert_the_same_way():
    for kind in ("duration", "time_point", "optional_duration"):
        obj, attr = target(kind)
        setattr(obj, attr, timedelta(days=2, seconds=3, microseconds=4))
        assert getattr(obj, attr) == timedelta(days=2, seconds=3, microseconds=4)
        setattr(obj, attr, -2.5)
        assert getattr(obj, attr) == timedelta(seconds=-2.5)
