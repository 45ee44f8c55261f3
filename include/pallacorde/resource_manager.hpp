#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pallacorde/blocking_notice.hpp"
#include "pallacorde/delegation_tracker.hpp"
#include "pallacorde/demand_estimator.hpp"
#include "pallacorde/monitor.hpp"
#include "pallacorde/progress_tracker.hpp"
#include "pallacorde/request_queue.hpp"
#include "pallacorde/resource.hpp"
#include "pallacorde/safety_checker.hpp"
#include "pallacorde/scheduling_policy.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

class DenseLedger;

// Settings of a ResourceManager, copied whole at construction.
struct Config {
    // Kept and copied, but nothing is limited by them.
    std::size_t max_agents = 1024;
    std::size_t max_resource_types = 256;
    // Capacity of the request queue.
    std::size_t max_queue_size = 10000;
    // Deadline of a blocking, batch, asynchronous or adaptive request given no timeout.
    Duration default_request_timeout = std::chrono::seconds(30);
    // Longest single wait of a waiting request, and the wait of the queue-processing thread between passes.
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

// The arbiter: owns the registries of resources and agents and grants units only when the Banker's
// test finds the resulting state safe.
//
// Locking: `mutex_` guards the registries (shared for queries and validation, exclusive for changes,
// grants and releases); every acquisition of it and every wait with it goes through lock_exclusive,
// lock_shared and wait_until. A waiting request waits, with it held exclusively, on a wake-up of its own,
// for at most `processor_poll_interval` per wait: a release wakes only the requests whose verdict it may
// change; the queue-processing thread waits on `cv_`. Lock order: `mutex_`, then the request queue's and
// the demand estimator's mutexes, then the leaf mutexes of the monitor and policy slots and of the list of
// waiting requests. Trackers, estimator
// recording, request callbacks and events run without `mutex_`, except SafetyCheckPerformed,
// UnsafeStateDetected and ProbabilisticSafetyCheck, which are delivered with it held exclusively:
// a monitor must not call back into the manager's locking operations while handling those three.
class ResourceManager {
public:
    explicit ResourceManager(Config config = Config{});
    // Stops, then waits until every asynchronous request has finished. Must not run on one of the
    // manager's own threads (see on_own_thread): it could not join that thread, so it aborts instead.
    ~ResourceManager();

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

