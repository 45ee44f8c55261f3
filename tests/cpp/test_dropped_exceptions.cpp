// Exceptions dropped on the library's own threads reach the process-wide reporter first, named by what threw them;
// exceptions that reach a caller or a future are not reported.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pallacorde/dropped_exceptions.hpp"
#include "resource_manager_fixture.hpp"

namespace pallacorde {
namespace {

using namespace std::chrono_literals;
using testing::CallbackLog;
using testing::fast_config;
using testing::kBound;
using testing::ManagerTest;

// What the reporter was handed: the context, and the message of the exception.
using Report = std::pair<std::string, std::string>;

// Collects every report in one place, guarded by a mutex, with a condition variable signalled at
// each arrival so a test can wait for a given count. record is static, so it reaches the
// collection only through shared().
class Reports {
public:
    static Reports& shared() {
        // A function-local static is built once, on first use; C++11 makes that thread-safe, so
        // reporters on library threads all reach the same instance.
        static Reports reports;
        return reports;
    }

    // The message comes from rethrowing the exception. An exception not derived from
    // std::exception is recorded as "?", so record itself never throws, as its noexcept requires.
    static void record(std::exception_ptr error, std::string_view context) noexcept {
        std::string message;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            message = "?";
        }
        auto& self = shared();
        std::lock_guard lock(self.mutex_);
        self.reports_.emplace_back(std::string(context), std::move(message));
        // Notifying while still holding the lock wakes any wait_for to re-check the count against
        // the report just added.
        self.cv_.notify_all();
    }

    // The first `n` reports, once there are that many; what there is after the bound otherwise.
    std::vector<Report> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, kBound, [&] { return reports_.size() >= n; });
        // Waits at most kBound and then returns what has arrived, so a missing report fails the
        // comparison instead of hanging. Example: n = 2 with one report in time gives a vector of
        // one. Extra reports past n are cut off, which lets a policy that throws at every pass be
        // checked on its first two.
        return {reports_.begin(), reports_.begin() + static_cast<std::ptrdiff_t>(std::min(n, reports_.size()))};
    }
    std::vector<Report> all() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Report> reports_;
};

// Installs the recording reporter for the length of a test.
class RecordingReporter {
public:
    // The previous reporter is kept so the destructor can restore it. The shared reports are
    // cleared so earlier tests' reports do not count here.
    RecordingReporter() : previous_(set_dropped_exception_reporter(&Reports::record)) { Reports::shared().clear(); }
    ~RecordingReporter() { set_dropped_exception_reporter(previous_); }
    RecordingReporter(const RecordingReporter&) = delete;
    RecordingReporter& operator=(const RecordingReporter&) = delete;

private:
    DroppedExceptionReporter previous_;
};

// The lambda captures only the pointer, so the message must outlive the callback; string literals
// do.
RequestCallback throwing_callback(const char* message) {
    return [message](RequestId, RequestStatus) { throw std::runtime_error(message); };
}

// Throws on every call, so each queue-processing pass that consults it produces one report.
class ThrowingPolicy final : public SchedulingPolicy {
public:
    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>&, const SystemSnapshot&) const override {
        throw std::runtime_error("policy");
    }
    std::string name() const override { return "Throwing"; }
};

Config expiring_config() {
    Config config = fast_config();
    // Timeout expiration is enabled here so that requests given a 0ns timeout expire at the first
    // pass.
    config.enable_timeout_expiration = true;
    return config;
}

// Capacity 1 of type 1 and one agent; `blocked` units never fit.
class QueueThreadTest : public ManagerTest {
protected:
    QueueThreadTest() : ManagerTest(expiring_config()) {
        add_resource(1, 1);
        agent = add_agent();
    }
    // Runs before the member reporter is destroyed, so the threads stop while the recording
    // reporter is still installed.
    ~QueueThreadTest() override { manager->stop(); }

    // A request granted later shows that the queue-processing thread went on.
    void expect_still_serving() {
        CallbackLog log;
        // Zero units, so the request can be granted even while an earlier test's grant holds the
        // only unit.
        manager->request_resources_callback(agent, 1, 0, log.callback());
        EXPECT_TRUE(log.wait_for_calls(1));
        EXPECT_TRUE(manager->is_running());
    }

    // Exceeds the capacity of 1, so such a request stays queued until it is cancelled or expires.
    static constexpr Units blocked = 5;
    RecordingReporter reporter;
    AgentId agent = 0;
};

TEST_F(QueueThreadTest, ACallbackThrowingOnItsGrantIsReportedWithItsRequest) {
    manager->start();
    const RequestId id = manager->request_resources_callback(agent, 1, 1, throwing_callback("granted"));
    EXPECT_EQ(Reports::shared().wait_for(1),
              (std::vector<Report>{{"request callback of request " + std::to_string(id), "granted"}}));
    // The callback threw after the grant, and the unit stays held.
    EXPECT_EQ(held(agent, 1), 1);  // the grant stays
    expect_still_serving();
}

TEST_F(QueueThreadTest, ACallbackThrowingWhenItsRequestIsCancelledIsReportedWithItsRequest) {
    add_resource(2, 1);
    const RequestId id = manager->request_resources_callback(agent, 2, blocked, throwing_callback("cancelled"));
    // Done before start, so the request is queued first and the first pass is the one that cancels
    // it.
    manager->unregister_resource(2);  // the next pass cancels the request
    manager->start();
    EXPECT_EQ(Reports::shared().wait_for(1),
              (std::vector<Report>{{"request callback of request " + std::to_string(id), "cancelled"}}));
    expect_still_serving();
}

