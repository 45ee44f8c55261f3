"""ResourceManager across threads: the interpreter lock released while the library runs, queued requests told
their outcome on the queue-processing thread, Python policies, and Python code that raises on library threads."""

import gc
import sys
import textwrap
import threading

import pytest

import _pallacorde as pc
from support import QUIET_MONITOR_AND_POLICY, SCRIPT_BOUNDS, WAIT, run_python


class Signal(pc.Monitor):
    """Sets an event when an event of the given kind arrives for the given agent."""

    def __init__(self, kind, agent_id):
        super().__init__()
        self.kind, self.agent_id, self.seen = kind, agent_id, threading.Event()

    def on_event(self, event):
        if event.type == self.kind and event.agent_id == self.agent_id:
            self.seen.set()


class Outcomes:
    """Request callbacks that record (request id, status, thread) and signal each arrival."""

    def __init__(self):
        self.told = []
        self.cond = threading.Condition()

    def __call__(self, request_id, status):
        with self.cond:
            self.told.append((request_id, status, threading.get_ident()))
            self.cond.notify_all()

    def wait_for(self, count):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.told) >= count, WAIT), self.told
            return list(self.told)


def shared_manager(capacity=10, holder_units=None, **config_fields):
    """A manager with one resource type 1 and agents 1..3 (no declared maxima); agent 1 may first take units."""
    config = pc.Config()
    for name, value in config_fields.items():
        setattr(config, name, value)
    m = pc.ResourceManager(config)
    m.register_resource(pc.Resource(1, "pool", pc.ResourceCategory.Custom, capacity))
    for name in ("holder", "b", "c"):
        m.register_agent(pc.Agent(0, name))
    if holder_units:
        assert m.request_resources(1, 1, holder_units) == pc.Granted
    return m


def run_thread(target):
    result = {}
    thread = threading.Thread(target=lambda: result.setdefault("value", target()))
    thread.start()
    return thread, result


class TestBlockingAcrossThreads:
    @pytest.mark.parametrize("form", ["blocking", "batch", "adaptive"])
    def test_waiting_request_granted_by_a_release_on_another_thread(self, form):
        m = shared_manager(holder_units=10)
        m.start()
        signal = Signal(pc.RequestSubmitted, 2) if form != "batch" else None
        if signal:
            m.set_monitor(signal)
        calls = {
            "blocking": lambda: m.request_resources(2, 1, 4, timeout=WAIT),
            "batch": lambda: m.request_resources_batch(2, {1: 4}, timeout=WAIT),
            "adaptive": lambda: m.request_resources_adaptive(2, 1, 4, timeout=WAIT),
        }
        thread, result = run_thread(calls[form])
        if signal:
            assert signal.seen.wait(WAIT)  # the request runs, without the interpreter lock
        m.release_resources(1, 1, 10)
        thread.join(WAIT)
        assert not thread.is_alive() and result["value"] == pc.Granted
        assert m.get_agent(2).current_allocation() == {1: 4}
        m.stop()

    def test_without_processor_a_wait_for_units_ends_by_a_release(self):
        m = shared_manager(holder_units=10, default_request_timeout=WAIT)
        signal = Signal(pc.RequestSubmitted, 2)
        m.set_monitor(signal)
        thread, result = run_thread(lambda: m.request_resources(2, 1, 3))  # default timeout applies
        assert signal.seen.wait(WAIT)
        m.release_resources(1, 1, 5)
        thread.join(WAIT)
        assert result["value"] == pc.Granted

    def test_async_ready_after_a_release(self):
        m = shared_manager(holder_units=10)
        m.start()
        signal = Signal(pc.RequestSubmitted, 2)
        m.set_monitor(signal)
        future = m.request_resources_async(2, 1, 2, timeout=WAIT)
        assert signal.seen.wait(WAIT)
        assert future.ready() is False
        m.release_resources(1, 1, 10)
        waiters = [run_thread(future.result) for _ in range(3)]  # several threads wait at once
        for thread, result in waiters:
            thread.join(WAIT)
            assert result["value"] == pc.Granted
        assert future.ready() and future.result() == pc.Granted
        m.stop()


