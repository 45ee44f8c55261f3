// Resource manager under load: many threads mixing every request form and every release while the
// queue-processing thread runs and a watcher checks the invariants on snapshots; and threads emitting events while
// another replaces the monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pallacorde/exceptions.hpp"
#include "resource_manager_fixture.hpp"

namespace pallacorde {
namespace {

using namespace std::chrono_literals;
using testing::kBound;

// One worker thread per agent, so there are 16 agents; the first kAdaptiveAgents of them run in
// the adaptive demand mode.
constexpr int kThreads = 16;
constexpr int kResourceTypes = 6;
constexpr int kOperationsPerThread = 300;
constexpr int kAdaptiveAgents = 4;  // declare nothing and ask through the adaptive form
// Only types 1 to kResourceTypes are registered, so this id names no resource; the callback form
// aims at it about one time in ten.
constexpr ResourceTypeId kUnknownType = 99;
// The fixed seed makes the capacities, the declared maxima and each worker's stream of operations
// repeat from run to run; the thread interleaving still varies.
constexpr std::uint32_t kSeed = 20261215;

// Counts the grants by message, so the test can tell that every form was served.
class GrantCounter : public Monitor {
public:
    // Called from many threads at once, hence the lock; only grant events count, keyed by their
    // message text, which the test later matches exactly against four strings.
    void on_event(const MonitorEvent& event) override {
        if (event.type != EventType::RequestGranted) return;
        std::lock_guard lock(mutex_);
        ++grants_[event.message];
    }
    void on_snapshot(const SystemSnapshot&) override {}
    // Uses find rather than operator[], so a message never seen reads as 0 without inserting an
    // entry, and the method stays const.
    std::size_t grants(const std::string& message) const {
        std::lock_guard lock(mutex_);
        const auto it = grants_.find(message);
        return it == grants_.end() ? 0 : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> grants_;
};

// Every queued request's callback, told exactly once.
class Outcomes {
public:
    // The lambda captures this, so every status for an id is appended under the lock and every
    // waiter is woken after each one.
    RequestCallback callback() {
        return [this](RequestId id, RequestStatus status) {
            std::lock_guard lock(mutex_);
            told_[id].push_back(status);
            cv_.notify_all();
        };
    }
    // A callback may already have fired for this id before it is recorded here; told_ is keyed
    // independently, so the order does not matter.
    void submitted(RequestId id) {
        std::lock_guard lock(mutex_);
        ++submitted_;
        ids_.push_back(id);
    }
    // Compares distinct told ids against the submitted count, so a second callback for one id does
    // not help: with 3 submitted and ids 5 (told twice) and 7 (told once), 2 < 3 and it keeps
    // waiting. It returns false once kBound passes.
    bool wait_until_all_told() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kBound, [&] { return told_.size() >= submitted_; });
    }
    // Ids told other than exactly once, or told without having been submitted.
    std::vector<std::string> faults() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> faults;
        for (const RequestId id : ids_) {
            const auto it = told_.find(id);
            if (it == told_.end() || it->second.size() != 1) faults.push_back("request " + std::to_string(id));
        }
        // Catches ids told but never submitted: with ids_ {1, 2} and told_ {1, 2, 9}, 3 != 2 adds
        // this fault.
        if (told_.size() != ids_.size()) faults.push_back("callbacks of unknown ids");
        return faults;
    }
    // The number of callback requests submitted; the test requires it to be above zero, so the
    // callback form really ran.
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return submitted_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<RequestId, std::vector<RequestStatus>> told_;
    std::vector<RequestId> ids_;
    std::size_t submitted_ = 0;
};

// The invariants of one snapshot; empty when they hold.
std::string check_snapshot(const SystemSnapshot& snapshot) {
    // For each type the units the books count as taken must equal the sum of the agents' holdings:
    // total 5, available 2, and holdings 1 and 2 give 3 == 3. A type missing from
    // available_resources makes at() throw. The first failing type's message is returned.
    for (const auto& [type, total] : snapshot.total_resources) {
        Units held = 0;
        for (const auto& agent : snapshot.agents) {
            const auto it = agent.allocation.find(type);
            if (it != agent.allocation.end()) held += it->second;
        }
        const Units available = snapshot.available_resources.at(type);
        if (total - available != held) {
            return "type " + std::to_string(type) + ": allocated " + std::to_string(total - available) +
                   " but agents hold " + std::to_string(held);
        }
        // Checked after the sum, so a negative available with matching sums is still reported.
        if (available < 0) return "type " + std::to_string(type) + " allocated beyond its capacity";
    }
    if (!snapshot.is_safe) return "unsafe state";
    return {};
}

