// Resource manager: queued (callback) requests and the queue-processing thread, with the scheduling policy and
// the monitor replaced while passes run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "finishes_within.hpp"
#include "floor_spaced_passes.hpp"
#include "pallacorde/exceptions.hpp"
#include "recording_policy.hpp"
#include "resource_manager_fixture.hpp"

namespace pallacorde {
namespace {

using namespace std::chrono_literals;
using testing::CallbackLog;
using testing::fast_config;
using testing::kBound;
using testing::ManagerTest;
using testing::RecordingPolicy;
using Calls = std::vector<std::pair<RequestId, RequestStatus>>;
using Strings = std::vector<std::string>;

// The request is queued while the manager is stopped, so it stays pending until start(); only the
// processing thread grants it, and after stop() the log still has exactly one call, so stopping
// does not deliver the callback a second time.
TEST_F(ManagerTest, QueuedRequestIsGrantedOnceByTheProcessingThread) {
    add_resource(4, 5);
    const AgentId agent = add_agent();
    CallbackLog log;
    const RequestId id = manager->request_resources_callback(agent, 4, 3, log.callback());
    EXPECT_EQ(manager->pending_request_count(), 1u);
    // Cleared here so the comparison below sees only the events of the processing pass, not those
    // of the setup.
    monitor->clear();
    manager->start();
    ASSERT_TRUE(monitor->wait_for(EventType::RequestGranted));
    EXPECT_EQ(log.calls(), (Calls{{id, RequestStatus::Granted}}));
    // r=4 and q=3 echo the type and the quantity asked for above.
    EXPECT_EQ(monitor->described(), (Strings{"RequestGranted 'Queue request granted' a=1 r=4 id=1 q=3"}));
    EXPECT_EQ(manager->pending_request_count(), 0u);
    EXPECT_EQ(held(agent, 4), 3);
    manager->stop();
    EXPECT_EQ(log.calls().size(), 1u);
}

// The recording policy keeps the first copy of each request it is handed, which exposes the
// priority, id and timeout the queue gave each callback request.
TEST_F(ManagerTest, CallbackRequestsTakeTheAgentsPriorityAndTheQueuesIds) {
    add_resource(1, 1);
    const AgentId urgent = add_agent({}, PRIORITY_CRITICAL);
    auto policy = std::make_unique<RecordingPolicy>();
    const RecordingPolicy& recorder = *policy;
    manager->set_scheduling_policy(std::move(policy));
    // Five units of a type with one unit can never be granted, so the request stays queued and is
    // handed to the policy on every pass.
    EXPECT_EQ(manager->request_resources_callback(urgent, 1, 5, nullptr), 1u);  // more than exists: stays queued
    EXPECT_EQ(manager->request_resources_callback(99, 1, 5, nullptr, 1h), 2u);  // unknown agent: priority 50
    manager->start();
    // One pass is enough: both requests were queued before start(), so the first pass already sees
    // them.
    ASSERT_TRUE(recorder.wait_for_passes(1));
    manager->stop();
    const auto seen = recorder.first_seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, 1u);
    EXPECT_EQ(seen[0].priority, PRIORITY_CRITICAL);
    // No timeout was passed, so the queued copy carries an empty optional rather than a zero
    // duration.
    EXPECT_FALSE(seen[0].timeout);
    EXPECT_EQ(seen[1].id, 2u);
    EXPECT_EQ(seen[1].priority, PRIORITY_NORMAL);
    EXPECT_EQ(seen[1].timeout, Duration(1h));
}

// With a queue size of zero every callback request is refused at submission with
// QueueFullException, before anything is queued, so the callback is never run and nothing is
// pending.
TEST(ManagerQueue, FullQueueRefusesWithoutTellingTheCallback) {
    Config config = fast_config();
    config.max_queue_size = 0;
    ResourceManager manager(config);
    bool told = false;
    try {
        manager.request_resources_callback(1, 1, 1, [&](RequestId, RequestStatus) { told = true; });
        FAIL() << "expected QueueFullException";
    } catch (const QueueFullException& e) {
        EXPECT_STREQ(e.what(), "Request queue is full");
    }
    EXPECT_FALSE(told);
    EXPECT_EQ(manager.pending_request_count(), 0u);
}

// Agent 42 was never registered and type 9 was never added, so both requests are cancelled on the
// first pass rather than left to wait.
TEST_F(ManagerTest, QueuedRequestOfAnUnknownAgentIsCancelledAtTheNextPass) {
    add_resource(1, 5);
    CallbackLog log;
    const RequestId id = manager->request_resources_callback(42, 1, 1, log.callback());
    const RequestId unknown_type = manager->request_resources_callback(add_agent(), 9, 1, log.callback());
    monitor->clear();
    manager->start();
    ASSERT_TRUE(log.wait_for_calls(2));
    manager->stop();
    const auto calls = log.calls();
    // The two cancellations may come in either order, hence the set; the size check below catches
    // a duplicate call that the set would hide.
    EXPECT_EQ(std::set(calls.begin(), calls.end()),
              (std::set<std::pair<RequestId, RequestStatus>>{{id, RequestStatus::Cancelled},
                                                             {unknown_type, RequestStatus::Cancelled}}));
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(monitor->events().empty());  // cancellations emit nothing
    EXPECT_EQ(manager->pending_request_count(), 0u);
}

// One unit and two single-unit requests: only the request tried first is granted and the other
// keeps waiting, so the grant shows the order the policy chose.
TEST(ManagerQueue, PolicyDecidesWhichQueuedRequestIsTriedFirst) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<SchedulingPolicy>()> policy;
        bool urgent_first;
    };
    // The relaxed request is queued first, so FIFO grants it while the priority policy grants the
    // critical agent's.
    const std::vector<Case> cases{
        {"default FIFO", [] { return std::unique_ptr<SchedulingPolicy>(); }, false},
        {"Priority", [] { return std::make_unique<PriorityPolicy>(); }, true},
    };
    for (const auto& c : cases) {
        ResourceManager manager(fast_config());
        manager.register_resource(Resource(1, "one unit", ResourceCategory::Custom, 1));
        const AgentId relaxed = manager.register_agent(Agent(0, "relaxed", PRIORITY_LOW));
        const AgentId urgent = manager.register_agent(Agent(0, "urgent", PRIORITY_CRITICAL));
        manager.set_scheduling_policy(c.policy());  // an empty policy keeps FIFO
        CallbackLog log;
        const RequestId relaxed_id = manager.request_resources_callback(relaxed, 1, 1, log.callback());
        const RequestId urgent_id = manager.request_resources_callback(urgent, 1, 1, log.callback());
        manager.start();
        ASSERT_TRUE(log.wait_for_calls(1)) << c.name;
        manager.stop();
        EXPECT_EQ(log.calls().front(), (std::pair{c.urgent_first ? urgent_id : relaxed_id, RequestStatus::Granted}))
            << c.name;
        EXPECT_EQ(manager.pending_request_count(), 1u) << c.name;  // the other waits for the unit
    }
}

