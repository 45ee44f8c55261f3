/*
 * Tests the progress tracker. It keeps one record of metrics per registered agent, sends events to
 * the monitor given to start, and runs a check thread that marks an agent stalled once its silence
 * exceeds its own or the default threshold. After a stall it calls the stall callback, if
 * auto-release is set. The tests drive it through register_agent, set_agent_stall_threshold,
 * start, report_progress and stop. They read back through get_progress, is_stalled,
 * get_stalled_agents and the events the recorder kept. Events need a monitor from a first start,
 * and the last monitor stays in use after stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "finishes_within.hpp"
#include "pallacorde/progress_tracker.hpp"
#include "recording_monitor.hpp"

namespace pallacorde {
namespace {

using namespace std::chrono_literals;

using RecordingMonitor = testing::EventRecorder;
// The recorder's own wait bound, reused here as the limit on how long a stop or a restart may
// take.
constexpr auto kDeadline = testing::EventRecorder::kBound;

// A day-long default threshold keeps agents without their own threshold from stalling during a
// test. A 1 ms interval makes checks repeat often, so stalls come only from the per-agent
// thresholds the tests set.
ProgressConfig quiet_config() {
    ProgressConfig config;
    config.default_stall_threshold = 24h;
    config.check_interval = 1ms;
    return config;
}

// The same quiet settings with auto_release_on_stall on, which the stall callback given to start
// needs in order to be called at all.
ProgressConfig auto_release_config() {
    ProgressConfig config = quiet_config();
    config.auto_release_on_stall = true;
    return config;
}

class ProgressTrackerTest : public ::testing::Test {
protected:
    // A fresh recorder for each test, handed to the tracker by start; tests wait on it while
    // running or read it after stop.
    std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>();

    // Registers an agent that the next check finds stalled, and waits until it has been reported.
    // Its report also proves that at least one full check ran after the call.
    static bool stall_probe(ProgressTracker& tracker, const RecordingMonitor& seen_by, AgentId probe) {
        tracker.register_agent(probe);
        // A negative threshold is exceeded even when no time has passed, so the next check stalls
        // the probe whatever the timing.
        tracker.set_agent_stall_threshold(probe, -1ns);
        // False when the recorder's bound passes without the stall event.
        return seen_by.wait_for(probe, EventType::AgentStalled);
    }
};

TEST_F(ProgressTrackerTest, ProgressEventCarriesValueWithSixDecimals) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {3.5, "3.500000"}, {42.0, "42.000000"}, {-0.25, "-0.250000"}, {1e20, "100000000000000000000.000000"}};
    ProgressTracker tracker(quiet_config());
    tracker.register_agent(7);
    // Registration comes before start and the reports after it, so all four reports are sent.
    tracker.start(monitor, {});
    for (const Case& c : cases) tracker.report_progress(7, "steps", c.value);
    // Stopping first makes the recorded list final before it is read.
    tracker.stop();

    const auto events = monitor->events_for(7, EventType::AgentProgressReported);
    // Asserted rather than expected, so the loop below never indexes past the end.
    ASSERT_EQ(events.size(), std::size(cases));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].message, std::string("Agent 7 reported progress: steps = ") + cases[i].text);
        // Progress events carry only agent, type, message and timestamp; every other optional
        // field stays empty.
        EXPECT_FALSE(events[i].resource_type || events[i].request_id || events[i].quantity || events[i].safety_result ||
                     events[i].target_agent_id || events[i].cycle_path);
        EXPECT_NE(events[i].timestamp.time_since_epoch().count(), 0);
    }
}

TEST_F(ProgressTrackerTest, RecordsKeepLastValuePerMetricAndIgnoreUnregisteredAgents) {
    ProgressTracker tracker(quiet_config());
    tracker.start(monitor, {});
    tracker.register_agent(1);
    // Registration itself stamps last_update, so later reports may only keep it or move it
    // forward.
    const TimePoint registered_at = tracker.get_progress(1)->last_update;
    tracker.report_progress(1, "steps", 1.0);
    tracker.report_progress(1, "steps", 2.0);
    tracker.report_progress(1, "tokens", 9.0);
    // Agent 2 was never registered: its report, threshold change and deregistration are each
    // expected to do nothing and not throw.
    tracker.report_progress(2, "steps", 1.0);
    tracker.set_agent_stall_threshold(2, 1s);
    tracker.deregister_agent(2);
    tracker.stop();

    const auto record = tracker.get_progress(1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->metrics.size(), 2u);
    // A second report under the same metric name replaces the first value instead of adding to it.
    EXPECT_EQ(record->metrics.at("steps"), 2.0);
    EXPECT_EQ(record->metrics.at("tokens"), 9.0);
    EXPECT_GE(record->last_update, registered_at);
    EXPECT_FALSE(tracker.get_progress(2));
    EXPECT_FALSE(tracker.is_stalled(2));
    EXPECT_TRUE(monitor->events_for(2, EventType::AgentProgressReported).empty());
}

TEST_F(ProgressTrackerTest, EventsBeforeFirstStartAreDropped) {
    ProgressTracker tracker(quiet_config());
    tracker.register_agent(1);
    // No monitor exists before the first start: the record is updated but no event goes out, and
    // start does not replay it.
    tracker.report_progress(1, "steps", 1.0);
    tracker.start(monitor, {});
    tracker.stop();
    EXPECT_TRUE(monitor->events().empty());
    EXPECT_EQ(tracker.get_progress(1)->metrics.at("steps"), 1.0);
}

TEST(StallThreshold, SilenceMustExceedTheThreshold) {
    // A nonzero base time, because a record whose last_update is the epoch counts as never
    // updated.
    const TimePoint t0 = TimePoint(1h);
    struct Case {
        const char* name;
        TimePoint last_update;
        std::optional<Duration> own;
        Duration elapsed;
        bool stalled;
    };
    // The default passed below is 10s. A stall needs elapsed time strictly above the threshold,
    // and an own threshold replaces the default even when it is larger.
    const Case cases[] = {
        {"equal to default", t0, std::nullopt, 10s, false},
        {"one ns above default", t0, std::nullopt, 10s + 1ns, true},
        {"own threshold wins over default", t0, 20s, 15s, false},
        {"own threshold exceeded", t0, 20s, 20s + 1ns, true},
        {"zero threshold, no time passed", t0, 0ns, 0ns, false},
        {"zero threshold, any time passed", t0, 0ns, 1ns, true},
        {"negative threshold, no time passed", t0, -5ns, 0ns, true},
        {"never updated record", TimePoint{}, 0ns, 1h, false},
    };
    for (const Case& c : cases) {
        ProgressRecord record;
        record.last_update = c.last_update;
        record.stall_threshold = c.own;
        // Now is last_update plus elapsed. For the never-updated record that is 1h past the epoch,
        // and it still is not stalled despite a zero threshold.
        EXPECT_EQ(exceeds_stall_threshold(record, c.last_update + c.elapsed, 10s), c.stalled) << c.name;
    }
}

TEST_F(ProgressTrackerTest, FirstCheckRunsAtOnceAndReportsOncePerSilence) {
    ProgressConfig config = quiet_config();
    config.check_interval = 1ms;
    ProgressTracker tracker(config);
    tracker.register_agent(1);
    // A zero threshold stalls the agent as soon as any time passes after registration.
    tracker.set_agent_stall_threshold(1, 0ns);
    tracker.register_agent(2);  // default threshold of a day: never stalls here
    tracker.start(monitor, {});

    // The first check runs when start is called, so this wait ends without waiting out an
    // interval.
    ASSERT_TRUE(monitor->wait_for(1, EventType::AgentStalled));
    const auto stalled = monitor->events_for(1, EventType::AgentStalled);
    EXPECT_EQ(stalled.front().message, "Agent 1 has stalled (no progress reported)");
    EXPECT_TRUE(tracker.is_stalled(1));
    EXPECT_EQ(tracker.get_stalled_agents(), std::vector<AgentId>{1});

    // Later checks skip the stalled record, whatever its threshold becomes.
    tracker.set_agent_stall_threshold(1, 24h);
    // Each probe's stall proves one more full check ran after the threshold change, giving agent 1
    // three chances to be reported again.
    for (AgentId probe = 100; probe < 103; ++probe) ASSERT_TRUE(stall_probe(tracker, *monitor, probe));
    // Still a single event: later checks skip a record already marked stalled.
    EXPECT_EQ(monitor->events_for(1, EventType::AgentStalled).size(), 1u);
    EXPECT_TRUE(tracker.is_stalled(1));
    EXPECT_FALSE(tracker.is_stalled(2));
    tracker.stop();
    EXPECT_EQ(tracker.get_stalled_agents(), (std::vector<AgentId>{1, 100, 101, 102}));  // in ascending id
}

TEST_F(ProgressTrackerTest, FirstCheckDoesNotWaitForTheInterval) {
    ProgressConfig config = quiet_config();
    // With a day-long interval, a first check that waited for the interval would make the wait
    // below time out.
    config.check_interval = 24h;
    ProgressTracker tracker(config);
    tracker.register_agent(1);
    tracker.set_agent_stall_threshold(1, -1ns);
    tracker.start(monitor, {});
    EXPECT_TRUE(monitor->wait_for(1, EventType::AgentStalled));
    tracker.stop();
}

TEST_F(ProgressTrackerTest, ProgressAfterStallResolvesItOnce) {
    ProgressTracker tracker(quiet_config());
    tracker.register_agent(4);
    // Zero threshold: the first check stalls agent 4 before any report arrives.
    tracker.set_agent_stall_threshold(4, 0ns);
    tracker.start(monitor, {});
    ASSERT_TRUE(monitor->wait_for(4, EventType::AgentStalled));
    tracker.set_agent_stall_threshold(4, 24h);  // no new stall once resolved
    tracker.report_progress(4, "steps", 1.0);
    tracker.report_progress(4, "steps", 2.0);
    tracker.stop();

    std::vector<EventType> after_stall;
    bool seen_stall = false;
    for (const auto& event : monitor->events()) {
        if (event.type == EventType::AgentStalled)
            seen_stall = true;
        else if (seen_stall)
            after_stall.push_back(event.type);
    }
    // The first report sends progress and then the resolved event; the second sends only progress,
    // so a stall resolves once.
    EXPECT_EQ(after_stall, (std::vector<EventType>{EventType::AgentProgressReported, EventType::AgentStallResolved,
                                                   EventType::AgentProgressReported}));
    EXPECT_EQ(monitor->events_for(4, EventType::AgentStallResolved).front().message,
              "Agent 4 stall resolved after progress report");
    EXPECT_FALSE(tracker.is_stalled(4));
}

TEST_F(ProgressTrackerTest, ChangingThresholdKeepsMarkUntilReRegistration) {
    ProgressTracker tracker(quiet_config());
    tracker.register_agent(1);
    tracker.set_agent_stall_threshold(1, 0ns);
    tracker.start(monitor, {});
    ASSERT_TRUE(monitor->wait_for(1, EventType::AgentStalled));
    tracker.stop();
    // A report while stopped still clears the mark, which lets the restarted thread stall agent 1
    // a second time.
    tracker.report_progress(1, "steps", 5.0);
    tracker.set_agent_stall_threshold(1, 0ns);
    tracker.start(monitor, {});
    // The third argument waits for agent 1's second stall event.
    ASSERT_TRUE(monitor->wait_for(1, EventType::AgentStalled, 2));
    tracker.stop();

    // Raising the threshold does not clear a mark already set; only progress or re-registration
    // does.
    tracker.set_agent_stall_threshold(1, 24h);
    EXPECT_TRUE(tracker.is_stalled(1));
    // Re-registering a registered agent resets its record: metrics, mark and own threshold are
    // cleared, and last_update is set to now.
    tracker.register_agent(1);
    const auto record = tracker.get_progress(1);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->metrics.empty());
    EXPECT_FALSE(record->is_stalled);
    EXPECT_FALSE(record->stall_threshold);
    EXPECT_NE(record->last_update.time_since_epoch().count(), 0);

    tracker.register_agent(2);
    tracker.set_agent_stall_threshold(2, 0ns);
    tracker.start(monitor, {});
    ASSERT_TRUE(monitor->wait_for(2, EventType::AgentStalled));
    // Deregistering a stalled agent also drops it from the stalled list.
    tracker.deregister_agent(2);
    EXPECT_TRUE(tracker.get_stalled_agents().empty());
    tracker.stop();
}

TEST_F(ProgressTrackerTest, StallCallbackFollowsTheAgentsEventAndMayCallBack) {
    ProgressTracker tracker(auto_release_config());
    std::mutex mutex;
    std::vector<AgentId> released;
    std::vector<bool> event_seen_first;
    std::vector<bool> stalled_seen_inside;
    // The hook runs while the monitor handles each event and calls into the tracker, so events
    // must be sent with no tracker lock held.
    monitor->set_hook([&](const MonitorEvent&) { (void)tracker.get_stalled_agents(); });
    tracker.start(monitor, [&](AgentId agent) {
        // True when this agent's stall event was already recorded before its callback ran.
        const bool event_first = !monitor->events_for(agent, EventType::AgentStalled).empty();
        const bool stalled = tracker.is_stalled(agent);  // would deadlock if a tracker lock were held
        // Callbacks run on the check thread while the test thread reads the vectors, so the mutex
        // guards all three.
        std::lock_guard lock(mutex);
        released.push_back(agent);
        event_seen_first.push_back(event_first);
        stalled_seen_inside.push_back(stalled);
    });
    for (AgentId agent : {1, 2, 3}) {
        tracker.register_agent(agent);
        tracker.set_agent_stall_threshold(agent, 0ns);
    }
    for (AgentId agent : {1, 2, 3}) ASSERT_TRUE(monitor->wait_for(agent, EventType::AgentStalled));
    // Probe 99 is registered last, so it stalls no earlier than the three and its callback comes
    // last.
    ASSERT_TRUE(stall_probe(tracker, *monitor, 99));
    tracker.stop();

    std::lock_guard lock(mutex);
    // Each check tells the agents it finds stalled in ascending id; those registered earlier stall no later.
    EXPECT_EQ(released, (std::vector<AgentId>{1, 2, 3, 99}));
    for (bool first : event_seen_first) EXPECT_TRUE(first);
    for (bool stalled : stalled_seen_inside) EXPECT_TRUE(stalled);
}

TEST_F(ProgressTrackerTest, NoCallbackWithoutAutoReleaseOrWithEmptyCallback) {
    struct Case {
        bool auto_release;
        bool give_callback;
    };
    // Two cases: auto-release off with a callback, and auto-release on with an empty callback; in
    // neither is anything called.
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        ProgressConfig config = quiet_config();
        config.auto_release_on_stall = c.auto_release;
        auto seen = std::make_shared<RecordingMonitor>();
        std::atomic<int> calls{0};
        ProgressTracker tracker(config);
        tracker.register_agent(1);
        tracker.set_agent_stall_threshold(1, 0ns);
        StallCallback callback;
        if (c.give_callback) callback = [&](AgentId) { ++calls; };
        tracker.start(seen, callback);
        EXPECT_TRUE(seen->wait_for(1, EventType::AgentStalled));
        // The probe's stall shows a later check ran, so no callback for agent 1 is merely late.
        ASSERT_TRUE(stall_probe(tracker, *seen, 2));
        tracker.stop();
        EXPECT_EQ(calls, 0);
    }
}

TEST_F(ProgressTrackerTest, ThrowingMonitorAndCallbackDoNotStopTheThread) {
    ProgressTracker tracker(auto_release_config());
    std::atomic<int> calls{0};
    // Throws for every event about agent 1, including its stall event on the check thread.
    monitor->set_hook([](const MonitorEvent& event) {
        if (event.agent_id == 1u) throw std::runtime_error("monitor failure");
    });
    tracker.start(monitor, [&](AgentId agent) {
        ++calls;
        if (agent == 2) throw std::runtime_error("callback failure");
    });
    tracker.register_agent(1);
    tracker.register_agent(2);
    tracker.set_agent_stall_threshold(1, 0ns);
    tracker.set_agent_stall_threshold(2, 0ns);
    ASSERT_TRUE(monitor->wait_for(2, EventType::AgentStalled));
    // Probe 3 stalling shows the check thread went on after both exceptions.
    ASSERT_TRUE(stall_probe(tracker, *monitor, 3));
    tracker.stop();
    EXPECT_TRUE(tracker.is_stalled(1));
    EXPECT_TRUE(tracker.is_stalled(2));
    EXPECT_GE(calls, 3);  // agent 1's callback runs although its event threw

    // On the caller's thread the exception reaches the caller; the stall-resolved event is skipped.
    EXPECT_THROW(tracker.report_progress(1, "steps", 1.0), std::runtime_error);
    // The mark is cleared and the metric stored before the resolved event is sent, so the throw
    // leaves both in place.
    EXPECT_FALSE(tracker.is_stalled(1));
    EXPECT_EQ(tracker.get_progress(1)->metrics.at("steps"), 1.0);
    EXPECT_TRUE(monitor->events_for(1, EventType::AgentStallResolved).empty());
}

TEST_F(ProgressTrackerTest, StartAndStopAreIdempotentAndRestartable) {
    ProgressConfig config = quiet_config();
    config.check_interval = 24h;  // stop must wake the waiting thread at once
    ProgressTracker tracker(config);
    // Stop on a tracker that never ran returns at once.
    tracker.stop();  // never started

    auto second = std::make_shared<RecordingMonitor>();
    tracker.start(monitor, {});
    tracker.start(second, {});  // running: ignored
    tracker.register_agent(1);
    tracker.report_progress(1, "steps", 1.0);
    const auto begin = Clock::now();
    tracker.stop();
    tracker.stop();
    EXPECT_LT(Clock::now() - begin, kDeadline);
    // Only the progress report reached the first monitor; the ignored start left the second
    // untouched.
    EXPECT_EQ(monitor->events().size(), 1u);
    EXPECT_TRUE(second->events().empty());

    tracker.report_progress(1, "steps", 2.0);  // the last monitor stays after stop
    EXPECT_EQ(monitor->events().size(), 2u);

    tracker.set_agent_stall_threshold(1, 0ns);
    tracker.start(second, {});  // a new thread with the new monitor checks at once
    EXPECT_TRUE(second->wait_for(1, EventType::AgentStalled));
    tracker.stop();
    // The restart replaced the monitor, so the old one got no stall event.
    EXPECT_TRUE(monitor->events_for(1, EventType::AgentStalled).empty());
}

TEST_F(ProgressTrackerTest, StopFromTheStallCallbackEndsTheThread) {
    ProgressTracker tracker(auto_release_config());
    tracker.register_agent(1);
    tracker.set_agent_stall_threshold(1, 0ns);
    std::atomic<bool> stopped_inside{false};
    tracker.start(monitor, [&](AgentId) {
        // Stop called on the check thread itself ends the run without joining its own thread.
        tracker.stop();
        stopped_inside = true;
    });
    ASSERT_TRUE(monitor->wait_for(1, EventType::AgentStalled));
    tracker.stop();  // joins the thread that stopped itself
    EXPECT_TRUE(stopped_inside);

    // After a thread that stopped itself, a new start still runs checks.
    tracker.register_agent(2);
    tracker.set_agent_stall_threshold(2, 0ns);
    tracker.start(monitor, {});
    EXPECT_TRUE(monitor->wait_for(2, EventType::AgentStalled));
}

// The monitor and callback that a new start replaces may call back into the tracker as they go.
TEST_F(ProgressTrackerTest, ReplacedMonitorAndCallbackAreReleasedOutsideTheLock) {
    // Shared ownership lets the lambda given to finishes_within keep the tracker alive if the
    // start it runs gets stuck.
    auto tracker = std::make_shared<ProgressTracker>(quiet_config());
    tracker->register_agent(1);
    ProgressTracker* raw = tracker.get();
    auto released = std::make_shared<std::atomic<int>>(0);
    // The body calls into the tracker, which blocks if a tracker lock is held while it runs;
    // released counts the calls.
    auto call_back = [raw, released] {
        (void)raw->get_stalled_agents();
        ++*released;
    };
    auto callback_guard = std::make_shared<testing::ReleaseProbe>(call_back);
    // The callback takes the only other reference to its probe by move, so the tracker's copy owns
    // it and the next start's replacement releases it.
    tracker->start(std::make_shared<testing::ReleaseProbe>(call_back), [guard = std::move(callback_guard)](AgentId) {});
    tracker->stop();
    // On a time-out the tracker's locks stay held: it is left to the stuck thread.
    ASSERT_TRUE(testing::finishes_within(kDeadline, [tracker, this] { tracker->start(monitor, {}); }));
    // Two calls: one for the replaced monitor probe and one for the probe held by the replaced
    // callback.
    EXPECT_EQ(released->load(), 2);
    tracker->stop();
}

TEST_F(ProgressTrackerTest, ConcurrentReportsDuringChecksAndRestarts) {
    ProgressConfig config = quiet_config();
    // A zero threshold and a zero interval make checks run back to back and keep stalling agents
    // while the reporters run.
    config.default_stall_threshold = 0ns;
    config.check_interval = 0ns;
    config.auto_release_on_stall = true;
    ProgressTracker tracker(config);
    std::atomic<int> callbacks{0};
    for (AgentId agent = 1; agent <= 4; ++agent) tracker.register_agent(agent);
    tracker.start(monitor, [&](AgentId agent) {
        ++callbacks;
        (void)tracker.get_progress(agent);
    });

    std::vector<std::thread> reporters;
    for (AgentId agent = 1; agent <= 4; ++agent) {
        reporters.emplace_back([&tracker, agent] {
            for (int i = 0; i < 300; ++i) {
                tracker.report_progress(agent, "steps", i);
                // Re-registering every 50 reports resets the record while a check may be examining
                // it.
                if (i % 50 == 0) tracker.register_agent(agent);
                (void)tracker.is_stalled(agent);
            }
        });
    }
    // Twenty stop and start cycles on the test thread run alongside the reporters, replacing the
    // callback each time.
    for (int cycle = 0; cycle < 20; ++cycle) {
        tracker.stop();
        tracker.start(monitor, [&](AgentId) { ++callbacks; });
    }
    for (auto& reporter : reporters) reporter.join();
    tracker.stop();
    // Every one of agent 1's reports reaches the monitor. The same monitor is given to every start
    // and stays in use after stop, so restarts, re-registration and checks lose none.
    EXPECT_EQ(monitor->events_for(1, EventType::AgentProgressReported).size(), 300u);
}

}  // namespace
}  // namespace pallacorde
