// The request path at scale, each figure as a ratio against a baseline timed in the same run:
// - a granted request_resources + release_resources round trip on n agents x m types, every other agent holding
//   units of every type, against a std::counting_semaphore acquire + release (what a caller would use without
//   deadlock avoidance);
// - the same round trip by 8 threads at once (each its own agent): wall time per operation against the 1-thread
//   round trip, and that ratio against the same ratio of a bare std::shared_mutex taken shared, then exclusively;
// - the process CPU time per round trip while 256 requests wait whose grant stays unsafe (blocking or queued),
//   against one check_hypothetical of that state (both timed in runs of 256);
// - the paths that pay for the whole state, on the same n x m managers: a round trip with a monitor set, the
//   adaptive form in each demand mode, batches of 1 to 16 types, a registration whose agent requests before it
//   is deregistered, a snapshot; a release that concerns every waiting request's test; the CPU of an idle process
//   with many requests waiting or one queued; a round trip beside many waiting or queued requests; and how long a
//   release made inside a grant pass takes to reach a queued request it lets go.
// The goals table at the end prints each of these figures with the goal it is held to. Cases that could take long
// today run under a time budget and say when they hit it.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "pallacorde/resource_manager.hpp"
#include "ratio_report.hpp"
#include "round_trip.hpp"

using namespace pallacorde;
using pallacorde::bench::NullMonitor;
using pallacorde::bench::populate;

namespace {

// What distinguishes managers of the same size: the monitor set, or the demand mode of every agent.
enum class Flavor { Plain, NullMonitor, MetricsMonitor, Static, Adaptive, Hybrid };

Config config_of(Flavor flavor) {
    Config config;
    if (flavor == Flavor::Adaptive) config.adaptive.default_demand_mode = DemandMode::Adaptive;
    if (flavor == Flavor::Hybrid) config.adaptive.default_demand_mode = DemandMode::Hybrid;
    return config;
}

// One manager per size and flavor, kept for the whole run.
ResourceManager& manager_with(std::size_t agents, std::size_t types, Flavor flavor = Flavor::Plain) {
    static std::mutex mutex;
    static std::map<std::tuple<std::size_t, std::size_t, Flavor>, std::unique_ptr<ResourceManager>> managers;
    std::lock_guard lock(mutex);
    auto& manager = managers[{agents, types, flavor}];
    if (manager) return *manager;
    manager = std::make_unique<ResourceManager>(config_of(flavor));
    populate(*manager, agents, types);
    if (flavor == Flavor::NullMonitor) manager->set_monitor(std::make_shared<NullMonitor>());
    if (flavor == Flavor::MetricsMonitor) manager->set_monitor(std::make_shared<MetricsMonitor>());
    return *manager;
}

// One request of a unit and its release; false, the run marked failed, when the request is not granted.
bool round_trip_once(benchmark::State& state, ResourceManager& manager, AgentId agent, ResourceTypeId type) {
    if (manager.request_resources(agent, type, 1) != RequestStatus::Granted) {
        state.SkipWithError("request not granted");
        return false;
    }
    manager.release_resources(agent, type, 1);
    return true;
}

void round_trips(benchmark::State& state, ResourceManager& manager, AgentId agent, ResourceTypeId type) {
    for (auto _ : state) {
        if (!round_trip_once(state, manager, agent, type)) break;
    }
}

void round_trip(benchmark::State& state) {
    const auto types = static_cast<std::size_t>(state.range(1));
    // Thread i works as agent i + 1 on type i modulo the number of types.
    round_trips(state, manager_with(static_cast<std::size_t>(state.range(0)), types),
                static_cast<AgentId>(state.thread_index()) + 1,
                static_cast<ResourceTypeId>(state.thread_index()) % types);
}

std::counting_semaphore<>& semaphore() {
    static std::counting_semaphore<> units(1 << 20);
    return units;
}

void semaphore_round_trip(benchmark::State& state) {
    for (auto _ : state) {
        // try_acquire: with units always left it never waits, and libstdc++ 12's blocking acquire can miss a
        // wake-up and hang when threads contend.
        while (!semaphore().try_acquire()) {
        }
        semaphore().release();
    }
}

void BM_round_trip(benchmark::State& state) {
    round_trip(state);
}
void BM_semaphore(benchmark::State& state) {
    semaphore_round_trip(state);
}
void BM_semaphore_contended(benchmark::State& state) {
    semaphore_round_trip(state);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (const int agents : {10, 100, 1000}) {
        for (const int types : {4, 16}) b->Args({agents, types});
    }
}

// Repeated, like every short case the goals compare, since the machine is shared: the fastest repetition counts.
BENCHMARK(BM_round_trip)->Apply(sizes)->Repetitions(3);
BENCHMARK(BM_semaphore)->Apply(sizes)->Repetitions(3);
BENCHMARK(BM_semaphore_contended)->Apply(sizes)->Threads(8)->UseRealTime();

// ---- Releases while requests wait ------------------------------------------------------------------------

constexpr int kWaiters = 256;
constexpr ResourceTypeId kContested = 1;
constexpr ResourceTypeId kSpare = 2;

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Type 1: one agent holds 1 and may ask 1 more; each waiter holds 1 and may ask 2 more; 1 unit is free. The state
// is safe, but a unit more for any waiter leaves the first agent unable to finish, so every waiter's grant stays
// unsafe. Type 2 belongs to one more agent, whose round trips are the releases measured. When that agent also
// claims a unit of type 1 it cannot finish in any waiter's test either, so each of its releases concerns them all,
// though it can grant none of them.
struct WaitingScene {
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>();
    AgentId releaser = 0;
    std::vector<AgentId> waiters;
    std::vector<std::thread> blocked;
    std::atomic<int> submitted{0};

