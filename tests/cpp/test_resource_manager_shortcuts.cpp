// The manager's shortcuts, each on both sides of its condition, with a monitor set and without one (a monitor is
// told the reason of every first attempt, which a shortcut must give as the full test does):
// - a grant from a state known to be safe, found safe without the passes when the requester's remaining need fits
//   what is free, and by the full test otherwise; every change that may make the state unsafe ends the knowledge;
// - the kept verdicts of waiting and queued requests, which a release reconsiders only when it can change them,
//   and registrations, capacity and claim changes always;
// - the release bookkeeping, which gives back only what the releasing agent held.
// Every expected verdict is also asked of the plain SafetyChecker on a safety input built from the manager's
// registries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../src/manager/allocation_state.hpp"
#include "../../src/manager/manager_core.hpp"
#include "callback_log.hpp"
#include "counting_notice.hpp"
#include "pallacorde/safety_checker.hpp"
#include "recording_policy.hpp"
#include "resource_manager_fixture.hpp"

namespace pallacorde {

// Lets the tests count what the manager's allocation state did; debug builds count, release builds answer nothing.
struct ResourceManagerTestAccess {
    static std::optional<std::uint64_t> full_adaptive_tests(const ResourceManager& manager) {
        return manager.core_->state_.full_adaptive_tests();
    }
};

namespace {

using namespace std::chrono_literals;
using testing::CallbackLog;
using testing::kBound;
using testing::RecordingMonitor;
using testing::RecordingPolicy;
using Strings = std::vector<std::string>;

// One agent's request or holding, the agent named by its place in the scene.
struct Holding {
    std::size_t agent;
    ResourceTypeId type;
    Units quantity;
};

// Resources and agents with declared maxima, registered in this order; the manager is not running.
struct Scene {
    ResourceUnits capacities;
    std::vector<ResourceUnits> maxima;
};

// The parameter: whether a monitor is set while the shortcut's condition is decided.
class ShortcutTest : public ::testing::TestWithParam<bool> {
public:
    bool monitored() const { return GetParam(); }

    // A new manager holding the scene, with the monitor set when `watched`.
    void build(const Scene& scene, bool watched, const Config& config = testing::fast_config()) {
        manager = std::make_unique<ResourceManager>(config);
        agents.clear();
        watch(watched);
        for (const auto& [type, capacity] : scene.capacities) {
            manager->register_resource(Resource(type, "r", ResourceCategory::Custom, capacity));
        }
        for (const ResourceUnits& maxima : scene.maxima) {
            Agent agent(0, "agent", PRIORITY_NORMAL);
            for (const auto& [type, max] : maxima) agent.declare_max_need(type, max);
            agents.push_back(manager->register_agent(agent));
        }
    }
    void hold(const std::vector<Holding>& holdings) {
        for (const Holding& h : holdings) {
            ASSERT_EQ(manager->request_resources(agents[h.agent], h.type, h.quantity), RequestStatus::Granted);
        }
    }
    Units held(std::size_t agent, ResourceTypeId type) const {
        const auto copy = manager->get_agent(agents[agent]);
        if (!copy) return -1;
        const auto it = copy->current_allocation().find(type);
        return it == copy->current_allocation().end() ? 0 : it->second;
    }
    void watch(bool on) { manager->set_monitor(on ? monitor : nullptr); }
    std::future<RequestStatus> start_waiting_request(const Config& config);

    // The plain checker's verdict on the grant, or on the current state, on a safety input built from the
    // registries.
    bool plain_verdict(const std::optional<Holding>& grant) const {
        SafetyCheckInput input;
        for (const Resource& resource : manager->get_all_resources()) {
            input.total[resource.id()] = resource.total_capacity();
            input.available[resource.id()] = resource.available();
        }
        for (const Agent& agent : manager->get_all_agents()) {
            input.allocation[agent.id()] = agent.current_allocation();
            input.max_need[agent.id()] = agent.max_needs();
        }
        const SafetyChecker checker;
        if (!grant) return checker.check_safety(input).is_safe;
        return checker.check_hypothetical(input, agents[grant->agent], grant->type, grant->quantity).is_safe;
    }
    // The checker's reason for the agents that cannot finish, listed in ascending id.
    std::string unsafe_reason(const std::vector<std::size_t>& stuck) const {
        std::vector<AgentId> stuck_ids;
        for (const std::size_t index : stuck) stuck_ids.push_back(agents[index]);
        std::sort(stuck_ids.begin(), stuck_ids.end());
        std::string ids;
        for (const AgentId id : stuck_ids) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        return "Unsafe state: agents [" + ids + "] cannot complete with available resources";
    }
    // The request in the adaptive form, the manager stopped: granted when nobody is `stuck`, else denied at the first
    // retry; the holding and the events are the full test's, the unsafe reason listing the stuck agents in
    // ascending id.
    void expect_adaptive_request(const Holding& request, const std::vector<std::size_t>& stuck) {
        const bool safe = stuck.empty();
        const AgentId agent = agents[request.agent];
        const Units before = held(request.agent, request.type);
        EXPECT_EQ(manager->request_resources_adaptive(agent, request.type, request.quantity, kBound),
                  safe ? RequestStatus::Granted : RequestStatus::Denied);
        EXPECT_EQ(held(request.agent, request.type), safe ? before + request.quantity : before);
        if (!monitored()) {
            EXPECT_TRUE(monitor->events().empty());
            return;
        }
        const std::string f = fields(agent, request.type, request.quantity);
        const Strings described = monitor->described();
        if (safe) {
            EXPECT_EQ(described, (Strings{"RequestSubmitted 'Adaptive request submitted'" + f,
                                          "ProbabilisticSafetyCheck 'Safe state found'" + f + " s=1",
                                          "RequestGranted 'Adaptive request granted immediately'" + f}));
            return;
        }
        ASSERT_EQ(described.size(), 4u);
        EXPECT_EQ(described[1], "ProbabilisticSafetyCheck '" + unsafe_reason(stuck) + "'" + f + " s=0");
        EXPECT_EQ(described[3], "RequestDenied 'Adaptive: unsafe state and no processor running'" + f);
    }
    static std::string fields(AgentId agent, ResourceTypeId type, Units quantity) {
        return " a=" + std::to_string(agent) + " r=" + std::to_string(type) + " q=" + std::to_string(quantity);
    }

