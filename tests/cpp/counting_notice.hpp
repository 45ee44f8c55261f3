#pragma once
// A blocking notice that counts the waits of the thread that set it, and lets another thread wait for a count.

#include <condition_variable>
#include <mutex>

#include "finishes_within.hpp"
#include "pallacorde/blocking_notice.hpp"

namespace pallacorde::testing {

class CountingNotice final : public BlockingNotice {
public:
    void before_blocking() noexcept override {
        std::lock_guard lock(mutex_);
        ++waits_;
        changed_.notify_all();
    }
    // Whether the count reached `n` within the generous deadline.
    bool wait_for_waits(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGenerousDeadline, [&] { return waits_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waits_ = 0;
};

}  // namespace pallacorde::testing
