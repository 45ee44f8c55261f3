#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "library_locks.hpp"
#include "pallacorde/monitor.hpp"
#include "self_check.hpp"

namespace pallacorde {

// A mutex for a hold of a few instructions that never blocks inside (a shared reference copied or swapped): taken
// with one compare-exchange and given back with one exchange when nobody waits, where a std::mutex costs some fifty
// instructions more. A thread that finds it taken spins briefly, then sleeps on it until it is given back.
class PALLACORDE_CAPABILITY("mutex") BriefMutex {
public:
    void lock() PALLACORDE_ACQUIRE() {
        int state = kFree;
        if (state_.compare_exchange_strong(state, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
        if (state != kWaitedFor) state = state_.exchange(kWaitedFor, std::memory_order_acquire);
        while (state != kFree) {
            state_.wait(kWaitedFor, std::memory_order_relaxed);
            state = state_.exchange(kWaitedFor, std::memory_order_acquire);
        }
    }
    void unlock() PALLACORDE_RELEASE() {
        if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) state_.notify_one();
    }

private:
    static constexpr int kFree = 0;
    static constexpr int kHeld = 1;
    static constexpr int kWaitedFor = 2;  // held, and another thread may sleep on it
    std::atomic<int> state_{kFree};
};

// The manager's monitor: a shared reference that replacements swap under a leaf mutex, and a version that each
// replacement moves on, odd while a monitor is set. An event alone in its operation copies the reference for its
// delivery; the events of a stretch of work that delivers several (a request up to its first wait) read the version,
// and copy the reference into the stretch's `InUse` only at the first and after a replacement. So each event goes to
// the monitor set when it starts, a delivery in progress ends on the monitor it began with, and a replaced monitor is
// destroyed by its last user, outside the mutex.
class MonitorSlot {
public:
    class InUse;

    // Sets `monitor` (empty: none) and returns the replaced one, for the caller to let go of: its destructor may call
    // back into the manager.
    std::shared_ptr<Monitor> replace(std::shared_ptr<Monitor> monitor) PALLACORDE_EXCLUDES(mutex_);
    // A copy of the monitor set now, empty when none.
    std::shared_ptr<Monitor> copy() const PALLACORDE_EXCLUDES(mutex_) {
        ExclusiveLock<BriefMutex> lock(mutex_);
        return monitor_;
    }
    // Whether a monitor is set, read without the mutex.
    bool is_set() const noexcept { return (version() & kSet) != 0; }

private:
    static constexpr std::uint64_t kSet = 1;

    std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }

    // A leaf: held only while the reference is copied or swapped.
    mutable BriefMutex mutex_;
    std::shared_ptr<Monitor> monitor_ PALLACORDE_GUARDED_BY(mutex_);
    // Twice the replacements made, plus kSet while monitor_ is set; changed with monitor_, under mutex_.
    std::atomic<std::uint64_t> version_{0};
};

// The monitor that one stretch of an operation (a request up to its first wait, say) delivers its events to: a copy
// of the slot's reference, taken again only when the slot's version moved, so that the events after the first cost
// one load each. It keeps that monitor alive until the next event, `release` or its end; an operation lets go of
// it before it waits, so that no replaced monitor is kept alive by a wait. Owned by one thread.
class MonitorSlot::InUse {
public:
    InUse() = default;
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

    // The monitor set now, null when none; it stays alive until the next call, `release` or the end of this.
    Monitor* current(const MonitorSlot& slot) {
        const std::uint64_t version = slot.version();
        if (version != version_) refresh(slot, version);
        if constexpr (self_check::kExpensive) verify(slot);
        return monitor_.get();
    }

    void release() noexcept {
        monitor_.reset();
        version_ = 0;
    }

private:
    // Takes the slot's reference and version again; the copy replaced is let go of outside the slot's mutex.
    void refresh(const MonitorSlot& slot, std::uint64_t version);
    // The copy is the slot's reference while the slot's version is the one it was taken at.
    void verify(const MonitorSlot& slot) const;

    std::uint64_t version_ = 0;  // the slot's version when monitor_ was copied; 0 (never set) with none
    std::shared_ptr<Monitor> monitor_;
};

}  // namespace pallacorde
