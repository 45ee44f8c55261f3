#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "manager/allocation_state.hpp"
#include "manager/dense_ledger.hpp"
#include "library_locks.hpp"
#include "pallacorde/request_queue.hpp"
#include "pallacorde/types.hpp"
#include "self_check.hpp"

namespace pallacorde {

// A kept verdict holds by one of the ledger's two epochs, as its kind says: one short of units by the shortage epoch,
// an unsafe one by the epoch (on an exact ledger). Every choice between them is made here.
inline std::uint64_t epoch_of_kind(bool short_of_units, std::uint64_t epoch, std::uint64_t shortage_epoch) noexcept {
    return short_of_units ? shortage_epoch : epoch;
}
inline std::uint64_t epoch_of_kind(bool short_of_units, const DenseLedger& ledger) noexcept {
    return epoch_of_kind(short_of_units, ledger.epoch(), ledger.shortage_epoch());
}

// The outcome of a request's last attempt that did not grant it, kept so that the next attempt can reuse it while
// nothing that could change it has happened. Under the manager's registry lock.
struct KeptVerdict {
    // The request: set before the first keep. Without its agent (0) nothing of what blocked it is kept.
    ResourceTypeId resource_type = 0;
    AgentId agent_id = 0;
    Units quantity = 0;
    bool claim_checked = false;   // a grant past the agent's declared maximum counts as short of units
    bool always_recheck = false;  // batch and adaptive requests, whose verdicts are not kept
    bool valid = false;
    AttemptOutcome outcome = AttemptOutcome::Insufficient;
    std::vector<std::uint8_t> finished;
    // The ledger's epoch and shortage epoch it was kept at: an unsafe verdict holds at the one, a verdict short of
    // units at the other.
    std::uint64_t epoch = 0;
    std::uint64_t shortage_epoch = 0;
    // Of an unsafe verdict: per ledger row, a column the agent that could not finish was short of in the work the
    // finished agents left (DenseLedger::kFinishedRow for those), and per column how many agents it names. Empty
    // when not known.
    std::vector<std::size_t> short_column;
    std::vector<std::size_t> stuck_short_of;

    // What may change a verdict that holds: a release of one of `on_release`, a grant of `on_grant`; and, as it
    // is short of units or unsafe, a move of the ledger's shortage epoch or of its epoch.
    struct Concerns {
        std::vector<ResourceTypeId> on_release;
        std::optional<ResourceTypeId> on_grant;
        bool short_of_units = false;
        bool operator==(const Concerns&) const = default;
    };

    // Whether it still holds on the ledger: nothing that could change it has happened since it was kept. A verdict
    // short of units depends on no row of the ledger, so registrations and deregistrations leave it holding.
    bool still_holds(const DenseLedger& ledger) const;
    // The epoch the verdict is kept at, of the kind it holds by.
    std::uint64_t kept_epoch() const noexcept {
        return epoch_of_kind(outcome == AttemptOutcome::Insufficient, epoch, shortage_epoch);
    }
    // Whether the removal of the agent in `row` (its units, of the types, already given back in the test) may
    // change the verdict: the verdict of that agent's own request, a verdict short of one of the types, and an
    // unsafe one in which the agent could not finish and was the last to, or held what another stuck agent was
    // short of.
    bool removal_may_change(const DenseLedger& ledger, AgentId agent_id, std::optional<std::size_t> row,
                            std::span<const ResourceTypeId> resource_types) const;
    // Keeps what the attempt found; only Insufficient and Unsafe verdicts are kept valid.
    void keep(const Attempt& attempt, const DenseLedger& ledger);
    // Whether a release of the types by the agent in `row` may change the verdict (the proof is at the top of kept_verdicts.cpp).
    bool release_may_change(const DenseLedger& ledger, std::optional<std::size_t> row,
                            std::span<const ResourceTypeId> resource_types) const;
    // The changes that may concern it while it holds; absent when it does not hold or what blocked it is not kept.
    std::optional<Concerns> concerns(const DenseLedger& ledger) const;
    // Expensive self-check, with the registry lock held: fails when a request judged on the declared maxima would now
    // get another outcome than the kept one from the plain checker.
    void verify(const AllocationState& state) const;

private:
    void keep_what_blocked(const DenseLedger& ledger);
};

// Kept verdicts filed by the changes that may concern them, so that a grant or a release visits only those. Each
// key is filed or unfiled; the unfiled ones are reconsidered at every change. A filed verdict holds and is filed as
// KeptVerdict::concerns says: one short of units for releases of its type, kept at the filing's shortage epoch; an
// unsafe one whose blocking types are kept for releases of those types and grants of its own, kept at the filing's
// epoch on an exact ledger. The verdicts of a kind are unfiled once the ledger has moved past the filing's epoch of
// that kind (or, for unsafe ones, is no longer exact). Not synchronised: its owner guards it.
template <typename Key>
class VerdictFiling {
public:
    // Unfiles the key, listing it first when it is new: its verdict may be about to change.
    void unfile(Key key);
    // Files the key's verdict when it holds and what may change it is known; leaves it unfiled otherwise.
    void settle(Key key, const KeptVerdict& verdict, const DenseLedger& ledger);
    void remove(Key key);
    // Whether the key is filed and the filing still current.
    bool filed(Key key, const DenseLedger& ledger) const;
    std::size_t size() const noexcept { return entries_.size(); }

