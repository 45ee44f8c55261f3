#pragma once

// The interpreter lock, and the threads that take it.
//
// Program threads are the interpreter's: the main thread, which handles signals, runs the exit hooks and finalises,
// and every other one (daemon or not). Library threads are the managers' (queue-processing, stall-check, one per
// asynchronous request) and the finishers that destroy a manager let go of on one of them.
//
// A bound call converts its arguments with the interpreter lock held and runs the library with it released
// (without_interpreter_lock). The quick request and release methods keep it instead, until the library would block
// (GilReleasedOnBlocking). Each thread marks where the library releases and takes the lock, so it knows by itself
// whether it holds it. Library threads take the lock only to run Python code (a monitor, policy or callback) or to
// drop a Python object. While a call of the main thread waits, the signal handlers run every
// kSignalHandlersInterval; an exception a handler raises ends the wait and the call.
//
// Once the interpreter finalises, it ends a thread that would take its lock, by an unwind through frames that drop
// Python objects without a thread state. A program thread is parked for good instead, as the interpreter leaves
// daemon threads; so is a library thread ended inside Python code, and any thread that must not be unwound (a
// destructor). Library code about to enter Python fails instead, and a Python reference that a library thread would
// drop is left to the process's end.

#include <cxxabi.h>
#include <pybind11/pybind11.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "conversions/internals_shim.hpp"
#include "pallacorde/blocking_notice.hpp"

