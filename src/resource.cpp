/*
 * Resource keeps one type's total capacity and its allocated units; Agent keeps per-type maximum
 * needs and current holdings, and moves from Registered to Active on its first allocation. All
 * unit arithmetic saturates instead of overflowing.
 */
#include "pallacorde/resource.hpp"

#include <stdexcept>
#include <utility>

#include "saturating.hpp"
#include "units.hpp"

namespace pallacorde {

Resource::Resource(ResourceTypeId id, std::string name, ResourceCategory category, Units total_capacity)
    : id_(id), name_(std::move(name)), category_(category), total_capacity_(total_capacity) {
    // Only the constructor rejects a negative capacity.
    if (total_capacity < 0) {
        throw std::invalid_argument("Resource total_capacity must be non-negative");
    }
}

bool Resource::set_total_capacity(Units new_capacity) noexcept {
    // Only units actually handed out bound the capacity: with nothing allocated any value is stored.
    if (allocated_ > 0 && new_capacity < allocated_) {
        return false;
    }
    total_capacity_ = new_capacity;
    return true;
}

// Unit arithmetic saturates at the limits of the type, as everywhere in the library, instead of overflowing.

void Resource::allocate(Units units) noexcept {
    allocated_ = saturating::add(allocated_, units);
}

void Resource::deallocate(Units units) noexcept {
    // Releasing more than is allocated clamps to zero. Example: 3 allocated, 5 released, 0 left.
    allocated_ = units >= allocated_ ? 0 : saturating::sub(allocated_, units);
}

Agent::Agent(AgentId id, std::string name, int priority) : id_(id), name_(std::move(name)), priority_(priority) {}

Units Agent::remaining_need(ResourceTypeId resource_type) const {
    // Example: a maximum need of 10 with 4 held leaves 6.
    return saturating::sub(units_or_zero(max_needs_, resource_type), units_or_zero(current_allocation_, resource_type));
}

void Agent::allocate(ResourceTypeId resource_type, Units units) {
    // operator[] creates a zero entry for a type not yet held.
    Units& held = current_allocation_[resource_type];
    held = saturating::add(held, units);
    if (state_ == AgentState::Registered) {
        state_ = AgentState::Active;
    }
}

void Agent::deallocate(ResourceTypeId resource_type, Units units) {
    const auto it = current_allocation_.find(resource_type);
    if (it == current_allocation_.end()) {
        return;
    }
    it->second = saturating::sub(it->second, units);
    // An entry is dropped once it reaches zero or below, so the allocation map keeps only positive
    // holdings.
    if (it->second <= 0) {
        current_allocation_.erase(it);
    }
}

}  // namespace pallacorde