    explicit WaitingScene(bool queued, int count = kWaiters, bool releaser_stuck = false) {
        manager->register_resource(Resource(kContested, "contested", ResourceCategory::Custom, count + 2));
        manager->register_resource(Resource(kSpare, "spare", ResourceCategory::Custom, 1));
        Agent finisher(0, "finisher", PRIORITY_NORMAL);
        finisher.declare_max_need(kContested, 2);
        manager->request_resources(manager->register_agent(finisher), kContested, 1);
        for (int i = 0; i < count; ++i) {
            Agent waiter(0, "waiter", PRIORITY_NORMAL);
            waiter.declare_max_need(kContested, 3);
            waiters.push_back(manager->register_agent(waiter));
            manager->request_resources(waiters.back(), kContested, 1);
        }
        Agent spare(0, "releaser", PRIORITY_NORMAL);
        spare.declare_max_need(kSpare, 1);
        if (releaser_stuck) spare.declare_max_need(kContested, 1);
        releaser = manager->register_agent(spare);
        manager->start();
        for (const AgentId waiter : waiters) {
            if (queued) {
                manager->request_resources_callback(waiter, kContested, 1, nullptr);
                continue;
            }
            blocked.emplace_back([this, waiter] {
                ++submitted;
                manager->request_resources(waiter, kContested, 1, std::chrono::hours(1));
            });
        }
        while (submitted.load() < static_cast<int>(blocked.size())) std::this_thread::yield();
        // Lets every waiter reach its first wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~WaitingScene() {
        manager->stop();  // the waiters' unsafe retries are denied
        for (auto& thread : blocked) thread.join();
    }

    SafetyCheckInput input() const {
        SafetyCheckInput state;
        for (const Resource& resource : manager->get_all_resources()) {
            state.total[resource.id()] = resource.total_capacity();
            state.available[resource.id()] = resource.available();
        }
        for (const Agent& agent : manager->get_all_agents()) {
            state.allocation[agent.id()] = agent.current_allocation();
            state.max_need[agent.id()] = agent.max_needs();
        }
        return state;
    }
};

// Reading the process's CPU time costs about as much as a check with this many threads, so each iteration times
// a run of operations, subject and baseline alike.
constexpr int kPerIteration = 256;

template <typename Operation>
void time_process_cpu(benchmark::State& state, Operation operation) {
    for (auto _ : state) {
        const double started = process_cpu_seconds();
        for (int i = 0; i < kPerIteration; ++i) operation();
        state.SetIterationTime(process_cpu_seconds() - started);
    }
}

void BM_release_with_waiters(benchmark::State& state) {
    WaitingScene scene(state.range(0) == 1);
    time_process_cpu(state, [&] {
        scene.manager->request_resources(scene.releaser, kSpare, 1);
        scene.manager->release_resources(scene.releaser, kSpare, 1);
    });
}

void BM_check_hypothetical_waiters(benchmark::State& state) {
    WaitingScene scene(false);
    const SafetyCheckInput input = scene.input();
    scene.manager->stop();
    SafetyChecker checker;
    time_process_cpu(state, [&] {
        benchmark::DoNotOptimize(checker.check_hypothetical(input, scene.waiters.front(), kContested, 1));
    });
}

// Argument 0: blocking waiters; 1: queued requests.
BENCHMARK(BM_release_with_waiters)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_check_hypothetical_waiters)->Arg(0)->Arg(1)->UseManualTime();

