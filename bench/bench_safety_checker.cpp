// Cost of the Banker's test against the floor of copying its input, on n agents and m resource types; how the
// worst case (one agent finishes per pass) grows with n, next to how a bare walk over its input grows; and the
// time and peak memory of a sparse input.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "pallacorde/safety_checker.hpp"
#include "ratio_report.hpp"

using namespace pallacorde;

// Every allocation of the process is counted, so that the peak of one check can be read.
namespace {

std::atomic<std::size_t> allocated_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted_allocation(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    const std::size_t now = allocated_bytes += malloc_usable_size(block);
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return block;
}

void counted_release(void* block) noexcept {
    if (block == nullptr) return;
    allocated_bytes -= malloc_usable_size(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    return counted_allocation(size);
}
void* operator new[](std::size_t size) {
    return counted_allocation(size);
}
void operator delete(void* block) noexcept {
    counted_release(block);
}
void operator delete[](void* block) noexcept {
    counted_release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    counted_release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    counted_release(block);
}

namespace {

// Every agent holds 0..3 units and needs at most 3 more; at least 3 of each type are free: all finish at once.
SafetyCheckInput random_safe_state(std::size_t agents, std::size_t types) {
    std::mt19937_64 rng(agents * 31 + types);
    std::uniform_int_distribution<Units> small(0, 3);
    SafetyCheckInput input;
    for (ResourceTypeId r = 0; r < types; ++r) {
        input.available[r] = 3 + small(rng);
        input.total[r] = input.available[r];
    }
    for (AgentId a = 1; a <= agents; ++a) {
        for (ResourceTypeId r = 0; r < types; ++r) {
            const Units held = small(rng);
            input.allocation[a][r] = held;
            input.max_need[a][r] = held + small(rng);
            input.total[r] += held;
        }
    }
    return input;
}

// A chain on type 0 against the checker's visiting order (ascending id): each pass lets exactly one agent finish.
SafetyCheckInput one_per_pass_state(std::size_t agents, std::size_t types) {
    SafetyCheckInput input;
    for (ResourceTypeId r = 0; r < types; ++r) {
        input.available[r] = 1;
        input.total[r] = 1 + static_cast<Units>(agents);
    }
    for (AgentId agent = 1; agent <= agents; ++agent) {
        for (ResourceTypeId r = 0; r < types; ++r) {
            input.allocation[agent][r] = 1;
            input.max_need[agent][r] = 1;
        }
        input.max_need[agent][0] = 2 + static_cast<Units>(agents - agent);
    }
    return input;
}

// Agent i claims 2 units of type i and holds 1 of them; one unit of each type is free.
SafetyCheckInput sparse_state(std::size_t agents_and_types) {
    SafetyCheckInput input;
    for (ResourceTypeId r = 0; r < agents_and_types; ++r) {
        input.total[r] = 2;
        input.available[r] = 1;
        input.max_need[r + 1][r] = 2;
        input.allocation[r + 1][r] = 1;
    }
    return input;
}

SafetyCheckInput state_for(const benchmark::State& state, bool worst) {
    const auto agents = static_cast<std::size_t>(state.range(0));
    const auto types = static_cast<std::size_t>(state.range(1));
    return worst ? one_per_pass_state(agents, types) : random_safe_state(agents, types);
}

void copy_input(benchmark::State& state, bool worst) {
    const SafetyCheckInput input = state_for(state, worst);
    for (auto _ : state) {
        SafetyCheckInput copy = input;
        benchmark::DoNotOptimize(copy);
    }
}

void check_safety(benchmark::State& state, bool worst) {
    const SafetyCheckInput input = state_for(state, worst);
    const SafetyChecker checker;
    if (!checker.check_safety(input).is_safe) state.SkipWithError("state is not safe");
    for (auto _ : state) {
        benchmark::DoNotOptimize(checker.check_safety(input));
    }
}

void check_hypothetical(benchmark::State& state, bool worst) {
    const SafetyCheckInput input = state_for(state, worst);
    const SafetyChecker checker;
    const AgentId agent = input.max_need.begin()->first;
    for (auto _ : state) {
        benchmark::DoNotOptimize(checker.check_hypothetical(input, agent, 1, 0));
    }
}

// The worst case at a fixed number of agents, so that two sizes can be compared as a ratio.
void check_one_per_pass_at(benchmark::State& state, std::size_t agents) {
    const SafetyCheckInput input = one_per_pass_state(agents, static_cast<std::size_t>(state.range(0)));
    const SafetyChecker checker;
    if (!checker.check_safety(input).is_safe) state.SkipWithError("state is not safe");
    for (auto _ : state) {
        benchmark::DoNotOptimize(checker.check_safety(input));
    }
}

// The floor of the worst case: one walk over every entry of the input's maps, with no check at all.
void read_one_per_pass_at(benchmark::State& state, std::size_t agents) {
    const SafetyCheckInput input = one_per_pass_state(agents, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Units sum = 0;
        for (const AgentResourceUnits* map : {&input.max_need, &input.allocation}) {
            for (const auto& [agent, units] : *map) {
                for (const auto& [resource, value] : units) sum += value;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}

void copy_sparse_input(benchmark::State& state) {
    const SafetyCheckInput input = sparse_state(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        SafetyCheckInput copy = input;
        benchmark::DoNotOptimize(copy);
    }
}

// Reports the bytes one check holds at its peak beyond what was allocated before it.
void check_sparse(benchmark::State& state) {
    const SafetyCheckInput input = sparse_state(static_cast<std::size_t>(state.range(0)));
    const SafetyChecker checker;
    const std::size_t before = allocated_bytes.load();
    peak_bytes = before;
    if (!checker.check_safety(input).is_safe) state.SkipWithError("state is not safe");
    const double peak_megabytes = static_cast<double>(peak_bytes.load() - before) / (1024.0 * 1024.0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(checker.check_safety(input));
    }
    state.counters["peak_MB"] = peak_megabytes;
}

void sizes(benchmark::internal::Benchmark* b) {
    for (const int agents : {10, 100, 1000}) {
        for (const int types : {4, 16}) b->Args({agents, types});
    }
}

BENCHMARK_CAPTURE(copy_input, random, false)->Apply(sizes);
BENCHMARK_CAPTURE(check_safety, random, false)->Apply(sizes);
BENCHMARK_CAPTURE(check_hypothetical, random, false)->Apply(sizes);
BENCHMARK_CAPTURE(copy_input, one_per_pass, true)->Apply(sizes);
BENCHMARK_CAPTURE(check_safety, one_per_pass, true)->Apply(sizes);
BENCHMARK_CAPTURE(check_hypothetical, one_per_pass, true)->Apply(sizes);
BENCHMARK_CAPTURE(check_one_per_pass_at, n500, 500)->Arg(16);
BENCHMARK_CAPTURE(check_one_per_pass_at, n2000, 2000)->Arg(16);
BENCHMARK_CAPTURE(read_one_per_pass_at, n500, 500)->Arg(16);
BENCHMARK_CAPTURE(read_one_per_pass_at, n2000, 2000)->Arg(16);
BENCHMARK(copy_sparse_input)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(check_sparse)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return pallacorde::bench::run_with_ratios(argc, argv,
                                              {{"check_safety/random", "copy_input/random"},
                                               {"check_hypothetical/random", "copy_input/random"},
                                               {"check_safety/one_per_pass", "copy_input/one_per_pass"},
                                               {"check_hypothetical/one_per_pass", "copy_input/one_per_pass"},
                                               {"check_one_per_pass_at/n2000", "check_one_per_pass_at/n500"},
                                               {"read_one_per_pass_at/n2000", "read_one_per_pass_at/n500"},
                                               {"check_sparse", "copy_sparse_input"}});
}
