"""Where a Python program meets the world outside the module: a signal (Ctrl-C) during a waiting call, a fork while
another thread makes the first call that converts a timeout, a callback stuck on the manager's thread when the
program ends, and daemon workers still calling the manager at exit. Every case runs in a fresh interpreter with a
bound, so that a hang or a crash fails the test instead of the run."""

import os
import subprocess
import sys
import textwrap

import pytest

from support import QUIET_MONITOR_AND_POLICY, SCRIPT_BOUNDS, SCRIPT_MANAGER, SCRIPT_TIMEOUT, run_python

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = QUIET_MONITOR_AND_POLICY + SCRIPT_BOUNDS + SCRIPT_MANAGER + """
import datetime, os, signal, sys, threading, time
"""


def lines_of(code, prefix=""):
    completed = run_python(PRELUDE + prefix + textwrap.dedent(code))
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.splitlines()


# ---- A signal during a waiting call of the main thread -------------------------------------------------------

# Each form waits for the one unit, which agent 1 holds, with a timeout far beyond the bound the interruption is
# held to. The result form's request goes on on its own thread after the interruption, as a future does, and a
# later result() answers its outcome. (The future is made before the call and kept: freeing one whose request still
# waits waits for it.)
WAITING_FORMS = {
    "request": ("", "m.request_resources(2, 1, 1, TIMEOUT)"),
    "keyword request": ("", "m.request_resources(agent_id=2, resource_type=1, quantity=1, timeout=TIMEOUT)"),
    "adaptive request": ("", "m.request_resources_adaptive(2, 1, 1, TIMEOUT)"),
    "batch request": ("", "m.request_resources_batch(2, {1: 1}, TIMEOUT)"),
    "result": ("futures.append(m.request_resources_async(2, 1, 1, TIMEOUT))", "futures[-1].result()"),
}

SIGNALS = """
# Python leaves SIGINT ignored when the interpreter starts with it ignored (a run started in the background).
signal.signal(signal.SIGINT, signal.default_int_handler)
TIMEOUT = WORK_WAIT
futures = []
BOUND = WAIT / 2  # far from the timeout, and from the 0.1 s a signal is handled in
TOOL = sys.monitoring.PROFILER_ID
sys.monitoring.use_tool_id(TOOL, "signal tests")

def with_sigint(call):
    # Calls call() while another thread raises SIGINT 0.2 s after the main thread began call's one call of the
    # module; returns what the call returned and None, or None and the time from the signal to the call's
    # KeyboardInterrupt. Armed only once the call has begun, the signal cannot land before it, in this function or in
    # threading's (a timer started before the call can fire there on a busy machine): sys.monitoring reports the call
    # just before it is made, and the main thread runs no Python code between the report's one store and the call,
    # which handles signals while it waits. A signal left for after the call fails the script.
    entered, raised = [False], []
    def on_call(code, offset, callable, arg0):
        entered[0] = True
    def interrupt():
        deadline = time.monotonic() + WAIT
        while not entered[0] and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(0.2)  # well into the call's wait, though no outcome depends on it
        raised.append(time.monotonic())
        signal.raise_signal(signal.SIGINT)
    sys.monitoring.register_callback(TOOL, sys.monitoring.events.CALL, on_call)
    sys.monitoring.set_local_events(TOOL, call.__code__, sys.monitoring.events.CALL)
    thread = threading.Thread(target=interrupt)
    thread.start()
    try:
        outcome = call(), None
    except KeyboardInterrupt:
        outcome = None, time.monotonic() - raised[0]
    sys.monitoring.set_local_events(TOOL, call.__code__, 0)
    thread.join()
    return outcome
"""