// ---- Paths that pay for the whole state --------------------------------------------------------------------

constexpr int kGrowthTypes = 16;

void growth_sizes(benchmark::internal::Benchmark* b) {
    for (const int agents : {100, 1000}) b->Args({agents, kGrowthTypes});
}

// A round trip of agent 1 on type 0 with a monitor set that does nothing (0) or counts (1).
void BM_round_trip_monitored(benchmark::State& state) {
    const Flavor flavor = state.range(2) == 0 ? Flavor::NullMonitor : Flavor::MetricsMonitor;
    round_trips(state, manager_with(static_cast<std::size_t>(state.range(0)), kGrowthTypes, flavor), 1, 0);
}
BENCHMARK(BM_round_trip_monitored)->ArgsProduct({{100, 1000}, {kGrowthTypes}, {0, 1}})->Repetitions(3);

// The floor of a monitored round trip: the round trip without a monitor, then the steps each of its four events
// cannot do without, bare (its timestamp read, a reference to the monitor taken from where a replacement may swap
// it, the call).
void BM_round_trip_and_bare_events(benchmark::State& state) {
    ResourceManager& manager = manager_with(static_cast<std::size_t>(state.range(0)), kGrowthTypes);
    const std::atomic<std::shared_ptr<Monitor>> slot{std::make_shared<NullMonitor>()};
    MonitorEvent event;
    for (auto _ : state) {
        if (!round_trip_once(state, manager, 1, 0)) break;
        for (int delivered = 0; delivered < 4; ++delivered) {
            event.timestamp = Clock::now();
            slot.load(std::memory_order_acquire)->on_event(event);
        }
    }
}
BENCHMARK(BM_round_trip_and_bare_events)->Args({100, kGrowthTypes})->Repetitions(3);

// An adaptive request and its release, every agent in the demand mode of the argument (0 Static, 1 Adaptive,
// 2 Hybrid).
void BM_adaptive_round_trip(benchmark::State& state) {
    static constexpr Flavor kFlavors[] = {Flavor::Static, Flavor::Adaptive, Flavor::Hybrid};
    ResourceManager& manager =
        manager_with(static_cast<std::size_t>(state.range(0)), kGrowthTypes, kFlavors[state.range(2)]);
    for (auto _ : state) {
        if (manager.request_resources_adaptive(1, 0, 1) != RequestStatus::Granted) {
            state.SkipWithError("adaptive request not granted");
            break;
        }
        manager.release_resources(1, 0, 1);
    }
}
BENCHMARK(BM_adaptive_round_trip)->ArgsProduct({{100, 1000}, {kGrowthTypes}, {0, 1, 2}})->Repetitions(3);

// A batch of one unit of each of the first k types, and the k releases.
void BM_batch_round_trip(benchmark::State& state) {
    ResourceManager& manager = manager_with(static_cast<std::size_t>(state.range(0)), kGrowthTypes);
    ResourceUnits batch;
    for (ResourceTypeId type = 0; type < static_cast<ResourceTypeId>(state.range(2)); ++type) batch[type] = 1;
    for (auto _ : state) {
        if (manager.request_resources_batch(1, batch) != RequestStatus::Granted) {
            state.SkipWithError("batch not granted");
            break;
        }
        for (const auto& [type, quantity] : batch) manager.release_resources(1, type, quantity);
    }
}
BENCHMARK(BM_batch_round_trip)->ArgsProduct({{100, 1000}, {kGrowthTypes}, {1, 4, 16}})->Repetitions(3);

// A new agent declaring 4 of every type registered and deregistered, making its first request between (1) or not
// (0).
void BM_registration(benchmark::State& state) {
    ResourceManager& manager = manager_with(static_cast<std::size_t>(state.range(0)), kGrowthTypes);
    Agent newcomer(0, "newcomer", PRIORITY_NORMAL);
    for (ResourceTypeId type = 0; type < kGrowthTypes; ++type) newcomer.declare_max_need(type, 4);
    const bool requests = state.range(2) == 1;
    for (auto _ : state) {
        const AgentId id = manager.register_agent(newcomer);
        if (requests && manager.request_resources(id, 0, 1) != RequestStatus::Granted) {
            state.SkipWithError("first request not granted");
            break;
        }
        manager.deregister_agent(id);
    }
}
BENCHMARK(BM_registration)->ArgsProduct({{100, 1000}, {kGrowthTypes}, {0, 1}})->Repetitions(3);