// Drives one agent through a random mix of every request form and every release, using its own
// seeded generator.
class Worker {
public:
    // capacities is kept by reference, so the vector must outlive the worker; the test owns it for
    // the whole run.
    Worker(ResourceManager& manager, AgentId agent, bool adaptive, const std::vector<Units>& capacities,
           Outcomes& outcomes, std::uint32_t seed)
        : manager_(manager),
          agent_(agent),
          adaptive_(adaptive),
          capacities_(capacities),
          outcomes_(outcomes),
          random_(seed) {}

    // After its steps it waits on every retained async future, then returns all the agent's units;
    // callback requests still queued may be granted after this release.
    void run() {
        for (int i = 0; i < kOperationsPerThread; ++i) step();
        for (auto& pending : async_) settle(pending);
        manager_.release_all_resources(agent_);
    }

private:
    // get() blocks until the request ends. Only MaxClaimExceededException is absorbed; any other
    // exception leaves run() and is rethrown by the test's thread.get().
    static void settle(std::future<RequestStatus>& future) {
        try {
            future.get();
        } catch (const MaxClaimExceededException&) {
            // A queued grant arrived since the holding was read.
        }
    }

    // Inclusive bounds 1..6, matching the registered type ids.
    ResourceTypeId random_type() { return pick(1, kResourceTypes); }
    std::int64_t pick(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
    }
    // From 0 to 3000 microseconds inclusive, so a zero timeout is possible.
    Duration short_timeout() { return std::chrono::microseconds(pick(0, 3000)); }

    // A quantity that stays within the agent's declared maximum as far as this thread knows.
    Units quantity_for(ResourceTypeId type) {
        // Without a declared maximum for the type, the room is the type's whole capacity. With
        // one, it is the maximum less the current holding: max 2 and held 1 give room 1, so
        // pick(0, 1). An adaptive agent declares nothing, so with capacity 5 it also asks pick(0,
        // 1).
        const auto agent = manager_.get_agent(agent_);
        Units room = capacities_[type - 1];
        const auto max = agent->max_needs().find(type);
        if (max != agent->max_needs().end()) {
            const auto held = agent->current_allocation().find(type);
            room = max->second - (held == agent->current_allocation().end() ? 0 : held->second);
        }
        // Adaptive agents ask for little, so that their estimates stay within the capacities.
        return room <= 0 ? 0 : pick(0, std::min<Units>(room, adaptive_ ? 1 : 2));
    }

    // pick(0, 7) gives eight outcomes. Cases 0 and 1 (a quarter of the steps) make a single
    // request. Cases 2, 3 and 4 are the batch, async and callback forms, cases 5 and 6 release,
    // and case 7 releases everything one time in four.
    void step() {
        try {
            switch (pick(0, 7)) {
                case 0:
                case 1: {
                    const ResourceTypeId type = random_type();
                    if (adaptive_) {
                        manager_.request_resources_adaptive(agent_, type, quantity_for(type), short_timeout());
                    } else {
                        manager_.request_resources(agent_, type, quantity_for(type), short_timeout());
                    }
                    break;
                }
                case 2: {
                    // Each type joins the batch with chance 1 in 3, asking 0 or 1 unit, so the
                    // batch may be empty; these quantities do not go through quantity_for.
                    ResourceUnits batch;
                    for (ResourceTypeId type = 1; type <= kResourceTypes; ++type) {
                        if (pick(0, 2) == 0) batch[type] = pick(0, 1);
                    }
                    manager_.request_resources_batch(agent_, batch, short_timeout());
                    break;
                }
                case 3: {
                    const ResourceTypeId type = random_type();
                    auto future = manager_.request_resources_async(agent_, type, quantity_for(type), short_timeout());
                    // At most four futures are kept for run() to settle; any further one is waited
                    // on at once, blocking this thread up to its short timeout.
                    if (async_.size() < 4) {
                        async_.push_back(std::move(future));
                    } else {
                        settle(future);
                    }
                    break;
                }
                case 4: {
                    // The test requires even the unknown-type request to return an id that is told
                    // exactly once.
                    const ResourceTypeId type = pick(0, 9) == 0 ? kUnknownType : random_type();
                    const Units quantity = type == kUnknownType ? 1 : quantity_for(type);
                    // The fixed 20ms timeout ends every queued callback request soon after the
                    // workers stop, well before wait_until_all_told gives up.
                    outcomes_.submitted(
                        manager_.request_resources_callback(agent_, type, quantity, outcomes_.callback(), 20ms));
                    break;
                }
                case 5:
                    // Releases from 0 to 2 units of a random type, whatever the agent holds of it.
                    manager_.release_resources(agent_, random_type(), pick(0, 2));
                    break;
                case 6:
                    manager_.release_all_resources(agent_, random_type());
                    break;
                default:
                    if (pick(0, 3) == 0) manager_.release_all_resources(agent_);
                    break;
            }
        } catch (const MaxClaimExceededException&) {
            // A queued grant arrived since the holding was read.
        }
    }

