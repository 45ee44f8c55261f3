// Resource manager against a plain model: seeded random operation sequences (registrations, every request form,
// releases, capacity and claim changes, deregistrations, monitor and policy swaps, queue passes) run on the manager
// and on a model written here with the Banker's test in its plainest form; every status, exception, verdict, reason
// text, event and holding must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "pallacorde/exceptions.hpp"
#include "resource_manager_fixture.hpp"

namespace pallacorde {
namespace {

using testing::describe;
using testing::kBound;
using testing::RecordingMonitor;
using Strings = std::vector<std::string>;

Units sat_add(Units a, Units b) {
    Units sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<Units>::max() : std::numeric_limits<Units>::min();
}
Units sat_sub(Units a, Units b) {
    Units difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<Units>::max() : std::numeric_limits<Units>::min();
}
Units units_of(const ResourceUnits& units, ResourceTypeId type) {
    const auto it = units.find(type);
    return it == units.end() ? 0 : it->second;
}

// The registries as plain maps, with the Banker's test in its plainest form.
struct Model {
    struct Type {
        Units capacity = 0;
        Units allocated = 0;
    };
    struct Member {
        std::string name;
        int priority = PRIORITY_NORMAL;
        ResourceUnits max_need;
        ResourceUnits held;
    };
    struct Queued {
        AgentId agent;
        ResourceTypeId type;
        Units quantity;
    };

    std::map<ResourceTypeId, Type> types;
    std::map<AgentId, Member> agents;
    // The agents in the order the safety test lists them: the manager keeps them in a hash map that sees exactly
    // these insertions and erasures, so one with the same history yields them in the same order.
    std::unordered_map<AgentId, char> listing;
    std::map<RequestId, Queued> queued;
    AgentId next_agent = 1;

    struct Verdict {
        bool safe;
        std::string reason;
    };

    // The test of the state after `grants` (agent, type, quantity) are applied.
    Verdict check(const std::vector<std::pair<AgentId, ResourceUnits>>& grants) const {
        std::vector<AgentId> order;
        for (const auto& [id, unused] : listing) order.push_back(id);
        if (order.empty()) return {true, "No agents in the system"};
        std::map<ResourceTypeId, Units> work;
        for (const auto& [id, type] : types) work[id] = type.capacity - type.allocated;
        std::map<AgentId, std::map<ResourceTypeId, Units>> need;
        std::map<AgentId, std::map<ResourceTypeId, Units>> held;
        for (const AgentId id : order) {
            for (const auto& [type, unused] : types) {
                held[id][type] = units_of(agents.at(id).held, type);
                need[id][type] = sat_sub(units_of(agents.at(id).max_need, type), held[id][type]);
            }
        }
        for (const auto& [agent, units] : grants) {
            for (const auto& [type, quantity] : units) {
                work[type] = sat_sub(work[type], quantity);
                held[agent][type] = sat_add(held[agent][type], quantity);
                need[agent][type] = sat_sub(need[agent][type], quantity);
            }
        }
        std::map<AgentId, bool> finished;
        for (std::size_t pass = 0; pass < order.size(); ++pass) {
            bool progress = false;
            for (const AgentId id : order) {
                if (finished[id]) continue;
                const bool fits = std::all_of(types.begin(), types.end(), [&](const auto& type) {
                    return need[id][type.first] <= work[type.first];
                });
                if (!fits) continue;
                for (auto& [type, units] : work) units = sat_add(units, held[id][type]);
                finished[id] = true;
                progress = true;
            }
            if (!progress) break;
        }
        std::string stuck;
        for (const AgentId id : order) {
            if (finished[id]) continue;
            stuck += (stuck.empty() ? "" : ", ") + std::to_string(id);
        }
        if (stuck.empty()) return {true, "Safe state found"};
        return {false, "Unsafe state: agents [" + stuck + "] cannot complete with available resources"};
    }