void BM_snapshot(benchmark::State& state) {
    ResourceManager& manager = manager_with(static_cast<std::size_t>(state.range(0)), kGrowthTypes);
    for (auto _ : state) benchmark::DoNotOptimize(manager.get_snapshot());
}
// The floor of a snapshot: one flat copy of n x m cells.
void BM_flat_copy(benchmark::State& state) {
    const std::vector<Units> cells(static_cast<std::size_t>(state.range(0) * state.range(1)), 1);
    for (auto _ : state) {
        std::vector<Units> copy = cells;
        benchmark::DoNotOptimize(copy.data());
    }
}
// The floor of a snapshot's result type: a copy of a snapshot of the same manager, its hash maps and agent
// names included, without taking it.
void BM_snapshot_copy(benchmark::State& state) {
    const SystemSnapshot taken = manager_with(static_cast<std::size_t>(state.range(0)), kGrowthTypes).get_snapshot();
    for (auto _ : state) {
        SystemSnapshot copy = taken;
        benchmark::DoNotOptimize(copy.agents.data());
    }
}
BENCHMARK(BM_snapshot)->Apply(growth_sizes)->Repetitions(3);
BENCHMARK(BM_flat_copy)->Apply(growth_sizes)->Repetitions(3);
BENCHMARK(BM_snapshot_copy)->Apply(growth_sizes)->Repetitions(3);

// The floor of the round trip's lock: a bare reader-writer lock taken shared, then exclusively.
std::shared_mutex& bare_lock() {
    static std::shared_mutex lock;
    return lock;
}
void BM_shared_mutex(benchmark::State& state) {
    for (auto _ : state) {
        bare_lock().lock_shared();
        bare_lock().unlock_shared();
        bare_lock().lock();
        bare_lock().unlock();
    }
}
BENCHMARK(BM_shared_mutex)->Threads(1)->UseRealTime();
BENCHMARK(BM_shared_mutex)->Threads(8)->UseRealTime();

// ---- Bounded runs ------------------------------------------------------------------------------------------

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One iteration that runs `operation` up to `count` times, stopping once `budget` of wall time has passed; its
// time is `clock`'s per operation. Reports how many ran and whether the budget cut the run short ("capped").
template <typename ClockReading, typename Operation>
void per_operation(benchmark::State& state, int count, double budget, ClockReading clock, Operation operation) {
    for (auto _ : state) {
        const double wall_start = wall_seconds();
        const double start = clock();
        int done = 0;
        while (done < count && wall_seconds() - wall_start < budget) {
            operation();
            ++done;
        }
        state.SetIterationTime((clock() - start) / std::max(done, 1));
        state.counters["operations"] = done;
        state.counters["capped"] = done < count ? 1 : 0;
    }
}

// ---- Releases that concern every waiting request -------------------------------------------------------------

constexpr double kReleaseBudget = 10.0;

void BM_release_to_stuck_waiters(benchmark::State& state) {
    WaitingScene scene(false, static_cast<int>(state.range(0)), true);
    per_operation(state, kPerIteration, kReleaseBudget, process_cpu_seconds, [&] {
        scene.manager->request_resources(scene.releaser, kSpare, 1);
        scene.manager->release_resources(scene.releaser, kSpare, 1);
    });
}

void BM_check_hypothetical_stuck_waiters(benchmark::State& state) {
    WaitingScene scene(false, static_cast<int>(state.range(0)), true);
    const SafetyCheckInput input = scene.input();
    scene.manager->stop();
    SafetyChecker checker;
    per_operation(state, kPerIteration, kReleaseBudget, process_cpu_seconds, [&] {
        benchmark::DoNotOptimize(checker.check_hypothetical(input, scene.waiters.front(), kContested, 1));
    });
}
BENCHMARK(BM_release_to_stuck_waiters)->Arg(16)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime();
BENCHMARK(BM_check_hypothetical_stuck_waiters)->Arg(16)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime();

// ---- Idle processes ----------------------------------------------------------------------------------------

constexpr ResourceTypeId kScarce = 1000;
constexpr ResourceTypeId kWorkType = 1001;
constexpr auto kForever = std::chrono::hours(1);

// Requests that wait for units nobody releases: the agents of a manager of `agents` x 16 types (as manager_with
// builds them, first agent excepted) ask for a type whose units one more agent holds, blocking (a thread each),
// asynchronously, or queued, with the manager running. One more agent makes round trips on a type of its own.
// The waiters are let go by releasing the held units.
struct IdleScene {
    enum Form { Blocking, Async, Queued };

    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>();
    AgentId holder = 0;
    AgentId worker = 0;
    std::vector<std::thread> blocked;
    std::vector<std::future<RequestStatus>> futures;
    std::atomic<int> submitted{0};

