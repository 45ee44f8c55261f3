"""Frees that would wait for an asynchronous request: a future let go of on its own request's thread, where waiting
for the request would be waiting for itself, and frees of futures and managers on the main thread that Ctrl-C
interrupts. Every case runs in a fresh interpreter with a bound, so that a hang or a crash fails the test instead of
the run."""

import textwrap

import pytest

from support import SCRIPT_BOUNDS, SCRIPT_MANAGER, SCRIPT_TIMEOUT, run_python

PRELUDE = SCRIPT_BOUNDS + SCRIPT_MANAGER + """
import _pallacorde as pc
import dis, gc, signal, sys, threading, time
"""


def lines_of(code, prefix=""):
    completed = run_python(PRELUDE + prefix + textwrap.dedent(code))
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.splitlines()


# ---- A future let go of on its own request's thread ----------------------------------------------------------

# The monitor lets go of the future at the request's RequestSubmitted, which is delivered on the request's own thread,
# once the main thread has handed it over; the request then goes on to be granted.
LET_GO_ON_ITS_THREAD = """
class LetGo(pc.Monitor):
    def __init__(self, let_go):
        super().__init__()
        self.let_go = let_go
        self.handed, self.granted = threading.Event(), threading.Event()
        self.let_go_of = 0

    def on_event(self, event):
        if event.type == pc.RequestSubmitted and self.handed.wait(WAIT):
            self.handed.clear()
            self.let_go()
            self.let_go_of += 1
        elif event.type == pc.RequestGranted:
            self.granted.set()

gc.disable()  # only the monitor's collection frees the cycles
held = []
monitor = LetGo({let_go})
m = manager()
m.set_monitor(monitor)
for _ in range(50):
    {hold}
    monitor.handed.set()
    assert monitor.granted.wait(WAIT)
    monitor.granted.clear()
    m.release_resources(1, 1, 1)
del m
print("let go of", monitor.let_go_of)
"""

HOLDERS = {
    # The list that holds the future's only reference is cleared.
    "last reference dropped": ("held.clear", "held.append(m.request_resources_async(1, 1, 1))"),
    # The future's only reference is in a cycle that a collection frees.
    "cycle collected": ("gc.collect", "cycle = [m.request_resources_async(1, 1, 1)]; cycle.append(cycle); del cycle"),
}


@pytest.mark.parametrize("let_go, hold", HOLDERS.values(), ids=HOLDERS.keys())
def test_a_future_freed_on_its_own_requests_thread_does_not_wait_for_itself(let_go, hold):
    assert lines_of(LET_GO_ON_ITS_THREAD.format(let_go=let_go, hold=hold)) == ["let go of 50"]


# ---- Ctrl-C and the frees of the main thread -----------------------------------------------------------------

# The requests wait for the one unit, which agent 1 holds, with a timeout far beyond the script's bound: a free that
# waited for its request's deadline shows as a script that hits its bound. Each SIGINT is sent to the main thread once
# it is inside a given call, so that it interrupts what the case says.
SIGNALS = f"""
# Python leaves SIGINT ignored when the interpreter starts with it ignored (a run started in the background).
signal.signal(signal.SIGINT, signal.default_int_handler)
TIMEOUT = {3 * SCRIPT_TIMEOUT!r}
MAIN = threading.main_thread().ident

class Ends(pc.Monitor):
    # How each agent's requests ended. Once `interrupt` is set, the next event delivered on the main thread raises
    # SIGINT there.
    def __init__(self):
        super().__init__()
        self.ends, self.interrupt = [], False

    def on_event(self, event):
        if self.interrupt and threading.get_ident() == MAIN:
            self.interrupt = False
            signal.raise_signal(signal.SIGINT)
        if event.type in (pc.RequestGranted, pc.RequestDenied, pc.RequestTimedOut):
            self.ends.append((event.agent_id, event.type))

def started(ends):
    m = manager(poll=30.0, started=True)
    m.set_monitor(ends)
    assert m.request_resources(1, 1, 1) == pc.Granted
    return m

def offset_of_call(function, name):
    # Where `function` calls its attribute `name`.
    instructions = list(dis.get_instructions(function))
    for i, instruction in enumerate(instructions):
        if instruction.opname == "LOAD_ATTR" and instruction.argval == name:
            return next(later.offset for later in instructions[i + 1:] if later.opname == "CALL")
    raise LookupError(name)

def interrupt_inside(function, name):
    # Sends SIGINT to the main thread once it is inside `function`'s call of `name`.
    code, offset = function.__code__, offset_of_call(function, name)
    def watch():
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            frame = sys._current_frames().get(MAIN)
            if frame is not None and frame.f_code is code and frame.f_lasti == offset:
                signal.pthread_kill(MAIN, signal.SIGINT)
                return
            time.sleep(0.001)
    watcher = threading.Thread(target=watch)
    watcher.start()
    return watcher

def arrives(call):
    # Whether `call`, or the program right after it, gets KeyboardInterrupt.
    try:
        call()
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            pass
    except KeyboardInterrupt:
        return True
    return False
"""


