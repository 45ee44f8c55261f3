#pragma once
// Runs a piece of work on its own thread and waits a bounded time for it, so that a deadlock (say, a
// callback re-entering an object that still holds its own mutex) fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace pallacorde::testing {

// The bounds of the tests' waits. Each tells a hang, not a slow run: it stands far above what the slowest runs take
// (under the sanitizers, on a machine at a load average of 50 on eight cores), so a test never fails on it for want
// of time. CTest's own time-out of a test stands above both.
inline constexpr std::chrono::seconds kGenerousDeadline{120};  // one wait: an event, a callback, a request, a join
inline constexpr std::chrono::seconds kWorkloadDeadline{900};  // a whole workload of many threads

// Success when `work` returned within `limit`; an exception it threw is rethrown here. On a time-out the
// thread is left detached: the test has failed and the objects it uses must not be relied upon.
template <typename Work>
::testing::AssertionResult finishes_within(std::chrono::seconds limit, Work work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, work = std::move(work)]() mutable {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (finished.wait_for(limit) != std::future_status::ready) {
        return ::testing::AssertionFailure() << "did not finish within " << limit.count() << " s";
    }
    finished.get();
    return ::testing::AssertionSuccess();
}

}  // namespace pallacorde::testing