    IdleScene(std::size_t agents, std::size_t waiting, Form form) {
        populate(*manager, agents, kGrowthTypes);
        const auto units = static_cast<Units>(std::max<std::size_t>(waiting, 1));
        manager->register_resource(Resource(kScarce, "scarce", ResourceCategory::Custom, units));
        manager->register_resource(Resource(kWorkType, "work", ResourceCategory::Custom, 64));
        Agent keeper(0, "holder", PRIORITY_NORMAL);
        keeper.declare_max_need(kScarce, units);
        holder = manager->register_agent(keeper);
        manager->request_resources(holder, kScarce, units);
        Agent busy(0, "worker", PRIORITY_NORMAL);
        busy.declare_max_need(kWorkType, 4);
        worker = manager->register_agent(busy);
        manager->start();
        for (std::size_t i = 0; i < waiting; ++i) {
            const AgentId agent = static_cast<AgentId>(i % (agents - 1)) + 2;  // agents 2 to n
            if (form == Queued) {
                manager->request_resources_callback(agent, kScarce, 1, nullptr);
            } else if (form == Async) {
                futures.push_back(manager->request_resources_async(agent, kScarce, 1, kForever));
            } else {
                blocked.emplace_back([this, agent] {
                    ++submitted;
                    manager->request_resources(agent, kScarce, 1, kForever);
                });
            }
        }
        while (submitted.load() < static_cast<int>(blocked.size())) std::this_thread::yield();
        // Lets every waiter reach its first wait, and the queue-processing thread try every queued request.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~IdleScene() {
        manager->release_all_resources(holder);
        for (auto& thread : blocked) thread.join();
        for (auto& future : futures) future.wait();
        manager->stop();
    }
};

constexpr double kIdleInterval = 1.0;

// The CPU the whole process uses over a second of wall time while nothing happens: cores.
void idle_cores(benchmark::State& state) {
    for (auto _ : state) {
        const double wall_start = wall_seconds();
        const double cpu_start = process_cpu_seconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(kIdleInterval));
        const double wall = wall_seconds() - wall_start;
        state.SetIterationTime(wall);
        state.counters["cores"] = (process_cpu_seconds() - cpu_start) / wall;
    }
}

