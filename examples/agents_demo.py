"""A planner, two coders and two reviewers share a token budget, a rate-limited search API, one code-interpreter
slot and two database connections.

Coders take the interpreter first and a connection second; reviewers take a connection first and the interpreter
second. With plain locks that order deadlocks as soon as a coder and a reviewer each hold their first resource.
Here every agent declares the most it may hold, and the resource manager grants a request only when all agents
can still finish, so every agent completes its tasks.

Run with `make demo` (or `.venv/bin/python examples/agents_demo.py` after `make build`).
"""

import datetime
import os
import random
import sys
import threading
import time

import _pallacorde as pc
from _pallacorde import ai

TOKENS, SEARCH_API, INTERPRETER, DATABASE = 1, 2, 3, 4
NAMES = {TOKENS: "tokens", SEARCH_API: "search-api", INTERPRETER: "interpreter", DATABASE: "db-pool"}
TIMEOUT = datetime.timedelta(seconds=60)  # far beyond any wait here, also on a busy machine
PLANNER_NEEDS = {TOKENS: 6000, SEARCH_API: 2, DATABASE: 1}  # all of it for every planning step
CODER_MAXIMA = {INTERPRETER: 1, DATABASE: 1, TOKENS: 3000}
REVIEWER_MAXIMA = {DATABASE: 1, SEARCH_API: 1, INTERPRETER: 1, TOKENS: 2000}
print_lock = threading.Lock()
finished = []  # names of the agents that completed all their tasks


def write_whole_lines():
    """The console monitor's lines come from the library's C++ standard output, this script's from Python's, both
    into the same terminal or pipe. Each line arrives whole, at once, only while both streams are unbuffered, which
    an unbuffered interpreter arranges for the two; so the script restarts itself that way when it is not."""
    if not os.environ.get("PYTHONUNBUFFERED"):
        os.execve(sys.executable, [sys.executable, *sys.argv], dict(os.environ, PYTHONUNBUFFERED="1"))


def say(text):
    # One write per line, so that no line of the console monitor lands between a line and its newline.
    with print_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def build_manager():
    config = pc.Config()
    config.progress.enabled = True
    manager = pc.ResourceManager(config)

    tokens = ai.TokenBudget(TOKENS, "llm-tokens", 20_000, datetime.timedelta(minutes=1))
    manager.register_resource(tokens.as_resource())
    search = ai.RateLimiter(SEARCH_API, "search-api", 4, ai.RateLimiter.WindowType.PerSecond)
    search.set_burst_allowance(1)
    manager.register_resource(search.as_resource())
    interpreter = ai.ToolSlot(INTERPRETER, "code-interpreter", ai.ToolSlot.AccessMode.Exclusive)
    manager.register_resource(interpreter.as_resource())
    manager.register_resource(pc.Resource(DATABASE, "db-pool", pc.ResourceCategory.DatabaseConn, 2))
    return manager


def register(manager, name, priority, maxima):
    agent = pc.Agent(0, name, priority)
    for resource_type, units in maxima.items():
        agent.declare_max_need(resource_type, units)
    return manager.register_agent(agent)


def work(seconds):
    time.sleep(seconds * random.uniform(0.5, 1.5))


def expect_granted(status, agent_id, what):
    if status != pc.RequestStatus.Granted:
        raise RuntimeError(f"agent {agent_id}: {what} not granted ({status.name})")


def acquire(manager, agent_id, resource_type, units):
    status = manager.request_resources(agent_id, resource_type, units, timeout=TIMEOUT)
    expect_granted(status, agent_id, NAMES[resource_type])


def planner(manager, agent_id, tasks):
    for task in range(1, tasks + 1):
        # Everything a planning step needs, all at once or not at all.
        status = manager.request_resources_batch(agent_id, PLANNER_NEEDS, TIMEOUT)
        expect_granted(status, agent_id, "planning batch")
        work(0.1)
        manager.release_all_resources(agent_id)
        manager.report_progress(agent_id, "plans_written", task)
        say(f"  planner    finished plan {task}/{tasks}")
    finished.append("planner")


def coder(manager, agent_id, name, tasks):
    for task in range(1, tasks + 1):
        acquire(manager, agent_id, INTERPRETER, 1)  # interpreter first ...
        work(0.04)
        acquire(manager, agent_id, DATABASE, 1)  # ... then a connection
        future = manager.request_resources_async(agent_id, TOKENS, 3000, TIMEOUT)
        expect_granted(future.result(), agent_id, NAMES[TOKENS])
        work(0.06)
        manager.release_all_resources(agent_id)
        manager.report_progress(agent_id, "patches", task)
        say(f"  {name:<10} finished patch {task}/{tasks}")
    finished.append(name)


def reviewer(manager, agent_id, name, tasks):
    for task in range(1, tasks + 1):
        acquire(manager, agent_id, DATABASE, 1)  # a connection first ...
        acquire(manager, agent_id, SEARCH_API, 1)
        work(0.04)
        acquire(manager, agent_id, INTERPRETER, 1)  # ... then the interpreter: the reverse of the coders
        acquire(manager, agent_id, TOKENS, 2000)
        work(0.06)
        manager.release_all_resources(agent_id)
        manager.report_progress(agent_id, "reviews", task)
        say(f"  {name:<10} finished review {task}/{tasks}")
    finished.append(name)


def metrics_line(m):
    held_back = m.unsafe_state_detections
    held_back_text = ("1 unsafe grant held back until it was safe" if held_back == 1 else
                      f"{held_back} unsafe grants held back until they were safe")
    return (f"Metrics: {m.granted_requests} granted, {m.denied_requests} denied, {m.timed_out_requests} timed out, "
            f"{held_back_text}")


def main():
    manager = build_manager()
    metrics = pc.MetricsMonitor()
    monitors = pc.CompositeMonitor()
    monitors.add_monitor(pc.ConsoleMonitor(pc.Verbosity.Normal))  # grants, denials, unsafe states, ...
    monitors.add_monitor(metrics)
    manager.set_monitor(monitors)

    planner_id = register(manager, "planner", pc.PRIORITY_HIGH, PLANNER_NEEDS)
    threads = [threading.Thread(target=planner, args=(manager, planner_id, 3))]
    for name in ("coder-1", "coder-2"):
        agent_id = register(manager, name, pc.PRIORITY_NORMAL, CODER_MAXIMA)
        threads.append(threading.Thread(target=coder, args=(manager, agent_id, name, 4)))
    for name in ("reviewer-1", "reviewer-2"):
        agent_id = register(manager, name, pc.PRIORITY_NORMAL, REVIEWER_MAXIMA)
        threads.append(threading.Thread(target=reviewer, args=(manager, agent_id, name, 4)))

    say(f"{manager.agent_count()} agents share {len(manager.get_all_resources())} resources; working ...")
    manager.start()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    manager.stop()

    snapshot = manager.get_snapshot()
    say(f"\nFinal state (safe: {snapshot.is_safe}, pending requests: {snapshot.pending_requests})")
    for resource in sorted(manager.get_all_resources(), key=lambda r: r.id()):
        say(f"  {resource.name():<17} {resource.available():>6} of {resource.total_capacity():>6} available")
    say(metrics_line(metrics.get_metrics()))
    say(f"{len(finished)} of {len(threads)} agents finished all their tasks.")
    if len(finished) != len(threads):
        raise SystemExit(1)


if __name__ == "__main__":
    write_whole_lines()
    main()