    Units available(ResourceTypeId type) const { return types.at(type).capacity - types.at(type).allocated; }
    void give(AgentId agent, ResourceTypeId type, Units quantity) {
        types.at(type).allocated += quantity;
        agents.at(agent).held[type] += quantity;
    }
    // Takes up to `quantity` from the agent's holding and gives it back to the type when registered.
    void take_back(AgentId agent, ResourceTypeId type, Units quantity) {
        auto& held = agents.at(agent).held;
        const auto it = held.find(type);
        if (it == held.end()) return;
        const Units returned = std::min(quantity, it->second);
        it->second -= quantity;
        if (it->second <= 0) held.erase(it);
        const auto registered = types.find(type);
        if (registered != types.end()) {
            registered->second.allocated =
                returned >= registered->second.allocated ? 0 : registered->second.allocated - returned;
        }
    }
};

// Records the order that each grant pass chose, then applies FIFO or priority order.
class OrderRecordingPolicy : public SchedulingPolicy {
public:
    explicit OrderRecordingPolicy(bool by_priority) : by_priority_(by_priority) {}
    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                            const SystemSnapshot& snapshot) const override {
        auto ordered = by_priority_ ? PriorityPolicy().prioritize(requests, snapshot)
                                    : FifoPolicy().prioritize(requests, snapshot);
        std::lock_guard lock(mutex_);
        if (passes_++ == 0) {
            for (const auto& request : ordered) first_order_.push_back(request.id);
        }
        cv_.notify_all();
        return ordered;
    }
    std::string name() const override { return "OrderRecording"; }
    std::optional<std::vector<RequestId>> first_order() const {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, kBound, [&] { return passes_ > 0; })) return std::nullopt;
        return first_order_;
    }

private:
    bool by_priority_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable std::size_t passes_ = 0;
    mutable std::vector<RequestId> first_order_;
};

class Differential {
public:
    explicit Differential(std::uint32_t seed) : random_(seed), monitor_(std::make_shared<RecordingMonitor>()) {
        manager_.set_monitor(monitor_);
    }

