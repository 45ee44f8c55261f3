#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/thread_annotations.hpp"

// Locks that tell their thread when it is about to block.
//
// A thread may set a BlockingNotice for a scope. NoticingMutex and NoticingSharedMutex try every lock without
// blocking first and, only when that fails, call the thread's notice before they block; NoticingConditionVariable
// calls it before every wait. A caller that holds something other threads may need while they hold the lock (an
// embedding interpreter's lock, say) can so keep it on the calls that finish at once and give it up before any
// that would wait.
namespace pallacorde {

// What a thread does right before it blocks in one of the locks below.
class BlockingNotice {
public:
    // Called on the notice's own thread, at each block inside its scope.
    virtual void before_blocking() noexcept = 0;

    // For a thread that must act while it waits (run an embedding interpreter's signal handlers, say): the longest a
    // wait that allows it sleeps in one piece; zero, the default, keeps every wait whole. Such a wait (a waiting
    // request's sleep between attempts, wait_noticing, the join of the queue-processing thread at a stop) calls
    // between_sleeps after each piece with no lock of the library held. What that throws ends the wait, and the
    // operation waiting ends with it: a request then leaves with nothing granted and nothing kept of it.
    virtual std::chrono::nanoseconds longest_sleep() const noexcept { return {}; }
    virtual void between_sleeps() {}

protected:
    ~BlockingNotice() = default;
};

// Makes a notice the calling thread's for the scope's lifetime; the thread's previous notice (or none) is restored
// when the scope ends, so scopes nest.
class BlockingNoticeScope {
public:
    explicit BlockingNoticeScope(BlockingNotice& notice) noexcept;
    ~BlockingNoticeScope();

    BlockingNoticeScope(const BlockingNoticeScope&) = delete;
    BlockingNoticeScope& operator=(const BlockingNoticeScope&) = delete;

private:
    BlockingNotice* previous_;
};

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

}  // namespace pallacorde
