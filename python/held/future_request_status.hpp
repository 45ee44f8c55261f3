#pragma once

// FutureRequestStatus, the Python handle of an asynchronous request.

#include <pybind11/pybind11.h>

#include <exception>
#include <future>
#include <optional>
#include <variant>

#include "host/forked_process.hpp"
#include "host/interpreter_lock.hpp"
#include "host/manager_lifetimes.hpp"
#include "pallacorde/resource_manager.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde::python {

// The first `result` keeps the outcome, so that every later call answers the same status or raises the same
// exception again.
class FutureRequestStatus {
public:
    explicit FutureRequestStatus(StartedRequest request);
    FutureRequestStatus(FutureRequestStatus&&) noexcept = default;
    FutureRequestStatus& operator=(FutureRequestStatus&&) = delete;
    FutureRequestStatus(const FutureRequestStatus&) = delete;
    FutureRequestStatus& operator=(const FutureRequestStatus&) = delete;

    // Freed by Python with the interpreter lock held; while the request runs, it waits for it to end with the lock
    // released (the request may need it to finish: a Python monitor), except on the request's own thread (Python
    // code that the request runs), where the request ends after it. On the main thread the wait is one that Ctrl-C
    // ends (without_interpreter_lock_in_destructor): the request's wait is ended then, at once, as it is when a
    // Ctrl-C already ended a result() of this future, or one that ended an earlier free is yet to reach the program.
    // A forked child leaves the parent's request alone.
    ~FutureRequestStatus();

    RequestStatus result();
    bool ready() const;

private:
    // What the request ended with: its status, a Python exception raised by Python code it ran (a monitor), or
    // a library exception. A Python exception is kept as its exception object: pybind11's carrier of it can be
    // raised only once.
    using Outcome = std::variant<RequestStatus, pybind11::object, std::exception_ptr>;

    static Outcome take_outcome(const std::shared_future<RequestStatus>& future);
    static RequestStatus deliver(const Outcome& outcome);

    // In a forked child, a request that the parent started is not waited for, ended or dropped: its thread is not
    // in the child.
    ProcessBound<StartedRequest> request_;
    std::optional<Outcome> outcome_;
    // Whether what a signal handler raised ended a wait of `result`.
    bool interrupted_ = false;
};

// The binding of `ResourceManager.request_resources_async`.
FutureRequestStatus request_async(ResourceManager& self, AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                  std::optional<Duration> timeout);

void bind_future(pybind11::module_& m);

}  // namespace pallacorde::python