    void run(int steps) {
        for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            monitor_->clear();
            expected_.clear();
            const int choice = pick(0, 99);
            if (choice < 6) {
                register_resource();
            } else if (choice < 14) {
                register_agent();
            } else if (choice < 16) {
                deregister_agent();
            } else if (choice < 19) {
                adjust_capacity();
            } else if (choice < 23) {
                update_claim();
            } else if (choice < 24) {
                unregister_resource();
            } else if (choice < 50) {
                request();
            } else if (choice < 56) {
                batch();
            } else if (choice < 60) {
                adaptive();
            } else if (choice < 78) {
                release();
            } else if (choice < 82) {
                release_all();
            } else if (choice < 85) {
                swap_monitor();
            } else if (choice < 92) {
                queue_pass();
            } else {
                EXPECT_EQ(manager_.is_safe(), model_.check({}).safe);
                EXPECT_EQ(manager_.get_snapshot().is_safe, model_.check({}).safe);
            }
            if (monitored_) {
                EXPECT_EQ(monitor_->described(), expected_);
            } else {
                EXPECT_TRUE(monitor_->events().empty());
            }
            compare_holdings();
        }
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int percent) { return pick(0, 99) < percent; }
    // A unit count: mostly small, at times near the int64 limit, where the test's arithmetic saturates.
    Units units(Units small_limit) {
        if (chance(3)) return std::numeric_limits<Units>::max() - pick(0, 3);
        if (chance(3)) return (Units{1} << 62) + pick(0, 3);
        return pick(0, static_cast<int>(small_limit));
    }
    template <typename Map>
    std::optional<typename Map::key_type> any_key(const Map& map, int unknown_percent = 5) {
        if (map.empty() || chance(unknown_percent)) return std::nullopt;
        auto it = map.begin();
        std::advance(it, pick(0, static_cast<int>(map.size()) - 1));
        return it->first;
    }
    AgentId agent_or_unknown() { return any_key(model_.agents).value_or(999); }
    ResourceTypeId type_or_unknown() { return any_key(model_.types).value_or(77); }
    void expect(std::string text) {
        if (monitored_) expected_.push_back(std::move(text));
    }
    static std::string fields(AgentId a, ResourceTypeId r, Units q) {
        return " a=" + std::to_string(a) + " r=" + std::to_string(r) + " q=" + std::to_string(q);
    }

    void register_resource() {
        const ResourceTypeId id = static_cast<ResourceTypeId>(pick(1, 6));
        const Units capacity = units(12);
        manager_.register_resource(Resource(id, "r", ResourceCategory::Custom, capacity));
        model_.types.try_emplace(id, Model::Type{capacity, 0});
        expect("ResourceRegistered 'Resource registered' r=" + std::to_string(id));
    }
    void unregister_resource() {
        const ResourceTypeId id = type_or_unknown();
        const auto it = model_.types.find(id);
        const bool removable = it != model_.types.end() && it->second.allocated <= 0;
        EXPECT_EQ(manager_.unregister_resource(id), removable);
        if (removable) model_.types.erase(it);
    }
    void adjust_capacity() {
        const ResourceTypeId id = type_or_unknown();
        const Units capacity = units(12);
        const auto it = model_.types.find(id);
        const bool changes = it != model_.types.end() && !(it->second.allocated > 0 && capacity < it->second.allocated);
        EXPECT_EQ(manager_.adjust_resource_capacity(id, capacity), changes);
        if (!changes) return;
        it->second.capacity = capacity;
        expect("ResourceCapacityChanged 'Capacity adjusted' r=" + std::to_string(id) +
               " q=" + std::to_string(capacity));
    }
    void register_agent() {
        Agent agent(0, "agent" + std::to_string(model_.next_agent), pick(0, 2) * 50);
        Model::Member member{agent.name(), agent.priority(), {}, {}};
        for (ResourceTypeId type = 1; type <= 6; ++type) {
            if (!chance(50)) continue;
            const Units max = units(8);
            agent.declare_max_need(type, max);
            member.max_need[type] = max;
        }
        const AgentId id = manager_.register_agent(agent);
        EXPECT_EQ(id, model_.next_agent);
        model_.next_agent = id + 1;
        model_.agents[id] = member;
        model_.listing[id] = 0;
        expect("AgentRegistered 'Agent registered: " + member.name + "' a=" + std::to_string(id));
    }
    void deregister_agent() {
        const AgentId id = agent_or_unknown();
        const auto it = model_.agents.find(id);
        EXPECT_EQ(manager_.deregister_agent(id), it != model_.agents.end());
        if (it == model_.agents.end()) return;
        for (const auto& [type, held] : ResourceUnits(it->second.held)) model_.take_back(id, type, held);
        expect("AgentDeregistered 'Agent deregistered: " + it->second.name + "' a=" + std::to_string(id));
        model_.agents.erase(it);
        model_.listing.erase(id);
        std::erase_if(model_.queued, [&](const auto& entry) {
            if (entry.second.agent != id) return false;
            expected_told_[entry.first] = RequestStatus::Cancelled;
            return true;
        });
    }
    void update_claim() {
        const AgentId id = agent_or_unknown();
        const ResourceTypeId type = static_cast<ResourceTypeId>(pick(1, 6));
        const Units max = units(8);
        const auto it = model_.agents.find(id);
        const bool changes = it != model_.agents.end() && max >= units_of(it->second.held, type);
        EXPECT_EQ(manager_.update_agent_max_claim(id, type, max), changes);
        if (changes) it->second.max_need[type] = max;
    }

    void request() {
        const AgentId agent = agent_or_unknown();
        const ResourceTypeId type = type_or_unknown();
        const Units quantity = units(5);
        const auto member = model_.agents.find(agent);
        const auto resource = model_.types.find(type);
        std::optional<RequestStatus> status;
        std::string thrown;
        try {
            status = manager_.request_resources(agent, type, quantity, Duration(0));
        } catch (const AgentNotFoundException&) {
            thrown = "agent";
        } catch (const ResourceNotFoundException&) {
            thrown = "type";
        } catch (const MaxClaimExceededException&) {
            thrown = "claim";
        } catch (const ResourceCapacityExceededException&) {
            thrown = "capacity";
        }
        std::string expected_throw;
        if (member == model_.agents.end()) {
            expected_throw = "agent";
        } else if (resource == model_.types.end()) {
            expected_throw = "type";
        } else if (exceeds_claim(member->second, type, quantity)) {
            expected_throw = "claim";
        } else if (resource->second.capacity < quantity) {
            expected_throw = "capacity";
        }
        ASSERT_EQ(thrown, expected_throw);
        if (!thrown.empty()) return;
        expect("RequestSubmitted 'Request submitted'" + fields(agent, type, quantity));
        RequestStatus expected_status = RequestStatus::TimedOut;
        if (model_.available(type) >= quantity) {
            const auto verdict = model_.check({{agent, {{type, quantity}}}});
            expect("SafetyCheckPerformed '" + verdict.reason + "'" + fields(agent, type, quantity) +
                   (verdict.safe ? " s=1" : " s=0"));
            if (verdict.safe) {
                expected_status = RequestStatus::Granted;
                model_.give(agent, type, quantity);
                expect("RequestGranted 'Granted immediately'" + fields(agent, type, quantity));
            } else {
                expect("UnsafeStateDetected 'Would create unsafe state' a=" + std::to_string(agent) +
                       " r=" + std::to_string(type));
            }
        }
        if (expected_status == RequestStatus::TimedOut) {
            expect("RequestTimedOut 'Request timed out'" + fields(agent, type, quantity));
        }
        EXPECT_EQ(status, expected_status);
    }

    // Holdings and quantities are never negative here, so the exact sum overflows only upwards.
    static bool exceeds_claim(const Model::Member& member, ResourceTypeId type, Units quantity) {
        if (!member.max_need.contains(type)) return false;
        Units sum = 0;
        return __builtin_add_overflow(units_of(member.held, type), quantity, &sum) || sum > member.max_need.at(type);
    }

    void batch() {
        const AgentId agent = agent_or_unknown();
        ResourceUnits requests;
        for (int i = pick(0, 2); i > 0; --i) requests[type_or_unknown()] = units(4);
        std::optional<RequestStatus> status;
        std::string thrown;
        try {
            status = manager_.request_resources_batch(agent, requests, Duration(0));
        } catch (const AgentNotFoundException&) {
            thrown = "agent";
        } catch (const ResourceNotFoundException&) {
            thrown = "type";
        }
        const bool known_types = std::all_of(requests.begin(), requests.end(),
                                             [&](const auto& entry) { return model_.types.contains(entry.first); });
        ASSERT_EQ(thrown, !model_.agents.contains(agent) ? "agent" : !known_types ? "type" : "");
        if (!thrown.empty()) return;
        const bool available = std::all_of(requests.begin(), requests.end(), [&](const auto& entry) {
            return model_.available(entry.first) >= entry.second;
        });
        RequestStatus expected_status = RequestStatus::TimedOut;
        if (available) {
            expected_status = model_.check({{agent, requests}}).safe ? RequestStatus::Granted : RequestStatus::Denied;
        }
        EXPECT_EQ(status, expected_status);
        const std::string a = " a=" + std::to_string(agent);
        if (expected_status == RequestStatus::Granted) {
            for (const auto& [type, quantity] : requests) model_.give(agent, type, quantity);
            expect("RequestGranted 'Batch granted'" + a);
        } else if (expected_status == RequestStatus::Denied) {
            expect("RequestDenied 'Batch unsafe and no processor running'" + a);
        } else {
            expect("RequestTimedOut 'Batch request timed out'" + a);
        }
    }

    // Grants on estimates, which may leave the state unsafe; the model takes over what the manager did.
    void adaptive() {
        const auto agent = any_key(model_.agents, 0);
        const auto type = any_key(model_.types, 0);
        if (!agent || !type) return;
        if (chance(30)) manager_.set_agent_demand_mode(*agent, chance(50) ? DemandMode::Adaptive : DemandMode::Static);
        try {
            manager_.request_resources_adaptive(*agent, *type, units(4), Duration(0));
        } catch (const InvalidRequestException&) {
        }
        const ResourceUnits held = manager_.get_agent(*agent)->current_allocation();
        if (held.contains(*type))
            model_.give(*agent, *type, held.at(*type) - units_of(model_.agents.at(*agent).held, *type));
        monitored_events_dropped();
    }

    void release() {
        const AgentId agent = agent_or_unknown();
        const ResourceTypeId type = type_or_unknown();
        const Units quantity = pick(0, 4);
        std::string thrown;
        try {
            manager_.release_resources(agent, type, quantity);
        } catch (const AgentNotFoundException&) {
            thrown = "agent";
        } catch (const ResourceNotFoundException&) {
            thrown = "type";
        }
        ASSERT_EQ(thrown, !model_.agents.contains(agent) ? "agent" : !model_.types.contains(type) ? "type" : "");
        if (!thrown.empty()) return;
        model_.take_back(agent, type, quantity);
        expect("ResourcesReleased 'Resources released'" + fields(agent, type, quantity));
    }

    void release_all() {
        const AgentId agent = agent_or_unknown();
        const auto member = model_.agents.find(agent);
        if (chance(50)) {
            const ResourceTypeId type = static_cast<ResourceTypeId>(pick(1, 6));
            manager_.release_all_resources(agent, type);
            if (member == model_.agents.end() || !member->second.held.contains(type)) return;
            const Units amount = member->second.held.at(type);
            model_.take_back(agent, type, amount);
            expect("ResourcesReleased 'All resources released for type'" + fields(agent, type, amount));
            return;
        }
        manager_.release_all_resources(agent);
        if (member == model_.agents.end()) return;
        for (const auto& [type, held] : ResourceUnits(member->second.held)) model_.take_back(agent, type, held);
        expect("ResourcesReleased 'All resources released' a=" + std::to_string(agent));
    }

    void swap_monitor() {
        monitored_ = !monitored_;
        manager_.set_monitor(monitored_ ? monitor_ : nullptr);
    }
    void monitored_events_dropped() {
        monitor_->clear();
        expected_.clear();
    }

    // Queues a few requests and lets the queue-processing thread run one pass (or more, which grant nothing new).
    void queue_pass() {
        auto policy = std::make_unique<OrderRecordingPolicy>(chance(50));
        const OrderRecordingPolicy& recorder = *policy;
        manager_.set_scheduling_policy(std::move(policy));
        for (int i = pick(1, 3); i > 0; --i) {
            const AgentId agent = agent_or_unknown();
            const ResourceTypeId type = type_or_unknown();
            const Units quantity = pick(0, 4);
            const RequestId id = manager_.request_resources_callback(agent, type, quantity,
                                                                     [this](RequestId request, RequestStatus status) {
                                                                         std::lock_guard lock(told_mutex_);
                                                                         told_[request] = status;
                                                                     });
            model_.queued[id] = {agent, type, quantity};
        }
        manager_.start();
        const auto order = recorder.first_order();
        manager_.stop();
        ASSERT_TRUE(order);
        for (const RequestId id : *order) {
            const auto it = model_.queued.find(id);
            if (it == model_.queued.end()) continue;
            const auto [agent, type, quantity] = it->second;
            if (!model_.agents.contains(agent) || !model_.types.contains(type)) {
                expected_told_[id] = RequestStatus::Cancelled;
                model_.queued.erase(it);
                continue;
            }
            if (model_.available(type) < quantity || !model_.check({{agent, {{type, quantity}}}}).safe) continue;
            model_.give(agent, type, quantity);
            expected_told_[id] = RequestStatus::Granted;
            expect("RequestGranted 'Queue request granted' a=" + std::to_string(agent) + " r=" + std::to_string(type) +
                   " id=" + std::to_string(id) + " q=" + std::to_string(quantity));
            model_.queued.erase(it);
        }
        std::lock_guard lock(told_mutex_);
        EXPECT_EQ(told_, expected_told_);
    }

    void compare_holdings() {
        for (const auto& [id, type] : model_.types) {
            const auto resource = manager_.get_resource(id);
            ASSERT_TRUE(resource);
            EXPECT_EQ(resource->total_capacity(), type.capacity) << "type " << id;
            EXPECT_EQ(resource->allocated(), type.allocated) << "type " << id;
        }
        EXPECT_EQ(manager_.get_all_resources().size(), model_.types.size());
        for (const auto& [id, member] : model_.agents) {
            const auto agent = manager_.get_agent(id);
            ASSERT_TRUE(agent);
            EXPECT_EQ(agent->current_allocation(), member.held) << "agent " << id;
            EXPECT_EQ(agent->max_needs(), member.max_need) << "agent " << id;
        }
        EXPECT_EQ(manager_.agent_count(), model_.agents.size());
        EXPECT_EQ(manager_.pending_request_count(), model_.queued.size());
    }

    // What the queued requests' callbacks were told, and what the model expects; declared before the manager,
    // whose queue holds the callbacks.
    std::mutex told_mutex_;
    std::map<RequestId, RequestStatus> told_;
    std::map<RequestId, RequestStatus> expected_told_;
    std::mt19937 random_;
    Model model_;
    ResourceManager manager_{testing::fast_config()};
    std::shared_ptr<RecordingMonitor> monitor_;
    bool monitored_ = true;
    Strings expected_;
};

TEST(ManagerDifferential, RandomOperationSequencesAgreeWithThePlainModel) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Differential(seed).run(400);
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace pallacorde
