"""The module in the processes Python programs run in: standard output drained by one of the program's own threads
(as notebook kernels capture it), subinterpreters, forked children, and interpreter exit with hooks and threads still
at work. Every case runs in a fresh interpreter with a bound, so that a crash or a hang fails the test."""

import os
import textwrap

import pytest

from support import QUIET_MONITOR_AND_POLICY, SCRIPT_BOUNDS, SCRIPT_MANAGER, SCRIPT_TIMEOUT, run_python

# Under AddressSanitizer every interpreter starts and runs several times slower: the cases that repeat a whole
# interpreter or process repeat fewer times there.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
RUNS = 5 if SANITIZED else 20

PRELUDE = QUIET_MONITOR_AND_POLICY + SCRIPT_BOUNDS + SCRIPT_MANAGER + """
import datetime, gc, os, sys, threading, time, warnings, weakref

class Seen(pc.Monitor):
    # Sets `event` once the given agent's request has been submitted: from then on it is in the manager.
    def __init__(self, agent_id):
        super().__init__()
        self.agent_id, self.event = agent_id, threading.Event()
    def on_event(self, event):
        if event.type == pc.RequestSubmitted and event.agent_id == self.agent_id:
            self.event.set()
"""


def run_script(code, timeout=SCRIPT_TIMEOUT, before_import=""):
    """Runs `code` after PRELUDE; `before_import` runs first, before the module is imported."""
    return run_python(textwrap.dedent(before_import) + PRELUDE + textwrap.dedent(code), timeout=timeout)


def stdout_lines(code, **kwargs):
    completed = run_script(code, **kwargs)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.splitlines()


# ---- Standard output drained by a thread of the program ------------------------------------------------------

# The loop bodies: plain positional calls (the quicker road), keyword calls (pybind11's dispatch), and the adaptive
# request with the release of everything.
CAPTURED_LOOPS = {
    "positional": "m.request_resources(1, 1, 1); m.release_resources(1, 1, 1)",
    "keyword": "m.request_resources(agent_id=1, resource_type=1, quantity=1, timeout=zero); "
               "m.release_resources(agent_id=1, resource_type=1, quantity=1)",
    "adaptive, release all": "m.request_resources_adaptive(1, 1, 1, zero); m.release_all_resources(1)",
}


class TestStandardOutputDrainedByAProgramThread:
    # A notebook kernel points file descriptor 1 at a pipe that one of the program's threads drains: the console
    # monitor's writes block while the pipe is full, and only that thread, which needs the interpreter lock, empties it.
    @pytest.mark.parametrize("loop", CAPTURED_LOOPS.values(), ids=CAPTURED_LOOPS.keys())
    def test_a_console_monitor_writing_to_a_full_pipe_does_not_hold_up_the_thread_that_drains_it(self, loop):
        code = """
            import ctypes
            ROUNDS = 20000
            original = os.dup(1)
            read_end, write_end = os.pipe()
            os.dup2(write_end, 1)
            os.close(write_end)
            chunks = []
            def drain():
                while chunk := os.read(read_end, 4096):
                    chunks.append(chunk)
            drainer = threading.Thread(target=drain, daemon=True)
            drainer.start()
            m = manager()
            m.set_monitor(pc.ConsoleMonitor())
            zero = datetime.timedelta(0)
            for _ in range(ROUNDS):
                LOOP
            ctypes.CDLL(None).fflush(None)  # the console monitor's lines still in the C library's buffer
            os.dup2(original, 1)  # the pipe's last writer is gone: the drainer reads to its end
            drainer.join(WAIT)
            lines = b"".join(chunks).decode().splitlines()
            print(drainer.is_alive(), len(lines), sorted(set(line.split(" | ")[-1] for line in lines)))
        """.replace("LOOP", loop)
        for _ in range(2):
            out = stdout_lines(code)
            granted = "Adaptive request granted immediately" if "adaptive" in loop else "Granted immediately"
            assert out == [f"False 20000 ['{granted}']"]


# ---- Subinterpreters -----------------------------------------------------------------------------------------