// Each case edits every request in the copy the policy returns; the grant still follows the queued
// request: one unit of type 1 to the asking agent, type 2 untouched, the other agent holding
// nothing, and the callback still called.
TEST(ManagerQueue, PolicyEditsOfItsCopiesOnlyChooseTheOrder) {
    struct Case {
        const char* name;
        std::function<void(ResourceRequest&, AgentId other)> edit;
    };
    const std::vector<Case> cases{
        {"negative quantity", [](ResourceRequest& r, AgentId) { r.quantity = -5; }},
        {"larger quantity", [](ResourceRequest& r, AgentId) { r.quantity = 9; }},
        {"other agent", [](ResourceRequest& r, AgentId other) { r.agent_id = other; }},
        {"other type", [](ResourceRequest& r, AgentId) { r.resource_type = 2; }},
        {"no callback", [](ResourceRequest& r, AgentId) { r.callback = nullptr; }},
    };
    for (const auto& c : cases) {
        ResourceManager manager(fast_config());
        manager.register_resource(Resource(1, "one", ResourceCategory::Custom, 10));
        manager.register_resource(Resource(2, "two", ResourceCategory::Custom, 10));
        const AgentId asking = manager.register_agent(Agent(0, "asking", PRIORITY_NORMAL));
        const AgentId other = manager.register_agent(Agent(0, "other", PRIORITY_NORMAL));
        // The lambda captures the loop's case by reference; it runs only between start() and
        // stop() inside this iteration, while the case is alive.
        manager.set_scheduling_policy(std::make_unique<RecordingPolicy>([&](const auto& requests) {
            auto edited = requests;
            for (auto& request : edited) c.edit(request, other);
            return edited;
        }));
        CallbackLog log;
        const RequestId id = manager.request_resources_callback(asking, 1, 1, log.callback());
        manager.start();
        ASSERT_TRUE(log.wait_for_calls(1)) << c.name;
        manager.stop();
        EXPECT_EQ(log.calls(), (Calls{{id, RequestStatus::Granted}})) << c.name;
        EXPECT_EQ(manager.get_agent(asking)->current_allocation(), (ResourceUnits{{1, 1}})) << c.name;
        EXPECT_TRUE(manager.get_agent(other)->current_allocation().empty()) << c.name;
        EXPECT_EQ(manager.get_resource(1)->available(), 9) << c.name;
        EXPECT_EQ(manager.get_resource(2)->available(), 10) << c.name;
    }
}

