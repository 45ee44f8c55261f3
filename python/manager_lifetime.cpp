// Lifetime of the resource managers that Python builds: see manager_lifetime.hpp.
#include "manager_lifetime.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "held_objects.hpp"
#include "internals_shim.hpp"
#include "interpreter_lock.hpp"

namespace py = pybind11;

namespace pallacorde::python {

namespace {

// How long the exit hook waits for program threads still inside bound calls (a request waiting for units waits
// until its deadline) before the interpreter finalises.
constexpr std::chrono::milliseconds kProgramCallsDrainBound{2000};

// A thread that destroys a manager let go of on one of its own threads.
struct Finisher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// Everything that has to end before the interpreter finalises. Guarded by the interpreter lock: it is only used
// with the lock held, so no thread ever waits for a lock of its own while holding the interpreter lock.
class Lifetimes {
public:
    void add_manager(ResourceManager* manager) { managers_.push_back(manager); }
    void remove_manager(ResourceManager* manager) { std::erase(managers_, manager); }

    void refuse_after_exit(const char* what) const {
        if (exiting_) throw std::runtime_error(std::string(what) + ": the interpreter is exiting");
    }

    // Requests that have ended are dropped here, so that the list does not grow with every request.
    void add_request(std::shared_future<RequestStatus> request) {
        std::erase_if(requests_,
                      [](const auto& r) { return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        requests_.push_back(std::move(request));
    }

    void finish_elsewhere(std::unique_ptr<ResourceManager> manager) {
        std::erase_if(finishers_, [](Finisher& finisher) {
            if (!finisher.done->load()) return false;
            finisher.thread.join();  // it has nothing left to do
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([manager = std::move(manager), done]() mutable {
            manager.reset();
            done->store(true);
        });
        finishers_.push_back({std::move(thread), std::move(done)});
    }

    // Interpreter lock held; released while the managers stop and the threads are waited for. A manager that
    // is freed meanwhile is kept alive by `alive` until it has been stopped, and is then freed on this thread.
    void shut_down_all() {
        exiting_ = true;
        std::vector<py::object> alive;
        for (ResourceManager* manager : managers_)
            alive.push_back(py::cast(manager, py::return_value_policy::reference));
        std::vector<ResourceManager*> managers = managers_;
        without_interpreter_lock([&] {
            for (ResourceManager* manager : managers) manager->stop();
        });
        alive.clear();
        wait_for_threads();
        ProgramCall::close_and_drain(kProgramCallsDrainBound);
    }

private:
    // The asynchronous requests and finishers; the requests first, since one may let go of a manager on its own
    // thread, which starts a finisher.
    void wait_for_threads() {
        while (!requests_.empty() || !finishers_.empty()) {
            auto requests = std::exchange(requests_, {});
            auto finishers = std::exchange(finishers_, {});
            without_interpreter_lock([&] {
                for (const auto& request : requests) request.wait();
                for (auto& finisher : finishers) finisher.thread.join();
            });
        }
    }

    bool exiting_ = false;
    std::vector<ResourceManager*> managers_;
    std::vector<std::shared_future<RequestStatus>> requests_;
    std::vector<Finisher> finishers_;
};

Lifetimes& lifetimes() {
    static Lifetimes registry;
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
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (auto* manager = py::handle(self).cast<ResourceManager*>()) {
        without_interpreter_lock([manager] { manager->stop(); });
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace

void ManagerDeleter::operator()(ResourceManager* manager) const {
    std::unique_ptr<ResourceManager> owned(manager);
    lifetimes().remove_manager(manager);
    forget_holdings(manager);
    if (manager->on_own_thread()) {
        lifetimes().finish_elsewhere(std::move(owned));
        return;
    }
    without_interpreter_lock([&owned] { owned.reset(); });
}

ManagerHolder make_manager(const Config& config) {
    ManagerHolder manager(std::make_unique<ResourceManager>(config).release());
    lifetimes().add_manager(manager.get());
    return manager;
}

void start_manager(ResourceManager& manager) {
    lifetimes().refuse_after_exit("ResourceManager.start");
    without_interpreter_lock([&manager] { manager.start(); });
}

std::shared_future<RequestStatus> start_async_request(ResourceManager& manager, AgentId agent_id,
                                                      ResourceTypeId resource_type, Units quantity,
                                                      std::optional<Duration> timeout) {
    lifetimes().refuse_after_exit("ResourceManager.request_resources_async");
    auto future = without_interpreter_lock(
        [&] { return manager.request_resources_async(agent_id, resource_type, quantity, timeout).share(); });
    lifetimes().add_request(future);
    return future;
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

void shut_down_managers_at_exit() {
    main_thread_ident() = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    py::module_::import("atexit").attr("register")(py::cpp_function([] { lifetimes().shut_down_all(); }));
}

}  // namespace pallacorde::python
