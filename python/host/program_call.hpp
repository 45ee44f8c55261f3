#pragma once

// Program calls: a call of a program thread into a bound method that runs library code, and how the exit hook lets
// the calls under way leave and ends the threads that call in later.

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

#include "host/forked_process.hpp"
#include "host/interpreter_lock.hpp"
#include "host/manager_lifetimes.hpp"
#include "pallacorde/resource_manager.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde::python {

inline void require_own_process(const ResourceManager& manager) {
    if (process_generation() != 0) [[unlikely]]
        refuse_if_inherited(manager);
}

// Ends the calling thread as the interpreter ends one whose target raises SystemExit: silently. For a program
// thread other than the main one that calls a manager once the exit hook has run. Interpreter lock held.
[[noreturn]] inline void end_thread_at_exit() {
    PyErr_SetNone(PyExc_SystemExit);
    throw pybind11::error_already_set();
}

// A call of a program thread into a bound method that runs library code (all of them but the main thread's, and
// those of library threads inside Python code). The exit hook lets the calls under way leave, waiting for those still
// at work up to a bound, and ends the threads that call in later, so that no such thread is inside one when
// finalisation begins.
class ProgramCall {
public:
    // Interpreter lock held; ends the thread once the exit hook has run.
    ProgramCall() : counted_(other_program_thread()) {
        if (!counted_) return;
        if (state().closed.load()) end_thread_at_exit();
        generation_ = process_generation();
        ++state().in_flight;
    }
    // The same for a call on `manager`, which raises RuntimeError in a forked child that inherited it.
    explicit ProgramCall(const ResourceManager& manager) : ProgramCall() { require_own_process(manager); }
    ~ProgramCall() {
        // A call the parent had under way at the fork is not counted in the child.
        if (!counted_ || generation_ != process_generation()) return;
        if (--state().in_flight == 0 && state().closed.load()) {
            std::lock_guard lock(state().mutex);
            state().drained.notify_all();
        }
    }
    ProgramCall(const ProgramCall&) = delete;
    ProgramCall& operator=(const ProgramCall&) = delete;

    // Interpreter lock held: later calls end their threads.
    static void close() { state().closed = true; }
    // Interpreter lock held: whether the exit hook has begun ending calls.
    static bool closed() { return state().closed.load(); }

    // After close: waits, with the interpreter lock released, up to `bound` for the calls under way to leave.
    static void drain(std::chrono::milliseconds bound) {
        without_interpreter_lock([bound] {
            std::unique_lock lock(state().mutex);
            state().drained.wait_for(lock, bound, [] { return state().in_flight.load() == 0; });
        });
    }

    // In a forked child, right after the fork: the calls under way were the parent's threads'.
    static void forget_the_parents_calls() noexcept { state().in_flight = 0; }

    // Builds what the calls share, at import, so that no first call builds it while another thread forks.
    static void prepare() { static_cast<void>(state()); }

private:
    struct State {
        std::atomic<bool> closed{false};
        std::atomic<int> in_flight{0};
        // Taken only once the calls are closed, at exit.
        std::mutex mutex;
        std::condition_variable drained;
    };
    static State& state() {
        static State shared;
        return shared;
    }

    bool counted_;
    unsigned generation_ = 0;
};

// Runs `work` (library code called from Python on `manager`) under a GilReleasedOnBlocking, as a program call.
template <typename Work>
auto call_with_gil_until_blocking(const ResourceManager& manager, Work&& work) {
    const ProgramCall call(manager);
    GilReleasedOnBlocking gil;
    return run_then_take_back(work, [&gil] { gil.take_back(); });
}

// A bound method of the manager that runs under a GilReleasedOnBlocking. Its parameters are taken by value, so the
// arguments are copied out of their Python objects before the interpreter lock can be released.
template <typename Result, typename... Args>
auto with_gil_until_blocking(Result (ResourceManager::*method)(Args...)) {
    return [method](ResourceManager& self, std::decay_t<Args>... args) -> Result {
        return call_with_gil_until_blocking(self, [&] { return (self.*method)(std::move(args)...); });
    };
}

}  // namespace pallacorde::python
