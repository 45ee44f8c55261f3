"""Cost of a request + release round trip through the Python ResourceManager, as ratios measured in one run.

Against a threading.BoundedSemaphore acquire + release (what a Python program would use instead): one agent and
one resource type, then 10, 100 and 1000 agents over 8 types, where every other agent holds a unit of every type
so that each request runs a full safety test. Then eight threads, each with its own agent, on one shared type,
against one thread doing the same loop on the same manager: wall time per round trip. No request ever waits: the
numbers are the binding's and the safety test's cost, and with eight threads their contention.
"""

import threading
import time

import _pallacorde as pc

REPEATS = 5  # the best of these is reported
SEMAPHORE_ROUND_TRIPS = 100_000
# (agents, resource types, round trips per measurement)
SIZES = [(1, 1, 100_000), (10, 8, 50_000), (100, 8, 10_000), (1000, 8, 1_000)]
THREADS = 8
PER_THREAD = 20_000  # long enough that the threads contend across the interpreter's switch interval


def crowded_manager(agents, types):
    """Agents that each may hold 2 units of every type; all but the first hold 1 of each, leaving 2 available."""
    manager = pc.ResourceManager()
    for resource_type in range(1, types + 1):
        manager.register_resource(pc.Resource(resource_type, f"r{resource_type}", pc.ResourceCategory.Custom,
                                              agents + 1))
    ids = []
    for index in range(agents):
        agent = pc.Agent(0, f"agent-{index}")
        for resource_type in range(1, types + 1):
            agent.declare_max_need(resource_type, 2)
        ids.append(manager.register_agent(agent))
    for agent_id in ids[1:]:
        for resource_type in range(1, types + 1):
            if manager.request_resources(agent_id, resource_type, 1) != pc.Granted:
                raise RuntimeError("setup request not granted")
    return manager, ids[0]


def shared_type_manager(agents):
    """One type with a unit per agent; each agent may hold one."""
    manager = pc.ResourceManager()
    manager.register_resource(pc.Resource(1, "slots", pc.ResourceCategory.Custom, agents))
    ids = []
    for index in range(agents):
        agent = pc.Agent(0, f"agent-{index}")
        agent.declare_max_need(1, 1)
        ids.append(manager.register_agent(agent))
    return manager, ids


def manager_worker(manager, agent_id, count):
    # Every round trip starts from the same state, so the last status tells them all; checking each one would add
    # an enumeration comparison per round trip that the semaphore's loop does not make.
    request, release = manager.request_resources, manager.release_resources
    status = None
    for _ in range(count):
        status = request(agent_id, 1, 1)
        release(agent_id, 1, 1)
    if status != pc.Granted:
        raise RuntimeError("request not granted")


def semaphore_worker(semaphore, count):
    acquire, release = semaphore.acquire, semaphore.release
    for _ in range(count):
        acquire()
        release()


def timed(workers):
    """Seconds for all `workers` (callables) to run, each on its own thread when there are several."""
    if len(workers) == 1:
        start = time.perf_counter()
        workers[0]()
        return time.perf_counter() - start
    barrier = threading.Barrier(len(workers) + 1)

    def run(work):
        barrier.wait()
        work()

    threads = [threading.Thread(target=run, args=(work,)) for work in workers]
    for thread in threads:
        thread.start()
    barrier.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def best_of_interleaved(subject, baseline):
    """Seconds of the best run of each of two measurements, taken in turns so that both see the same load."""
    subject_times, baseline_times = [], []
    for _ in range(REPEATS):
        baseline_times.append(timed(baseline()))
        subject_times.append(timed(subject()))
    return min(subject_times), min(baseline_times)


def main():
    semaphore = threading.BoundedSemaphore(1)
    rows = []
    for agents, types, round_trips in SIZES:
        manager, agent_id = crowded_manager(agents, types)
        subject, baseline = best_of_interleaved(
            lambda: [lambda: manager_worker(manager, agent_id, round_trips)],
            lambda: [lambda: semaphore_worker(semaphore, SEMAPHORE_ROUND_TRIPS)])
        subject, baseline = subject / round_trips, baseline / SEMAPHORE_ROUND_TRIPS
        label = f"{agents} agent(s), {types} type(s)"
        print(f"request_resources+release_resources, {label:<22} {subject * 1e6:9.3f} us per round trip; "
              f"BoundedSemaphore {baseline * 1e6:7.3f} us")
        rows.append((f"{label}: manager round trip / BoundedSemaphore round trip", subject / baseline))

    manager, ids = shared_type_manager(THREADS)
    threaded, single = best_of_interleaved(
        lambda: [lambda a=a: manager_worker(manager, a, PER_THREAD) for a in ids],
        lambda: [lambda: manager_worker(manager, ids[0], PER_THREAD)])
    threaded, single = threaded / (PER_THREAD * THREADS), single / PER_THREAD
    print(f"{THREADS} threads, each its own agent, one shared type: {threaded * 1e6:7.3f} us per round trip (wall); "
          f"one thread {single * 1e6:7.3f} us")
    rows.append((f"{THREADS} threads (own agents, one shared type) wall per round trip / one thread", threaded / single))

    print("\nRatios (subject / baseline, same run):")
    for label, ratio in rows:
        print(f"  {label:<82} = {ratio:7.2f}x")


if __name__ == "__main__":
    main()