    std::unique_ptr<ResourceManager> manager;
    std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>();
    std::vector<AgentId> agents;
};

INSTANTIATE_TEST_SUITE_P(WithAndWithoutMonitor, ShortcutTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& monitored) {
                             return monitored.param ? "Monitored" : "Unmonitored";
                         });

// ---- The known-safe shortcut of a grant --------------------------------------------------------------------

// How the last grant before the request, which leaves the state known to be safe, is made.
enum class LastGrant { Blocking, Batch, Queued };

struct GrantCase {
    const char* name;
    Scene scene;
    std::vector<Holding> held;  // granted in order, the last by the form under test
    std::function<void(ResourceManager&, std::vector<AgentId>&)> change;  // agents it registers are added
    Holding request;
    std::vector<std::size_t> stuck;  // empty: the grant is safe
};

// Capacity 4 of type 1: agent 0 (maximum 4) holds 2, agent 1 (maximum 2) holds 1, one unit is free; agent 2
// declares nothing. Safe: agent 1 can finish, then agent 0.
const Scene kTight{{{1, 4}}, {{{1, 4}}, {{1, 2}}, {}}};
const std::vector<Holding> kTightHeld{{0, 1, 2}, {1, 1, 1}};

// A change that registers an agent declaring `max` units of type 1.
std::function<void(ResourceManager&, std::vector<AgentId>&)> registers_claiming(Units max) {
    return [max](ResourceManager& m, std::vector<AgentId>& a) {
        Agent newcomer(0, "newcomer", PRIORITY_NORMAL);
        newcomer.declare_max_need(1, max);
        a.push_back(m.register_agent(newcomer));
    };
}

const std::vector<GrantCase> kGrantCases{
    {"the requester's need fits what is free", kTight, kTightHeld, nullptr, {1, 1, 1}, {}},
    {"the requester's need does not fit and nobody could finish after the grant",
     kTight,
     kTightHeld,
     nullptr,
     {0, 1, 1},
     {0, 1}},
    // Agent 0 needs both units of type 2, which agent 1 holds and can return.
    {"the requester's need does not fit but another agent finishes first",
     {{{1, 6}, {2, 2}}, {{{1, 4}, {2, 2}}, {{2, 2}}}},
     {{0, 1, 1}, {1, 2, 2}},
     nullptr,
     {0, 1, 1},
     {}},
    {"the capacity was lowered since",
     kTight,
     kTightHeld,
     [](ResourceManager& m, std::vector<AgentId>&) { ASSERT_TRUE(m.adjust_resource_capacity(1, 3)); },
     {2, 1, 0},
     {0, 1}},
    {"a claim was raised since",
     kTight,
     kTightHeld,
     [](ResourceManager& m, std::vector<AgentId>& a) { ASSERT_TRUE(m.update_agent_max_claim(a[1], 1, 3)); },
     {2, 1, 0},
     {0, 1}},
    {"a claim was lowered since",
     kTight,
     kTightHeld,
     [](ResourceManager& m, std::vector<AgentId>& a) { ASSERT_TRUE(m.update_agent_max_claim(a[0], 1, 3)); },
     {0, 1, 1},
     {}},
    {"an agent that claims more than there is registered since",
     kTight,
     kTightHeld,
     registers_claiming(5),
     {2, 1, 0},
     {3}},
    {"an agent without claims registered since",
     kTight,
     kTightHeld,
     [](ResourceManager& m, std::vector<AgentId>& a) {
         a.push_back(m.register_agent(Agent(0, "idle", PRIORITY_NORMAL)));
     },
     {2, 1, 0},
     {}},
    // The newcomer can finish first, so the state stays known to be safe; its grant of the free unit is safe.
    {"an agent whose claim fits what is free registered since",
     kTight,
     kTightHeld,
     registers_claiming(1),
     {3, 1, 1},
     {}},
    // Safe (it can finish last) but not known to be; after its grant of the free unit nobody can finish.
    {"an agent whose claim does not fit what is free registered since",
     kTight,
     kTightHeld,
     registers_claiming(3),
     {3, 1, 1},
     {0, 1, 3}},
    {"a holder deregistered since",
     kTight,
     kTightHeld,
     [](ResourceManager& m, std::vector<AgentId>& a) { ASSERT_TRUE(m.deregister_agent(a[1])); },
     {0, 1, 1},
     {}},
    {"an agent without claims deregistered since",
     kTight,
     kTightHeld,
     [](ResourceManager& m, std::vector<AgentId>& a) { ASSERT_TRUE(m.deregister_agent(a[2])); },
     {0, 1, 1},
     {0, 1}},
    // On its estimate (3) agent 0 can finish after one more unit; on the declared maxima nobody can.
    {"an adaptive grant on estimates was made since",
     kTight,
     kTightHeld,
     [](ResourceManager& m, std::vector<AgentId>& a) {
         m.set_agent_demand_mode(a[0], DemandMode::Adaptive);
         ASSERT_EQ(m.request_resources_adaptive(a[0], 1, 1, 0ns), RequestStatus::Granted);
     },
     {2, 1, 0},
     {0, 1}},
    // Agent 1 gives back only the unit it held, so two stay allocated and agent 2 (maximum 4) cannot be served.
    {"an agent released more than it held since",
     {{{1, 4}}, {{{1, 4}}, {{1, 2}}, {{1, 4}}}},
     kTightHeld,
     [](ResourceManager& m, std::vector<AgentId>& a) { m.release_resources(a[1], 1, 5); },
     {2, 1, 2},
     {0, 1, 2}},
    {"a release that leaves the requester's need fitting since",
     kTight,
     kTightHeld,
     [](ResourceManager& m, std::vector<AgentId>& a) { m.release_resources(a[1], 1, 1); },
     {0, 1, 1},
     {}},
};

// Builds the case's scene, makes its grants (the last by `form`), which leave the state known to be safe, and then
// its change.
void prepare(ShortcutTest& test, const GrantCase& c, LastGrant form) {
    test.build(c.scene, test.monitored());
    test.hold(std::vector<Holding>(c.held.begin(), c.held.end() - 1));
    const Holding& last = c.held.back();
    ResourceManager& manager = *test.manager;
    if (form == LastGrant::Blocking) {
        test.hold({last});
    } else if (form == LastGrant::Batch) {
        ASSERT_EQ(manager.request_resources_batch(test.agents[last.agent], {{last.type, last.quantity}}),
                  RequestStatus::Granted);
    } else {
        CallbackLog log;
        manager.request_resources_callback(test.agents[last.agent], last.type, last.quantity, log.callback());
        manager.start();
        ASSERT_TRUE(log.wait_for_calls(1));
        manager.stop();
        ASSERT_EQ(log.calls().front().second, RequestStatus::Granted);
    }
    if (c.change) c.change(manager, test.agents);
}

const std::vector<std::pair<LastGrant, const char*>> kLastGrants{
    {LastGrant::Blocking, "a blocking request"}, {LastGrant::Batch, "a batch"}, {LastGrant::Queued, "the queue"}};

// Runs `request` on every case prepared after every kind of last grant, with the case's verdict on the plain
// checker, the requester's id and its holding of the type before; the monitor holds only what `request` causes.
void for_each_prepared_case(
    ShortcutTest& test, const std::function<void(const GrantCase&, bool safe, AgentId agent, Units before)>& request) {
    for (const auto& [form, form_name] : kLastGrants) {
        for (const GrantCase& c : kGrantCases) {
            SCOPED_TRACE(std::string(c.name) + ", the last grant by " + form_name);
            prepare(test, c, form);
            if (::testing::Test::HasFatalFailure()) return;
            const bool safe = c.stuck.empty();
            ASSERT_EQ(test.plain_verdict(c.request), safe);
            const Units before = test.held(c.request.agent, c.request.type);
            test.monitor->clear();
            request(c, safe, test.agents[c.request.agent], before);
        }
    }
}

TEST_P(ShortcutTest, GrantFromAKnownSafeStateAgreesWithTheFullTest) {
    for_each_prepared_case(*this, [&](const GrantCase& c, bool safe, AgentId agent, Units before) {
        const bool safe_before = plain_verdict(std::nullopt);
        // Stopped: an unsafe grant is denied at the first retry, without waiting.
        EXPECT_EQ(manager->request_resources(agent, c.request.type, c.request.quantity, kBound),
                  safe ? RequestStatus::Granted : RequestStatus::Denied);
        EXPECT_EQ(held(c.request.agent, c.request.type), safe ? before + c.request.quantity : before);
        EXPECT_EQ(manager->is_safe(), safe || safe_before);
        if (!monitored()) {
            EXPECT_TRUE(monitor->events().empty());
            return;
        }
        const std::string f = fields(agent, c.request.type, c.request.quantity);
        const Strings expected =
            safe ? Strings{"RequestSubmitted 'Request submitted'" + f,
                           "SafetyCheckPerformed 'Safe state found'" + f + " s=1",
                           "RequestGranted 'Granted immediately'" + f}
                 : Strings{"RequestSubmitted 'Request submitted'" + f,
                           "SafetyCheckPerformed '" + unsafe_reason(c.stuck) + "'" + f + " s=0",
                           "UnsafeStateDetected 'Would create unsafe state' a=" + std::to_string(agent) +
                               " r=" + std::to_string(c.request.type),
                           "RequestDenied 'Unsafe state and no processor running'" + f};
        EXPECT_EQ(monitor->described(), expected);
    });
}

// The same requests as batches of one type: the batch form emits no safety event, only its outcome.
TEST_P(ShortcutTest, BatchFromAKnownSafeStateAgreesWithTheFullTest) {
    for_each_prepared_case(*this, [&](const GrantCase& c, bool safe, AgentId agent, Units before) {
        EXPECT_EQ(manager->request_resources_batch(agent, {{c.request.type, c.request.quantity}}, kBound),
                  safe ? RequestStatus::Granted : RequestStatus::Denied);
        EXPECT_EQ(held(c.request.agent, c.request.type), safe ? before + c.request.quantity : before);
        EXPECT_EQ(monitor->described(),
                  !monitored() ? Strings{}
                  : safe       ? Strings{"RequestGranted 'Batch granted' a=" + std::to_string(agent)}
                         : Strings{"RequestDenied 'Batch unsafe and no processor running' a=" + std::to_string(agent)});
    });
}

// The same requests in the adaptive form with every agent in Static mode, where the adaptive test is the declared
// one with the agents listed in the order of a fresh map: the same verdicts, and the same reason when safe.
TEST_P(ShortcutTest, AdaptiveInStaticModeFromAKnownSafeStateAgreesWithTheFullTest) {
    for_each_prepared_case(*this, [&](const GrantCase& c, bool, AgentId, Units) {
        if (std::string(c.name).find("adaptive") != std::string::npos) return;  // an agent not in Static mode
        expect_adaptive_request(c.request, c.stuck);
    });
}

// ---- The known-safe shortcut of an adaptive grant, on the estimated maxima ------------------------------

// Types 1 (capacity 8) and 2 (capacity 2); agents in Adaptive mode unless set. Agent 0 is in Static mode,
// declares {1: 4, 2: 2} and holds {1: 3, 2: 1}; agent 1, in the mode under test, declares {1: 8} (so that Hybrid
// takes its estimates) and is granted 2 of type 1 on its estimate of 4; agent 2 has neither estimates nor
// holdings; agent 3 is in Static mode and declares nothing. The grant on estimates leaves the state known to be
// safe: free {1: 3, 2: 1}, agent 0 needs {1: 1, 2: 1}, agent 1 needs 2 of type 1.
const Scene kEstimated{{{1, 8}, {2, 2}}, {{{1, 4}, {2, 2}}, {{1, 8}}, {}, {}}};

struct EstimatedCase {
    const char* name;
    std::function<void(ResourceManager&, std::vector<AgentId>&)> change;  // agents it registers are added
    Holding request;
    std::vector<std::size_t> stuck;  // empty: the grant is safe
    // How many full adaptive tests the request runs (an unsafe one two: its first attempt and the retry that denies
    // it): none when the known safety on the estimates proves it safe, agents set aside that can finish first taken
    // back in.
    int full_tests;
};

// Estimates with the default settings: one request of q gives 2q; agent 1's requests 2 and 1, after it held 2,
// give 3 (below the cap of 1.5 times its highest holding).
const std::vector<EstimatedCase> kEstimatedCases{
    {"the requester's estimated need fits what is free", nullptr, {1, 1, 1}, {}, 0},
    {"a first request whose estimate does not fit and after which nobody can finish", nullptr, {2, 1, 3}, {0, 1, 2}, 2},
    {"a first request whose estimate does not fit while the others finish first", nullptr, {2, 1, 2}, {}, 1},
    {"another agent's estimate rose past the capacity since",
     [](ResourceManager& m, std::vector<AgentId>& a) {
         ASSERT_EQ(m.request_resources_adaptive(a[2], 1, 5, 0ns), RequestStatus::TimedOut);
     },
     {1, 1, 1},
     {2},
     2},
    {"an agent in Static mode with a large estimate switched to Adaptive since",
     [](ResourceManager& m, std::vector<AgentId>& a) {
         ASSERT_EQ(m.request_resources_adaptive(a[3], 1, 5, 0ns), RequestStatus::TimedOut);
         m.set_agent_demand_mode(a[3], DemandMode::Adaptive);
     },
     {1, 1, 1},
     {3},
     2},
    {"the capacity of another type lowered since",
     [](ResourceManager& m, std::vector<AgentId>&) { ASSERT_TRUE(m.adjust_resource_capacity(2, 1)); },
     {1, 1, 1},
     {0},
     2},
    {"a claim raised past what can be free since",
     [](ResourceManager& m, std::vector<AgentId>& a) { ASSERT_TRUE(m.update_agent_max_claim(a[0], 2, 3)); },
     {1, 1, 1},
     {0},
     2},
    {"an agent in Hybrid mode claiming more than the capacity registered since",
     [](ResourceManager& m, std::vector<AgentId>& a) {
         Agent newcomer(0, "newcomer", PRIORITY_NORMAL);
         newcomer.declare_max_need(1, 9);
         a.push_back(m.register_agent(newcomer));
         m.set_agent_demand_mode(a.back(), DemandMode::Hybrid);
     },
     {1, 1, 1},
     {4},
     2},
    {"an agent without estimates registered since",
     [](ResourceManager& m, std::vector<AgentId>& a) {
         a.push_back(m.register_agent(Agent(0, "idle", PRIORITY_NORMAL)));
     },
     {1, 1, 1},
     {},
     0},
    {"a blocking grant to another agent since",
     [](ResourceManager& m, std::vector<AgentId>& a) {
         ASSERT_EQ(m.request_resources(a[0], 1, 1), RequestStatus::Granted);
     },
     {1, 1, 1},
     {},
     0},
    // The newcomer's one request of 1 unit of type 2 estimates 2: with none of type 2 left, neither it nor agent 0
    // can finish.
    {"a blocking grant to another agent that leaves the state unsafe on estimates since",
     [](ResourceManager& m, std::vector<AgentId>& a) {
         a.push_back(m.register_agent(Agent(0, "newcomer", PRIORITY_NORMAL)));
         ASSERT_EQ(m.request_resources(a.back(), 2, 1), RequestStatus::Granted);
     },
     {1, 1, 1},
     {0, 4},
     2},
    {"a release since",
     [](ResourceManager& m, std::vector<AgentId>& a) { m.release_resources(a[0], 2, 1); },
     {1, 1, 1},
     {},
     0},
    {"a holder deregistered since",
     [](ResourceManager& m, std::vector<AgentId>& a) { ASSERT_TRUE(m.deregister_agent(a[0])); },
     {1, 1, 1},
     {},
     0},
};

// With the requester in Adaptive and in Hybrid mode: the verdict, the holding and the events of the first attempt
// are those of the full test, on both sides of the shortcut's condition.
TEST_P(ShortcutTest, AdaptiveGrantFromAStateKnownSafeOnEstimatesAgreesWithTheFullTest) {
    for (const DemandMode mode : {DemandMode::Adaptive, DemandMode::Hybrid}) {
        for (const EstimatedCase& c : kEstimatedCases) {
            SCOPED_TRACE(std::string(c.name) + (mode == DemandMode::Adaptive ? ", Adaptive" : ", Hybrid"));
            Config config = testing::fast_config();
            config.adaptive.default_demand_mode = DemandMode::Adaptive;
            build(kEstimated, monitored(), config);
            manager->set_agent_demand_mode(agents[0], DemandMode::Static);
            manager->set_agent_demand_mode(agents[1], mode);
            manager->set_agent_demand_mode(agents[3], DemandMode::Static);
            hold({{0, 1, 3}, {0, 2, 1}});
            ASSERT_EQ(manager->request_resources_adaptive(agents[1], 1, 2), RequestStatus::Granted);
            if (c.change) c.change(*manager, agents);
            if (HasFatalFailure()) return;
            monitor->clear();
            const auto full_tests = ResourceManagerTestAccess::full_adaptive_tests(*manager);
            expect_adaptive_request(c.request, c.stuck);
            if (full_tests) {
                EXPECT_EQ(*ResourceManagerTestAccess::full_adaptive_tests(*manager) - *full_tests,
                          static_cast<std::uint64_t>(c.full_tests));
            }
        }
    }
}

// Types 1 (capacity 1), 2 (capacity 5) and 3 (capacity 5); agent 0, in Hybrid mode, declares {1: 1}; agent 1
// declares {2: 3, 3: 2}. Agent 0's adaptive grants of 1 unit of type 1 and 0 units of type 2 leave the state known
// to be safe on the estimates, agent 0 holding an entry of 0 units of type 2; its claim on type 1 raised to 20
// (the smaller estimate of 2 applies) sets it aside; type 2 is unregistered. The test no longer lists type 2, so
// agent 1's claim on it stops nobody, and only agent 0, which needs 1 more unit of type 1, cannot finish.
const Scene kSetAsideHoldingNone{{{1, 1}, {2, 5}, {3, 5}}, {{{1, 1}}, {{2, 3}, {3, 2}}}};

struct SetAsideCase {
    const char* name;
    DemandMode mode;  // agent 1's; its request's estimate of 2 does not raise its need of type 3 in either
    std::size_t requester;
};

const std::vector<SetAsideCase> kSetAsideCases{
    {"another agent in Static mode requests", DemandMode::Static, 1},
    {"another agent in Hybrid mode requests", DemandMode::Hybrid, 1},
    {"the agent set aside requests", DemandMode::Static, 0},
};

// The request runs the full test, which finds it unsafe; the state without agent 0 is safe, as the known safety
// says, and the debug build's check of that reads the types the test reads.
TEST_P(ShortcutTest, AdaptiveRequestAfterATypeAnAgentSetAsideHoldsNoneOfIsUnregisteredAgreesWithTheFullTest) {
    for (const SetAsideCase& c : kSetAsideCases) {
        SCOPED_TRACE(c.name);
        build(kSetAsideHoldingNone, monitored());
        manager->set_agent_demand_mode(agents[0], DemandMode::Hybrid);
        manager->set_agent_demand_mode(agents[1], c.mode);
        ASSERT_EQ(manager->request_resources_adaptive(agents[0], 1, 1), RequestStatus::Granted);
        ASSERT_EQ(manager->request_resources_adaptive(agents[0], 2, 0), RequestStatus::Granted);
        ASSERT_EQ(manager->get_agent(agents[0])->current_allocation(), (ResourceUnits{{1, 1}, {2, 0}}));
        ASSERT_TRUE(manager->update_agent_max_claim(agents[0], 1, 20));
        ASSERT_TRUE(manager->unregister_resource(2));
        monitor->clear();
        const auto full_tests = ResourceManagerTestAccess::full_adaptive_tests(*manager);

        const AgentId requester = agents[c.requester];
        EXPECT_EQ(manager->request_resources_adaptive(requester, 3, 1, 0ns), RequestStatus::TimedOut);
        EXPECT_FALSE(manager->is_safe());
        EXPECT_EQ(held(c.requester, 3), 0);
        if (full_tests) {
            EXPECT_EQ(*ResourceManagerTestAccess::full_adaptive_tests(*manager) - *full_tests, 1u);
        }
        if (!monitored()) continue;
        const Strings described = monitor->described();
        ASSERT_EQ(described.size(), 4u);
        EXPECT_EQ(described[1],
                  "ProbabilisticSafetyCheck '" + unsafe_reason({0}) + "'" + fields(requester, 3, 1) + " s=0");
        EXPECT_EQ(described[3], "RequestTimedOut 'Adaptive request timed out'" + fields(requester, 3, 1));
    }
}

// ---- Kept verdicts of waiting requests ------------------------------------------------------------------

// A poll interval of an hour: a wait that ends within the tests' bound was ended by a wake-up.
Config hour_long_polls() {
    Config config;
    config.processor_poll_interval = 1h;
    return config;
}

// A change made while a request waits, and whether the waiting request can be granted after it.
struct WaitCase {
    const char* name;
    std::function<void(ResourceManager&, std::vector<AgentId>&)> change;
    bool grants;
};

// kTight with a type 2 whose one unit agent 3 holds and may hold: agent 3 can always finish. Agent 0 asks one
// more unit of type 1: then nobody but agent 3 could finish, so the request waits as unsafe.
const Scene kWaiting{{{1, 4}, {2, 1}}, {{{1, 4}}, {{1, 2}}, {}, {{2, 1}}}};
const std::vector<Holding> kWaitingHeld{{0, 1, 2}, {1, 1, 1}, {3, 2, 1}};
const Holding kWaitingRequest{0, 1, 1};

// Each case's changes are made in order while agent 0's request waits; the last decides its outcome. A change
// that wakes nobody (a registration, a capacity or claim change) comes first when it decides, so that it meets the
// verdict kept at the first attempt; when it does not decide, a release that does follows it.
const WaitCase kReleaseByAStuckAgent{
    "a release by an agent that cannot finish in the request's test",
    [](ResourceManager& m, std::vector<AgentId>& a) { m.release_resources(a[1], 1, 1); }, true};
const std::vector<std::vector<WaitCase>> kWaitCases{
    {{"a release by an agent that finishes in the request's test",
      [](ResourceManager& m, std::vector<AgentId>& a) { m.release_resources(a[3], 2, 1); }, false},
     kReleaseByAStuckAgent},
    {{"an agent without claims registered",
      [](ResourceManager& m, std::vector<AgentId>& a) { a.push_back(m.register_agent(Agent(0, "idle", 0))); }, false},
     kReleaseByAStuckAgent},
    {{"the capacity of another type changed",
      [](ResourceManager& m, std::vector<AgentId>&) { ASSERT_TRUE(m.adjust_resource_capacity(2, 3)); }, false},
     kReleaseByAStuckAgent},
    {{"the capacity raised",
      [](ResourceManager& m, std::vector<AgentId>&) { ASSERT_TRUE(m.adjust_resource_capacity(1, 5)); }, true}},
    {{"the claim of an agent that cannot finish lowered to its holding",
      [](ResourceManager& m, std::vector<AgentId>& a) { ASSERT_TRUE(m.update_agent_max_claim(a[1], 1, 1)); }, true}},
    {{"the requester's own claim lowered to what the grant leaves it",
      [](ResourceManager& m, std::vector<AgentId>& a) { ASSERT_TRUE(m.update_agent_max_claim(a[0], 1, 3)); }, true}},
    {{"an agent that cannot finish deregistered",
      [](ResourceManager& m, std::vector<AgentId>& a) { ASSERT_TRUE(m.deregister_agent(a[1])); }, true}},
};

// Builds kWaiting with the manager running and agent 0's request waiting as unsafe. The monitor tells when the
// first attempt has been made (its verdict kept, the waiter listed); without a monitor under test it is then unset
// for the rest.
std::future<RequestStatus> ShortcutTest::start_waiting_request(const Config& config) {
    build(kWaiting, true, config);
    hold(kWaitingHeld);
    manager->start();
    monitor->clear();
    auto waiting = manager->request_resources_async(agents[kWaitingRequest.agent], kWaitingRequest.type,
                                                    kWaitingRequest.quantity, kBound);
    EXPECT_TRUE(monitor->wait_for(EventType::UnsafeStateDetected));
    watch(monitored());
    return waiting;
}

TEST_P(ShortcutTest, WaitingRequestIsRetriedAfterEveryChangeThatCanGrantItAndOnlyThen) {
    for (const auto& changes : kWaitCases) {
        SCOPED_TRACE(changes.front().name);
        auto waiting = start_waiting_request(testing::fast_config());
        for (const WaitCase& change : changes) {
            SCOPED_TRACE(change.name);
            ASSERT_FALSE(plain_verdict(kWaitingRequest));
            change.change(*manager, agents);
            EXPECT_EQ(plain_verdict(kWaitingRequest), change.grants);
            if (!change.grants) {
                EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
                EXPECT_EQ(held(kWaitingRequest.agent, 1), 2);
            }
        }
        ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(waiting.get(), RequestStatus::Granted);
        EXPECT_EQ(held(kWaitingRequest.agent, 1), 3);
        manager->stop();
        const std::string granted =
            "RequestGranted 'Granted after waiting'" + fields(agents[kWaitingRequest.agent], kWaitingRequest.type, 1);
        EXPECT_EQ(monitor->described(EventType::RequestGranted), monitored() ? Strings{granted} : Strings{});
        EXPECT_EQ(monitor->count(EventType::SafetyCheckPerformed), 1u);  // the first attempt's only
    }
}

// A grant never makes a waiting unsafe request grantable, but one of its own type can leave it short of units;
// once the manager stops, a request short of units keeps waiting while an unsafe one is denied.
TEST_P(ShortcutTest, GrantOfTheWaitingRequestsTypeMakesItShortOfUnitsAndOfAnotherTypeLeavesItUnsafe) {
    struct Case {
        const char* name;
        Holding granted;
        RequestStatus once_stopped;
    };
    // Agent 2 of kWaiting may take the last unit of type 1 (a new claim of 1), agent 3 takes nothing new.
    const std::vector<Case> cases{
        {"another agent takes the last unit", {2, 1, 1}, RequestStatus::TimedOut},
        {"another agent is granted a unit of another type", {3, 2, 1}, RequestStatus::Denied}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(kWaiting, true);
        ASSERT_TRUE(manager->update_agent_max_claim(agents[2], 1, 1));
        hold(kWaitingHeld);
        manager->release_resources(agents[3], 2, 1);
        manager->start();
        monitor->clear();
        // Short of units, it waits out its timeout; unsafe, it is denied at the stop.
        const auto timeout = c.once_stopped == RequestStatus::TimedOut ? 1s : kBound;
        auto waiting = manager->request_resources_async(agents[kWaitingRequest.agent], kWaitingRequest.type,
                                                        kWaitingRequest.quantity, timeout);
        ASSERT_TRUE(monitor->wait_for(EventType::UnsafeStateDetected));
        watch(monitored());
        ASSERT_EQ(manager->request_resources(agents[c.granted.agent], c.granted.type, c.granted.quantity),
                  RequestStatus::Granted);
        manager->stop();
        ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(waiting.get(), c.once_stopped);
        EXPECT_EQ(held(kWaitingRequest.agent, 1), 2);
    }
}

// How a change may end the wait of agent 0's unsafe request in kWaiting, and how the request then ends.
struct WakingCase {
    const char* name;
    std::function<void(ResourceManager&, std::vector<AgentId>&)> change;
    RequestStatus status;
};

// With an hour between polls, a release that cannot concern the waiting request leaves it waiting, and every change
// that may end its wait wakes it at once.
TEST_P(ShortcutTest, WaitingRequestIsWokenAtOnceByEveryChangeThatMayEndItsWait) {
    const std::vector<WakingCase> cases{
        {"a release by an agent that cannot finish in the request's test",
         [](ResourceManager& m, std::vector<AgentId>& a) { m.release_resources(a[1], 1, 1); }, RequestStatus::Granted},
        {"its agent deregistered",
         [](ResourceManager& m, std::vector<AgentId>& a) { ASSERT_TRUE(m.deregister_agent(a[0])); },
         RequestStatus::Denied},
        {"the manager stopped", [](ResourceManager& m, std::vector<AgentId>&) { m.stop(); }, RequestStatus::Denied},
        {"the waits ended", [](ResourceManager& m, std::vector<AgentId>&) { m.end_waits(); }, RequestStatus::TimedOut},
    };
    for (const WakingCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto waiting = start_waiting_request(hour_long_polls());
        for (int i = 0; i < 3; ++i) {
            manager->release_resources(agents[3], 2, 1);
            ASSERT_EQ(manager->request_resources(agents[3], 2, 1), RequestStatus::Granted);
        }
        EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
        c.change(*manager, agents);
        ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(waiting.get(), c.status);
        manager->stop();
    }
}

// A request short of units sleeps, with an hour between polls, through grants and releases of other types (the
// manager is stopped: no other thread takes the registry lock, so every wait the request's thread counts is one of
// its sleeps), and the release of its type wakes it at once.
TEST_P(ShortcutTest, RequestShortOfUnitsSleepsThroughChangesOfOtherTypes) {
    build({{{1, 2}, {2, 1}}, {{{1, 2}}, {{1, 1}}, {{2, 1}}}}, monitored(), hour_long_polls());
    hold({{0, 1, 2}});
    testing::CountingNotice sleeps;
    std::future<RequestStatus> waiting = std::async(std::launch::async, [&] {
        const BlockingNoticeScope scope(sleeps);
        return manager->request_resources(agents[1], 1, 1, kBound);
    });
    ASSERT_TRUE(sleeps.wait_for_waits(1));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(manager->request_resources(agents[2], 2, 1), RequestStatus::Granted);
        manager->release_resources(agents[2], 2, 1);
    }
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    manager->release_resources(agents[0], 1, 1);
    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(waiting.get(), RequestStatus::Granted);
    EXPECT_EQ(sleeps.count(), 1);
}

