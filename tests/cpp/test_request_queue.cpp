/*
 * Checks RequestQueue, a bounded queue of ResourceRequest values that assigns ids and keeps
 * requests ranked by priority, then by submission time. Each test builds a fresh queue, fills it
 * through the helpers below and watches how requests leave it: taken from the front, cancelled,
 * removed, expired or handed to a waiting thread. CallbackLog records the status each request's
 * callback receives, so tests can tell which ways out report a status and which stay silent.
 * Callbacks that call back into the queue or throw are covered as well. The last tests run
 * waiters, producers and consumers on separate threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "callback_log.hpp"
#include "finishes_within.hpp"
#include "pallacorde/exceptions.hpp"
#include "pallacorde/request_queue.hpp"

namespace pallacorde {
namespace {

using namespace std::chrono_literals;
using testing::finishes_within;
using testing::kGenerousDeadline;

// Builds a one-unit request of resource type 1. The id and submitted_at are left at their defaults
// because enqueue overwrites both, as a later test shows. An empty timeout is the case
// expire_timed_out never takes.
ResourceRequest request_for(AgentId agent, int priority = PRIORITY_NORMAL, std::optional<Duration> timeout = {}) {
    ResourceRequest request;
    request.agent_id = agent;
    request.resource_type = 1;
    request.quantity = 1;
    request.priority = priority;
    request.timeout = timeout;
    return request;
}

using testing::CallbackLog;

// Takes the request by value and moves the callback into that copy, so calls can be nested inside
// enqueue(...).
ResourceRequest with_callback(ResourceRequest request, RequestCallback callback) {
    request.callback = std::move(callback);
    return request;
}

// Reduces requests to their ids in the order given, so a whole queue order can be checked with one
// vector comparison.
std::vector<RequestId> ids_of(const std::vector<ResourceRequest>& requests) {
    std::vector<RequestId> ids;
    for (const auto& request : requests) ids.push_back(request.id);
    return ids;
}

// ---- bound and ids ----

TEST(RequestQueueTest, ZeroBoundRefusesEveryRequest) {
    // With a bound of zero the queue counts as full before anything is enqueued.
    RequestQueue queue(0);
    EXPECT_TRUE(queue.full());
    EXPECT_EQ(queue.max_size(), 0U);
    CallbackLog log;
    try {
        queue.enqueue(with_callback(request_for(1), log.callback()));
        // Reached only if enqueue returned instead of throwing.
        FAIL() << "enqueue into a zero-bound queue succeeded";
    } catch (const QueueFullException& e) {
        EXPECT_STREQ(e.what(), "Request queue is full");
    }
    // A refused request is neither stored nor told through its callback.
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(log.calls().empty());
}

// Ids start at 1 and come from a counter that only moves forward.
TEST(RequestQueueTest, IdsCountFromOneAndAreNeverReused) {
    RequestQueue queue(2);
    EXPECT_EQ(queue.enqueue(request_for(1)), 1U);
    EXPECT_EQ(queue.enqueue(request_for(1)), 2U);
    EXPECT_TRUE(queue.full());
    EXPECT_THROW(queue.enqueue(request_for(1)), QueueFullException);
    EXPECT_TRUE(queue.cancel(1));
    // The result is 3, not 1 and not 4. The cancelled id 1 is not handed out again, and the
    // enqueue refused above used up no id.
    EXPECT_EQ(queue.enqueue(request_for(1)), 3U);
    EXPECT_EQ(ids_of(queue.get_all_pending()), (std::vector<RequestId>{2, 3}));
}

// Whatever id and time the caller sets are replaced. The id becomes the next counter value and
// submitted_at becomes a clock reading taken between `before` and `after`.
TEST(RequestQueueTest, EnqueueOverwritesIdAndSubmissionTime) {
    RequestQueue queue(4);
    ResourceRequest request = request_for(7);
    request.id = 99;
    request.submitted_at = TimePoint(12345s);
    const TimePoint before = Clock::now();
    queue.enqueue(request);
    const TimePoint after = Clock::now();
    const auto pending = queue.get_all_pending();
    ASSERT_EQ(pending.size(), 1U);
    EXPECT_EQ(pending[0].id, 1U);
    EXPECT_GE(pending[0].submitted_at, before);
    EXPECT_LE(pending[0].submitted_at, after);
    EXPECT_EQ(pending[0].agent_id, 7U);
}

// ---- order ----

TEST(RequestQueueTest, OrdersByPriorityThenSubmission) {
    // Each case lists priorities in enqueue order, so request n has the nth priority, and gives
    // the id order the queue must show.
    struct Case {
        std::vector<int> priorities;  // in enqueue order; ids are 1, 2, ...
        std::vector<RequestId> expected;
    };
    // Example: {50, 200, 50} gives 2 first, then 1 and 3, which tie at 50 and keep enqueue order.
    // In the fourth case int max (3) leads, the two 100s follow in enqueue order (2, 4) and int
    // min (1) comes last.
    const std::vector<Case> cases = {
        {{50, 200, 50}, {2, 1, 3}},
        {{-1, 0}, {2, 1}},
        {{0, 0, 0, 0}, {1, 2, 3, 4}},
        {{std::numeric_limits<int>::min(), 100, std::numeric_limits<int>::max(), 100}, {3, 2, 4, 1}},
        {{10, 20, 30}, {3, 2, 1}},
    };
    for (const auto& c : cases) {
        RequestQueue queue(16);
        for (const int priority : c.priorities) queue.enqueue(request_for(1, priority));
        EXPECT_EQ(ids_of(queue.get_all_pending()), c.expected);
        // Re-sorting a queue that is already in order must leave it unchanged, which also shows
        // that ties keep their order.
        queue.sort_requests();
        EXPECT_EQ(ids_of(queue.get_all_pending()), c.expected) << "sort_requests changed the order";
    }
}

// With 2000 requests spread over six priorities, most neighbours tie. That is what makes the
// stability check below meaningful.
TEST(RequestQueueTest, InsertionKeepsTheQueueSortedAndStable) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> priority(0, 5);
    RequestQueue queue(2000);
    for (int i = 0; i < 2000; ++i) queue.enqueue(request_for(1, priority(random)));
    const auto pending = queue.get_all_pending();
    // is_sorted with compare finds any adjacent pair that ranks in the wrong order.
    EXPECT_TRUE(std::is_sorted(pending.begin(), pending.end(), RequestQueue::compare));
    // Equal priorities keep enqueue order, also when two requests share a time stamp.
    for (std::size_t i = 1; i < pending.size(); ++i) {
        if (pending[i - 1].priority == pending[i].priority) {
            EXPECT_LT(pending[i - 1].id, pending[i].id);
        }
    }
}

// Random enqueues mixed with every way out of the queue, against a plain list kept in enqueue order and stably
// sorted by priority (the steady clock puts later enqueues at the same or a later time).
TEST(RequestQueueTest, OrderMatchesAStableSortUnderRandomOperations) {
    // The reference keeps only what the model needs: the id the queue returned, the agent for bulk
    // cancels and the priority for sorting.
    struct Queued {
        RequestId id;
        AgentId agent;
        int priority;
    };
    // A fixed seed makes a failing step reproducible; the failing step number is printed at the
    // end of each iteration.
    std::mt19937_64 random(20261215);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    RequestQueue queue(300);
    std::vector<Queued> reference;
    // Models the queue's order: the reference is kept in enqueue order, and a stable sort by
    // descending priority leaves ties in that order.
    auto reference_ids = [&] {
        std::vector<Queued> sorted = reference;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Queued& a, const Queued& b) { return a.priority > b.priority; });
        std::vector<RequestId> ids;
        for (const auto& queued : sorted) ids.push_back(queued.id);
        return ids;
    };
    auto forget = [&](RequestId id) {
        std::erase_if(reference, [id](const Queued& queued) { return queued.id == id; });
    };
    for (int step = 0; step < 4000; ++step) {
        const int operation = pick(0, 9);
        // Enqueue is attempted in six of ten draws, and only while the model is below the bound,
        // so QueueFullException never fires here.
        if (operation < 6 && reference.size() < queue.max_size()) {
            const AgentId agent = static_cast<AgentId>(pick(1, 4));
            // Few distinct priorities, so that many requests tie.
            const int priority =
                pick(0, 2) == 0 ? pick(std::numeric_limits<int>::min(), std::numeric_limits<int>::max()) : pick(-2, 3);
            reference.push_back({queue.enqueue(request_for(agent, priority)), agent, priority});
        } else if (operation == 6 && !reference.empty()) {
            // Picks a pending request at random. Cancel and remove must each report true for an id
            // that is present.
            const auto position = static_cast<std::size_t>(pick(0, static_cast<int>(reference.size()) - 1));
            const RequestId id = reference[position].id;
            ASSERT_TRUE(pick(0, 1) == 0 ? queue.cancel(id) : queue.remove(id));
            forget(id);
        } else if (operation == 7) {
            const auto expected = reference_ids();
            const auto first = queue.dequeue();
            // dequeue must return nothing exactly when the model is empty, and otherwise the
            // model's first id.
            ASSERT_EQ(first.has_value(), !expected.empty());
            if (first) {
                ASSERT_EQ(first->id, expected.front());
                forget(first->id);
            }
        } else if (operation == 8) {
            const AgentId agent = static_cast<AgentId>(pick(1, 4));
            const auto before = reference.size();
            std::erase_if(reference, [agent](const Queued& queued) { return queued.agent == agent; });
            // The count returned must equal the number of that agent's entries dropped from the
            // model, including zero.
            ASSERT_EQ(queue.cancel_all_for_agent(agent), before - reference.size());
        } else {
            // Ids start at 1, so id 0 is never present and remove must report false.
            ASSERT_FALSE(queue.remove(0));
        }
        // The full order is compared after every step, not only at the end.
        ASSERT_EQ(ids_of(queue.get_all_pending()), reference_ids()) << "step " << step;
    }
}

// compare ranks a before b when a has the larger priority or, on equal priority, the earlier
// submitted_at.
TEST(RequestQueueTest, CompareRanksLargerPriorityThenEarlierSubmission) {
    ResourceRequest a = request_for(1, 50);
    ResourceRequest b = request_for(1, 50);
    a.submitted_at = TimePoint(1s);
    b.submitted_at = TimePoint(2s);
    EXPECT_TRUE(RequestQueue::compare(a, b));
    EXPECT_FALSE(RequestQueue::compare(b, a));
    // compare(a, a) must be false, as a strict weak ordering for std::sort and std::is_sorted
    // requires.
    EXPECT_FALSE(RequestQueue::compare(a, a));
    b.priority = 51;
    // A higher priority wins even against an earlier submission.
    EXPECT_TRUE(RequestQueue::compare(b, a));
}

// ---- queries ----

TEST(RequestQueueTest, QueriesReturnCopiesInQueueOrder) {
    RequestQueue queue(8);
    CallbackLog log;
    // Three requests with types 1, 2, 1 get ids 1, 2, 3.
    for (const ResourceTypeId type : {1, 2, 1}) {
        ResourceRequest request = with_callback(request_for(1), log.callback());
        request.resource_type = type;
        queue.enqueue(request);
    }
    // Filtering by resource type keeps queue order, and an unknown type yields an empty vector
    // rather than an error.
    EXPECT_EQ(ids_of(queue.get_pending_for_resource(1)), (std::vector<RequestId>{1, 3}));
    EXPECT_TRUE(queue.get_pending_for_resource(9).empty());

    const auto copies = queue.get_all_pending();
    // The returned copies carry the callback. Calling it reaches the same log but leaves the queue
    // untouched, as the size check shows.
    copies[1].callback(copies[1].id, RequestStatus::Granted);
    EXPECT_EQ(log.calls(), (std::vector<std::pair<RequestId, RequestStatus>>{{2, RequestStatus::Granted}}));
    EXPECT_EQ(queue.size(), 3U);

    ASSERT_TRUE(queue.peek().has_value());
    // peek returns the front request and leaves it in place.
    EXPECT_EQ(queue.peek()->id, 1U);
    EXPECT_EQ(queue.size(), 3U);
}

TEST(RequestQueueTest, DequeueTakesTheFirstWithoutTellingIt) {
    RequestQueue queue(4);
    // Taking from an empty queue returns an empty optional instead of blocking or throwing.
    EXPECT_FALSE(queue.dequeue().has_value());
    EXPECT_FALSE(queue.peek().has_value());
    CallbackLog log;
    queue.enqueue(with_callback(request_for(1, 10), log.callback()));
    queue.enqueue(with_callback(request_for(2, 90), log.callback()));
    const auto first = queue.dequeue();
    ASSERT_TRUE(first.has_value());
    // Id 2 comes out first because its priority 90 beats 10, although it was enqueued second.
    EXPECT_EQ(first->id, 2U);
    EXPECT_EQ(queue.size(), 1U);
    // A dequeued request is handed to the caller without its callback being invoked.
    EXPECT_TRUE(log.calls().empty());
}

// ---- cancellation ----

TEST(RequestQueueTest, CancelTellsTheCallbackOnceAfterTakingItOff) {
    RequestQueue queue(4);
    // Cancelling an id that is not present reports false.
    EXPECT_FALSE(queue.cancel(1));
    // Starts at 99 so the check below fails if the callback never ran.
    std::size_t size_seen_by_callback = 99;
    int calls = 0;
    queue.enqueue(with_callback(request_for(1), [&](RequestId id, RequestStatus status) {
        ++calls;
        EXPECT_EQ(id, 1U);
        EXPECT_EQ(status, RequestStatus::Cancelled);
        // The callback calls back into the queue while cancel is still running, so the cancel runs
        // under finishes_within rather than being left to hang.
        size_seen_by_callback = queue.size();
    }));
    queue.enqueue(request_for(1));
    EXPECT_TRUE(finishes_within(kGenerousDeadline, [&] { EXPECT_TRUE(queue.cancel(1)); }));
    EXPECT_EQ(calls, 1);
    // The callback saw size 1, so request 1 was off the queue before its callback ran.
    EXPECT_EQ(size_seen_by_callback, 1U);
    // A second cancel of the same id reports false and does not invoke the callback again.
    EXPECT_FALSE(queue.cancel(1));
    EXPECT_TRUE(queue.cancel(2));  // no callback: nothing invoked
    EXPECT_TRUE(queue.empty());
}

TEST(RequestQueueTest, RemoveTakesOffWithoutTellingTheCallback) {
    RequestQueue queue(4);
    CallbackLog log;
    queue.enqueue(with_callback(request_for(1), log.callback()));
    // remove reports true once, then false, and never invokes the callback.
    EXPECT_TRUE(queue.remove(1));
    EXPECT_FALSE(queue.remove(1));
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(log.calls().empty());
}

TEST(RequestQueueTest, CancelAllForAgentTakesOnlyThatAgentInQueueOrder) {
    RequestQueue queue(16);
    CallbackLog log;
    // Agent 1 owns requests 1, 3 and 4; request 3 ranks first because of its priority 90.
    queue.enqueue(with_callback(request_for(1, 10), log.callback()));  // 1
    queue.enqueue(with_callback(request_for(2, 10), log.callback()));  // 2
    queue.enqueue(with_callback(request_for(1, 90), log.callback()));  // 3, ranks first
    queue.enqueue(request_for(1, 10));                                 // 4, no callback
    queue.enqueue(with_callback(request_for(3, 10), log.callback()));  // 5
    // The count is 3 because request 4 is taken too, although it has no callback to tell.
    EXPECT_EQ(queue.cancel_all_for_agent(1), 3U);
    EXPECT_EQ(ids_of(queue.get_all_pending()), (std::vector<RequestId>{2, 5}));
    // Callbacks run in queue order: 3, then 1. Request 4 adds no entry.
    EXPECT_EQ(log.calls(), (std::vector<std::pair<RequestId, RequestStatus>>{{3, RequestStatus::Cancelled},
                                                                             {1, RequestStatus::Cancelled}}));
    EXPECT_EQ(queue.cancel_all_for_agent(1), 0U);
}

// A callback that enqueues a new request for the same agent must not have it swept up by the same
// call.
TEST(RequestQueueTest, CancelAllForAgentLeavesRequestsSubmittedByItsCallbacks) {
    RequestQueue queue(16);
    RequestId resubmitted = 0;
    queue.enqueue(with_callback(request_for(1), [&](RequestId, RequestStatus) {
        // The guard makes the callback enqueue at most once, even if it were invoked for both
        // requests.
        if (resubmitted == 0) resubmitted = queue.enqueue(request_for(1));
    }));
    queue.enqueue(request_for(1));
    std::size_t taken = 0;
    EXPECT_TRUE(finishes_within(kGenerousDeadline, [&] { taken = queue.cancel_all_for_agent(1); }));
    // Two requests were taken: the ones present when the call began.
    EXPECT_EQ(taken, 2U);
    EXPECT_EQ(ids_of(queue.get_all_pending()), std::vector<RequestId>{resubmitted});
}

// ---- expiry ----

TEST(RequestQueueTest, ExpireTakesTimedOutRequestsInQueueOrder) {
    RequestQueue queue(16);
    CallbackLog log;
    // Request 1 expires at once because its timeout is 0ns.
    queue.enqueue(with_callback(request_for(1, 10, 0ns), log.callback()));              // 1
    queue.enqueue(with_callback(request_for(1, 10), log.callback()));                   // 2, never expires
    queue.enqueue(with_callback(request_for(1, 90, -5s), log.callback()));              // 3, ranks first
    queue.enqueue(with_callback(request_for(1, 10, 1h), log.callback()));               // 4
    // Adding Duration::max to the submission time would overflow. The test expects the deadline to
    // saturate, so the request never expires.
    queue.enqueue(with_callback(request_for(1, 10, Duration::max()), log.callback()));  // 5, saturates
    // Duration::min saturates the other way and expires at once, like the negative timeout of
    // request 3.
    queue.enqueue(with_callback(request_for(1, 10, Duration::min()), log.callback()));  // 6, saturates
    queue.enqueue(request_for(1, 10, 0ns));                                             // 7, no callback
    // Expired ids come back in queue order: 3 (priority 90) leads, then 1, 6 and 7 in enqueue
    // order. Request 7 is listed though it has no callback.
    EXPECT_EQ(queue.expire_timed_out(), (std::vector<RequestId>{3, 1, 6, 7}));
    EXPECT_EQ(log.calls(),
              (std::vector<std::pair<RequestId, RequestStatus>>{
                  {3, RequestStatus::TimedOut}, {1, RequestStatus::TimedOut}, {6, RequestStatus::TimedOut}}));
    EXPECT_EQ(ids_of(queue.get_all_pending()), (std::vector<RequestId>{2, 4, 5}));
    // A second call finds nothing left to expire and returns an empty vector.
    EXPECT_TRUE(queue.expire_timed_out().empty());
}

TEST(RequestQueueTest, ExpiryCallbackMayReenterTheQueue) {
    RequestQueue queue(16);
    RequestId resubmitted = 0;
    std::size_t size_seen = 99;
    queue.enqueue(with_callback(request_for(1, 50, 0ns), [&](RequestId, RequestStatus) {
        // The callback sees size 0, so the expired request was already off the queue when its
        // callback ran.
        size_seen = queue.size();
        resubmitted = queue.enqueue(request_for(1, 50, 0ns));  // not looked at by this call
    }));
    std::vector<RequestId> expired;
    EXPECT_TRUE(finishes_within(kGenerousDeadline, [&] { expired = queue.expire_timed_out(); }));
    // Only request 1 is reported. The request enqueued from inside the callback also has a 0ns
    // timeout but remains pending.
    EXPECT_EQ(expired, std::vector<RequestId>{1});
    EXPECT_EQ(size_seen, 0U);
    EXPECT_EQ(ids_of(queue.get_all_pending()), std::vector<RequestId>{resubmitted});
}

// A throwing callback ends the call, but every request the call took off stays off.
TEST(RequestQueueTest, ThrowingCallbackLeavesTheQueueConsistent) {
    // Each case names a bulk way out and calls it on a prepared queue.
    struct Case {
        const char* label;
        std::function<void(RequestQueue&)> call;
    };
    const std::vector<Case> cases = {
        {"expire_timed_out", [](RequestQueue& q) { q.expire_timed_out(); }},
        {"cancel_all_for_agent", [](RequestQueue& q) { q.cancel_all_for_agent(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RequestQueue queue(8);
        CallbackLog log;
        // Requests 1 to 3 belong to agent 1 and expire at once. Request 2's callback throws, and
        // request 4 is another agent's with no timeout.
        queue.enqueue(with_callback(request_for(1, 50, 0ns), log.callback()));
        queue.enqueue(with_callback(request_for(1, 50, 0ns),
                                    [](RequestId, RequestStatus) { throw std::runtime_error("callback failed"); }));
        queue.enqueue(with_callback(request_for(1, 50, 0ns), log.callback()));
        queue.enqueue(request_for(2));
        // The callback's exception reaches the caller of the bulk call.
        EXPECT_THROW(c.call(queue), std::runtime_error);
        // Only request 1 was told. Request 3's callback never ran because the throw ended the call
        // first.
        EXPECT_EQ(log.calls().size(), 1U);
        // Request 3 is off the queue all the same: only request 4, which neither call would take,
        // remains.
        EXPECT_EQ(ids_of(queue.get_all_pending()), std::vector<RequestId>{4});
        // The id counter is not rolled back, so the next id is 5.
        EXPECT_EQ(queue.enqueue(request_for(2)), 5U);
    }
}

TEST(RequestQueueTest, ThrowingCancelCallbackStillTakesTheRequestOff) {
    RequestQueue queue(4);
    queue.enqueue(with_callback(request_for(1), [](RequestId, RequestStatus) { throw std::runtime_error("x"); }));
    // The exception from the callback reaches cancel's caller.
    EXPECT_THROW(queue.cancel(1), std::runtime_error);
    // The request is off the queue although its callback threw.
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.cancel(1));
}

TEST(RequestQueueTest, DestroyingTheQueueTellsNoCallback) {
    CallbackLog log;
    {
        RequestQueue queue(4);
        // The request is still pending when the queue goes out of scope.
        queue.enqueue(with_callback(request_for(1), log.callback()));
    }
    EXPECT_TRUE(log.calls().empty());
}

// ---- waiting ----

TEST(RequestQueueTest, WaitAndDequeueWithoutTimeReturnsAtOnce) {
    RequestQueue queue(4);
    EXPECT_TRUE(finishes_within(kGenerousDeadline, [&] {
        // Zero, negative and Duration::min timeouts all return an empty optional at once from an
        // empty queue.
        EXPECT_FALSE(queue.wait_and_dequeue(0ns).has_value());
        EXPECT_FALSE(queue.wait_and_dequeue(-1s).has_value());
        EXPECT_FALSE(queue.wait_and_dequeue(Duration::min()).has_value());
    }));
    queue.enqueue(request_for(1));
    // A zero timeout still takes a request that is already there.
    const auto taken = queue.wait_and_dequeue(0ns);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->id, 1U);
}

TEST(RequestQueueTest, WaitAndDequeueReceivesARequestFromAnotherThread) {
    // The waiter is run with a finite timeout and with Duration::max. It may start before or after
    // the enqueue and must receive the request either way.
    for (const Duration timeout : {Duration(kGenerousDeadline), Duration::max()}) {
        RequestQueue queue(4);
        std::optional<ResourceRequest> received;
        std::thread waiter([&] { received = queue.wait_and_dequeue(timeout); });
        queue.enqueue(request_for(5));
        waiter.join();
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(received->agent_id, 5U);
        EXPECT_TRUE(queue.empty());
    }
}

// The waiter must not treat a bare notify as a request: with the queue empty it waits out its
// whole timeout.
TEST(RequestQueueTest, NotifiedWaiterOnEmptyQueueWaitsUntilItsDeadline) {
    RequestQueue queue(4);
    constexpr Duration kTimeout = 50ms;
    std::atomic<bool> returned{false};
    std::optional<ResourceRequest> received;
    TimePoint started{};
    TimePoint ended{};
    std::thread waiter([&] {
        started = Clock::now();
        received = queue.wait_and_dequeue(kTimeout);
        ended = Clock::now();
        returned = true;
    });
    // notify is called over and over until the waiter returns, so the wakeups reach it throughout
    // its wait.
    while (!returned) {
        queue.notify();
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_FALSE(received.has_value());
    // The waiter returns empty and no earlier than 50ms after it started.
    EXPECT_GE(ended - started, kTimeout);
}

TEST(RequestQueueTest, ProducersAndConsumersHandOverEveryRequestOnce) {
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 300;
    constexpr int kTotal = kProducers * kPerProducer;
    // The bound equals the total sent, so no producer can hit QueueFullException even if the
    // consumers lag.
    RequestQueue queue(kTotal);
    std::atomic<int> received_count{0};
    std::atomic<bool> give_up{false};
    std::mutex received_mutex;
    std::multiset<RequestId> received;

    std::vector<std::thread> threads;
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            // Consumers poll with 10ms waits so they can notice the count reaching kTotal or
            // give_up being set.
            while (received_count.load() < kTotal && !give_up) {
                if (auto request = queue.wait_and_dequeue(10ms)) {
                    std::lock_guard lock(received_mutex);
                    received.insert(request->id);
                    ++received_count;
                }
            }
        });
    }
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&queue, p] {
            // Producer p uses agent id p, so agents 0..2 send requests, with priorities cycling
            // through 0..6.
            for (int i = 0; i < kPerProducer; ++i) queue.enqueue(request_for(static_cast<AgentId>(p), i % 7));
        });
    }
    // Runs the other operations alongside the producers and consumers. Requests have no timeout
    // and no agent 999 exists, so these calls must take nothing and must not disturb the
    // hand-over.
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            queue.get_all_pending();
            queue.expire_timed_out();
            queue.cancel_all_for_agent(999);
            queue.sort_requests();
        }
    });
    const auto deadline = Clock::now() + kGenerousDeadline;
    while (received_count.load() < kTotal && Clock::now() < deadline) std::this_thread::yield();
    // Setting give_up also lets the consumers end if a request was lost, so the joins below cannot
    // hang.
    give_up = true;
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(received_count.load(), kTotal) << "consumers did not receive every request in time";
    EXPECT_EQ(received.size(), static_cast<std::size_t>(kTotal));
    EXPECT_EQ(*received.begin(), 1U);
    EXPECT_EQ(*received.rbegin(), static_cast<RequestId>(kTotal));
    // Together with size 900, smallest id 1 and largest 900, the lack of duplicates means each of
    // the ids 1..900 arrived exactly once.
    EXPECT_EQ(std::set<RequestId>(received.begin(), received.end()).size(), received.size());
}

}  // namespace
}  // namespace pallacorde