class TestAfterASubinterpreter:
    # Once a subinterpreter has existed, CPython's own test of whether a thread holds the interpreter lock answers
    # yes on every thread; a Python monitor that calls the manager from a call that kept the lock must not make the
    # library release the lock twice.
    def test_a_python_monitor_calling_the_manager_from_request_threads(self):
        code = """
            import _xxsubinterpreters as subinterpreters
            subinterpreters.destroy(subinterpreters.create(isolated=False))
            m = manager(capacity=8)
            ids = [m.register_agent(pc.Agent(0, f"t{i}")) for i in range(8)]
            snapshots = []
            class Snapshots(pc.Monitor):
                def on_event(self, event):
                    if event.type == pc.RequestGranted:
                        snapshots.append(m.get_snapshot().is_safe)
            m.set_monitor(Snapshots())
            def work(agent_id):
                for i in range(1000):
                    if i % 2:
                        assert m.request_resources(agent_id, 1, 1) == pc.Granted
                    else:
                        assert m.request_resources(agent_id, 1, 1, timeout=WAIT) == pc.Granted
                    m.release_resources(agent_id, 1, 1)
            threads = [threading.Thread(target=work, args=(a,)) for a in ids]
            for t in threads:
                t.start()
            for t in threads:
                t.join(WORK_WAIT)  # 8,000 round trips take about 20 s under the sanitizers on a busy machine
            print(sum(t.is_alive() for t in threads), len(snapshots), all(snapshots))
        """
        for _ in range(3):
            assert stdout_lines(code) == ["0 8000 True"]


# ---- Forked children -----------------------------------------------------------------------------------------

FORKING = """
warnings.simplefilter("ignore", DeprecationWarning)  # a fork of a process that runs threads

def busy_parent():
    # A running manager with a stall-check thread, a Python monitor, a request waiting for units on its own thread,
    # a queued request and a program thread that keeps taking the manager's lock: whatever of them is under way at
    # the fork, the child inherits its memory but not its thread.
    m = manager(capacity=2, progress=True)
    seen = Seen(2)
    m.set_monitor(seen)
    m.start()
    assert m.request_resources(1, 1, 2) == pc.Granted
    future = m.request_resources_async(2, 1, 1, timeout=3 * WAIT)
    assert seen.event.wait(WAIT)
    m.request_resources_callback(3, 1, 1, lambda i, s: None)
    stop = threading.Event()
    def hammer():
        while not stop.is_set():
            m.request_resources(3, 1, 0)
            m.release_resources(3, 1, 0)
    hammering = threading.Thread(target=hammer)
    hammering.start()
    return m, future, stop, hammering

def parent_goes_on(m, future, stop, hammering):
    # The parent is unchanged by the fork: its manager, request and threads carry on.
    stop.set()
    hammering.join(WAIT)
    m.release_resources(1, 1, 2)
    assert future.result() == pc.Granted
    m.stop()

def exit_code_of_child(child):
    # Forks; the child runs `child` and leaves through sys.exit (its exit hooks and finalisation run). The exit code,
    # or "hung" when the child did not end within the bound.
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        child()
        sys.exit(0)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"
"""

# What the child does with the parent's `m` and `future` before it exits, and the one line it prints.
CHILDREN = {
    "exits at once": ("""
        print("child")
    """, "child"),
    "runs a thread of its own": ("""
        t = threading.Thread(target=lambda: None)
        t.start()
        t.join()
        print("child")
    """, "child"),
    "builds and uses a manager": ("""
        mine = manager(started=True)
        mine.set_monitor(Quiet())
        told = []
        done = threading.Event()
        mine.request_resources_callback(2, 1, 1, lambda i, s: (told.append(s), done.set()))
        assert done.wait(WAIT)
        mine.release_all_resources(2)
        outcomes = [mine.request_resources(1, 1, 1), mine.request_resources_async(2, 1, 1, timeout=0.01).result()]
        print("child", outcomes == [pc.Granted, pc.TimedOut], told == [pc.Granted])
    """, "child True True"),
    "calls the inherited manager and future": ("""
        errors = set()
        for call in (lambda: m.request_resources(1, 1, 1), lambda: m.request_resources(1, 1, 1, timeout=0.01),
                     lambda: m.release_resources(agent_id=1, resource_type=1, quantity=1), m.get_snapshot,
                     m.is_running, m.start, m.stop, lambda: m.request_resources_async(1, 1, 1),
                     lambda: m.set_monitor(None), future.result):
            try:
                call()
                errors.add("no error")
            except RuntimeError as error:
                errors.add(str(error).split(": ")[-1])
        print("child", sorted(errors), future.ready())
    """, "child ['the manager belongs to the parent process', 'the request belongs to the parent process'] False"),
    "lets go of the inherited manager and future": ("""
        global m, future
        m = future = None
        gc.collect()
        print("child")
    """, "child"),
}