namespace pallacorde::python {

// ---- The calling thread ------------------------------------------------------------------------------------------

// How deep the calling thread is in Python code that the library called (a monitor, policy or callback).
inline int& library_calls_into_python() {
    thread_local int depth = 0;
    return depth;
}

// The interpreter's main thread, which finalises it; in a forked child, the thread that forked.
inline unsigned long& main_thread_ident() {
    static unsigned long ident = 0;
    return ident;
}

inline bool on_main_thread() {
    return PyThread_get_thread_ident() == main_thread_ident();
}

// A program thread other than the main one, not inside Python code that the library called: what the exit hook
// waits for and then refuses. (A library thread inside Python code is not held up by the exit hook, so that the
// manager that joins it is not kept waiting.)
inline bool other_program_thread() {
    return library_calls_into_python() == 0 && !on_main_thread();
}

[[noreturn]] inline void park_for_good() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Whether the calling thread holds the interpreter lock, as the library knows from where it released and took it.
// CPython's own test cannot be used: once a subinterpreter has existed it answers yes on every thread. A thread that
// calls in from Python holds it.
inline bool& holds_interpreter_lock() {
    thread_local bool holds = true;
    return holds;
}

// Marks the calling thread as holding the interpreter lock or not, for the mark's lifetime.
class InterpreterLockMark {
public:
    explicit InterpreterLockMark(bool holds) noexcept : previous_(std::exchange(holds_interpreter_lock(), holds)) {}
    ~InterpreterLockMark() { holds_interpreter_lock() = previous_; }
    InterpreterLockMark(const InterpreterLockMark&) = delete;
    InterpreterLockMark& operator=(const InterpreterLockMark&) = delete;

private:
    bool previous_;
};

// A thread that the interpreter ends is unwound by a forced unwind, which has no exception object: a handler of
// abi::__forced_unwind binds its reference to none, which UndefinedBehaviorSanitizer's null check reports. Each
// function with such a handler carries this.
#define PALLACORDE_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

// ---- Taking the interpreter lock back ----------------------------------------------------------------------------

// Called before the calling thread takes the interpreter lock. At exit the interpreter may end the thread right
// there, by an unwind that AddressSanitizer does not see; in such a build the poisoning of the frames it would
// unwind is cleared first, as the sanitizer does before any call that does not return.
inline void before_taking_interpreter_lock() {
#if defined(__SANITIZE_ADDRESS__)
    __asan_handle_no_return();
#endif
}

// Takes the lock back. A thread that the interpreter would end (any but the main one, once it finalises) is parked
// instead, also when finalisation began while it waited for the lock: unwound, it would drop the objects of
// pybind11's frames without a thread state, and the Python code it runs in would park it anyway (call_python).
PALLACORDE_CATCHES_FORCED_UNWIND inline void restore_interpreter_lock(PyThreadState* state) noexcept {
    if (internals::interpreter_finalizing() && !on_main_thread()) park_for_good();
    before_taking_interpreter_lock();
    try {
        PyEval_RestoreThread(state);
    } catch (const abi::__forced_unwind&) {
        park_for_good();
    }
}

// Runs `work`, then `take_back` (which takes the interpreter lock back), in ordinary code: after `work` returns or
// throws, but not when the thread is being ended, which must not enter the interpreter again.
template <typename Work, typename TakeBack>
PALLACORDE_CATCHES_FORCED_UNWIND auto run_then_take_back(Work&& work, TakeBack&& take_back) {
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

// ---- Signal handlers while the main thread waits -----------------------------------------------------------------

// How often the signal handlers run while a call of the main thread waits; a signal is handled within about twice
// that.
inline constexpr std::chrono::milliseconds kSignalHandlersInterval{20};

// The part of a notice that runs the signal handlers between the pieces of a wait (BlockingNotice::between_sleeps).
// Only the main thread handles signals; on any other the waits stay whole.
class SignalHandlersWhileWaiting {
public:
    std::chrono::nanoseconds longest_sleep() const noexcept {
        return on_main_thread() ? std::chrono::nanoseconds(kSignalHandlersInterval) : std::chrono::nanoseconds(0);
    }

    // With the interpreter lock released from `state`, once an interval has passed since the handlers last ran: runs
    // them with the lock taken back, and gives it up again. An exception a handler raises leaves as pybind11's
    // error_already_set, thrown with the lock released.
    void run(PyThreadState* state) {
        run(state, [] { return pybind11::error_already_set(); });
    }

    // The same, where the exception a handler raises is taken by `take_raised`, with the lock held: what that returns
    // is thrown once the lock is released again.
    template <typename TakeRaised>
    void run(PyThreadState* state, TakeRaised&& take_raised) {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_run_) return;
        next_run_ = now + kSignalHandlersInterval;
        restore_interpreter_lock(state);
        std::exception_ptr thrown;
        {
            const InterpreterLockMark held(true);
            if (PyErr_CheckSignals() != 0) thrown = std::make_exception_ptr(take_raised());
        }
        static_cast<void>(PyEval_SaveThread());
        if (thrown) std::rethrow_exception(thrown);
    }

private:
    std::chrono::steady_clock::time_point next_run_{};
};

// ---- Running library code without the interpreter lock -----------------------------------------------------------

// Runs library code with the interpreter lock released. pybind11's gil_scoped_release would take it back in a
// destructor, which an unwind that ends the thread must not leave.
template <typename Work>
auto without_interpreter_lock(Work&& work) {
    PyThreadState* const state = PyEval_SaveThread();
    const InterpreterLockMark released(false);
    return run_then_take_back(work, [state] { restore_interpreter_lock(state); });
}

// The notice of library code that runs with the interpreter lock released from `state`: on the main thread its waits
// sleep in pieces, between which `run_handlers(signals, state)` runs the signal handlers (SignalHandlersWhileWaiting).
// Final, and destroyed only as itself (its base's destructor is protected):
template <typename RunHandlers>
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor)
class HandlingSignals final : public BlockingNotice {
public:
    HandlingSignals(PyThreadState* state, RunHandlers run_handlers) noexcept
        : state_(state), run_handlers_(std::move(run_handlers)) {}
    HandlingSignals(const HandlingSignals&) = delete;
    HandlingSignals& operator=(const HandlingSignals&) = delete;
    void before_blocking() noexcept override {}
    std::chrono::nanoseconds longest_sleep() const noexcept override { return signals_.longest_sleep(); }
    void between_sleeps() override { run_handlers_(signals_, state_); }

private:
    PyThreadState* state_;
    RunHandlers run_handlers_;
    SignalHandlersWhileWaiting signals_;
};

// The same for library code that may wait (for a request, for a thread): on the main thread the signal handlers run
// while it waits, and an exception a handler raises ends the wait and leaves `work`.
template <typename Work>
auto without_interpreter_lock_handling_signals(Work&& work) {
    PyThreadState* const state = PyEval_SaveThread();
    const InterpreterLockMark released(false);
    HandlingSignals notice(state, [](SignalHandlersWhileWaiting& signals, PyThreadState* released_from) {
        signals.run(released_from);
    });
    const BlockingNoticeScope scope(notice);
    return run_then_take_back(work, [state] { restore_interpreter_lock(state); });
}

