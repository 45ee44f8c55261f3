#pragma once

// Running library code with the interpreter lock released.
//
// pybind11's gil_scoped_release takes the lock back in its destructor. A daemon thread that takes it back once
// the interpreter has begun to finalise is ended by the interpreter with a thread-exit unwind, and an unwind that
// leaves a destructor ends the process. Here the lock is taken back in ordinary code (and in the handler that
// passes an exception on), so that unwind runs through to the thread's start like any other; an unwind that
// ends the thread while the library runs is let through without taking the lock back.

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace pallacorde::python {

// Called before the calling thread takes the interpreter lock. At exit the interpreter may end the thread right
// there, by an unwind that AddressSanitizer does not see; in such a build the poisoning of the frames it would
// unwind is cleared first, as the sanitizer does before any call that does not return.
inline void before_taking_interpreter_lock() {
#if defined(__SANITIZE_ADDRESS__)
    __asan_handle_no_return();
#endif
}

inline void restore_interpreter_lock(PyThreadState* state) {
    before_taking_interpreter_lock();
    PyEval_RestoreThread(state);
}

template <typename Work>
auto without_interpreter_lock(Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        without_interpreter_lock([&work] {
            work();
            return true;
        });
    } else {
        PyThreadState* const state = PyEval_SaveThread();
        std::optional<Result> result;
        try {
            result.emplace(work());
        } catch (const abi::__forced_unwind&) {
            throw;  // the thread is being ended: it must not enter the interpreter again
        } catch (...) {
            restore_interpreter_lock(state);
            throw;
        }
        restore_interpreter_lock(state);
        return std::move(*result);
    }
}

// Once the interpreter has begun to finalise, a thread that does not hold the interpreter lock may no longer enter
// it: it would be ended inside the library, or use what finalisation frees. Library code that is about to take
// the lock to run Python code fails instead (require_open_interpreter), and the thread is ended where it gives
// control back to Python; a reference it would drop is left to the process's end.
inline bool interpreter_closed_to_this_thread() {
    return _Py_IsFinalizing() && pybind11::detail::get_thread_state_unchecked() == nullptr;
}

inline void require_open_interpreter() {
    if (interpreter_closed_to_this_thread()) throw std::runtime_error("the interpreter is finalising");
    before_taking_interpreter_lock();
}

}  // namespace pallacorde::python
