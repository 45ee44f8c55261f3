// Resource manager against a plain model: seeded random operation sequences (registrations, every request form,
// releases, capacity and claim changes, deregistrations, demand modes, monitor and policy swaps, queue passes) run on
// the manager and on a model written here with the Banker's test in its plainest form; the adaptive form is judged
// by the plain SafetyChecker on a safety input built afresh from the model, with the estimates of a DemandEstimator
// fed what the manager's is fed. Every status, exception, verdict, reason text, event, holding, snapshot and
// probabilistic result must agree, with a monitor set and without one.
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
#include <vector>

#include "pallacorde/demand_estimator.hpp"
#include "pallacorde/exceptions.hpp"
#include "pallacorde/safety_checker.hpp"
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
        bool active = false;  // once granted anything, a zero grant included
    };
    struct Queued {
        AgentId agent;
        ResourceTypeId type;
        Units quantity;
    };

    std::map<ResourceTypeId, Type> types;
    // In ascending id: the order in which the safety test and the snapshot list the agents.
    std::map<AgentId, Member> agents;
    std::map<RequestId, Queued> queued;
    AgentId next_agent = 1;
    // Told what the manager's estimator is told: request sizes and allocation levels of the blocking and adaptive
    // forms and of release_resources, demand modes, and the agents deregistered.
    DemandEstimator estimator;

    explicit Model(const AdaptiveConfig& adaptive) : estimator(adaptive) {}

    struct Verdict {
        bool safe;
        std::string reason;
    };

    // The test of the state after `grants` (agent, type, quantity) are applied.
    Verdict check(const std::vector<std::pair<AgentId, ResourceUnits>>& grants) const {
        std::vector<AgentId> order;
        for (const auto& [id, unused] : agents) order.push_back(id);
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

    // The maxima the adaptive test uses for an agent in `mode`: Static the declared ones; Adaptive its estimates
    // (none without estimates and holdings); Hybrid, and any other value, the declared ones lowered to the
    // estimates, with types only estimated taken over; each raised to the units held.
    static std::optional<ResourceUnits> maxima_in_mode(DemandMode mode, const Member& member,
                                                       const ResourceUnits* estimated) {
        if (mode == DemandMode::Static) return member.max_need;
        ResourceUnits maxima;
        if (mode == DemandMode::Adaptive) {
            if (!estimated && member.held.empty()) return std::nullopt;
            if (estimated) maxima = *estimated;
        } else {
            maxima = member.max_need;
            for (const auto& [type, estimate] : estimated ? *estimated : ResourceUnits{}) {
                const auto declared = maxima.find(type);
                maxima[type] = declared == maxima.end() ? estimate : std::min(declared->second, estimate);
            }
        }
        for (const auto& [type, held] : member.held) {
            const auto it = maxima.find(type);
            if (it == maxima.end() || it->second < held) maxima[type] = held;
        }
        return maxima;
    }

    // A safety input built afresh from the registries, with maxima that follow each agent's demand mode.
    SafetyCheckInput adaptive_input(double confidence) const {
        SafetyCheckInput input;
        for (const auto& [id, type] : types) {
            input.total[id] = type.capacity;
            input.available[id] = type.capacity - type.allocated;
        }
        const AgentResourceUnits estimates = estimator.estimate_all_max_needs(confidence);
        for (const auto& [id, member] : agents) {
            input.allocation[id] = member.held;
            const auto found = estimates.find(id);
            auto maxima = maxima_in_mode(estimator.get_agent_demand_mode(id), member,
                                         found == estimates.end() ? nullptr : &found->second);
            if (maxima) input.max_need[id] = std::move(*maxima);
        }
        return input;
    }

    Units available(ResourceTypeId type) const { return types.at(type).capacity - types.at(type).allocated; }
    Units held(AgentId agent, ResourceTypeId type) const { return units_of(agents.at(agent).held, type); }
    void give(AgentId agent, ResourceTypeId type, Units quantity) {
        types.at(type).allocated += quantity;
        agents.at(agent).held[type] += quantity;
        agents.at(agent).active = true;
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

// The operations of a sequence, drawn with the weights of a profile.
enum class Operation {
    RegisterResource,
    RegisterAgent,
    DeregisterAgent,
    AdjustCapacity,
    UpdateClaim,
    UnregisterResource,
    Request,
    Batch,
    Adaptive,
    SetDemandMode,
    Release,
    ReleaseAll,
    SwapMonitor,
    QueuePass,
    Observe,
};

struct Profile {
    const char* name;
    std::vector<std::pair<Operation, int>> weights;
    // Chance, in percent each, of a unit count at the int64 limit and of one at 2^62, where the arithmetic
    // saturates and the manager keeps no shortcut.
    int huge_percent;
    // The demand mode of agents for which none was set.
    DemandMode default_mode = DemandMode::Static;
    // Bounds of the small capacities and declared maxima drawn.
    Units capacity_limit = 12;
    Units claim_limit = 8;
};

class Differential {
public:
    Differential(std::uint32_t seed, const Profile& profile)
        : profile_(profile),
          random_(seed),
          model_(config().adaptive),
          manager_(config()),
          monitor_(std::make_shared<RecordingMonitor>()) {
        manager_.set_monitor(monitor_);
        for (const auto& [operation, weight] : profile_.weights) total_weight_ += weight;
    }

    void run(int steps) {
        for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            monitor_->clear();
            expected_.clear();
            switch (draw()) {
                case Operation::RegisterResource:
                    register_resource();
                    break;
                case Operation::RegisterAgent:
                    register_agent();
                    break;
                case Operation::DeregisterAgent:
                    deregister_agent();
                    break;
                case Operation::AdjustCapacity:
                    adjust_capacity();
                    break;
                case Operation::UpdateClaim:
                    update_claim();
                    break;
                case Operation::UnregisterResource:
                    unregister_resource();
                    break;
                case Operation::Request:
                    request();
                    break;
                case Operation::Batch:
                    batch();
                    break;
                case Operation::Adaptive:
                    adaptive();
                    break;
                case Operation::SetDemandMode:
                    set_demand_mode();
                    break;
                case Operation::Release:
                    release();
                    break;
                case Operation::ReleaseAll:
                    release_all();
                    break;
                case Operation::SwapMonitor:
                    swap_monitor();
                    break;
                case Operation::QueuePass:
                    queue_pass();
                    break;
                case Operation::Observe:
                    observe();
                    break;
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
    Config config() const {
        Config config = testing::fast_config();
        config.adaptive.default_demand_mode = profile_.default_mode;
        return config;
    }
    Operation draw() {
        int drawn = pick(0, total_weight_ - 1);
        for (const auto& [operation, weight] : profile_.weights) {
            if (drawn < weight) return operation;
            drawn -= weight;
        }
        return Operation::Observe;
    }
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int percent) { return pick(0, 99) < percent; }
    // A unit count: mostly small, at times near the int64 limit, where the test's arithmetic saturates.
    Units units(Units small_limit) {
        if (chance(profile_.huge_percent)) return std::numeric_limits<Units>::max() - pick(0, 3);
        if (chance(profile_.huge_percent)) return (Units{1} << 62) + pick(0, 3);
        return pick(0, static_cast<int>(small_limit));
    }
    // A waiting request's timeout: none, one that ends while it still waits, or one it never reaches when the
    // model says it is decided at once (granted, or denied as unsafe while the manager is stopped).
    Duration timeout(bool decided_at_once) {
        if (decided_at_once) return chance(50) ? kDecidedAtOnce : Duration(0);
        return chance(85) ? Duration(0) : Duration(std::chrono::milliseconds(1));
    }
    static constexpr Duration kDecidedAtOnce = kBound;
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
        const Units capacity = units(profile_.capacity_limit);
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
        const Units capacity = units(profile_.capacity_limit);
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
            const Units max = units(profile_.claim_limit);
            agent.declare_max_need(type, max);
            member.max_need[type] = max;
        }
        const AgentId id = manager_.register_agent(agent);
        EXPECT_EQ(id, model_.next_agent);
        model_.next_agent = id + 1;
        model_.agents[id] = member;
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
        model_.estimator.clear_agent(id);
        std::erase_if(model_.queued, [&](const auto& entry) {
            if (entry.second.agent != id) return false;
            expected_told_[entry.first] = RequestStatus::Cancelled;
            return true;
        });
    }
    void update_claim() {
        const AgentId id = agent_or_unknown();
        const ResourceTypeId type = static_cast<ResourceTypeId>(pick(1, 6));
        const Units max = units(profile_.claim_limit);
        const auto it = model_.agents.find(id);
        const bool changes = it != model_.agents.end() && max >= units_of(it->second.held, type);
        EXPECT_EQ(manager_.update_agent_max_claim(id, type, max), changes);
        if (changes) it->second.max_need[type] = max;
    }

    // What validation of a single-type request throws, by the model: "agent", "type", "claim", "capacity" or
    // nothing; the adaptive form checks capacity first, and the claim only in Static mode.
    std::string expected_refusal(AgentId agent, ResourceTypeId type, Units quantity, bool adaptive) const {
        const auto member = model_.agents.find(agent);
        if (member == model_.agents.end()) return "agent";
        const auto resource = model_.types.find(type);
        if (resource == model_.types.end()) return "type";
        const bool claim = exceeds_claim(member->second, type, quantity);
        const bool capacity = resource->second.capacity < quantity;
        if (!adaptive) return claim ? "claim" : capacity ? "capacity" : "";
        if (capacity) return "capacity";
        return claim && model_.estimator.get_agent_demand_mode(agent) == DemandMode::Static ? "claim" : "";
    }

    // Runs a request form, translating its validation exceptions into the words of expected_refusal.
    template <typename Call>
    static std::pair<std::optional<RequestStatus>, std::string> outcome_of(Call call) {
        try {
            return {call(), ""};
        } catch (const AgentNotFoundException&) {
            return {std::nullopt, "agent"};
        } catch (const ResourceNotFoundException&) {
            return {std::nullopt, "type"};
        } catch (const MaxClaimExceededException&) {
            return {std::nullopt, "claim"};
        } catch (const ResourceCapacityExceededException&) {
            return {std::nullopt, "capacity"};
        }
    }

    // The texts of one single-type form, and how its test of the grant is made.
    struct Form {
        bool adaptive;
        const char* check_event;
        const char* submitted;
        const char* unsafe;
        const char* granted;
        const char* denied;
        const char* timed_out;
    };
    static constexpr Form kBlocking{false,
                                    "SafetyCheckPerformed",
                                    "Request submitted",
                                    "Would create unsafe state",
                                    "Granted immediately",
                                    "Unsafe state and no processor running",
                                    "Request timed out"};
    static constexpr Form kAdaptive{true,
                                    "ProbabilisticSafetyCheck",
                                    "Adaptive request submitted",
                                    "Adaptive: would create unsafe state",
                                    "Adaptive request granted immediately",
                                    "Adaptive: unsafe state and no processor running",
                                    "Adaptive request timed out"};

    // The verdict of the first attempt's test, by the model: the plain test on the declared maxima, or the plain
    // checker's probabilistic test on a fresh adaptive input.
    Model::Verdict first_verdict(const Form& form, AgentId agent, ResourceTypeId type, Units quantity) const {
        if (!form.adaptive) return model_.check({{agent, {{type, quantity}}}});
        const double confidence = config().adaptive.default_confidence_level;
        const auto result = SafetyChecker().check_hypothetical_probabilistic(model_.adaptive_input(confidence), agent,
                                                                             type, quantity, confidence);
        return {result.is_safe, result.reason};
    }

    // A blocking or adaptive request of an agent and type (either possibly unknown), the manager stopped: granted
    // at the first attempt when safe; when unsafe denied at the first retry, or timed out when there is none; when
    // short of units timed out.
    void single_request(const Form& form) {
        const AgentId agent = agent_or_unknown();
        const ResourceTypeId type = type_or_unknown();
        const Units quantity = units(form.adaptive ? 4 : 5);
        const std::string refusal = expected_refusal(agent, type, quantity, form.adaptive);
        const bool attempted = refusal.empty() && model_.available(type) >= quantity;
        const Duration wait = timeout(attempted);
        const auto [status, thrown] = outcome_of([&] {
            return form.adaptive ? manager_.request_resources_adaptive(agent, type, quantity, wait)
                                 : manager_.request_resources(agent, type, quantity, wait);
        });
        ASSERT_EQ(thrown, refusal);
        if (!thrown.empty()) return;
        expect(std::string("RequestSubmitted '") + form.submitted + "'" + fields(agent, type, quantity));
        // Recorded before the first attempt, so the adaptive test already sees this request.
        model_.estimator.record_request(agent, type, quantity);
        RequestStatus expected_status = RequestStatus::TimedOut;
        if (attempted) {
            const auto verdict = first_verdict(form, agent, type, quantity);
            expect(std::string(form.check_event) + " '" + verdict.reason + "'" + fields(agent, type, quantity) +
                   (verdict.safe ? " s=1" : " s=0"));
            if (verdict.safe) {
                expected_status = RequestStatus::Granted;
                model_.give(agent, type, quantity);
                model_.estimator.record_allocation_level(agent, type, model_.held(agent, type));
                expect(std::string("RequestGranted '") + form.granted + "'" + fields(agent, type, quantity));
            } else {
                expect(std::string("UnsafeStateDetected '") + form.unsafe + "' a=" + std::to_string(agent) +
                       " r=" + std::to_string(type));
                if (wait > Duration(0)) {
                    expected_status = RequestStatus::Denied;
                    expect(std::string("RequestDenied '") + form.denied + "'" + fields(agent, type, quantity));
                }
            }
        }
        if (expected_status == RequestStatus::TimedOut) {
            expect(std::string("RequestTimedOut '") + form.timed_out + "'" + fields(agent, type, quantity));
        }
        EXPECT_EQ(status, expected_status);
    }

    void request() { single_request(kBlocking); }
    void adaptive() { single_request(kAdaptive); }

    void set_demand_mode() {
        const AgentId agent = chance(90) ? agent_or_unknown() : 500;
        static constexpr std::pair<DemandMode, const char*> kModes[] = {{DemandMode::Static, "Static"},
                                                                        {DemandMode::Adaptive, "Adaptive"},
                                                                        {DemandMode::Hybrid, "Hybrid"},
                                                                        {static_cast<DemandMode>(7), "Unknown"}};
        const auto& [mode, name] = kModes[pick(0, chance(90) ? 2 : 3)];
        manager_.set_agent_demand_mode(agent, mode);
        model_.estimator.set_agent_demand_mode(agent, mode);
        expect(std::string("AdaptiveDemandModeChanged 'Demand mode changed to ") + name +
               "' a=" + std::to_string(agent));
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
        for (int i = pick(0, 3); i > 0; --i) requests[type_or_unknown()] = units(4);
        const bool known_types = std::all_of(requests.begin(), requests.end(),
                                             [&](const auto& entry) { return model_.types.contains(entry.first); });
        const std::string refusal = !model_.agents.contains(agent) ? "agent" : !known_types ? "type" : "";
        const bool available = refusal.empty() && std::all_of(requests.begin(), requests.end(), [&](const auto& entry) {
                                   return model_.available(entry.first) >= entry.second;
                               });
        const Duration wait = timeout(available);
        std::optional<RequestStatus> status;
        std::string thrown;
        try {
            status = manager_.request_resources_batch(agent, requests, wait);
        } catch (const AgentNotFoundException&) {
            thrown = "agent";
        } catch (const ResourceNotFoundException&) {
            thrown = "type";
        }
        ASSERT_EQ(thrown, refusal);
        if (!thrown.empty()) return;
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
        model_.estimator.record_allocation_level(agent, type, model_.held(agent, type));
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

    // The queries that judge the whole state: is_safe, a snapshot, a probabilistic check.
    void observe() {
        const bool safe = model_.check({}).safe;
        EXPECT_EQ(manager_.is_safe(), safe);
        compare_snapshot(safe);
        static constexpr double kLevels[] = {0.5, 0.9, 0.99};
        const bool default_level = chance(50);
        const double confidence = default_level ? config().adaptive.default_confidence_level : kLevels[pick(0, 2)];
        const auto expected = SafetyChecker().check_safety_probabilistic(model_.adaptive_input(confidence), confidence);
        const auto result =
            default_level ? manager_.check_safety_probabilistic() : manager_.check_safety_probabilistic(confidence);
        EXPECT_EQ(result.is_safe, expected.is_safe);
        EXPECT_EQ(result.reason, expected.reason);
        EXPECT_EQ(result.safe_sequence, expected.safe_sequence);
        EXPECT_EQ(result.confidence_level, expected.confidence_level);
        EXPECT_EQ(result.max_safe_confidence, expected.max_safe_confidence);
        EXPECT_EQ(result.estimated_max_needs, expected.estimated_max_needs);
    }

    // Every registered type's units and every agent in ascending id, with its state and maps.
    void compare_snapshot(bool safe) {
        const SystemSnapshot snapshot = manager_.get_snapshot();
        ResourceUnits totals;
        ResourceUnits available;
        for (const auto& [id, type] : model_.types) {
            totals[id] = type.capacity;
            available[id] = model_.available(id);
        }
        EXPECT_EQ(snapshot.total_resources, totals);
        EXPECT_EQ(snapshot.available_resources, available);
        std::vector<std::string> expected_agents;
        for (const auto& [id, member] : model_.agents) {
            expected_agents.push_back(agent_text(id, member.name, member.priority,
                                                 member.active ? AgentState::Active : AgentState::Registered,
                                                 member.held, member.max_need));
        }
        std::vector<std::string> agents;
        for (const AgentAllocationSnapshot& agent : snapshot.agents) {
            agents.push_back(
                agent_text(agent.agent_id, agent.name, agent.priority, agent.state, agent.allocation, agent.max_claim));
        }
        EXPECT_EQ(agents, expected_agents);
        EXPECT_EQ(snapshot.pending_requests, model_.queued.size());
        EXPECT_EQ(snapshot.is_safe, safe);
    }
    static std::string agent_text(AgentId id, const std::string& name, int priority, AgentState state,
                                  const ResourceUnits& held, const ResourceUnits& max_claim) {
        const auto sorted = [](const ResourceUnits& units) {
            std::string text;
            for (const auto& [type, quantity] : std::map<ResourceTypeId, Units>(units.begin(), units.end())) {
                text += " " + std::to_string(type) + ":" + std::to_string(quantity);
            }
            return text;
        };
        return std::to_string(id) + " " + name + " p=" + std::to_string(priority) +
               " state=" + std::to_string(static_cast<int>(state)) + " held" + sorted(held) + " max" +
               sorted(max_claim);
    }

    void compare_holdings() {
        for (const auto& [id, type] : model_.types) {
            const auto resource = manager_.get_resource(id);
            ASSERT_TRUE(resource);
            EXPECT_EQ(resource->total_capacity(), type.capacity) << "type " << id;
            EXPECT_EQ(resource->allocated(), type.allocated) << "type " << id;
        }
        std::vector<ResourceTypeId> types;
        for (const Resource& resource : manager_.get_all_resources()) types.push_back(resource.id());
        std::vector<ResourceTypeId> expected_types;
        for (const auto& [id, type] : model_.types) expected_types.push_back(id);
        EXPECT_EQ(types, expected_types);
        for (const auto& [id, member] : model_.agents) {
            const auto agent = manager_.get_agent(id);
            ASSERT_TRUE(agent);
            EXPECT_EQ(agent->current_allocation(), member.held) << "agent " << id;
            EXPECT_EQ(agent->max_needs(), member.max_need) << "agent " << id;
        }
        std::vector<AgentId> agents;
        for (const Agent& agent : manager_.get_all_agents()) agents.push_back(agent.id());
        std::vector<AgentId> expected_agents;
        for (const auto& [id, member] : model_.agents) expected_agents.push_back(id);
        EXPECT_EQ(agents, expected_agents);
        EXPECT_EQ(manager_.agent_count(), model_.agents.size());
        EXPECT_EQ(manager_.pending_request_count(), model_.queued.size());
    }

    // What the queued requests' callbacks were told, and what the model expects; declared before the manager,
    // whose queue holds the callbacks.
    std::mutex told_mutex_;
    std::map<RequestId, RequestStatus> told_;
    std::map<RequestId, RequestStatus> expected_told_;
    const Profile& profile_;
    int total_weight_ = 0;
    std::mt19937 random_;
    Model model_;
    ResourceManager manager_;
    std::shared_ptr<RecordingMonitor> monitor_;
    bool monitored_ = true;
    Strings expected_;
};

// Sanitizer and debug builds, where the manager checks every kept state against a rebuild, run fewer sequences;
// the thread sanitizer, slowest of all, fewest.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint32_t kSeeds = 4;
#elif defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr std::uint32_t kSeeds = 12;
#else
constexpr std::uint32_t kSeeds = 40;
#endif

using enum Operation;

// Every operation, with units at times near the int64 limit.
const Profile kMixed{"mixed",
                     {{RegisterResource, 6},
                      {RegisterAgent, 8},
                      {DeregisterAgent, 2},
                      {AdjustCapacity, 3},
                      {UpdateClaim, 4},
                      {UnregisterResource, 1},
                      {Request, 26},
                      {Batch, 6},
                      {Adaptive, 3},
                      {SetDemandMode, 1},
                      {Release, 18},
                      {ReleaseAll, 4},
                      {SwapMonitor, 3},
                      {QueuePass, 7},
                      {Observe, 8}},
                     3};
// Agents and resources come and go between requests; small units, so every shortcut of the manager is in play,
// with the monitor set and unset.
// Capacities that leave most states safe, so that grants mostly take the manager's known-safe shortcut while
// the monitor is unset, and go through the full test while it is set.
const Profile kRoomy{"roomy",
                     {{RegisterResource, 4},
                      {RegisterAgent, 5},
                      {DeregisterAgent, 2},
                      {AdjustCapacity, 3},
                      {UpdateClaim, 4},
                      {UnregisterResource, 1},
                      {Request, 34},
                      {Batch, 8},
                      {Adaptive, 4},
                      {Release, 20},
                      {ReleaseAll, 3},
                      {SwapMonitor, 5},
                      {QueuePass, 3},
                      {Observe, 4}},
                     0,
                     DemandMode::Static,
                     40,
                     6};
const Profile kRegistrations{"registrations",
                             {{RegisterResource, 8},
                              {RegisterAgent, 14},
                              {DeregisterAgent, 10},
                              {AdjustCapacity, 3},
                              {UpdateClaim, 4},
                              {UnregisterResource, 5},
                              {Request, 24},
                              {Batch, 6},
                              {Adaptive, 3},
                              {Release, 12},
                              {ReleaseAll, 3},
                              {SwapMonitor, 4},
                              {QueuePass, 2},
                              {Observe, 2}},
                             0};
// Adaptive requests and demand modes, agents defaulting to each mode in turn; types unregistered once nothing of
// them is allocated, at times while an agent holds an entry of 0 units of them (a grant of 0 leaves one).
const std::vector<std::pair<Operation, int>> kAdaptiveWeights{
    {RegisterResource, 5},   {RegisterAgent, 7}, {DeregisterAgent, 2}, {AdjustCapacity, 2}, {UpdateClaim, 3},
    {UnregisterResource, 3}, {Request, 15},      {Batch, 4},           {Adaptive, 30},      {SetDemandMode, 8},
    {Release, 14},           {ReleaseAll, 2},    {SwapMonitor, 3},     {QueuePass, 2},      {Observe, 6}};
const Profile kAdaptiveModes[] = {
    {"adaptive, Static by default", kAdaptiveWeights, 1, DemandMode::Static},
    {"adaptive, Adaptive by default", kAdaptiveWeights, 1, DemandMode::Adaptive},
    {"adaptive, Hybrid by default", kAdaptiveWeights, 1, DemandMode::Hybrid},
};

// Capacities that leave most states safe on the estimates too, so that adaptive grants mostly follow one found
// safe and take the shortcut on the kept estimates, while capacities, claims, modes and registrations change and
// types are unregistered.
const std::vector<std::pair<Operation, int>> kRoomyAdaptiveWeights{
    {RegisterResource, 2},   {RegisterAgent, 4}, {DeregisterAgent, 2}, {AdjustCapacity, 4}, {UpdateClaim, 4},
    {UnregisterResource, 3}, {Request, 8},       {Batch, 3},           {Adaptive, 36},      {SetDemandMode, 4},
    {Release, 20},           {ReleaseAll, 2},    {SwapMonitor, 4},     {QueuePass, 2},      {Observe, 4}};
const Profile kRoomyAdaptiveModes[] = {
    {"roomy adaptive, Adaptive by default", kRoomyAdaptiveWeights, 0, DemandMode::Adaptive, 40, 6},
    {"roomy adaptive, Hybrid by default", kRoomyAdaptiveWeights, 0, DemandMode::Hybrid, 40, 6},
};

void run_sequences(const Profile& profile, int steps) {
    SCOPED_TRACE(std::string("profile ") + profile.name);
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Differential(seed, profile).run(steps);
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(ManagerDifferential, RandomOperationSequencesAgreeWithThePlainModel) {
    run_sequences(kMixed, 400);
}

TEST(ManagerDifferential, MostlySafeSequencesAgreeWithThePlainModel) {
    run_sequences(kRoomy, 400);
}

TEST(ManagerDifferential, RegistrationsBetweenRequestsAgreeWithThePlainModel) {
    run_sequences(kRegistrations, 400);
}

TEST(ManagerDifferential, AdaptiveRequestsInEveryDemandModeAgreeWithThePlainModel) {
    for (const Profile& profile : kAdaptiveModes) run_sequences(profile, 300);
}

TEST(ManagerDifferential, MostlySafeAdaptiveSequencesAgreeWithThePlainModel) {
    for (const Profile& profile : kRoomyAdaptiveModes) run_sequences(profile, 400);
}

}  // namespace
}  // namespace pallacorde
