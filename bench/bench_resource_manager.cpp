// The request path at scale, each figure as a ratio against a baseline timed in the same run:
// - a granted request_resources + release_resources round trip on n agents x m types, every other agent holding
//   units of every type, against a std::counting_semaphore acquire + release (what a caller would use without
//   deadlock avoidance);
// - the same round trip by 8 threads at once (each its own agent): wall time per operation against the 1-thread
//   round trip;
// - the process CPU time per round trip while 256 requests wait whose grant stays unsafe (blocking or queued),
//   against one check_hypothetical of that state (both timed in runs of 256).
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pallacorde/resource_manager.hpp"
#include "ratio_report.hpp"

using namespace pallacorde;

namespace {

// Every agent declares 4 units of each type; every other agent holds 1 of each. Capacity leaves every request
// grantable at once.
ResourceManager& manager_with(std::size_t agents, std::size_t types) {
    static std::mutex mutex;
    static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<ResourceManager>> managers;
    std::lock_guard lock(mutex);
    auto& manager = managers[{agents, types}];
    if (manager) return *manager;
    manager = std::make_unique<ResourceManager>();
    for (ResourceTypeId type = 0; type < types; ++type) {
        manager->register_resource(
            Resource(type, "type", ResourceCategory::Custom, static_cast<Units>(agents) * 4 + 64));
    }
    ResourceUnits one_of_each;
    for (ResourceTypeId type = 0; type < types; ++type) one_of_each[type] = 1;
    for (std::size_t i = 0; i < agents; ++i) {
        Agent agent(0, "agent", PRIORITY_NORMAL);
        for (ResourceTypeId type = 0; type < types; ++type) agent.declare_max_need(type, 4);
        const AgentId id = manager->register_agent(agent);
        if (i % 2 == 0) manager->request_resources_batch(id, one_of_each);
    }
    return *manager;
}

void round_trips(benchmark::State& state, ResourceManager& manager, AgentId agent, ResourceTypeId type) {
    for (auto _ : state) {
        if (manager.request_resources(agent, type, 1) != RequestStatus::Granted) {
            state.SkipWithError("request not granted");
            break;
        }
        manager.release_resources(agent, type, 1);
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

BENCHMARK(BM_round_trip)->Apply(sizes);
BENCHMARK(BM_semaphore)->Apply(sizes);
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
// unsafe. Type 2 belongs to one more agent, whose round trips are the releases measured.
struct WaitingScene {
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>();
    AgentId releaser = 0;
    std::vector<AgentId> waiters;
    std::vector<std::thread> blocked;
    std::atomic<int> submitted{0};

    explicit WaitingScene(bool queued) {
        manager->register_resource(Resource(kContested, "contested", ResourceCategory::Custom, kWaiters + 2));
        manager->register_resource(Resource(kSpare, "spare", ResourceCategory::Custom, 1));
        Agent finisher(0, "finisher", PRIORITY_NORMAL);
        finisher.declare_max_need(kContested, 2);
        manager->request_resources(manager->register_agent(finisher), kContested, 1);
        for (int i = 0; i < kWaiters; ++i) {
            Agent waiter(0, "waiter", PRIORITY_NORMAL);
            waiter.declare_max_need(kContested, 3);
            waiters.push_back(manager->register_agent(waiter));
            manager->request_resources(waiters.back(), kContested, 1);
        }
        Agent spare(0, "releaser", PRIORITY_NORMAL);
        spare.declare_max_need(kSpare, 1);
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

}  // namespace

int main(int argc, char** argv) {
    register_contended_runs();
    return pallacorde::bench::run_with_ratios(argc, argv,
                                              {{"BM_round_trip", "BM_semaphore"},
                                               {"BM_round_trip_contended", "BM_round_trip_alone"},
                                               {"BM_round_trip_contended", "BM_semaphore_contended"},
                                               {"BM_release_with_waiters", "BM_check_hypothetical_waiters"}});
}
