// Cost of enqueueing into a queue that already holds 10,000 requests (the manager's default bound), next to
// the cost of copying the request. The new request lands at the back, in the middle or at the front of the
// queue, depending on its priority.

#include <benchmark/benchmark.h>

#include <memory>

#include "pallacorde/request_queue.hpp"
#include "ratio_report.hpp"

namespace {

using pallacorde::RequestQueue;
using pallacorde::ResourceRequest;

constexpr int kQueued = 10'000;
// The queue is rebuilt (timing paused) after this many enqueues, so it holds 10,000 to 11,000 requests.
constexpr int kEnqueuesPerFill = 1'000;
// Queued priorities run from 99 down to 0, a hundred requests each.
constexpr int kPriorityLevels = 100;

ResourceRequest sample_request(int priority) {
    ResourceRequest request;
    request.agent_id = 7;
    request.resource_type = 3;
    request.quantity = 2;
    request.priority = priority;
    request.timeout = std::chrono::seconds(5);
    // A callback that owns state, as a wrapped Python callable does.
    request.callback = [state = std::make_shared<int>(0)](pallacorde::RequestId, pallacorde::RequestStatus) {
        ++*state;
    };
    return request;
}

std::unique_ptr<RequestQueue> filled_queue() {
    auto queue = std::make_unique<RequestQueue>(kQueued + kEnqueuesPerFill);
    ResourceRequest request = sample_request(0);
    request.callback = nullptr;
    for (int i = 0; i < kQueued; ++i) {
        request.priority = kPriorityLevels - 1 - i * kPriorityLevels / kQueued;
        queue->enqueue(request);
    }
    return queue;
}

void enqueue_with_priority(benchmark::State& state, int priority) {
    const ResourceRequest request = sample_request(priority);
    auto queue = filled_queue();
    int since_fill = 0;
    for (auto _ : state) {
        if (since_fill == kEnqueuesPerFill) {
            state.PauseTiming();
            queue = filled_queue();
            since_fill = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(queue->enqueue(request));
        ++since_fill;
    }
}

void BM_copy_request(benchmark::State& state) {
    const ResourceRequest request = sample_request(50);
    for (auto _ : state) {
        ResourceRequest copy(request);
        benchmark::DoNotOptimize(copy);
    }
}

void BM_enqueue_back(benchmark::State& state) {
    enqueue_with_priority(state, 0);
}
void BM_enqueue_middle(benchmark::State& state) {
    enqueue_with_priority(state, kPriorityLevels / 2);
}
void BM_enqueue_front(benchmark::State& state) {
    enqueue_with_priority(state, kPriorityLevels);
}

BENCHMARK(BM_copy_request);
BENCHMARK(BM_enqueue_back);
BENCHMARK(BM_enqueue_middle);
BENCHMARK(BM_enqueue_front);

}  // namespace

int main(int argc, char** argv) {
    return pallacorde::bench::run_with_ratios(argc, argv,
                                              {{"BM_enqueue_back", "BM_copy_request"},
                                               {"BM_enqueue_middle", "BM_copy_request"},
                                               {"BM_enqueue_front", "BM_copy_request"}});
}
