#pragma once

// Python objects kept by native owners: a resource manager (its monitor, policy and request callables), a
// composite monitor (its children) and a metrics monitor (its alert callables).
//
// Each reference is a HeldObject registered under its owner, so that the owner's Python type can show the garbage
// collector exactly the references that the owner keeps (visit_holdings), and a cycle through them can be
// collected. Every call into Python code through a held object counts as an entry of its owner while it runs; while
// an owner has entries, the collector is shown none of its references, so a cycle is never freed while one of the
// owner's threads is inside Python code of it. (A thread that is still waiting for the interpreter lock to make
// such a call is not counted: a manager found in a cycle is stopped by its finaliser, which lets such calls end,
// before anything of the cycle is cleared.)
//
// The references are taken and dropped with the interpreter lock held, on whatever thread the library drops
// them; copying the library-side wrappers copies no Python reference.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "conversions/internals_shim.hpp"
#include "host/interpreter_lock.hpp"
#include "pallacorde/monitor.hpp"
#include "pallacorde/scheduling_policy.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde::python {

// What one owner keeps, and how many threads are inside Python code through it. Both are guarded by the interpreter
// lock, so that they stay the same throughout one garbage collection.
struct Holdings {
    std::vector<PyObject*> objects;
    int entries = 0;
};

// Shows the collector the references that `owner` keeps, unless one of its threads is in Python through them.
// Interpreter lock held.
int visit_holdings(const void* owner, visitproc visit, void* arg);

// Forgets which references `owner` keeps, before it is destroyed: a reference that outlives it (a request's
// callback copied into a Python record) must not be shown as one of a later owner at the same address.
// Interpreter lock held.
void forget_holdings(const void* owner);

// A strong reference to a Python object, kept by `owner`. Built with the interpreter lock held; its destruction
// takes the lock, and once the interpreter is closed to the destroying thread leaves the reference to the process's
// end.
class HeldObject {
public:
    HeldObject(const void* owner, pybind11::handle object);
    ~HeldObject();
    HeldObject(const HeldObject&) = delete;
    HeldObject& operator=(const HeldObject&) = delete;

    // A new reference to the object; interpreter lock held.
    pybind11::object get() const { return pybind11::reinterpret_borrow<pybind11::object>(object_); }
    Holdings& holdings() const { return *holdings_; }

private:
    const void* owner_;
    std::shared_ptr<Holdings> holdings_;
    PyObject* object_;
};

// Counts the calling thread as inside Python code through `holdings` (when there are any) for its lifetime, and
// marks it as holding the interpreter lock. Built and destroyed with the interpreter lock held.
class PythonEntry {
public:
    explicit PythonEntry(Holdings* holdings) : holdings_(holdings), held_(true) {
        ++library_calls_into_python();
        if (holdings_) ++holdings_->entries;
    }
    ~PythonEntry() {
        if (holdings_) --holdings_->entries;
        --library_calls_into_python();
    }
    PythonEntry(const PythonEntry&) = delete;
    PythonEntry& operator=(const PythonEntry&) = delete;

private:
    Holdings* holdings_;
    InterpreterLockMark held_;
};

// The holdings through which the calling thread is calling a monitor or policy, for the Python override that it
// reaches (trampolines.hpp) to count itself in; null when there are none.
Holdings* holdings_being_entered();

// A Python callable as a library callback (a std::function of `void(Args...)`) kept by `owner`. Each call takes
// the interpreter lock and passes the arguments converted to Python; an exception the callable raises leaves the
// call as pybind11's error_already_set, which carries it.
template <typename... Args>
class PythonCallback {
public:
    PythonCallback(const void* owner, const pybind11::function& callable)
        : callable_(std::make_shared<const HeldObject>(owner, callable)) {}

    void operator()(Args... args) const {
        with_interpreter_lock([&] {
            PythonEntry entry(&callable_->holdings());
            call_python(callable_->get(), args...);
        });
    }

private:
    std::shared_ptr<const HeldObject> callable_;
};

// The monitor that `monitor` (a Monitor object, or None) holds in Python, as a reference kept by `owner`; empty
// for None. Interpreter lock held.
std::shared_ptr<Monitor> hold_monitor(const void* owner, Monitor* monitor);

// The manager owns its scheduling policy alone; the bridge lets it use one that Python holds as well, kept as a
// reference of the manager.
class PolicyBridge final : public SchedulingPolicy {
public:
    PolicyBridge(const void* owner, SchedulingPolicy& policy);

    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                            const SystemSnapshot& snapshot) const override;
    std::string name() const override;

private:
    SchedulingPolicy& policy_;
    HeldObject object_;
};

// Type setup of a bound class whose C++ object of type `T` keeps references through HeldObject: the collector
// traverses them. Clearing is left to the Python objects of the cycle (functions, instance dictionaries).
template <typename T>
pybind11::custom_type_setup collectable_holder() {
    return pybind11::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            Py_VISIT(Py_TYPE(self));
            if (!internals::holder_constructed(self)) return 0;
            const T* owner = pybind11::handle(self).cast<const T*>();
            return owner ? visit_holdings(owner, visit, arg) : 0;
        };
        type->tp_clear = [](PyObject*) { return 0; };
    });
}

}  // namespace pallacorde::python
