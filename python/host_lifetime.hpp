#pragma once

// How the library lives in the host process: the interpreter lock, the threads that call in, interpreter exit and
// forked children. Everything that depends on the phase the interpreter is in is here.
//
// Threads. Program threads are the interpreter's: the main thread, which runs the exit hooks and finalises, and every
// other one (daemon or not). Library threads are the managers' (queue-processing, stall-check, one per asynchronous
// request) and the finishers that destroy a manager let go of on one of them.
//
// Phases, and what each kind of thread gets in each:
// 1. Running. A bound call converts its arguments with the interpreter lock held and runs the library with it
//    released (without_interpreter_lock). The quick request and release methods keep it instead, until the library
//    would block: for one of its locks, or in a monitor other than one written in Python (console output, a monitor's
//    own lock); then it is released once (call_with_gil_until_blocking). Each thread marks where the library releases
//    and takes the lock, so it knows by itself whether it holds it. Library threads take the lock only to run Python
//    code (a monitor, policy or callback) or to drop a Python object.
// 2. The exit hook, registered with atexit at import, so it runs before every hook registered earlier. It stops every
//    manager and ends the waits of their requests: a call that only waits (for units, for a safer state) leaves at
//    once, as at its deadline. It then waits for the asynchronous requests and finishers, and for the program calls
//    still doing work, up to a bound. From then on the main thread is served by the stopped managers; no manager
//    starts and no asynchronous request begins; any other program thread that calls a manager method is refused with
//    RuntimeError "the interpreter is exiting", so that none of them is inside a bound call when finalisation begins.
//    A future's result() is still answered: the hook has ended and waited for every request.
// 3. Finalisation. The interpreter ends a thread that would take its lock, by an unwind through frames that drop
//    Python objects without a thread state. A program thread is parked for good instead, as the interpreter leaves
//    daemon threads; so is any thread that must not be unwound (a destructor). Library code about to enter Python
//    fails instead, and a Python reference that a library thread would drop is left to the process's end.
// Forked child. It inherits the memory of the parent's managers, futures and monitors, but not their threads, and
//    maybe locks those threads held. What it builds itself works as anywhere; what it inherited stays the parent's: a
//    call on an inherited manager or future raises RuntimeError, and the exit hook and their destruction leave them
//    alone, so that the child never joins, waits for or signals a thread it did not inherit.

#include <cxxabi.h>
#include <pybind11/pybind11.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "internals_shim.hpp"
#include "pallacorde/blocking_notice.hpp"
#include "pallacorde/resource_manager.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde::python {

// ---- Forked children ---------------------------------------------------------------------------------------------

// How many forks lie between the process that imported the module and this one: 0 there. Everything a process must
// leave alone in its children is stamped with it.
inline std::atomic<unsigned> process_forks{0};

inline unsigned process_generation() noexcept {
    return process_forks.load(std::memory_order_relaxed);
}

// Keeps `value` from being destroyed, ever: a forked child's way to leave what its parent's threads use alone.
template <typename T>
void leave_to_the_process_end(T&& value) {
    static_cast<void>(std::make_unique<std::decay_t<T>>(std::forward<T>(value)).release());
}

