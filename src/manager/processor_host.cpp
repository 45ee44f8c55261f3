// ResourceManager's core: what its queue processor and the polls of its waiting requests ask of it.
#include "manager/processor_host.hpp"

#include "manager/allocation_state.hpp"
#include "manager/dense_ledger.hpp"
#include "manager/kept_snapshot.hpp"
#include "self_check.hpp"

namespace pallacorde {

namespace {

// How many verdicts of requests no longer queued may be kept beyond one per pending request.
constexpr std::size_t kForgottenLater = 16;

}  // namespace

// The ledger lives as long as the core, so its epochs may be read without the lock.
ResourceManager::Core::ThreadsHost::ThreadsHost(Core& core)
    : core_(core),
      ledger_epoch_(core.state_.kept_ledger().epoch_counter()),
      shortage_epoch_(core.state_.kept_ledger().shortage_epoch_counter()) {}

void ResourceManager::Core::ThreadsHost::refresh_snapshot(KeptSnapshot& kept) const {
    {
        // Exclusively: the changes noted for the pass are read and cleared.
        RegistryLock lock(core_.mutex_);
        core_.snapshots_followed_.store(true, std::memory_order_relaxed);
        // update calls the test while this lock is held, which the analysis does not follow into it.
        if (kept.update(core_.pass_changes_, core_.state_,
                        [&]() PALLACORDE_NO_THREAD_SAFETY_ANALYSIS { return core_.snapshot_is_safe(); })) {
            kept.renew(Clock::now(), core_.request_queue_.size());
            if constexpr (self_check::kExpensive) kept.verify(core_.snapshot_under_lock());
            return;
        }
    }
    // Changes made meanwhile are noted for the next pass too, and copied again then: copying is idempotent.
    RegistryReadLock lock(core_.mutex_);
    kept.take_fresh(core_.snapshot_under_lock());
}

std::shared_ptr<SchedulingPolicy> ResourceManager::Core::ThreadsHost::policy() const {
    return core_.current_policy();
}

void ResourceManager::Core::ThreadsHost::forget_queued_except(const std::vector<ResourceRequest>& pending) {
    // A pass forgets the verdicts of the requests it grants or cancels; those of requests that left the queue
    // otherwise (expired, or cancelled by a deregistration) are never asked for again, and are dropped once
    // they may be as many as the pending ones, so that a pass does not walk every queued request under the
    // exclusive lock.
    {
        RegistryReadLock lock(core_.mutex_);
        if (core_.verdicts_.queued_count() <= 2 * pending.size() + kForgottenLater) return;
    }
    RegistryLock lock(core_.mutex_);
    core_.verdicts_.forget_queued_except(pending);
}

std::size_t ResourceManager::Core::ThreadsHost::queued_held_by_verdicts(
    std::span<const ResourceRequest* const> requests) const {
    RegistryReadLock lock(core_.mutex_);
    std::size_t staying = 0;
    for (const ResourceRequest* request : requests) {
        const KeptVerdict* filed = core_.verdicts_.filed_holding(request->id, core_.state_.kept_ledger());
        if (filed == nullptr) break;
        filed->verify(core_.state_);
        ++staying;
    }
    return staying;
}

QueueHost::QueuedOutcome ResourceManager::Core::ThreadsHost::grant_queued(const ResourceRequest& request) {
    RegistryLock lock(core_.mutex_);
    KeptVerdict& verdict = core_.verdicts_.of_queued(request.id, request.resource_type);
    verdict.agent_id = request.agent_id;
    verdict.quantity = request.quantity;
    const SingleRequest single{request.agent_id, request.resource_type, request.quantity};
    const AttemptOutcome outcome = core_.attempt_unless_kept(verdict, single).outcome;
    // Taken off the queue before the units move, so a request that already left it is never granted.
    const bool granted = outcome == AttemptOutcome::Safe && core_.request_queue_.remove(request.id);
    if (granted) core_.grant_single(single, true);
    if (outcome == AttemptOutcome::Vanished || outcome == AttemptOutcome::Safe) {
        core_.verdicts_.forget_queued(request.id);
    } else {
        core_.verdicts_.settle_queued(request.id, core_.state_.kept_ledger());
    }
    if (outcome == AttemptOutcome::Vanished) return QueuedOutcome::Vanished;
    return granted ? QueuedOutcome::Granted : QueuedOutcome::Stays;
}

void ResourceManager::Core::ThreadsHost::emit_event(EventType type, std::string_view message,
                                                      std::optional<AgentId> agent_id,
                                                      std::optional<ResourceTypeId> resource_type,
                                                      std::optional<RequestId> request_id,
                                                      std::optional<Units> quantity) {
    core_.emit_event(type, message, agent_id, resource_type, request_id, quantity);
}

void ResourceManager::Core::ThreadsHost::wake_waiters() {
    core_.waiting_.wake_all();
}

std::shared_ptr<Monitor> ResourceManager::Core::ThreadsHost::current_monitor() const {
    return core_.current_monitor();
}

StallCallback ResourceManager::Core::ThreadsHost::stall_callback() {
    if (!core_.config_.progress.auto_release_on_stall) return {};
    return core_.make_stall_callback();
}

bool ResourceManager::Core::ThreadsHost::processor_running() const noexcept {
    return core_.processor_.is_running();
}

bool ResourceManager::Core::ThreadsHost::waits_ended() const noexcept {
    return core_.waits_ended_.load();
}

void ResourceManager::Core::ThreadsHost::verify(const Waiter& waiter) const {
    if constexpr (!self_check::kCheap) return;
    RegistryReadLock lock(core_.mutex_);
    const KeptVerdict& verdict = waiter.verdict;
    const bool holds = verdict.still_holds(core_.state_.kept_ledger());
    // Under the lock neither the mark nor the epoch can move: what the poll reads must tell a verdict that holds.
    self_check::expect(
        !(waiter.watch.holds && !waiter.marked.load() && epoch_of(waiter.watch.unsafe) == waiter.watch.epoch && !holds),
        "a waiting request's verdict changed without marking it");
    const bool denied = verdict.outcome == AttemptOutcome::Unsafe && !processor_running();
    if (holds && !denied) verdict.verify(core_.state_);
}

}  // namespace pallacorde