// A deregistration wakes only the requests it concerns: its own agent's, and those its units coming back may let
// go. Two requests short of units of type 1 sleep, with an hour between polls and the manager stopped (so that every
// wait a request's thread counts is one of its sleeps: each attempt after a wake-up that does not grant is followed
// by one more); registrations and deregistrations of agents holding nothing of type 1 leave both asleep, the
// deregistration of the first request's agent ends that request alone, and that of the holder of type 1 grants the
// second without a further attempt.
TEST_P(ShortcutTest, DeregistrationWakesOnlyTheRequestsItConcerns) {
    // Agent 0 holds the unit of type 1, agent 3 that of type 2; agents 1 and 2 ask for type 1; agent 4 holds nothing.
    build({{{1, 1}, {2, 1}}, {{{1, 1}}, {{1, 1}}, {{1, 1}}, {{2, 1}}, {}}}, monitored(), hour_long_polls());
    hold({{0, 1, 1}, {3, 2, 1}});
    testing::CountingNotice first_sleeps;
    testing::CountingNotice second_sleeps;
    const auto waiting_as = [&](std::size_t agent, testing::CountingNotice& sleeps) {
        return std::async(std::launch::async, [&, agent] {
            const BlockingNoticeScope scope(sleeps);
            return manager->request_resources(agents[agent], 1, 1, kBound);
        });
    };
    // One after the other, so that neither first attempt waits for the other's lock.
    std::future<RequestStatus> first = waiting_as(1, first_sleeps);
    ASSERT_TRUE(first_sleeps.wait_for_waits(1));
    std::future<RequestStatus> second = waiting_as(2, second_sleeps);
    ASSERT_TRUE(second_sleeps.wait_for_waits(1));
    for (int i = 0; i < 3; ++i) {
        const AgentId late = manager->register_agent(Agent(0, "late", PRIORITY_NORMAL));
        ASSERT_TRUE(manager->deregister_agent(late));
    }
    ASSERT_TRUE(manager->deregister_agent(agents[4]));
    ASSERT_TRUE(manager->deregister_agent(agents[3]));
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(manager->deregister_agent(agents[1]));
    ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(first.get(), RequestStatus::Denied);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(manager->deregister_agent(agents[0]));
    ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(second.get(), RequestStatus::Granted);
    EXPECT_EQ(held(2, 1), 1);
    EXPECT_EQ(second_sleeps.count(), 1);
}