def test_a_future_whose_result_was_interrupted_ends_its_request_when_freed():
    # The interrupted result() leaves the future to be freed by the unwinding: the free ends the request at once.
    code = """
        def chained(m):
            return m.request_resources_async(2, 1, 1, TIMEOUT).result()

        for _ in range(3):
            ends = Ends()
            m = started(ends)
            watcher = interrupt_inside(chained, "result")
            assert arrives(lambda: chained(m))
            watcher.join()
            # Ended before the free returned, with nothing granted and nothing left waiting.
            assert ends.ends == [(1, pc.RequestGranted), (2, pc.RequestTimedOut)], ends.ends
            assert m.get_agent(2).current_allocation() == {}
            m.release_resources(1, 1, 1)
            assert m.get_resource(1).available() == 1
            m.stop()
            del m
        print("ended")
    """
    assert lines_of(code, prefix=SIGNALS) == ["ended"]


# A function that holds a manager and futures of two waiting requests ends by KeyboardInterrupt: the first SIGINT,
# raised by the monitor at the RequestSubmitted of the function's last request, which is delivered on the main thread.
# (Not sent from a thread that watches the main thread's frames: reading them there makes frame objects that may keep
# the function's frame alive past the exception.) Its frame, kept by the exception's traceback, is freed once the
# program lets go of the exception, and a second SIGINT comes while those frees wait. The locals are freed in the order
# they are named.
HOLDING = {
    "manager first": """
        def holding(ends):
            m = started(ends)
            futures = [m.request_resources_async(agent, 1, 1, TIMEOUT) for agent in (2, 3)]
            ends.interrupt = True
            m.request_resources(1, 1, 1, TIMEOUT)
    """,
    "futures first": """
        def holding(ends):
            futures = []
            m = started(ends)
            futures += [m.request_resources_async(agent, 1, 1, TIMEOUT) for agent in (2, 3)]
            ends.interrupt = True
            m.request_resources(1, 1, 1, TIMEOUT)
    """,
}


@pytest.mark.parametrize("holding", HOLDING.values(), ids=HOLDING.keys())
def test_a_signal_during_the_frees_of_an_interrupted_function_ends_its_requests(holding):
    code = holding + """
        def let_go(caught):
            caught.clear()

        for _ in range(3):
            ends, caught = Ends(), []
            try:
                holding(ends)
            except KeyboardInterrupt as interrupted:
                caught.append(interrupted)
            assert len(caught) == 1
            watcher = interrupt_inside(let_go, "clear")
            assert arrives(lambda: let_go(caught))
            watcher.join()
            assert sorted(ends.ends) == [(1, pc.RequestGranted), (2, pc.RequestTimedOut), (3, pc.RequestTimedOut)]
        print("ended")
    """
    assert lines_of(code, prefix=SIGNALS) == ["ended"]
