#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/delegation_tracker.hpp"
#include "pallacorde/demand_estimator.hpp"
#include "pallacorde/monitor.hpp"
#include "pallacorde/progress_tracker.hpp"
#include "pallacorde/resource.hpp"
#include "pallacorde/safety_checker.hpp"
#include "pallacorde/scheduling_policy.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

// Settings of a ResourceManager, copied whole at construction.
struct Config {
    // Kept and copied, but nothing is limited by them.
    std::size_t max_agents = 1024;
    std::size_t max_resource_types = 256;
    // Capacity of the request queue.
    std::size_t max_queue_size = 10000;
    // Deadline of a blocking, batch, asynchronous or adaptive request given no timeout.
    Duration default_request_timeout = std::chrono::seconds(30);
    // Longest single wait of a waiting request, and the wait of the queue-processing thread between passes. Kept as
    // given; a wait is never shorter than 1 ms, so that zero or less does not turn waiting into a busy loop.
    Duration processor_poll_interval = std::chrono::milliseconds(10);
    // Kept and copied; the manager takes no periodic snapshots.
    Duration snapshot_interval = std::chrono::seconds(5);
    // Whether the queue-processing thread expires queued requests whose timeout has passed.
    bool enable_timeout_expiration = true;
    // Kept and copied; nothing depends on them.
    Duration starvation_threshold = std::chrono::seconds(60);
    bool thread_safe = true;
    ProgressConfig progress;
    DelegationConfig delegation;
    AdaptiveConfig adaptive;
};

// What the owner of an asynchronous request's future may do with the request besides waiting for its outcome. An
// owner that may let go of the future on any thread (an embedding interpreter's, say) must not wait for the request
// on the request's own thread, and may have to end the request early.
class AsyncRequestControl {
public:
    // What the request shares with its control (src/manager/async_requests.hpp); made by the manager.
    class State;
    explicit AsyncRequestControl(std::shared_ptr<State> state) noexcept;

    // Whether the calling thread is the request's own, the one that runs it and delivers its events: there, a wait
    // for the request would be a wait for itself.
    bool on_request_thread() const noexcept;
    // Ends the request's wait as end_waits ends every wait of its manager: a wait for units or for a safer state on
    // the request's thread, now or later, leaves at once with the status of its deadline (TimedOut; Denied when
    // unsafe while the manager is stopped). Any thread, any time; a request that has ended is not affected.
    void end_wait() const noexcept;

private:
    std::shared_ptr<State> state_;
};

// An asynchronous request: its future, as request_resources_async returns it, and its control.
struct AsyncRequest {
    std::future<RequestStatus> future;
    AsyncRequestControl control;
};

// The arbiter: owns the registries of resources and agents and grants units only when the Banker's
// test finds the resulting state safe. Its parts (allocation state, kept verdicts, queue processor) and their
// locks are the library's own and are described with its sources.
//
// Trackers, estimator recording, request callbacks and events run without the manager's registry lock, except
// SafetyCheckPerformed, UnsafeStateDetected and ProbabilisticSafetyCheck, which are delivered with it held
// exclusively: a monitor handling those three must not call back into this manager, and an operation called
// from one throws std::logic_error at once instead of deadlocking (the manager marks the delivering thread).
class ResourceManager {
public:
    explicit ResourceManager(Config config = Config{});
    // Stops, then waits until every asynchronous request has finished. Must not run on one of the
    // manager's own threads (see on_own_thread): it could not join that thread, so it aborts instead. On a thread
    // whose blocking notice acts between the pieces of its waits, what the notice throws there ends the waits of the
    // asynchronous requests (as end_waits does), and the destructor waits on for them: nothing leaves it.
    ~ResourceManager();  // NOLINT(bugprone-exception-escape): see its definition

    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;
    ResourceManager(ResourceManager&&) = delete;
    ResourceManager& operator=(ResourceManager&&) = delete;

    // Lifecycle: both idempotent; a stopped manager may be started again.
    void start();
    void stop();
    bool is_running() const;
    // Whether the calling thread is one of the manager's own: its queue-processing thread, its progress
    // tracker's stall-check thread or the thread of one of its asynchronous requests. The owner of a
    // manager finishes it on another thread when it lets go of it on one of these.
    bool on_own_thread() const;
    // Ends every wait of this manager's requests, now and for the rest of its life, as their deadlines would: a
    // blocking, batch, adaptive or asynchronous request that waits for units or for a safer state leaves at its next
    // check with the status of its deadline (TimedOut; Denied when unsafe while the manager is stopped), and one that
    // cannot be granted at its first attempt does not wait. For an owner that has to let every caller go at once
    // (a host process that is exiting). Queued requests are not affected.
    void end_waits();