// ---- Signal handlers while a free of the main thread waits -------------------------------------------------------
//
// A destructor that waits (the free of a future whose request still runs, the destruction of a manager) is a wait like
// the others: on the main thread the signal handlers run between its pieces. It cannot raise what a handler raises:
// the exception ends the free's waits and is kept, to be raised in the program once the free has returned, by a call
// that the interpreter makes where it would run a signal handler (Py_AddPendingCall). Until then every such wait of
// the main thread ends at once, so that the exception is not held up by the frees that follow it (the other locals of
// a frame that the exception's unwinding frees, say).

// Thrown into a free's wait to end it.
struct FreeInterrupted {};

// The exception a signal handler raised during a free of the main thread, until the program gets it. Used by the main
// thread alone. (Fetched and restored whole: the module loads into other interpreters to refuse them, so it names no
// function that only 3.12 has.)
class InterruptedFrees {
public:
    // Between the pieces of a free's wait, with the interpreter lock released from `state`: ends the wait while an
    // exception is kept; otherwise runs the signal handlers, and what one raises is kept and ends the wait.
    static void between_sleeps(SignalHandlersWhileWaiting& signals, PyThreadState* state) {
        if (pending()) throw FreeInterrupted{};
        signals.run(state, [] {
            keep_raised();
            return FreeInterrupted{};
        });
    }

private:
    struct Raised {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
    };

    // Whether the main thread keeps one; false on any other thread.
    static bool pending() noexcept { return on_main_thread() && kept().type != nullptr; }

    // With the interpreter lock held and the exception set: keeps it for the program, clearing it. One that cannot be
    // kept (the interpreter's queue of pending calls is full) goes to sys.unraisablehook.
    static void keep_raised() noexcept {
        Raised& raised = kept();
        if (raised.type == nullptr && Py_AddPendingCall(&raise_in_program, nullptr) == 0) {
            PyErr_Fetch(&raised.type, &raised.value, &raised.traceback);
            return;
        }
        PyErr_WriteUnraisable(nullptr);
    }

    static Raised& kept() noexcept {
        static Raised raised;
        return raised;
    }

    // Run by the interpreter on the main thread, with the lock held, where it would run a signal handler. Once the
    // program has ended (the interpreter runs what is pending as it finalises), no frame is left to raise it in.
    static int raise_in_program(void*) noexcept {
        const Raised raised = std::exchange(kept(), {});
        if (raised.type == nullptr) return 0;
        PyErr_Restore(raised.type, raised.value, raised.traceback);
        if (PyEval_GetFrame() != nullptr) return -1;
        PyErr_WriteUnraisable(nullptr);
        return 0;
    }
};

// Runs `work` (library code in a destructor, which must not throw) with the interpreter lock released. On the main
// thread, its waits that allow it run the signal handlers between their pieces; what a handler raises ends them,
// thrown as FreeInterrupted, and is kept for the program (InterruptedFrees). Such a wait that starts while an exception
// is kept ends at its first piece.
template <typename Work>
void without_interpreter_lock_in_destructor(Work&& work) noexcept {
    static_assert(std::is_nothrow_invocable_v<Work&>);
    PyThreadState* const state = PyEval_SaveThread();
    {
        const InterpreterLockMark released(false);
        // Also in place of a notice of a call that this destructor runs inside (from a monitor, say).
        HandlingSignals notice(state, &InterruptedFrees::between_sleeps);
        const BlockingNoticeScope scope(notice);
        work();
    }
    restore_interpreter_lock(state);
}

// ---- Entering Python from library code ---------------------------------------------------------------------------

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

// Runs `work` (library code that calls Python code) with the interpreter lock taken; fails as
// require_open_interpreter does. A thread that the interpreter ends while it takes the lock is parked.
template <typename Work>
PALLACORDE_CATCHES_FORCED_UNWIND decltype(auto) with_interpreter_lock(Work&& work) {
    require_open_interpreter();
    // Never destroyed when the thread is parked: its destructor would give up a lock the thread no longer holds.
    std::optional<pybind11::gil_scoped_acquire> taken;
    try {
        taken.emplace();
    } catch (const abi::__forced_unwind&) {
        park_for_good();
    }
    return work();
}

