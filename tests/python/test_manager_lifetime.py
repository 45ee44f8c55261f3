"""How a ResourceManager ends: its last reference dropped on any of its threads, interpreter exit while it runs
or while daemon threads are inside its methods, and garbage collection of cycles through the Python objects it
keeps. Every case runs in a fresh interpreter with a bound, so that a crash or a hang fails the test."""

import os
import textwrap

import pytest

from support import QUIET_MONITOR_AND_POLICY, SCRIPT_BOUNDS, SCRIPT_TIMEOUT, run_python

# Under AddressSanitizer every interpreter starts and runs several times slower, so the cases that start one
# interpreter per run repeat fewer times there; and freed memory is held back in quarantine, so the resident size
# says nothing about leaks there.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
EXIT_RUNS = 5 if SANITIZED else 20

PRELUDE = QUIET_MONITOR_AND_POLICY + SCRIPT_BOUNDS + """
import datetime, gc, os, threading, time, weakref

def thread_count():
    return len(os.listdir("/proc/self/task"))

def wait_for_threads(count, collect=False):
    # The manager's threads and finishers end soon after it is let go of; a cycle that one of its threads was
    # inside of at a collection is collected by a later one. Bounded.
    deadline = time.monotonic() + WAIT
    while thread_count() > count and time.monotonic() < deadline:
        if collect:
            gc.collect()
        time.sleep(0.001)
    if thread_count() > count:
        # A thread past its end can stay listed while this loop keeps reading the list; it goes once the loop
        # stops, so the count is read once more after a pause.
        time.sleep(0.1)
    assert thread_count() <= count, (thread_count(), count)

def fast_config():
    config = pc.Config()
    config.processor_poll_interval = datetime.timedelta(milliseconds=1)
    return config

def manager(config=None, capacity=1):
    m = pc.ResourceManager(config or fast_config())
    m.register_resource(pc.Resource(1, "pool", pc.ResourceCategory.Custom, capacity))
    m.register_agent(pc.Agent(0, "a"))
    m.register_agent(pc.Agent(0, "b"))
    return m

def held_by(holder, m, released):
    # `holder` keeps the manager; `released` is set once `holder` has been freed.
    holder.m = m
    weakref.finalize(holder, released.set)
    return holder

def dropping_callback(m, released):
    # A request callback that keeps the manager until it is told an outcome.
    holder = [m]
    def on_done(request_id, status):
        holder.clear()
    weakref.finalize(on_done, released.set)
    return on_done
class Dropper(pc.Monitor):
    # Holds the manager and lets go of it on the first event of the given kind, on whatever thread delivers it.
    def __init__(self, kind):
        super().__init__()
        self.kind, self.m = kind, None
    def on_event(self, event):
        if event.type == self.kind:
            self.m = None
"""


def run_isolated(code, timeout=SCRIPT_TIMEOUT, helpers=""):
    completed = run_python(PRELUDE + helpers + textwrap.dedent(code), timeout=timeout)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


def function(signature, body, prologue="", epilogue=""):
    """The source of a function whose body is `prologue`, `body` and `epilogue` (each a dedented block)."""
    blocks = (textwrap.dedent(block) for block in (prologue, body, epilogue))
    return f"def {signature}:\n" + textwrap.indent("".join(blocks), "    ")


# Each case builds a manager `m`, arranges for its last reference to go away on one of its threads, lets go of
# its own references and sets `released` (an Event) once the Python object that dropped it has been freed.
LAST_REFERENCE_ON_OWN_THREAD = {
    "request callback that uses the manager, on the queue-processing thread": """
        m = manager()
        m.start()
        assert m.request_resources(1, 1, 1) == pc.Granted
        def on_done(request_id, status):
            m.release_all_resources(2)  # the closure holds the manager
        weakref.finalize(on_done, released.set)
        m.request_resources_callback(2, 1, 1, on_done)
        threading.Timer(0.01, lambda: m.release_all_resources(1)).start()
        del on_done
    """,
    "Python monitor on the queue-processing thread": """
        m = manager()
        m.set_monitor(held_by(Dropper(pc.RequestGranted), m, released))
        m.request_resources_callback(1, 1, 1, lambda i, s: None)
        m.start()
    """,
    "Python policy on the queue-processing thread": """
        class Dropping(pc.SchedulingPolicy):
            def prioritize(self, requests, snapshot):
                self.m = None
                return requests
        m = manager()
        m.set_scheduling_policy(held_by(Dropping(), m, released))
        m.request_resources_callback(1, 1, 1, lambda i, s: None)
        m.start()
    """,
    "Python monitor on the stall-check thread": """
        config = fast_config()
        config.progress.enabled = True
        config.progress.check_interval = datetime.timedelta(milliseconds=1)
        config.progress.default_stall_threshold = datetime.timedelta(milliseconds=1)
        m = manager(config)
        m.set_monitor(held_by(Dropper(pc.AgentStalled), m, released))
        m.start()
        m.report_progress(1, "steps", 1.0)
    """,
    "expired queued request": """
        m = manager()
        m.request_resources_callback(1, 1, 5, dropping_callback(m, released), timeout=0.001)  # never fits
        m.start()
    """,
    "cancelled queued request": """
        m = manager()
        m.request_resources_callback(1, 1, 1, dropping_callback(m, released))
        m.unregister_resource(1)  # the queue-processing thread cancels it
        m.start()
    """,
    "Python monitor on an asynchronous request's thread": """
        m = manager()
        m.set_monitor(held_by(Dropper(pc.RequestSubmitted), m, released))
        future = m.request_resources_async(1, 1, 1)
        m = None
        assert future.result() == pc.Granted
    """,
}


