#pragma once

// FutureRequestStatus, the Python handle of an asynchronous request.

#include <pybind11/pybind11.h>

#include <exception>
#include <future>
#include <optional>
#include <variant>

#include "forked_process.hpp"
#include "interpreter_lock.hpp"
#include "pallacorde/resource_manager.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde::python {

// The first `result` keeps the outcome, so that every later call answers the same status or raises the same
// exception again.
class FutureRequestStatus {
public:
    explicit FutureRequestStatus(std::shared_future<RequestStatus> future);
    FutureRequestStatus(FutureRequestStatus&&) noexcept = default;
    FutureRequestStatus& operator=(FutureRequestStatus&&) = delete;
    FutureRequestStatus(const FutureRequestStatus&) = delete;
    FutureRequestStatus& operator=(const FutureRequestStatus&) = delete;

    // Freed by Python with the interpreter lock held; while the request runs, it waits for it to end, which may
    // need the lock to finish (a Python monitor), and drops the future with the lock still released, because
    // dropping the last reference to an asynchronous request's state joins its thread. A forked child leaves the
    // parent's request alone.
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

    // In a forked child, a request that the parent started is not waited for and its state is not dropped: either
    // would join its thread, which is not in the child.
    ProcessBound<std::shared_future<RequestStatus>> future_;
    std::optional<Outcome> outcome_;
};

// The binding of `ResourceManager.request_resources_async`.
FutureRequestStatus request_async(ResourceManager& self, AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                  std::optional<Duration> timeout);

void bind_future(pybind11::module_& m);

}  // namespace pallacorde::python
