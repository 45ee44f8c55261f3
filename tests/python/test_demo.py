"""The demo that `make demo` runs ends by itself with every agent done, and prints whole lines only."""

import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import pytest

import _pallacorde as pc
from support import SCRIPT_TIMEOUT

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "agents_demo.py"

# Every line the demo prints has one of these forms: the console monitor's event lines and the demo's own.
CONSOLE_LINE = re.compile(r"\[Pallacorde\] [A-Za-z]+( [a-z_]+=-?\d+| safe=(true|false))*( \| [^\[]*)?")
DEMO_LINES = [
    re.compile(r"\d+ agents share \d+ resources; working \.\.\."),
    re.compile(r"  [a-z0-9-]+ +finished (plan|patch|review) \d+/\d+"),
    re.compile(r""),
    re.compile(r"Final state \(safe: True, pending requests: 0\)"),
    re.compile(r"  [a-z-]+ +\d+ of +\d+ available"),
    re.compile(r"Metrics: \d+ granted, \d+ denied, \d+ timed out, "
               r"(1 unsafe grant held back until it was|\d+ unsafe grants held back until they were) safe"),
    re.compile(r"5 of 5 agents finished all their tasks\."),
]


@pytest.mark.parametrize(
    "held_back, said",
    [
        (0, "0 unsafe grants held back until they were safe"),
        (1, "1 unsafe grant held back until it was safe"),
        (2, "2 unsafe grants held back until they were safe"),
    ],
)
def test_metrics_line_counts_in_words(held_back, said):
    spec = importlib.util.spec_from_file_location("agents_demo", DEMO)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    metrics = pc.Metrics()
    metrics.granted_requests, metrics.denied_requests, metrics.timed_out_requests = 7, 1, 0
    metrics.unsafe_state_detections = held_back
    assert demo.metrics_line(metrics) == f"Metrics: 7 granted, 1 denied, 0 timed out, {said}"


def test_demo_finishes_with_every_agent_done():
    completed = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=SCRIPT_TIMEOUT)
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert "5 of 5 agents finished all their tasks." in lines
    assert "Final state (safe: True, pending requests: 0)" in lines
    assert "[Pallacorde] RequestGranted" in completed.stdout  # the console monitor's lines


@pytest.mark.parametrize("unbuffered", [None, "1"], ids=["buffered", "unbuffered"])
def test_demo_lines_are_whole_and_in_order(unbuffered):
    env = {key: value for key, value in os.environ.items() if key != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = unbuffered
    # Several runs at once: the agents' threads and the console monitor write concurrently in each.
    runs = [subprocess.Popen([sys.executable, str(DEMO)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True) for _ in range(4)]
    for run in runs:
        out, err = run.communicate(timeout=SCRIPT_TIMEOUT)
        assert run.returncode == 0, err
        lines = out.splitlines()
        assert lines and out.endswith("\n")
        merged = [line for line in lines
                  if not CONSOLE_LINE.fullmatch(line) and not any(form.fullmatch(line) for form in DEMO_LINES)]
        assert merged == []
        console = [index for index, line in enumerate(lines) if line.startswith("[Pallacorde] ")]
        assert console, "the console monitor's lines are shown"
        # Every event happens before the manager stops, so every console line comes before the final state.
        assert console[-1] < lines.index("Final state (safe: True, pending requests: 0)")
        assert lines.count("") == 1