class TestLastReferenceOnTheManagersOwnThread:
    @pytest.mark.parametrize("case", LAST_REFERENCE_ON_OWN_THREAD.values(), ids=LAST_REFERENCE_ON_OWN_THREAD.keys())
    def test_the_manager_is_stopped_and_its_threads_end(self, case):
        out = run_isolated("""
            baseline = thread_count()
            for _ in range(20):
                released = threading.Event()
                round(released)
                assert released.wait(WAIT)
                wait_for_threads(baseline)
            print("ok")
        """, helpers=function("round(released)", case))
        assert out.split() == ["ok"]


# Each pattern builds a manager that only a cycle through a Python object it keeps still reaches, after using it.
CYCLES = {
    "monitor": """
        monitor = Quiet()
        monitor.m = m
        m.set_monitor(monitor)
    """,
    "policy": """
        policy = Fifo()
        policy.m = m
        m.set_scheduling_policy(policy)
        m.request_resources_callback(1, 1, 1, lambda i, s: None)
    """,
    "queued callback": """
        m.request_resources_callback(1, 1, 5, lambda i, s: m.is_running())  # never fits: stays queued
    """,
    "callback of a granted request": """
        told = threading.Event()
        m.request_resources_callback(1, 1, 1, lambda i, s: (m.is_running(), told.set()))
        assert told.wait(WAIT)
        m.request_resources_callback(1, 1, 5, lambda i, s: m)
    """,
    "alert callable": """
        metrics = pc.MetricsMonitor()
        metrics.set_utilization_alert_threshold(0.5, lambda message: m.is_running())
        metrics.set_queue_size_alert_threshold(1, lambda message: m.is_running())
        m.set_monitor(metrics)
    """,
    "composite child": """
        child = Quiet()
        child.m = m
        composite = pc.CompositeMonitor()
        composite.add_monitor(child)
        m.set_monitor(composite)
    """,
}

# The start of every pattern's function.
STARTED_MANAGER = """
m = manager(capacity=2)
m.start()
"""


class TestInterpreterExit:
    @pytest.mark.parametrize("pattern", CYCLES.values(), ids=CYCLES.keys())
    def test_exit_while_a_python_object_of_the_running_manager_holds_it(self, pattern):
        run = function("run()", pattern, prologue=STARTED_MANAGER)
        for _ in range(3):
            completed = run_python(PRELUDE + run + "run()\nprint('leaving')\nraise SystemExit(3)\n")
            assert (completed.returncode, completed.stdout.split()) == (3, ["leaving"]), completed.stderr

    # By keyword (pybind11's dispatch), by position (the quicker road of plain calls), and through futures; with a
    # Python monitor, so that Python code also runs inside the library's frames.
    @pytest.mark.parametrize("form", ["request_resources", "positional", "result"])
    def test_exit_with_daemon_threads_inside_manager_calls(self, form):
        script = PRELUDE + textwrap.dedent("""
            config = fast_config()
            config.default_request_timeout = datetime.timedelta(milliseconds=1)
            m = manager(config, capacity=4)
            m.set_monitor(Quiet())
            m.start()
            def loop():
                while True:
                    if FORM == "result":
                        future = m.request_resources_async(1, 1, 1, timeout=0.001)
                        future.result()
                    elif FORM == "positional":
                        m.request_resources(1, 1, 1)
                        m.release_resources(1, 1, 1)
                    else:
                        m.request_resources(1, 1, 1, timeout=0.001)
                    m.release_all_resources(1)
            threads = [threading.Thread(target=loop, daemon=True) for _ in range(16)]
            for thread in threads:
                thread.start()
            time.sleep(0.05)  # lets the threads get into the manager; the outcome does not depend on it
            print("leaving")
        """).replace("FORM", repr(form))
        for _ in range(EXIT_RUNS):
            completed = run_python(script)
            assert (completed.returncode, completed.stdout.split()) == (0, ["leaving"]), completed.stderr

    def test_a_manager_cannot_start_after_the_exit_hook_ran(self):
        # An atexit handler registered before the import runs after the module's own.
        completed = run_python(textwrap.dedent("""
            import atexit
            def late():
                m = manager()
                m.request_resources_callback(1, 1, 1, lambda i, s: print("told", s))
                for call in (m.start, lambda: m.request_resources_async(1, 1, 1)):
                    try:
                        call()
                    except RuntimeError as error:
                        print(error)
                print(m.is_running(), m.pending_request_count())
            atexit.register(late)
        """) + PRELUDE)
        assert completed.returncode == 0, completed.stderr
        assert completed.stdout.splitlines() == [
            "ResourceManager.start: the interpreter is exiting",
            "ResourceManager.request_resources_async: the interpreter is exiting",
            "False 1",
        ]


