#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "manager/allocation_state.hpp"
#include "manager/async_requests.hpp"
#include "manager/kept_snapshot.hpp"
#include "manager/kept_verdicts.hpp"
#include "library_locks.hpp"
#include "manager/monitor_slot.hpp"
#include "pallacorde/delegation_tracker.hpp"
#include "pallacorde/demand_estimator.hpp"
#include "pallacorde/monitor.hpp"
#include "pallacorde/progress_tracker.hpp"
#include "pallacorde/request_queue.hpp"
#include "pallacorde/resource.hpp"
#include "pallacorde/resource_manager.hpp"
#include "pallacorde/safety_checker.hpp"
#include "pallacorde/scheduling_policy.hpp"
#include "pallacorde/types.hpp"
#include "manager/queue_processor.hpp"

namespace pallacorde {

// What a ResourceManager holds and does; the manager forwards each public operation here. A facade over four parts:
// - the allocation state (`state_`): the registries and the dense ledger, kept in step by its own mutations;
//   guarded by the registry lock `mutex_`;
// - the kept verdicts (`verdicts_`, under `mutex_`) of the requests that wait (`waiting_`, a list under its own
//   leaf lock) and of the queued ones, and what a grant or release marks, so that a change wakes only the
//   requests whose verdict it may change;
// - the queue processor (`processor_`): the queue-processing thread, the start and stop of it and of the progress
//   tracker's stall-check thread under its lifecycle lock;
// - the request forms, releases and observation here, which take `mutex_` (shared for queries and validation,
//   exclusive for changes, grants, releases and attempts); a waiting request sleeps without it, each sleep at most
//   one poll interval, and is marked or woken by the changes that may end its wait.
// The parts are members, not pointers, so that an operation reaches them from the manager's one pointer to this.
//
// Lock order: `mutex_`, then the request queue's and the demand estimator's mutexes, then the leaf mutexes of
// the monitor and policy slots and of the list of waiting requests. The lifecycle lock is never taken with
// `mutex_` held. Trackers, estimator recording, request callbacks and events run without `mutex_`, except
// SafetyCheckPerformed, UnsafeStateDetected and ProbabilisticSafetyCheck, which are delivered with it held
// exclusively (see refuse_under_lock).
class ResourceManager::Core {
public:
    explicit Core(const Config& config);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    Core(Core&&) = delete;
    Core& operator=(Core&&) = delete;

    // The manager's destructor: stops, then waits until every asynchronous request has finished; aborts on one of
    // the manager's own threads. Run while the whole core is still there, for the threads it waits for. None of its
    // waits ends early: what the thread's notice throws between their pieces (BlockingNotice) is dropped, a stop's
    // thread is joined whole, and the asynchronous requests' waits are ended (end_waits) and they are waited for.
    void shut_down();

    // The manager's public operations, as ResourceManager declares and describes them.
    void start();
    void stop();
    bool is_running() const;
    bool on_own_thread() const;
    void end_waits();

    void register_resource(Resource resource);
    bool unregister_resource(ResourceTypeId resource_type);
    bool adjust_resource_capacity(ResourceTypeId resource_type, Units new_capacity);
    std::optional<Resource> get_resource(ResourceTypeId resource_type) const;
    std::vector<Resource> get_all_resources() const;
    AgentId register_agent(Agent agent);
    bool deregister_agent(AgentId agent_id);
    bool update_agent_max_claim(AgentId agent_id, ResourceTypeId resource_type, Units new_max);
    std::optional<Agent> get_agent(AgentId agent_id) const;
    std::vector<Agent> get_all_agents() const;
    std::size_t agent_count() const;

    RequestStatus request_resources(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                    std::optional<Duration> timeout);
    RequestStatus request_resources_batch(AgentId agent_id, const ResourceUnits& requests,
                                          std::optional<Duration> timeout);
    // Both forms of the asynchronous request (refused by the name request_resources_async).
    AsyncRequest start_async_request(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                     std::optional<Duration> timeout);
    RequestId request_resources_callback(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                         RequestCallback callback, std::optional<Duration> timeout);
    RequestStatus request_resources_adaptive(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                             std::optional<Duration> timeout);

