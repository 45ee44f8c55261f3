#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "pallacorde/blocking_notice.hpp"
#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/internal/thread_annotations.hpp"

// The library's locks and waits that give the calling thread's BlockingNotice before they block. NoticingMutex and
// NoticingSharedMutex try every lock without blocking first and call the notice only when that fails;
// NoticingConditionVariable calls it before every wait.
namespace pallacorde::internal {

// Calls the calling thread's notice, when it has one.
void notice_blocking() noexcept;

// The calling thread's notice; null when it has none.
BlockingNotice* current_blocking_notice() noexcept;

// Waits until `future` (a std::future or std::shared_future) is ready, giving notice first; in pieces when the
// thread's notice asks for them.
template <typename Future>
void wait_noticing(const Future& future) {
    notice_blocking();
    BlockingNotice* const notice = current_blocking_notice();
    const std::chrono::nanoseconds piece = notice ? notice->longest_sleep() : std::chrono::nanoseconds(0);
    if (piece <= std::chrono::nanoseconds(0)) return future.wait();
    while (future.wait_for(piece) != std::future_status::ready) notice->between_sleeps();
}

// The exclusive lock operations of a `Mutex` (a std::mutex or std::shared_mutex): lock tries first and gives
// notice before blocking.
template <typename Mutex>
class PALLACORDE_CAPABILITY("mutex") NoticingExclusiveLock {
public:
    void lock() PALLACORDE_ACQUIRE() {
        if (mutex_.try_lock()) return;
        notice_blocking();
        mutex_.lock();
    }
    bool try_lock() PALLACORDE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void unlock() PALLACORDE_RELEASE() { mutex_.unlock(); }

protected:
    Mutex mutex_;
};

using NoticingMutex = NoticingExclusiveLock<std::mutex>;

// A reader-writer lock whose shared lock, too, tries first and gives notice before blocking.
class PALLACORDE_CAPABILITY("mutex") NoticingSharedMutex : public NoticingExclusiveLock<std::shared_mutex> {
public:
    void lock_shared() PALLACORDE_ACQUIRE_SHARED() {
        if (mutex_.try_lock_shared()) return;
        notice_blocking();
        mutex_.lock_shared();
    }
    bool try_lock_shared() PALLACORDE_TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }
    void unlock_shared() PALLACORDE_RELEASE_SHARED() { mutex_.unlock_shared(); }
};

// A condition variable for any lock (std::condition_variable_any) that gives notice before each wait.
class NoticingConditionVariable {
public:
    void notify_all() noexcept { cv_.notify_all(); }

    template <typename Lock, typename ClockType, typename DurationType>
    std::cv_status wait_until(Lock& lock, const std::chrono::time_point<ClockType, DurationType>& deadline) {
        notice_blocking();
        return cv_.wait_until(lock, deadline);
    }

private:
    std::condition_variable_any cv_;
};

}  // namespace pallacorde::internal
