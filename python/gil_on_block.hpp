#pragma once

// Bound calls that keep the interpreter lock unless the library has to block.
//
// Releasing and re-taking the interpreter lock around every call costs more than a short call itself, and with
// several Python threads every call must win the lock back from the others. A call that finds the library's locks
// free and need not wait therefore runs with the interpreter lock held. The library's noticing locks (the manager's
// lock and wait, the metrics monitor's mutex) give notice before they block: the interpreter lock is released then,
// once, before the thread waits, so that no thread waits for a library lock while holding it, and a Python monitor,
// policy or callback that the library runs on another thread under that lock can take it. It is taken back when the
// call returns, after the library has released its locks, in ordinary code (see interpreter_lock.hpp).
//
// Only for calls whose every lock that may be held by a thread waiting for the interpreter lock gives notice: other
// locks would be awaited with the interpreter lock held.

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

#include "interpreter_lock.hpp"
#include "pallacorde/blocking_notice.hpp"

namespace pallacorde::python {

// For the length of one call on the thread that holds the interpreter lock: released at the first notice, taken
// back by take_back.
class GilReleasedOnBlocking final : public BlockingNotice {
public:
    GilReleasedOnBlocking() noexcept : scope_(*this) {}

    GilReleasedOnBlocking(const GilReleasedOnBlocking&) = delete;
    GilReleasedOnBlocking& operator=(const GilReleasedOnBlocking&) = delete;

    void before_blocking() noexcept override {
        // A call nested in this one (from a Python monitor, say) may have released the lock itself already.
        if (released_ || !PyGILState_Check()) return;
        released_ = PyEval_SaveThread();
    }

    // Takes the interpreter lock back when a notice released it.
    void take_back() {
        if (released_) restore_interpreter_lock(std::exchange(released_, nullptr));
    }

private:
    PyThreadState* released_ = nullptr;
    BlockingNoticeScope scope_;
};

// Runs `work` (library code called from Python) under a GilReleasedOnBlocking, as a program call (ProgramCall).
template <typename Work>
auto call_with_gil_until_blocking(Work&& work) {
    const ProgramCall call;
    GilReleasedOnBlocking gil;
    return run_then_take_back(work, [&gil] { gil.take_back(); });
}

// A bound method of `Class` that runs under a GilReleasedOnBlocking. Its parameters are taken by value, so the
// arguments are copied out of their Python objects before the interpreter lock can be released.
template <typename Class, typename Result, typename... Args>
auto with_gil_until_blocking(Result (Class::*method)(Args...)) {
    return [method](Class& self, std::decay_t<Args>... args) -> Result {
        return call_with_gil_until_blocking([&] { return (self.*method)(std::move(args)...); });
    };
}

}  // namespace pallacorde::python