    // Calls `visit(key)` once for each key a release of the types may concern: those filed under one of them, and
    // the unfiled ones. `visit` returns whether the verdict changed; a changed one is unfiled.
    template <typename Visit>
    void visit_release(const DenseLedger& ledger, std::span<const ResourceTypeId> resource_types, Visit&& visit);
    // Likewise for a grant of the type: the unsafe verdicts of that type, and the unfiled ones.
    template <typename Visit>
    void visit_grant(const DenseLedger& ledger, ResourceTypeId resource_type, Visit&& visit);
    // Likewise for the removal of an agent holding the types, with `also` (its own keys): those a release of the
    // types may concern, every unsafe one, and those of `also`.
    template <typename Visit>
    void visit_removal(const DenseLedger& ledger, std::span<const ResourceTypeId> resource_types,
                       std::span<const Key> also, Visit&& visit);
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (const auto& [key, entry] : entries_) visit(key);
    }
    // Expensive self-check: fails when a filed verdict is not filed as it concerns says, or a key is not in one
    // place.
    template <typename VerdictOf>
    void verify(const DenseLedger& ledger, VerdictOf&& verdict_of) const;

private:
    struct Entry {
        std::optional<KeptVerdict::Concerns> filed;
        std::uint64_t visited = 0;  // the visit that saw it last, so that one visit sees it once
    };
    using Index = std::unordered_map<ResourceTypeId, std::unordered_set<Key>>;

    // Whether the filed verdicts of a kind are still current.
    bool current(const DenseLedger& ledger, bool short_of_units) const;
    void drop_filing_unless_current(const DenseLedger& ledger);
    void unfile_entry(Key key, Entry& entry);
    // Visits the key when it is filed and not yet seen by the current visit, collecting it when its verdict changed.
    template <typename Visit>
    void visit_filed_key(Key key, Visit& visit, std::vector<Key>& changed);
    template <typename Visit>
    void visit_filed(const std::unordered_set<Key>& filed, Visit& visit, std::vector<Key>& changed);
    template <typename Visit>
    void visit_filed_under(const Index& index, ResourceTypeId resource_type, Visit& visit, std::vector<Key>& changed);
    // The visit of a change: `walk_filed(changed)` visits the filed keys it may concern, then every unfiled key is
    // visited, and those whose verdict changed are unfiled.
    template <typename Visit, typename WalkFiled>
    void visit_concerned(const DenseLedger& ledger, Visit& visit, WalkFiled&& walk_filed);

    std::unordered_map<Key, Entry> entries_;
    Index on_release_;
    Index on_grant_;  // every filed unsafe verdict, by its own type
    std::unordered_set<Key> unfiled_;
    // Per kind (short of units, unsafe): how many are filed, and the epoch they were filed at.
    std::size_t filed_short_ = 0;
    std::size_t filed_unsafe_ = 0;
    std::uint64_t short_epoch_ = 0;
    std::uint64_t unsafe_epoch_ = 0;
    std::uint64_t visits_ = 0;
};

struct Waiter;