// The floor of waiting requests that each wake every poll interval: as many threads, each in a loop of timed waits
// of 10 ms (the default processor_poll_interval) on a condition variable of its own, doing nothing else.
void BM_idle_cpu_poll_floor(benchmark::State& state) {
    struct Poller {
        std::mutex mutex;
        std::condition_variable cv;
    };
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<Poller>> pollers;
    std::vector<std::thread> threads;
    for (int i = 0; i < state.range(0); ++i) {
        Poller& poller = *pollers.emplace_back(std::make_unique<Poller>());
        threads.emplace_back([&poller, &stopping] {
            std::unique_lock lock(poller.mutex);
            while (!stopping.load()) poller.cv.wait_for(lock, std::chrono::milliseconds(10));
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every thread is in its loop
    idle_cores(state);
    stopping = true;
    for (auto& thread : threads) thread.join();
}
BENCHMARK(BM_idle_cpu_poll_floor)->Arg(1024)->Arg(1000)->Iterations(1)->UseManualTime();

// Arguments: agents, waiting requests, form (0 blocking, 1 asynchronous, 2 queued).
void BM_idle_cpu(benchmark::State& state) {
    IdleScene scene(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                    static_cast<IdleScene::Form>(state.range(2)));
    idle_cores(state);
}
BENCHMARK(BM_idle_cpu)
    ->Args({1000, 1024, IdleScene::Blocking})
    ->Args({1000, 1000, IdleScene::Async})
    ->Args({1000, 1, IdleScene::Queued})
    ->Args({10000, 1, IdleScene::Queued})
    ->Iterations(1)
    ->UseManualTime();

constexpr double kRoundTripBudget = 3.0;
// Enough round trips to span several passes of the queue-processing thread (one per poll interval, 10 ms), so
// that what a pass costs beside them shows.
constexpr int kBoundedRoundTrips = 100000;

// Arguments as BM_idle_cpu: the worker's round trips meanwhile, wall time per round trip.
void BM_round_trip_beside(benchmark::State& state) {
    IdleScene scene(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                    static_cast<IdleScene::Form>(state.range(2)));
    per_operation(state, kBoundedRoundTrips, kRoundTripBudget, wall_seconds, [&] {
        scene.manager->request_resources(scene.worker, kWorkType, 1);
        scene.manager->release_resources(scene.worker, kWorkType, 1);
    });
}
BENCHMARK(BM_round_trip_beside)
    ->Args({1000, 0, IdleScene::Blocking})
    ->Args({1000, 1, IdleScene::Queued})
    ->Args({10000, 0, IdleScene::Blocking})
    ->Args({10000, 1, IdleScene::Queued})
    ->Args({1000, 1024, IdleScene::Blocking})
    ->Args({1000, 4096, IdleScene::Queued})
    ->Args({1000, 10000, IdleScene::Queued})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime();

// ---- Deregistrations beside waiting requests -------------------------------------------------------------

constexpr int kDeregistered = 16;

// Argument: how many requests stay waiting for units nobody releases. The agents of as many more waiting
// requests, one each, are deregistered one after the other, each ending its own request: wall time per
// deregistration.
void BM_deregistration_beside(benchmark::State& state) {
    const auto staying = static_cast<std::size_t>(state.range(0));
    IdleScene scene(2 * (staying + kDeregistered), staying + kDeregistered, IdleScene::Blocking);
    AgentId next = 2;  // the agent of the first waiting request
    per_operation(state, kDeregistered, kRoundTripBudget, wall_seconds,
                  [&] { scene.manager->deregister_agent(next++); });
}
BENCHMARK(BM_deregistration_beside)->Arg(16)->Arg(1024)->Iterations(1)->Repetitions(3)->UseManualTime();

// ---- A release made inside a grant pass --------------------------------------------------------------------

constexpr auto kLongPoll = std::chrono::seconds(1);
constexpr int kLatencyRuns = 3;

// The one unit of type 1 is held; one queued request waits for it. Returns the time from the holder's release to
// the waiting request's Granted. `from_pass`: the release is made by the callback of a second queued request,
// granted in the same pass after the first was tried; otherwise from this thread while the processor waits.
double release_to_grant_seconds(bool from_pass) {
    Config config;
    config.processor_poll_interval = kLongPoll;
    ResourceManager manager(config);
    manager.register_resource(Resource(1, "held", ResourceCategory::Custom, 1));
    manager.register_resource(Resource(2, "free", ResourceCategory::Custom, 1));
    const auto agent = [&](ResourceTypeId type) {
        Agent declared(0, "agent", PRIORITY_NORMAL);
        declared.declare_max_need(type, 1);
        return manager.register_agent(declared);
    };
    const AgentId holder = agent(1);
    const AgentId waiting = agent(1);
    const AgentId releasing = agent(2);
    manager.request_resources(holder, 1, 1);
    std::atomic<double> released{0.0};
    std::promise<double> granted;
    auto granted_at = granted.get_future();
    manager.request_resources_callback(waiting, 1, 1, [&](RequestId, RequestStatus status) {
        if (status == RequestStatus::Granted) granted.set_value(wall_seconds());
    });
    if (from_pass) {
        manager.request_resources_callback(releasing, 2, 1, [&](RequestId, RequestStatus status) {
            if (status != RequestStatus::Granted) return;
            released = wall_seconds();
            manager.release_resources(holder, 1, 1);
        });
    }
    manager.start();
    if (!from_pass) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first pass is over
        released = wall_seconds();
        manager.release_resources(holder, 1, 1);
    }
    const bool told = granted_at.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    manager.stop();
    return told ? granted_at.get() - released.load() : 10.0;
}

void BM_release_to_grant(benchmark::State& state) {
    for (auto _ : state) {
        double total = 0.0;
        for (int run = 0; run < kLatencyRuns; ++run) total += release_to_grant_seconds(state.range(0) == 1);
        state.SetIterationTime(total / kLatencyRuns);
    }
}
// Argument 0: released while the processor waits; 1: released inside its pass.
BENCHMARK(BM_release_to_grant)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime();

// Each contended run right after its 1-thread baseline, registered under the contended run's name so that the
// ratio lines pair them.
void register_contended_runs() {
    for (const int agents : {10, 100, 1000}) {
        for (const int types : {4, 16}) {
            const std::string name =
                "BM_round_trip_alone/" + std::to_string(agents) + "/" + std::to_string(types) + "/real_time/threads:8";
            benchmark::RegisterBenchmark(name.c_str(), [agents, types](benchmark::State& state) {
                round_trips(state, manager_with(static_cast<std::size_t>(agents), static_cast<std::size_t>(types)), 1,
                            0);
            });
            benchmark::RegisterBenchmark("BM_round_trip_contended", round_trip)
                ->Args({agents, types})
                ->Threads(8)
                ->UseRealTime();
        }
    }
}

// The goals each figure is held to, read from the runs above.
std::vector<bench::Goal> goals() {
    using bench::counter_goal;
    using bench::counter_ratio_goal;
    using bench::growth_goal;
    using bench::ratio_goal;
    std::vector<bench::Goal> goals;
    const std::string types = "/" + std::to_string(kGrowthTypes);
    const auto at = [&](const std::string& family, int agents, const std::string& rest = "") {
        return family + "/" + std::to_string(agents) + types + rest;
    };
    for (const auto& [kind, name] : {std::pair{0, "a monitor that does nothing"}, std::pair{1, "MetricsMonitor"}}) {
        const std::string rest = "/" + std::to_string(kind);
        for (const int agents : {100, 1000}) {
            goals.push_back(ratio_goal(
                std::string("round trip with ") + name + " / without a monitor, " + std::to_string(agents) + " agents",
                at("BM_round_trip_monitored", agents, rest), at("BM_round_trip", agents), "<= 2x"));
        }
        goals.push_back(ratio_goal(
            std::string("round trip with ") + name + " / the round trip and its four events' bare steps, 100 agents",
            at("BM_round_trip_monitored", 100, rest), at("BM_round_trip_and_bare_events", 100), "(1x: at the floor)"));
        goals.push_back(growth_goal(std::string("round trip with ") + name + ", growth",
                                    at("BM_round_trip_monitored", 100, rest), at("BM_round_trip_monitored", 1000, rest),
                                    "<= 1.3x"));
    }
    goals.push_back(ratio_goal("the round trip and its four events' bare steps / without a monitor, 100 agents",
                               at("BM_round_trip_and_bare_events", 100), at("BM_round_trip", 100),
                               "(the floor of the 2x above)"));
    for (const auto& [mode, name, goal] :
         {std::tuple{0, "Static", "<= 1.5x"}, std::tuple{1, "Adaptive", "<= 5x"}, std::tuple{2, "Hybrid", "<= 5x"}}) {
        const std::string rest = "/" + std::to_string(mode);
        for (const int agents : {100, 1000}) {
            goals.push_back(ratio_goal(std::string("adaptive round trip, ") + name + " mode / request_resources, " +
                                           std::to_string(agents) + " agents",
                                       at("BM_adaptive_round_trip", agents, rest), at("BM_round_trip", agents), goal));
        }
        goals.push_back(growth_goal(std::string("adaptive round trip, ") + name + " mode, growth",
                                    at("BM_adaptive_round_trip", 100, rest), at("BM_adaptive_round_trip", 1000, rest),
                                    "<= 1.5x"));
    }
    for (const int k : {1, 4, 16}) {
        const std::string rest = "/" + std::to_string(k);
        for (const int agents : {100, 1000}) {
            goals.push_back(ratio_goal("batch of " + std::to_string(k) + " type(s) + releases / one round trip, " +
                                           std::to_string(agents) + " agents",
                                       at("BM_batch_round_trip", agents, rest), at("BM_round_trip", agents),
                                       "<= " + std::to_string(k == 1 ? 3 : k + 2) + "x"));
        }
        goals.push_back(growth_goal("batch of " + std::to_string(k) + " type(s), growth",
                                    at("BM_batch_round_trip", 100, rest), at("BM_batch_round_trip", 1000, rest),
                                    "<= 1.5x"));
    }
    for (const int agents : {100, 1000}) {
        goals.push_back(ratio_goal(
            "register + first request + deregister / register + deregister, " + std::to_string(agents) + " agents",
            at("BM_registration", agents, "/1"), at("BM_registration", agents, "/0"), "<= 2x"));
    }
    goals.push_back(growth_goal("register + first request + deregister, growth", at("BM_registration", 100, "/1"),
                                at("BM_registration", 1000, "/1"), "<= 1.5x"));
    for (const int waiters : {16, 256, 1024}) {
        const std::string rest = "/" + std::to_string(waiters) + "/iterations:1/manual_time";
        goals.push_back(ratio_goal("release concerning " + std::to_string(waiters) +
                                       " unsafe waiters, granting none / check_hypothetical (CPU)",
                                   "BM_release_to_stuck_waiters" + rest, "BM_check_hypothetical_stuck_waiters" + rest,
                                   "<= 10x"));
    }
    const std::string idle = "/iterations:1/manual_time";
    goals.push_back(counter_goal("idle CPU, 1,024 blocking requests waiting for units nobody releases",
                                 "BM_idle_cpu/1000/1024/0" + idle, "cores", " cores", "<= 0.1 core"));
    goals.push_back(counter_goal("idle CPU, 1,000 asynchronous requests waiting likewise",
                                 "BM_idle_cpu/1000/1000/1" + idle, "cores", " cores", "<= 0.1 core"));
    for (const auto& [label, run, floor] :
         {std::tuple{"1,024 blocking", "BM_idle_cpu/1000/1024/0", "BM_idle_cpu_poll_floor/1024"},
          std::tuple{"1,000 asynchronous", "BM_idle_cpu/1000/1000/1", "BM_idle_cpu_poll_floor/1000"}}) {
        goals.push_back(counter_ratio_goal(
            std::string("idle CPU, ") + label + " requests / as many threads only waking every 10 ms", run + idle,
            floor + idle, "cores", "the floor the poll interval sets"));
    }
    goals.push_back(ratio_goal("round trip beside 1,024 waiting requests / beside none",
                               "BM_round_trip_beside/1000/1024/0" + idle, "BM_round_trip_beside/1000/0/0" + idle,
                               "<= 3x"));
    for (const int queued : {4096, 10000}) {
        goals.push_back(ratio_goal("round trip beside " + std::to_string(queued) + " queued requests / beside none",
                                   "BM_round_trip_beside/1000/" + std::to_string(queued) + "/2" + idle,
                                   "BM_round_trip_beside/1000/0/0" + idle, "<= 2x"));
    }
    for (const int agents : {1000, 10000}) {
        const std::string at_size = "BM_round_trip_beside/" + std::to_string(agents);
        goals.push_back(ratio_goal("round trip beside one queued request that cannot be granted / beside none, " +
                                       std::to_string(agents) + " agents",
                                   at_size + "/1/2" + idle, at_size + "/0/0" + idle, "<= 1.5x"));
    }
    goals.push_back(ratio_goal("one deregistration beside 1,024 waiting requests / beside 16",
                               "BM_deregistration_beside/1024" + idle, "BM_deregistration_beside/16" + idle, "<= 2x"));
    for (const int agents : {1000, 10000}) {
        goals.push_back(
            counter_goal("idle CPU, one queued request that cannot be granted, " + std::to_string(agents) + " agents",
                         "BM_idle_cpu/" + std::to_string(agents) + "/1/2" + idle, "cores", " cores", "<= 0.05 core"));
    }
    for (const int agents : {100, 1000}) {
        goals.push_back(
            ratio_goal("get_snapshot / a flat copy of the n x m cells, " + std::to_string(agents) + " agents",
                       at("BM_snapshot", agents), at("BM_flat_copy", agents), "<= 20x"));
        goals.push_back(
            ratio_goal("get_snapshot / a copy of the snapshot it returns, " + std::to_string(agents) + " agents",
                       at("BM_snapshot", agents), at("BM_snapshot_copy", agents), "<= 1.2x"));
    }
    goals.push_back(bench::ratio_of_ratios_goal(
        "8-thread round trip / 1 thread, against the same of a bare shared_mutex, 1000 agents",
        at("BM_round_trip_contended", 1000, "/real_time/threads:8"),
        at("BM_round_trip_alone", 1000, "/real_time/threads:8"), "BM_shared_mutex/real_time/threads:8",
        "BM_shared_mutex/real_time/threads:1", "<= 1.2x"));
    goals.push_back(ratio_goal("release inside a grant pass to the grant it allows / release while the processor waits",
                               "BM_release_to_grant/1" + idle, "BM_release_to_grant/0" + idle,
                               "no wait for the next poll (1 s here): <= 2x"));
    return goals;
}

}  // namespace

// Builds every kept manager before any case runs: one built later is laid out in a heap that the cases before it
// (hundreds of threads, thousands of requests) left scattered, and its round trips ran up to 1.5x slower for that
// alone.
void build_kept_managers() {
    for (const int agents : {10, 100, 1000}) {
        for (const int types : {4, 16}) manager_with(static_cast<std::size_t>(agents), static_cast<std::size_t>(types));
    }
    for (const int agents : {100, 1000}) {
        for (const Flavor flavor :
             {Flavor::NullMonitor, Flavor::MetricsMonitor, Flavor::Static, Flavor::Adaptive, Flavor::Hybrid}) {
            manager_with(static_cast<std::size_t>(agents), kGrowthTypes, flavor);
        }
    }
}

int main(int argc, char** argv) {
    build_kept_managers();
    register_contended_runs();
    return pallacorde::bench::run_with_ratios(argc, argv,
                                              {{"BM_round_trip", "BM_semaphore"},
                                               {"BM_round_trip_contended", "BM_round_trip_alone"},
                                               {"BM_round_trip_contended", "BM_semaphore_contended"},
                                               {"BM_release_with_waiters", "BM_check_hypothetical_waiters"}},
                                              goals());
}