// Right after a type is registered the kept rows are rebuilt only when a test needs them; a verdict short of units
// kept before that would never hold, and every release would wake its request. It sleeps through a release of
// another type as it does on rows up to date. (Releases make no test, so the rows stay as they are; each wake-up
// would be followed by a sleep, counted unless the last release comes first, which several releases make unlikely.)
TEST_P(ShortcutTest, RequestShortOfUnitsRightAfterATypeIsRegisteredSleepsThroughChangesOfOtherTypes) {
    constexpr int kReleases = 8;
    build({{{1, 2}, {2, kReleases}}, {{{1, 2}}, {{1, 1}}, {{2, kReleases}}}}, monitored(), hour_long_polls());
    hold({{0, 1, 2}, {2, 2, kReleases}});
    manager->register_resource(Resource(3, "new", ResourceCategory::Custom, 1));
    testing::CountingNotice sleeps;
    std::future<RequestStatus> waiting = std::async(std::launch::async, [&] {
        const BlockingNoticeScope scope(sleeps);
        return manager->request_resources(agents[1], 1, 1, kBound);
    });
    ASSERT_TRUE(sleeps.wait_for_waits(1));
    for (int i = 0; i < kReleases; ++i) manager->release_resources(agents[2], 2, 1);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    manager->release_resources(agents[0], 1, 1);
    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(waiting.get(), RequestStatus::Granted);
    EXPECT_EQ(sleeps.count(), 1);
}