class TestQueuedRequests:
    def test_granted_cancelled_and_timed_out_on_the_processing_thread(self):
        m = shared_manager(holder_units=10)
        outcomes = Outcomes()
        timed_out = m.request_resources_callback(2, 1, 5, outcomes, timeout=0.02)
        cancelled = m.request_resources_callback(99, 1, 1, outcomes)  # no such agent
        granted = m.request_resources_callback(3, 1, 5, outcomes)
        m.start()
        first_two = outcomes.wait_for(2)
        assert {(rid, status) for rid, status, _ in first_two} == {
            (timed_out, pc.RequestStatus.TimedOut), (cancelled, pc.RequestStatus.Cancelled)}
        m.release_resources(1, 1, 10)
        told = outcomes.wait_for(3)
        assert told[2][:2] == (granted, pc.RequestStatus.Granted)
        threads = {thread for _, _, thread in told}
        assert len(threads) == 1 and threading.get_ident() not in threads
        assert m.pending_request_count() == 0
        m.stop()
        assert len(outcomes.told) == 3  # each told once
        assert m.get_agent(3).current_allocation() == {1: 5}

    class Reverse(pc.SchedulingPolicy):
        def __init__(self, calls):
            super().__init__()
            self.calls = calls

        def prioritize(self, requests, snapshot):
            self.calls.append(len(requests))
            return list(reversed(requests))

        def name(self):
            return "Reverse"

    @pytest.mark.parametrize("reverse, winner", [(False, 2), (True, 3)])
    def test_python_policy_decides_which_request_is_granted(self, reverse, winner):
        m = shared_manager()
        outcomes = Outcomes()
        first = m.request_resources_callback(2, 1, 10, outcomes)
        second = m.request_resources_callback(3, 1, 10, outcomes)  # only one of the two fits
        calls = []
        if reverse:
            m.set_scheduling_policy(self.Reverse(calls))  # a temporary: the manager keeps it alive
            gc.collect()
        m.set_scheduling_policy(None)  # keeps the current policy
        m.start()
        ((request_id, status, _),) = outcomes.wait_for(1)
        assert status == pc.Granted and request_id == (first if winner == 2 else second)
        assert m.get_resource(1).allocated() == 10 and m.get_agent(winner).current_allocation() == {1: 10}
        m.stop()
        assert bool(calls) == reverse


@pytest.fixture
def dropped(monkeypatch):
    """The contexts of the exceptions reported through sys.unraisablehook during the test, in order."""
    contexts = []
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: contexts.append(unraisable.object))
    return contexts


class TestPythonErrorsOnLibraryThreads:
    def test_raising_monitor_policy_and_callback_do_not_stop_the_processing_thread(self, dropped):
        class RaisingMonitor(pc.Monitor):
            def on_event(self, event):
                raise RuntimeError("monitor")

        class RaisingPolicy(pc.SchedulingPolicy):
            def __init__(self, passes):
                super().__init__()
                self.passes = passes

            def prioritize(self, requests, snapshot):
                self.passes.set()
                raise ValueError("policy")

        m = shared_manager()
        passes = threading.Event()
        m.set_scheduling_policy(RaisingPolicy(passes))
        outcomes = Outcomes()

        def raising_callback(request_id, status):
            outcomes(request_id, status)
            raise ZeroDivisionError("callback")

        m.request_resources_callback(2, 1, 1, raising_callback)
        m.start()
        assert passes.wait(WAIT)  # the failing policy has run on the processing thread
        assert outcomes.told == []
        m.set_scheduling_policy(pc.FifoPolicy())
        m.set_monitor(RaisingMonitor())  # RequestGranted on the processing thread raises too
        outcomes.wait_for(1)
        m.request_resources_callback(3, 1, 1, raising_callback)
        m.request_resources_callback(3, 1, 1, lambda *args: None)  # a single parameter would raise as well
        told = outcomes.wait_for(2)
        assert [status for _, status, _ in told] == [pc.Granted, pc.Granted]
        assert m.is_running()
        m.set_monitor(None)
        m.stop()
        assert {"SchedulingPolicy.prioritize", "request callback of request 1", "Monitor.on_event"} <= set(dropped)

    def test_callback_with_the_wrong_parameters(self, dropped):
        m = shared_manager()
        m.request_resources_callback(2, 1, 1, lambda only_one: None)
        outcomes = Outcomes()
        m.request_resources_callback(3, 1, 1, outcomes)
        m.start()
        outcomes.wait_for(1)
        assert m.get_agent(2).current_allocation() == {1: 1}  # granted; the TypeError was dropped
        m.stop()
        assert dropped == ["request callback of request 1"]


def run_isolated(code):
    """Runs PRELUDE and `code` in a fresh interpreter, so that a hang or a crash fails the test, not the run."""
    completed = run_python(PRELUDE + textwrap.dedent(code))
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


