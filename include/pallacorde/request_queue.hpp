#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <vector>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/internal/thread_annotations.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

// Bounded queue of requests in priority order (larger priority first, then earlier submission, then
// enqueue order). Assigns ids from 1 and stamps `submitted_at`. Callbacks are told `Cancelled` or
// `TimedOut` after the queue's mutex is released, so they may call back into the queue.
class RequestQueue {
public:
    explicit RequestQueue(std::size_t max_size);

    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // Returns the assigned id; throws QueueFullException when the queue holds `max_size()` requests.
    RequestId enqueue(ResourceRequest request);

    // Takes the request off and tells its callback `Cancelled`; false when no queued request has the id.
    bool cancel(RequestId id);
    // Takes the request off without telling its callback; false when no queued request has the id.
    bool remove(RequestId id);
    // Takes every request of the agent off, telling each callback `Cancelled` in queue order.
    std::size_t cancel_all_for_agent(AgentId agent_id);
    // Takes every request whose timeout has passed off, telling each callback `TimedOut` in queue order;
    // returns their ids in queue order.
    std::vector<RequestId> expire_timed_out();

    std::vector<ResourceRequest> get_all_pending() const;
    std::vector<ResourceRequest> get_pending_for_resource(ResourceTypeId resource_type) const;

    // Takes the first request off, callback not invoked.
    std::optional<ResourceRequest> dequeue();
    std::optional<ResourceRequest> peek() const;
    // Like dequeue, but waits up to `timeout` for a request to arrive.
    std::optional<ResourceRequest> wait_and_dequeue(Duration timeout);

    std::size_t size() const;
    bool empty() const;
    bool full() const;
    std::size_t max_size() const noexcept { return max_size_; }

    // Wakes every thread waiting in wait_and_dequeue.
    void notify();
    // Re-establishes queue order by a stable sort.
    void sort_requests();

    // Whether `a` ranks before `b` in queue order.
    static bool compare(const ResourceRequest& a, const ResourceRequest& b) noexcept;

private:
    std::optional<ResourceRequest> take_by_id(RequestId id) PALLACORDE_EXCLUDES(mutex_);
    template <typename Predicate>
    std::vector<ResourceRequest> copies_if(Predicate predicate) const PALLACORDE_EXCLUDES(mutex_);

    // Keeps both parts in queue order.
    template <typename Predicate>
    std::vector<ResourceRequest> take_all_if(Predicate predicate) PALLACORDE_REQUIRES(mutex_);
    std::optional<ResourceRequest> take_first() PALLACORDE_REQUIRES(mutex_);

    mutable internal::Mutex mutex_;
    internal::ConditionVariable cv_;
    const std::size_t max_size_;
    struct QueueOrder {
        bool operator()(const ResourceRequest& a, const ResourceRequest& b) const noexcept { return compare(a, b); }
    };

    // Kept in queue order by the container: an insert costs a search down the tree, wherever the request lands,
    // and a request equal in rank to others goes after them.
    std::multiset<ResourceRequest, QueueOrder> requests_ PALLACORDE_GUARDED_BY(mutex_);
    RequestId next_id_ PALLACORDE_GUARDED_BY(mutex_) = 1;
};

}  // namespace pallacorde