class TestSignalDuringAWait:
    @pytest.mark.parametrize("poll", [0.001, 30.0], ids=["short poll", "long poll"])
    @pytest.mark.parametrize("made_before, form", WAITING_FORMS.values(), ids=WAITING_FORMS.keys())
    def test_keyboard_interrupt_ends_the_wait_and_nothing_is_granted(self, made_before, form, poll):
        code = f"""
            for _ in range(3):
                m = manager(poll={poll}, started=True)
                assert m.request_resources(1, 1, 1) == pc.Granted
                {made_before}
                _, after_signal = with_sigint(lambda: {form})
                assert after_signal is not None and after_signal < BOUND, after_signal
                assert m.get_agent(2).current_allocation() == {{}}
                m.release_resources(1, 1, 1)
                if futures:
                    assert futures.pop().result() == pc.Granted
                else:
                    # Nothing granted, nothing left waiting: the unit freed now stays free.
                    assert m.get_resource(1).available() == 1 and m.pending_request_count() == 0
                    assert m.request_resources(3, 1, 1, 0.0) == pc.Granted
                m.stop()
                del m
            print("interrupted")
        """
        assert lines_of(code, prefix=SIGNALS) == ["interrupted"]

    @pytest.mark.parametrize("made_before, form", WAITING_FORMS.values(), ids=WAITING_FORMS.keys())
    def test_a_handler_that_does_not_raise_runs_during_the_wait(self, made_before, form):
        # The handler frees the unit the call waits for: only a handler run while the call waits lets it be granted.
        code = f"""
            for _ in range(3):
                m = manager(poll=30.0, started=True)
                assert m.request_resources(1, 1, 1) == pc.Granted
                signal.signal(signal.SIGINT, lambda *_: m.release_resources(1, 1, 1))
                {made_before}
                status, _ = with_sigint(lambda: {form})
                assert status == pc.Granted, status
                assert m.get_agent(2).current_allocation() == {{1: 1}}
                m.stop()
                del m
            print("granted")
        """
        assert lines_of(code, prefix=SIGNALS) == ["granted"]

    def test_stop_waiting_for_a_busy_callback_is_interrupted(self):
        code = """
            for _ in range(3):
                m = manager(started=True)
                busy, finish = threading.Event(), threading.Event()
                def callback(request_id, status):
                    busy.set()
                    finish.wait(TIMEOUT)
                m.request_resources_callback(1, 1, 1, callback)
                assert busy.wait(TIMEOUT)
                _, after_signal = with_sigint(lambda: m.stop())
                assert after_signal is not None and after_signal < BOUND, after_signal
                assert not m.is_running()
                finish.set()
                m.start()  # joins the stopped thread, whose callback has ended
                m.stop()
                del m
            print("interrupted")
        """
        assert lines_of(code, prefix=SIGNALS) == ["interrupted"]

    def test_a_granted_request_returns_granted(self):
        # A signal whose handler raises only after the grant leaves the call's result in place: the units are the
        # program's.
        code = """
            m = manager(started=True)
            assert m.request_resources(1, 1, 1) == pc.Granted
            def release_then_interrupt(*_):
                m.release_resources(1, 1, 1)
                signal.signal(signal.SIGINT, signal.default_int_handler)
            signal.signal(signal.SIGINT, release_then_interrupt)
            status, _ = with_sigint(lambda: m.request_resources(2, 1, 1, TIMEOUT))
            print(status, m.get_agent(2).current_allocation())
        """
        assert lines_of(code, prefix=SIGNALS) == ["RequestStatus.Granted {1: 1}"]


# ---- A fork during the first call that converts a timeout ----------------------------------------------------

# Another thread makes the process's first call with a float timeout while the main thread forks; the child then
# makes the same call on a manager of its own. It must not find anything half-made by the thread it did not inherit.
FORK_DURING_FIRST_CONVERSION = SCRIPT_BOUNDS + """
import os, sys, threading, time
sys.setswitchinterval(1e-6)
import _pallacorde as pc

def fresh_manager():
    m = pc.ResourceManager()
    m.register_resource(pc.Resource(1, "pool", pc.ResourceCategory.Custom, 1))
    m.register_agent(pc.Agent(0, "a"))
    return m

m = fresh_manager()
calling = threading.Event()
def first_call():
    calling.set()
    m.request_resources(1, 1, 1, 5.0)
threading.Thread(target=first_call).start()
calling.wait()
pid = os.fork()
if pid == 0:
    status = fresh_manager().request_resources(1, 1, 1, 5.0)
    os._exit(0 if status == pc.Granted else 3)
deadline = time.monotonic() + WAIT
while time.monotonic() < deadline:
    done, code = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child", os.waitstatus_to_exitcode(code))
        break
    time.sleep(0.01)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("child hung")
"""