    ResourceManager& manager_;
    AgentId agent_;
    bool adaptive_;
    // Refers to the test's vector, which is indexed by type - 1.
    const std::vector<Units>& capacities_;
    Outcomes& outcomes_;
    std::mt19937 random_;
    // Futures kept from the async form and settled at the end of run().
    std::vector<std::future<RequestStatus>> async_;
};

TEST(ResourceManagerStress, EveryFormAtOnceKeepsTheBooksAndTheStateSafe) {
    Config config;
    // A 1ms poll keeps the queue-processing thread retrying queued requests often during the run.
    config.processor_poll_interval = 1ms;
    ResourceManager manager(config);
    auto monitor = std::make_shared<GrantCounter>();
    manager.set_monitor(monitor);

    std::mt19937 random(kSeed);
    std::vector<Units> capacities;
    for (ResourceTypeId type = 1; type <= kResourceTypes; ++type) {
        // Each type gets between 3 and 6 units, drawn from the fixed seed.
        capacities.push_back(std::uniform_int_distribution<Units>(3, 6)(random));
        manager.register_resource(
            Resource(type, "r" + std::to_string(type), ResourceCategory::Custom, capacities.back()));
    }
    std::vector<AgentId> agents;
    for (int i = 0; i < kThreads; ++i) {
        // The priority is drawn from 0 to 200; the test uses only the id that register_agent
        // returns.
        Agent agent(0, "agent" + std::to_string(i), std::uniform_int_distribution<int>(0, 200)(random));
        const bool adaptive = i < kAdaptiveAgents;
        // The loop condition skips adaptive agents entirely. For the others, each type gets a
        // maximum with chance 4 in 5, between 1 and capacity / 2: capacity 5 allows 1..2, capacity
        // 3 allows only 1.
        for (ResourceTypeId type = 1; type <= kResourceTypes && !adaptive; ++type) {
            if (std::uniform_int_distribution<int>(0, 4)(random) != 0) {
                agent.declare_max_need(type, std::uniform_int_distribution<Units>(1, capacities[type - 1] / 2)(random));
            }
        }
        agents.push_back(manager.register_agent(agent));
        if (adaptive) manager.set_agent_demand_mode(agents.back(), DemandMode::Adaptive);
    }
    // Started before the watcher and the workers, so queued requests are served during the whole
    // run.
    manager.start();

    std::atomic<std::size_t> snapshots{0};
    // Written only by the watcher and read after join(); the loop stops at the first violation, so
    // that message is kept.
    std::string violation;
    std::jthread watcher([&](std::stop_token stop) {
        while (!stop.stop_requested() && violation.empty()) {
            violation = check_snapshot(manager.get_snapshot());
            snapshots.fetch_add(1);
        }
    });

    Outcomes outcomes;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kThreads; ++i) {
        // The seeds kSeed + 1 to kSeed + 16 give each worker its own stream.
        workers.push_back(std::make_unique<Worker>(manager, agents[i], i < kAdaptiveAgents, capacities, outcomes,
                                                   kSeed + static_cast<std::uint32_t>(i) + 1));
    }
    std::vector<std::future<void>> finished;
    // The lambda captures the unique_ptr by reference; this is sound because workers is not
    // changed after this point.
    for (auto& worker : workers) finished.push_back(std::async(std::launch::async, [&] { worker->run(); }));
    // One deadline is shared by all workers, not granted to each of them in turn.
    const auto deadline = std::chrono::steady_clock::now() + testing::kWorkloadDeadline;
    for (auto& thread : finished) {
        ASSERT_EQ(thread.wait_until(deadline), std::future_status::ready) << "a worker did not finish";
        thread.get();
    }
    // The watcher stops only after every worker has finished, so its snapshots span the whole
    // workload.
    watcher.request_stop();
    watcher.join();
    EXPECT_EQ(violation, "");
    EXPECT_GT(snapshots.load(), 0u);

    // Queued requests end within their timeout; then every unit comes back.
    ASSERT_TRUE(outcomes.wait_until_all_told());
    EXPECT_EQ(outcomes.faults(), std::vector<std::string>{});
    EXPECT_GT(outcomes.count(), 0u);
    // A second release catches queued callback grants that arrived after a worker's own final
    // release.
    for (const AgentId agent : agents) manager.release_all_resources(agent);
    EXPECT_EQ(manager.pending_request_count(), 0u);
    for (ResourceTypeId type = 1; type <= kResourceTypes; ++type) {
        // Every unit of every type must be back once all agents have released.
        EXPECT_EQ(manager.get_resource(type)->available(), capacities[type - 1]) << "type " << type;
    }
    EXPECT_EQ(check_snapshot(manager.get_snapshot()), "");
    // Each string must match the manager's grant message exactly; together they show the
    // immediate, batch, adaptive and queued paths all granted at least once.
    for (const char* form :
         {"Granted immediately", "Batch granted", "Adaptive request granted immediately", "Queue request granted"}) {
        EXPECT_GT(monitor->grants(form), 0u) << form;
    }
}

