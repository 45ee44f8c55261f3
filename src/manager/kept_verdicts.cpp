#include "manager/kept_verdicts.hpp"

#include <algorithm>
#include <utility>

#include "manager/dense_ledger.hpp"
#include "saturating.hpp"
#include "self_check.hpp"

namespace pallacorde {

// Kept verdicts. A request that did not get its units keeps its last verdict until something happens that could
// change it; it is then marked and, when it waits, woken (KeptVerdicts). Why marking only these is enough:
// - A grant never turns a verdict into a grant: in the test of the state after a grant the type's work is lower
//   by the grant until its agent finishes, and that agent's need lower by as much, so no more agents finish than
//   before.
// - A release by an agent that could finish in the request's test does not change the verdict either: that
//   agent's units came back in the test anyway, so the test ends with the same units and the same agents stuck.
//   Grants and releases of units can be taken in either order, so this still holds for a release after grants,
//   by an agent the kept test found able to finish.
// - Nor does a release by an agent that could not finish, of types none of the other stuck agents was short of.
//   Let U be the agents the kept test left stuck and, per type, T the units free plus those held by the agents
//   outside U (the work the test ended with); each b in U was short of a type s_b: need(b, s_b) > T(s_b). Such a
//   set keeps every agent of U from finishing, in any order. A release of d units of type r by a in U raises
//   T(r) by d and need(a, r) by d, and changes nothing else: need(a, r) - T(r) stays, and every b other than a
//   with s_b other than r keeps its shortfall, so U with the same s_b is still such a set. A release by an agent
//   outside U moves its units from held to free, both counted in T: nothing changes. A grant of q of type t to
//   g lowers T(t) by q when g is in U (need(g, t) by as much) and leaves it otherwise: no shortfall shrinks. So
//   only a release of some s_b by an agent of U other than b can end the verdict, and the kept s_b are enough
//   to tell, after any sequence of unmarked grants and releases.
// - A grant of the request's own type may leave an unsafe request short of units instead (the units are taken, or
//   its agent's claim has no more room): note_grant stops keeping such verdicts.
// - A verdict short of units reads no row of the ledger: only the units available of its type and its agent's
//   holding and claim of it decide it. A grant takes units and adds to holdings, so it stays short; a release of
//   its type, or the deregistration of an agent holding the type, may give units back; a capacity or claim change
//   and a type removed move the ledger's shortage epoch; its own agent's deregistration ends it. Registrations,
//   and deregistrations of agents holding none of its type, change nothing it reads.
// - A deregistration ends an unsafe verdict's epoch (the rows move), but its waiter is woken only when the removal
//   may change it: its agent's own, one whose units coming back a release by it would have marked, and one in
//   which the removed agent was the last stuck (the others are taken in again at their next poll). An agent that
//   could finish changes nothing by leaving: its units came back in the test anyway.
// - Every other change marks it: registrations, capacities and claims move the ledger's epoch (still_holds), a
//   release by a stuck agent of a type another stuck agent was short of (of any type, when what blocked it is not
//   kept) or of the request's type to one short of units marks it in note_release, and near the int64 limits,
//   where the test's arithmetic saturates, the ledger is not exact and no unsafe verdict is kept (the grant or
//   release that makes it so marks every one).
// So the filing (VerdictFiling) may leave out of a change's visit every verdict that the change cannot concern: a
// verdict short of units is changed only by a release of its type (a grant takes units, never gives them) or the
// removal of its agent or of a holder of its type; an unsafe one with its s_b kept only by a release of one of the
// s_b, a grant of its own type or a removal; and the filed verdicts of each kind are kept at one epoch of that
// kind (unsafe ones on an exact ledger), or all of that kind are unfiled.

bool KeptVerdict::still_holds(const DenseLedger& ledger) const {
    if (!valid || always_recheck) return false;
    const bool short_of_units = outcome == AttemptOutcome::Insufficient;
    return kept_epoch() == epoch_of_kind(short_of_units, ledger) && (short_of_units || ledger.exact());
}

void KeptVerdict::keep(const Attempt& attempt, const DenseLedger& ledger) {
    outcome = attempt.outcome;
    valid = attempt.outcome == AttemptOutcome::Insufficient || attempt.outcome == AttemptOutcome::Unsafe;
    finished = attempt.finished;
    epoch = ledger.epoch();
    shortage_epoch = ledger.shortage_epoch();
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
    for (const ResourceTypeId released_type : resource_types) {
        const auto column = ledger.column_of(released_type);
        if (!column) continue;  // a type the test does not list
        const std::size_t naming = *column < stuck_short_of.size() ? stuck_short_of[*column] : 0;
        const std::size_t by_releaser = short_column[*row] == *column ? 1 : 0;
        if (naming > by_releaser) return true;
    }
    return false;
}

bool KeptVerdict::removal_may_change(const DenseLedger& ledger, AgentId removed, std::optional<std::size_t> row,
                                     std::span<const ResourceTypeId> resource_types) const {
    if (agent_id == removed || !still_holds(ledger)) return true;
    if (outcome == AttemptOutcome::Insufficient) {
        return std::find(resource_types.begin(), resource_types.end(), resource_type) != resource_types.end();
    }
    // Its units came back as a release by it would bring them; with it gone, its own shortfall no longer counts.
    if (release_may_change(ledger, row, resource_types)) return true;
    if (finished[*row]) return false;
    return std::count(finished.begin(), finished.end(), std::uint8_t{0}) == 1;
}

std::optional<KeptVerdict::Concerns> KeptVerdict::concerns(const DenseLedger& ledger) const {
    if (!still_holds(ledger)) return std::nullopt;
    if (outcome == AttemptOutcome::Insufficient) return Concerns{{resource_type}, std::nullopt, true};
    if (short_column.size() != finished.size() || short_column.empty()) return std::nullopt;
    Concerns concerns{{}, resource_type};
    for (std::size_t column = 0; column < stuck_short_of.size(); ++column) {
        if (stuck_short_of[column] != 0) concerns.on_release.push_back(ledger.type_at(column));
    }
    return concerns;
}

void KeptVerdict::verify(const AllocationState& state) const {
    if constexpr (!self_check::kExpensive) return;
    const auto missing = state.unavailable(agent_id, resource_type, quantity, claim_checked);
    const AttemptOutcome fresh =
        missing ? *missing
        : SafetyChecker().check_hypothetical(state.build_safety_input(), agent_id, resource_type, quantity).is_safe
            ? AttemptOutcome::Safe
            : AttemptOutcome::Unsafe;
    self_check::expect(fresh == outcome, "a kept verdict no longer holds");
}

// ---- Waiting requests ------------------------------------------------------------------------------

void Waiter::wake() {
    {
        ExclusiveLock<NoticingMutex> lock(mutex_);
        woken_ = true;
    }
    // After the lock is released, so that the woken thread does not block on it; the caller keeps the waiter alive.
    cv_.notify_all();
}

bool Waiter::sleep_one_poll(TimePoint deadline, Duration poll_interval) {
    const TimePoint now = Clock::now();
    const Duration remaining = deadline - now;
    if (remaining < Duration(1)) return false;
    const TimePoint poll_end = saturating::add(now, std::min(remaining, poll_interval));
    // A thread whose notice asks for it sleeps in pieces, and acts between them without this lock.
    BlockingNotice* const notice = current_blocking_notice();
    const Duration piece = notice ? notice->longest_sleep() : Duration(0);
    for (;;) {
        const TimePoint piece_end =
            piece > Duration(0) ? std::min(poll_end, saturating::add(Clock::now(), piece)) : poll_end;
        bool poll_over = false;
        {
            ExclusiveLock<NoticingMutex> lock(mutex_);
            if (!woken_) cv_.wait_until(lock, piece_end);
            poll_over = std::exchange(woken_, false) || piece_end == poll_end;
        }
        if (piece > Duration(0)) notice->between_sleeps();
        if (poll_over) return true;
    }
}

WaitingRequests::Listed::Listed(WaitingRequests& list, Waiter& waiter) : list_(list), waiter_(waiter) {
    ExclusiveLock<Mutex> lock(list_.mutex_);
    list_.filing_.unfile(&waiter_);
    list_.by_agent_.emplace(waiter_.verdict.agent_id, &waiter_);
    ++list_.listed_;
}

WaitingRequests::Listed::~Listed() {
    ExclusiveLock<Mutex> lock(list_.mutex_);
    list_.filing_.remove(&waiter_);
    const auto [first, last] = list_.by_agent_.equal_range(waiter_.verdict.agent_id);
    for (auto it = first; it != last; ++it) {
        if (it->second != &waiter_) continue;
        list_.by_agent_.erase(it);
        break;
    }
    --list_.listed_;
}

void WaitingRequests::settle(Waiter& waiter, const DenseLedger& ledger) {
    const KeptVerdict& verdict = waiter.verdict;
    waiter.watch = {verdict.still_holds(ledger), verdict.kept_epoch(), verdict.outcome == AttemptOutcome::Unsafe};
    waiter.marked.store(false);
    ExclusiveLock<Mutex> lock(mutex_);
    filing_.settle(&waiter, verdict, ledger);
}

void WaitingRequests::verify(const DenseLedger& ledger) {
    ExclusiveLock<Mutex> lock(mutex_);
    filing_.verify(ledger, [](const Waiter* waiter) -> const KeptVerdict& { return waiter->verdict; });
}

void WaitingRequests::wake_all() {
    // Listed waiters are alive: each is unlisted before it is destroyed, which needs the list's lock.
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        ExclusiveLock<Mutex> lock(mutex_);
        waiters.reserve(filing_.size());
        filing_.for_each([&](Waiter* waiter) { waiters.push_back(waiter->shared_from_this()); });
    }
    for (const auto& waiter : waiters) waiter->wake();
}

