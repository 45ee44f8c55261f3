#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "allocation_state.hpp"
#include "pallacorde/blocking_notice.hpp"
#include "pallacorde/request_queue.hpp"
#include "pallacorde/thread_annotations.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

class DenseLedger;

// The outcome of a request's last attempt that did not grant it, kept so that the next attempt can reuse it while
// nothing that could change it has happened. Under the manager's registry lock.
struct KeptVerdict {
    // The request: set before the first keep. Without its agent (0) nothing of what blocked it is kept.
    ResourceTypeId resource_type = 0;
    AgentId agent_id = 0;
    Units quantity = 0;
    bool always_recheck = false;  // batch and adaptive requests, whose verdicts are not kept
    bool valid = false;
    AttemptOutcome outcome = AttemptOutcome::Insufficient;
    std::vector<std::uint8_t> finished;
    std::uint64_t epoch = 0;
    // Of an unsafe verdict: per ledger row, a column the agent that could not finish was short of in the work the
    // finished agents left (DenseLedger::kFinishedRow for those), and per column how many agents it names. Empty
    // when not known.
    std::vector<std::size_t> short_column;
    std::vector<std::size_t> stuck_short_of;

    // Whether it still holds on the ledger: nothing that could change it has happened since it was kept.
    bool still_holds(const DenseLedger& ledger) const;
    // Keeps what the attempt found; only Insufficient and Unsafe verdicts are kept valid.
    void keep(const Attempt& attempt, const DenseLedger& ledger);
    // Whether a release of the types by the agent in `row` may change the verdict (the proof is at KeptVerdicts).
    bool release_may_change(const DenseLedger& ledger, std::optional<std::size_t> row,
                            std::span<const ResourceTypeId> resource_types) const;

private:
    void keep_what_blocked(const DenseLedger& ledger);
};

// A request waiting between attempts, with its own wake-up so that a change wakes only those it concerns. Its
// verdict is under the registry lock; `wake` is set under it and consumed under the list's lock.
struct Waiter {
    KeptVerdict verdict;
    NoticingConditionVariable cv;
    std::atomic<bool> wake{false};
};

// Whom a release is to wake: the waiters it marked, the queue-processing thread.
struct Wakes {
    bool waiters = false;
    bool processor = false;
};

// The requests waiting between attempts. Its lock is a leaf, taken after the registry lock when both are held.
class WaitingRequests {
public:
    // Keeps a waiter in the list for as long as it lives.
    class Listed {
    public:
        Listed(WaitingRequests& list, Waiter& waiter);
        ~Listed();
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;

    private:
        WaitingRequests& list_;
        std::list<Waiter*>::iterator position_;
    };

    // Whether any waiter is listed. Waiters are listed only with the registry lock held, so a caller holding it
    // that reads none misses nobody.
    bool any() const noexcept { return listed_.load() != 0; }
    // Calls `visit` for every listed waiter, under the list's lock.
    template <typename Visit>
    void for_each(Visit&& visit) PALLACORDE_EXCLUDES(mutex_) {
        ExclusiveLock<Mutex> lock(mutex_);
        for (Waiter* waiter : waiters_) visit(*waiter);
    }
    // Wakes the waiters whose verdict a change marked.
    void wake_marked() PALLACORDE_EXCLUDES(mutex_);
    // Wakes every waiter.
    void wake_all() PALLACORDE_EXCLUDES(mutex_);

private:
    Mutex mutex_;
    std::list<Waiter*> waiters_ PALLACORDE_GUARDED_BY(mutex_);
    std::atomic<std::size_t> listed_{0};
};

// The kept verdicts of waiting requests (through WaitingRequests) and of queued requests, and what a grant or a
// release marks. Not synchronised: the manager's registry lock guards it, held exclusively for every member.
//
// A request that did not get its units keeps its last verdict until something happens that could change it; it is
// then marked and, when it waits, woken. Why marking only these is enough:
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
// - Every other change marks it: registrations, capacities and claims move the ledger's epoch (still_holds), a
//   release by a stuck agent of a type another stuck agent was short of (of any type, when what blocked it is not
//   kept) or of the request's type to one short of units marks it in note_release, and near the int64 limits,
//   where the test's arithmetic saturates, the ledger is not exact and nothing is kept.
class KeptVerdicts {
public:
    explicit KeptVerdicts(WaitingRequests& waiting) : waiting_(waiting) {}

    // The kept verdict of a queued request, made for its type on first use. The caller may change it: it is
    // reconsidered at every change until settle_queued files it again.
    KeptVerdict& of_queued(RequestId id, ResourceTypeId resource_type);
    // After an attempt of the queued request: a verdict short of units is filed under its type, so that only a
    // release of that type (or a change of the ledger's epoch) reconsiders it.
    void settle_queued(RequestId id, const DenseLedger& ledger);
    // The queued request's verdict when it is filed and still holds: short of units, as a new attempt would find.
    const KeptVerdict* filed_holding(RequestId id, const DenseLedger& ledger) const;
    void forget_queued(RequestId id);
    // Drops the kept verdicts of queued requests that are no longer pending.
    void forget_queued_except(const std::vector<ResourceRequest>& pending);
    std::size_t queued_count() const noexcept { return queued_.size(); }

    // After a release by the agent of the types: marks the verdicts it may change, and says whom to wake.
    Wakes note_release(const DenseLedger& ledger, AgentId agent_id, std::span<const ResourceTypeId> resource_types);
    // After a grant of the type: stops keeping the unsafe verdicts whose kind the grant may change. It wakes
    // nobody: a grant never makes another request grantable.
    void note_grant(ResourceTypeId resource_type);

private:
    // Moves every filed verdict of the type (of every type when absent) back to the unfiled ones.
    void unfile(std::optional<ResourceTypeId> resource_type);
    // Debug builds: aborts when a filed verdict is not one short of units at the filing epoch, or a queued
    // verdict is not in exactly one place.
    void check_filing() const;

    WaitingRequests& waiting_;
    std::unordered_map<RequestId, KeptVerdict> queued_;
    // Every queued verdict is in one of the two: filed under its type, valid, short of units and kept at
    // filed_epoch_ on an exact ledger; or unfiled, reconsidered at each change.
    std::unordered_map<ResourceTypeId, std::unordered_set<RequestId>> filed_;
    std::size_t filed_count_ = 0;
    std::uint64_t filed_epoch_ = 0;
    std::unordered_set<RequestId> unfiled_;
};

}  // namespace pallacorde
