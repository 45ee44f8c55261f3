/*
 * Provides three monitors: a console one that filters events by verbosity and prints one line per
 * event and one block per snapshot, a metrics one that counts request outcomes and raises
 * utilization and queue-size alerts, and a composite that passes each event and snapshot on to its
 * children. Each keeps its state behind its own mutex. The metrics and composite monitors copy
 * what they need under that mutex and call out only after releasing it, so alert callbacks and
 * child monitors run unlocked. A thread-local list of composites currently delivering stops a
 * composite that reaches itself through its children from recursing.
 */
#include "pallacorde/monitor.hpp"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "library_locks.hpp"
#include "units.hpp"

namespace pallacorde {

namespace {

// Gives each event kind one bit. Kinds numbered 32 or above have no bit, and admits() checks for
// that before shifting.
constexpr std::uint32_t kind_bit(EventType type) noexcept {
    return std::uint32_t{1} << static_cast<int>(type);
}

// Kinds printed at Normal verbosity: agent (de)registration, request outcomes, unsafe states, stalls and delegation
// cycles.
constexpr std::uint32_t kNormalKinds = kind_bit(EventType::AgentRegistered) | kind_bit(EventType::AgentDeregistered) |
                                       kind_bit(EventType::RequestGranted) | kind_bit(EventType::RequestDenied) |
                                       kind_bit(EventType::RequestTimedOut) | kind_bit(EventType::UnsafeStateDetected) |
                                       kind_bit(EventType::AgentStalled) | kind_bit(EventType::AgentStallResolved) |
                                       kind_bit(EventType::AgentResourcesAutoReleased) |
                                       kind_bit(EventType::DelegationCycleDetected);

// Appends nothing for an absent value. For example, agent_id 7 with the label " agent=" adds "
// agent=7".
template <typename Number>
void append_field(std::string& line, const char* label, const std::optional<Number>& value) {
    if (!value) return;
    line += label;
    line += std::to_string(*value);
}

// Percentage of the total that is handed out; 0.0 for a total below 1.
double utilization_percent(Units total, Units available) {
    if (total < 1) return 0.0;
    // For example, a total of 10 with 4 available gives (1 - 0.4) * 100 = 60.0.
    return (1.0 - static_cast<double>(available) / static_cast<double>(total)) * 100.0;
}

std::string one_decimal(double value) {
    char buffer[64];
    // Fixed notation with one digit after the point, so 59.96 prints as "60.0".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

std::string event_line(const MonitorEvent& event) {
    // Fields appear in a fixed order and only when set. "safe=" appears only when a safety result
    // is present, and the message follows " | " only when it is non-empty.
    std::string line = "[Pallacorde] ";
    line += event_type_name(event.type);
    append_field(line, " agent=", event.agent_id);
    append_field(line, " resource=", event.resource_type);
    append_field(line, " request=", event.request_id);
    append_field(line, " qty=", event.quantity);
    if (event.safety_result) line += *event.safety_result ? " safe=true" : " safe=false";
    append_field(line, " target_agent=", event.target_agent_id);
    if (!event.message.empty()) {
        line += " | ";
        line += event.message;
    }
    line += '\n';
    return line;
}

std::string snapshot_block(const SystemSnapshot& snapshot) {
    std::string block = "\n[Pallacorde] === System Snapshot ===\n";
    block += "  Agents: " + std::to_string(snapshot.agents.size()) + "\n";
    block += "  Pending requests: " + std::to_string(snapshot.pending_requests) + "\n";
    block += std::string("  Safe state: ") + (snapshot.is_safe ? "YES" : "NO") + "\n";
    block += "  Resources:\n";
    for (const auto& [resource_type, total] : snapshot.total_resources) {
        // A resource type missing from the available map counts as zero available, so it shows
        // 100.0% utilization.
        const Units available = units_or_zero(snapshot.available_resources, resource_type);
        block += "    [" + std::to_string(resource_type) + "] total=" + std::to_string(total) +
                 " avail=" + std::to_string(available) + " util=" + one_decimal(utilization_percent(total, available)) +
                 "%\n";
    }
    block += "  ========================\n\n";
    return block;
}

}  // namespace

// ---- ConsoleMonitor ----

ConsoleMonitor::ConsoleMonitor(Verbosity verbosity) : verbosity_(verbosity) {}

bool ConsoleMonitor::admits(EventType type) const noexcept {
    switch (verbosity_) {
        case Verbosity::Quiet:
            return false;
        case Verbosity::Normal: {
            // The range check keeps the shift defined for values outside the enumeration.
            const int kind = static_cast<int>(type);
            // Tests the bit for this kind in kNormalKinds.
            return kind >= 0 && kind < 32 && ((kNormalKinds >> kind) & 1U) != 0;
        }
        default:  // Verbose, Debug and values outside the enumeration admit everything
            return true;
    }
}

void ConsoleMonitor::on_event(const MonitorEvent& event) {
    if (!admits(event.type)) return;
    write(event_line(event));
}

void ConsoleMonitor::on_snapshot(const SystemSnapshot& snapshot) {
    if (verbosity_ < Verbosity::Verbose) return;
    const std::string block = snapshot_block(snapshot);
    // The block is built before locking, so the lock covers only the stream calls.
    ExclusiveLock lock(mutex_);
    // Later floating-point output to the stream keeps the notation of the utilization figures.
    std::cout.setf(std::ios::fixed, std::ios::floatfield);
    std::cout.precision(1);
    std::cout.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void ConsoleMonitor::write(const std::string& text) {
    // Events and snapshots share one lock, so their output does not interleave across threads.
    ExclusiveLock lock(mutex_);
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// ---- MetricsMonitor ----

void MetricsMonitor::on_event(const MonitorEvent& event) {
    ExclusiveLock lock(mutex_);
    // Only these five kinds change a counter; every other kind is ignored.
    switch (event.type) {
        case EventType::RequestSubmitted:
            ++metrics_.total_requests;
            break;
        case EventType::RequestGranted:
            ++metrics_.granted_requests;
            break;
        case EventType::RequestDenied:
            ++metrics_.denied_requests;
            break;
        case EventType::RequestTimedOut:
            ++metrics_.timed_out_requests;
            break;
        case EventType::UnsafeStateDetected:
            ++metrics_.unsafe_state_detections;
            break;
        default:
            break;
    }
}

void MetricsMonitor::on_snapshot(const SystemSnapshot& snapshot) {
    double sum = 0.0;
    std::size_t counted = 0;
    for (const auto& [resource_type, total] : snapshot.total_resources) {
        // Types with no capacity are left out of the average rather than counted as 0%.
        if (total <= 0) continue;
        sum += utilization_percent(total, units_or_zero(snapshot.available_resources, resource_type));
        ++counted;
    }
    // The mean over the counted types: 60% and 20% give 40.0. With none counted, the result is
    // 0.0.
    const double utilization = counted == 0 ? 0.0 : sum / static_cast<double>(counted);

    AlertCallback utilization_callback;
    AlertCallback queue_size_callback;
    double utilization_threshold = 0.0;
    std::size_t queue_size_threshold = 0;
    {
        ExclusiveLock lock(mutex_);
        metrics_.resource_utilization_percent = utilization;
        utilization_callback = utilization_callback_;
        queue_size_callback = queue_size_callback_;
        utilization_threshold = utilization_threshold_;
        queue_size_threshold = queue_size_threshold_;
    }

    // The threshold is a fraction compared against a percentage: a threshold of 0.8 alerts above
    // 80%.
    if (utilization_callback && utilization > utilization_threshold * 100.0) {
        utilization_callback("Resource utilization " + std::to_string(utilization) + "% exceeds threshold");
    }
    // Strictly greater: a queue exactly at the threshold raises no alert.
    if (queue_size_callback && snapshot.pending_requests > queue_size_threshold) {
        queue_size_callback("Queue size " + std::to_string(snapshot.pending_requests) + " exceeds threshold " +
                            std::to_string(queue_size_threshold));
    }
}

MetricsMonitor::Metrics MetricsMonitor::get_metrics() const {
    ExclusiveLock lock(mutex_);
    return metrics_;
}

void MetricsMonitor::reset_metrics() {
    ExclusiveLock lock(mutex_);
    metrics_ = Metrics{};
}

void MetricsMonitor::set_utilization_alert_threshold(double threshold, AlertCallback callback) {
    ExclusiveLock lock(mutex_);
    utilization_threshold_ = threshold;
    utilization_callback_.swap(callback);  // the replaced callback is released after the lock
}

void MetricsMonitor::set_queue_size_alert_threshold(std::size_t threshold, AlertCallback callback) {
    ExclusiveLock lock(mutex_);
    queue_size_threshold_ = threshold;
    // As with utilization, the replaced callback is released when this function returns, after the
    // lock.
    queue_size_callback_.swap(callback);
}

// ---- CompositeMonitor ----

void CompositeMonitor::add_monitor(std::shared_ptr<Monitor> monitor) {
    // A null monitor is ignored.
    if (!monitor) return;
    ExclusiveLock lock(mutex_);
    monitors_.push_back(std::move(monitor));
}

std::vector<std::shared_ptr<Monitor>> CompositeMonitor::children() const {
    ExclusiveLock lock(mutex_);
    // Returns a copy, so delivery iterates without the lock and a child may add monitors during
    // delivery.
    return monitors_;
}

namespace {

// Marks a composite as delivering on this thread for the guard's lifetime. A delivery that reaches a composite
// already delivering on the same thread (one that holds itself, directly or through other composites) is skipped,
// so every other monitor of such a loop is told once instead of the loop recursing without end.
class DeliveryGuard {
public:
    explicit DeliveryGuard(const CompositeMonitor* composite)
        : entered_(std::find(delivering().begin(), delivering().end(), composite) == delivering().end()) {
        if (entered_) delivering().push_back(composite);
    }
    DeliveryGuard(const DeliveryGuard&) = delete;
    DeliveryGuard& operator=(const DeliveryGuard&) = delete;
    ~DeliveryGuard() {
        if (entered_) delivering().pop_back();
    }

    bool entered() const noexcept { return entered_; }

private:
    // Innermost last: deliveries nest, so the guards end in the reverse order of their start.
    static std::vector<const CompositeMonitor*>& delivering() {
        thread_local std::vector<const CompositeMonitor*> composites;
        return composites;
    }

    bool entered_;
};

}  // namespace

// A composite already delivering on this thread drops the nested delivery. Otherwise each child
// receives the event in the order it was added.
void CompositeMonitor::on_event(const MonitorEvent& event) {
    const DeliveryGuard guard(this);
    if (!guard.entered()) return;
    for (const auto& child : children()) child->on_event(event);
}

void CompositeMonitor::on_snapshot(const SystemSnapshot& snapshot) {
    const DeliveryGuard guard(this);
    if (!guard.entered()) return;
    for (const auto& child : children()) child->on_snapshot(snapshot);
}

}  // namespace pallacorde
