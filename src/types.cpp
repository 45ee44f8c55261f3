/*
 * Maps the library's enumerations to fixed display names, and any value outside the named ones
 * gives "Unknown". Event types are looked up in a table indexed by the enumerator's integer value,
 * so the table's order must follow the values of EventType. The other two enumerations use
 * switches.
 */
#include "pallacorde/types.hpp"

#include <array>

namespace pallacorde {

std::string_view event_type_name(EventType type) noexcept {
    static constexpr std::array<std::string_view, 24> names = {
        "AgentRegistered",
        "AgentDeregistered",
        "ResourceRegistered",
        "ResourceCapacityChanged",
        "RequestSubmitted",
        "RequestGranted",
        "RequestDenied",
        "RequestTimedOut",
        "RequestCancelled",
        "ResourcesReleased",
        "SafetyCheckPerformed",
        "UnsafeStateDetected",
        "QueueSizeChanged",
        "AgentProgressReported",
        "AgentStalled",
        "AgentStallResolved",
        "AgentResourcesAutoReleased",
        "DelegationReported",
        "DelegationCompleted",
        "DelegationCancelled",
        "DelegationCycleDetected",
        "DemandEstimateUpdated",
        "ProbabilisticSafetyCheck",
        "AdaptiveDemandModeChanged",
    };
    const auto index = static_cast<int>(type);
    // A value cast from an integer outside the table, whether negative or past the last entry,
    // gives "Unknown" instead of reading outside the array.
    if (index < 0 || index >= static_cast<int>(names.size())) {
        return "Unknown";
    }
    return names[static_cast<std::size_t>(index)];
}

std::string_view demand_mode_name(DemandMode mode) noexcept {
    switch (mode) {
        case DemandMode::Static:
            return "Static";
        case DemandMode::Adaptive:
            return "Adaptive";
        case DemandMode::Hybrid:
            return "Hybrid";
    }
    // This is reached only for a value that matches no case, such as an integer cast to
    // DemandMode.
    return "Unknown";
}

std::string_view agent_state_name(AgentState state) noexcept {
    switch (state) {
        case AgentState::Registered:
            return "Registered";
        case AgentState::Active:
            return "Active";
        case AgentState::Waiting:
            return "Waiting";
        case AgentState::Releasing:
            return "Releasing";
        case AgentState::Deregistered:
            return "Deregistered";
    }
    // As in demand_mode_name, an AgentState value matching no case falls through to "Unknown".
    return "Unknown";
}

}  // namespace pallacorde