// What a waiting request's poll reads of its manager without the registry lock.
class PollHost {
public:
    // The ledger's epoch and shortage epoch (KeptVerdict::epoch, KeptVerdict::shortage_epoch).
    virtual std::uint64_t ledger_epoch() const noexcept = 0;
    virtual std::uint64_t shortage_epoch() const noexcept = 0;
    // The one a verdict of the kind holds by.
    std::uint64_t epoch_of(bool unsafe) const noexcept {
        return epoch_of_kind(!unsafe, ledger_epoch(), shortage_epoch());
    }
    virtual bool processor_running() const noexcept = 0;
    // Whether the manager ended every wait.
    virtual bool waits_ended() const noexcept = 0;
    // The self-check of a waiter's watch (debug builds): takes the registry lock and aborts when the waiter's verdict
    // no longer holds though the poll read nothing that says so, or when, still holding, it differs from what a
    // fresh attempt finds (KeptVerdict::verify).
    virtual void verify(const Waiter& waiter) const = 0;

protected:
    ~PollHost() = default;
};

// A request waiting between attempts, with its own wake-up so that a change wakes only those it concerns.
struct Waiter : std::enable_shared_from_this<Waiter> {
    // Under the registry lock.
    KeptVerdict verdict;
    // Set, under the registry lock held exclusively, when a change may have changed the verdict; cleared when the
    // request settles after an attempt. Read by its polls without the lock.
    std::atomic<bool> marked{false};
    // Set when this wait alone is ended (its asynchronous request's control ended it), before it is woken; read by
    // its polls.
    std::atomic<bool> ended{false};
    // What its polls compare, written (under the registry lock) and read by the waiting thread alone: whether the
    // verdict held when it settled, whether it was unsafe, and the epoch of that kind it was kept at.
    struct Watch {
        bool holds = false;
        std::uint64_t epoch = 0;
        bool unsafe = false;
    } watch;

    // Wakes it: its current or next sleep ends at once.
    void wake() PALLACORDE_EXCLUDES(mutex_);
    // Sleeps until woken, the deadline or one poll interval from now, whichever is first; false when the deadline
    // has passed (no sleep then).
    bool sleep_one_poll(TimePoint deadline, Duration poll_interval) PALLACORDE_EXCLUDES(mutex_);

private:
    NoticingMutex mutex_;
    NoticingConditionVariable cv_;
    bool woken_ PALLACORDE_GUARDED_BY(mutex_) = false;
};

// Whom a release is to wake: the waiters it marked, the queue-processing thread.
struct Wakes {
    std::vector<std::shared_ptr<Waiter>> waiters;
    bool processor = false;
};

// The requests waiting between attempts, with their verdicts filed. Its lock is a leaf, taken after the registry
// lock when both are held, and before a waiter's own.
class WaitingRequests {
public:
    // Keeps a waiter, owned by a shared pointer, in the list for as long as it lives.
    class Listed {
    public:
        Listed(WaitingRequests& list, Waiter& waiter);
        ~Listed();
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;

    private:
        WaitingRequests& list_;
        Waiter& waiter_;
    };