bool WaitingRequests::wait_for_attempt(Waiter& waiter, TimePoint deadline, Duration poll_interval,
                                       const PollHost& host) {
    // Every change that may end the wait either marks the waiter under the registry lock held exclusively and wakes
    // it (a release or a deregistration that may change its verdict), or marks it without a wake-up (a grant), or
    // shows in what the poll reads (the ledger's epoch of the verdict's kind, the processor's running, the end of
    // every wait or of this one; a stop and the end of waits also wake the waiters): a poll that finds none of them
    // sleeps again without the registry lock.
    const Waiter::Watch& watch = waiter.watch;
    const auto stopped_while_unsafe = [&] { return watch.unsafe && !host.processor_running(); };
    if (watch.holds && (waiter.marked.load() || stopped_while_unsafe())) return true;
    for (;;) {
        if (host.waits_ended() || waiter.ended.load() || !waiter.sleep_one_poll(deadline, poll_interval)) return false;
        if (!watch.holds || waiter.marked.load() || host.epoch_of(watch.unsafe) != watch.epoch ||
            stopped_while_unsafe()) {
            return true;
        }
        host.verify(waiter);
    }
}

// ---- Kept verdicts ---------------------------------------------------------------------------------

KeptVerdict& KeptVerdicts::of_queued(RequestId id, ResourceTypeId resource_type) {
    auto [entry, fresh] = queued_.try_emplace(id);
    if (fresh) entry->second.resource_type = resource_type;
    filing_.unfile(id);
    return entry->second;
}

