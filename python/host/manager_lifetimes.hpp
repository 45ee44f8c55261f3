#pragma once

// How the resource managers that Python builds live and end: in the running program, at its exit and in forked
// children.
//
// Phases, and what each kind of thread gets in each (threads: interpreter_lock.hpp):
// 1. Running. Program calls (program_call.hpp) run the library as interpreter_lock.hpp says.
// 2. The exit hook, registered with atexit at import, so it runs before every hook registered earlier. It stops every
//    manager and ends the waits of their requests: a call that only waits (for units, for a safer state) leaves at
//    once, as at its deadline. It waits up to a bound for the managers' own threads (the queue-processing threads,
//    the asynchronous requests and the finishers), then for the program calls still doing work, up to the same
//    bound. From then on the main thread is served by the stopped managers; no manager starts and no asynchronous
//    request begins; any other program thread that calls a manager method is ended with SystemExit (silently, as
//    threading ends a thread whose target raises it), so that none of them is inside a bound call when finalisation
//    begins. A future's result() is still answered. A manager whose
//    thread did not end within the bound (a callback stuck in Python code) is left running, as the interpreter
//    leaves a daemon thread: it is never destroyed, and its thread is parked once finalisation begins.
// 3. Finalisation: interpreter_lock.hpp.
// Forked child: forked_process.hpp.
//
// - Freed by Python on a thread that is not one of the manager's own, the manager is destroyed there, with the
//   interpreter lock released (it stops, joins its threads and waits for its asynchronous requests, which may be
//   running Python code); on the main thread Ctrl-C ends the requests' waits, and KeyboardInterrupt reaches the
//   program once the free has returned (without_interpreter_lock_in_destructor). Freed on one of its own threads (inside a monitor, policy or callback it runs), it is
//   handed to a finisher thread of its own that destroys it, since a thread cannot join itself.
// - The exit hook stops and ends every manager still alive. Monitors stay in place: a daemon thread still inside a
//   manager call must not drop the last reference to one after finalisation has begun.
// - The ResourceManager type takes part in garbage collection: it shows the collector the Python objects that the
//   manager keeps (held_objects.hpp), and a manager found only in a cycle is stopped by its finaliser before any
//   object of the cycle is cleared, so that none of its threads enters Python code of the cycle afterwards.

#include <pybind11/pybind11.h>

#include <future>
#include <memory>
#include <optional>

#include "pallacorde/resource_manager.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde::python {

struct ManagerDeleter {
    void operator()(ResourceManager* manager) const noexcept;
};

using ManagerHolder = std::unique_ptr<ResourceManager, ManagerDeleter>;

ManagerHolder make_manager(const Config& config);

// Raises RuntimeError when `manager` was inherited from the parent of this forked process.
void refuse_if_inherited(const ResourceManager& manager);

// Starts the manager; refused with RuntimeError once the interpreter has begun to exit.
void start_manager(ResourceManager& manager);

// Stops the manager; on the main thread, the signal handlers run while it waits for the manager's thread, and an
// exception a handler raises ends the wait (the stopped thread is joined later).
void stop_manager(ResourceManager& manager);

// An asynchronous request started from Python: its outcome, which the exit hook waits for too, and its control.
struct StartedRequest {
    std::shared_future<RequestStatus> future;
    AsyncRequestControl control;
};

// Runs the manager's asynchronous request, to be waited for at exit; refused with RuntimeError once the
// interpreter has begun to exit. Interpreter lock held.
StartedRequest start_async_request(ResourceManager& manager, AgentId agent_id, ResourceTypeId resource_type,
                                   Units quantity, std::optional<Duration> timeout);

// Whether the exit hook let threads of the library go on that had not ended within its bound: what would wait for
// them is left to the process's end. Interpreter lock held.
bool threads_left_at_exit();

// Type setup of the ResourceManager class: garbage collection and the finaliser.
pybind11::custom_type_setup collectable_manager();

// Registers the exit hook with Python's atexit and the fork handler; remembers the main thread; builds what the
// calls share. Once, at import.
void prepare_for_the_host();

}  // namespace pallacorde::python