    // Whether any waiter is listed. Waiters are listed only with the registry lock held, so a caller holding it
    // that reads none misses nobody.
    bool any() const noexcept { return listed_.load() != 0; }
    // Under the registry lock held exclusively, after an attempt that leaves the request waiting: files its verdict
    // by the changes that may concern it, clears its mark and notes what its polls compare.
    void settle(Waiter& waiter, const DenseLedger& ledger) PALLACORDE_EXCLUDES(mutex_);
    // Under the registry lock held exclusively: `visit(waiter)` for the waiters a release of the types, or a grant of
    // the type, may concern (VerdictFiling); it returns whether it marked the waiter.
    template <typename Visit>
    void visit_release(const DenseLedger& ledger, std::span<const ResourceTypeId> resource_types, Visit&& visit)
        PALLACORDE_EXCLUDES(mutex_) {
        ExclusiveLock<Mutex> lock(mutex_);
        filing_.visit_release(ledger, resource_types, [&](Waiter* waiter) { return visit(*waiter); });
    }
    template <typename Visit>
    void visit_grant(const DenseLedger& ledger, ResourceTypeId resource_type, Visit&& visit)
        PALLACORDE_EXCLUDES(mutex_) {
        ExclusiveLock<Mutex> lock(mutex_);
        filing_.visit_grant(ledger, resource_type, [&](Waiter* waiter) { return visit(*waiter); });
    }
    // Under the registry lock held exclusively, before the agent holding the types is removed:
    // VerdictFiling::visit_removal, the agent's own waiters included.
    template <typename Visit>
    void visit_removal(const DenseLedger& ledger, AgentId agent_id, std::span<const ResourceTypeId> resource_types,
                       Visit&& visit) PALLACORDE_EXCLUDES(mutex_) {
        ExclusiveLock<Mutex> lock(mutex_);
        std::vector<Waiter*> own;
        const auto [first, last] = by_agent_.equal_range(agent_id);
        for (auto it = first; it != last; ++it) own.push_back(it->second);
        filing_.visit_removal(ledger, resource_types, std::span<Waiter* const>(own),
                              [&](Waiter* waiter) { return visit(*waiter); });
    }
    // Debug builds, under the registry lock: VerdictFiling::verify.
    void verify(const DenseLedger& ledger) PALLACORDE_EXCLUDES(mutex_);
    // Wakes every waiter. The list's lock is held only to collect them, never while one is woken.
    void wake_all() PALLACORDE_EXCLUDES(mutex_);
    // Without the registry lock: waits until the request's next attempt is due, one poll interval at a time for as
    // long as its kept verdict would only make it wait again (at least once, unless it was marked, or stopped while
    // unsafe, since it settled); a request without a kept verdict waits one poll. False when the deadline passes
    // first, or the manager ended its waits, or this one was ended.
    static bool wait_for_attempt(Waiter& waiter, TimePoint deadline, Duration poll_interval, const PollHost& host);

private:
    Mutex mutex_;
    VerdictFiling<Waiter*> filing_ PALLACORDE_GUARDED_BY(mutex_);
    // The waiters by the agent of their request (0 for a batch, which is reconsidered at every change anyway).
    std::unordered_multimap<AgentId, Waiter*> by_agent_ PALLACORDE_GUARDED_BY(mutex_);
    std::atomic<std::size_t> listed_{0};
};

// The kept verdicts of waiting requests (through WaitingRequests) and of queued requests, and what a grant, a
// release or a deregistration marks. Not synchronised: the manager's registry lock guards it, held exclusively for
// every member but the const ones (filed_holding, queued_count), which the queue processor calls with it shared.
// Why marking what it marks is enough is set out at the top of kept_verdicts.cpp.

class KeptVerdicts {
public:
    explicit KeptVerdicts(WaitingRequests& waiting) : waiting_(waiting) {}

    // The kept verdict of a queued request, made for its type on first use. The caller may change it: it is
    // reconsidered at every change until settle_queued files it again.
    KeptVerdict& of_queued(RequestId id, ResourceTypeId resource_type);
    // After an attempt of the queued request: a verdict that holds is filed by the changes that may concern it.
    void settle_queued(RequestId id, const DenseLedger& ledger);
    // The queued request's verdict when it is filed and still holds: a new attempt would find it again.
    const KeptVerdict* filed_holding(RequestId id, const DenseLedger& ledger) const;
    void forget_queued(RequestId id);
    // Drops the kept verdicts of queued requests that are no longer pending.
    void forget_queued_except(const std::vector<ResourceRequest>& pending);
    std::size_t queued_count() const noexcept { return queued_.size(); }

    // After a release by the agent of the types: marks the verdicts it may change, and says whom to wake.
    Wakes note_release(const DenseLedger& ledger, AgentId agent_id, std::span<const ResourceTypeId> resource_types);
    // Before the agent, holding the types, is deregistered: drops the verdicts of its own queued requests, marks
    // the verdicts its removal may change (KeptVerdict::removal_may_change), and says whom to wake. The rest keep
    // holding: verdicts short of units through the removal itself, unsafe ones until its new epoch, at their next
    // poll.
    Wakes note_deregistration(const DenseLedger& ledger, AgentId agent_id,
                              std::span<const ResourceTypeId> resource_types);
    // Whether any verdict is kept (queued or waiting): else a grant or release has none to visit.
    bool any_kept() const noexcept { return filing_.size() != 0 || waiting_.any(); }
    // After a grant of the type: stops keeping the verdicts the grant may change (unsafe ones of its type, and every
    // one once the ledger is no longer exact). It wakes nobody: a grant never makes another request grantable.
    void note_grant(const DenseLedger& ledger, ResourceTypeId resource_type);

private:
    void forget_queued_of(AgentId agent_id);
    // The visit of a change: `visit_queued(visitor)` and `visit_waiting(visitor)` walk the queued and the waiting
    // verdicts it may concern (VerdictFiling), and each verdict that `changes` finds changed is marked no longer
    // valid. With `wakes`, those changed are to be woken: the processor for a queued one, the waiter for a waiting
    // one; a waiting one is marked either way.
    template <typename Changes, typename VisitQueued, typename VisitWaiting>
    void mark_changed(Changes&& changes, Wakes* wakes, VisitQueued&& visit_queued, VisitWaiting&& visit_waiting);
    // Expensive self-check: fails when the filing of queued or waiting verdicts is not what their verdicts say.
    void verify(const DenseLedger& ledger);

