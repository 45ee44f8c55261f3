"""Configuration records: defaults and the progress, delegation and adaptive views of a Config."""

import gc
import weakref
from datetime import timedelta

import pytest

import _pallacorde as pc

PROGRESS_DEFAULTS = {
    "enabled": False,
    "default_stall_threshold": timedelta(seconds=120),
    "check_interval": timedelta(seconds=5),
    "auto_release_on_stall": False,
}
DELEGATION_DEFAULTS = {"enabled": False, "cycle_action": pc.NotifyOnly}
ADAPTIVE_DEFAULTS = {
    "enabled": False,
    "default_confidence_level": 0.95,
    "history_window_size": 50,
    "cold_start_headroom_factor": 2.0,
    "cold_start_default_demand": 1,
    "adaptive_headroom_factor": 1.5,
    "default_demand_mode": pc.Static,
}
CONFIG_DEFAULTS = {
    "max_agents": 1024,
    "max_resource_types": 256,
    "max_queue_size": 10000,
    "default_request_timeout": timedelta(seconds=30),
    "processor_poll_interval": timedelta(microseconds=10000),
    "snapshot_interval": timedelta(seconds=5),
    "enable_timeout_expiration": True,
    "starvation_threshold": timedelta(seconds=60),
    "thread_safe": True,
}
NESTED = [
    ("progress", pc.ProgressConfig, PROGRESS_DEFAULTS),
    ("delegation", pc.DelegationConfig, DELEGATION_DEFAULTS),
    ("adaptive", pc.AdaptiveConfig, ADAPTIVE_DEFAULTS),
]


def assert_fields(obj, expected):
    for name, value in expected.items():
        read = getattr(obj, name)
        assert type(read) is type(value), name
        assert read == value, name


@pytest.mark.parametrize(
    "cls,expected",
    [
        (pc.ProgressConfig, PROGRESS_DEFAULTS),
        (pc.DelegationConfig, DELEGATION_DEFAULTS),
        (pc.AdaptiveConfig, ADAPTIVE_DEFAULTS),
        (pc.Config, CONFIG_DEFAULTS),
    ],
)
def test_defaults(cls, expected):
    assert_fields(cls(), expected)


@pytest.mark.parametrize("attr,cls,expected", NESTED)
def test_nested_defaults_match_standalone_records(attr, cls, expected):
    view = getattr(pc.Config(), attr)
    assert type(view) is cls
    assert_fields(view, expected)


def test_enumeration_defaults_are_equal_but_not_the_members():
    assert pc.DelegationConfig().cycle_action is not pc.NotifyOnly
    assert pc.AdaptiveConfig().default_demand_mode is not pc.Static


@pytest.mark.parametrize("attr,cls,expected", NESTED)
def test_view_is_the_same_object_while_alive_and_writes_through(attr, cls, expected):
    config = pc.Config()
    view = getattr(config, attr)
    assert getattr(config, attr) is view
    view.enabled = True
    assert getattr(config, attr).enabled is True
    other = pc.Config()
    assert getattr(other, attr).enabled is False


def test_view_keeps_the_config_alive():
    config = pc.Config()
    probe = weakref.ref(config)
    view = config.adaptive
    del config
    gc.collect()
    assert probe() is not None
    view.history_window_size = 9
    assert probe().adaptive is view and probe().adaptive.history_window_size == 9
    del view
    gc.collect()
    assert probe() is None


def test_assignment_copies_field_by_field():
    config = pc.Config()
    earlier_view = config.progress
    separate = pc.ProgressConfig()
    separate.check_interval = timedelta(seconds=9)
    config.progress = separate
    assert earlier_view.check_interval == timedelta(seconds=9)
    separate.enabled = True
    assert config.progress.enabled is False
    assert config.progress is not separate


def test_assignment_from_views_of_another_or_the_same_config():
    source = pc.Config()
    source.adaptive.history_window_size = 7
    source.delegation.cycle_action = pc.CancelLatest
    target = pc.Config()
    target.adaptive = source.adaptive
    target.delegation = source.delegation
    assert target.adaptive.history_window_size == 7
    assert target.delegation.cycle_action == pc.CancelLatest
    source.adaptive.history_window_size = 8
    assert target.adaptive.history_window_size == 7
    target.adaptive = target.adaptive
    assert target.adaptive.history_window_size == 7


@pytest.mark.parametrize(
    "attr,bad",
    [
        ("progress", None),
        ("progress", pc.DelegationConfig()),
        ("adaptive", pc.ProgressConfig()),
        ("delegation", {"enabled": True}),
    ],
)
def test_nested_assignment_refuses_other_classes(attr, bad):
    config = pc.Config()
    getattr(config, attr).enabled = True
    with pytest.raises(TypeError):
        setattr(config, attr, bad)
    assert getattr(config, attr).enabled is True
