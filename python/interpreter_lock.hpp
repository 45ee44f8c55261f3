#pragma once

// Running library code with the interpreter lock released.
//
// pybind11's gil_scoped_release takes the lock back in its destructor. A daemon thread that takes it back once
// the interpreter has begun to finalise is ended by the interpreter with a thread-exit unwind, and an unwind that
// leaves a destructor ends the process. Here the lock is taken back in ordinary code (and in the handler that
// passes an exception on), so that unwind runs through to the thread's start like any other; an unwind that
// ends the thread while the library runs is let through without taking the lock back.

#include <cxxabi.h>
#include <pybind11/pybind11.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "internals_shim.hpp"

namespace pallacorde::python {

// Called before the calling thread takes the interpreter lock. At exit the interpreter may end the thread right
// there, by an unwind that AddressSanitizer does not see; in such a build the poisoning of the frames it would
// unwind is cleared first, as the sanitizer does before any call that does not return.
inline void before_taking_interpreter_lock() {
#if defined(__SANITIZE_ADDRESS__)
    __asan_handle_no_return();
#endif
}

// How deep the calling thread is in Python code that the library called (a monitor, policy or callback).
inline int& library_calls_into_python() {
    thread_local int depth = 0;
    return depth;
}

// The interpreter's main thread, which finalises it; remembered when the module is imported.
inline unsigned long& main_thread_ident() {
    static unsigned long ident = 0;
    return ident;
}

// A program thread (a daemon thread, say) that would take the interpreter lock back once the interpreter has begun
// to finalise would be ended there by an unwind through pybind11's frames, which drop Python objects with no
// thread state. It is parked for the rest of the process instead, as the interpreter leaves daemon threads at
// exit. A library thread inside Python code is let be ended, so that the manager that joins it is not kept waiting.
inline bool parkable_thread() {
    return library_calls_into_python() == 0 && PyThread_get_thread_ident() != main_thread_ident();
}

inline bool park_instead_of_entering() {
    return internals::interpreter_finalizing() && parkable_thread();
}

[[noreturn]] inline void park_for_good() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

inline void restore_interpreter_lock(PyThreadState* state) {
    if (park_instead_of_entering()) park_for_good();
    before_taking_interpreter_lock();
    PyEval_RestoreThread(state);
}

// The calls of program threads into bound methods that run library code, for the exit hook to let them leave
// before the interpreter finalises: once it has stopped the managers (ProgramCall::close_and_drain), a program
// thread that calls in (not the main one, which finalises, nor a library thread inside Python code) is parked for
// good, as the interpreter would leave it at exit, and the calls under way are waited for, up to a bound.
class ProgramCall {
public:
    // Interpreter lock held.
    ProgramCall() : counted_(parkable_thread()) {
        if (!counted_) return;
        if (state().closed.load()) {
            PyEval_SaveThread();
            park_for_good();
        }
        ++state().in_flight;
    }
    ~ProgramCall() {
        if (!counted_ || --state().in_flight != 0) return;
        std::lock_guard lock(state().mutex);
        state().drained.notify_all();
    }
    ProgramCall(const ProgramCall&) = delete;
    ProgramCall& operator=(const ProgramCall&) = delete;

    // Interpreter lock held; released while the calls under way are waited for.
    static void close_and_drain(std::chrono::milliseconds bound) {
        state().closed = true;
        PyThreadState* const saved = PyEval_SaveThread();
        {
            std::unique_lock lock(state().mutex);
            state().drained.wait_for(lock, bound, [] { return state().in_flight.load() == 0; });
        }
        PyEval_RestoreThread(saved);
    }

private:
    struct State {
        std::atomic<bool> closed{false};
        std::atomic<int> in_flight{0};
        std::mutex mutex;
        std::condition_variable drained;
    };
    static State& state() {
        static State shared;
        return shared;
    }

    bool counted_;
};

// Runs `work`, then `take_back` (which takes the interpreter lock back), in ordinary code: after `work` returns or
// throws, but not when the thread is being ended, which must not enter the interpreter again.
template <typename Work, typename TakeBack>
auto run_then_take_back(Work&& work, TakeBack&& take_back) {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        run_then_take_back(
            [&work] {
                work();
                return true;
            },
            take_back);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(work());
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            take_back();
            throw;
        }
        take_back();
        return std::move(*result);
    }
}

template <typename Work>
auto without_interpreter_lock(Work&& work) {
    PyThreadState* const state = PyEval_SaveThread();
    return run_then_take_back(work, [state] { restore_interpreter_lock(state); });
}

// Once the interpreter has begun to finalise, a thread that does not hold the interpreter lock may no longer enter
// it: it would be ended inside the library, or use what finalisation frees. Library code that is about to take
// the lock to run Python code fails instead (require_open_interpreter), and the thread is ended where it gives
// control back to Python; a reference it would drop is left to the process's end.
inline bool interpreter_closed_to_this_thread() {
    return internals::interpreter_finalizing() && !internals::thread_state_current();
}

inline void require_open_interpreter() {
    if (interpreter_closed_to_this_thread()) throw std::runtime_error("the interpreter is finalising");
    before_taking_interpreter_lock();
}

}  // namespace pallacorde::python
