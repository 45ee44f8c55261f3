#pragma once

// How long a native resource manager that Python built lives, and how it ends.
//
// - Freed by Python on a thread that is not one of the manager's own, the manager is destroyed there, with the
//   interpreter lock released (it stops, joins its threads and waits for its asynchronous requests, which may be
//   running Python code). Freed on one of its own threads (inside a monitor, policy or callback it runs), it is
//   handed to a finisher thread of its own that destroys it, since a thread cannot join itself.
// - At interpreter exit, before finalisation, every manager still alive is stopped, and every asynchronous
//   request and every finisher is waited for. Monitors stay in place: a daemon thread still inside a manager
//   call must not drop the last reference to one after finalisation has begun. From then on no manager may start and no
//   asynchronous request may begin: nothing of the library may enter Python once finalisation has begun.
// - The ResourceManager type takes part in garbage collection: it shows the collector the Python objects that the
//   manager keeps (held_objects.hpp), and a manager found only in a cycle is stopped by its finaliser before any
//   object of the cycle is cleared, so that none of its threads enters Python code of the cycle afterwards.

#include <pybind11/pybind11.h>

#include <future>
#include <memory>

#include "pallacorde/resource_manager.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde::python {

struct ManagerDeleter {
    void operator()(ResourceManager* manager) const;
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

// Registers the exit hook with Python's atexit.
void shut_down_managers_at_exit();

}  // namespace pallacorde::python
