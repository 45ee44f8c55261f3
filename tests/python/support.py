"""Helpers shared by the test modules."""

import os
import subprocess
import sys

import _pallacorde as pc

# The bounds of the tests' waits. Each tells a hang, not a slow run: it stands far above what the slowest runs take
# (the module under AddressSanitizer on a machine at a load average of 50 on eight cores), so a test never fails on
# it for want of time. Seconds.
WAIT = 120.0  # one wait: for an event, a callback, a request or a thread that has little to do
WORK_WAIT = 5 * WAIT  # for a whole workload: threads that make thousands of round trips
SCRIPT_TIMEOUT = 2 * WORK_WAIT  # for a script in a fresh interpreter, which may wait for workloads itself
# The same bounds for the scripts given to run_python, which wait as the tests do.
SCRIPT_BOUNDS = f"WAIT = {WAIT!r}\nWORK_WAIT = {WORK_WAIT!r}\n"


def run_python(script, timeout=SCRIPT_TIMEOUT):
    """Runs `script` in a fresh interpreter that imports this same module, so that a crash or a hang (after
    `timeout` seconds) fails the test instead of the test run."""
    module_dir = os.path.dirname(pc.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=timeout)


def stdout_of(script, timeout=SCRIPT_TIMEOUT):
    """Runs `script` as run_python does and returns what it printed; a failure or a crash fails the caller."""
    completed = run_python(script, timeout)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


# A Python monitor and a Python policy that do nothing, for scripts run by run_python.
QUIET_MONITOR_AND_POLICY = """
import _pallacorde as pc
class Quiet(pc.Monitor):
    def on_event(self, event):
        pass
class Fifo(pc.SchedulingPolicy):
    def prioritize(self, requests, snapshot):
        return requests
"""

# A manager for scripts run by run_python: one type (1, "pool") of `capacity` units and agents 1, 2 and 3; `poll` is
# its poll interval in seconds, and a progress tracker checks every millisecond.
SCRIPT_MANAGER = """
import datetime
def manager(capacity=1, poll=0.001, started=False, progress=False, request_timeout=None):
    config = pc.Config()
    config.processor_poll_interval = datetime.timedelta(seconds=poll)
    if request_timeout is not None:
        config.default_request_timeout = request_timeout
    if progress:
        config.progress.enabled = True
        config.progress.check_interval = datetime.timedelta(milliseconds=1)
    m = pc.ResourceManager(config)
    m.register_resource(pc.Resource(1, "pool", pc.ResourceCategory.Custom, capacity))
    for name in ("a", "b", "c"):
        m.register_agent(pc.Agent(0, name))
    if started:
        m.start()
    return m
"""