# The children that build and run a manager of their own, and so allocate much while the parent's threads do.
ALLOCATES_IN_THE_CHILD = {"builds and uses a manager"}


class TestForkedChild:
    @pytest.mark.parametrize("child, expected", [
        pytest.param(*case, id=name, marks=pytest.mark.skipif(SANITIZED and name in ALLOCATES_IN_THE_CHILD, reason=(
            "this compiler's AddressSanitizer runtime does not hold its allocator's locks across a fork, so a child "
            "of a parent whose threads allocate may inherit one held and block at its first allocation of that size")))
        for name, case in CHILDREN.items()])
    def test_the_child_ends_cleanly_and_the_parent_goes_on(self, child, expected):
        code = FORKING + "def child():\n" + textwrap.indent(textwrap.dedent(child), "    ") + textwrap.dedent(f"""
            codes = []
            for _ in range({RUNS}):
                m, future, stop, hammering = busy_parent()
                codes.append(exit_code_of_child(child))
                parent_goes_on(m, future, stop, hammering)
            print("parent", codes)
        """)
        completed = run_script(code)
        assert completed.returncode == 0, completed.stderr
        assert completed.stdout.splitlines() == [expected] * RUNS + [f"parent {[0] * RUNS}"], completed.stderr


# ---- Interpreter exit ----------------------------------------------------------------------------------------

# An exit hook registered before the module is imported runs after the module's own.
LATER_HOOK = """
import atexit
def later_hook():
    LATER
atexit.register(later_hook)
"""


def later_hook(body):
    return LATER_HOOK.replace("    LATER", textwrap.indent(textwrap.dedent(body), "    "))


# How a daemon thread waits in the manager, never granted, when the program ends: the call, the agent that makes it
# and what the call then returns. Agent 1 holds units of the running manager's pool of 2, and agents 1 and 3 may each
# come to hold it all: with all of it held, agent 2 waits for units; with one unit held, a grant to agent 3 would be
# unsafe, so it waits for a safer state. Nothing ever comes.
WAITING_CALLS = {
    "positional request for units": ("m.request_resources(2, 1, 1)", 2, "TimedOut"),
    "keyword request for units": ("m.request_resources(agent_id=2, resource_type=1, quantity=1)", 2, "TimedOut"),
    "adaptive request for units": ("m.request_resources_adaptive(2, 1, 1)", 2, "TimedOut"),
    "asynchronous request for units": ("m.request_resources_async(2, 1, 1).result()", 2, "TimedOut"),
    "request for a safer state": ("m.request_resources(3, 1, 1)", 3, "Denied"),
}
STATUS_VALUES = {"Denied": 2, "TimedOut": 3}


