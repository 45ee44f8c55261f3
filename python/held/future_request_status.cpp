// FutureRequestStatus: see future_request_status.hpp.
#include "held/future_request_status.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "host/forked_process.hpp"
#include "host/interpreter_lock.hpp"
#include "host/manager_lifetimes.hpp"
#include "pallacorde/internal/noticing_locks.hpp"
#include "host/program_call.hpp"
#include "conversions/type_casters.hpp"

namespace py = pybind11;

namespace pallacorde::python {

FutureRequestStatus::FutureRequestStatus(StartedRequest request) : request_(std::move(request)) {}

FutureRequestStatus::~FutureRequestStatus() {
    if (request_.inherited()) return;
    const std::shared_future<RequestStatus>& future = request_->future;
    const AsyncRequestControl& control = request_->control;
    // An ended request needs nothing more of Python, and its thread has stored its outcome: the lock is kept, so
    // that a daemon thread freeing a future at exit is not ended inside this destructor.
    if (!future.valid() || future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    // A request that the exit hook left running is not waited for, nor its state dropped (an exception kept in it
    // may hold a Python object).
    if (threads_left_at_exit()) {
        leave_to_the_process_end(std::move(*request_));
        return;
    }
    // Ctrl-C ended a wait for it: the program gave up on it.
    if (interrupted_) control.end_wait();
    // Let go of by Python code that the request itself runs: the request ends on this thread, once that returns.
    if (control.on_request_thread()) return;
    without_interpreter_lock_in_destructor([&future, &control]() noexcept {
        try {
            internal::wait_noticing(future);
        } catch (const FreeInterrupted&) {
            control.end_wait();
            future.wait();
        }
    });
}

RequestStatus FutureRequestStatus::result() {
    if (!outcome_) {
        if (request_.inherited()) {
            throw std::runtime_error("FutureRequestStatus.result: the request belongs to the parent process");
        }
        // Each waiter waits on its own copy, so that several threads may wait at once.
        const std::shared_future<RequestStatus> future = request_->future;
        // Only a call that has to wait for the request counts as a program call. Once the exit hook has begun, it
        // is not refused: the hook ends every request's wait and waits for the requests itself before the
        // interpreter finalises, so this wait ends then too. Even an ended request's thread may still be leaving: it
        // is joined with the interpreter lock released.
        std::optional<ProgramCall> call;
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !ProgramCall::closed())
            call.emplace();
        try {
            without_interpreter_lock_handling_signals([&future] { internal::wait_noticing(future); });
        } catch (...) {
            interrupted_ = true;  // only a signal handler's exception ends the wait
            throw;
        }
        // Another thread may have kept the outcome while this one waited; the interpreter lock orders them.
        if (!outcome_) outcome_ = take_outcome(future);
    }
    return deliver(*outcome_);
}

bool FutureRequestStatus::ready() const {
    return outcome_.has_value() || request_->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

FutureRequestStatus::Outcome FutureRequestStatus::take_outcome(const std::shared_future<RequestStatus>& future) {
    try {
        return future.get();
    } catch (const py::error_already_set& error) {
        return error.value();
    } catch (...) {
        return std::current_exception();
    }
}

RequestStatus FutureRequestStatus::deliver(const Outcome& outcome) {
    if (const auto* status = std::get_if<RequestStatus>(&outcome)) return *status;
    if (const auto* error = std::get_if<py::object>(&outcome)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error->ptr())), error->ptr());
        throw py::error_already_set();
    }
    std::rethrow_exception(std::get<std::exception_ptr>(outcome));
}

FutureRequestStatus request_async(ResourceManager& self, AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                  std::optional<Duration> timeout) {
    return FutureRequestStatus(start_async_request(self, agent_id, resource_type, quantity, timeout));
}

void bind_future(py::module_& m) {
    py::class_<FutureRequestStatus>(m, "FutureRequestStatus")
        .def("result", &FutureRequestStatus::result,
             "Block until the result is available (releases the GIL while waiting).")
        .def("ready", &FutureRequestStatus::ready, "Return True if the result is available without blocking.");
}

}  // namespace pallacorde::python
