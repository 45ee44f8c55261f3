#pragma once
// Collects what request callbacks are told, from any thread, with bounded waits for them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "finishes_within.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde::testing {

class CallbackLog {
public:
    RequestCallback callback() {
        return [this](RequestId id, RequestStatus status) {
            // Notified under the lock: a waiter may destroy the log as soon as it sees the call.
            std::lock_guard lock(mutex_);
            calls_.emplace_back(id, status);
            cv_.notify_all();
        };
    }
    std::vector<std::pair<RequestId, RequestStatus>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool wait_for_calls(std::size_t n, std::chrono::seconds bound = kGenerousDeadline) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return calls_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::pair<RequestId, RequestStatus>> calls_;
};

}  // namespace pallacorde::testing