void KeptVerdicts::settle_queued(RequestId id, const DenseLedger& ledger) {
    const auto found = queued_.find(id);
    if (found != queued_.end()) filing_.settle(id, found->second, ledger);
}

const KeptVerdict* KeptVerdicts::filed_holding(RequestId id, const DenseLedger& ledger) const {
    if (!filing_.filed(id, ledger)) return nullptr;
    const auto found = queued_.find(id);
    return found == queued_.end() ? nullptr : &found->second;
}

void KeptVerdicts::forget_queued(RequestId id) {
    filing_.remove(id);
    queued_.erase(id);
}

void KeptVerdicts::forget_queued_of(AgentId agent_id) {
    for (auto it = queued_.begin(); it != queued_.end();) {
        if (it->second.agent_id != agent_id) {
            ++it;
            continue;
        }
        filing_.remove(it->first);
        it = queued_.erase(it);
    }
}

void KeptVerdicts::forget_queued_except(const std::vector<ResourceRequest>& pending) {
    if (queued_.empty()) return;
    std::unordered_set<RequestId> still_pending;
    still_pending.reserve(pending.size());
    for (const ResourceRequest& request : pending) still_pending.insert(request.id);
    std::vector<RequestId> gone;
    for (const auto& [id, verdict] : queued_) {
        if (still_pending.count(id) == 0) gone.push_back(id);
    }
    for (const RequestId id : gone) forget_queued(id);
}