// ---- Kept verdicts of queued requests ---------------------------------------------------------------------

struct QueueCase {
    const char* name;
    Scene scene;
    std::vector<Holding> held;
    Holding queued;
    WaitCase unrelated;  // does not make the queued request grantable
    WaitCase decisive;   // does
};

const std::vector<QueueCase> kQueueCases{
    // Agent 1 holds 3 of the 4 units of type 1; agent 0 asks 3.
    {"short of units",
     {{{1, 4}, {2, 1}}, {{{1, 4}}, {{1, 4}}, {{2, 1}}}},
     {{1, 1, 3}, {2, 2, 1}},
     {0, 1, 3},
     {"a release of another type", [](ResourceManager& m, std::vector<AgentId>& a) { m.release_resources(a[2], 2, 1); },
      false},
     {"a release of its type", [](ResourceManager& m, std::vector<AgentId>& a) { m.release_resources(a[1], 1, 3); },
      true}},
    {"short of units, then a capacity raised",
     {{{1, 4}, {2, 1}}, {{{1, 4}}, {{1, 4}}, {{2, 1}}}},
     {{1, 1, 3}, {2, 2, 1}},
     {0, 1, 3},
     {"the capacity of another type changed",
      [](ResourceManager& m, std::vector<AgentId>&) { ASSERT_TRUE(m.adjust_resource_capacity(2, 3)); }, false},
     {"the capacity of its type raised",
      [](ResourceManager& m, std::vector<AgentId>&) { ASSERT_TRUE(m.adjust_resource_capacity(1, 7)); }, true}},
    {"unsafe",
     kWaiting,
     kWaitingHeld,
     kWaitingRequest,
     {"a release by an agent that finishes in the request's test",
      [](ResourceManager& m, std::vector<AgentId>& a) { m.release_resources(a[3], 2, 1); }, false},
     {"a release by an agent that cannot finish in it",
      [](ResourceManager& m, std::vector<AgentId>& a) { m.release_resources(a[1], 1, 1); }, true}},
    {"unsafe, then a capacity raised",
     kWaiting,
     kWaitingHeld,
     kWaitingRequest,
     {"the capacity of another type changed",
      [](ResourceManager& m, std::vector<AgentId>&) { ASSERT_TRUE(m.adjust_resource_capacity(2, 3)); }, false},
     {"the capacity raised",
      [](ResourceManager& m, std::vector<AgentId>&) { ASSERT_TRUE(m.adjust_resource_capacity(1, 5)); }, true}},
    {"unsafe, then a claim lowered",
     kWaiting,
     kWaitingHeld,
     kWaitingRequest,
     {"an agent without claims registered",
      [](ResourceManager& m, std::vector<AgentId>& a) { a.push_back(m.register_agent(Agent(0, "idle", 0))); }, false},
     {"the claim of an agent that cannot finish lowered to its holding",
      [](ResourceManager& m, std::vector<AgentId>& a) { ASSERT_TRUE(m.update_agent_max_claim(a[1], 1, 1)); }, true}},
};

