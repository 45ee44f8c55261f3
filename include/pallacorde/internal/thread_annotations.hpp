#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pallacorde/cxx_standard.hpp"

// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety) reads these attributes; other
// compilers ignore them. A member says which lock guards it (PALLACORDE_GUARDED_BY), a function which locks it needs
// held (PALLACORDE_REQUIRES, PALLACORDE_REQUIRES_SHARED) or must not hold (PALLACORDE_EXCLUDES), and a lock which
// locks are taken before it (PALLACORDE_ACQUIRED_AFTER). The lock types below carry the attributes that let the
// analysis follow them; std::mutex and std::unique_lock do not.
#if defined(__clang__)
#define PALLACORDE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PALLACORDE_THREAD_ANNOTATION(x)
#endif

#define PALLACORDE_CAPABILITY(x) PALLACORDE_THREAD_ANNOTATION(capability(x))
#define PALLACORDE_SCOPED_CAPABILITY PALLACORDE_THREAD_ANNOTATION(scoped_lockable)
#define PALLACORDE_GUARDED_BY(x) PALLACORDE_THREAD_ANNOTATION(guarded_by(x))
#define PALLACORDE_PT_GUARDED_BY(x) PALLACORDE_THREAD_ANNOTATION(pt_guarded_by(x))
#define PALLACORDE_ACQUIRED_BEFORE(...) PALLACORDE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define PALLACORDE_ACQUIRED_AFTER(...) PALLACORDE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define PALLACORDE_REQUIRES(...) PALLACORDE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PALLACORDE_REQUIRES_SHARED(...) PALLACORDE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define PALLACORDE_ACQUIRE(...) PALLACORDE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PALLACORDE_ACQUIRE_SHARED(...) PALLACORDE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define PALLACORDE_RELEASE(...) PALLACORDE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PALLACORDE_RELEASE_SHARED(...) PALLACORDE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define PALLACORDE_RELEASE_GENERIC(...) PALLACORDE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define PALLACORDE_TRY_ACQUIRE(...) PALLACORDE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PALLACORDE_TRY_ACQUIRE_SHARED(...) PALLACORDE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define PALLACORDE_EXCLUDES(...) PALLACORDE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PALLACORDE_ASSERT_CAPABILITY(x) PALLACORDE_THREAD_ANNOTATION(assert_capability(x))
#define PALLACORDE_ASSERT_SHARED_CAPABILITY(x) PALLACORDE_THREAD_ANNOTATION(assert_shared_capability(x))
#define PALLACORDE_RETURN_CAPABILITY(x) PALLACORDE_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow; each use says why beside it.
#define PALLACORDE_NO_THREAD_SAFETY_ANALYSIS PALLACORDE_THREAD_ANNOTATION(no_thread_safety_analysis)

// The lock types are the library's own: its public classes hold them, but they are no part of its interface.
namespace pallacorde::internal {

// A std::mutex the analysis knows as a lock.
class PALLACORDE_CAPABILITY("mutex") Mutex {
public:
    void lock() PALLACORDE_ACQUIRE() { mutex_.lock(); }
    bool try_lock() PALLACORDE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void unlock() PALLACORDE_RELEASE() { mutex_.unlock(); }
    // The lock itself, for a std::condition_variable (see ConditionVariable).
    std::mutex& native() noexcept { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds a lock exclusively for its scope. It may be given up and taken back inside the scope (unlock, lock), and it
// is a lockable itself, so that a std::condition_variable_any can wait with it.
template <typename Lockable>
class PALLACORDE_SCOPED_CAPABILITY ExclusiveLock {
public:
    explicit ExclusiveLock(Lockable& lockable) PALLACORDE_ACQUIRE(lockable) : lockable_(lockable) { lockable_.lock(); }
    ~ExclusiveLock() PALLACORDE_RELEASE() {
        if (owns_) lockable_.unlock();
    }

    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

    void lock() PALLACORDE_ACQUIRE() {
        lockable_.lock();
        owns_ = true;
    }
    void unlock() PALLACORDE_RELEASE() {
        owns_ = false;
        lockable_.unlock();
    }
    Lockable& lockable() const noexcept { return lockable_; }

private:
    Lockable& lockable_;
    bool owns_ = true;
};

// Holds a reader-writer lock shared for its scope. Like ExclusiveLock it may be given up and taken back inside the
// scope, so that a std::condition_variable_any can wait with it.
template <typename Lockable>
class PALLACORDE_SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(Lockable& lockable) PALLACORDE_ACQUIRE_SHARED(lockable) : lockable_(lockable) {
        lockable_.lock_shared();
    }
    ~SharedLock() PALLACORDE_RELEASE() {
        if (owns_) lockable_.unlock_shared();
    }

    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

    void lock() PALLACORDE_ACQUIRE_SHARED() {
        lockable_.lock_shared();
        owns_ = true;
    }
    void unlock() PALLACORDE_RELEASE() {
        owns_ = false;
        lockable_.unlock_shared();
    }

private:
    Lockable& lockable_;
    bool owns_ = true;
};

// A std::condition_variable that waits with an ExclusiveLock of a Mutex; the lock is held again when a wait returns.
class ConditionVariable {
    // Runs the wait on a std::unique_lock that adopts the held lock and gives it back unowned whatever happens, so
    // that the ExclusiveLock stays the one that releases it.
    template <typename Wait>
    static auto with_native(ExclusiveLock<Mutex>& lock, Wait wait) {
        std::unique_lock<std::mutex> native(lock.lockable().native(), std::adopt_lock);
        struct GiveBack {
            std::unique_lock<std::mutex>& native;
            ~GiveBack() { native.release(); }
        } give_back{native};
        return wait(native);
    }

public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    void wait(ExclusiveLock<Mutex>& lock) {
        with_native(lock, [this](std::unique_lock<std::mutex>& native) { cv_.wait(native); });
    }

    template <typename ClockType, typename DurationType>
    std::cv_status wait_until(ExclusiveLock<Mutex>& lock,
                              const std::chrono::time_point<ClockType, DurationType>& deadline) {
        return with_native(
            lock, [this, &deadline](std::unique_lock<std::mutex>& native) { return cv_.wait_until(native, deadline); });
    }

private:
    std::condition_variable cv_;
};

}  // namespace pallacorde::internal