// Calls the Python `callable` with `args`, converted by pybind11; the interpreter lock is held. A thread that the
// interpreter ends inside the call (it finalises meanwhile) is parked there, before any frame of the library is
// unwound.
template <typename... Args>
PALLACORDE_CATCHES_FORCED_UNWIND pybind11::object call_python(pybind11::handle callable, Args&&... args) {
    const pybind11::tuple arguments = pybind11::make_tuple(std::forward<Args>(args)...);
    PyObject* result = nullptr;
    try {
        result = PyObject_Call(callable.ptr(), arguments.ptr(), nullptr);
    } catch (const abi::__forced_unwind&) {
        park_for_good();
    }
    if (result == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

// Runs `work` (which must not throw) with the interpreter lock taken, where no unwind may pass (a destructor that
// drops a Python reference); false, running nothing, once the interpreter is closed to the calling thread. A thread
// that the interpreter would end, while it takes the lock or while Python code that `work` runs gives it up, is
// parked instead.
template <typename Work>
PALLACORDE_CATCHES_FORCED_UNWIND bool with_interpreter_lock_in_destructor(Work&& work) noexcept {
    static_assert(std::is_nothrow_invocable_v<Work&>);
    if (interpreter_closed_to_this_thread()) return false;
    before_taking_interpreter_lock();
    // Never destroyed when the thread is parked: its destructor would give up a lock the thread no longer holds.
    std::optional<pybind11::gil_scoped_acquire> taken;
    try {
        taken.emplace();
    } catch (const abi::__forced_unwind&) {
        park_for_good();
    } catch (...) {
        return false;  // no thread state could be made for the thread: as if the interpreter were closed to it
    }
    const InterpreterLockMark held(true);
    try {
        work();
    } catch (const abi::__forced_unwind&) {
        park_for_good();
    }
    return true;
}

// ---- Keeping the interpreter lock until the library would block --------------------------------------------------
//
// Releasing and re-taking the interpreter lock around every call costs more than a short call itself, and with
// several Python threads every call must win the lock back from the others. A call that finds the library's locks
// free and need not wait therefore runs with the interpreter lock held. The library's noticing locks (the manager's
// lock and wait, the metrics monitor's mutex) give notice before they block, and so does the delivery of an event to
// a monitor not written in Python (held_objects.cpp): the interpreter lock is released then, once, so that no thread
// waits for a lock or for output while holding it, and a Python monitor, policy or callback that the library runs on
// another thread under that lock can take it. It is taken back when the call returns, after the library has released
// its locks, in ordinary code. On the main thread, the signal handlers run while the call waits for units.
//
// Only for calls whose every lock that may be held by a thread waiting for the interpreter lock gives notice: other
// locks would be awaited with the interpreter lock held.

// For the length of one call on the thread that holds the interpreter lock: released at the first notice, taken
// back by take_back.
// Final, and destroyed only as itself (its base's destructor is protected):
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor)
class GilReleasedOnBlocking final : public BlockingNotice {
public:
    GilReleasedOnBlocking() noexcept : held_(true), scope_(*this) {}

    GilReleasedOnBlocking(const GilReleasedOnBlocking&) = delete;
    GilReleasedOnBlocking& operator=(const GilReleasedOnBlocking&) = delete;

    void before_blocking() noexcept override {
        // A call nested in this one (from a Python monitor, say) may have released the lock itself already.
        if (released_ || !holds_interpreter_lock()) return;
        released_ = PyEval_SaveThread();
        holds_interpreter_lock() = false;
    }

    std::chrono::nanoseconds longest_sleep() const noexcept override { return signals_.longest_sleep(); }

    // A wait sleeps only after a notice, so the lock is released; unless an outer call released it.
    void between_sleeps() override {
        if (released_) signals_.run(released_);
    }

    // Takes the interpreter lock back when a notice released it.
    void take_back() {
        if (!released_) return;
        restore_interpreter_lock(std::exchange(released_, nullptr));
        holds_interpreter_lock() = true;
    }

private:
    PyThreadState* released_ = nullptr;
    InterpreterLockMark held_;
    BlockingNoticeScope scope_;
    SignalHandlersWhileWaiting signals_;
};

}  // namespace pallacorde::python