def test_a_fork_during_the_first_timeout_conversion_leaves_the_child_working():
    runs, at_once = 40, 2 if SANITIZED else 4
    module_dir = os.path.dirname(pc_file())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    outcomes = []
    for first in range(0, runs, at_once):
        started = [subprocess.Popen([sys.executable, "-c", FORK_DURING_FIRST_CONVERSION], env=env, text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                   for _ in range(min(at_once, runs - first))]
        for process in started:
            stdout, stderr = process.communicate(timeout=SCRIPT_TIMEOUT)
            assert process.returncode == 0, stderr
            outcomes.append(stdout.strip())
    assert outcomes == ["child 0"] * runs


def pc_file():
    import _pallacorde
    return _pallacorde.__file__


# ---- A callback stuck on a manager's thread when the program ends --------------------------------------------

STUCK = {
    # The bridge from a callback to an event loop that has stopped: the callback waits for ever.
    "request callback": """
        import asyncio
        m = manager(started=True)
        loop = asyncio.new_event_loop()
        async def never():
            pass
        stuck = threading.Event()
        def callback(request_id, status):
            stuck.set()
            asyncio.run_coroutine_threadsafe(never(), loop).result()
        m.request_resources_callback(1, 1, 1, callback)
    """,
    "monitor on an asynchronous request's thread": """
        m = manager()
        stuck = threading.Event()
        class Stuck(pc.Monitor):
            def on_event(self, event):
                if threading.current_thread() is not threading.main_thread():
                    stuck.set()
                    threading.Event().wait()
        m.set_monitor(Stuck())
        future = m.request_resources_async(1, 1, 1)
    """,
    # Not stuck but busy in the module: ended while it takes the interpreter lock back inside a bound call.
    "monitor calling the manager on an asynchronous request's thread": """
        m = manager()
        stuck = threading.Event()
        class Calling(pc.Monitor):
            def on_event(self, event):
                if threading.current_thread() is not threading.main_thread():
                    stuck.set()
                    while True:
                        m.get_snapshot()
        m.set_monitor(Calling())
        future = m.request_resources_async(1, 1, 1)
    """,
}


class TestStuckCallbackAtExit:
    @pytest.mark.parametrize("setup", STUCK.values(), ids=STUCK.keys())
    def test_the_program_ends_as_without_it(self, setup):
        code = textwrap.dedent(setup) + textwrap.dedent("""
            assert stuck.wait(WAIT)
            print("leaving")
        """)
        for _ in range(3):
            completed = run_python(PRELUDE + code)
            assert (completed.returncode, completed.stderr, completed.stdout) == (0, "", "leaving\n")


# ---- Daemon workers still calling the manager at exit --------------------------------------------------------

def workers_looping(calls):
    """Three daemon workers that loop on `calls` (for agent `agent`) without a try, then the main thread leaves."""
    return textwrap.dedent("""
        m = manager(capacity=2, started=True)
        looping = threading.Barrier(4)
        def worker(agent):
            looping.wait()
            while True:
        CALLS
        workers = [threading.Thread(target=worker, args=(agent,), daemon=True) for agent in (1, 2, 3)]
        for thread in workers:
            thread.start()
        looping.wait()
        print("leaving")
    """).replace("CALLS", textwrap.indent(textwrap.dedent(calls).strip(), " " * 8))


WORKER_CALLS = {
    "positional": """
        m.request_resources(agent, 1, 1, 0.5)
        m.release_resources(agent, 1, 1)
    """,
    "keyword and batch": """
        m.request_resources(agent_id=agent, resource_type=1, quantity=1, timeout=0.5)
        m.release_all_resources(agent)
        m.request_resources_batch(agent, {1: 1}, 0.5)
        m.release_resources(agent, 1, 1)
    """,
    "asynchronous": """
        m.request_resources_async(agent, 1, 1, 0.5).result()
        m.release_resources(agent, 1, 1)
    """,
}


class TestDaemonWorkersAtExit:
    @pytest.mark.parametrize("calls", WORKER_CALLS.values(), ids=WORKER_CALLS.keys())
    def test_the_program_exits_quietly(self, calls):
        for _ in range(5 if SANITIZED else 20):
            completed = run_python(PRELUDE + workers_looping(calls))
            assert (completed.returncode, completed.stderr, completed.stdout) == (0, "", "leaving\n")

    def test_a_later_exit_hook_that_waits_for_the_workers_ends(self):
        # Registered before the module is imported, the hook runs after the module's own.
        before_import = """
            import atexit
            def join_the_workers():
                for thread in workers:
                    thread.join()
                print("joined")
            atexit.register(join_the_workers)
        """
        code = textwrap.dedent(before_import) + PRELUDE + workers_looping(WORKER_CALLS["positional"])
        for _ in range(5 if SANITIZED else 20):
            completed = run_python(code)
            assert (completed.returncode, completed.stderr, completed.stdout) == (0, "", "leaving\njoined\n")
