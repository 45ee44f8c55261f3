"""The demo that `make demo` runs ends by itself with every agent done."""

import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "agents_demo.py"


def test_demo_finishes_with_every_agent_done():
    completed = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert "5 of 5 agents finished all their tasks." in lines
    assert "Final state (safe: True, pending requests: 0)" in lines
    assert "[Pallacorde] RequestGranted" in completed.stdout  # the console monitor's lines
