/*
 * Checks the three monitors by what they print, count or forward. ConsoleMonitor tests go through
 * the CapturedCout fixture, which points std::cout at a buffer; table-driven cases then swap in a
 * sink of their own around each call, so every case is compared alone. MetricsMonitor tests feed
 * events and snapshots and read back get_metrics() or the messages that the alert callbacks
 * record. CompositeMonitor tests use small child monitors that record into a shared log, throw, or
 * add a child during delivery, to pin down order, exception flow, reentrancy, loops of composites
 * and concurrent use.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "finishes_within.hpp"
#include "pallacorde/monitor.hpp"

namespace pallacorde {
namespace {

using testing::finishes_within;
using testing::kGenerousDeadline;
using Verbosity = ConsoleMonitor::Verbosity;

// Redirects std::cout into a buffer for the test and restores the stream (buffer, notation) afterwards.
class CapturedCout : public ::testing::Test {
protected:
    // The buffer, flags and precision are all saved because a snapshot block leaves std::cout in
    // fixed one-decimal notation, as SnapshotBlockLeavesStreamInFixedOneDecimalNotation shows.
    void SetUp() override {
        saved_buffer_ = std::cout.rdbuf(captured_.rdbuf());
        saved_flags_ = std::cout.flags();
        saved_precision_ = std::cout.precision();
    }
    // Restoring all three lets later tests in the same binary print to the real stdout with the
    // notation they started with.
    void TearDown() override {
        std::cout.rdbuf(saved_buffer_);
        std::cout.flags(saved_flags_);
        std::cout.precision(saved_precision_);
    }
    // Holds only what reached the fixture's buffer. Tests that swap in their own sink leave this
    // empty.
    std::string output() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* saved_buffer_ = nullptr;
    std::ios::fmtflags saved_flags_{};
    std::streamsize saved_precision_ = 0;
};

// Only the type and message are set. Every other field keeps its MonitorEvent default, which the
// line cases rely on when they expect those fields to be left out.
MonitorEvent event_of(EventType type, std::string message = {}) {
    MonitorEvent event;
    event.type = type;
    event.message = std::move(message);
    return event;
}

// In each entry the first number is the resource index, printed in brackets in the snapshot block,
// and the second is the amount.
SystemSnapshot snapshot_with(ResourceUnits total, ResourceUnits available, std::size_t pending = 0) {
    SystemSnapshot snapshot;
    snapshot.total_resources = std::move(total);
    snapshot.available_resources = std::move(available);
    snapshot.pending_requests = pending;
    return snapshot;
}

// ---- ConsoleMonitor: event lines ----

struct LineCase {
    const char* label;
    Verbosity verbosity;
    MonitorEvent event;
    std::string expected;
};

// Each expected line shows the kind's name and then only the fields that were set. The " |
// message" suffix appears only for a non-empty message.
std::vector<LineCase> line_cases() {
    std::vector<LineCase> cases;
    {
        MonitorEvent e = event_of(EventType::RequestGranted, "Granted immediately");
        e.agent_id = 3;
        e.resource_type = 1;
        e.quantity = 2;
        cases.push_back({"granted", Verbosity::Normal, e,
                         "[Pallacorde] RequestGranted agent=3 resource=1 qty=2 | Granted immediately\n"});
    }
    {
        MonitorEvent e = event_of(EventType::SafetyCheckPerformed, "Safe state found");
        e.agent_id = 1;
        e.resource_type = 2;
        e.quantity = 3;
        e.safety_result = true;
        cases.push_back({"safety check", Verbosity::Verbose, e,
                         "[Pallacorde] SafetyCheckPerformed agent=1 resource=2 qty=3 safe=true | Safe state found\n"});
    }
    {
        // The agent id is the largest AgentId, and the expected text is its full unsigned decimal.
        // The cycle path is set but is not expected in the line.
        MonitorEvent e = event_of(EventType::DelegationCycleDetected);
        e.agent_id = std::numeric_limits<AgentId>::max();
        e.resource_type = 0;
        e.request_id = 7;
        e.quantity = -4;
        e.safety_result = false;
        e.target_agent_id = 9;
        e.cycle_path = std::vector<AgentId>{1, 2, 1};
        cases.push_back({"every field, empty message, no cycle path", Verbosity::Normal, e,
                         "[Pallacorde] DelegationCycleDetected agent=18446744073709551615 resource=0 request=7 "
                         "qty=-4 safe=false target_agent=9\n"});
    }
    {
        // 30 is outside the named kinds. At Verbose it prints as "Unknown" and keeps its fields.
        MonitorEvent e = event_of(static_cast<EventType>(30), "odd");
        e.agent_id = 5;
        cases.push_back({"unknown kind at Verbose", Verbosity::Verbose, e, "[Pallacorde] Unknown agent=5 | odd\n"});
    }
    // With no fields set, the line is just the prefix and "Unknown". The same unknown kinds print
    // nothing at Normal, per the next two cases.
    cases.push_back(
        {"negative kind at Debug", Verbosity::Debug, event_of(static_cast<EventType>(-1)), "[Pallacorde] Unknown\n"});
    cases.push_back({"unknown kind at Normal", Verbosity::Normal, event_of(static_cast<EventType>(30)), ""});
    cases.push_back({"negative kind at Normal", Verbosity::Normal, event_of(static_cast<EventType>(-1)), ""});
    cases.push_back({"Quiet", Verbosity::Quiet, event_of(EventType::RequestGranted, "x"), ""});
    return cases;
}

TEST_F(CapturedCout, ConsolePrintsEventLines) {
    for (const auto& c : line_cases()) {
        SCOPED_TRACE(c.label);
        std::ostringstream sink;
        // The case's own sink replaces the fixture buffer and is put back before the check, so the
        // next case starts clean.
        auto* previous = std::cout.rdbuf(sink.rdbuf());
        ConsoleMonitor(c.verbosity).on_event(c.event);
        std::cout.rdbuf(previous);
        EXPECT_EQ(sink.str(), c.expected);
    }
}

TEST_F(CapturedCout, ConsoleVerbosityFiltersEventKinds) {
    // The integer kinds that Normal prints. Verbose and Debug are expected to print every kind
    // from 0 to 23, and Quiet none.
    const std::vector<int> normal_kinds = {0, 1, 5, 6, 7, 11, 14, 15, 16, 20};
    for (const Verbosity verbosity : {Verbosity::Quiet, Verbosity::Normal, Verbosity::Verbose, Verbosity::Debug}) {
        for (int kind = 0; kind <= 23; ++kind) {
            SCOPED_TRACE("verbosity " + std::to_string(static_cast<int>(verbosity)) + ", kind " + std::to_string(kind));
            std::ostringstream sink;
            auto* previous = std::cout.rdbuf(sink.rdbuf());
            ConsoleMonitor(verbosity).on_event(event_of(static_cast<EventType>(kind)));
            std::cout.rdbuf(previous);
            const bool is_normal = std::find(normal_kinds.begin(), normal_kinds.end(), kind) != normal_kinds.end();
            // For example, at Normal kind 2 is not listed, so an empty sink is expected, while
            // kind 5 must print.
            const bool expected = verbosity == Verbosity::Verbose || verbosity == Verbosity::Debug ||
                                  (verbosity == Verbosity::Normal && is_normal);
            EXPECT_EQ(!sink.str().empty(), expected);
        }
    }
}

// ---- ConsoleMonitor: snapshot blocks ----

std::string block_of(const std::string& agents, const std::string& pending, const std::string& safe,
                     const std::string& resource_lines) {
    // Each resource line ends in its own newline. An empty resource_lines leaves the "Resources:"
    // heading with nothing under it.
    return "\n[Pallacorde] === System Snapshot ===\n  Agents: " + agents + "\n  Pending requests: " + pending +
           "\n  Safe state: " + safe + "\n  Resources:\n" + resource_lines + "  ========================\n\n";
}

TEST_F(CapturedCout, ConsolePrintsSnapshotBlocks) {
    struct Case {
        const char* label;
        SystemSnapshot snapshot;
        std::string expected;
    };
    // Utilization is (total - available) / total: (10 - 4) / 10 gives 60.0%. resize(2) makes
    // "Agents: 2".
    SystemSnapshot unsafe = snapshot_with({{4, 10}}, {{4, 4}}, 3);
    unsafe.is_safe = false;
    unsafe.agents.resize(2);
    // Edge cases: a total of 0 prints 0.0% rather than dividing. A missing available entry counts
    // as 0, giving 100.0%. Available above total goes negative: (3 - 4) / 3 prints -33.3%.
    const std::vector<Case> cases = {
        {"partly used", unsafe, block_of("2", "3", "NO", "    [4] total=10 avail=4 util=60.0%\n")},
        {"total 0", snapshot_with({{1, 0}}, {{1, 0}}),
         block_of("0", "0", "YES", "    [1] total=0 avail=0 util=0.0%\n")},
        {"no available entry", snapshot_with({{2, 10}}, {}),
         block_of("0", "0", "YES", "    [2] total=10 avail=0 util=100.0%\n")},
        {"more available than total", snapshot_with({{3, 3}}, {{3, 4}}),
         block_of("0", "0", "YES", "    [3] total=3 avail=4 util=-33.3%\n")},
        {"no resources", SystemSnapshot{}, block_of("0", "0", "YES", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::ostringstream sink;
        auto* previous = std::cout.rdbuf(sink.rdbuf());
        ConsoleMonitor(Verbosity::Verbose).on_snapshot(c.snapshot);
        std::cout.rdbuf(previous);
        EXPECT_EQ(sink.str(), c.expected);
    }
}

// Quiet and Normal print no snapshot. Debug prints the same block as Verbose.
TEST_F(CapturedCout, ConsolePrintsSnapshotsOnlyFromVerbose) {
    const SystemSnapshot snapshot = snapshot_with({{1, 10}}, {{1, 5}});
    ConsoleMonitor(Verbosity::Quiet).on_snapshot(snapshot);
    ConsoleMonitor(Verbosity::Normal).on_snapshot(snapshot);
    EXPECT_EQ(output(), "");
    ConsoleMonitor(Verbosity::Debug).on_snapshot(snapshot);
    EXPECT_EQ(output(), block_of("0", "0", "YES", "    [1] total=10 avail=5 util=50.0%\n"));
}

// Before the block, default precision prints 2/3 as 0.666667. After it, the stream stays in fixed
// one-decimal notation, so 2/3 prints as 0.7 and 12.25 as 12.2.
TEST_F(CapturedCout, SnapshotBlockLeavesStreamInFixedOneDecimalNotation) {
    std::cout << 2.0 / 3.0 << '\n';
    ConsoleMonitor(Verbosity::Verbose).on_snapshot(SystemSnapshot{});
    std::cout << 2.0 / 3.0 << ' ' << 12.25 << '\n';
    const std::string text = output();
    EXPECT_EQ(text.substr(0, text.find('\n')), "0.666667");
    // Searching back from size() - 2 skips the final newline, so the search lands on the start of
    // the last line.
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "0.7 12.2\n");
}

// Each thread prints its own agent id and message. A line from one thread broken by text from
// another would fail the exact-match check below.
TEST_F(CapturedCout, ConcurrentEventLinesNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 200;
    ConsoleMonitor monitor(Verbosity::Verbose);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&monitor, t] {
            MonitorEvent event = event_of(EventType::ResourcesReleased, "from thread " + std::to_string(t));
            event.agent_id = static_cast<AgentId>(t);
            for (int i = 0; i < kLinesPerThread; ++i) monitor.on_event(event);
        });
    }
    for (auto& thread : threads) thread.join();

    std::istringstream lines(output());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // Reading a single character is enough, since thread ids run only from 0 to 3.
        const auto agent = line.substr(std::string("[Pallacorde] ResourcesReleased agent=").size(), 1);
        EXPECT_EQ(line, "[Pallacorde] ResourcesReleased agent=" + agent + " | from thread " + agent);
    }
    EXPECT_EQ(count, kThreads * kLinesPerThread);
}

// ---- MetricsMonitor ----

TEST(MetricsMonitorTest, CountsOnlyTheOutcomeKinds) {
    // Kinds -1 to 30 are each sent once. The expectations show exactly one count each for total,
    // granted, denied, timed out and unsafe, and the extra RequestGranted makes granted 2. The
    // events carry no timings, so the averages stay 0.
    MetricsMonitor monitor;
    for (int kind = -1; kind <= 30; ++kind) monitor.on_event(event_of(static_cast<EventType>(kind)));
    monitor.on_event(event_of(EventType::RequestGranted));
    const auto metrics = monitor.get_metrics();
    EXPECT_EQ(metrics.total_requests, 1U);
    EXPECT_EQ(metrics.granted_requests, 2U);
    EXPECT_EQ(metrics.denied_requests, 1U);
    EXPECT_EQ(metrics.timed_out_requests, 1U);
    EXPECT_EQ(metrics.unsafe_state_detections, 1U);
    EXPECT_EQ(metrics.average_wait_time_ms, 0.0);
    EXPECT_EQ(metrics.safety_check_avg_duration_us, 0.0);
    EXPECT_EQ(metrics.resource_utilization_percent, 0.0);
}

// The mean is taken only over resources with a positive total. In the first case resource 1 gives
// (10 - 4) / 10 = 60%, and resource 2, with total 0, is skipped. In "mean of two" it is (0% + 50%)
// / 2 = 25%.
TEST(MetricsMonitorTest, UtilizationIsTheMeanOverResourcesWithCapacity) {
    struct Case {
        const char* label;
        SystemSnapshot snapshot;
        double expected;
    };
    const std::vector<Case> cases = {
        {"zero total not counted", snapshot_with({{1, 10}, {2, 0}}, {{1, 4}, {2, 0}}), 60.0},
        {"no resources", SystemSnapshot{}, 0.0},
        {"missing available counts as full", snapshot_with({{1, 10}}, {}), 100.0},
        {"mean of two", snapshot_with({{1, 10}, {2, 4}}, {{1, 10}, {2, 2}}), 25.0},
        {"negative total not counted", snapshot_with({{1, -5}}, {{1, 0}}), 0.0},
    };
    // One monitor serves all cases, so each snapshot must replace the utilization figure rather
    // than build on the last one.
    MetricsMonitor monitor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        monitor.on_snapshot(c.snapshot);
        EXPECT_DOUBLE_EQ(monitor.get_metrics().resource_utilization_percent, c.expected);
    }
}

// Records every alert message the monitor raises.
struct AlertLog {
    std::vector<std::string> messages;
    // The callback captures this, so the AlertLog must outlive every call on the monitor that
    // holds it. Each test declares the log before the monitor.
    AlertCallback recorder() {
        return [this](const std::string& message) { messages.push_back(message); };
    }
};

TEST(MetricsMonitorTest, AlertsAreStrictAndCarryTheirMessages) {
    struct Case {
        const char* label;
        SystemSnapshot snapshot;
        std::vector<std::string> expected;
    };
    // The utilization threshold is a fraction (0.6) compared with a percentage, and both
    // comparisons are strict. 200 - 79 = 121 units used gives 60.5%, printed with six decimals.
    // When both alerts fire, the utilization alert comes first.
    const std::vector<Case> cases = {
        {"utilization equal to threshold", snapshot_with({{1, 10}}, {{1, 4}}), {}},
        {"utilization above threshold",
         snapshot_with({{1, 200}}, {{1, 79}}),
         {"Resource utilization 60.500000% exceeds threshold"}},
        {"pending equal to threshold", snapshot_with({}, {}, 10), {}},
        {"pending above threshold", snapshot_with({}, {}, 11), {"Queue size 11 exceeds threshold 10"}},
        {"both, utilization first",
         snapshot_with({{1, 10}}, {{1, 0}}, 12),
         {"Resource utilization 100.000000% exceeds threshold", "Queue size 12 exceeds threshold 10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AlertLog log;
        MetricsMonitor monitor;
        monitor.set_utilization_alert_threshold(0.6, log.recorder());
        monitor.set_queue_size_alert_threshold(10, log.recorder());
        monitor.on_snapshot(c.snapshot);
        EXPECT_EQ(log.messages, c.expected);
    }
}

TEST(MetricsMonitorTest, DefaultThresholdsAndEmptyCallbacksStaySilent) {
    AlertLog log;
    MetricsMonitor monitor;
    // Default utilization threshold 1.1 stands for 110 percent; the queue alert has no callback yet.
    monitor.set_utilization_alert_threshold(1.1, log.recorder());
    // 100% utilization is below the 110% threshold. The queue holds 1000 requests, but its alert
    // has no callback, so neither alert fires.
    monitor.on_snapshot(snapshot_with({{1, 10}}, {{1, 0}}, 1000));
    EXPECT_TRUE(log.messages.empty());

    monitor.set_queue_size_alert_threshold(5, log.recorder());
    // A threshold of 0 with an empty callback stays silent even for 1000 pending requests.
    monitor.set_queue_size_alert_threshold(0, AlertCallback{});
    monitor.on_snapshot(snapshot_with({}, {}, 1000));
    EXPECT_TRUE(log.messages.empty());
    // Replacing a threshold also replaces its callback: every snapshot over it alerts again.
    monitor.set_queue_size_alert_threshold(5, log.recorder());
    monitor.on_snapshot(snapshot_with({}, {}, 6));
    monitor.on_snapshot(snapshot_with({}, {}, 6));
    EXPECT_EQ(log.messages.size(), 2U);
}

// reset_metrics zeroes the counters but keeps the queue threshold and its callback. Both snapshots
// have one pending request above 0, so two alerts are expected.
TEST(MetricsMonitorTest, ResetZeroesEveryFieldAndKeepsTheAlerts) {
    AlertLog log;
    MetricsMonitor monitor;
    monitor.set_queue_size_alert_threshold(0, log.recorder());
    monitor.on_event(event_of(EventType::RequestSubmitted));
    monitor.on_snapshot(snapshot_with({{1, 10}}, {{1, 5}}, 1));
    monitor.reset_metrics();
    const auto metrics = monitor.get_metrics();
    EXPECT_EQ(metrics.total_requests, 0U);
    EXPECT_EQ(metrics.resource_utilization_percent, 0.0);
    monitor.on_snapshot(snapshot_with({}, {}, 1));
    EXPECT_EQ(log.messages.size(), 2U);
}

// The callback calls back into the same monitor. If on_snapshot still held a lock that cannot be
// re-entered, this would hang, so finishes_within bounds the test. The 80% seen inside is (10 - 2)
// / 10, already stored before the alert runs.
TEST(MetricsMonitorTest, AlertCallbacksRunWithoutTheMonitorLock) {
    MetricsMonitor monitor;
    double seen_utilization = -1.0;
    monitor.set_utilization_alert_threshold(0.5, [&](const std::string&) {
        seen_utilization = monitor.get_metrics().resource_utilization_percent;
        monitor.reset_metrics();
        monitor.set_queue_size_alert_threshold(0, AlertCallback{});
    });
    EXPECT_TRUE(finishes_within(kGenerousDeadline, [&] { monitor.on_snapshot(snapshot_with({{1, 10}}, {{1, 2}})); }));
    EXPECT_DOUBLE_EQ(seen_utilization, 80.0);
}

// The exception leaves on_snapshot, and the queue alert after it never runs. The utilization of
// (10 - 3) / 10 = 70% is stored before the throw.
TEST(MetricsMonitorTest, ThrowingUtilizationAlertSkipsTheQueueAlert) {
    AlertLog log;
    MetricsMonitor monitor;
    monitor.set_utilization_alert_threshold(0.0, [](const std::string&) { throw std::runtime_error("alert"); });
    monitor.set_queue_size_alert_threshold(0, log.recorder());
    EXPECT_THROW(monitor.on_snapshot(snapshot_with({{1, 10}}, {{1, 3}}, 5)), std::runtime_error);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_DOUBLE_EQ(monitor.get_metrics().resource_utilization_percent, 70.0);
}

// Four threads times 500 grants make 2000. Snapshots and threshold changes run in between, and no
// count may be lost.
TEST(MetricsMonitorTest, ConcurrentUpdatesAreCounted) {
    MetricsMonitor monitor;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&monitor] {
            for (int i = 0; i < 500; ++i) {
                monitor.on_event(event_of(EventType::RequestGranted));
                monitor.on_snapshot(snapshot_with({{1, 10}}, {{1, 5}}));
                monitor.set_queue_size_alert_threshold(static_cast<std::size_t>(i), AlertCallback{});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(monitor.get_metrics().granted_requests, 2000U);
}

// ---- CompositeMonitor ----

// Appends "<name>:event" or "<name>:snapshot" to a shared log.
class RecordingMonitor : public Monitor {
public:
    // log_ is a reference, so the shared vector must outlive the monitor. mutex_ serializes only
    // this instance's writes.
    RecordingMonitor(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    void on_event(const MonitorEvent&) override { record("event"); }
    void on_snapshot(const SystemSnapshot&) override { record("snapshot"); }

private:
    void record(const std::string& what) {
        std::lock_guard lock(mutex_);
        log_.push_back(name_ + ":" + what);
    }
    std::string name_;
    std::vector<std::string>& log_;
    std::mutex mutex_;
};

class ThrowingMonitor : public Monitor {
public:
    void on_event(const MonitorEvent&) override { throw std::runtime_error("child failed"); }
    void on_snapshot(const SystemSnapshot&) override { throw std::runtime_error("child failed"); }
};

// The expected log has no entry for the null child, and a calls twice because it was added twice.
// Events and snapshots each go out in order of addition.
TEST(CompositeMonitorTest, ForwardsToChildrenInOrderOfAddition) {
    std::vector<std::string> log;
    auto a = std::make_shared<RecordingMonitor>("A", log);
    auto b = std::make_shared<RecordingMonitor>("B", log);
    CompositeMonitor composite;
    composite.add_monitor(a);
    composite.add_monitor(nullptr);
    composite.add_monitor(b);
    composite.add_monitor(a);
    composite.on_event(MonitorEvent{});
    composite.on_snapshot(SystemSnapshot{});
    EXPECT_EQ(log,
              (std::vector<std::string>{"A:event", "B:event", "A:event", "A:snapshot", "B:snapshot", "A:snapshot"}));
}

// The throwing child sits second, so C never hears either call. The exception reaches the caller,
// and A has already recorded both calls.
TEST(CompositeMonitorTest, ThrowingChildStopsTheFanOut) {
    std::vector<std::string> log;
    CompositeMonitor composite;
    composite.add_monitor(std::make_shared<RecordingMonitor>("A", log));
    composite.add_monitor(std::make_shared<ThrowingMonitor>());
    composite.add_monitor(std::make_shared<RecordingMonitor>("C", log));
    EXPECT_THROW(composite.on_event(MonitorEvent{}), std::runtime_error);
    EXPECT_THROW(composite.on_snapshot(SystemSnapshot{}), std::runtime_error);
    EXPECT_EQ(log, (std::vector<std::string>{"A:event", "A:snapshot"}));
}

// A child that adds another child to its composite while it is being called.
class GrowingMonitor : public Monitor {
public:
    GrowingMonitor(CompositeMonitor& parent, std::shared_ptr<Monitor> newcomer)
        : parent_(parent), newcomer_(std::move(newcomer)) {}
    // std::exchange clears newcomer_, so the newcomer is added only on the first event.
    void on_event(const MonitorEvent&) override {
        if (newcomer_) parent_.add_monitor(std::exchange(newcomer_, nullptr));
    }
    void on_snapshot(const SystemSnapshot&) override {}

private:
    CompositeMonitor& parent_;
    std::shared_ptr<Monitor> newcomer_;
};

// The first event must neither hang on the nested add_monitor call nor reach the child added
// during it. Only the second event reaches N.
TEST(CompositeMonitorTest, ChildAddedDuringDeliveryReceivesTheNextEvent) {
    std::vector<std::string> log;
    auto composite = std::make_shared<CompositeMonitor>();
    composite->add_monitor(std::make_shared<GrowingMonitor>(*composite, std::make_shared<RecordingMonitor>("N", log)));
    EXPECT_TRUE(finishes_within(kGenerousDeadline, [&] { composite->on_event(MonitorEvent{}); }));
    EXPECT_TRUE(log.empty());
    composite->on_event(MonitorEvent{});
    EXPECT_EQ(log, std::vector<std::string>{"N:event"});
}

// A reference to `composite` that does not own it: loops made of it leak nothing, where owning references would
// keep the composites alive for good.
std::shared_ptr<Monitor> unowned(const std::shared_ptr<CompositeMonitor>& composite) {
    // The no-op deleter makes this shared_ptr own nothing. The composite's lifetime stays with the
    // caller's owning pointer.
    return std::shared_ptr<Monitor>(composite.get(), [](Monitor*) {});
}

// Composites that hold themselves, directly or through each other: each other monitor of the loop is told once.
TEST(CompositeMonitorTest, LoopsOfCompositesTellEveryOtherMonitorOnce) {
    std::vector<std::string> log;
    auto self_holding = std::make_shared<CompositeMonitor>();
    self_holding->add_monitor(unowned(self_holding));
    self_holding->add_monitor(std::make_shared<RecordingMonitor>("A", log));
    auto first = std::make_shared<CompositeMonitor>();
    auto second = std::make_shared<CompositeMonitor>();
    first->add_monitor(second);
    first->add_monitor(std::make_shared<RecordingMonitor>("B", log));
    second->add_monitor(unowned(first));
    second->add_monitor(std::make_shared<RecordingMonitor>("C", log));
    // Each composite is entered in turn with one event and then one snapshot.
    for (const auto& entry : {self_holding, first, second}) {
        EXPECT_TRUE(finishes_within(kGenerousDeadline, [&] {
            entry->on_event(MonitorEvent{});
            entry->on_snapshot(SystemSnapshot{});
        }));
    }
    // Trace: self_holding tells A only. first tells second, which skips the loop back to first and
    // tells C, and then first tells B. second tells first, which skips second and tells B, and
    // then second tells C.
    EXPECT_EQ(log, (std::vector<std::string>{"A:event", "A:snapshot", "C:event", "B:event", "C:snapshot", "B:snapshot",
                                             "B:event", "C:event", "B:snapshot", "C:snapshot"}));
}

TEST(CompositeMonitorTest, ConcurrentAddAndDeliver) {
    std::vector<std::string> log;
    CompositeMonitor composite;
    auto child = std::make_shared<RecordingMonitor>("A", log);
    std::thread adder([&] {
        // The same child is added 100 times, so the composite ends with 100 entries.
        for (int i = 0; i < 100; ++i) composite.add_monitor(child);
    });
    std::thread deliverer([&] {
        for (int i = 0; i < 100; ++i) composite.on_event(MonitorEvent{});
    });
    adder.join();
    deliverer.join();
    // How many children the racing events reached depends on timing, so the log is cleared before
    // the one event that is counted.
    log.clear();
    composite.on_event(MonitorEvent{});
    EXPECT_EQ(log.size(), 100U);
}

}  // namespace
}  // namespace pallacorde