// Passes are counted through the policy: once a pass has begun after a change, every pass before it has ended.
TEST_P(ShortcutTest, QueuedRequestIsRetriedAfterEveryChangeThatCanGrantItAndOnlyThen) {
    for (const QueueCase& c : kQueueCases) {
        SCOPED_TRACE(c.name);
        build(c.scene, monitored());
        hold(c.held);
        auto policy = std::make_unique<RecordingPolicy>();
        const RecordingPolicy& passes = *policy;
        manager->set_scheduling_policy(std::move(policy));
        CallbackLog log;
        const RequestId id = manager->request_resources_callback(agents[c.queued.agent], c.queued.type,
                                                                 c.queued.quantity, log.callback());
        const Units before = held(c.queued.agent, c.queued.type);
        manager->start();
        ASSERT_TRUE(passes.wait_for_passes(2));
        monitor->clear();
        ASSERT_FALSE(plain_verdict(c.queued));
        c.unrelated.change(*manager, agents);
        ASSERT_FALSE(plain_verdict(c.queued));
        ASSERT_TRUE(passes.wait_for_passes(passes.passes() + 2));
        EXPECT_TRUE(log.calls().empty()) << c.unrelated.name;
        EXPECT_EQ(manager->pending_request_count(), 1u);
        c.decisive.change(*manager, agents);
        // The processor may grant the request as soon as the change is made: a verdict read after that grant is
        // one of another state, and the grant shows in the holding, read after it.
        EXPECT_TRUE(plain_verdict(c.queued) || held(c.queued.agent, c.queued.type) != before);
        ASSERT_TRUE(log.wait_for_calls(1)) << c.decisive.name;
        manager->stop();
        EXPECT_EQ(log.calls(), (std::vector<std::pair<RequestId, RequestStatus>>{{id, RequestStatus::Granted}}));
        EXPECT_EQ(held(c.queued.agent, c.queued.type), before + c.queued.quantity);
        const std::string granted =
            "RequestGranted 'Queue request granted' a=" + std::to_string(agents[c.queued.agent]) +
            " r=" + std::to_string(c.queued.type) + " id=" + std::to_string(id) +
            " q=" + std::to_string(c.queued.quantity);
        EXPECT_EQ(monitor->described(EventType::RequestGranted), monitored() ? Strings{granted} : Strings{});
    }
}

