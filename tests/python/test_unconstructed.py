"""Objects whose __init__ never ran (`Class.__new__(Class)`) hold no native object: every use of one is refused
with the TypeError that pybind11 gives a Python subclass whose __init__ does not call the base's, before the
library runs. Every class of the module is covered, read from the module itself (unconstructed_cases.py); each
class runs in a fresh interpreter with a bound, so that a crash or a hang fails its case."""

import copy
import os
import pickle
import re

import pytest

import _pallacorde as pc
import unconstructed_cases as cases
from support import run_python

CLASSES = [cases.full_name(cls) for cls in cases.module_classes()]


def test_every_class_of_the_module_is_found():
    expected = {"_pallacorde.ResourceManager", "_pallacorde.SafetyCheckInput", "_pallacorde.ai.RateLimiter.WindowType"}
    assert expected <= set(CLASSES)
    assert len(CLASSES) >= 46


@pytest.mark.parametrize("name", CLASSES)
def test_unconstructed_instances_are_refused_everywhere(name):
    here = os.path.dirname(os.path.abspath(__file__))
    script = f"import sys; sys.path.insert(0, {here!r})\nimport unconstructed_cases as c\nc.run(c.resolve({name!r}))"
    completed = run_python(script)
    started = re.findall(r"^START (.*)$", completed.stdout, re.MULTILINE)
    assert completed.returncode == 0, f"ended with {completed.returncode} in {started[-1:]}: {completed.stderr[-2000:]}"
    failures = re.findall(r"^FAIL (.*)$", completed.stdout, re.MULTILINE)
    assert failures == []
    assert started, "no case for this class"


def test_message_names_the_class_and_init_still_constructs():
    manager = pc.ResourceManager.__new__(pc.ResourceManager)
    expected = "_pallacorde.ResourceManager.__init__() must be called when overriding __init__"
    with pytest.raises(TypeError, match=re.escape(expected)):
        manager.request_resources(1, 1, 1)  # the quicker positional road
    with pytest.raises(TypeError, match=re.escape(expected)):
        manager.request_resources(agent_id=1, resource_type=1, quantity=1)
    manager.__init__()  # the object is usable once constructed
    assert manager.agent_count() == 0
    resource = pc.Resource.__new__(pc.Resource)
    resource.__init__(1, "pool", pc.ResourceCategory.Custom, 5)
    manager.register_resource(resource)
    assert manager.get_resource(1).total_capacity() == 5


def test_views_into_constructed_objects_stay_usable():
    config = pc.Config()
    config.progress.enabled = True  # the nested record is a view, owned by the Config
    assert config.progress.enabled
    estimator = pc.DemandEstimator()
    estimator.config().cold_start_default_demand = 4
    assert estimator.estimate_max_need(1, 1, 0.95) == 4


def test_a_python_override_returning_an_unconstructed_request_is_refused():
    class Returning(pc.SchedulingPolicy):
        def prioritize(self, requests, snapshot):
            return [pc.ResourceRequest.__new__(pc.ResourceRequest)]

    with pytest.raises(TypeError, match=re.escape("_pallacorde.ResourceRequest" + cases.MESSAGE_END)):
        pc.SchedulingPolicy.prioritize(Returning(), [], pc.SystemSnapshot())


def test_enumerations_copied_by_pickle_still_work():
    assert copy.copy(pc.DemandMode.Hybrid) == pc.DemandMode.Hybrid
    assert pickle.loads(pickle.dumps(pc.ai.RateLimiter.PerHour)) == pc.ai.RateLimiter.PerHour