void KeptVerdicts::verify(const DenseLedger& ledger) {
    if constexpr (!self_check::kExpensive) return;
    filing_.verify(ledger, [this](RequestId id) -> const KeptVerdict& { return queued_.at(id); });
    self_check::expect(filing_.size() == queued_.size(), "the filing does not hold every queued verdict");
    waiting_.verify(ledger);
}

template <typename Changes, typename VisitQueued, typename VisitWaiting>
void KeptVerdicts::mark_changed(Changes&& changes, Wakes* wakes, VisitQueued&& visit_queued,
                                VisitWaiting&& visit_waiting) {
    // Whether the change may change the verdict; marks it no longer valid when so.
    const auto changed = [&](KeptVerdict& verdict) {
        const bool is_changed = changes(verdict);
        if (is_changed) verdict.valid = false;
        return is_changed;
    };
    visit_queued([&](RequestId id) {
        const bool is_changed = changed(queued_.at(id));
        if (wakes != nullptr) wakes->processor = wakes->processor || is_changed;
        return is_changed;
    });
    if (!waiting_.any()) return;
    visit_waiting([&](Waiter& waiter) {
        if (!changed(waiter.verdict)) return false;
        waiter.marked.store(true);  // seen at its next poll, or at once when it is woken
        if (wakes != nullptr) wakes->waiters.push_back(waiter.shared_from_this());
        return true;
    });
}

Wakes KeptVerdicts::note_release(const DenseLedger& ledger, AgentId agent_id,
                                 std::span<const ResourceTypeId> resource_types) {
    verify(ledger);
    if (!any_kept()) return {};
    const auto row = ledger.stale() ? std::nullopt : ledger.row_of(agent_id);
    const auto changes = [&](const KeptVerdict& verdict) {
        return !verdict.still_holds(ledger) ||
               (verdict.outcome == AttemptOutcome::Insufficient
                    ? std::find(resource_types.begin(), resource_types.end(), verdict.resource_type) !=
                          resource_types.end()
                    : verdict.release_may_change(ledger, row, resource_types));
    };
    Wakes wakes;
    mark_changed(
        changes, &wakes, [&](auto&& visit) { filing_.visit_release(ledger, resource_types, visit); },
        [&](auto&& visit) { waiting_.visit_release(ledger, resource_types, visit); });
    return wakes;
}

Wakes KeptVerdicts::note_deregistration(const DenseLedger& ledger, AgentId agent_id,
                                        std::span<const ResourceTypeId> resource_types) {
    verify(ledger);
    const auto row = ledger.stale() ? std::nullopt : ledger.row_of(agent_id);
    const auto changes = [&](const KeptVerdict& verdict) {
        return verdict.removal_may_change(ledger, agent_id, row, resource_types);
    };
    // The agent's queued requests are cancelled with it once the lock is released: their verdicts go now, so that a
    // pass that listed them tries them and finds the agent gone instead of passing them over as they were.
    forget_queued_of(agent_id);
    Wakes wakes;
    mark_changed(
        changes, &wakes, [&](auto&& visit) { filing_.visit_removal(ledger, resource_types, {}, visit); },
        [&](auto&& visit) { waiting_.visit_removal(ledger, agent_id, resource_types, visit); });
    return wakes;
}

void KeptVerdicts::note_grant(const DenseLedger& ledger, ResourceTypeId resource_type) {
    verify(ledger);
    if (!any_kept()) return;
    // A verdict kept and no longer holding (the grant may have left the ledger inexact), or an unsafe one of the
    // type, which the grant may have left short of units instead.
    const auto changes = [&](const KeptVerdict& verdict) {
        return verdict.valid && !verdict.always_recheck &&
               (!verdict.still_holds(ledger) ||
                (verdict.outcome == AttemptOutcome::Unsafe && verdict.resource_type == resource_type));
    };
    mark_changed(
        changes, nullptr, [&](auto&& visit) { filing_.visit_grant(ledger, resource_type, visit); },
        [&](auto&& visit) { waiting_.visit_grant(ledger, resource_type, visit); });
}

}  // namespace pallacorde
