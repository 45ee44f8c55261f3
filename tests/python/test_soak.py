"""Soak test from Python: eight agent threads with declared maxima take three resource types one at a time, in
random orders and through every request form. With plain semaphores this workload deadlocks (each thread holds
some types while it waits for the others); under the manager every thread finishes."""

import random
import threading

import _pallacorde as pc
from support import WAIT, WORK_WAIT

THREADS = 8
ROUNDS = 60
CAPACITY = {1: 6, 2: 4, 3: 5}
MAX_CLAIM = {1: 3, 2: 2, 3: 3}
FORMS = ("blocking", "batch", "async", "callback", "adaptive")


class CallbackLog:
    """Counts how often each queued request is told its outcome."""

    def __init__(self):
        self.lock = threading.Lock()
        self.told = {}

    def expect(self):
        done = threading.Event()
        outcome = {}

        def callback(request_id, status):
            with self.lock:
                self.told[request_id] = self.told.get(request_id, 0) + 1
            outcome["status"] = status
            done.set()

        return callback, done, outcome


def acquire(m, agent_id, resource_type, quantity, form, log):
    if form == "blocking":
        return m.request_resources(agent_id, resource_type, quantity, timeout=WAIT)
    if form == "batch":
        return m.request_resources_batch(agent_id, {resource_type: quantity}, WAIT)
    if form == "adaptive":
        return m.request_resources_adaptive(agent_id, resource_type, quantity, WAIT)
    if form == "async":
        return m.request_resources_async(agent_id, resource_type, quantity, WAIT).result()
    callback, done, outcome = log.expect()
    m.request_resources_callback(agent_id, resource_type, quantity, callback, timeout=WAIT)
    assert done.wait(WAIT)
    return outcome["status"]


def check_snapshot(snapshot):
    assert snapshot.is_safe
    for resource_type, total in CAPACITY.items():
        held = sum(a.allocation.get(resource_type, 0) for a in snapshot.agents)
        assert snapshot.total_resources[resource_type] == total
        assert 0 <= snapshot.available_resources[resource_type] == total - held
    for agent in snapshot.agents:
        for resource_type, units in agent.allocation.items():
            assert 0 <= units <= agent.max_claim[resource_type]


def test_agents_acquiring_in_random_orders_all_finish_and_return_every_unit():
    m = pc.ResourceManager()
    for resource_type, capacity in CAPACITY.items():
        m.register_resource(pc.Resource(resource_type, f"r{resource_type}", pc.ResourceCategory.Custom, capacity))
    agent_ids = []
    for index in range(THREADS):
        agent = pc.Agent(0, f"agent-{index}")
        for resource_type, claim in MAX_CLAIM.items():
            agent.declare_max_need(resource_type, claim)
        agent_ids.append(m.register_agent(agent))
    m.start()

    log = CallbackLog()
    failures = []
    finished = []
    stop_watching = threading.Event()
    snapshots = []

    def agent_loop(agent_id, seed):
        rng = random.Random(seed)
        try:
            for _ in range(ROUNDS):
                order = list(CAPACITY)
                rng.shuffle(order)
                for resource_type in order:
                    quantity = rng.randint(1, MAX_CLAIM[resource_type])
                    status = acquire(m, agent_id, resource_type, quantity, rng.choice(FORMS), log)
                    assert status == pc.Granted, (agent_id, resource_type, status)
                if rng.random() < 0.5:
                    m.release_all_resources(agent_id)
                else:
                    for resource_type, units in m.get_agent(agent_id).current_allocation().items():
                        m.release_resources(agent_id, resource_type, units)
            finished.append(agent_id)
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    def watch():
        try:
            while not stop_watching.is_set():
                snapshot = m.get_snapshot()
                check_snapshot(snapshot)
                snapshots.append(snapshot.pending_requests)
        except BaseException as error:
            failures.append(error)

    watcher = threading.Thread(target=watch)
    workers = [threading.Thread(target=agent_loop, args=(agent_id, agent_id)) for agent_id in agent_ids]
    watcher.start()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(WORK_WAIT)
    stop_watching.set()
    watcher.join(WAIT)

    assert not failures, failures[0]
    assert sorted(finished) == agent_ids and snapshots
    assert all(count == 1 for count in log.told.values()) and log.told
    assert m.pending_request_count() == 0
    final = m.get_snapshot()
    assert final.available_resources == CAPACITY
    assert all(not any(a.allocation.values()) for a in final.agents)
    m.stop()
