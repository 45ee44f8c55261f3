#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/monitor.hpp"
#include "pallacorde/internal/thread_annotations.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

// Reaction to a reported delegation that closes a delegation cycle.
enum class DelegationCycleAction : int {
    NotifyOnly = 0,
    RejectDelegation = 1,
    CancelLatest = 2,
};

struct DelegationConfig {
    // Read by the resource manager only: it builds a tracker when this is set.
    bool enabled = false;
    DelegationCycleAction cycle_action = DelegationCycleAction::NotifyOnly;
};

struct DelegationInfo {
    AgentId from_agent = 0;
    AgentId to_agent = 0;
    std::string task_description;
    TimePoint timestamp{};
};

struct DelegationResult {
    bool accepted = true;
    bool cycle_detected = false;
    std::vector<AgentId> cycle_path;
};

struct DelegationKey {
    AgentId from_agent = 0;
    AgentId to_agent = 0;

    bool operator==(const DelegationKey&) const = default;
};

struct DelegationKeyHash {
    std::size_t operator()(const DelegationKey& key) const noexcept {
        constexpr std::uint64_t multiplier = 0x9e3779b1u;
        return static_cast<std::size_t>(key.from_agent ^ (key.to_agent * multiplier));
    }
};

// Directed graph of current delegations between registered agents, with cycle detection.
// Events are delivered after the tracker's lock is released.
class DelegationTracker {
public:
    explicit DelegationTracker(DelegationConfig config);
    ~DelegationTracker();

    DelegationTracker(const DelegationTracker&) = delete;
    DelegationTracker& operator=(const DelegationTracker&) = delete;
    DelegationTracker(DelegationTracker&&) = delete;
    DelegationTracker& operator=(DelegationTracker&&) = delete;

    void register_agent(AgentId agent_id);
    // Also removes every delegation from or to the agent; no events.
    void deregister_agent(AgentId agent_id);
    // An empty monitor stops event delivery.
    void set_monitor(std::shared_ptr<Monitor> monitor);

    DelegationResult report_delegation(AgentId from_agent, AgentId to_agent, const std::string& task_description);
    // Both remove the delegation when present and always emit their event.
    void complete_delegation(AgentId from_agent, AgentId to_agent);
    void cancel_delegation(AgentId from_agent, AgentId to_agent);

    // Delegations by delegating agent, then delegatee, in ascending id; searches visit agents in that order too.
    std::vector<DelegationInfo> get_all_delegations() const;
    std::vector<DelegationInfo> get_delegations_from(AgentId agent_id) const;
    std::vector<DelegationInfo> get_delegations_to(AgentId agent_id) const;
    // A cycle of the whole graph as a closed path (first id == last id), or absent.
    std::optional<std::vector<AgentId>> find_cycle() const;

private:
    using Row = std::unordered_set<AgentId>;

    std::vector<AgentId> detect_cycle_from(AgentId from_agent, AgentId to_agent) const PALLACORDE_REQUIRES(mutex_);
    std::optional<std::vector<AgentId>> detect_any_cycle() const PALLACORDE_REQUIRES(mutex_);
    void remove_edge(AgentId from_agent, AgentId to_agent) PALLACORDE_REQUIRES(mutex_);

    void remove_and_emit(AgentId from_agent, AgentId to_agent, EventType type, const char* message_prefix)
        PALLACORDE_EXCLUDES(mutex_);
    std::shared_ptr<Monitor> current_monitor() const PALLACORDE_EXCLUDES(mutex_);
    void emit_event(EventType type, std::string message, std::optional<AgentId> agent_id,
                    std::optional<AgentId> target_agent_id, std::vector<AgentId> cycle_path)
        PALLACORDE_EXCLUDES(mutex_);

    const DelegationConfig config_;
    mutable internal::Mutex mutex_;
    std::unordered_map<AgentId, Row> adjacency_ PALLACORDE_GUARDED_BY(mutex_);
    std::unordered_map<DelegationKey, DelegationInfo, DelegationKeyHash> delegations_ PALLACORDE_GUARDED_BY(mutex_);
    std::unordered_set<AgentId> registered_ PALLACORDE_GUARDED_BY(mutex_);
    std::shared_ptr<Monitor> monitor_ PALLACORDE_GUARDED_BY(mutex_);
};

}  // namespace pallacorde
