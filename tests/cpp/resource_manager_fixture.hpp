#pragma once
// Shared pieces of the resource manager tests: a monitor that records every event, and a fixture that
// builds a manager with a recording monitor.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "callback_log.hpp"
#include "finishes_within.hpp"
#include "pallacorde/resource_manager.hpp"

namespace pallacorde::testing {

inline constexpr std::chrono::seconds kBound = kGenerousDeadline;

// One event in a compact text form, e.g. "RequestGranted 'Granted immediately' a=1 r=7 q=3".
inline std::string describe(const MonitorEvent& event) {
    std::string text = std::string(event_type_name(event.type)) + " '" + event.message + "'";
    if (event.agent_id) text += " a=" + std::to_string(*event.agent_id);
    if (event.resource_type) text += " r=" + std::to_string(*event.resource_type);
    if (event.request_id) text += " id=" + std::to_string(*event.request_id);
    if (event.quantity) text += " q=" + std::to_string(*event.quantity);
    if (event.safety_result) text += std::string(" s=") + (*event.safety_result ? "1" : "0");
    if (event.target_agent_id) text += " t=" + std::to_string(*event.target_agent_id);
    if (event.cycle_path) {
        text += " path=";
        for (const AgentId id : *event.cycle_path) text += std::to_string(id) + ",";
    }
    return text;
}

// Records every event from any thread; tests wait on it with a bound.
class RecordingMonitor : public Monitor {
public:
    void on_event(const MonitorEvent& event) override {
        std::function<void(const MonitorEvent&)> hook;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            hook = hook_;
            cv_.notify_all();
        }
        if (hook) hook(event);
    }
    void on_snapshot(const SystemSnapshot&) override {}

    // Runs on the delivering thread after the event is recorded; may throw.
    void set_hook(std::function<void(const MonitorEvent&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    std::vector<MonitorEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> described() const {
        std::vector<std::string> texts;
        for (const auto& event : events()) texts.push_back(describe(event));
        return texts;
    }
    std::vector<std::string> described(EventType type) const {
        std::vector<std::string> texts;
        for (const auto& event : events()) {
            if (event.type == type) texts.push_back(describe(event));
        }
        return texts;
    }
    std::size_t count(EventType type) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& event : events_) n += event.type == type ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // True once `count(type) >= n`, false when that has not happened within the bound.
    bool wait_for(EventType type, std::size_t n = 1, std::chrono::seconds bound = kBound) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] {
            std::size_t seen = 0;
            for (const auto& event : events_) seen += event.type == type ? 1 : 0;
            return seen >= n;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<MonitorEvent> events_;
    std::function<void(const MonitorEvent&)> hook_;
};

inline Config fast_config() {
    Config config;
    config.processor_poll_interval = std::chrono::milliseconds(2);
    return config;
}

// fast_config with progress tracking on: the stall check every `check_interval`, agents stalled after
// `stall_threshold` without progress, and their units released then when `auto_release` is set.
inline Config progress_tracking(Duration check_interval, Duration stall_threshold, bool auto_release = false) {
    Config config = fast_config();
    config.progress.enabled = true;
    config.progress.auto_release_on_stall = auto_release;
    config.progress.check_interval = check_interval;
    config.progress.default_stall_threshold = stall_threshold;
    return config;
}

// A manager with a recording monitor, and shorthands to populate it.
class ManagerTest : public ::testing::Test {
protected:
    explicit ManagerTest(Config config = fast_config())
        : manager(std::make_unique<ResourceManager>(std::move(config))), monitor(std::make_shared<RecordingMonitor>()) {
        manager->set_monitor(monitor);
    }

    void add_resource(ResourceTypeId id, Units capacity) {
        manager->register_resource(Resource(id, "r" + std::to_string(id), ResourceCategory::Custom, capacity));
    }
    AgentId add_agent(const ResourceUnits& maxima = {}, int priority = PRIORITY_NORMAL, std::string name = "agent") {
        Agent agent(0, std::move(name), priority);
        for (const auto& [type, max] : maxima) agent.declare_max_need(type, max);
        return manager->register_agent(agent);
    }
    Units held(AgentId agent, ResourceTypeId type) const {
        const auto copy = manager->get_agent(agent);
        if (!copy) return -1;
        const auto it = copy->current_allocation().find(type);
        return it == copy->current_allocation().end() ? 0 : it->second;
    }
    Units available(ResourceTypeId type) const { return manager->get_resource(type)->available(); }

    std::unique_ptr<ResourceManager> manager;
    std::shared_ptr<RecordingMonitor> monitor;
};

// Capacity 4 of type 1: the first agent (maximum 4) holds 2, the second (maximum 2) holds 1. The state is safe,
// but one more unit for the first agent would leave neither able to finish; a release by the second makes it safe.
class TightStateTest : public ManagerTest {
protected:
    void SetUp() override {
        add_resource(1, 4);
        first = add_agent({{1, 4}});
        second = add_agent({{1, 2}});
        ASSERT_EQ(manager->request_resources(first, 1, 2), RequestStatus::Granted);
        ASSERT_EQ(manager->request_resources(second, 1, 1), RequestStatus::Granted);
        monitor->clear();
    }
    AgentId first = 0;
    AgentId second = 0;
};

}  // namespace pallacorde::testing
