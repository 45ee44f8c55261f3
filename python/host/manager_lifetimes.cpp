// How the resource managers that Python builds live and end: see manager_lifetimes.hpp.
#include "host/manager_lifetimes.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/forked_process.hpp"
#include "held/held_objects.hpp"
#include "conversions/internals_shim.hpp"
#include "host/interpreter_lock.hpp"
#include "pallacorde/blocking_notice.hpp"
#include "host/program_call.hpp"
#include "conversions/type_casters.hpp"

namespace py = pybind11;

namespace pallacorde::python {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the exit hook waits for the managers' own threads, and then for program calls still at work (a Python
// monitor they run, say), before the interpreter finalises. Calls that only wait leave at once.
constexpr std::chrono::milliseconds kExitWaitBound{2000};

// A thread that destroys a manager let go of on one of its own threads; `done` is ready once it has.
struct Finisher {
    std::thread thread;
    std::shared_future<void> done;
};

// Thrown into a wait of the exit hook for a manager's thread once the bound has passed.
struct ExitWaitOver {};

// The exit hook's notice while it stops the managers: the waits for their threads that allow it (the join of a
// queue-processing thread) end once the bound has passed.
// Final, and destroyed only as itself (its base's destructor is protected):
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor)
class EndsAt final : public BlockingNotice {
public:
    explicit EndsAt(SteadyClock::time_point deadline) noexcept : deadline_(deadline) {}
    EndsAt(const EndsAt&) = delete;
    EndsAt& operator=(const EndsAt&) = delete;

    void before_blocking() noexcept override {}
    std::chrono::nanoseconds longest_sleep() const noexcept override { return std::chrono::milliseconds(10); }
    void between_sleeps() override {
        if (SteadyClock::now() >= deadline_) throw ExitWaitOver{};
    }

private:
    SteadyClock::time_point deadline_;
};

// Everything that has to end before the interpreter finalises. Guarded by the interpreter lock: it is only used
// with the lock held, so no thread ever waits for a lock of its own while holding the interpreter lock. In a forked
// child, what the parent registered is the parent's: it is left alone (adopt_fork).
class Lifetimes {
public:
    void add_manager(ResourceManager* manager) {
        adopt_fork();
        managers_.insert(manager);
        if (exiting_) manager->end_waits();  // built in a later exit hook: nothing will come to it either
    }

    // False for a manager that must not be destroyed: one inherited from the parent process, which stays registered
    // as such, or one whose thread the exit hook left running.
    bool remove_manager(ResourceManager* manager) {
        adopt_fork();
        return managers_.erase(manager) != 0 && !left_running_.contains(manager);
    }

    bool inherited(const ResourceManager* manager) {
        adopt_fork();
        return inherited_.contains(manager);
    }

    bool threads_left() const { return threads_left_; }

    void refuse_after_exit(const char* what) const {
        if (exiting_) throw std::runtime_error(std::string(what) + ": the interpreter is exiting");
    }