// One of a run of monitors that replace each other. Its memory outlives the test's run: the manager's last
// reference only marks it released, so that a delivery after that is counted instead of reaching freed memory.
class ReplacedMonitor : public Monitor {
public:
    // `newest`: per agent, the index of the newest monitor that was told one of its events.
    ReplacedMonitor(int index, std::vector<std::atomic<int>>& newest) : index_(index), newest_(newest) {}

    // A delivery after the manager's reference was dropped counts as late; the order check follows
    // it.
    void on_event(const MonitorEvent& event) override {
        if (releases() > 0) late_.fetch_add(1, std::memory_order_relaxed);
        told_.fetch_add(1, std::memory_order_relaxed);
        // Each agent's events come from one thread, in order: none may reach a monitor older than an earlier one.
        std::atomic<int>& newest = newest_.at(*event.agent_id);
        // If agent 3's previous event reached monitor 7 and this one reaches monitor 5, 7 > 5
        // counts as backwards.
        if (newest.load(std::memory_order_relaxed) > index_) backwards_.fetch_add(1, std::memory_order_relaxed);
        newest.store(index_, std::memory_order_relaxed);
    }
    void on_snapshot(const SystemSnapshot&) override {}

    // The reference the manager is handed; its last release marks this monitor released.
    std::shared_ptr<Monitor> handed() {
        // The deleter never frees memory; the test's unique_ptr vector owns it. The release
        // increment pairs with the acquire load in releases().
        return std::shared_ptr<Monitor>(this, [](Monitor* monitor) {
            static_cast<ReplacedMonitor*>(monitor)->releases_.fetch_add(1, std::memory_order_release);
        });
    }

    int releases() const { return releases_.load(std::memory_order_acquire); }
    std::uint64_t told() const { return told_.load(std::memory_order_relaxed); }
    std::uint64_t late() const { return late_.load(std::memory_order_relaxed); }
    std::uint64_t backwards() const { return backwards_.load(std::memory_order_relaxed); }

private:
    // The monitor's position in the test's vector, so indices grow with each replacement.
    const int index_;
    std::vector<std::atomic<int>>& newest_;
    std::atomic<int> releases_{0};
    std::atomic<std::uint64_t> told_{0};
    std::atomic<std::uint64_t> late_{0};
    std::atomic<std::uint64_t> backwards_{0};
};

