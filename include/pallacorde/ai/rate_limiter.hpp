#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/resource.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde::ai {

// A number of API requests per time window, with a burst allowance and per-endpoint limits.
class RateLimiter {
public:
    enum class WindowType : int { PerSecond = 0, PerMinute = 1, PerHour = 2, PerDay = 3 };

    RateLimiter(std::uint64_t id, std::string api_name, std::int64_t requests_per_window, WindowType window);

    // Category ApiRateLimit, capacity = requests + burst (saturating at the int64 limits),
    // replenish interval = window_to_duration().
    Resource as_resource() const;
    // Length of the window; 60 s for a value outside the enumeration.
    Duration window_to_duration() const noexcept;

    WindowType window_type() const noexcept { return window_type_; }
    std::int64_t requests_per_window() const noexcept { return requests_per_window_; }

    void set_burst_allowance(std::int64_t burst_extra) noexcept { burst_allowance_ = burst_extra; }
    std::int64_t burst_allowance() const noexcept { return burst_allowance_; }

    // Inserts the endpoint's limit or replaces it. Sublimits never enter the capacity.
    void add_endpoint_sublimit(std::string endpoint, std::int64_t limit);
    const std::unordered_map<std::string, std::int64_t>& endpoint_sublimits() const noexcept {
        return endpoint_sublimits_;
    }

    std::uint64_t id() const noexcept { return id_; }
    const std::string& api_name() const noexcept { return api_name_; }

private:
    std::uint64_t id_;
    std::string api_name_;
    std::int64_t requests_per_window_;
    WindowType window_type_;
    std::int64_t burst_allowance_ = 0;
    std::unordered_map<std::string, std::int64_t> endpoint_sublimits_;
};

}  // namespace pallacorde::ai
