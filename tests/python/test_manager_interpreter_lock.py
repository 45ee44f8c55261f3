"""The request and release methods keep the interpreter lock while they need not wait, and give it up before they
wait: for units, for the manager's lock, or for a lock that a thread waiting for the interpreter lock holds. Each
deadlock case runs in a fresh interpreter with a bound, so that a hang fails the test instead of the run."""

import textwrap
import threading

import pytest

import _pallacorde as pc
from support import SCRIPT_BOUNDS, WAIT, stdout_of


def two_agent_manager(**config_fields):
    """Resource type 1 with 10 units, all held by agent 1; agent 2 declares no maximum."""
    config = pc.Config()
    for name, value in config_fields.items():
        setattr(config, name, value)
    m = pc.ResourceManager(config)
    m.register_resource(pc.Resource(1, "pool", pc.ResourceCategory.Custom, 10))
    m.register_agent(pc.Agent(0, "holder"))
    m.register_agent(pc.Agent(0, "waiter"))
    assert m.request_resources(1, 1, 10) == pc.Granted
    return m


class Submitted(pc.Monitor):
    """Sets an event when agent 2's request has been submitted."""

    def __init__(self):
        super().__init__()
        self.seen = threading.Event()

    def on_event(self, event):
        if event.type == pc.RequestSubmitted and event.agent_id == 2:
            self.seen.set()


class TestWaitingGivesUpTheInterpreterLock:
    @pytest.mark.parametrize("running", [True, False])
    @pytest.mark.parametrize("form", ["request_resources", "request_resources_adaptive"])
    def test_other_python_threads_run_while_a_request_waits_for_units(self, form, running):
        m = two_agent_manager(default_request_timeout=WAIT)
        if running:
            m.start()
        monitor = Submitted()
        m.set_monitor(monitor)
        result = {}
        request = getattr(m, form)
        waiter = threading.Thread(target=lambda: result.setdefault("status", request(2, 1, 4)))
        waiter.start()
        assert monitor.seen.wait(WAIT)
        # Pure Python work on another thread completes while the request waits: it gave up the interpreter lock.
        progressed = threading.Event()
        worker = threading.Thread(target=lambda: progressed.set() if sum(range(1000)) else None)
        worker.start()
        assert progressed.wait(WAIT)
        worker.join(WAIT)
        assert waiter.is_alive()  # the request waits until the units come back, well within its deadline
        m.release_resources(1, 1, 10)
        waiter.join(WAIT)
        assert not waiter.is_alive() and result["status"] == pc.Granted
        m.stop()

    def test_a_request_that_times_out_at_once_returns_the_same_results(self):
        m = two_agent_manager()
        events = []

        class Recorder(pc.Monitor):
            def on_event(self, event):
                events.append((event.type, event.message))

        m.set_monitor(Recorder())
        assert m.request_resources(2, 1, 1, timeout=0.0) == pc.RequestStatus.TimedOut
        assert events == [(pc.RequestSubmitted, "Request submitted"), (pc.RequestTimedOut, "Request timed out")]
        with pytest.raises(pc.AgentNotFoundError):
            m.request_resources(9, 1, 1)
        with pytest.raises(pc.ResourceNotFoundError):
            m.release_resources(1, 9, 1)
        assert m.get_agent(1).current_allocation() == {1: 10}


def run_isolated(code):
    # The hammering scripts take about 40 s under the sanitizers on a busy machine.
    return stdout_of(PRELUDE + textwrap.dedent(code))


PRELUDE = SCRIPT_BOUNDS + """
import threading
import _pallacorde as pc
ROUNDS = 3000

def manager(agents, capacity):
    m = pc.ResourceManager()
    m.register_resource(pc.Resource(1, "pool", pc.ResourceCategory.Custom, capacity))
    return m, [m.register_agent(pc.Agent(0, f"a{i}")) for i in range(agents)]

def hammer(m, agent_id, rounds=ROUNDS):
    # Each round trip finds units free, so it keeps the interpreter lock unless the manager's lock is taken.
    for i in range(rounds):
        request = m.request_resources_adaptive if i % 2 else m.request_resources
        assert request(agent_id, 1, 1, timeout=WAIT) == pc.Granted
        if i % 3 == 0:
            m.release_resources(agent_id, 1, 1)
        elif i % 3 == 1:
            m.release_all_resources(agent_id, 1)
        else:
            m.release_all_resources(agent_id)

def run_all(targets):
    errors = []
    def guarded(target):
        try:
            target()
        except BaseException as error:
            errors.append(error)
    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WORK_WAIT)
    assert not any(t.is_alive() for t in threads)
    assert not errors, errors
"""