// A value that a forked child does not destroy: its destruction is left to the process that built it. Nothing is
// allocated for that, so that a destructor may hold one.
template <typename T>
class ProcessBound {
public:
    template <typename... Args>
    explicit ProcessBound(Args&&... args) : generation_(process_generation()) {
        std::construct_at(&value_, std::forward<Args>(args)...);
    }
    ProcessBound(ProcessBound&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : generation_(other.generation_) {
        std::construct_at(&value_, std::move(other.value_));
    }
    ProcessBound& operator=(ProcessBound&&) = delete;
    ~ProcessBound() {
        if (!inherited()) std::destroy_at(&value_);
    }

    // Whether the value was built by the parent of this forked process.
    bool inherited() const noexcept { return generation_ != process_generation(); }
    T& operator*() noexcept { return value_; }
    const T& operator*() const noexcept { return value_; }
    T* operator->() noexcept { return &value_; }
    const T* operator->() const noexcept { return &value_; }

private:
    unsigned generation_;
    union {
        T value_;
    };
};

// A shared object that a forked child does not destroy either. For the built-in monitors, whose locks the parent's
// threads may have held at the fork.
template <typename T, typename... Args>
std::shared_ptr<T> make_process_bound(Args&&... args) {
    return std::shared_ptr<T>(std::make_unique<T>(std::forward<Args>(args)...).release(),
                              [generation = process_generation()](T* object) {
                                  if (generation == process_generation()) std::default_delete<T>{}(object);
                              });
}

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
// waits for and then refuses, and what is parked once the interpreter finalises. (A library thread inside Python
// code is let be ended, so that the manager that joins it is not kept waiting.)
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

// ---- Taking the interpreter lock back ----------------------------------------------------------------------------

// Called before the calling thread takes the interpreter lock. At exit the interpreter may end the thread right
// there, by an unwind that AddressSanitizer does not see; in such a build the poisoning of the frames it would
// unwind is cleared first, as the sanitizer does before any call that does not return.
inline void before_taking_interpreter_lock() {
#if defined(__SANITIZE_ADDRESS__)
    __asan_handle_no_return();
#endif
}

// Takes the lock back in ordinary code, where an unwind may pass. A program thread that the interpreter would end is
// parked instead, also when finalisation began while it waited for the lock.
inline void restore_interpreter_lock(PyThreadState* state) {
    if (internals::interpreter_finalizing() && other_program_thread()) park_for_good();
    before_taking_interpreter_lock();
    try {
        PyEval_RestoreThread(state);
    } catch (const abi::__forced_unwind&) {
        if (other_program_thread()) park_for_good();
        throw;
    }
}

// Takes the lock back where no unwind may pass (a destructor): a thread that the interpreter would end is parked.
inline void restore_interpreter_lock_without_unwinding(PyThreadState* state) noexcept {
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

// Runs library code with the interpreter lock released. pybind11's gil_scoped_release would take it back in a
// destructor, which an unwind that ends the thread must not leave.
template <typename Work>
auto without_interpreter_lock(Work&& work) {
    PyThreadState* const state = PyEval_SaveThread();
    const InterpreterLockMark released(false);
    return run_then_take_back(work, [state] { restore_interpreter_lock(state); });
}

// The same for a destructor: `work` must not throw.
template <typename Work>
void without_interpreter_lock_in_destructor(Work&& work) noexcept {
    static_assert(std::is_nothrow_invocable_v<Work&>);
    PyThreadState* const state = PyEval_SaveThread();
    {
        const InterpreterLockMark released(false);
        work();
    }
    restore_interpreter_lock_without_unwinding(state);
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

// Runs `work` (which must not throw) with the interpreter lock taken, where no unwind may pass (a destructor that
// drops a Python reference); false, running nothing, once the interpreter is closed to the calling thread. A thread
// that the interpreter would end, while it takes the lock or while Python code that `work` runs gives it up, is
// parked instead.
template <typename Work>
bool with_interpreter_lock_in_destructor(Work&& work) noexcept {
    static_assert(std::is_nothrow_invocable_v<Work&>);
    if (interpreter_closed_to_this_thread()) return false;
    before_taking_interpreter_lock();
    // Never destroyed when the thread is parked: its destructor would give up a lock the thread no longer holds.
    std::optional<pybind11::gil_scoped_acquire> taken;
    try {
        taken.emplace();
    } catch (const abi::__forced_unwind&) {
        park_for_good();
    }
    const InterpreterLockMark held(true);
    try {
        work();
    } catch (const abi::__forced_unwind&) {
        park_for_good();
    }
    return true;
}

// ---- Program calls -----------------------------------------------------------------------------------------------

// Raises RuntimeError when `manager` was inherited from the parent of this forked process.
void refuse_if_inherited(const ResourceManager& manager);

inline void require_own_process(const ResourceManager& manager) {
    if (process_generation() != 0) [[unlikely]]
        refuse_if_inherited(manager);
}

// A call of a program thread into a bound method that runs library code (all of them but the main thread's, and
// those of library threads inside Python code). The exit hook lets the calls under way leave, waiting for those still
// at work up to a bound, and refuses later ones, so that no such thread is inside one when finalisation begins.
class ProgramCall {
public:
    // Interpreter lock held; raises RuntimeError once the exit hook has run.
    ProgramCall() : counted_(other_program_thread()) {
        if (!counted_) return;
        if (state().closed.load()) throw std::runtime_error("the interpreter is exiting");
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

    // Interpreter lock held: later calls are refused.
    static void close() { state().closed = true; }
    // Interpreter lock held: whether the exit hook has begun refusing calls.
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

// ---- Keeping the interpreter lock until the library would block --------------------------------------------------
//
// Releasing and re-taking the interpreter lock around every call costs more than a short call itself, and with
// several Python threads every call must win the lock back from the others. A call that finds the library's locks
// free and need not wait therefore runs with the interpreter lock held. The library's noticing locks (the manager's
// lock and wait, the metrics monitor's mutex) give notice before they block, and so does the delivery of an event to
// a monitor not written in Python (held_objects.cpp): the interpreter lock is released then, once, so that no thread
// waits for a lock or for output while holding it, and a Python monitor, policy or callback that the library runs on
// another thread under that lock can take it. It is taken back when the call returns, after the library has released
// its locks, in ordinary code.
//
// Only for calls whose every lock that may be held by a thread waiting for the interpreter lock gives notice: other
// locks would be awaited with the interpreter lock held.

// For the length of one call on the thread that holds the interpreter lock: released at the first notice, taken
// back by take_back.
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

// ---- Resource managers that Python builds ------------------------------------------------------------------------
//
// - Freed by Python on a thread that is not one of the manager's own, the manager is destroyed there, with the
//   interpreter lock released (it stops, joins its threads and waits for its asynchronous requests, which may be
//   running Python code). Freed on one of its own threads (inside a monitor, policy or callback it runs), it is
//   handed to a finisher thread of its own that destroys it, since a thread cannot join itself.
// - The exit hook (above) stops and ends every manager still alive. Monitors stay in place: a daemon thread still
//   inside a manager call must not drop the last reference to one after finalisation has begun.
// - The ResourceManager type takes part in garbage collection: it shows the collector the Python objects that the
//   manager keeps (held_objects.hpp), and a manager found only in a cycle is stopped by its finaliser before any
//   object of the cycle is cleared, so that none of its threads enters Python code of the cycle afterwards.

struct ManagerDeleter {
    void operator()(ResourceManager* manager) const noexcept;
};

using ManagerHolder = std::unique_ptr<ResourceManager, ManagerDeleter>;

ManagerHolder make_manager(const Config& config);

// Starts the manager; refused with RuntimeError once the interpreter has begun to exit.
void start_manager(ResourceManager& manager);

// Runs the manager's asynchronous request, to be waited for at exit; refused with RuntimeError once the
// interpreter has begun to exit. Interpreter lock held.
std::shared_future<RequestStatus> start_async_request(ResourceManager& manager, AgentId agent_id,
                                                      ResourceTypeId resource_type, Units quantity,
                                                      std::optional<Duration> timeout);

// Type setup of the ResourceManager class: garbage collection and the finaliser.
pybind11::custom_type_setup collectable_manager();

// Registers the exit hook with Python's atexit and the fork handler; remembers the main thread. Once, at import.
void prepare_for_the_host();

}  // namespace pallacorde::python