// A release or a deregistration of the holder made while the queue-processing thread is inside its pass, by the
// callback of a request that pass grants, is seen before the wait that follows the pass: the request it lets go is
// granted without waiting for the next poll, here an hour away.
TEST_P(ShortcutTest, ReleaseInsideAPassIsSeenBeforeTheWaitAfterIt) {
    struct Case {
        const char* name;
        std::function<void(ResourceManager&, AgentId)> give_back;
        Units held_after;  // by the holder; -1 once it is gone
    };
    const std::vector<Case> cases{
        {"a release", [](ResourceManager& m, AgentId holder) { m.release_resources(holder, 1, 1); }, 0},
        {"a deregistration", [](ResourceManager& m, AgentId holder) { ASSERT_TRUE(m.deregister_agent(holder)); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.processor_poll_interval = std::chrono::hours(1);
        // Agent 0 holds the one unit of type 1, which agent 1 asks for; agent 2 asks for the one unit of type 2.
        build({{{1, 1}, {2, 1}}, {{{1, 1}}, {{1, 1}}, {{2, 1}}}}, monitored(), config);
        hold({{0, 1, 1}});
        CallbackLog waiting;
        const RequestId waiting_id = manager->request_resources_callback(agents[1], 1, 1, waiting.callback());
        CallbackLog releasing;
        manager->request_resources_callback(agents[2], 2, 1, [&](RequestId id, RequestStatus status) {
            if (status == RequestStatus::Granted) c.give_back(*manager, agents[0]);
            releasing.callback()(id, status);
        });
        manager->start();
        ASSERT_TRUE(releasing.wait_for_calls(1));
        ASSERT_TRUE(waiting.wait_for_calls(1));
        EXPECT_EQ(waiting.calls(),
                  (std::vector<std::pair<RequestId, RequestStatus>>{{waiting_id, RequestStatus::Granted}}));
        EXPECT_EQ(held(1, 1), 1);
        EXPECT_EQ(held(0, 1), c.held_after);
        manager->stop();
    }
}

// Orders each pass as `order` says for the pass's number (from 1), the pending requests and the snapshot; counts
// the passes begun.
class NumberedPassPolicy : public SchedulingPolicy {
public:
    using Order = std::function<std::vector<ResourceRequest>(int pass, const std::vector<ResourceRequest>& requests,
                                                             const SystemSnapshot& snapshot)>;
    explicit NumberedPassPolicy(Order order) : order_(std::move(order)) {}
    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                            const SystemSnapshot& snapshot) const override {
        int pass = 0;
        {
            std::lock_guard lock(mutex_);
            pass = ++passes_;
            cv_.notify_all();
        }
        return order_(pass, requests, snapshot);
    }
    std::string name() const override { return "NumberedPass"; }
    bool wait_for_passes(int n) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kBound, [&] { return passes_ >= n; });
    }

private:
    Order order_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable int passes_ = 0;
};

// Agent 0 holds the one unit of type 1, which agent 1 asks for in a queued request; the manager runs, its passes
// ordered by `order`.
struct QueuedForTheHeldUnit {
    const NumberedPassPolicy& policy;
    RequestId id;
};
QueuedForTheHeldUnit queue_for_the_held_unit(ShortcutTest& test, const Config& config, NumberedPassPolicy::Order order,
                                             CallbackLog& log) {
    test.build({{{1, 1}}, {{{1, 1}}, {{1, 1}}}}, test.monitored(), config);
    test.hold({{0, 1, 1}});
    auto owned = std::make_unique<NumberedPassPolicy>(std::move(order));
    const NumberedPassPolicy& policy = *owned;
    test.manager->set_scheduling_policy(std::move(owned));
    const RequestId id = test.manager->request_resources_callback(test.agents[1], 1, 1, log.callback());
    test.manager->start();
    return {policy, id};
}

// A policy may return only some of the pending requests, or throw: a request that a pass did not try is not known
// to be blocked, so a release or a deregistration that lets it go wakes the queue-processing thread at once, as it
// does for one the pass tried (FIFO here), instead of leaving it to the next poll, an hour away. The units come
// back once the first pass has begun.
TEST_P(ShortcutTest, QueuedRequestAPassDidNotTryIsTriedAfterAReleaseThatLetsItGo) {
    const std::vector<std::pair<const char*, NumberedPassPolicy::Order>> policies{
        {"FIFO", [](int, const std::vector<ResourceRequest>& requests, const SystemSnapshot&) { return requests; }},
        {"only the requests that fit",
         [](int, const std::vector<ResourceRequest>& requests, const SystemSnapshot& snapshot) {
             std::vector<ResourceRequest> fitting;
             for (const ResourceRequest& request : requests) {
                 const auto available = snapshot.available_resources.find(request.resource_type);
                 if (available != snapshot.available_resources.end() && available->second >= request.quantity) {
                     fitting.push_back(request);
                 }
             }
             return fitting;
         }},
        {"throwing once",
         [](int pass, const std::vector<ResourceRequest>& requests, const SystemSnapshot&) {
             if (pass == 1) throw std::runtime_error("policy failed");
             return requests;
         }},
    };
    const std::vector<std::pair<const char*, std::function<void(ResourceManager&, AgentId)>>> give_backs{
        {"a release", [](ResourceManager& m, AgentId holder) { m.release_resources(holder, 1, 1); }},
        {"a deregistration", [](ResourceManager& m, AgentId holder) { ASSERT_TRUE(m.deregister_agent(holder)); }},
    };
    for (const auto& [policy_name, order] : policies) {
        for (const auto& [give_back_name, give_back] : give_backs) {
            SCOPED_TRACE(std::string(policy_name) + ", " + give_back_name);
            CallbackLog log;
            const auto queued = queue_for_the_held_unit(*this, hour_long_polls(), order, log);
            ASSERT_TRUE(queued.policy.wait_for_passes(1));
            give_back(*manager, agents[0]);
            ASSERT_TRUE(log.wait_for_calls(1));
            manager->stop();
            EXPECT_EQ(log.calls(),
                      (std::vector<std::pair<RequestId, RequestStatus>>{{queued.id, RequestStatus::Granted}}));
            EXPECT_EQ(held(1, 1), 1);
        }
    }
}

