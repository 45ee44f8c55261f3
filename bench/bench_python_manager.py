"""Cost of a request + release round trip through the Python ResourceManager, against a
threading.BoundedSemaphore acquire + release measured in the same run, on one thread and on eight.

Every agent declares a maximum of one unit and the resource has a unit per thread, so no request waits: the
numbers are the binding's and the safety test's overhead, and with eight threads their contention.
"""

import threading
import time

import _pallacorde as pc

ROUND_TRIPS = 16_000  # per measurement, shared out among the threads
REPEATS = 3  # the best of these is reported


def make_manager(agents):
    manager = pc.ResourceManager()
    manager.register_resource(pc.Resource(1, "slots", pc.ResourceCategory.Custom, agents))
    ids = []
    for index in range(agents):
        agent = pc.Agent(0, f"agent-{index}")
        agent.declare_max_need(1, 1)
        ids.append(manager.register_agent(agent))
    return manager, ids


def manager_worker(manager, agent_id, count):
    request, release = manager.request_resources, manager.release_resources
    for _ in range(count):
        if request(agent_id, 1, 1) != pc.Granted:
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


def best(make_workers):
    return min(timed(make_workers()) for _ in range(REPEATS))


def measure(threads):
    """Seconds per round trip through the manager and through the semaphore, with `threads` threads."""
    per_thread = ROUND_TRIPS // threads
    round_trips = per_thread * threads
    manager, ids = make_manager(threads)
    semaphore = threading.BoundedSemaphore(threads)
    subject = best(lambda: [lambda a=a: manager_worker(manager, a, per_thread) for a in ids])
    baseline = best(lambda: [lambda: semaphore_worker(semaphore, per_thread) for _ in range(threads)])
    return subject / round_trips, baseline / round_trips


def main():
    rows = []
    for threads in (1, 8):
        subject, baseline = measure(threads)
        rows.append((threads, subject, baseline))
        print(f"threads={threads}  request_resources+release_resources {subject * 1e6:8.2f} us   "
              f"BoundedSemaphore acquire+release {baseline * 1e6:8.2f} us   (per round trip)")
    print("\nRatios (subject / baseline, same run):")
    for threads, subject, baseline in rows:
        print(f"  manager round trip / BoundedSemaphore round trip, {threads} thread(s) = {subject / baseline:10.2f}x")


if __name__ == "__main__":
    main()
