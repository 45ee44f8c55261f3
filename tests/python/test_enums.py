"""Enumerations, priority constants and the order in which bind_types registers them."""

import pickle

import pytest

import _pallacorde as pc

ENUMS = {
    "RequestStatus": ["Pending", "Granted", "Denied", "TimedOut", "Cancelled"],
    "AgentState": ["Registered", "Active", "Waiting", "Releasing", "Deregistered"],
    "ResourceCategory": [
        "ApiRateLimit",
        "TokenBudget",
        "ToolSlot",
        "MemoryPool",
        "DatabaseConn",
        "GpuCompute",
        "FileHandle",
        "NetworkSocket",
        "Custom",
    ],
    "DemandMode": ["Static", "Adaptive", "Hybrid"],
    "DelegationCycleAction": ["NotifyOnly", "RejectDelegation", "CancelLatest"],
    "EventType": [
        "AgentRegistered",
        "AgentDeregistered",
        "ResourceRegistered",
        "ResourceCapacityChanged",
        "RequestSubmitted",
        "RequestGranted",
        "RequestDenied",
        "RequestTimedOut",
        "RequestCancelled",
        "ResourcesReleased",
        "SafetyCheckPerformed",
        "UnsafeStateDetected",
        "QueueSizeChanged",
        "AgentProgressReported",
        "AgentStalled",
        "AgentStallResolved",
        "AgentResourcesAutoReleased",
        "DelegationReported",
        "DelegationCompleted",
        "DelegationCancelled",
        "DelegationCycleDetected",
        "DemandEstimateUpdated",
        "ProbabilisticSafetyCheck",
        "AdaptiveDemandModeChanged",
    ],
    "Verbosity": ["Quiet", "Normal", "Verbose", "Debug"],
}

RECORDS = [
    "ProgressConfig",
    "DelegationConfig",
    "AdaptiveConfig",
    "Config",
    "SafetyCheckInput",
    "SafetyCheckResult",
    "MonitorEvent",
    "SystemSnapshot",
    "AgentAllocationSnapshot",
    "DelegationInfo",
    "DelegationResult",
    "ProbabilisticSafetyResult",
    "UsageStats",
    "ProgressRecord",
    "ResourceRequest",
    "Metrics",
]

PRIORITIES = {"PRIORITY_LOW": 0, "PRIORITY_NORMAL": 50, "PRIORITY_HIGH": 100, "PRIORITY_CRITICAL": 200}


def test_bind_types_registers_first_and_in_order():
    expected = []
    for enum_name, members in ENUMS.items():
        expected += [enum_name, *members]
    expected += RECORDS + list(PRIORITIES)
    names = [name for name in vars(pc) if not name.startswith("__")]
    assert names[: len(expected)] == expected


@pytest.mark.parametrize("enum_name", ENUMS)
def test_members_values_and_export(enum_name):
    cls = getattr(pc, enum_name)
    members = ENUMS[enum_name]
    assert cls.__module__ == "_pallacorde"
    assert list(cls.__members__) == members
    for value, name in enumerate(members):
        member = getattr(cls, name)
        assert type(member) is cls
        assert getattr(pc, name) is member
        assert cls.__members__[name] is member
        assert member.value == value and type(member.value) is int
        assert int(member) == value and hash(member) == value
        assert member.name == name
        assert repr(member) == f"<{enum_name}.{name}: {value}>"
        assert str(member) == f"{enum_name}.{name}"
    assert cls.__doc__ == "Members:" + "".join(f"\n\n  {name}" for name in members)


def test_member_names_are_distinct_across_enumerations():
    names = [name for members in ENUMS.values() for name in members]
    assert len(names) == len(set(names)) == 53


def test_enumeration_members_shadow_no_class():
    # The submodule holds the AI descriptor classes of these names.
    assert pc.TokenBudget is pc.ResourceCategory.TokenBudget
    assert pc.ToolSlot is pc.ResourceCategory.ToolSlot
    assert pc.MemoryPool is pc.ResourceCategory.MemoryPool
    assert pc.Adaptive is pc.DemandMode.Adaptive
    assert pc.Normal is pc.Verbosity.Normal


def test_construction_from_int_gives_an_equal_distinct_object():
    built = pc.RequestStatus(1)
    assert built == pc.Granted and built is not pc.Granted
    assert pc.RequestStatus(value=3) == pc.TimedOut
    assert pc.RequestStatus(True) == pc.Granted  # bool is an int


@pytest.mark.parametrize("bad", ["1", 1.0, None, b"\x01"])
def test_construction_from_non_integer_is_refused(bad):
    with pytest.raises(TypeError):
        pc.RequestStatus(bad)


def test_unknown_value():
    odd = pc.RequestStatus(7)
    assert odd.value == 7 and int(odd) == 7
    assert odd.name == "???"
    assert repr(odd) == "<RequestStatus.???: 7>"
    assert odd != pc.RequestStatus(6) and odd == pc.RequestStatus(7)


@pytest.mark.parametrize(
    "left,right,equal",
    [
        (pc.Granted, pc.RequestStatus.Granted, True),
        (pc.Granted, pc.RequestStatus(1), True),
        (pc.Granted, pc.Denied, False),
        (pc.Granted, 1, False),
        (pc.Granted, 1.0, False),
        (pc.Granted, pc.Active, False),  # same value, other class
        (pc.Granted, None, False),
        (pc.Granted, "RequestStatus.Granted", False),
    ],
)
def test_strict_equality(left, right, equal):
    assert (left == right) is equal
    assert (right == left) is equal
    assert (left != right) is not equal


def test_members_usable_as_keys_and_indices():
    by_status = {pc.Granted: "g", pc.Denied: "d"}
    assert by_status[pc.RequestStatus(1)] == "g"
    assert ["a", "b", "c"][pc.Denied] == "c"
    assert not isinstance(pc.Granted, int)


@pytest.mark.parametrize(
    "operation",
    [
        lambda: pc.Granted < pc.Denied,
        lambda: pc.Granted <= pc.Denied,
        lambda: pc.Granted > 0,
        lambda: pc.Granted >= pc.Active,
        lambda: pc.Granted + 1,
        lambda: pc.Granted | pc.Denied,
        lambda: len(pc.RequestStatus),
        lambda: list(pc.RequestStatus),
        lambda: 1 in pc.RequestStatus,
    ],
)
def test_ordering_arithmetic_and_iteration_refused(operation):
    with pytest.raises(TypeError):
        operation()


def test_members_mapping_is_a_new_dict_each_time():
    members = pc.DemandMode.__members__
    members.clear()
    assert list(pc.DemandMode.__members__) == ENUMS["DemandMode"]
    assert pc.DemandMode.__members__ is not pc.DemandMode.__members__


def test_pickle_round_trip_by_value():
    restored = pickle.loads(pickle.dumps(pc.Hybrid))
    assert restored == pc.Hybrid
    assert pc.Hybrid.__getstate__() == 2


@pytest.mark.parametrize("name,value", PRIORITIES.items())
def test_priority_constants_are_plain_ints(name, value):
    constant = getattr(pc, name)
    assert type(constant) is int and constant == value
