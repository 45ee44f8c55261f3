/*
 * Stores a request's last Insufficient or Unsafe outcome together with the ledger's epoch and, for
 * Unsafe ones, the column each stuck row was short of, so that note_release and note_grant mark
 * only the verdicts a change may end. Queued requests' verdicts are split between unfiled ones,
 * reconsidered at every release, and filed ones, which are Insufficient at one shared epoch and
 * indexed by type, so a release touches only its own types' files. WaitingRequests keeps waiters
 * in a locked list whose wake flags note_release sets and wake_marked consumes.
 */
#include "kept_verdicts.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "dense_ledger.hpp"

namespace pallacorde {

// Holds only while the ledger is exact and at the epoch it was kept at; always_recheck verdicts
// never hold.
bool KeptVerdict::still_holds(const DenseLedger& ledger) const {
    return valid && !always_recheck && epoch == ledger.epoch() && ledger.exact();
}

void KeptVerdict::keep(const Attempt& attempt, const DenseLedger& ledger) {
    outcome = attempt.outcome;
    // Other outcomes are stored but left invalid, so still_holds is false for them.
    valid = attempt.outcome == AttemptOutcome::Insufficient || attempt.outcome == AttemptOutcome::Unsafe;
    finished = attempt.finished;
    epoch = ledger.epoch();
    keep_what_blocked(ledger);
}

void KeptVerdict::keep_what_blocked(const DenseLedger& ledger) {
    short_column.clear();
    stuck_short_of.clear();
    // Only a valid unsafe verdict on an exact ledger records shortfalls; otherwise both vectors
    // stay empty and release_may_change answers true.
    if (!valid || outcome != AttemptOutcome::Unsafe || !ledger.exact()) return;
    const auto row = ledger.row_of(agent_id);
    const auto column = ledger.column_of(resource_type);
    if (!row || !column) return;
    // Rebuilds shortfalls with this request's own grant applied, as its test had it. Example:
    // short_column {kFinishedRow, 2, 0, 2} gives stuck_short_of {1, 0, 2}.
    short_column = ledger.short_columns(finished, DenseLedger::Grant{*row, *column, quantity});
    for (const std::size_t short_of : short_column) {
        if (short_of == DenseLedger::kFinishedRow) continue;
        if (short_of >= stuck_short_of.size()) stuck_short_of.resize(short_of + 1, 0);
        ++stuck_short_of[short_of];
    }
}

bool KeptVerdict::release_may_change(const DenseLedger& ledger, std::optional<std::size_t> row,
                                     std::span<const ResourceTypeId> resource_types) const {
    // Without the releaser's row, or with a row beyond the kept flags, it returns the cautious
    // true.
    if (!row || *row >= finished.size()) return true;
    if (finished[*row]) return false;
    if (short_column.size() != finished.size()) return true;
    for (const ResourceTypeId resource_type : resource_types) {
        const auto column = ledger.column_of(resource_type);
        if (!column) continue;  // a type the test does not list
        const std::size_t naming = *column < stuck_short_of.size() ? stuck_short_of[*column] : 0;
        // The releaser's own shortfall does not count, since its release raises its need and the
        // work equally. Example: stuck_short_of[2] is 2 with the releaser short of 2, so another
        // stuck agent is: true; at 1, false.
        const std::size_t by_releaser = short_column[*row] == *column ? 1 : 0;
        if (naming > by_releaser) return true;
    }
    return false;
}

// ---- Waiting requests ------------------------------------------------------------------------------

WaitingRequests::Listed::Listed(WaitingRequests& list, Waiter& waiter) : list_(list) {
    // listed_ rises only after insertion under the list lock; std::list keeps position_ valid
    // across other insertions and erasures until the destructor erases it.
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
        // exchange clears the flag as it reads it, so each mark wakes its waiter once.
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
    // An existing entry keeps its first type and, if filed, leaves its type's set because the
    // caller may change it; unfiled_ is a set, so repeated calls list the id once.
    auto [entry, fresh] = queued_.try_emplace(id);
    if (fresh) {
        entry->second.resource_type = resource_type;
    } else if (const auto filed = filed_.find(entry->second.resource_type);
               filed != filed_.end() && filed->second.erase(id) != 0) {
        --filed_count_;
    }
    unfiled_.insert(id);
    return entry->second;
}

void KeptVerdicts::settle_queued(RequestId id, const DenseLedger& ledger) {
    const auto found = queued_.find(id);
    if (found == queued_.end() || unfiled_.count(id) == 0) return;
    const KeptVerdict& verdict = found->second;
    if (!verdict.still_holds(ledger) || verdict.outcome != AttemptOutcome::Insufficient) return;
    // Filed verdicts share one epoch: the first filing after the files emptied sets it, and a
    // verdict from another epoch stays unfiled.
    if (filed_count_ == 0) filed_epoch_ = ledger.epoch();
    if (verdict.epoch != filed_epoch_) return;
    unfiled_.erase(id);
    filed_[verdict.resource_type].insert(id);
    ++filed_count_;
}

const KeptVerdict* KeptVerdicts::filed_holding(RequestId id, const DenseLedger& ledger) const {
    if (filed_count_ == 0 || ledger.epoch() != filed_epoch_ || !ledger.exact() || unfiled_.count(id) != 0) {
        return nullptr;
    }
    const auto found = queued_.find(id);
    return found == queued_.end() ? nullptr : &found->second;
}

void KeptVerdicts::forget_queued(RequestId id) {
    const auto found = queued_.find(id);
    if (found == queued_.end()) return;
    // An id that was not unfiled was filed under its type.
    if (unfiled_.erase(id) == 0) {
        filed_[found->second.resource_type].erase(id);
        --filed_count_;
    }
    queued_.erase(found);
}

void KeptVerdicts::forget_queued_except(const std::vector<ResourceRequest>& pending) {
    if (queued_.empty()) return;
    std::unordered_set<RequestId> still_pending;
    still_pending.reserve(pending.size());
    for (const ResourceRequest& request : pending) still_pending.insert(request.id);
    // Ids are gathered first because forget_queued erases from queued_, which the loop would
    // otherwise be iterating.
    std::vector<RequestId> gone;
    for (const auto& [id, verdict] : queued_) {
        if (still_pending.count(id) == 0) gone.push_back(id);
    }
    for (const RequestId id : gone) forget_queued(id);
}

void KeptVerdicts::unfile(std::optional<ResourceTypeId> resource_type) {
    const auto move_back = [this](std::unordered_set<RequestId>& ids) {
        filed_count_ -= ids.size();
        unfiled_.insert(ids.begin(), ids.end());
        ids.clear();
    };
    if (!resource_type) {
        for (auto& [type, ids] : filed_) move_back(ids);
        return;
    }
    if (const auto filed = filed_.find(*resource_type); filed != filed_.end()) move_back(filed->second);
}

void KeptVerdicts::check_filing() const {
#ifndef NDEBUG
    std::size_t filed = 0;
    for (const auto& [type, ids] : filed_) {
        for (const RequestId id : ids) {
            const auto found = queued_.find(id);
            if (found == queued_.end() || unfiled_.count(id) != 0 || found->second.resource_type != type ||
                !found->second.valid || found->second.outcome != AttemptOutcome::Insufficient ||
                found->second.epoch != filed_epoch_) {
                std::fputs("KeptVerdicts: a filed verdict is not what its filing says\n", stderr);
                std::abort();
            }
        }
        filed += ids.size();
    }
    if (filed != filed_count_ || filed + unfiled_.size() != queued_.size()) {
        std::fputs("KeptVerdicts: the filing does not hold every queued verdict once\n", stderr);
        std::abort();
    }
#endif
}

Wakes KeptVerdicts::note_release(const DenseLedger& ledger, AgentId agent_id,
                                 std::span<const ResourceTypeId> resource_types) {
    check_filing();
    // On a stale ledger no row is looked up, so release_may_change answers true for every unsafe
    // verdict.
    const auto row = ledger.stale() ? std::nullopt : ledger.row_of(agent_id);
    // Whether the release may change the verdict; marks it no longer valid when so.
    const auto concerns = [&](KeptVerdict& verdict) {
        if (!verdict.still_holds(ledger)) {
            verdict.valid = false;
            return true;
        }
        // An Insufficient verdict changes only when its own type comes back; an Unsafe one asks
        // release_may_change.
        const bool changed =
            verdict.outcome == AttemptOutcome::Insufficient
                ? std::find(resource_types.begin(), resource_types.end(), verdict.resource_type) != resource_types.end()
                : verdict.release_may_change(ledger, row, resource_types);
        if (changed) verdict.valid = false;
        return changed;
    };
    // A filed verdict holds and is short of units of its type: only a release of that type concerns it, unless the
    // ledger moved on since it was filed. Those are reconsidered with the unfiled ones.
    if (filed_count_ != 0 && (ledger.epoch() != filed_epoch_ || !ledger.exact())) unfile(std::nullopt);
    for (const ResourceTypeId resource_type : resource_types) unfile(resource_type);
    Wakes wakes;
    // concerns comes first in the expression so it runs, and marks, for every unfiled verdict even
    // after one has already called for the processor.
    for (const RequestId id : unfiled_) wakes.processor = concerns(queued_.at(id)) || wakes.processor;
    if (!waiting_.any()) return wakes;
    waiting_.for_each([&](Waiter& waiter) {
        if (!concerns(waiter.verdict)) return;
        waiter.wake.store(true);
        wakes.waiters = true;
    });
    return wakes;
}

void KeptVerdicts::note_grant(ResourceTypeId resource_type) {
    check_filing();
    // Only unsafe verdicts of the granted type stop being kept; filed and unfiled Insufficient
    // ones stay valid.
    const auto forget_if_changed = [resource_type](KeptVerdict& verdict) {
        if (verdict.outcome == AttemptOutcome::Unsafe && verdict.resource_type == resource_type) verdict.valid = false;
    };
    // A filed verdict is short of units, which a grant leaves so.
    for (const RequestId id : unfiled_) forget_if_changed(queued_.at(id));
    if (!waiting_.any()) return;
    waiting_.for_each([&](Waiter& waiter) { forget_if_changed(waiter.verdict); });
}

}  // namespace pallacorde