PRELUDE = SCRIPT_BOUNDS + """
import gc, threading
import _pallacorde as pc

class Blocking(pc.Monitor):
    # Parks the thread that delivers the given event until released; parking needs the interpreter lock back.
    proceed_after = WAIT  # seconds; the park ends by itself then
    def __init__(self, kind):
        super().__init__()
        self.kind, self.entered, self.proceed = kind, threading.Event(), threading.Event()
    def on_event(self, event):
        if event.type == self.kind and not self.entered.is_set():
            self.entered.set()
            self.proceed.wait(self.proceed_after)

def manager():
    m = pc.ResourceManager()
    m.register_resource(pc.Resource(1, "pool", pc.ResourceCategory.Custom, 4))
    m.register_agent(pc.Agent(0, "a"))
    return m
"""


class TestLifetimes:
    def test_dropping_a_running_manager_while_a_python_monitor_runs_on_the_processing_thread(self):
        out = run_isolated("""
            m = manager()
            monitor = Blocking(pc.RequestGranted)
            m.set_monitor(monitor)
            told = []
            m.request_resources_callback(1, 1, 1, lambda i, s: told.append(s))
            m.request_resources_callback(1, 1, 1, lambda i, s: told.append(s), timeout=WAIT)
            m.start()
            assert monitor.entered.wait(WAIT)
            monitor.proceed.set()
            del m  # must return: the monitor needs the interpreter lock to finish
            gc.collect()
            print("returned", told[0])
        """)
        assert out.split() == ["returned", "RequestStatus.Granted"]

    def test_dropping_a_manager_waits_for_its_async_requests(self):
        out = run_isolated("""
            m = manager()
            monitor = Blocking(pc.RequestSubmitted)
            m.set_monitor(monitor)
            future = m.request_resources_async(1, 1, 2)
            assert monitor.entered.wait(WAIT)
            monitor.proceed.set()
            del m
            print(future.ready(), future.result())
        """)
        assert out.split() == ["True", "RequestStatus.Granted"]

    def test_freeing_a_pending_future_waits_for_its_request(self):
        out = run_isolated("""
            m = manager()
            monitor = Blocking(pc.RequestSubmitted)
            m.set_monitor(monitor)
            future = m.request_resources_async(1, 1, 3)
            assert monitor.entered.wait(WAIT)
            monitor.proceed.set()
            del future  # waits for the request, which needs the interpreter lock to finish
            print(m.get_agent(1).current_allocation())
        """)
        assert out.strip() == "{1: 3}"

    def test_temporary_monitor_and_policy_keep_working(self):
        out = run_isolated("""
            seen = []
            class Recorder(pc.Monitor):
                def on_event(self, event):
                    seen.append(event.type)
            class Fifo(pc.SchedulingPolicy):
                def prioritize(self, requests, snapshot):
                    seen.append("policy")
                    return requests
            m = manager()
            m.set_monitor(Recorder())
            m.set_scheduling_policy(Fifo())
            gc.collect()
            done = threading.Event()
            m.request_resources_callback(1, 1, 1, lambda i, s: done.set())
            m.start()
            assert done.wait(WAIT)
            m.stop()
            print("policy" in seen, pc.RequestGranted in seen)
            del m
        """)
        assert out.split() == ["True", "True"]

    def test_python_objects_held_by_a_dropped_manager_are_released(self):
        out = run_isolated(QUIET_MONITOR_AND_POLICY + textwrap.dedent("""
            import weakref
            def callback(i, s):
                pass
            monitor, policy = Quiet(), Fifo()
            refs = [weakref.ref(o) for o in (monitor, policy, callback)]
            m = manager()
            m.set_monitor(monitor)
            m.set_scheduling_policy(policy)
            m.request_resources_callback(1, 1, 9, callback)  # never fits: still queued when dropped
            m.start()
            del monitor, policy, callback
            gc.collect()
            alive_while_held = [r() is not None for r in refs]
            del m
            gc.collect()
            print(alive_while_held, [r() is not None for r in refs])
        """))
        assert out.strip() == "[True, True, True] [False, False, False]"


