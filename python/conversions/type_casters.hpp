#pragma once

// The one set of value conversions shared by every binding source of _pallacorde.
//
// Every python/bind_*.cpp must include this header (directly or through bindings.hpp) before it
// binds anything: pybind11 picks a type's conversion when it is first used in a translation
// unit, so all of them must see the same casters.
//
// Besides pybind11's standard-library, chrono and functional conversions, it narrows the
// chrono conversion of the library's `Duration` and `TimePoint`: a datetime.timedelta or a
// float of seconds (never an int) whose nanosecond count does not fit in signed 64 bits, and a
// float that is not finite, are refused like any other value that does not convert (TypeError)
// instead of overflowing. It refuses, for every class and enumeration that the module binds, an object whose
// __init__ never ran (constructed_instances.hpp). It also holds the Python names under which signatures show the
// monitor and policy arguments.

#include <pybind11/chrono.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "conversions/constructed_instances.hpp"
#include "conversions/internals_shim.hpp"
#include "pallacorde/ai/memory_pool.hpp"
#include "pallacorde/ai/rate_limiter.hpp"
#include "pallacorde/ai/token_budget.hpp"
#include "pallacorde/ai/tool_slot.hpp"
#include "pallacorde/delegation_tracker.hpp"
#include "pallacorde/demand_estimator.hpp"
#include "pallacorde/monitor.hpp"
#include "pallacorde/progress_tracker.hpp"
#include "pallacorde/resource.hpp"
#include "pallacorde/resource_manager.hpp"
#include "pallacorde/safety_checker.hpp"
#include "pallacorde/scheduling_policy.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde::python {

class FutureRequestStatus;

template <typename T, typename... Listed>
constexpr bool one_of = (std::is_same_v<T, Listed> || ...);

// Every class and enumeration that the module binds. A class bound without being listed here is found by the
// tests, which walk the module.
template <typename T>
constexpr bool bound_by_module =
    one_of<T, RequestStatus, AgentState, ResourceCategory, DemandMode, DelegationCycleAction, EventType,
           ConsoleMonitor::Verbosity, ProgressConfig, DelegationConfig, AdaptiveConfig, Config, SafetyCheckInput,
           SafetyCheckResult, MonitorEvent, SystemSnapshot, AgentAllocationSnapshot, DelegationInfo, DelegationResult,
           ProbabilisticSafetyResult, UsageStats, ProgressRecord, ResourceRequest, MetricsMonitor::Metrics, Resource,
           Agent, FutureRequestStatus, ResourceManager, Monitor, ConsoleMonitor, MetricsMonitor, CompositeMonitor,
           SchedulingPolicy, FifoPolicy, PriorityPolicy, ShortestNeedPolicy, DeadlinePolicy, FairnessPolicy,
           SafetyChecker, DemandEstimator, ai::TokenBudget, ai::RateLimiter, ai::RateLimiter::WindowType, ai::ToolSlot,
           ai::ToolSlot::AccessMode, ai::MemoryPool, ai::MemoryPool::MemoryUnit>;

// True when `src` is a timedelta or a float whose nanosecond count fits in signed 64 bits, or
// when `src` is of any other type (which pybind11's chrono conversion then refuses itself).
// datetime's C API was imported with the module (internals::import_datetime_everywhere).
inline bool duration_in_range(pybind11::handle src) {
    constexpr std::int64_t max_ns = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min_ns = std::numeric_limits<std::int64_t>::min();
    if (PyDelta_Check(src.ptr())) {
        // A timedelta holds at most 999999999 days; bound the days first so the
        // microsecond total below cannot overflow.
        constexpr std::int64_t us_per_day = 86'400'000'000;
        const std::int64_t days = PyDateTime_DELTA_GET_DAYS(src.ptr());
        if (days > max_ns / 1000 / us_per_day + 1 || days < min_ns / 1000 / us_per_day - 1) {
            return false;
        }
        const std::int64_t total_us = days * us_per_day +
                                      std::int64_t{PyDateTime_DELTA_GET_SECONDS(src.ptr())} * 1'000'000 +
                                      PyDateTime_DELTA_GET_MICROSECONDS(src.ptr());
        return total_us <= max_ns / 1000 && total_us >= min_ns / 1000;
    }
    if (PyFloat_Check(src.ptr())) {
        // The same product that the conversion truncates; NaN fails both comparisons.
        constexpr double two_to_the_63 = 9223372036854775808.0;
        const double ns = PyFloat_AS_DOUBLE(src.ptr()) * 1e9;
        return ns >= -two_to_the_63 && ns < two_to_the_63;
    }
    return true;
}

// pybind11's chrono conversion of `T`, refusing values out of the nanosecond range.
template <typename T>
class bounded_duration_caster : public internals::chrono_caster<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        return duration_in_range(src) && internals::chrono_caster<T>::load(src, convert);
    }
};

}  // namespace pallacorde::python

namespace pybind11::detail {

// The module's own classes and enumerations load only constructed objects. pybind11's conversion of enumerations is
// switched off for them so that this one applies; constructed_only_caster keeps it underneath.
template <typename T>
struct type_caster_enum_type_enabled<T, enable_if_t<pallacorde::python::bound_by_module<T>>> : std::false_type {};

template <typename T>
class type_caster<T, enable_if_t<pallacorde::python::bound_by_module<T>>>
    : public pallacorde::python::constructed_only_caster<T> {};

template <>
class type_caster<pallacorde::Duration> : public pallacorde::python::bounded_duration_caster<pallacorde::Duration> {};

template <>
class type_caster<pallacorde::TimePoint> : public pallacorde::python::bounded_duration_caster<pallacorde::TimePoint> {};

// pybind11 writes a class's Python name into a signature when the method is registered. The resource manager's
// methods that take a monitor or a policy are registered before the classes Monitor and SchedulingPolicy (their
// groups come later), so these conversions, pybind11's own otherwise, carry the Python names themselves.
template <>
class type_caster<pallacorde::Monitor> : public pallacorde::python::constructed_only_caster<pallacorde::Monitor> {
public:
    static constexpr auto name = const_name("_pallacorde.Monitor");
};

template <>
class type_caster<pallacorde::SchedulingPolicy>
    : public pallacorde::python::constructed_only_caster<pallacorde::SchedulingPolicy> {
public:
    static constexpr auto name = const_name("_pallacorde.SchedulingPolicy");
};

}  // namespace pybind11::detail