class TestNoDeadlockWithLibraryThreadsInPython:
    def test_python_monitor_and_callbacks_on_the_processing_thread_while_threads_hammer(self):
        # The processing thread drops a granted request's Python callable while it holds the manager's lock, and it
        # runs a Python policy, the callables and the monitor; asynchronous requests deliver SafetyCheckPerformed to
        # the Python monitor under the manager's lock on their own threads.
        out = run_isolated("""
            m, ids = manager(6, 100)
            seen = []
            class Counting(pc.Monitor):
                def on_event(self, event):
                    seen.append(event.type)
            class Fifo(pc.SchedulingPolicy):
                def prioritize(self, requests, snapshot):
                    return requests
            m.set_monitor(Counting())
            m.set_scheduling_policy(Fifo())
            m.start()
            told = []
            def queue_and_async():
                agent = ids[-1]
                for _ in range(300):
                    done = threading.Event()
                    m.request_resources_callback(agent, 1, 1, lambda i, s: (told.append(s), done.set()), timeout=WAIT)
                    assert done.wait(WAIT)
                    assert m.request_resources_async(agent, 1, 1, timeout=WAIT).result() == pc.Granted
                    m.release_all_resources(agent)
            run_all([lambda a=a: hammer(m, a) for a in ids[:-1]] + [queue_and_async])
            m.stop()
            print(len(told), all(s == pc.Granted for s in told), pc.SafetyCheckPerformed in seen)
        """)
        assert out.split() == ["300", "True", "True"]

    def test_metrics_monitor_snapshots_copying_python_alerts_while_threads_hammer(self):
        # A snapshot copies the alert callables under the metrics monitor's lock, and a copy takes the interpreter
        # lock; the hammering threads deliver their events to that monitor holding the interpreter lock.
        out = run_isolated("""
            for _ in range(4):  # the race showed in most runs, not in all
                m, ids = manager(4, 100)
                metrics = pc.MetricsMonitor()
                alerts = []
                metrics.set_queue_size_alert_threshold(0, alerts.append)
                composite = pc.CompositeMonitor()
                composite.add_monitor(metrics)
                m.set_monitor(composite)
                snapshot = pc.SystemSnapshot()
                snapshot.pending_requests = 1
                def snapshots():
                    for _ in range(ROUNDS):
                        metrics.on_snapshot(snapshot)
                run_all([lambda a=a: hammer(m, a) for a in ids] + [snapshots, snapshots])
                print(metrics.get_metrics().granted_requests, len(alerts))
        """)
        assert out.split() == [str(4 * 3000), str(2 * 3000)] * 4

    def test_monitor_calling_the_manager_from_a_call_that_kept_the_interpreter_lock(self):
        # Events outside the manager's lock may call the manager (with calls that emit nothing): a nested call that
        # releases the interpreter lock gives it up itself, one that keeps it gives it up when it waits, and the outer
        # call must then not give it up again.
        out = run_isolated("""
            m, ids = manager(4, 100)
            nested = []
            class Reentrant(pc.Monitor):
                def on_event(self, event):
                    if event.type == pc.ResourcesReleased:
                        nested.append(m.is_safe())
                    elif event.type == pc.RequestGranted:
                        m.release_all_resources(event.agent_id, 99)  # holds nothing of type 99: no event
            m.set_monitor(Reentrant())
            run_all([lambda a=a: hammer(m, a) for a in ids])
            print(len(nested), all(nested))
        """)
        assert out.split() == [str(4 * 3000), "True"]
