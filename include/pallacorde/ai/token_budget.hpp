#pragma once

#include <cstdint>
#include <string>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/resource.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde::ai {

// A number of tokens per time window.
class TokenBudget {
public:
    TokenBudget(std::uint64_t id, std::string name, std::int64_t total_tokens_per_window, Duration window_duration);

    // Category TokenBudget, capacity = tokens per window, replenish interval = the window.
    Resource as_resource() const;

    std::int64_t total_tokens_per_window() const noexcept { return total_tokens_per_window_; }
    Duration window_duration() const noexcept { return window_duration_; }
    // Tokens per second; 0 for a zero or negative window.
    double tokens_per_second_rate() const noexcept;

    void set_input_output_ratio(double input_fraction) noexcept { input_output_ratio_ = input_fraction; }
    double input_output_ratio() const noexcept { return input_output_ratio_; }

    std::uint64_t id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }

private:
    std::uint64_t id_;
    std::string name_;
    std::int64_t total_tokens_per_window_;
    Duration window_duration_;
    double input_output_ratio_ = 0.5;
};

}  // namespace pallacorde::ai
