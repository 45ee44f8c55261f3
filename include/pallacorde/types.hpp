/*
 * Declares the shared vocabulary of the library and its bindings: 64-bit integer ids for agents,
 * resource types and requests, a signed count of units, and nanosecond durations on the steady
 * clock. It adds maps of units per resource type and per agent, plus enumerations of resource
 * categories, agent states, demand modes, request statuses and event kinds. Three plain records
 * carry a pending request, a monitor event and a point-in-time view of totals, availability and
 * per-agent allocations. Every field of these records has a default, so a default-built record is
 * already complete.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pallacorde/cxx_standard.hpp"

namespace pallacorde {

using AgentId = std::uint64_t;
using ResourceTypeId = std::uint64_t;
using RequestId = std::uint64_t;
using Units = std::int64_t;
using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Units per resource type, and per agent and resource type.
using ResourceUnits = std::unordered_map<ResourceTypeId, Units>;
using AgentResourceUnits = std::unordered_map<AgentId, ResourceUnits>;

// Each enumerator has an explicit integer, so a category keeps the same value when converted to or
// from int; Custom, at 8, is the last.
enum class ResourceCategory : int {
    ApiRateLimit = 0,
    TokenBudget = 1,
    ToolSlot = 2,
    MemoryPool = 3,
    DatabaseConn = 4,
    GpuCompute = 5,
    FileHandle = 6,
    NetworkSocket = 7,
    Custom = 8,
};

// Explicit values 0 to 4 fix each state's integer for conversions; any integer outside that range
// is not a named state.
enum class AgentState : int { Registered = 0, Active = 1, Waiting = 2, Releasing = 3, Deregistered = 4 };

// How the resource manager picks an agent's maximum needs for the safety test.
enum class DemandMode : int { Static = 0, Adaptive = 1, Hybrid = 2 };

// The priority levels rise with urgency, and the gaps between them leave room for other integers,
// such as 75 between normal and high.
inline constexpr int PRIORITY_LOW = 0;
inline constexpr int PRIORITY_NORMAL = 50;
inline constexpr int PRIORITY_HIGH = 100;
inline constexpr int PRIORITY_CRITICAL = 200;

enum class RequestStatus : int { Pending = 0, Granted = 1, Denied = 2, TimedOut = 3, Cancelled = 4 };

using RequestCallback = std::function<void(RequestId, RequestStatus)>;

// A new request has normal priority, no timeout, an empty callback and a default time point until
// its fields are filled; quantity is a signed Units count.
struct ResourceRequest {
    RequestId id = 0;
    AgentId agent_id = 0;
    ResourceTypeId resource_type = 0;
    Units quantity = 0;
    int priority = PRIORITY_NORMAL;
    std::optional<Duration> timeout;
    RequestCallback callback;
    TimePoint submitted_at{};
};

enum class EventType : int {
    AgentRegistered = 0,
    AgentDeregistered = 1,
    ResourceRegistered = 2,
    ResourceCapacityChanged = 3,
    RequestSubmitted = 4,
    RequestGranted = 5,
    RequestDenied = 6,
    RequestTimedOut = 7,
    RequestCancelled = 8,
    ResourcesReleased = 9,
    SafetyCheckPerformed = 10,
    UnsafeStateDetected = 11,
    QueueSizeChanged = 12,
    AgentProgressReported = 13,
    AgentStalled = 14,
    AgentStallResolved = 15,
    AgentResourcesAutoReleased = 16,
    DelegationReported = 17,
    DelegationCompleted = 18,
    DelegationCancelled = 19,
    DelegationCycleDetected = 20,
    DemandEstimateUpdated = 21,
    ProbabilisticSafetyCheck = 22,
    AdaptiveDemandModeChanged = 23,
};

// Display names of enumeration members; "Unknown" for values outside the enumeration.
std::string_view event_type_name(EventType type) noexcept;
std::string_view demand_mode_name(DemandMode mode) noexcept;
std::string_view agent_state_name(AgentState state) noexcept;

// Only type, timestamp and message are always present. The other fields are optional, so one
// record fits every event kind, and an absent id is never confused with id 0.
struct MonitorEvent {
    EventType type = EventType::AgentRegistered;
    TimePoint timestamp{};
    std::string message;
    std::optional<AgentId> agent_id;
    std::optional<ResourceTypeId> resource_type;
    std::optional<RequestId> request_id;
    std::optional<Units> quantity;
    std::optional<bool> safety_result;
    std::optional<AgentId> target_agent_id;
    std::optional<std::vector<AgentId>> cycle_path;
};

struct AgentAllocationSnapshot {
    AgentId agent_id = 0;
    std::string name;
    int priority = PRIORITY_NORMAL;
    AgentState state = AgentState::Registered;
    ResourceUnits allocation;
    ResourceUnits max_claim;
};

// is_safe starts true and pending_requests starts at zero, so a snapshot that was never filled
// reads as a safe system with nothing queued.
struct SystemSnapshot {
    TimePoint timestamp{};
    ResourceUnits total_resources;
    ResourceUnits available_resources;
    std::vector<AgentAllocationSnapshot> agents;  // in ascending agent id
    std::size_t pending_requests = 0;
    bool is_safe = true;
};

}  // namespace pallacorde
