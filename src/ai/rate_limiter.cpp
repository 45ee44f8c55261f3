/*
 * Describes an API rate limit as a Resource whose capacity is the per-window request count plus
 * the burst allowance, replenished once per window. The window enum picks the window's length from
 * a fixed table, falling back to one minute. Endpoint sublimits are stored on the limiter but are
 * not part of the Resource that as_resource builds.
 */
#include "pallacorde/ai/rate_limiter.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "../saturating.hpp"

namespace pallacorde::ai {

namespace {

// Indexed by the window enum's value, in order: one second, one minute, one hour, one day.
constexpr std::array<Duration, 4> window_lengths{std::chrono::seconds(1), std::chrono::minutes(1),
                                                 std::chrono::hours(1), std::chrono::hours(24)};
constexpr Duration fallback_window_length = std::chrono::minutes(1);

}  // namespace

RateLimiter::RateLimiter(std::uint64_t id, std::string api_name, std::int64_t requests_per_window, WindowType window)
    : id_(id), api_name_(std::move(api_name)), requests_per_window_(requests_per_window), window_type_(window) {}

Resource RateLimiter::as_resource() const {
    Resource resource(id_, api_name_, ResourceCategory::ApiRateLimit,
                      saturating::add(requests_per_window_, burst_allowance_));
    resource.set_replenish_interval(window_to_duration());
    return resource;
}

Duration RateLimiter::window_to_duration() const noexcept {
    // Read as unsigned, so negative values fall outside the table too.
    const auto index = static_cast<unsigned>(static_cast<int>(window_type_));
    return index < window_lengths.size() ? window_lengths[index] : fallback_window_length;
}

void RateLimiter::add_endpoint_sublimit(std::string endpoint, std::int64_t limit) {
    // A later sublimit for the same endpoint replaces the earlier one instead of being ignored.
    endpoint_sublimits_.insert_or_assign(std::move(endpoint), limit);
}

}  // namespace pallacorde::ai
