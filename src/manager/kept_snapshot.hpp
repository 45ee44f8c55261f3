#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pallacorde/types.hpp"

namespace pallacorde {

class AllocationState;

// The agents and types whose entries in a kept snapshot changed since it was last brought up to date, or `whole`
// when a change adds, removes or reorders entries (a registration, a deregistration, a type registered or removed)
// or so many changed that a rebuild costs no more. Changes are noted only while a snapshot follows it. Not
// synchronised: its owner guards it.
class SnapshotChanges {
public:
    // After a grant or release between the agent and the types, or a change of the agent's claim (no types).
    void note(AgentId agent_id, std::span<const ResourceTypeId> resource_types) {
        if (!whole_) note_entries(agent_id, resource_types);
    }
    // After a change of the type's capacity.
    void note_type(ResourceTypeId resource_type);
    void note_whole() noexcept;

    bool whole() const noexcept { return whole_; }
    bool empty() const noexcept { return agents_.empty() && types_.empty(); }
    const std::unordered_set<AgentId>& agents() const noexcept { return agents_; }
    const std::unordered_set<ResourceTypeId>& types() const noexcept { return types_; }
    void clear() noexcept;
    // Starts following a snapshot of `entries` agents and types from now on; returns the new generation, which
    // tells that snapshot from those that followed it before.
    std::uint64_t restart(std::size_t entries) noexcept;
    std::uint64_t generation() const noexcept { return generation_; }

private:
    void note_entries(AgentId agent_id, std::span<const ResourceTypeId> resource_types);

    std::unordered_set<AgentId> agents_;
    std::unordered_set<ResourceTypeId> types_;
    // The last single-type change noted, so that a round trip notes its pair once.
    AgentId last_agent_ = 0;
    ResourceTypeId last_type_ = 0;
    std::size_t limit_ = 0;
    std::uint64_t generation_ = 0;  // 0 while no snapshot follows it
    bool whole_ = true;
};

// A snapshot kept between uses, with the place of each agent in it, brought up to date from the changes noted since
// instead of built anew: the entries of the agents and types noted are copied again from the registries, in place,
// so that the agents stay in ascending id and each map keeps its order; is_safe is asked again when any was.
class KeptSnapshot {
public:
    const SystemSnapshot& snapshot() const noexcept { return snapshot_; }
    // With the registries as `state` holds them (its guard held): brings the snapshot up to date after `changes`,
    // then clears them. False when it is to be rebuilt instead (take_fresh); `changes` then follow it from now on.
    template <typename IsSafe>
    bool update(SnapshotChanges& changes, const AllocationState& state, IsSafe&& is_safe) {
        if (generation_ == 0 || generation_ != changes.generation() || changes.whole() ||
            !copy_changed(changes, state)) {
            generation_ = changes.restart(entries_of(state));
            return false;
        }
        if (!changes.empty()) snapshot_.is_safe = is_safe();
        changes.clear();
        return true;
    }
    // A snapshot built from the registries after the update that asked for it.
    void take_fresh(SystemSnapshot fresh);
    void renew(TimePoint timestamp, std::size_t pending_requests) noexcept {
        snapshot_.timestamp = timestamp;
        snapshot_.pending_requests = pending_requests;
    }
    // Expensive self-check: fails when it holds another state than `fresh`, taken under the same hold of the registry
    // lock, down to the order of every map and list (timestamps and queue sizes aside: the queue is not under that
    // lock).
    void verify(const SystemSnapshot& fresh) const;

private:
    // Copies the entries noted; false when one of them has no place in the snapshot.
    bool copy_changed(const SnapshotChanges& changes, const AllocationState& state);
    // How many agents and types the registries hold, as a snapshot of them will.
    static std::size_t entries_of(const AllocationState& state);

    SystemSnapshot snapshot_;
    std::unordered_map<AgentId, std::size_t> position_;
    std::uint64_t generation_ = 0;  // of the changes it follows
};

}  // namespace pallacorde
