"""Helpers shared by the test modules."""

import os
import subprocess
import sys

import _pallacorde as pc


def run_python(script, timeout=60):
    """Runs `script` in a fresh interpreter that imports this same module, so that a crash or a hang (after
    `timeout` seconds) fails the test instead of the test run."""
    module_dir = os.path.dirname(pc.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=timeout)


def stdout_of(script, timeout=60):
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
