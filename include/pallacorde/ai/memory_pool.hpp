#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/resource.hpp"

namespace pallacorde::ai {

// A memory pool of fixed size, counted in a chosen unit.
class MemoryPool {
public:
    enum class MemoryUnit : int { Bytes = 0, Kilobytes = 1, Megabytes = 2, Tokens = 3, Entries = 4 };

    MemoryPool(std::uint64_t id, std::string name, std::int64_t total_capacity, MemoryUnit unit);

    // Category MemoryPool, capacity = total_capacity, no replenish interval.
    Resource as_resource() const;

    MemoryUnit unit() const noexcept { return unit_; }
    // Display name of the unit ("Bytes", "KB", "MB", "Tokens", "Entries"); "Unknown" for a value
    // outside the enumeration. The reference stays valid for the rest of the process.
    const std::string& unit_name() const;

    void set_eviction_policy(std::string policy_name) { eviction_policy_ = std::move(policy_name); }
    const std::string& eviction_policy() const noexcept { return eviction_policy_; }

    void set_fragmentation_threshold(double threshold) noexcept { fragmentation_threshold_ = threshold; }
    double fragmentation_threshold() const noexcept { return fragmentation_threshold_; }

    std::uint64_t id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }

private:
    std::uint64_t id_;
    std::string name_;
    std::int64_t total_capacity_;
    MemoryUnit unit_;
    std::string eviction_policy_ = "LRU";
    double fragmentation_threshold_ = 0.3;
};

}  // namespace pallacorde::ai