    WaitingRequests& waiting_;
    std::unordered_map<RequestId, KeptVerdict> queued_;
    VerdictFiling<RequestId> filing_;
};

// ---- VerdictFiling ---------------------------------------------------------------------------------

template <typename Key>
void VerdictFiling<Key>::unfile(Key key) {
    auto [entry, fresh] = entries_.try_emplace(key);
    if (fresh) {
        unfiled_.insert(key);
    } else if (entry->second.filed) {
        unfile_entry(key, entry->second);
    }
}

template <typename Key>
void VerdictFiling<Key>::settle(Key key, const KeptVerdict& verdict, const DenseLedger& ledger) {
    unfile(key);
    auto concerns = verdict.concerns(ledger);
    if (!concerns) return;
    const bool short_of_units = concerns->short_of_units;
    std::size_t& filed = short_of_units ? filed_short_ : filed_unsafe_;
    if (filed == 0 || !current(ledger, short_of_units)) {
        drop_filing_unless_current(ledger);
        (short_of_units ? short_epoch_ : unsafe_epoch_) = epoch_of_kind(short_of_units, ledger);
    }
    for (const ResourceTypeId resource_type : concerns->on_release) on_release_[resource_type].insert(key);
    if (concerns->on_grant) on_grant_[*concerns->on_grant].insert(key);
    entries_.at(key).filed = std::move(concerns);
    unfiled_.erase(key);
    ++filed;
}

template <typename Key>
void VerdictFiling<Key>::remove(Key key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return;
    if (found->second.filed) unfile_entry(key, found->second);
    unfiled_.erase(key);
    entries_.erase(found);
}

template <typename Key>
bool VerdictFiling<Key>::filed(Key key, const DenseLedger& ledger) const {
    if (filed_short_ + filed_unsafe_ == 0) return false;
    const auto found = entries_.find(key);
    return found != entries_.end() && found->second.filed.has_value() &&
           current(ledger, found->second.filed->short_of_units);
}

template <typename Key>
bool VerdictFiling<Key>::current(const DenseLedger& ledger, bool short_of_units) const {
    return epoch_of_kind(short_of_units, ledger) == epoch_of_kind(short_of_units, unsafe_epoch_, short_epoch_) &&
           (short_of_units || ledger.exact());
}

template <typename Key>
void VerdictFiling<Key>::drop_filing_unless_current(const DenseLedger& ledger) {
    const bool drop_short = filed_short_ != 0 && !current(ledger, true);
    const bool drop_unsafe = filed_unsafe_ != 0 && !current(ledger, false);
    if (!drop_short && !drop_unsafe) return;
    if (drop_short && drop_unsafe) {
        for (auto& [key, entry] : entries_) {
            if (!entry.filed) continue;
            entry.filed.reset();
            unfiled_.insert(key);
        }
        on_release_.clear();
        on_grant_.clear();
        filed_short_ = filed_unsafe_ = 0;
        return;
    }
    for (auto& [key, entry] : entries_) {
        if (entry.filed && entry.filed->short_of_units == drop_short) unfile_entry(key, entry);
    }
}

template <typename Key>
void VerdictFiling<Key>::unfile_entry(Key key, Entry& entry) {
    const auto drop = [&key](Index& index, ResourceTypeId resource_type) {
        const auto found = index.find(resource_type);
        if (found == index.end()) return;
        found->second.erase(key);
        if (found->second.empty()) index.erase(found);
    };
    for (const ResourceTypeId resource_type : entry.filed->on_release) drop(on_release_, resource_type);
    if (entry.filed->on_grant) drop(on_grant_, *entry.filed->on_grant);
    --(entry.filed->short_of_units ? filed_short_ : filed_unsafe_);
    entry.filed.reset();
    unfiled_.insert(key);
}

