// Cost of a granted request_resources + release_resources round trip on a manager of n agents and 8 resource
// types, against a std::counting_semaphore acquire + release of one unit (what a caller would use without
// deadlock avoidance); alone and with 8 threads contending.
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>

#include "pallacorde/resource_manager.hpp"
#include "ratio_report.hpp"

using namespace pallacorde;

namespace {

constexpr ResourceTypeId kTypes = 8;

// Every agent declares 4 units of each type and holds 1; capacity leaves every request grantable at once, so
// each round trip runs one full safety test.
ResourceManager& manager_with(std::size_t agents) {
    static std::mutex mutex;
    static std::map<std::size_t, std::unique_ptr<ResourceManager>> managers;
    std::lock_guard lock(mutex);
    auto& manager = managers[agents];
    if (manager) return *manager;
    manager = std::make_unique<ResourceManager>();
    for (ResourceTypeId type = 0; type < kTypes; ++type) {
        manager->register_resource(
            Resource(type, "type", ResourceCategory::Custom, static_cast<Units>(agents) * 4 + 64));
    }
    for (std::size_t i = 0; i < agents; ++i) {
        Agent agent(0, "agent", PRIORITY_NORMAL);
        for (ResourceTypeId type = 0; type < kTypes; ++type) agent.declare_max_need(type, 4);
        const AgentId id = manager->register_agent(agent);
        for (ResourceTypeId type = 0; type < kTypes; ++type) manager->request_resources(id, type, 1);
    }
    return *manager;
}

void round_trip(benchmark::State& state) {
    ResourceManager& manager = manager_with(static_cast<std::size_t>(state.range(0)));
    // Thread i works as agent i + 1 on type i modulo 8.
    const AgentId agent = static_cast<AgentId>(state.thread_index()) + 1;
    const ResourceTypeId type = static_cast<ResourceTypeId>(state.thread_index()) % kTypes;
    for (auto _ : state) {
        if (manager.request_resources(agent, type, 1) != RequestStatus::Granted) {
            state.SkipWithError("request not granted");
            break;
        }
        manager.release_resources(agent, type, 1);
    }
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
void BM_round_trip_contended(benchmark::State& state) {
    round_trip(state);
}
void BM_semaphore_contended(benchmark::State& state) {
    semaphore_round_trip(state);
}

BENCHMARK(BM_round_trip)->Arg(10)->Arg(100);
BENCHMARK(BM_semaphore)->Arg(10)->Arg(100);
BENCHMARK(BM_round_trip_contended)->Arg(10)->Arg(100)->Threads(8)->UseRealTime();
BENCHMARK(BM_semaphore_contended)->Arg(10)->Arg(100)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return pallacorde::bench::run_with_ratios(
        argc, argv, {{"BM_round_trip", "BM_semaphore"}, {"BM_round_trip_contended", "BM_semaphore_contended"}});
}
