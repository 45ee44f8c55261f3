/*
 * Swaps the slot's monitor and moves its version on, under the slot's mutex; an InUse copies the
 * reference again only when the version it saw has the set bit, and an expensive check compares
 * that copy with the slot.
 */
#include "manager/monitor_slot.hpp"

#include <utility>

namespace pallacorde {

std::shared_ptr<Monitor> MonitorSlot::replace(std::shared_ptr<Monitor> monitor) {
    ExclusiveLock<BriefMutex> lock(mutex_);
    monitor_.swap(monitor);
    // Example: version 5 (two replacements, set) gives 3 replacements, so 7 is stored with a
    // monitor and 6 without.
    const std::uint64_t replacements = (version_.load(std::memory_order_relaxed) >> 1) + 1;
    version_.store((replacements << 1) | (monitor_ ? kSet : 0), std::memory_order_release);
    return monitor;
}

void MonitorSlot::InUse::refresh(const MonitorSlot& slot, std::uint64_t version) {
    std::shared_ptr<Monitor> copied;
    if ((version & kSet) != 0) {  // else no monitor at this version: nothing to copy
        ExclusiveLock<BriefMutex> lock(slot.mutex_);
        copied = slot.monitor_;
        // Reread under the mutex, since a replacement may have come after the unlocked load, so
        // the stored version matches the copied reference.
        version = slot.version_.load(std::memory_order_relaxed);
    }
    version_ = version;
    monitor_.swap(copied);  // the copy replaced is let go of here, outside the slot's mutex
}

void MonitorSlot::InUse::verify(const MonitorSlot& slot) const {
    self_check::expect(((version_ & kSet) != 0) == (monitor_ != nullptr),
                       "a monitor kept for an operation disagrees with its version");
    ExclusiveLock<BriefMutex> lock(slot.mutex_);
    // Only an unchanged version requires the same monitor.
    self_check::expect(slot.version_.load(std::memory_order_relaxed) != version_ || slot.monitor_ == monitor_,
                       "a monitor kept for an operation is not the one set");
}

}  // namespace pallacorde