    // Requests that have ended are dropped here, so that the list does not grow with every request.
    void add_request(std::shared_future<RequestStatus> request) {
        adopt_fork();
        std::erase_if(requests_,
                      [](const auto& r) { return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        requests_.push_back(std::move(request));
    }

    void finish_elsewhere(std::unique_ptr<ResourceManager> manager) {
        adopt_fork();
        std::erase_if(finishers_, [](Finisher& finisher) {
            if (finisher.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
            finisher.thread.join();  // it has nothing left to do
            return true;
        });
        std::promise<void> done;
        std::shared_future<void> finished = done.get_future().share();
        std::thread thread([manager = std::move(manager), done = std::move(done)]() mutable {
            manager.reset();
            done.set_value();
        });
        finishers_.push_back({std::move(thread), std::move(finished)});
    }

    // The exit hook. Interpreter lock held; released while the managers stop and the threads are waited for. A
    // manager that is freed meanwhile is kept alive by `alive` until it has been stopped, and is then freed on this
    // thread, unless its thread was left running.
    void shut_down_all() {
        adopt_fork();
        exiting_ = true;
        ProgramCall::close();
        std::vector<py::object> alive;
        std::vector<ResourceManager*> managers(managers_.begin(), managers_.end());
        alive.reserve(managers.size());
        for (ResourceManager* manager : managers)
            alive.push_back(py::cast(manager, py::return_value_policy::reference));
        const SteadyClock::time_point deadline = SteadyClock::now() + kExitWaitBound;
        std::vector<ResourceManager*> left;
        without_interpreter_lock([&] {
            EndsAt notice(deadline);
            const BlockingNoticeScope scope(notice);
            for (ResourceManager* manager : managers) {
                try {
                    manager->stop();
                } catch (const ExitWaitOver&) {
                    left.push_back(manager);
                }
                manager->end_waits();
            }
        });
        if (!left.empty()) threads_left_ = true;
        left_running_.insert(left.begin(), left.end());
        alive.clear();
        wait_for_threads(deadline);
        ProgramCall::drain(kExitWaitBound);
    }

private:
    // The asynchronous requests and finishers, up to `deadline`; the requests first, since one may let go of a
    // manager on its own thread, which starts a finisher. What has not ended by then is left to the process's end.
    void wait_for_threads(SteadyClock::time_point deadline) {
        while (!requests_.empty() || !finishers_.empty()) {
            auto requests = std::exchange(requests_, {});
            auto finishers = std::exchange(finishers_, {});
            const bool ended = without_interpreter_lock([&] {
                bool all = true;
                for (const auto& request : requests)
                    all = request.wait_until(deadline) == std::future_status::ready && all;
                for (const auto& finisher : finishers)
                    all = finisher.done.wait_until(deadline) == std::future_status::ready && all;
                if (all) {
                    for (auto& finisher : finishers) finisher.thread.join();
                }
                return all;
            });
            if (!ended) {
                threads_left_ = true;
                leave_to_the_process_end(std::move(requests));
                leave_to_the_process_end(std::move(finishers));
                leave_to_the_process_end(std::exchange(requests_, {}));
                leave_to_the_process_end(std::exchange(finishers_, {}));
                return;
            }
        }
    }

    // In the first use after a fork: the managers, requests and finishers registered so far are the parent's.
    void adopt_fork() {
        if (generation_ == process_generation()) return;
        generation_ = process_generation();
        inherited_.insert(managers_.begin(), managers_.end());
        managers_.clear();
        leave_to_the_process_end(std::exchange(requests_, {}));
        leave_to_the_process_end(std::exchange(finishers_, {}));
    }

    unsigned generation_ = 0;
    bool exiting_ = false;
    bool threads_left_ = false;
    std::unordered_set<ResourceManager*> managers_;
    std::unordered_set<const ResourceManager*> inherited_;
    std::unordered_set<const ResourceManager*> left_running_;
    std::vector<std::shared_future<RequestStatus>> requests_;
    std::vector<Finisher> finishers_;
};

// Never destroyed: at the process's end it holds nothing of this process's, and in a forked child what it holds of
// the parent's must not be joined or destroyed.
Lifetimes& lifetimes() {
    static Lifetimes& registry = *std::make_unique<Lifetimes>().release();
    return registry;
}

int traverse_manager(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!internals::holder_constructed(self)) return 0;
    const auto* manager = py::handle(self).cast<const ResourceManager*>();
    return manager ? visit_holdings(manager, visit, arg) : 0;
}

// Called by the collector for a manager found in a cycle, before any object of it is cleared.
void finalize_manager(PyObject* self) {
    if (!internals::holder_constructed(self)) return;
    auto* manager = py::handle(self).cast<ResourceManager*>();
    if (!manager || lifetimes().inherited(manager)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    without_interpreter_lock_in_destructor([manager]() noexcept {
        try {
            manager->stop();
        } catch (const FreeInterrupted&) {
            // Ctrl-C cut the wait for its thread short: the manager's destructor joins it.
        }
    });
    PyErr_Restore(type, value, traceback);
}

// Right after a fork, in the child, whose only thread is the forking one: only async-signal-safe work here.
void after_fork_in_child() noexcept {
    process_forks.fetch_add(1);
    ProgramCall::forget_the_parents_calls();
    main_thread_ident() = PyThread_get_thread_ident();
}

}  // namespace

void refuse_if_inherited(const ResourceManager& manager) {
    if (lifetimes().inherited(&manager)) {
        throw std::runtime_error("ResourceManager: the manager belongs to the parent process");
    }
}

void ManagerDeleter::operator()(ResourceManager* manager) const noexcept {
    std::unique_ptr<ResourceManager> owned(manager);
    if (!lifetimes().remove_manager(manager)) {
        // The parent's (its threads, and maybe its locks, are not here), or one whose thread was left running.
        static_cast<void>(owned.release());
        return;
    }
    forget_holdings(manager);
    if (manager->on_own_thread()) {
        lifetimes().finish_elsewhere(std::move(owned));
        return;
    }
    without_interpreter_lock_in_destructor([&owned]() noexcept { owned.reset(); });
}

ManagerHolder make_manager(const Config& config) {
    ManagerHolder manager(std::make_unique<ResourceManager>(config).release());
    lifetimes().add_manager(manager.get());
    return manager;
}

void start_manager(ResourceManager& manager) {
    const ProgramCall call(manager);
    lifetimes().refuse_after_exit("ResourceManager.start");
    without_interpreter_lock([&manager] { manager.start(); });
}

void stop_manager(ResourceManager& manager) {
    const ProgramCall call(manager);
    without_interpreter_lock_handling_signals([&manager] { manager.stop(); });
}

StartedRequest start_async_request(ResourceManager& manager, AgentId agent_id, ResourceTypeId resource_type,
                                   Units quantity, std::optional<Duration> timeout) {
    const ProgramCall call(manager);
    lifetimes().refuse_after_exit("ResourceManager.request_resources_async");
    AsyncRequest started =
        without_interpreter_lock([&] { return manager.start_async_request(agent_id, resource_type, quantity, timeout); });
    StartedRequest request{started.future.share(), std::move(started.control)};
    lifetimes().add_request(request.future);
    return request;
}

bool threads_left_at_exit() {
    return lifetimes().threads_left();
}

py::custom_type_setup collectable_manager() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = &traverse_manager;
        type->tp_clear = [](PyObject*) { return 0; };
        type->tp_finalize = &finalize_manager;
    });
}

void prepare_for_the_host() {
    static_cast<void>(lifetimes());
    ProgramCall::prepare();
    main_thread_ident() = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    py::module_::import("atexit").attr("register")(py::cpp_function([] { lifetimes().shut_down_all(); }));
    if (const int error = pthread_atfork(nullptr, nullptr, &after_fork_in_child); error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_atfork");
    }
}

}  // namespace pallacorde::python