// Shifting every id by 100 makes the policy's list name no queued request, so across three passes
// nothing is granted and the single request stays pending with all five units free.
TEST_F(ManagerTest, PolicyNamingAnIdThatIsNotQueuedGrantsNothing) {
    add_resource(1, 5);
    const AgentId agent = add_agent();
    auto policy = std::make_unique<RecordingPolicy>([](const auto& requests) {
        auto renamed = requests;
        for (auto& request : renamed) request.id += 100;
        return renamed;
    });
    const RecordingPolicy& recorder = *policy;
    manager->set_scheduling_policy(std::move(policy));
    CallbackLog log;
    manager->request_resources_callback(agent, 1, 1, log.callback());
    manager->start();
    ASSERT_TRUE(recorder.wait_for_passes(3));
    manager->stop();
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(manager->pending_request_count(), 1u);
    EXPECT_EQ(available(1), 5);
}

// An empty list from the policy also stops cancellation: the unknown agent 99's request, cancelled
// on the first pass when it is listed, is still pending after three passes.
TEST_F(ManagerTest, PolicyReturningNothingGrantsAndCancelsNothing) {
    add_resource(1, 5);
    auto policy = std::make_unique<RecordingPolicy>([](const auto&) { return std::vector<ResourceRequest>{}; });
    const RecordingPolicy& recorder = *policy;
    manager->set_scheduling_policy(std::move(policy));
    CallbackLog log;
    manager->request_resources_callback(add_agent(), 1, 1, log.callback());
    manager->request_resources_callback(99, 1, 1, log.callback());
    manager->start();
    ASSERT_TRUE(recorder.wait_for_passes(3));
    manager->stop();
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(manager->pending_request_count(), 2u);
    EXPECT_EQ(available(1), 5);
}

