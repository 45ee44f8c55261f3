/*
 * A bounded queue of resource requests held in a container ordered by compare and guarded by
 * mutex_, with cv_ waking threads blocked in wait_and_dequeue. Enqueue assigns each request its id
 * and submission time. Cancellation, per-agent cancellation and expiry take requests out under the
 * lock and run their callbacks only after it is released, so a callback may call back into the
 * queue. take_all_if and take_first expect the caller to hold mutex_.
 */
#include "pallacorde/request_queue.hpp"

#include <algorithm>
#include <utility>

#include "library_locks.hpp"
#include "pallacorde/exceptions.hpp"
#include "saturating.hpp"

namespace pallacorde {

namespace {

bool has_expired(const ResourceRequest& request, TimePoint now) noexcept {
    // A request without a timeout never expires; the saturating add keeps a huge timeout from
    // wrapping. Example: submitted at 100ms with a 50ms timeout, it expires once now reaches
    // 150ms.
    return request.timeout && now >= saturating::add(request.submitted_at, *request.timeout);
}

// Tells every callback `status` in order. A throwing callback ends the notification there.
void notify_callbacks(const std::vector<ResourceRequest>& requests, RequestStatus status) {
    for (const auto& request : requests) {
        if (request.callback) request.callback(request.id, status);
    }
}

}  // namespace

RequestQueue::RequestQueue(std::size_t max_size) : max_size_(max_size) {}

bool RequestQueue::compare(const ResourceRequest& a, const ResourceRequest& b) noexcept {
    // Higher priority comes first; between equal priorities the earlier submission does. Example:
    // priorities 5 and 3 put 5 first; two at priority 5 submitted at 10ms and 20ms put the 10ms
    // one first.
    if (a.priority == b.priority) return a.submitted_at < b.submitted_at;
    return a.priority > b.priority;
}

RequestId RequestQueue::enqueue(ResourceRequest request) {
    RequestId id = 0;
    {
        ExclusiveLock lock(mutex_);
        // The size check and the id counter share one lock, so ids are unique and increasing and
        // the queue never grows past max_size_; a full queue throws before an id is used.
        if (requests_.size() >= max_size_) throw QueueFullException();
        id = next_id_++;
        request.id = id;
        request.submitted_at = Clock::now();
        requests_.insert(std::move(request));
    }
    cv_.notify_one();
    return id;
}

std::optional<ResourceRequest> RequestQueue::take_by_id(RequestId id) {
    ExclusiveLock lock(mutex_);
    // A linear search, because the container is ordered by compare, not by id.
    const auto it = std::find_if(requests_.begin(), requests_.end(),
                                 [id](const ResourceRequest& request) { return request.id == id; });
    if (it == requests_.end()) return std::nullopt;
    return std::move(requests_.extract(it).value());
}

template <typename Predicate>
std::vector<ResourceRequest> RequestQueue::take_all_if(Predicate predicate) {
    std::vector<ResourceRequest> taken;
    for (auto it = requests_.begin(); it != requests_.end();) {
        // The iterator moves on before the extraction, which invalidates only the extracted
        // element.
        const auto current = it++;
        if (predicate(*current)) taken.push_back(std::move(requests_.extract(current).value()));
    }
    return taken;
}

std::optional<ResourceRequest> RequestQueue::take_first() {
    if (requests_.empty()) return std::nullopt;
    return std::move(requests_.extract(requests_.begin()).value());
}

bool RequestQueue::cancel(RequestId id) {
    // The callback runs after take_by_id has released the lock; a request already gone returns
    // false and calls nothing.
    const auto taken = take_by_id(id);
    if (!taken) return false;
    if (taken->callback) taken->callback(taken->id, RequestStatus::Cancelled);
    return true;
}

bool RequestQueue::remove(RequestId id) {
    // Takes the request out without calling its callback; the queue processor calls this before
    // granting and reports the grant itself.
    return take_by_id(id).has_value();
}

std::size_t RequestQueue::cancel_all_for_agent(AgentId agent_id) {
    std::vector<ResourceRequest> taken;
    {
        ExclusiveLock lock(mutex_);
        taken = take_all_if([agent_id](const ResourceRequest& request) { return request.agent_id == agent_id; });
    }
    notify_callbacks(taken, RequestStatus::Cancelled);
    return taken.size();
}

std::vector<RequestId> RequestQueue::expire_timed_out() {
    std::vector<ResourceRequest> taken;
    {
        ExclusiveLock lock(mutex_);
        const TimePoint now = Clock::now();
        // One now for the whole pass, so every request is judged against the same instant.
        taken = take_all_if([now](const ResourceRequest& request) { return has_expired(request, now); });
    }
    std::vector<RequestId> ids;
    ids.reserve(taken.size());
    for (const auto& request : taken) ids.push_back(request.id);
    notify_callbacks(taken, RequestStatus::TimedOut);
    return ids;
}

std::vector<ResourceRequest> RequestQueue::get_all_pending() const {
    return copies_if([](const ResourceRequest&) { return true; });
}

std::vector<ResourceRequest> RequestQueue::get_pending_for_resource(ResourceTypeId resource_type) const {
    return copies_if(
        [resource_type](const ResourceRequest& request) { return request.resource_type == resource_type; });
}

template <typename Predicate>
std::vector<ResourceRequest> RequestQueue::copies_if(Predicate predicate) const {
    std::vector<ResourceRequest> copies;
    ExclusiveLock lock(mutex_);
    for (const auto& request : requests_) {
        if (predicate(request)) copies.push_back(request);
    }
    return copies;
}

std::optional<ResourceRequest> RequestQueue::dequeue() {
    ExclusiveLock lock(mutex_);
    return take_first();
}

std::optional<ResourceRequest> RequestQueue::peek() const {
    ExclusiveLock lock(mutex_);
    if (requests_.empty()) return std::nullopt;
    return *requests_.begin();
}

std::optional<ResourceRequest> RequestQueue::wait_and_dequeue(Duration timeout) {
    ExclusiveLock lock(mutex_);
    // A zero or negative timeout does not wait and only tries once; the loop waits again after
    // spurious wakeups until the fixed deadline, then returns nothing if the queue is still empty.
    if (timeout > Duration::zero()) {
        const TimePoint deadline = saturating::add(Clock::now(), timeout);
        while (requests_.empty()) {
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
        }
    }
    return take_first();
}

std::size_t RequestQueue::size() const {
    ExclusiveLock lock(mutex_);
    return requests_.size();
}

bool RequestQueue::empty() const {
    ExclusiveLock lock(mutex_);
    return requests_.empty();
}

bool RequestQueue::full() const {
    ExclusiveLock lock(mutex_);
    return requests_.size() >= max_size_;
}

void RequestQueue::notify() {
    // Wakes every blocked wait_and_dequeue; one that still finds the queue empty waits again until
    // its deadline.
    cv_.notify_all();
}

void RequestQueue::sort_requests() {
    // The container keeps queue order itself, so a stable sort by compare would leave every request in place.
}

}  // namespace pallacorde