    void set_agent_demand_mode(AgentId agent_id, DemandMode mode);
    ProbabilisticSafetyResult check_safety_probabilistic(double confidence_level) const;
    ProbabilisticSafetyResult check_safety_probabilistic() const;

    void release_resources(AgentId agent_id, ResourceTypeId resource_type, Units quantity);
    void release_all_resources(AgentId agent_id, ResourceTypeId resource_type);
    void release_all_resources(AgentId agent_id);

    bool is_safe() const;
    SystemSnapshot get_snapshot() const;
    std::size_t pending_request_count() const;

    void set_scheduling_policy(std::unique_ptr<SchedulingPolicy> policy);
    void set_monitor(std::shared_ptr<Monitor> monitor);

    void report_progress(AgentId agent_id, const std::string& metric_name, double value);
    void set_agent_stall_threshold(AgentId agent_id, Duration threshold);
    bool is_agent_stalled(AgentId agent_id) const;
    std::vector<AgentId> get_stalled_agents() const;

    DelegationResult report_delegation(AgentId from_agent, AgentId to_agent, const std::string& task_description);
    void complete_delegation(AgentId from_agent, AgentId to_agent);
    void cancel_delegation(AgentId from_agent, AgentId to_agent);
    std::vector<DelegationInfo> get_all_delegations() const;
    std::optional<std::vector<AgentId>> find_delegation_cycle() const;

private:
    using RegistryLock = ExclusiveLock<NoticingSharedMutex>;
    using RegistryReadLock = SharedLock<NoticingSharedMutex>;
    struct SingleRequestTexts;
    class ThreadsHost;
    // Lets the tests read what the demand estimator and the allocation state keep.
    friend struct ResourceManagerTestAccess;

    // Throws std::logic_error, naming the operation, when the calling thread delivers an event under mutex_ (and
    // so holds it): a call from there would deadlock.
    void refuse_under_lock(const char* operation) const {
        if (delivering_under_lock_.load(std::memory_order_relaxed) != std::thread::id())
            refuse_if_delivering(operation);
    }
    void refuse_if_delivering(const char* operation) const;
    // The optional fields of an event the manager emits.
    struct EventFields {
        std::optional<AgentId> agent_id;
        std::optional<ResourceTypeId> resource_type;
        std::optional<RequestId> request_id;
        std::optional<Units> quantity;
        std::optional<bool> safety_result;

        // Fills the event this thread keeps with the kind, message and these fields, and hands it to the monitor.
        void deliver_to(Monitor& monitor, EventType type, std::string_view message) const;
    };
    // Delivers one of the events that are delivered with mutex_ held, marking the calling thread as the one that
    // delivers under it for as long as user code may run (a replaced monitor let go of there included).
    void emit_under_lock(MonitorSlot::InUse& monitor, EventType type, std::string_view message, AgentId agent_id,
                         ResourceTypeId resource_type, std::optional<Units> quantity = std::nullopt,
                         std::optional<bool> safety_result = std::nullopt) PALLACORDE_REQUIRES(mutex_) {
        if (!observed()) return;
        deliver_under_lock(monitor, type, message, {agent_id, resource_type, std::nullopt, quantity, safety_result});
    }
    void deliver_under_lock(MonitorSlot::InUse& monitor, EventType type, std::string_view message,
                            const EventFields& fields) PALLACORDE_REQUIRES(mutex_);