// Another agent holds one of the three units, so three more cannot be granted and the request can
// only end at its 100 ms timeout.
TEST_F(ManagerTest, QueuedRequestThatCannotBeGrantedExpiresAtItsTimeout) {
    add_resource(1, 3);
    ASSERT_EQ(manager->request_resources(add_agent(), 1, 1), RequestStatus::Granted);
    const AgentId agent = add_agent();
    CallbackLog log;
    monitor->clear();
    const auto submitted = std::chrono::steady_clock::now();
    const RequestId id = manager->request_resources_callback(agent, 1, 3, log.callback(), 100ms);
    manager->start();
    ASSERT_TRUE(log.wait_for_calls(1));
    // The timeout is measured from submission, so the callback comes no sooner than 100 ms after
    // it.
    EXPECT_GE(std::chrono::steady_clock::now() - submitted, 100ms);
    // Awaited on its own because the test does not assume the event is recorded before the
    // callback runs.
    ASSERT_TRUE(monitor->wait_for(EventType::RequestTimedOut));
    manager->stop();
    EXPECT_EQ(log.calls(), (Calls{{id, RequestStatus::TimedOut}}));
    EXPECT_EQ(monitor->described(), (Strings{"RequestTimedOut 'Queue request timed out' id=1"}));
    EXPECT_EQ(manager->pending_request_count(), 0u);
}

// A zero timeout has already passed by the first pass, yet three free units cover the request, and
// a pass tries grants before expiring anything.
TEST_F(ManagerTest, GrantablePastTimeoutIsStillGrantedBecauseGrantsComeFirst) {
    add_resource(1, 3);
    CallbackLog log;
    const RequestId id = manager->request_resources_callback(add_agent(), 1, 3, log.callback(), 0ns);
    manager->start();
    ASSERT_TRUE(log.wait_for_calls(1));
    manager->stop();
    EXPECT_EQ(log.calls(), (Calls{{id, RequestStatus::Granted}}));
}

// With expiration off, a zero timeout that has long passed does not end the request, and two units
// of a one-unit type are never grantable, so it is still pending after three passes.
TEST(ManagerQueue, WithoutTimeoutExpirationQueuedRequestsStay) {
    Config config = fast_config();
    config.enable_timeout_expiration = false;
    ResourceManager manager(config);
    manager.register_resource(Resource(1, "r", ResourceCategory::Custom, 1));
    auto policy = std::make_unique<RecordingPolicy>();
    const RecordingPolicy& recorder = *policy;
    manager.set_scheduling_policy(std::move(policy));
    CallbackLog log;
    manager.request_resources_callback(manager.register_agent(Agent(0, "a", 0)), 1, 2, log.callback(), 0ns);
    manager.start();
    ASSERT_TRUE(recorder.wait_for_passes(3));
    manager.stop();
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(manager.pending_request_count(), 1u);
}

// The fixture's manager is never started here: the expired request and the unknown agent's request
// both stay queued, and no unit is taken.
TEST_F(ManagerTest, NothingIsServedOrExpiredWhileStopped) {
    add_resource(1, 5);
    CallbackLog log;
    manager->request_resources_callback(add_agent(), 1, 1, log.callback(), 0ns);
    manager->request_resources_callback(99, 1, 1, log.callback());
    EXPECT_EQ(manager->pending_request_count(), 2u);
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(available(1), 5);
}

// The callback throws after the grant: the two units stay held, the grant event is recorded, and a
// later request is still served, so the exception did not end the processing thread.
TEST_F(ManagerTest, ThrowingCallbackKeepsItsGrantAndTheThreadServing) {
    add_resource(1, 5);
    const AgentId agent = add_agent();
    const RequestId failing = manager->request_resources_callback(
        agent, 1, 2, [](RequestId, RequestStatus) { throw std::runtime_error("callback failed"); });
    manager->start();
    ASSERT_TRUE(monitor->wait_for(EventType::RequestGranted));
    EXPECT_EQ(held(agent, 1), 2);
    EXPECT_EQ(monitor->described(EventType::RequestGranted),
              (Strings{"RequestGranted 'Queue request granted' a=1 r=1 id=" + std::to_string(failing) + " q=2"}));
    CallbackLog log;
    const RequestId next = manager->request_resources_callback(agent, 1, 1, log.callback());
    ASSERT_TRUE(log.wait_for_calls(1));
    EXPECT_EQ(log.calls(), (Calls{{next, RequestStatus::Granted}}));
}

