#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/internal/noticing_locks.hpp"
#include "pallacorde/internal/thread_annotations.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

// Observer of events and snapshots. Implementations must accept concurrent calls.
class Monitor {
public:
    virtual ~Monitor() = default;
    virtual void on_event(const MonitorEvent& event) = 0;
    virtual void on_snapshot(const SystemSnapshot& snapshot) = 0;
};

// Receives the text of an alert; an empty callback disables the alert.
using AlertCallback = std::function<void(const std::string&)>;

// Prints admitted events as one line each, and snapshots as one block, on standard output.
class ConsoleMonitor : public Monitor {
public:
    enum class Verbosity : int { Quiet = 0, Normal = 1, Verbose = 2, Debug = 3 };

    explicit ConsoleMonitor(Verbosity verbosity);

    void on_event(const MonitorEvent& event) override;
    void on_snapshot(const SystemSnapshot& snapshot) override;

private:
    bool admits(EventType type) const noexcept;
    // Writes one line to standard output, whole, under the mutex.
    void write(const std::string& text);

    const Verbosity verbosity_;
    // Held while a line or block goes to standard output, so that concurrent events never interleave in one.
    internal::Mutex mutex_;
};

// Counts request outcomes and computes the mean utilization of the last snapshot; alerts above thresholds.
class MetricsMonitor : public Monitor {
public:
    using AlertCallback = pallacorde::AlertCallback;

    struct Metrics {
        std::uint64_t total_requests = 0;
        std::uint64_t granted_requests = 0;
        std::uint64_t denied_requests = 0;
        std::uint64_t timed_out_requests = 0;
        double average_wait_time_ms = 0.0;
        double safety_check_avg_duration_us = 0.0;
        std::uint64_t unsafe_state_detections = 0;
        double resource_utilization_percent = 0.0;
    };

    MetricsMonitor() = default;

    void on_event(const MonitorEvent& event) override;
    // Alert callbacks run on the caller's thread after the monitor's mutex is released.
    void on_snapshot(const SystemSnapshot& snapshot) override;

    Metrics get_metrics() const;
    void reset_metrics();
    // `threshold` is a fraction: the alert fires when utilization exceeds threshold * 100 percent.
    void set_utilization_alert_threshold(double threshold, AlertCallback callback);
    // The alert fires when a snapshot's pending-request count exceeds `threshold`.
    void set_queue_size_alert_threshold(std::size_t threshold, AlertCallback callback);

private:
    // Gives notice before blocking: on_snapshot copies the alert callbacks under it, and a copy may wait for a lock
    // (an embedding interpreter's) that a thread delivering an event keeps until it gives notice.
    mutable internal::NoticingMutex mutex_;
    Metrics metrics_ PALLACORDE_GUARDED_BY(mutex_);
    double utilization_threshold_ PALLACORDE_GUARDED_BY(mutex_) = 1.1;
    AlertCallback utilization_callback_ PALLACORDE_GUARDED_BY(mutex_);
    std::size_t queue_size_threshold_ PALLACORDE_GUARDED_BY(mutex_) = 0;
    AlertCallback queue_size_callback_ PALLACORDE_GUARDED_BY(mutex_);
};

// Forwards every event and snapshot to its children, in the order they were added.
class CompositeMonitor : public Monitor {
public:
    CompositeMonitor() = default;

    // An empty pointer adds nothing; a monitor added twice receives everything twice.
    void add_monitor(std::shared_ptr<Monitor> monitor);

    // A child that throws stops the delivery: the children after it do not receive the record. A delivery that
    // reaches a composite already delivering on the same thread (a composite that holds itself, directly or
    // through others) skips it, so every other monitor of the loop receives the record once.
    void on_event(const MonitorEvent& event) override;
    void on_snapshot(const SystemSnapshot& snapshot) override;

private:
    std::vector<std::shared_ptr<Monitor>> children() const PALLACORDE_EXCLUDES(mutex_);

    mutable internal::Mutex mutex_;
    std::vector<std::shared_ptr<Monitor>> monitors_ PALLACORDE_GUARDED_BY(mutex_);
};

}  // namespace pallacorde