TEST_F(QueueThreadTest, ACallbackThrowingWhenItsRequestExpiresIsReported) {
    // A 0ns timeout on a request that never fits, so the first pass expires it.
    manager->request_resources_callback(agent, 1, blocked, throwing_callback("expired"), 0ns);
    manager->start();
    EXPECT_EQ(Reports::shared().wait_for(1),
              (std::vector<Report>{{"request callback of a timed-out request", "expired"}}));
    expect_still_serving();
}

TEST_F(QueueThreadTest, AMonitorThrowingOnAQueueEventIsReported) {
    monitor->set_hook([](const MonitorEvent& event) {
        if (event.type == EventType::RequestGranted || event.type == EventType::RequestTimedOut)
            throw std::runtime_error(std::string(event_type_name(event.type)));
    });
    // No callback, so the monitor hook is the only thing that throws for these two requests.
    manager->request_resources_callback(agent, 1, 1, nullptr);
    manager->request_resources_callback(agent, 1, blocked, nullptr, 0ns);
    manager->start();
    const auto reports = Reports::shared().wait_for(2);
    EXPECT_EQ(reports,
              (std::vector<Report>{{"Monitor.on_event", "RequestGranted"}, {"Monitor.on_event", "RequestTimedOut"}}));
    monitor->set_hook(nullptr);
    expect_still_serving();
}

TEST_F(QueueThreadTest, AThrowingPolicyIsReportedAtEveryPass) {
    // The request below can never be granted while this policy is set. FifoPolicy is restored
    // before checking that serving goes on.
    manager->set_scheduling_policy(std::make_unique<ThrowingPolicy>());
    manager->request_resources_callback(agent, 1, 1, nullptr);
    manager->start();
    EXPECT_EQ(Reports::shared().wait_for(2), (std::vector<Report>{{"SchedulingPolicy.prioritize", "policy"},
                                                                  {"SchedulingPolicy.prioritize", "policy"}}));
    manager->set_scheduling_policy(std::make_unique<FifoPolicy>());
    expect_still_serving();
}

TEST_F(QueueThreadTest, ExceptionsReachingACallerOrAFutureAreNotReported) {
    monitor->set_hook([](const MonitorEvent& event) {
        if (event.type == EventType::RequestSubmitted) throw std::runtime_error("submitted");
    });
    // Not started: a queue-processing pass could cancel the request of the deregistered agent first.
    EXPECT_THROW(manager->request_resources(agent, 1, 1), std::runtime_error);
    auto future = manager->request_resources_async(agent, 1, 1);
    EXPECT_THROW(future.get(), std::runtime_error);
    monitor->set_hook(nullptr);
    // This callback throws when deregistration cancels the request, and the exception reaches the
    // deregister_agent caller.
    manager->request_resources_callback(agent, 1, blocked, throwing_callback("deregistered"));
    EXPECT_THROW(manager->deregister_agent(agent), std::runtime_error);  // cancels on the caller's thread
    // None of the three exceptions above went to the reporter.
    EXPECT_TRUE(Reports::shared().all().empty());
}

class StallThreadTest : public ManagerTest {
protected:
    StallThreadTest() : ManagerTest(testing::progress_tracking(1ms, 0ns, true)) { add_resource(1, 4); }
    ~StallThreadTest() override { manager->stop(); }
    RecordingReporter reporter;
};

TEST_F(StallThreadTest, AMonitorThrowingOnTheStallCheckThreadIsReportedAndTheCheckGoesOn) {
    monitor->set_hook([](const MonitorEvent& event) {
        if (event.type == EventType::AgentStalled) throw std::runtime_error("stalled");
        if (event.type == EventType::AgentResourcesAutoReleased) throw std::runtime_error("auto-released");
    });
    const AgentId first = add_agent();
    // Holds 2 of the 4 units, which the stall check later auto-releases even though the hook
    // throws.
    ASSERT_EQ(manager->request_resources(first, 1, 2), RequestStatus::Granted);
    manager->start();
    const std::string agent_text = std::to_string(first);
    EXPECT_EQ(Reports::shared().wait_for(2),
              (std::vector<Report>{{"Monitor.on_event", "stalled"},
                                   {"stall callback of agent " + agent_text, "auto-released"}}));
    EXPECT_EQ(held(first, 1), 0);        // released all the same
    // Added after the first stall was handled, so only a stall check that kept running can report
    // it as the third and fourth reports.
    const AgentId second = add_agent();  // stalls at a later check
    EXPECT_EQ(Reports::shared().wait_for(4).size(), 4u);
    EXPECT_TRUE(monitor->wait_for(EventType::AgentStalled, 2));
    // The fourth report, index 3, is the auto-release callback's report for the second agent.
    EXPECT_EQ(Reports::shared().all()[3].first, "stall callback of agent " + std::to_string(second));
}

TEST(DroppedExceptionReporter, TheContextFitsItsBufferWithTheLargestId) {
    RecordingReporter reporter;
    const std::string long_name(300, 'x');
    try {
        throw std::runtime_error("dropped");
    } catch (...) {
        // Called inside the handler, where the exception in flight is the one reported. The
        // largest uint64 has 20 digits, so the expected context is 107 name characters, a space
        // and 20 digits, 128 in all. The name is cut to make the whole id fit.
        report_dropped_exception({long_name, std::numeric_limits<std::uint64_t>::max()});
        // With no id, the context is the name alone.
        report_dropped_exception({"plain"});
    }
    const auto reports = Reports::shared().all();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].first, std::string(107, 'x') + " 18446744073709551615");
    EXPECT_EQ(reports[0].second, "dropped");
    EXPECT_EQ(reports[1], (Report{"plain", "dropped"}));
}

}  // namespace
}  // namespace pallacorde
