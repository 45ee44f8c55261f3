#include "kept_verdicts.hpp"

#include <algorithm>
#include <utility>

#include "dense_ledger.hpp"

namespace pallacorde {

bool KeptVerdict::still_holds(const DenseLedger& ledger) const {
    return valid && !always_recheck && epoch == ledger.epoch() && ledger.exact();
}

void KeptVerdict::keep(const Attempt& attempt, const DenseLedger& ledger) {
    outcome = attempt.outcome;
    valid = attempt.outcome == AttemptOutcome::Insufficient || attempt.outcome == AttemptOutcome::Unsafe;
    finished = attempt.finished;
    epoch = ledger.epoch();
    keep_what_blocked(ledger);
}

void KeptVerdict::keep_what_blocked(const DenseLedger& ledger) {
    short_column.clear();
    stuck_short_of.clear();
    if (!valid || outcome != AttemptOutcome::Unsafe || !ledger.exact()) return;
    const auto row = ledger.row_of(agent_id);
    const auto column = ledger.column_of(resource_type);
    if (!row || !column) return;
    short_column = ledger.short_columns(finished, DenseLedger::Grant{*row, *column, quantity});
    for (const std::size_t short_of : short_column) {
        if (short_of == DenseLedger::kFinishedRow) continue;
        if (short_of >= stuck_short_of.size()) stuck_short_of.resize(short_of + 1, 0);
        ++stuck_short_of[short_of];
    }
}

bool KeptVerdict::release_may_change(const DenseLedger& ledger, std::optional<std::size_t> row,
                                     std::span<const ResourceTypeId> resource_types) const {
    if (!row || *row >= finished.size()) return true;
    if (finished[*row]) return false;
    if (short_column.size() != finished.size()) return true;
    for (const ResourceTypeId resource_type : resource_types) {
        const auto column = ledger.column_of(resource_type);
        if (!column) continue;  // a type the test does not list
        const std::size_t naming = *column < stuck_short_of.size() ? stuck_short_of[*column] : 0;
        const std::size_t by_releaser = short_column[*row] == *column ? 1 : 0;
        if (naming > by_releaser) return true;
    }
    return false;
}

// ---- Waiting requests ------------------------------------------------------------------------------

WaitingRequests::Listed::Listed(WaitingRequests& list, Waiter& waiter) : list_(list) {
    ExclusiveLock<Mutex> lock(list_.mutex_);
    position_ = list_.waiters_.insert(list_.waiters_.end(), &waiter);
    ++list_.listed_;
}

WaitingRequests::Listed::~Listed() {
    ExclusiveLock<Mutex> lock(list_.mutex_);
    list_.waiters_.erase(position_);
    --list_.listed_;
}

void WaitingRequests::wake_marked() {
    ExclusiveLock<Mutex> lock(mutex_);
    for (Waiter* waiter : waiters_) {
        if (waiter->wake.exchange(false)) waiter->cv.notify_all();
    }
}

void WaitingRequests::wake_all() {
    ExclusiveLock<Mutex> lock(mutex_);
    for (Waiter* waiter : waiters_) {
        waiter->wake.store(false);
        waiter->cv.notify_all();
    }
}

// ---- Kept verdicts ---------------------------------------------------------------------------------

KeptVerdict& KeptVerdicts::of_queued(RequestId id, ResourceTypeId resource_type) {
    auto [entry, fresh] = queued_.try_emplace(id);
    if (fresh) entry->second.resource_type = resource_type;
    return entry->second;
}

void KeptVerdicts::forget_queued(RequestId id) {
    queued_.erase(id);
}

void KeptVerdicts::forget_queued_except(const std::vector<ResourceRequest>& pending) {
    if (queued_.empty()) return;
    std::unordered_map<RequestId, KeptVerdict> kept;
    for (const ResourceRequest& request : pending) {
        const auto found = queued_.find(request.id);
        if (found != queued_.end()) kept.emplace(request.id, std::move(found->second));
    }
    queued_ = std::move(kept);
}

Wakes KeptVerdicts::note_release(const DenseLedger& ledger, AgentId agent_id,
                                 std::span<const ResourceTypeId> resource_types) {
    const auto row = ledger.stale() ? std::nullopt : ledger.row_of(agent_id);
    // Whether the release may change the verdict; marks it no longer valid when so.
    const auto concerns = [&](KeptVerdict& verdict) {
        if (!verdict.still_holds(ledger)) {
            verdict.valid = false;
            return true;
        }
        const bool changed =
            verdict.outcome == AttemptOutcome::Insufficient
                ? std::find(resource_types.begin(), resource_types.end(), verdict.resource_type) != resource_types.end()
                : verdict.release_may_change(ledger, row, resource_types);
        if (changed) verdict.valid = false;
        return changed;
    };
    Wakes wakes;
    for (auto& [id, verdict] : queued_) wakes.processor = concerns(verdict) || wakes.processor;
    if (!waiting_.any()) return wakes;
    waiting_.for_each([&](Waiter& waiter) {
        if (!concerns(waiter.verdict)) return;
        waiter.wake.store(true);
        wakes.waiters = true;
    });
    return wakes;
}

void KeptVerdicts::note_grant(ResourceTypeId resource_type) {
    const auto forget_if_changed = [resource_type](KeptVerdict& verdict) {
        if (verdict.outcome == AttemptOutcome::Unsafe && verdict.resource_type == resource_type) verdict.valid = false;
    };
    for (auto& [id, verdict] : queued_) forget_if_changed(verdict);
    if (!waiting_.any()) return;
    waiting_.for_each([&](Waiter& waiter) { forget_if_changed(waiter.verdict); });
}

}  // namespace pallacorde