    // Delivers the event to the monitor set now, which `monitor` keeps for the later events of the same stretch of
    // work; with none set it costs one load.
    void emit_event(MonitorSlot::InUse& monitor, EventType type, std::string_view message,
                    std::optional<AgentId> agent_id = std::nullopt,
                    std::optional<ResourceTypeId> resource_type = std::nullopt,
                    std::optional<RequestId> request_id = std::nullopt, std::optional<Units> quantity = std::nullopt,
                    std::optional<bool> safety_result = std::nullopt) const {
        if (!observed()) return;
        deliver_event(monitor, type, message, {agent_id, resource_type, request_id, quantity, safety_result});
    }
    // The same for an event that is the only one of its stretch of work.
    void emit_event(EventType type, std::string_view message, std::optional<AgentId> agent_id = std::nullopt,
                    std::optional<ResourceTypeId> resource_type = std::nullopt,
                    std::optional<RequestId> request_id = std::nullopt, std::optional<Units> quantity = std::nullopt,
                    std::optional<bool> safety_result = std::nullopt) const {
        if (observed()) deliver_event(type, message, {agent_id, resource_type, request_id, quantity, safety_result});
    }
    void deliver_event(MonitorSlot::InUse& monitor, EventType type, std::string_view message,
                       const EventFields& fields) const;
    void deliver_event(EventType type, std::string_view message, const EventFields& fields) const;
    std::shared_ptr<Monitor> current_monitor() const { return monitor_.copy(); }
    std::shared_ptr<SchedulingPolicy> current_policy() const PALLACORDE_EXCLUDES(policy_mutex_);
    // Whether a monitor is set, read without its mutex.
    bool observed() const noexcept { return monitor_.is_set(); }

    // Throws the validation exceptions of the single-type forms. Returns whether the request's claim was checked
    // (always for the blocking form; in Static mode for the adaptive one).
    bool validate_single_request(AgentId agent_id, ResourceTypeId resource_type, Units quantity, bool adaptive) const
        PALLACORDE_REQUIRES_SHARED(mutex_);
    // One attempt of the request.
    Attempt attempt_single(const SingleRequest& request) PALLACORDE_REQUIRES(mutex_);
    // The kept rows, rebuilt first when a registration left them stale, for a verdict about to be kept.
    const DenseLedger& current_ledger() PALLACORDE_REQUIRES(mutex_);
    // The kept outcome while it holds (the expensive self-check compares it with a fresh attempt), else a new
    // attempt, whose verdict is then kept.
    Attempt attempt_unless_kept(KeptVerdict& verdict, const SingleRequest& request) PALLACORDE_REQUIRES(mutex_);
    // Allocates on the resource and then on the agent (both registered) and marks the verdicts the grant may
    // change; returns the agent's new holding.
    Units allocate(AgentId agent_id, ResourceTypeId resource_type, Units quantity) PALLACORDE_REQUIRES(mutex_);
    // After a release by the agent of the types: marks the verdicts it may change, and says whom to wake.
    Wakes note_release(AgentId agent_id, std::span<const ResourceTypeId> resource_types) PALLACORDE_REQUIRES(mutex_);
    // After the release's event: wakes the waiters marked, and the queue-processing thread when asked.
    void wake_marked(const Wakes& wakes);
    // A snapshot built from the registries, with mutex_ held.
    SystemSnapshot snapshot_under_lock() const PALLACORDE_REQUIRES_SHARED(mutex_);
    // The Banker's test of the current state, for a snapshot's is_safe.
    bool snapshot_is_safe() const PALLACORDE_REQUIRES_SHARED(mutex_);
    // Notes for the kept snapshots (the queue processor's and get_snapshot's) a change of the agent's entry and
    // of the types' (a grant, a release, a claim), of the type's (a capacity), or of their entries' set or order.
    void note_snapshot_change(AgentId agent_id, std::span<const ResourceTypeId> resource_types)
        PALLACORDE_REQUIRES(mutex_) {
        if (snapshots_followed_.load(std::memory_order_relaxed)) note_snapshot_entries(agent_id, resource_types);
    }
    void note_snapshot_entries(AgentId agent_id, std::span<const ResourceTypeId> resource_types)
        PALLACORDE_REQUIRES(mutex_);
    void note_snapshot_type(ResourceTypeId resource_type) PALLACORDE_REQUIRES(mutex_);
    void note_snapshot_whole() PALLACORDE_REQUIRES(mutex_);
    void wake_all();
    // Without mutex_: waits until the waiting request's next attempt is due (WaitingRequests::wait_for_attempt);
    // false when the deadline passes first or the waits were ended.
    bool wait_for_attempt(Waiter& waiter, TimePoint deadline) const PALLACORDE_EXCLUDES(mutex_);
    // After a record in the demand estimator made without mutex_: drops the agent's statistics again when it was
    // deregistered since `removals` was read under mutex_, so that nothing of a deregistered agent stays.
    void drop_demand_if_deregistered(AgentId agent_id, std::uint64_t removals) PALLACORDE_EXCLUDES(mutex_);
    // Grants a request found safe (on the declared maxima when `on_declared`); returns the agent's new holding.
    Units grant_single(const SingleRequest& request, bool on_declared) PALLACORDE_REQUIRES(mutex_);

