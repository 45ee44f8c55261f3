// Resource manager: an operation called back from an event delivered under the manager's lock (SafetyCheckPerformed,
// UnsafeStateDetected, ProbabilisticSafetyCheck) throws at once, naming the operation, instead of deadlocking or
// failing with the platform's words; the same operation from an event delivered without the lock works.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "finishes_within.hpp"
#include "resource_manager_fixture.hpp"

namespace pallacorde {
namespace {

using testing::finishes_within;
using testing::kBound;
using testing::TightStateTest;

struct Call {
    const char* operation;
    std::function<void(ResourceManager&, AgentId)> call;
};

const std::vector<Call>& calls() {
    static const std::vector<Call> all = {
        {"stop", [](ResourceManager& m, AgentId) { m.stop(); }},
        {"start", [](ResourceManager& m, AgentId) { m.start(); }},
        {"get_snapshot", [](ResourceManager& m, AgentId) { m.get_snapshot(); }},
        {"is_safe", [](ResourceManager& m, AgentId) { m.is_safe(); }},
        {"get_agent", [](ResourceManager& m, AgentId a) { m.get_agent(a); }},
        {"release_resources", [](ResourceManager& m, AgentId a) { m.release_resources(a, 1, 1); }},
        {"request_resources", [](ResourceManager& m, AgentId a) { m.request_resources(a, 1, 1); }},
        {"request_resources_async", [](ResourceManager& m, AgentId a) { m.request_resources_async(a, 1, 1); }},
        {"deregister_agent", [](ResourceManager& m, AgentId a) { m.deregister_agent(a); }},
        {"check_safety_probabilistic", [](ResourceManager& m, AgentId) { m.check_safety_probabilistic(); }},
    };
    return all;
}

class ReentryTest : public TightStateTest {
protected:
    // Runs `call` from the monitor when `type` is next delivered; `thrown` says what it threw.
    void call_on(EventType type, const Call& call) {
        thrown = "nothing thrown";
        monitor->set_hook([this, &call, type](const MonitorEvent& event) {
            if (event.type != type) return;
            monitor->set_hook({});
            try {
                call.call(*manager, second);
            } catch (const std::logic_error& error) {
                thrown = error.what();
            } catch (const std::exception& error) {
                thrown = std::string("another exception: ") + error.what();
            }
        });
    }
    std::string thrown;
};

TEST_F(ReentryTest, FromAnEventDeliveredUnderTheLockEveryOperationThrowsNamingItself) {
    manager->start();
    for (const Call& call : calls()) {
        SCOPED_TRACE(call.operation);
        // One more unit for the first agent is unsafe: UnsafeStateDetected is delivered under the lock.
        ASSERT_TRUE(finishes_within(kBound, [&] {
            call_on(EventType::UnsafeStateDetected, call);
            EXPECT_EQ(manager->request_resources(first, 1, 1, std::chrono::milliseconds(0)), RequestStatus::TimedOut);
        }));
        EXPECT_EQ(thrown, std::string("ResourceManager::") + call.operation +
                              " was called from an event delivered under the manager's lock");
        EXPECT_TRUE(manager->is_running());
    }
}

TEST_F(ReentryTest, FromAnEventDeliveredWithoutTheLockTheOperationsWork) {
    ASSERT_TRUE(finishes_within(kBound, [&] {
        call_on(EventType::RequestSubmitted, calls()[2]);  // get_snapshot
        manager->request_resources(second, 1, 1);
    }));
    EXPECT_EQ(thrown, "nothing thrown");
}

TEST_F(ReentryTest, AnEventDeliveredFromInsideAnotherLeavesItIntact) {
    // The release's event is delivered while RequestSubmitted is being delivered on the same thread: the outer
    // event, read again after the nested delivery, must be unchanged.
    MonitorEvent after_nested;
    monitor->set_hook([&](const MonitorEvent& event) {
        if (event.type != EventType::RequestSubmitted) return;
        monitor->set_hook({});
        manager->release_resources(first, 1, 1);
        after_nested = event;
    });
    ASSERT_EQ(manager->request_resources(second, 1, 1), RequestStatus::Granted);
    EXPECT_EQ(testing::describe(after_nested), testing::describe(monitor->events().at(0)));
    EXPECT_EQ(after_nested.type, EventType::RequestSubmitted);
    EXPECT_EQ(after_nested.message, "Request submitted");
    EXPECT_EQ(after_nested.agent_id, second);
    EXPECT_EQ(monitor->described(EventType::ResourcesReleased).size(), 1U);
}

// The event a thread fills again for each delivery carries the time it was made: after the call began, before its
// delivery, and later than the event before it.
TEST_F(ReentryTest, EveryEventReusedByAThreadCarriesTheTimeItWasMade) {
    std::vector<std::pair<TimePoint, TimePoint>> made_and_delivered;  // the event's time stamp, the delivery's time
    monitor->set_hook(
        [&](const MonitorEvent& event) { made_and_delivered.emplace_back(event.timestamp, Clock::now()); });
    std::vector<TimePoint> calls_began;
    for (int i = 0; i < 3; ++i) {
        calls_began.push_back(Clock::now());
        ASSERT_EQ(manager->request_resources(second, 1, 1), RequestStatus::Granted);  // submitted, checked, granted
        calls_began.push_back(Clock::now());
        manager->release_resources(second, 1, 1);
    }
    ASSERT_EQ(made_and_delivered.size(), 12U);
    const std::size_t per_call[] = {3, 1, 3, 1, 3, 1};
    std::size_t event = 0;
    for (std::size_t call = 0; call < calls_began.size(); ++call) {
        for (std::size_t i = 0; i < per_call[call]; ++i, ++event) {
            SCOPED_TRACE(event);
            const auto& [made, delivered] = made_and_delivered[event];
            EXPECT_GE(made, calls_began[call]);
            EXPECT_LE(made, delivered);
            if (event > 0) {
                EXPECT_GE(made, made_and_delivered[event - 1].second);  // made after the one before ended
            }
        }
    }
}

}  // namespace
}  // namespace pallacorde
