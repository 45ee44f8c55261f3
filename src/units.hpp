#pragma once

#include "pallacorde/types.hpp"

namespace pallacorde {

// The units of `resource_type` in `units`; a missing entry counts as 0.
inline Units units_or_zero(const ResourceUnits& units, ResourceTypeId resource_type) {
    const auto it = units.find(resource_type);
    return it == units.end() ? 0 : it->second;
}

}  // namespace pallacorde
