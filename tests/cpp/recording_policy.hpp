#pragma once
// A scheduling policy for the manager tests that records what each grant pass hands it, so that a test can wait
// for passes with a bound.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "finishes_within.hpp"
#include "pallacorde/scheduling_policy.hpp"

namespace pallacorde::testing {

// A policy that records what each pass hands it and then applies `order` (FIFO when unset).
class RecordingPolicy : public SchedulingPolicy {
public:
    using Order = std::function<std::vector<ResourceRequest>(const std::vector<ResourceRequest>&)>;

    explicit RecordingPolicy(Order order = {}, std::shared_ptr<std::atomic<bool>> destroyed = {})
        : order_(std::move(order)), destroyed_(std::move(destroyed)) {}
    ~RecordingPolicy() override {
        if (destroyed_) *destroyed_ = true;
    }

    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                            const SystemSnapshot& snapshot) const override {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(requests);
            ++passes_;
            cv_.notify_all();
        }
        if (order_) return order_(requests);
        return FifoPolicy().prioritize(requests, snapshot);
    }
    std::string name() const override { return "Recording"; }

    std::size_t passes() const {
        std::lock_guard lock(mutex_);
        return passes_;
    }
    bool wait_for_passes(std::size_t n) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kGenerousDeadline, [&] { return passes_ >= n; });
    }
    std::vector<ResourceRequest> first_seen() const {
        std::lock_guard lock(mutex_);
        return seen_.empty() ? std::vector<ResourceRequest>{} : seen_.front();
    }

private:
    Order order_;
    std::shared_ptr<std::atomic<bool>> destroyed_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable std::vector<std::vector<ResourceRequest>> seen_;
    mutable std::size_t passes_ = 0;
};

}  // namespace pallacorde::testing
