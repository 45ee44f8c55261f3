// Resource manager under load: many threads mixing every request form and every release while the
// queue-processing thread runs and a watcher checks the invariants on snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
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

constexpr int kThreads = 16;
constexpr int kResourceTypes = 6;
constexpr int kOperationsPerThread = 300;
constexpr int kAdaptiveAgents = 4;  // declare nothing and ask through the adaptive form
constexpr ResourceTypeId kUnknownType = 99;
constexpr std::uint32_t kSeed = 20261215;

// Counts the grants by message, so the test can tell that every form was served.
class GrantCounter : public Monitor {
public:
    void on_event(const MonitorEvent& event) override {
        if (event.type != EventType::RequestGranted) return;
        std::lock_guard lock(mutex_);
        ++grants_[event.message];
    }
    void on_snapshot(const SystemSnapshot&) override {}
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
    RequestCallback callback() {
        return [this](RequestId id, RequestStatus status) {
            std::lock_guard lock(mutex_);
            told_[id].push_back(status);
            cv_.notify_all();
        };
    }
    void submitted(RequestId id) {
        std::lock_guard lock(mutex_);
        ++submitted_;
        ids_.push_back(id);
    }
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
        if (told_.size() != ids_.size()) faults.push_back("callbacks of unknown ids");
        return faults;
    }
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
        if (available < 0) return "type " + std::to_string(type) + " allocated beyond its capacity";
    }
    if (!snapshot.is_safe) return "unsafe state";
    return {};
}

class Worker {
public:
    Worker(ResourceManager& manager, AgentId agent, bool adaptive, const std::vector<Units>& capacities,
           Outcomes& outcomes, std::uint32_t seed)
        : manager_(manager),
          agent_(agent),
          adaptive_(adaptive),
          capacities_(capacities),
          outcomes_(outcomes),
          random_(seed) {}

    void run() {
        for (int i = 0; i < kOperationsPerThread; ++i) step();
        for (auto& pending : async_) settle(pending);
        manager_.release_all_resources(agent_);
    }

private:
    static void settle(std::future<RequestStatus>& future) {
        try {
            future.get();
        } catch (const MaxClaimExceededException&) {
            // A queued grant arrived since the holding was read.
        }
    }

    ResourceTypeId random_type() { return pick(1, kResourceTypes); }
    std::int64_t pick(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
    }
    Duration short_timeout() { return std::chrono::microseconds(pick(0, 3000)); }

    // A quantity that stays within the agent's declared maximum as far as this thread knows.
    Units quantity_for(ResourceTypeId type) {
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
                    if (async_.size() < 4) {
                        async_.push_back(std::move(future));
                    } else {
                        settle(future);
                    }
                    break;
                }
                case 4: {
                    const ResourceTypeId type = pick(0, 9) == 0 ? kUnknownType : random_type();
                    const Units quantity = type == kUnknownType ? 1 : quantity_for(type);
                    outcomes_.submitted(
                        manager_.request_resources_callback(agent_, type, quantity, outcomes_.callback(), 20ms));
                    break;
                }
                case 5:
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
    const std::vector<Units>& capacities_;
    Outcomes& outcomes_;
    std::mt19937 random_;
    std::vector<std::future<RequestStatus>> async_;
};

TEST(ResourceManagerStress, EveryFormAtOnceKeepsTheBooksAndTheStateSafe) {
    Config config;
    config.processor_poll_interval = 1ms;
    ResourceManager manager(config);
    auto monitor = std::make_shared<GrantCounter>();
    manager.set_monitor(monitor);

    std::mt19937 random(kSeed);
    std::vector<Units> capacities;
    for (ResourceTypeId type = 1; type <= kResourceTypes; ++type) {
        capacities.push_back(std::uniform_int_distribution<Units>(3, 6)(random));
        manager.register_resource(
            Resource(type, "r" + std::to_string(type), ResourceCategory::Custom, capacities.back()));
    }
    std::vector<AgentId> agents;
    for (int i = 0; i < kThreads; ++i) {
        Agent agent(0, "agent" + std::to_string(i), std::uniform_int_distribution<int>(0, 200)(random));
        const bool adaptive = i < kAdaptiveAgents;
        for (ResourceTypeId type = 1; type <= kResourceTypes && !adaptive; ++type) {
            if (std::uniform_int_distribution<int>(0, 4)(random) != 0) {
                agent.declare_max_need(type, std::uniform_int_distribution<Units>(1, capacities[type - 1] / 2)(random));
            }
        }
        agents.push_back(manager.register_agent(agent));
        if (adaptive) manager.set_agent_demand_mode(agents.back(), DemandMode::Adaptive);
    }
    manager.start();

    std::atomic<std::size_t> snapshots{0};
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
        workers.push_back(std::make_unique<Worker>(manager, agents[i], i < kAdaptiveAgents, capacities, outcomes,
                                                   kSeed + static_cast<std::uint32_t>(i) + 1));
    }
    std::vector<std::future<void>> finished;
    for (auto& worker : workers) finished.push_back(std::async(std::launch::async, [&] { worker->run(); }));
    const auto deadline = std::chrono::steady_clock::now() + testing::kWorkloadDeadline;
    for (auto& thread : finished) {
        ASSERT_EQ(thread.wait_until(deadline), std::future_status::ready) << "a worker did not finish";
        thread.get();
    }
    watcher.request_stop();
    watcher.join();
    EXPECT_EQ(violation, "");
    EXPECT_GT(snapshots.load(), 0u);

    // Queued requests end within their timeout; then every unit comes back.
    ASSERT_TRUE(outcomes.wait_until_all_told());
    EXPECT_EQ(outcomes.faults(), std::vector<std::string>{});
    EXPECT_GT(outcomes.count(), 0u);
    for (const AgentId agent : agents) manager.release_all_resources(agent);
    EXPECT_EQ(manager.pending_request_count(), 0u);
    for (ResourceTypeId type = 1; type <= kResourceTypes; ++type) {
        EXPECT_EQ(manager.get_resource(type)->available(), capacities[type - 1]) << "type " << type;
    }
    EXPECT_EQ(check_snapshot(manager.get_snapshot()), "");
    for (const char* form :
         {"Granted immediately", "Batch granted", "Adaptive request granted immediately", "Queue request granted"}) {
        EXPECT_GT(monitor->grants(form), 0u) << form;
    }
}

}  // namespace
}  // namespace pallacorde
