#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/internal/saturating.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

// One resource type: a pool of interchangeable units. Not synchronised.
class Resource {
public:
    Resource(ResourceTypeId id, std::string name, ResourceCategory category, Units total_capacity);

    ResourceTypeId id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    ResourceCategory category() const noexcept { return category_; }
    Units total_capacity() const noexcept { return total_capacity_; }
    Units allocated() const noexcept { return allocated_; }
    // Not clamped at 0: negative when more is allocated than exists. Saturates at the limits of the type, as all
    // unit arithmetic of the library does; inline, as every attempt and release reads it.
    Units available() const noexcept {
        return internal::saturating::sub(total_capacity_, allocated_);
    }

    // Refused (false) when fewer units would exist than are handed out; with nothing handed out any value,
    // also a negative one, is stored.
    bool set_total_capacity(Units new_capacity) noexcept;

    void set_replenish_interval(Duration interval) noexcept { replenish_interval_ = interval; }
    std::optional<Duration> replenish_interval() const noexcept { return replenish_interval_; }
    void set_cost_per_unit(double cost) noexcept { cost_per_unit_ = cost; }
    std::optional<double> cost_per_unit() const noexcept { return cost_per_unit_; }

    void allocate(Units units) noexcept;
    // Returning more than is allocated leaves 0.
    void deallocate(Units units) noexcept;

private:
    ResourceTypeId id_;
    std::string name_;
    ResourceCategory category_;
    Units total_capacity_;
    Units allocated_ = 0;
    std::optional<Duration> replenish_interval_;
    std::optional<double> cost_per_unit_;
};

// One agent: identity, priority, declared maxima and current holdings. Not synchronised.
class Agent {
public:
    Agent(AgentId id, std::string name, int priority);

    AgentId id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    int priority() const noexcept { return priority_; }
    void set_priority(int priority) noexcept { priority_ = priority; }
    AgentState state() const noexcept { return state_; }
    void set_state(AgentState state) noexcept { state_ = state; }

    void declare_max_need(ResourceTypeId resource_type, Units max_qty) { max_needs_[resource_type] = max_qty; }
    const ResourceUnits& max_needs() const noexcept { return max_needs_; }
    const ResourceUnits& current_allocation() const noexcept { return current_allocation_; }
    // Declared maximum minus holding, each 0 when absent; not clamped.
    Units remaining_need(ResourceTypeId resource_type) const;

    void set_model_identifier(std::string model_id) { model_identifier_ = std::move(model_id); }
    const std::string& model_identifier() const noexcept { return model_identifier_; }
    void set_task_description(std::string desc) { task_description_ = std::move(desc); }
    const std::string& task_description() const noexcept { return task_description_; }

    void allocate(ResourceTypeId resource_type, Units units);
    void deallocate(ResourceTypeId resource_type, Units units);

private:
    AgentId id_;
    std::string name_;
    int priority_;
    AgentState state_ = AgentState::Registered;
    std::string model_identifier_;
    std::string task_description_;
    ResourceUnits max_needs_;
    ResourceUnits current_allocation_;
};

}  // namespace pallacorde