class TestWaitingForTheManagersLock:
    def test_every_method_waits_for_the_lock_without_the_interpreter_lock(self):
        # A monitor parks a request while it holds the manager's lock exclusively (SafetyCheckPerformed); another
        # thread calls a method that needs that lock; then the main thread, which needs the interpreter lock,
        # lets the monitor go. A method that waited holding the interpreter lock would deadlock all three.
        out = run_isolated("""
            CALLS = {
                "register_resource": lambda m: m.register_resource(pc.Resource(7, "x", pc.ResourceCategory.Custom, 1)),
                "unregister_resource": lambda m: m.unregister_resource(1),
                "adjust_resource_capacity": lambda m: m.adjust_resource_capacity(1, 5),
                "get_resource": lambda m: m.get_resource(1),
                "get_all_resources": lambda m: m.get_all_resources(),
                "register_agent": lambda m: m.register_agent(pc.Agent(0, "b")),
                "deregister_agent": lambda m: m.deregister_agent(9),
                "update_agent_max_claim": lambda m: m.update_agent_max_claim(1, 1, 3),
                "get_agent": lambda m: m.get_agent(1),
                "get_all_agents": lambda m: m.get_all_agents(),
                "agent_count": lambda m: m.agent_count(),
                "request_resources": lambda m: m.request_resources(1, 1, 1),
                "request_resources_batch": lambda m: m.request_resources_batch(1, {1: 1}),
                "request_resources_adaptive": lambda m: m.request_resources_adaptive(1, 1, 1),
                "release_resources": lambda m: m.release_resources(1, 1, 0),
                "release_all_resources": lambda m: m.release_all_resources(1, 1),
                "release_all_resources/1": lambda m: m.release_all_resources(1),
                "is_safe": lambda m: m.is_safe(),
                "get_snapshot": lambda m: m.get_snapshot(),
                "check_safety_probabilistic": lambda m: m.check_safety_probabilistic(),
            }
            for name, call in CALLS.items():
                print(name, flush=True)  # the last name printed tells which method hung
                m = manager()
                monitor = Blocking(pc.SafetyCheckPerformed)
                m.set_monitor(monitor)
                parked = threading.Thread(target=m.request_resources, args=(1, 1, 1))
                parked.start()
                assert monitor.entered.wait(WAIT)
                caller = threading.Thread(target=call, args=(m,))
                caller.start()
                threading.Event().wait(0.005)  # lets the caller reach the lock; the outcome does not depend on it
                monitor.proceed.set()
                parked.join(WAIT)
                caller.join(WAIT)
                assert not parked.is_alive() and not caller.is_alive(), name
            print("done")
        """)
        assert out.split()[-1] == "done"


class TestInterpreterExit:
    def test_a_program_may_end_while_its_manager_runs_python_code_on_its_threads(self):
        # The policy keeps the manager alive through a cycle that the collector cannot see, so the manager is
        # still running when the interpreter exits; its threads must be stopped before finalisation begins.
        script = """
            import datetime
            class Spin(pc.SchedulingPolicy):
                def prioritize(self, requests, snapshot):
                    return requests
            class Quiet(pc.Monitor):
                def on_event(self, event):
                    pass
            config = pc.Config()
            config.processor_poll_interval = datetime.timedelta(microseconds=100)
            m = pc.ResourceManager(config)
            m.register_resource(pc.Resource(1, "pool", pc.ResourceCategory.Custom, 1))
            m.register_agent(pc.Agent(0, "a"))
            m.set_scheduling_policy(Spin())
            m.set_monitor(Quiet())
            for _ in range(5):
                m.request_resources_callback(1, 1, 2, lambda i, s: None)  # never fits: every pass calls Spin
            futures = [m.request_resources_async(1, 1, 2, timeout=0.05) for _ in range(4)]
            m.start()
            print("leaving")
        """
        for _ in range(3):  # the fault showed in most runs, not in all
            assert run_isolated(script).split() == ["leaving"]


class TestCallsFromAnEventUnderTheManagersLock:
    def test_they_raise_runtime_error_naming_the_method_instead_of_hanging(self):
        # UnsafeStateDetected is delivered while the manager holds its lock: a call back into the manager from
        # there raises at once (stop included, which would otherwise wait for a thread that waits for that lock).
        script = """
            m = pc.ResourceManager(pc.Config())
            m.register_resource(pc.Resource(1, "pool", pc.ResourceCategory.Custom, 4))
            for maximum in (4, 2):
                agent = pc.Agent(0, "a")
                agent.declare_max_need(1, maximum)
                m.register_agent(agent)
            assert m.request_resources(1, 1, 2) == pc.Granted and m.request_resources(2, 1, 1) == pc.Granted
            m.start()
            class Calling(pc.Monitor):
                def __init__(self, name):
                    super().__init__()
                    self.name = name
                def on_event(self, event):
                    if event.type != pc.EventType.UnsafeStateDetected:
                        return
                    try:
                        getattr(m, self.name)()
                        print(self.name, "returned")
                    except RuntimeError as error:
                        print(type(error).__name__, error)
            for name in ("stop", "get_snapshot", "is_safe"):
                m.set_monitor(Calling(name))
                assert m.request_resources(1, 1, 1, timeout=0.0) == pc.RequestStatus.TimedOut
            m.set_monitor(None)
            print("running", m.is_running())
        """
        lines = run_isolated(script).splitlines()
        assert lines == [
            f"RuntimeError ResourceManager::{name} was called from an event delivered under the manager's lock"
            for name in ("stop", "get_snapshot", "is_safe")
        ] + ["running True"]