# The cycle cases' rounds: a warm-up, then the rounds over which the resident size's growth is measured. Under
# AddressSanitizer the growth is not checked (above), so the cases run only the rounds their other checks need.
WARM_UP, MEASURED_ROUNDS = (0, 200) if SANITIZED else (2000, 3000)


class TestCollectingCycles:
    @pytest.mark.parametrize("pattern", CYCLES.values(), ids=CYCLES.keys())
    def test_a_manager_reachable_only_through_a_cycle_is_collected(self, pattern):
        round_source = function("round()", pattern, prologue=STARTED_MANAGER, epilogue="""
            assert m.request_resources(2, 1, 1, timeout=0.001) == pc.Granted
            return weakref.ref(m)
        """)
        out = run_isolated(f"""
            SANITIZED = {SANITIZED}
            def rss():
                with open("/proc/self/statm") as statm:
                    return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
            baseline = thread_count()
            for i in range({WARM_UP}):
                round()
                if i % 100 == 0:
                    gc.collect()
            wait_for_threads(baseline, collect=True)
            before = rss()
            for i in range({MEASURED_ROUNDS}):
                last = round()
                if i % 100 == 0:
                    gc.collect()
            wait_for_threads(baseline, collect=True)
            growth = (rss() - before) / {MEASURED_ROUNDS}
            print(last() is None, thread_count() <= baseline, growth < 200 or SANITIZED, growth)
        """, helpers=round_source)
        assert out.split()[:3] == ["True", "True", "True"], out

    def test_a_cycle_in_use_on_the_queue_processing_thread_survives_until_it_is_left(self):
        # The cycle's own callback runs while the collector runs on the main thread and then on the callback's
        # thread: it survives both, and a later collection frees it once the manager's thread has left it.
        out = run_isolated("""
            entered, proceed, done = threading.Event(), threading.Event(), threading.Event()
            collected_inside = []
            def build():
                m = manager(capacity=2)
                ref = weakref.ref(m)
                def on_done(request_id, status):
                    m.is_running()
                    entered.set()
                    assert proceed.wait(WAIT)
                    gc.collect()
                    collected_inside.append(ref() is None)
                    done.set()
                m.request_resources_callback(1, 1, 1, on_done)
                m.start()
                return ref
            ref = build()
            assert entered.wait(WAIT)
            gc.collect()
            collected_while_parked = ref() is None
            proceed.set()
            assert done.wait(WAIT)
            deadline = time.monotonic() + WAIT
            while ref() is not None and time.monotonic() < deadline:
                gc.collect()
            print(collected_while_parked, collected_inside, ref() is None)
        """)
        assert out.split() == ["False", "[False]", "True"]

    def test_what_a_reachable_manager_keeps_survives_collections_while_its_threads_use_it(self):
        # The queue-processing thread enters the policy, the monitor and a callback over and over while the main
        # thread collects: the collector must see the same references of the manager throughout a collection.
        out = run_isolated("""
            m = manager()
            calls = []
            class Counting(pc.SchedulingPolicy):
                def prioritize(self, requests, snapshot):
                    calls.append(1)
                    return requests
            objects = [Counting(), Quiet(), lambda i, s: None]
            refs = [weakref.ref(o) for o in objects]
            m.set_scheduling_policy(objects[0])
            m.set_monitor(objects[1])
            m.request_resources_callback(1, 1, 5, objects[2])  # never fits: every pass calls the policy
            del objects
            m.start()
            ballast = [[] for _ in range(100000)]  # makes each collection long enough for the thread to come in
            for _ in range(100):
                gc.collect()
            alive = all(r() is not None for r in refs)
            count = len(calls)
            deadline = time.monotonic() + WAIT
            while len(calls) == count and time.monotonic() < deadline:
                time.sleep(0.001)
            print(alive, len(calls) > count)
        """)
        assert out.split() == ["True", "True"]
