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

REPEATS = 3  # the best of these is reported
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
    request, release, granted = manager.request_resources, manager.release_resources, pc.Granted
    for _ in range(count):
        if request(agent_id, 1, 1) != granted:
            raise RuntimeError("request not granted")
        release(agent_id, 1, 1)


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


def per_round_trip(make_workers, round_trips):
    return min(timed(make_workers()) for _ in range(REPEATS)) / round_trips


def main():
    semaphore = threading.BoundedSemaphore(1)
    baseline = per_round_trip(lambda: [lambda: semaphore_worker(semaphore, SEMAPHORE_ROUND_TRIPS)],
                              SEMAPHORE_ROUND_TRIPS)
    print(f"{'BoundedSemaphore acquire+release':<59} {baseline * 1e6:9.3f} us per round trip")
    rows = []
    for agents, types, round_trips in SIZES:
        manager, agent_id = crowded_manager(agents, types)
        subject = per_round_trip(lambda: [lambda: manager_worker(manager, agent_id, round_trips)], round_trips)
        label = f"{agents} agent(s), {types} type(s)"
        print(f"request_resources+release_resources, {label:<22} {subject * 1e6:9.3f} us per round trip")
        rows.append((f"{label}: manager round trip / BoundedSemaphore round trip", subject / baseline))

    manager, ids = shared_type_manager(THREADS)
    single = per_round_trip(lambda: [lambda: manager_worker(manager, ids[0], PER_THREAD)], PER_THREAD)
    threaded = per_round_trip(lambda: [lambda a=a: manager_worker(manager, a, PER_THREAD) for a in ids],
                              PER_THREAD * THREADS)
    print(f"{'one thread, shared type':<59} {single * 1e6:9.3f} us per round trip")
    print(f"{f'{THREADS} threads, each its own agent, shared type':<59} {threaded * 1e6:9.3f} us per round trip (wall)")
    rows.append((f"{THREADS} threads (own agents, one shared type) wall per round trip / one thread", threaded / single))

    print("\nRatios (subject / baseline, same run):")
    for label, ratio in rows:
        print(f"  {label:<82} = {ratio:7.2f}x")


if __name__ == "__main__":
    main()