template <typename Key>
template <typename Visit>
void VerdictFiling<Key>::visit_filed_key(Key key, Visit& visit, std::vector<Key>& changed) {
    Entry& entry = entries_.at(key);
    if (!entry.filed || entry.visited == visits_) return;
    entry.visited = visits_;
    if (visit(key)) changed.push_back(key);
}

template <typename Key>
template <typename Visit>
void VerdictFiling<Key>::visit_filed(const std::unordered_set<Key>& filed, Visit& visit, std::vector<Key>& changed) {
    for (const Key key : filed) visit_filed_key(key, visit, changed);
}

template <typename Key>
template <typename Visit, typename WalkFiled>
void VerdictFiling<Key>::visit_concerned(const DenseLedger& ledger, Visit& visit, WalkFiled&& walk_filed) {
    if (entries_.empty()) return;
    drop_filing_unless_current(ledger);
    ++visits_;
    // Changed keys are unfiled after the walks, so that none is seen twice.
    std::vector<Key> changed;
    walk_filed(changed);
    for (const Key key : unfiled_) visit(key);
    for (const Key key : changed) unfile(key);
}

template <typename Key>
template <typename Visit>
void VerdictFiling<Key>::visit_filed_under(const Index& index, ResourceTypeId resource_type, Visit& visit,
                                           std::vector<Key>& changed) {
    const auto found = index.find(resource_type);
    if (found != index.end()) visit_filed(found->second, visit, changed);
}

template <typename Key>
template <typename Visit>
void VerdictFiling<Key>::visit_release(const DenseLedger& ledger, std::span<const ResourceTypeId> resource_types,
                                       Visit&& visit) {
    visit_concerned(ledger, visit, [&](std::vector<Key>& changed) {
        for (const ResourceTypeId resource_type : resource_types) {
            visit_filed_under(on_release_, resource_type, visit, changed);
        }
    });
}

template <typename Key>
template <typename Visit>
void VerdictFiling<Key>::visit_grant(const DenseLedger& ledger, ResourceTypeId resource_type, Visit&& visit) {
    visit_concerned(ledger, visit,
                    [&](std::vector<Key>& changed) { visit_filed_under(on_grant_, resource_type, visit, changed); });
}

template <typename Key>
template <typename Visit>
void VerdictFiling<Key>::visit_removal(const DenseLedger& ledger, std::span<const ResourceTypeId> resource_types,
                                       std::span<const Key> also, Visit&& visit) {
    visit_concerned(ledger, visit, [&](std::vector<Key>& changed) {
        for (const ResourceTypeId resource_type : resource_types) {
            visit_filed_under(on_release_, resource_type, visit, changed);
        }
        for (const auto& [resource_type, filed] : on_grant_) visit_filed(filed, visit, changed);
        for (const Key key : also) visit_filed_key(key, visit, changed);
    });
}

template <typename Key>
template <typename VerdictOf>
void VerdictFiling<Key>::verify(const DenseLedger& ledger, VerdictOf&& verdict_of) const {
    if constexpr (!self_check::kExpensive) return;
    const auto fail = [](const char* what) { self_check::fail(what); };
    std::size_t filed_short = 0;
    std::size_t filed_unsafe = 0;
    for (const auto& [key, entry] : entries_) {
        if (entry.filed.has_value() == (unfiled_.count(key) != 0)) fail("a key is not in exactly one place");
        if (!entry.filed) continue;
        ++(entry.filed->short_of_units ? filed_short : filed_unsafe);
        for (const ResourceTypeId resource_type : entry.filed->on_release) {
            const auto found = on_release_.find(resource_type);
            if (found == on_release_.end() || found->second.count(key) == 0) fail("a filed key is not indexed");
        }
        if (entry.filed->short_of_units == entry.filed->on_grant.has_value()) fail("a filed key is of no one kind");
        // Once the ledger moved on, the next change drops the filing of that kind.
        if (current(ledger, entry.filed->short_of_units) && verdict_of(key).concerns(ledger) != entry.filed) {
            fail("a filed verdict is not what its filing says");
        }
    }
    if (filed_short != filed_short_ || filed_unsafe != filed_unsafe_ ||
        filed_short + filed_unsafe + unfiled_.size() != entries_.size()) {
        fail("the count of filed keys is wrong");
    }
}

}  // namespace pallacorde