    // Registries. Unknown ids are answered quietly (false or absent).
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
    // Runs request_resources on a thread of its own; its status or exception arrives in the future,
    // whose last holder waits for the request to end.
    std::future<RequestStatus> request_resources_async(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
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

    // Progress supervision; without a progress tracker these do nothing, or answer false / empty.
    void report_progress(AgentId agent_id, const std::string& metric_name, double value);
    void set_agent_stall_threshold(AgentId agent_id, Duration threshold);
    bool is_agent_stalled(AgentId agent_id) const;
    std::vector<AgentId> get_stalled_agents() const;

    // Delegation supervision; without a delegation tracker reports are accepted without a cycle, and the
    // queries answer empty / absent.
    DelegationResult report_delegation(AgentId from_agent, AgentId to_agent, const std::string& task_description);
    void complete_delegation(AgentId from_agent, AgentId to_agent);
    void cancel_delegation(AgentId from_agent, AgentId to_agent);
    std::vector<DelegationInfo> get_all_delegations() const;
    std::optional<std::vector<AgentId>> find_delegation_cycle() const;

private:
    using ExclusiveLock = std::unique_lock<NoticingSharedMutex>;
    using SharedLock = std::shared_lock<NoticingSharedMutex>;

    // What one attempt of a single-type request found; `reason` is the safety test's when one ran and a monitor
    // is set to be told it; `finished` tells, per ledger row, which agents could finish when it was unsafe.
    enum class AttemptOutcome { Vanished, Insufficient, Unsafe, Safe };
    struct Attempt {
        AttemptOutcome outcome = AttemptOutcome::Insufficient;
        std::string reason;
        std::vector<std::uint8_t> finished;
    };
    struct SingleRequestTexts;

    // The outcome of a request's last attempt that did not grant it, kept so that the next attempt can reuse it
    // while nothing that could change it has happened. Guarded by mutex_.
    struct KeptVerdict {
        ResourceTypeId resource_type = 0;
        bool always_recheck = false;  // batch and adaptive requests, whose verdicts are not kept
        bool valid = false;
        AttemptOutcome outcome = AttemptOutcome::Insufficient;
        std::vector<std::uint8_t> finished;
        std::uint64_t epoch = 0;
    };
    // A request waiting between attempts, with its own wake-up so that a change wakes only those it concerns.
    struct Waiter {
        KeptVerdict verdict;
        NoticingConditionVariable cv;
        std::atomic<bool> wake{false};  // set under mutex_, consumed under waiters_mutex_
    };
    class ListedWaiter;

    void emit_event(EventType type, std::string_view message, std::optional<AgentId> agent_id = std::nullopt,
                    std::optional<ResourceTypeId> resource_type = std::nullopt,
                    std::optional<RequestId> request_id = std::nullopt, std::optional<Units> quantity = std::nullopt,
                    std::optional<bool> safety_result = std::nullopt) const;
    std::shared_ptr<Monitor> current_monitor() const;
    std::shared_ptr<SchedulingPolicy> current_policy() const;
    // Whether a monitor is set, read without its mutex.
    bool observed() const noexcept;

    // Every acquisition of mutex_ and every wait with it goes through these.
    ExclusiveLock lock_exclusive() const;
    SharedLock lock_shared() const;
    void wait_until(NoticingConditionVariable& cv, ExclusiveLock& lock, TimePoint until) const;

    // Each requires mutex_ held (shared or exclusive).
    // `total` and `available` of every registered type; the agent maps empty, with room for every agent.
    SafetyCheckInput resource_totals() const;
    // A fresh copy built from the registries.
    SafetyCheckInput build_safety_input() const;
    // The kept safety_input_, read in place; debug builds abort when it differs from build_safety_input().
    const SafetyCheckInput& current_safety_input() const;
    // Like build_safety_input, with maximum needs that follow each agent's demand mode, estimated at the level.
    SafetyCheckInput build_adaptive_safety_input(double confidence_level) const;

    // Each requires mutex_ held exclusively and refreshes safety_input_ from the registries after a change:
    // the two entries of one resource type, the two entries of one agent, or one agent's holding of one type.
    // An id that is no longer registered loses its entries.
    void sync_resource_entry(ResourceTypeId resource_type);
    void sync_agent_entry(AgentId agent_id);
    void sync_holding_entry(AgentId agent_id, ResourceTypeId resource_type);
    // Both of the above at once for a registered agent and type after a grant or release between them (the type's
    // total unchanged); returns the agent's holding of the type.
    Units sync_units(AgentId agent_id, const Agent& agent, ResourceTypeId resource_type, const Resource& resource);

    // The agent's units of the type, 0 when it holds none.
    static Units holding_of(const Agent& agent, ResourceTypeId resource_type);
    // Throws InvalidRequestException for a negative quantity.
    static void require_non_negative(Units quantity);
    // The agent's declared maximum of the type when `quantity` more would take it past it; absent otherwise (also
    // when it declared none). Exact over the whole range of units.
    static std::optional<Units> exceeded_claim(const Agent& agent, ResourceTypeId resource_type, Units quantity);
    // Requires mutex_ held shared or exclusive; throws the validation exceptions of the single-type forms. Returns
    // whether the request's claim was checked (always for the blocking form; in Static mode for the adaptive one).
    bool validate_single_request(AgentId agent_id, ResourceTypeId resource_type, Units quantity, bool adaptive) const;

    // Requires mutex_ held exclusively. With `claim_checked`, a grant past the agent's declared maximum counts as
    // short of units.
    Attempt attempt_single(AgentId agent_id, ResourceTypeId resource_type, Units quantity, bool adaptive,
                           bool claim_checked);
    // The declared test of the grant on the kept ledger; a grant from a state known to be safe after which the
    // agent can finish first is found safe without the passes when no monitor is told the reason.
    Attempt attempt_on_ledger(AgentId agent_id, ResourceTypeId resource_type, Units quantity);
    // The kept ledger, rebuilt first when registrations changed; debug builds abort when it differs from the
    // registries.
    DenseLedger& ledger();
    // Whether the current state is known to be safe (requires mutex_ held).
    bool known_safe() const;
    // Whether the kept verdict still holds: nothing that could change it has happened since.
    bool still_holds(const KeptVerdict& verdict) const;
    void keep(KeptVerdict& verdict, const Attempt& attempt) const;
    // The kept outcome while it holds (debug builds abort when a fresh attempt would differ), else a new attempt's,
    // which is then kept.
    AttemptOutcome attempt_unless_kept(KeptVerdict& verdict, AgentId agent_id, ResourceTypeId resource_type,
                                       Units quantity, bool adaptive, bool claim_checked);
    // Whom a release is to wake: the waiters it marked, the queue-processing thread.
    struct Wakes {
        bool waiters = false;
        bool processor = false;
    };
    // Requires mutex_ held exclusively, after a release by the agent of the types: marks the verdicts it may
    // change.
    Wakes note_release(AgentId agent_id, std::span<const ResourceTypeId> resource_types);
    // Requires mutex_ held exclusively, after a grant of the type: stops keeping the unsafe verdicts whose kind
    // the grant may change. It wakes nobody: a grant never makes another request grantable.
    void note_grant(ResourceTypeId resource_type);
    // After the release's event: wakes the waiters marked, and the queue-processing thread when asked.
    void wake_marked(Wakes wakes);
    void wake_all();
    // Requires mutex_ held exclusively: a release's units came back to the resource as they left the agent, so a
    // safe state stays safe; otherwise the state is no longer known to be safe.
    void check_release_kept_safety(Units left_agent, Units came_back);
    // Allocates on the resource and then on the agent (both registered); returns the agent's new holding.
    Units allocate(AgentId agent_id, ResourceTypeId resource_type, Units quantity);
    // Grants when both are registered, the units are available and the grant is safe; no event, no estimator
    // record, nobody woken. A primitive for callers that hold mutex_ exclusively.
    bool try_grant_single(AgentId agent_id, ResourceTypeId resource_type, Units quantity);
    // Requires mutex_ held; whether every type of a batch is registered with enough units available.
    bool batch_available(const ResourceUnits& requests) const;
    // Gives units an agent held back to the resource type (when still registered) and refreshes its entries.
    void return_to_resource(ResourceTypeId resource_type, Units units);
    // Waits on the waiter's wake-up until the deadline or one poll interval, whichever is first; false when the
    // deadline has passed (no wait then).
    bool wait_before_retry(ExclusiveLock& lock, TimePoint deadline, Waiter& waiter);

    TimePoint deadline_after(std::optional<Duration> timeout) const;
    RequestStatus run_single_request(const SingleRequestTexts& texts, AgentId agent_id, ResourceTypeId resource_type,
                                     Units quantity, bool claim_checked, std::optional<Duration> timeout);

    void process_queue_loop();
    void try_grant_pending_requests();
    // Drops the kept verdicts of queued requests that are no longer pending.
    void forget_verdicts_of_requests_gone(const std::vector<ResourceRequest>& pending);
    void grant_queued_request(const ResourceRequest& request);
    void expire_queued_requests();
    void wait_for_next_pass();
    // On the queue-processing thread: whether the manager runs and this thread serves the current run.
    bool serving() const;
    // Starts a queue-processing thread for a new run, joining one that had stopped itself.
    void start_processor();
    // Requires lifecycle_mutex_; the handle of the queue-processing thread, empty when called on that thread.
    std::thread take_processor_unless_current();
    void end_async_request() noexcept;
    // Marks the calling thread as the thread of one of this manager's asynchronous requests.
    void mark_async_request_thread() const noexcept;
    StallCallback make_stall_callback();

    const Config config_;
    mutable NoticingSharedMutex mutex_;
    std::unordered_map<ResourceTypeId, Resource> resources_;
    std::unordered_map<AgentId, Agent> agents_;
    // Always what build_safety_input() would build from the two registries, so that the checks read it in
    // place instead of copying every agent's maps; guarded by mutex_ like them.
    SafetyCheckInput safety_input_;
    // The same units as dense rows, with whether the state is known to be safe; guarded by mutex_.
    std::unique_ptr<DenseLedger> ledger_;
    // The requests waiting between attempts; the list under waiters_mutex_ (taken after mutex_), their verdicts
    // under mutex_.
    std::list<Waiter*> waiters_;
    mutable std::mutex waiters_mutex_;
    std::atomic<std::size_t> listed_waiters_{0};
    // Kept verdicts of queued requests by id, from the last pass that tried them; guarded by mutex_.
    std::unordered_map<RequestId, KeptVerdict> queued_verdicts_;
    // Set when a request was queued after the last pass began, so that a release lets a pass try it at once.
    std::atomic<bool> queue_untried_{false};
    SafetyChecker safety_checker_;
    RequestQueue request_queue_;
    std::shared_ptr<SchedulingPolicy> policy_;  // owned by the manager alone; shared so a pass keeps its copy
    mutable std::mutex policy_mutex_;
    std::shared_ptr<Monitor> monitor_;
    mutable std::mutex monitor_mutex_;
    std::atomic<bool> monitor_set_{false};  // whether monitor_ is set; changed under monitor_mutex_
    std::unique_ptr<ProgressTracker> progress_tracker_;
    std::unique_ptr<DelegationTracker> delegation_tracker_;
    DemandEstimator demand_estimator_;
    std::thread processor_thread_;
    // Guards processor_thread_ and, with it, the flips of running_ by start and stop.
    mutable std::mutex lifecycle_mutex_;
    // Counts the queue-processing threads started; a thread of an older run stops serving.
    std::atomic<std::uint64_t> processor_run_{0};
    std::atomic<bool> running_{false};
    // Set by end_waits under mutex_ exclusively; read by waiting requests under it.
    std::atomic<bool> waits_ended_{false};
    NoticingConditionVariable cv_;
    AgentId next_agent_id_ = 1;
    std::mutex async_mutex_;
    std::condition_variable async_cv_;
    std::size_t async_in_flight_ = 0;
};

}  // namespace pallacorde
