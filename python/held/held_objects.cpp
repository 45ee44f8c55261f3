// Python objects kept by native owners, and what the garbage collector sees of them: see held_objects.hpp.
#include "held/held_objects.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "pallacorde/internal/noticing_locks.hpp"
#include "conversions/type_casters.hpp"

namespace py = pybind11;

namespace pallacorde::python {

namespace {

// The holdings of every owner that keeps at least one reference; guarded by the interpreter lock.
std::unordered_map<const void*, std::shared_ptr<Holdings>>& all_holdings() {
    static std::unordered_map<const void*, std::shared_ptr<Holdings>> holdings;
    return holdings;
}

std::shared_ptr<Holdings> holdings_of(const void* owner) {
    auto& slot = all_holdings()[owner];
    if (!slot) slot = std::make_shared<Holdings>();
    return slot;
}

thread_local Holdings* entering = nullptr;

// Makes `holdings` those that the calling thread enters through, for its lifetime.
class EnteringThrough {
public:
    explicit EnteringThrough(Holdings& holdings) : previous_(std::exchange(entering, &holdings)) {}
    ~EnteringThrough() { entering = previous_; }
    EnteringThrough(const EnteringThrough&) = delete;
    EnteringThrough& operator=(const EnteringThrough&) = delete;

private:
    Holdings* previous_;
};

// Forwards to a monitor that Python holds; a Python override it reaches counts itself as an entry of the holder.
// A monitor not written in Python may block (console output, its own lock): a call that kept the interpreter lock
// gives notice first, so that it lets go of the lock before it (interpreter_lock.hpp). A Python monitor needs the lock
// anyway, and its Python code lets go of it wherever it waits.
class HeldMonitor final : public Monitor {
public:
    HeldMonitor(const void* owner, Monitor& monitor, py::handle object)
        : monitor_(monitor),
          object_(owner, object),
          written_in_python_(dynamic_cast<py::trampoline_self_life_support*>(&monitor) != nullptr) {}

    void on_event(const MonitorEvent& event) override {
        if (!written_in_python_) internal::notice_blocking();
        EnteringThrough through(object_.holdings());
        monitor_.on_event(event);
    }

    void on_snapshot(const SystemSnapshot& snapshot) override {
        if (!written_in_python_) internal::notice_blocking();
        EnteringThrough through(object_.holdings());
        monitor_.on_snapshot(snapshot);
    }

private:
    Monitor& monitor_;
    HeldObject object_;
    const bool written_in_python_;
};

// The Python object that owns the bound C++ object `native` (which Python handed in), with a new reference.
template <typename T>
py::object python_owner(T* native) {
    return py::cast(native, py::return_value_policy::reference);
}

}  // namespace

Holdings* holdings_being_entered() {
    return entering;
}

int visit_holdings(const void* owner, visitproc visit, void* arg) {
    const auto found = all_holdings().find(owner);
    if (found == all_holdings().end() || found->second->entries > 0) return 0;
    for (PyObject* object : found->second->objects) Py_VISIT(object);
    return 0;
}

void forget_holdings(const void* owner) {
    all_holdings().erase(owner);
}

HeldObject::HeldObject(const void* owner, py::handle object)
    : owner_(owner), holdings_(holdings_of(owner)), object_(object.inc_ref().ptr()) {
    holdings_->objects.push_back(object_);
}

HeldObject::~HeldObject() {
    with_interpreter_lock_in_destructor([this]() noexcept {
        auto& objects = holdings_->objects;
        objects.erase(std::find(objects.begin(), objects.end(), object_));
        if (objects.empty()) {
            const auto found = all_holdings().find(owner_);
            if (found != all_holdings().end() && found->second == holdings_) all_holdings().erase(found);
        }
        Py_DECREF(object_);
    });
}

std::shared_ptr<Monitor> hold_monitor(const void* owner, Monitor* monitor) {
    if (!monitor) return nullptr;
    return std::make_shared<HeldMonitor>(owner, *monitor, python_owner(monitor));
}

PolicyBridge::PolicyBridge(const void* owner, SchedulingPolicy& policy)
    : policy_(policy), object_(owner, python_owner(&policy)) {}

std::vector<ResourceRequest> PolicyBridge::prioritize(const std::vector<ResourceRequest>& requests,
                                                      const SystemSnapshot& snapshot) const {
    EnteringThrough through(object_.holdings());
    return policy_.prioritize(requests, snapshot);
}

std::string PolicyBridge::name() const {
    EnteringThrough through(object_.holdings());
    return policy_.name();
}

}  // namespace pallacorde::python