// The throwing policy runs until it is replaced after start(); the request is granted once the
// recovering policy's pass runs, and the thread is still running.
TEST_F(ManagerTest, ThrowingPolicyAndMonitorDoNotStopTheThread) {
    add_resource(1, 5);
    const AgentId agent = add_agent();
    manager->set_scheduling_policy(std::make_unique<RecordingPolicy>(
        [](const auto&) -> std::vector<ResourceRequest> { throw std::runtime_error("policy failed"); }));
    monitor->set_hook([](const MonitorEvent&) { throw std::runtime_error("monitor failed"); });
    CallbackLog log;
    const RequestId id = manager->request_resources_callback(agent, 1, 1, log.callback());
    manager->start();
    auto recovering = std::make_unique<RecordingPolicy>();
    const RecordingPolicy& recorder = *recovering;
    manager->set_scheduling_policy(std::move(recovering));
    ASSERT_TRUE(recorder.wait_for_passes(1));
    ASSERT_TRUE(log.wait_for_calls(1));
    EXPECT_EQ(log.calls(), (Calls{{id, RequestStatus::Granted}}));
    EXPECT_TRUE(monitor->wait_for(EventType::RequestGranted));  // recorded before the hook threw
    EXPECT_TRUE(manager->is_running());
}

// Blocks a call on the processing thread until released, and tells when it has been entered.
class Gate {
public:
    // A Gate is entered once: a second call would set entered_ again, which std::promise refuses
    // with an exception. The wait is bounded so a failing test cannot hang the processing thread.
    void enter_and_wait() {
        entered_.set_value();
        opened_future_.wait_for(kBound);
    }
    // get_future may be taken from a promise only once, so this is called at most once per gate.
    bool wait_entered() { return entered_.get_future().wait_for(kBound) == std::future_status::ready; }
    void open() { opened_.set_value(); }

private:
    std::promise<void> entered_;
    std::promise<void> opened_;
    // Initialised after opened_ because members are built in declaration order; sharing lets
    // enter_and_wait wait on it without taking the promise's one future.
    std::shared_future<void> opened_future_ = opened_.get_future().share();
};

// The old policy blocks inside its pass; replacing it must return while that pass is stalled, and
// the old policy must outlive the pass that is using it.
TEST_F(ManagerTest, PolicyReplacedDuringAPassIsKeptUntilThePassEnds) {
    add_resource(1, 5);
    const AgentId agent = add_agent();
    Gate gate;
    // Held by a shared pointer so the flag outlives the policy whose destruction it reports.
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    manager->set_scheduling_policy(std::make_unique<RecordingPolicy>(
        [&](const std::vector<ResourceRequest>& requests) {
            gate.enter_and_wait();
            return requests;
        },
        destroyed));
    CallbackLog log;
    const RequestId first = manager->request_resources_callback(agent, 1, 1, log.callback());
    manager->start();
    ASSERT_TRUE(gate.wait_entered());
    auto replacement = std::make_unique<RecordingPolicy>();
    const RecordingPolicy& recorder = *replacement;
    ASSERT_TRUE(testing::finishes_within(kBound, [&] { manager->set_scheduling_policy(std::move(replacement)); }));
    EXPECT_FALSE(*destroyed);  // still in use by the running pass
    gate.open();
    ASSERT_TRUE(log.wait_for_calls(1));
    EXPECT_EQ(log.calls(), (Calls{{first, RequestStatus::Granted}}));  // the old policy's pass granted it
    const RequestId second = manager->request_resources_callback(agent, 1, 1, log.callback());
    // The second request is served by the replacement's pass; once that has run, the old policy
    // has been released.
    ASSERT_TRUE(recorder.wait_for_passes(1));
    ASSERT_TRUE(log.wait_for_calls(2));
    EXPECT_EQ(log.calls().back(), (std::pair{second, RequestStatus::Granted}));
    EXPECT_TRUE(*destroyed);
}

