/*
 * Collects which agents and resource types changed since a kept snapshot was last refreshed, and
 * refreshes that snapshot in place from the registries. SnapshotChanges gathers ids through note
 * and note_type. Once their count passes a limit, or a structural change is reported, it switches
 * to "whole". restart sets that limit and a new generation. KeptSnapshot::update calls restart
 * whenever the snapshot must be rebuilt; the caller then hands over a fresh snapshot through
 * take_fresh, which reindexes the agents' positions.
 */
#include "manager/kept_snapshot.hpp"

#include <algorithm>

#include "manager/allocation_state.hpp"
#include "self_check.hpp"

namespace pallacorde {

namespace {

// Below this many entries changed, copying them costs less than a rebuild, whatever the size of the snapshot.
constexpr std::size_t kFewestKept = 64;

}  // namespace

void SnapshotChanges::note_entries(AgentId agent_id, std::span<const ResourceTypeId> resource_types) {
    if (resource_types.size() == 1) {
        // A grant then release of the same agent and type repeats the pair, so only the first is
        // inserted. Multi-type notes never update this memory.
        if (agent_id == last_agent_ && resource_types.front() == last_type_) return;
        last_agent_ = agent_id;
        last_type_ = resource_types.front();
    }
    agents_.insert(agent_id);
    types_.insert(resource_types.begin(), resource_types.end());
    // Past the limit, tracking single entries costs more than a rebuild, so everything noted is
    // dropped in favour of whole.
    if (agents_.size() + types_.size() > limit_) note_whole();
}

void SnapshotChanges::note_type(ResourceTypeId resource_type) {
    if (whole_) return;
    types_.insert(resource_type);
    if (agents_.size() + types_.size() > limit_) note_whole();
}

void SnapshotChanges::note_whole() noexcept {
    whole_ = true;
    clear();
}

void SnapshotChanges::clear() noexcept {
    agents_.clear();
    types_.clear();
    last_agent_ = 0;
}

std::uint64_t SnapshotChanges::restart(std::size_t entries) noexcept {
    clear();
    whole_ = false;
    // For example, 100 entries give max(64, 25) = 64, while 1000 entries give 250.
    limit_ = std::max(kFewestKept, entries / 4);
    return ++generation_;
}

bool KeptSnapshot::copy_changed(const SnapshotChanges& changes, const AllocationState& state) {
    for (const AgentId agent_id : changes.agents()) {
        const Agent* agent = state.find_agent(agent_id);
        const auto place = position_.find(agent_id);
        // A changed agent missing from the registry or the snapshot means entries were added or
        // removed, so false asks for a rebuild.
        if (agent == nullptr || place == position_.end()) return false;
        AgentAllocationSnapshot& entry = snapshot_.agents[place->second];
        entry.state = agent->state();
        entry.allocation = agent->current_allocation();
        entry.max_claim = agent->max_needs();
    }
    for (const ResourceTypeId resource_type : changes.types()) {
        const Resource* resource = state.find_resource(resource_type);
        const auto total = snapshot_.total_resources.find(resource_type);
        const auto available = snapshot_.available_resources.find(resource_type);
        if (resource == nullptr || total == snapshot_.total_resources.end() ||
            available == snapshot_.available_resources.end()) {
            return false;
        }
        // Only existing map values are overwritten; no key is inserted, so each map keeps its
        // order.
        total->second = resource->total_capacity();
        available->second = resource->available();
    }
    return true;
}

void KeptSnapshot::verify(const SystemSnapshot& fresh) const {
    // std::equal over the maps compares them in the order they yield their entries.
    const auto same_order = [](const auto& a, const auto& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    const auto same_agent = [&](const AgentAllocationSnapshot& x, const AgentAllocationSnapshot& y) {
        return x.agent_id == y.agent_id && x.name == y.name && x.priority == y.priority && x.state == y.state &&
               same_order(x.allocation, y.allocation) && same_order(x.max_claim, y.max_claim);
    };
    const SystemSnapshot& kept = snapshot_;
    // timestamp and pending_requests are left out of the comparison, as renew sets them
    // separately.
    self_check::expect(
        same_order(kept.total_resources, fresh.total_resources) &&
            same_order(kept.available_resources, fresh.available_resources) &&
            std::equal(kept.agents.begin(), kept.agents.end(), fresh.agents.begin(), fresh.agents.end(), same_agent) &&
            kept.is_safe == fresh.is_safe,
        "a kept snapshot differs from a fresh one");
}

std::size_t KeptSnapshot::entries_of(const AllocationState& state) {
    return state.agents().size() + state.resources().size();
}

void KeptSnapshot::take_fresh(SystemSnapshot fresh) {
    snapshot_ = std::move(fresh);
    // The agent list may be reordered or resized, so every stored place is rebuilt from scratch.
    position_.clear();
    position_.reserve(snapshot_.agents.size());
    for (std::size_t place = 0; place < snapshot_.agents.size(); ++place) {
        position_.emplace(snapshot_.agents[place].agent_id, place);
    }
}

}  // namespace pallacorde