// A policy that deregisters the agent of a queued request inside a pass hands that request back in its order after
// the deregistration cancelled it. An earlier pass kept its verdict, short of units of a type the agent holds none
// of; the deregistration drops it, so the pass tries the request, finds its agent gone, and its callback hears
// Cancelled once (the debug self-check compares a verdict that a pass reuses with a fresh attempt).
TEST_P(ShortcutTest, QueuedRequestWhoseAgentThePolicyDeregistersIsCancelledOnce) {
    CallbackLog log;
    const auto queued = queue_for_the_held_unit(
        *this, testing::fast_config(),
        [this](int pass, const std::vector<ResourceRequest>& requests, const SystemSnapshot&) {
            if (pass == 2) {
                EXPECT_TRUE(manager->deregister_agent(agents[1]));
            }
            return requests;
        },
        log);
    ASSERT_TRUE(queued.policy.wait_for_passes(2));
    ASSERT_TRUE(log.wait_for_calls(1));
    manager->stop();  // the pass that deregistered the agent has ended
    EXPECT_EQ(log.calls(), (std::vector<std::pair<RequestId, RequestStatus>>{{queued.id, RequestStatus::Cancelled}}));
    EXPECT_EQ(manager->pending_request_count(), 0u);
    EXPECT_EQ(held(0, 1), 1);
    EXPECT_TRUE(manager->is_safe());
}

// ---- The snapshot a grant pass hands the policy ----------------------------------------------------------

// Records a copy of every snapshot a pass hands it; FIFO order.
class SnapshotRecordingPolicy : public SchedulingPolicy {
public:
    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                            const SystemSnapshot& snapshot) const override {
        std::lock_guard lock(mutex_);
        seen_.push_back(snapshot);
        cv_.notify_all();
        return FifoPolicy().prioritize(requests, snapshot);
    }
    std::string name() const override { return "SnapshotRecording"; }

    // The snapshot of the second pass that begins after this call, which began after the call's caller changed
    // something; absent when none comes within the bound.
    std::optional<SystemSnapshot> of_a_pass_after_now() const {
        std::unique_lock lock(mutex_);
        const std::size_t wanted = seen_.size() + 2;
        if (!cv_.wait_for(lock, kBound, [&] { return seen_.size() >= wanted; })) return std::nullopt;
        return seen_.back();
    }
    std::vector<SystemSnapshot> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable std::vector<SystemSnapshot> seen_;
};

void expect_same_state(const SystemSnapshot& seen, const SystemSnapshot& fresh) {
    EXPECT_EQ(seen.total_resources, fresh.total_resources);
    EXPECT_EQ(seen.available_resources, fresh.available_resources);
    EXPECT_EQ(seen.pending_requests, fresh.pending_requests);
    EXPECT_EQ(seen.is_safe, fresh.is_safe);
    ASSERT_EQ(seen.agents.size(), fresh.agents.size());
    for (std::size_t i = 0; i < seen.agents.size(); ++i) {
        const AgentAllocationSnapshot& a = seen.agents[i];
        const AgentAllocationSnapshot& b = fresh.agents[i];
        EXPECT_EQ(a.agent_id, b.agent_id);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.priority, b.priority);
        EXPECT_EQ(a.state, b.state);
        EXPECT_EQ(a.allocation, b.allocation);
        EXPECT_EQ(a.max_claim, b.max_claim);
    }
}

// A snapshot made from the registries' own copies, as neither kept snapshot is: the types' units (the order of
// those maps is not theirs), the agents in ascending id, the queue's size and the state's safety.
SystemSnapshot registry_snapshot(const ResourceManager& manager) {
    SystemSnapshot snapshot;
    for (const Resource& resource : manager.get_all_resources()) {
        snapshot.total_resources[resource.id()] = resource.total_capacity();
        snapshot.available_resources[resource.id()] = resource.available();
    }
    for (const Agent& agent : manager.get_all_agents()) {
        snapshot.agents.push_back(AgentAllocationSnapshot{agent.id(), agent.name(), agent.priority(), agent.state(),
                                                          agent.current_allocation(), agent.max_needs()});
    }
    snapshot.pending_requests = manager.pending_request_count();
    snapshot.is_safe = manager.is_safe();
    return snapshot;
}

// Each pass hands the policy what get_snapshot gives at that moment, which is what the registries hold, over
// unchanged state (with a fresh timestamp each time) and after every kind of change, the number of queued requests
// included.
TEST_P(ShortcutTest, EveryPassHandsThePolicyTheCurrentSnapshot) {
    // Agent 1 holds both units of type 1, for which agent 0 queues a request; type 2 is free.
    build({{{1, 2}, {2, 2}}, {{{1, 1}}, {{1, 2}}, {{2, 2}}}}, monitored());
    hold({{1, 1, 2}});
    auto owned = std::make_unique<SnapshotRecordingPolicy>();
    const SnapshotRecordingPolicy& policy = *owned;
    manager->set_scheduling_policy(std::move(owned));
    manager->request_resources_callback(agents[0], 1, 1, nullptr);
    manager->start();
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"nothing", [] {}},
        {"a grant", [&] { ASSERT_EQ(manager->request_resources(agents[2], 2, 1), RequestStatus::Granted); }},
        {"a release", [&] { manager->release_resources(agents[2], 2, 1); }},
        {"a registration", [&] { agents.push_back(manager->register_agent(Agent(0, "late", 7))); }},
        {"a capacity change", [&] { ASSERT_TRUE(manager->adjust_resource_capacity(2, 5)); }},
        {"a claim change", [&] { ASSERT_TRUE(manager->update_agent_max_claim(agents[2], 2, 4)); }},
        {"a batch",
         [&] {
             ASSERT_EQ(manager->request_resources_batch(agents[2], {{2, 2}}), RequestStatus::Granted);
         }},
        {"a release of all of a type", [&] { manager->release_all_resources(agents[2], 2); }},
        {"an adaptive grant",
         [&] { ASSERT_EQ(manager->request_resources_adaptive(agents[2], 2, 3), RequestStatus::Granted); }},
        {"a release of all", [&] { manager->release_all_resources(agents[2]); }},
        {"a deregistration", [&] { ASSERT_TRUE(manager->deregister_agent(agents[3])); }},
        {"a request queued", [&] { manager->request_resources_callback(agents[2], 1, 1, nullptr); }},
        {"nothing again", [] {}},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const auto seen = policy.of_a_pass_after_now();
        ASSERT_TRUE(seen);
        const SystemSnapshot registries = registry_snapshot(*manager);
        expect_same_state(*seen, registries);
        expect_same_state(manager->get_snapshot(), registries);
    }
    manager->stop();
    const auto all = policy.seen();
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].timestamp, all[i].timestamp);
}

}  // namespace
}  // namespace pallacorde