// The monitor hook stalls delivery of the grant event; swapping monitors meanwhile must return at
// once and leave the old monitor alive until that delivery ends.
TEST_F(ManagerTest, MonitorReplacedDuringAPassFinishesItsDeliveryOnTheOldOne) {
    add_resource(1, 5);
    const AgentId agent = add_agent();
    Gate gate;
    monitor->set_hook([&](const MonitorEvent& event) {
        if (event.type == EventType::RequestGranted) gate.enter_and_wait();
    });
    // A weak pointer observes the old monitor's lifetime without keeping it alive.
    std::weak_ptr<testing::RecordingMonitor> old_monitor = monitor;
    CallbackLog log;
    manager->request_resources_callback(agent, 1, 1, log.callback());
    manager->start();
    ASSERT_TRUE(gate.wait_entered());
    auto replacement = std::make_shared<testing::RecordingMonitor>();
    monitor.reset();  // the manager holds the only other reference
    ASSERT_TRUE(testing::finishes_within(kBound, [&] { manager->set_monitor(replacement); }));
    EXPECT_FALSE(old_monitor.expired());  // kept alive by the delivery in progress
    gate.open();
    // Queued after the gate opens, so its grant event reaches only the replacement.
    const RequestId second = manager->request_resources_callback(agent, 1, 1, log.callback());
    ASSERT_TRUE(replacement->wait_for(EventType::RequestGranted));
    EXPECT_EQ(replacement->described(),
              (Strings{"RequestGranted 'Queue request granted' a=1 r=1 id=" + std::to_string(second) + " q=1"}));
    manager->stop();
    // After stop() the manager has let go of the old monitor, and no other owner remains.
    EXPECT_TRUE(old_monitor.expired());
}

// Counts its passes; keeps the queue's order.
class CountingPolicy : public SchedulingPolicy {
public:
    // The counter is shared so the test can read it after the manager has taken ownership of the
    // policy.
    explicit CountingPolicy(std::shared_ptr<std::atomic<int>> passes) : passes_(std::move(passes)) {}
    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                            const SystemSnapshot&) const override {
        // The manager calls prioritize once per pass, so this counts passes.
        ++*passes_;
        return requests;
    }
    std::string name() const override { return "Counting"; }

private:
    std::shared_ptr<std::atomic<int>> passes_;
};

// A poll interval of zero or less is kept as given, but the queue-processing thread still waits a short positive
// floor between passes instead of looping: over a window, a queued request that cannot be granted is tried a
// bounded number of times (a busy loop tries it thousands of times).
TEST(ManagerQueue, ANonPositivePollIntervalDoesNotMakeAPassLoop) {
    // Both zero and a negative interval must reach the floor rather than a busy loop.
    for (const Duration poll : {Duration(0), Duration(-1s)}) {
        SCOPED_TRACE(poll.count());
        Config config;
        config.processor_poll_interval = poll;
        ResourceManager manager(config);
        manager.register_resource(Resource(1, "r", ResourceCategory::Custom, 1));
        const AgentId agent = manager.register_agent(Agent(0, "agent", PRIORITY_NORMAL));
        auto passes = std::make_shared<std::atomic<int>>(0);
        manager.set_scheduling_policy(std::make_unique<CountingPolicy>(passes));
        // Two units of a one-unit type are never granted, so the request is tried again on every
        // pass.
        manager.request_resources_callback(agent, 1, 2, [](RequestId, RequestStatus) {});  // more than there is
        const auto began = std::chrono::steady_clock::now();
        manager.start();
        std::this_thread::sleep_for(50ms);
        // Read before stop() and before elapsed is taken, so the count covers no more time than
        // the bound it is checked against.
        const int counted = passes->load();
        const auto elapsed = std::chrono::steady_clock::now() - began;
        manager.stop();
        EXPECT_LE(counted, testing::most_passes_spaced_by_the_floor(elapsed))
            << "passes in " << elapsed.count() << " ns";
    }
}

}  // namespace
}  // namespace pallacorde