    TimePoint deadline_after(std::optional<Duration> timeout) const;
    // The blocking and the adaptive form after validation: the first attempt, then the retries until the deadline.
    RequestStatus run_single_request(const SingleRequestTexts& texts, const SingleRequest& request,
                                     std::uint64_t removals, std::optional<Duration> timeout)
        PALLACORDE_EXCLUDES(mutex_);
    // Validates under the shared lock, then runs the request.
    RequestStatus request_single(const SingleRequestTexts& texts, const char* operation, AgentId agent_id,
                                 ResourceTypeId resource_type, Units quantity, std::optional<Duration> timeout)
        PALLACORDE_EXCLUDES(mutex_);

    // Made by a request that is about to wait: on the thread of an asynchronous request, followed by the request's
    // control, which may end the wait.
    static std::shared_ptr<Waiter> new_waiter();
    StallCallback make_stall_callback();

    const Config config_;
    // The poll interval of every wait, never below a small positive floor.
    const Duration poll_interval_;
    mutable NoticingSharedMutex mutex_;
    // The thread that delivers an event under mutex_, empty when none; only the holder of mutex_ sets it, to its own
    // id, so no other thread can read it as its own.
    std::atomic<std::thread::id> delivering_under_lock_{};
    AllocationState state_ PALLACORDE_GUARDED_BY(mutex_);
    WaitingRequests waiting_;
    KeptVerdicts verdicts_ PALLACORDE_GUARDED_BY(mutex_);
    // Counts deregistrations; changed under mutex_ held exclusively.
    std::atomic<std::uint64_t> agents_removed_{0};
    // Set once by end_waits, under mutex_ held exclusively: no request of this manager waits any more. Read by the
    // polls of waiting requests without mutex_.
    std::atomic<bool> waits_ended_{false};
    SafetyChecker safety_checker_;
    // What changed since the queue processor's kept snapshot and get_snapshot's were brought up to date, noted
    // under mutex_ held exclusively. The queue processor reads and clears its own with mutex_ held exclusively;
    // get_snapshot its own with mutex_ held shared and kept_snapshot_mutex_, which keeps the other snapshots out
    // meanwhile, as mutex_ keeps out every change.
    SnapshotChanges pass_changes_ PALLACORDE_GUARDED_BY(mutex_);
    mutable SnapshotChanges kept_snapshot_changes_;
    mutable Mutex kept_snapshot_mutex_ PALLACORDE_ACQUIRED_AFTER(mutex_);
    mutable KeptSnapshot kept_snapshot_ PALLACORDE_GUARDED_BY(kept_snapshot_mutex_);
    // Set, with mutex_ held (shared or exclusively), once a kept snapshot follows the changes: until then a grant or
    // a release notes nothing.
    mutable std::atomic<bool> snapshots_followed_{false};
    RequestQueue request_queue_;
    mutable Mutex policy_mutex_ PALLACORDE_ACQUIRED_AFTER(mutex_);
    // Owned by the manager alone; shared so a pass keeps its copy.
    std::shared_ptr<SchedulingPolicy> policy_ PALLACORDE_GUARDED_BY(policy_mutex_);
    MonitorSlot monitor_;
    std::unique_ptr<ProgressTracker> progress_tracker_;
    std::unique_ptr<DelegationTracker> delegation_tracker_;
    DemandEstimator demand_estimator_;
    std::unique_ptr<ThreadsHost> threads_host_;
    QueueProcessor processor_;
    AsyncRequests async_requests_;
};

}  // namespace pallacorde