    // Registries. Unknown ids are answered quietly (false or absent); lists come in ascending id.
    void register_resource(Resource resource);
    bool unregister_resource(ResourceTypeId resource_type);
    bool adjust_resource_capacity(ResourceTypeId resource_type, Units new_capacity);
    std::optional<Resource> get_resource(ResourceTypeId resource_type) const;
    std::vector<Resource> get_all_resources() const;
    // Registers a new agent built from the given one under a fresh id (1, 2, ...; never reused).
    AgentId register_agent(Agent agent);
    bool deregister_agent(AgentId agent_id);
    bool update_agent_max_claim(AgentId agent_id, ResourceTypeId resource_type, Units new_max);
    std::optional<Agent> get_agent(AgentId agent_id) const;
    std::vector<Agent> get_all_agents() const;
    std::size_t agent_count() const;

    // Request forms. A negative quantity throws InvalidRequestException.
    // Blocks until Granted, Denied or TimedOut (deadline: the timeout, else default_request_timeout).
    RequestStatus request_resources(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                    std::optional<Duration> timeout = std::nullopt);
    // All or nothing over several types, with one safety test of the combined grant; no claim check.
    RequestStatus request_resources_batch(AgentId agent_id, const ResourceUnits& requests,
                                          std::optional<Duration> timeout = std::nullopt);
    // Runs request_resources on a thread of the manager's own; its status or exception arrives in the future. Letting
    // go of the future does not wait for the request, wherever it happens (on the request's own thread too, from one
    // of its events); the manager's destructor does.
    std::future<RequestStatus> request_resources_async(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                       std::optional<Duration> timeout = std::nullopt);
    // The same, with the request's control.
    AsyncRequest start_async_request(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                     std::optional<Duration> timeout = std::nullopt);
    // Queues the request for the queue-processing thread; returns its id. The callback is told the outcome
    // once. Throws QueueFullException when the queue is full.
    RequestId request_resources_callback(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                         RequestCallback callback, std::optional<Duration> timeout = std::nullopt);
    // Like request_resources, with maximum needs that follow each agent's demand mode.
    RequestStatus request_resources_adaptive(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                             std::optional<Duration> timeout = std::nullopt);

    // Demand modes and probabilistic checks.
    void set_agent_demand_mode(AgentId agent_id, DemandMode mode);
    ProbabilisticSafetyResult check_safety_probabilistic(double confidence_level) const;
    ProbabilisticSafetyResult check_safety_probabilistic() const;

    // Releases. Releasing more than is held returns only what is held.
    void release_resources(AgentId agent_id, ResourceTypeId resource_type, Units quantity);
    void release_all_resources(AgentId agent_id, ResourceTypeId resource_type);
    void release_all_resources(AgentId agent_id);

    // Observation.
    bool is_safe() const;
    SystemSnapshot get_snapshot() const;
    std::size_t pending_request_count() const;

    // Replacements; a running operation keeps what it started with. An empty policy is ignored; an empty
    // monitor clears it.
    void set_scheduling_policy(std::unique_ptr<SchedulingPolicy> policy);
    void set_monitor(std::shared_ptr<Monitor> monitor);

    // Progress supervision; without a progress tracker these do nothing, or answer false / empty. Lists come in
    // ascending id.
    void report_progress(AgentId agent_id, const std::string& metric_name, double value);
    void set_agent_stall_threshold(AgentId agent_id, Duration threshold);
    bool is_agent_stalled(AgentId agent_id) const;
    std::vector<AgentId> get_stalled_agents() const;

    // Delegation supervision; without a delegation tracker reports are accepted without a cycle, and the
    // queries answer empty / absent. Delegations come by delegating agent, then delegatee, in ascending id.
    DelegationResult report_delegation(AgentId from_agent, AgentId to_agent, const std::string& task_description);
    void complete_delegation(AgentId from_agent, AgentId to_agent);
    void cancel_delegation(AgentId from_agent, AgentId to_agent);
    std::vector<DelegationInfo> get_all_delegations() const;
    std::optional<std::vector<AgentId>> find_delegation_cycle() const;

private:
    // Everything the manager holds and does, defined with the library's sources; the operations above forward to it.
    class Core;
    // Lets the tests read what the manager keeps.
    friend struct ResourceManagerTestAccess;

    std::unique_ptr<Core> core_;
};

}  // namespace pallacorde