TEST(ResourceManagerStress, AMonitorReplacedWhileThreadsEmitEventsLosesNoneAndOutlivesEveryDelivery) {
    // Each emitting thread makes at least kTrips round trips, and goes on until kReplacements were made.
    constexpr int kEmitters = 4;
    constexpr std::uint64_t kTrips = 400;
    constexpr std::size_t kReplacements = 200;
    // Caps the replacements so memory stays bounded; since 50000 is far above 200, reaching the
    // cap still lets the emitters finish.
    constexpr std::size_t kMostMonitors = 50000;
    // A round trip's events: submitted, safety check, granted, released.
    constexpr std::uint64_t kEventsPerTrip = 4;
    // A default config: no queue poll setting, and no monitor until replace() installs one.
    ResourceManager manager;
    // Four units and a maximum of 1 per agent, so all four agents can hold one at once and every
    // request should be granted.
    manager.register_resource(Resource(1, "r", ResourceCategory::Custom, kEmitters));
    std::vector<AgentId> agents;
    for (int i = 0; i < kEmitters; ++i) {
        Agent agent(0, "agent" + std::to_string(i), PRIORITY_NORMAL);
        agent.declare_max_need(1, 1);
        agents.push_back(manager.register_agent(agent));
    }
    // Indexed by agent id and sized from the last registered id; at() throws for any larger id.
    std::vector<std::atomic<int>> newest(agents.back() + 1);
    std::vector<std::unique_ptr<ReplacedMonitor>> monitors;  // the replacing thread's alone until it ends
    const auto replace = [&] {
        monitors.push_back(std::make_unique<ReplacedMonitor>(static_cast<int>(monitors.size()), newest));
        manager.set_monitor(monitors.back()->handed());
    };
    // The first monitor is installed before any thread starts, so the very first events have a
    // receiver.
    replace();

    // The shared future releases the emitters and the replacer together.
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    std::atomic<std::size_t> replaced{0};
    std::atomic<int> emitting{kEmitters};
    std::atomic<std::uint64_t> trips{0};
    std::vector<std::future<bool>> emitters;
    for (const AgentId agent : agents) {
        emitters.push_back(std::async(std::launch::async, [&, agent] {
            started.wait();
            bool granted = true;
            std::uint64_t made = 0;
            // An emitter makes at least kTrips trips, and more if the replacer has not yet made
            // 200 replacements: with 150 done at trip 400, it keeps going.
            for (; made < kTrips || replaced.load() < kReplacements; ++made) {
                // The request runs before && is evaluated, so it is always made; a single failure
                // keeps granted false.
                granted = manager.request_resources(agent, 1, 1) == RequestStatus::Granted && granted;
                manager.release_resources(agent, 1, 1);
            }
            trips.fetch_add(made);
            // The replacer stops once this reaches zero.
            emitting.fetch_sub(1);
            return granted;
        }));
    }
    auto replacer = std::async(std::launch::async, [&] {
        started.wait();
        while (emitting.load() > 0 && monitors.size() < kMostMonitors) {
            replace();
            replaced.fetch_add(1);
        }
    });
    go.set_value();
    const auto deadline = std::chrono::steady_clock::now() + testing::kWorkloadDeadline;
    for (auto& emitter : emitters) {
        ASSERT_EQ(emitter.wait_until(deadline), std::future_status::ready) << "an emitting thread did not finish";
        EXPECT_TRUE(emitter.get());
    }
    ASSERT_EQ(replacer.wait_until(deadline), std::future_status::ready) << "the replacing thread did not finish";
    // Dropping the manager's reference to the last monitor lets every monitor, the last one
    // included, show exactly one release.
    manager.set_monitor(nullptr);

    std::uint64_t told = 0;
    for (const auto& monitor : monitors) {
        told += monitor->told();
        EXPECT_EQ(monitor->releases(), 1);
        EXPECT_EQ(monitor->late(), 0u);
        EXPECT_EQ(monitor->backwards(), 0u);
    }
    // Four events per trip across all emitters: none lost and none duplicated across the
    // replacements.
    EXPECT_EQ(told, kEventsPerTrip * trips.load());
}

}  // namespace
}  // namespace pallacorde