class TestInterpreterExitWithThreadsAtWork:
    @pytest.mark.parametrize("call, agent, outcome", WAITING_CALLS.values(), ids=WAITING_CALLS.keys())
    def test_a_call_that_only_waits_leaves_at_once_when_the_program_ends(self, call, agent, outcome):
        # The waiting call returns at the exit hook, with the status a stopped manager's request has at its deadline,
        # which is far beyond the bound of the run.
        code = f"""
            m = manager(capacity=2, started=True, request_timeout=600.0)
            for agent_id in (1, 3):
                m.update_agent_max_claim(agent_id, 1, 2)
            assert m.request_resources(1, 1, {2 if agent == 2 else 1}) == pc.Granted
            seen = Seen({agent})
            m.set_monitor(seen)
            outcomes = []
            waiter = threading.Thread(target=lambda: outcomes.append({call}), daemon=True)
            waiter.start()
            assert seen.event.wait(WAIT)
            print("leaving")
        """
        later = later_hook("""
            waiter.join(WAIT)
            print(waiter.is_alive(), outcomes)
        """)
        for _ in range(RUNS):
            completed = run_script(code, before_import=later)
            assert completed.returncode == 0, completed.stderr
            assert completed.stdout.splitlines() == [
                "leaving", f"False [<RequestStatus.{outcome}: {STATUS_VALUES[outcome]}>]"], completed.stderr

    # A hook that ran before the module's own: a daemon worker that goes on calling the manager during the exit
    # hooks is ended (SystemExit), not parked; the main thread's calls are served by the stopped manager.
    @pytest.mark.parametrize("form", ["positional", "keyword", "result"])
    def test_a_hook_that_waits_for_a_worker_still_calling_the_manager(self, form):
        code = """
            m = manager(capacity=2, started=True)
            m.set_monitor(Quiet())
            finished = threading.Event()
            refusals = []
            def worker():
                try:
                    while True:
                        if FORM == "positional":
                            m.request_resources(1, 1, 1)
                        elif FORM == "keyword":
                            m.request_resources(agent_id=1, resource_type=1, quantity=1, timeout=WAIT)
                        else:
                            m.request_resources_async(1, 1, 1).result()
                        m.release_resources(1, 1, 1)
                except SystemExit as ending:  # how the module ends a thread that calls in after its exit hook
                    refusals.append(type(ending).__name__)
                finished.set()
            threading.Thread(target=worker, daemon=True).start()
            print("leaving")
        """.replace("FORM", repr(form))
        later = later_hook("""
            print(finished.wait(WAIT), sorted(set(refusals)))
            print(m.is_running(), m.request_resources(2, 1, 2), m.get_snapshot().is_safe)
        """)
        for _ in range(RUNS):
            completed = run_script(code, before_import=later)
            assert completed.returncode == 0, completed.stderr
            assert completed.stdout.splitlines()[:2] == ["leaving", "True ['SystemExit']"]
            assert completed.stdout.splitlines()[2] in ("False RequestStatus.Granted True",
                                                        "False RequestStatus.TimedOut True")

    def test_a_manager_let_go_of_on_its_own_thread_as_the_program_ends_is_finished_first(self):
        # The last reference goes on the queue-processing thread, inside a Python policy that is still running when
        # the program ends, so the finisher that destroys the manager waits for that thread. It is waited for before
        # the interpreter finalises: the request still queued on the manager is released by then (it is never told
        # anything: a manager destroyed with requests queued drops them), and nothing goes wrong.
        code = """
            import atexit
            m = manager(started=True)
            queued, released = [], threading.Event()
            def callback(request_id, status):
                queued.append(status)
            weakref.finalize(callback, released.set)
            m.request_resources_callback(1, 1, 5, callback)  # never fits
            del callback
            dropped, exiting = threading.Event(), threading.Event()
            class Dropping(pc.SchedulingPolicy):
                def prioritize(self, requests, snapshot):
                    if self.m is not None:
                        self.m = None
                        dropped.set()
                        exiting.wait(WAIT)
                    return requests
            policy = Dropping()
            policy.m = m
            m.set_scheduling_policy(policy)
            del m, policy
            assert dropped.wait(WAIT)
            atexit.register(exiting.set)  # runs before the module's exit hook
            print("leaving")
        """
        later = later_hook("""
            print(released.is_set(), queued)
        """)
        for _ in range(RUNS):
            completed = run_script(code, before_import=later)
            assert (completed.returncode, completed.stderr) == (0, "")
            assert completed.stdout.splitlines() == ["leaving", "True []"]
