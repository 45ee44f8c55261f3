// ResourceManager: what its queue processor and the polls of its waiting requests ask of it.
#include "processor_host.hpp"

#include "allocation_state.hpp"
#include "dense_ledger.hpp"
#include "kept_snapshot.hpp"
#include "self_check.hpp"

namespace pallacorde {

namespace {

// How many verdicts of requests no longer queued may be kept beyond one per pending request.
constexpr std::size_t kForgottenLater = 16;

}  // namespace

// The ledger lives as long as the manager, so its epochs may be read without the lock.
ResourceManager::ProcessorHost::ProcessorHost(ResourceManager& manager)
    : manager_(manager),
      ledger_epoch_(manager.state_->kept_ledger().epoch_counter()),
      shortage_epoch_(manager.state_->kept_ledger().shortage_epoch_counter()) {}

void ResourceManager::ProcessorHost::refresh_snapshot(KeptSnapshot& kept) const {
    {
        // Exclusively: the changes noted for the pass are read and cleared.
        RegistryLock lock(manager_.mutex_);
        manager_.snapshots_followed_.store(true, std::memory_order_relaxed);
        // update calls the test while this lock is held, which the analysis does not follow into it.
        if (kept.update(*manager_.pass_changes_, *manager_.state_,
                        [&]() PALLACORDE_NO_THREAD_SAFETY_ANALYSIS { return manager_.snapshot_is_safe(); })) {
            kept.renew(Clock::now(), manager_.request_queue_.size());
            if constexpr (self_check::kExpensive) kept.check_against(manager_.snapshot_under_lock());
            return;
        }
    }
    // Changes made meanwhile are noted for the next pass too, and copied again then: copying is idempotent.
    RegistryReadLock lock(manager_.mutex_);
    kept.take_fresh(manager_.snapshot_under_lock());
}

std::shared_ptr<SchedulingPolicy> ResourceManager::ProcessorHost::policy() const {
    return manager_.current_policy();
}

void ResourceManager::ProcessorHost::forget_queued_except(const std::vector<ResourceRequest>& pending) {
    // A pass forgets the verdicts of the requests it grants or cancels; those of requests that left the queue
    // otherwise (expired, or cancelled by a deregistration) are never asked for again, and are dropped once
    // they may be as many as the pending ones, so that a pass does not walk every queued request under the
    // exclusive lock.
    {
        RegistryReadLock lock(manager_.mutex_);
        if (manager_.verdicts_->queued_count() <= 2 * pending.size() + kForgottenLater) return;
    }
    RegistryLock lock(manager_.mutex_);
    manager_.verdicts_->forget_queued_except(pending);
}

std::size_t ResourceManager::ProcessorHost::kept_waiting(std::span<const ResourceRequest* const> requests) const {
    RegistryReadLock lock(manager_.mutex_);
    std::size_t staying = 0;
    for (const ResourceRequest* request : requests) {
        const KeptVerdict* filed = manager_.verdicts_->filed_holding(request->id, manager_.state_->kept_ledger());
        if (filed == nullptr) break;
        filed->check_fresh(*manager_.state_);
        ++staying;
    }
    return staying;
}

QueueHost::QueuedOutcome ResourceManager::ProcessorHost::grant_queued(const ResourceRequest& request) {
    RegistryLock lock(manager_.mutex_);
    KeptVerdict& verdict = manager_.verdicts_->of_queued(request.id, request.resource_type);
    verdict.agent_id = request.agent_id;
    verdict.quantity = request.quantity;
    const SingleRequest single{request.agent_id, request.resource_type, request.quantity};
    const AttemptOutcome outcome = manager_.attempt_unless_kept(verdict, single).outcome;
    // Taken off the queue before the units move, so a request that already left it is never granted.
    const bool granted = outcome == AttemptOutcome::Safe && manager_.request_queue_.remove(request.id);
    if (granted) manager_.grant_single(single, true);
    if (outcome == AttemptOutcome::Vanished || outcome == AttemptOutcome::Safe) {
        manager_.verdicts_->forget_queued(request.id);
    } else {
        manager_.verdicts_->settle_queued(request.id, manager_.state_->kept_ledger());
    }
    if (outcome == AttemptOutcome::Vanished) return QueuedOutcome::Vanished;
    return granted ? QueuedOutcome::Granted : QueuedOutcome::Stays;
}

void ResourceManager::ProcessorHost::emit_event(EventType type, std::string_view message,
                                                std::optional<AgentId> agent_id,
                                                std::optional<ResourceTypeId> resource_type,
                                                std::optional<RequestId> request_id, std::optional<Units> quantity) {
    manager_.emit_event(type, message, agent_id, resource_type, request_id, quantity);
}

void ResourceManager::ProcessorHost::wake_waiters() {
    manager_.waiting_->wake_all();
}

std::shared_ptr<Monitor> ResourceManager::ProcessorHost::current_monitor() const {
    return manager_.current_monitor();
}

StallCallback ResourceManager::ProcessorHost::stall_callback() {
    if (!manager_.config_.progress.auto_release_on_stall) return {};
    return manager_.make_stall_callback();
}

bool ResourceManager::ProcessorHost::processor_running() const noexcept {
    return manager_.processor_->is_running();
}

bool ResourceManager::ProcessorHost::waits_ended() const noexcept {
    return manager_.waits_ended_.load();
}

void ResourceManager::ProcessorHost::check_kept(const Waiter& waiter) const {
    if constexpr (!self_check::kCheap) return;
    RegistryReadLock lock(manager_.mutex_);
    const KeptVerdict& verdict = waiter.verdict;
    const bool holds = verdict.still_holds(manager_.state_->kept_ledger());
    // Under the lock neither the mark nor the epoch can move: what the poll reads must tell a verdict that holds.
    self_check::expect(
        !(waiter.watch.holds && !waiter.marked.load() && epoch_of(waiter.watch.unsafe) == waiter.watch.epoch && !holds),
        "a waiting request's verdict changed without marking it");
    const bool denied = verdict.outcome == AttemptOutcome::Unsafe && !processor_running();
    if (holds && !denied) verdict.check_fresh(*manager_.state_);
}

}  // namespace pallacorde
