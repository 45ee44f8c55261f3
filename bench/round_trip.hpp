#pragma once

// The managers that the round-trip benchmark and the instruction count (scripts/round_trip_loop.cpp) both measure,
// written once so that the two figures describe the same state. Only the public API is used.
#include <cstddef>
#include <vector>

#include "pallacorde/resource_manager.hpp"

namespace pallacorde::bench {

// A monitor that does nothing with what it is told.
class NullMonitor : public Monitor {
public:
    void on_event(const MonitorEvent&) override {}
    void on_snapshot(const SystemSnapshot&) override {}
};

// Every agent declares 4 units of each type; every other agent, the first included, holds 1 of each. Capacity
// leaves every request grantable at once. Registrations come first, so that the holdings are granted on a ledger
// built once. With `first_claims_all` the first agent declares the whole capacity of each type instead, so that it
// cannot finish first and every grant to it runs the Banker's passes.
inline void populate(ResourceManager& manager, std::size_t agents, std::size_t types, bool first_claims_all = false) {
    const Units capacity = static_cast<Units>(agents) * 4 + 64;
    for (ResourceTypeId type = 0; type < types; ++type) {
        manager.register_resource(Resource(type, "type", ResourceCategory::Custom, capacity));
    }
    std::vector<AgentId> ids;
    for (std::size_t i = 0; i < agents; ++i) {
        Agent agent(0, "agent", PRIORITY_NORMAL);
        const Units claim = first_claims_all && i == 0 ? capacity : 4;
        for (ResourceTypeId type = 0; type < types; ++type) agent.declare_max_need(type, claim);
        ids.push_back(manager.register_agent(agent));
    }
    for (std::size_t i = 0; i < agents; i += 2) {
        for (ResourceTypeId type = 0; type < types; ++type) manager.request_resources(ids[i], type, 1);
    }
}

}  // namespace pallacorde::bench
