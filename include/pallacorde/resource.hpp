#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace pallacorde {

enum class ResourceCategory : int {
    ApiRateLimit = 0,
    TokenBudget = 1,
    ToolSlot = 2,
    MemoryPool = 3,
    DatabaseConn = 4,
    GpuCompute = 5,
    FileHandle = 6,
    NetworkSocket = 7,
    Custom = 8,
};

enum class AgentState : int { Registered = 0, Active = 1, Waiting = 2, Releasing = 3, Deregistered = 4 };

// One resource type: a pool of interchangeable units. Not synchronised.
class Resource {
public:
    Resource(std::uint64_t id, std::string name, ResourceCategory category, std::int64_t total_capacity);

    std::uint64_t id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    ResourceCategory category() const noexcept { return category_; }
    std::int64_t total_capacity() const noexcept { return total_capacity_; }
    std::int64_t allocated() const noexcept { return allocated_; }
    // Not clamped at 0: negative when more is allocated than exists. Saturates at the limits of the type, as all
    // unit arithmetic of the library does; inline, as every attempt and release reads it.
    std::int64_t available() const noexcept {
        std::int64_t left = 0;
        if (!__builtin_sub_overflow(total_capacity_, allocated_, &left)) return left;
        return allocated_ < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }

    // Refused (false) when fewer units would exist than are handed out; with nothing handed out any value,
    // also a negative one, is stored.
    bool set_total_capacity(std::int64_t new_capacity) noexcept;

    void set_replenish_interval(std::chrono::nanoseconds interval) noexcept { replenish_interval_ = interval; }
    std::optional<std::chrono::nanoseconds> replenish_interval() const noexcept { return replenish_interval_; }
    void set_cost_per_unit(double cost) noexcept { cost_per_unit_ = cost; }
    std::optional<double> cost_per_unit() const noexcept { return cost_per_unit_; }

    void allocate(std::int64_t units) noexcept;
    // Returning more than is allocated leaves 0.
    void deallocate(std::int64_t units) noexcept;

private:
    std::uint64_t id_;
    std::string name_;
    ResourceCategory category_;
    std::int64_t total_capacity_;
    std::int64_t allocated_ = 0;
    std::optional<std::chrono::nanoseconds> replenish_interval_;
    std::optional<double> cost_per_unit_;
};

// One agent: identity, priority, declared maxima and current holdings. Not synchronised.
class Agent {
public:
    using UnitsByResource = std::unordered_map<std::uint64_t, std::int64_t>;

    Agent(std::uint64_t id, std::string name, int priority);

    std::uint64_t id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    int priority() const noexcept { return priority_; }
    void set_priority(int priority) noexcept { priority_ = priority; }
    AgentState state() const noexcept { return state_; }
    void set_state(AgentState state) noexcept { state_ = state; }

    void declare_max_need(std::uint64_t resource_type, std::int64_t max_qty) { max_needs_[resource_type] = max_qty; }
    const UnitsByResource& max_needs() const noexcept { return max_needs_; }
    const UnitsByResource& current_allocation() const noexcept { return current_allocation_; }
    // Declared maximum minus holding, each 0 when absent; not clamped.
    std::int64_t remaining_need(std::uint64_t resource_type) const;

    void set_model_identifier(std::string model_id) { model_identifier_ = std::move(model_id); }
    const std::string& model_identifier() const noexcept { return model_identifier_; }
    void set_task_description(std::string desc) { task_description_ = std::move(desc); }
    const std::string& task_description() const noexcept { return task_description_; }

    void allocate(std::uint64_t resource_type, std::int64_t units);
    void deallocate(std::uint64_t resource_type, std::int64_t units);

private:
    std::uint64_t id_;
    std::string name_;
    int priority_;
    AgentState state_ = AgentState::Registered;
    std::string model_identifier_;
    std::string task_description_;
    UnitsByResource max_needs_;
    UnitsByResource current_allocation_;
};

}  // namespace pallacorde
