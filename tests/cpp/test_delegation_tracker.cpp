/*
 * Tests the DelegationTracker, which records delegations as directed edges between registered
 * agents, checks each new edge for a cycle and reacts as its DelegationCycleAction says, reporting
 * to a monitor as it goes. The fixture's make() builds a tracker, registers the given agents and
 * only then attaches a shared EventRecorder, whose take() is used to empty the recording between
 * steps so each check sees only the events of the calls just made. Helpers turn events into their
 * types, delegations into an edge set and a found path into checks of a simple cycle. has_cycle
 * gives an independent answer against which find_cycle is compared on random graphs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "finishes_within.hpp"
#include "pallacorde/delegation_tracker.hpp"
#include "recording_monitor.hpp"

namespace pallacorde {
namespace {

using Path = std::vector<AgentId>;
using Edge = std::pair<AgentId, AgentId>;

using RecordingMonitor = testing::EventRecorder;

// Keeps the events' order, so comparing the result with a vector checks the order of emission as
// well as the kinds.
std::vector<EventType> types_of(const std::vector<MonitorEvent>& events) {
    std::vector<EventType> types;
    for (const auto& event : events) types.push_back(event.type);
    return types;
}

// A set drops the tracker's listing order and compares only delegator and delegatee, so tests that
// use it check which edges exist, not how they are listed.
std::set<Edge> edges_of(const DelegationTracker& tracker) {
    std::set<Edge> edges;
    for (const auto& info : tracker.get_all_delegations()) edges.emplace(info.from_agent, info.to_agent);
    return edges;
}

// A closed walk along existing edges that visits each node once before returning to the first.
void expect_simple_cycle(const Path& path, const std::set<Edge>& edges) {
    // Two entries is the least a cycle can have: a self-delegation gives {5, 5}.
    ASSERT_GE(path.size(), 2u);
    EXPECT_EQ(path.front(), path.back());
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        EXPECT_TRUE(edges.contains({path[i], path[i + 1]})) << path[i] << " -> " << path[i + 1];
    }
    // All entries but the closing repeat must differ: for {1, 2, 4, 1} the set {1, 2, 4} has 3
    // members, which is 4 - 1.
    const std::set<AgentId> distinct(path.begin(), path.end() - 1);
    EXPECT_EQ(distinct.size(), path.size() - 1);
}

class DelegationTrackerTest : public ::testing::Test {
protected:
    // One recorder serves every tracker a test makes in its loop, so each round drains it before
    // checking events.
    std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>();

    // The monitor is attached after the agents are registered, so the recording starts with the
    // first reported delegation.
    std::unique_ptr<DelegationTracker> make(DelegationCycleAction action, std::initializer_list<AgentId> agents) {
        auto tracker = std::make_unique<DelegationTracker>(DelegationConfig{true, action});
        for (AgentId agent : agents) tracker->register_agent(agent);
        tracker->set_monitor(monitor);
        return tracker;
    }
};

// The cases with one zero side isolate each half: {7, 0} gives 7, so the delegator enters
// unchanged, while {0, 0x100000000} shows the delegatee alone being mixed.
TEST(DelegationKeyHash, MixesTheDelegateeWithTheGoldenRatioConstant) {
    const DelegationKeyHash hash;
    EXPECT_EQ(hash({1, 2}), std::size_t{1} ^ std::size_t{0x13c6ef362});
    EXPECT_EQ(hash({0, 0x100000000}), std::size_t{0x9e3779b100000000});
    EXPECT_EQ(hash({5, 0xffffffffffffffff}), std::size_t{0xffffffff61c8864a});  // wraps around
    EXPECT_EQ(hash({7, 0}), std::size_t{7});
    EXPECT_NE(hash({1, 2}), hash({2, 1}));
    // Keys compare as ordered pairs, matching the hash, which tells {1, 2} from {2, 1}.
    EXPECT_EQ((DelegationKey{3, 4}), (DelegationKey{3, 4}));
    EXPECT_FALSE((DelegationKey{3, 4}) == (DelegationKey{4, 3}));
}

// The path starts at the closing edge's delegator, takes that edge, and returns along earlier
// edges: closing 3 -> 1 over 1 -> 2 -> 3 gives {3, 1, 2, 3}.
TEST_F(DelegationTrackerTest, CyclePathRunsThroughTheNewEdge) {
    struct Case {
        std::vector<Edge> before;
        Edge closing;
        Path path;
    };
    // In the last case the way back from 1 to 4 is 1 -> 2 -> 4 (two edges) or 1 -> 2 -> 3 -> 4
    // (three), so the path is {4, 1, 2, 4}.
    const Case cases[] = {
        {{}, {1, 1}, {1, 1}},
        {{{1, 2}}, {2, 1}, {2, 1, 2}},
        {{{1, 2}, {2, 3}}, {3, 1}, {3, 1, 2, 3}},
        // The shortest way back wins over a longer one.
        {{{1, 2}, {2, 3}, {3, 4}, {2, 4}}, {4, 1}, {4, 1, 2, 4}},
    };
    for (const Case& c : cases) {
        // A fresh tracker per case keeps earlier cases' edges out of each search.
        auto tracker = make(DelegationCycleAction::NotifyOnly, {1, 2, 3, 4});
        for (const auto& [from, to] : c.before) {
            const auto result = tracker->report_delegation(from, to, "task");
            EXPECT_TRUE(result.accepted);
            EXPECT_FALSE(result.cycle_detected);
            EXPECT_TRUE(result.cycle_path.empty());
        }
        const auto result = tracker->report_delegation(c.closing.first, c.closing.second, "closing");
        EXPECT_TRUE(result.accepted);
        EXPECT_TRUE(result.cycle_detected);
        EXPECT_EQ(result.cycle_path, c.path);
    }
}

TEST_F(DelegationTrackerTest, EachReactionLeavesItsGraphAndEvents) {
    struct Case {
        DelegationCycleAction action;
        bool accepted;
        std::vector<EventType> events;
    };
    // The out-of-range value 9 is expected to behave like NotifyOnly: the edge is kept and both
    // events are emitted.
    const Case cases[] = {
        {DelegationCycleAction::NotifyOnly, true, {EventType::DelegationReported, EventType::DelegationCycleDetected}},
        {DelegationCycleAction::RejectDelegation, false, {EventType::DelegationCycleDetected}},
        {DelegationCycleAction::CancelLatest,
         false,
         {EventType::DelegationCycleDetected, EventType::DelegationCancelled}},
        {static_cast<DelegationCycleAction>(9),
         true,
         {EventType::DelegationReported, EventType::DelegationCycleDetected}},
    };
    for (const Case& c : cases) {
        auto tracker = make(c.action, {1, 2});
        tracker->report_delegation(1, 2, "first");
        // Draining here leaves the later take() with only the events of the closing report.
        const auto first = monitor->take();
        ASSERT_EQ(types_of(first), std::vector<EventType>{EventType::DelegationReported});
        EXPECT_EQ(first[0].message, "Delegation reported: agent 1 -> agent 2");
        EXPECT_EQ(first[0].agent_id, 1u);
        EXPECT_EQ(first[0].target_agent_id, 2u);
        // Events that close no cycle leave cycle_path unset.
        EXPECT_FALSE(first[0].cycle_path);

        const auto result = tracker->report_delegation(2, 1, "back");
        EXPECT_EQ(result.accepted, c.accepted);
        EXPECT_TRUE(result.cycle_detected);
        EXPECT_EQ(result.cycle_path, (Path{2, 1, 2}));

        // Only an accepted closing edge stays; rejecting or cancelling it leaves 1 -> 2 alone, and
        // CancelLatest still emits DelegationCancelled.
        const std::set<Edge> expected = c.accepted ? std::set<Edge>{{1, 2}, {2, 1}} : std::set<Edge>{{1, 2}};
        EXPECT_EQ(edges_of(*tracker), expected);
        EXPECT_EQ(tracker->get_delegations_from(2).empty(), !c.accepted);

        const auto events = monitor->take();
        EXPECT_EQ(types_of(events), c.events);
        for (const auto& event : events) {
            EXPECT_EQ(event.agent_id, 2u);
            EXPECT_EQ(event.target_agent_id, 1u);
            // Delegation events leave every resource-related field unset.
            EXPECT_FALSE(event.resource_type || event.request_id || event.quantity || event.safety_result);
            if (event.type == EventType::DelegationCycleDetected) {
                EXPECT_EQ(event.message, "Delegation cycle detected involving agent 2 -> agent 1");
                EXPECT_EQ(event.cycle_path, (Path{2, 1, 2}));
            } else {
                EXPECT_FALSE(event.cycle_path);
            }
            if (event.type == EventType::DelegationCancelled) {
                EXPECT_EQ(event.message, "Delegation cancelled (cycle prevention): agent 2 -> agent 1");
            }
        }
    }
}

TEST_F(DelegationTrackerTest, SelfDelegationIsACycle) {
    for (auto action : {DelegationCycleAction::NotifyOnly, DelegationCycleAction::RejectDelegation,
                        DelegationCycleAction::CancelLatest}) {
        auto tracker = make(action, {5});
        const auto result = tracker->report_delegation(5, 5, "myself");
        EXPECT_EQ(result.cycle_path, (Path{5, 5}));
        // Only NotifyOnly keeps a self-delegation, and find_cycle then reports it as {5, 5}.
        const bool kept = action == DelegationCycleAction::NotifyOnly;
        EXPECT_EQ(result.accepted, kept);
        EXPECT_EQ(tracker->get_all_delegations().size(), kept ? 1u : 0u);
        EXPECT_EQ(tracker->find_cycle(), kept ? std::optional<Path>(Path{5, 5}) : std::nullopt);
        monitor->take();
    }
}

// Either end being unregistered refuses the report before any cycle check or event.
TEST_F(DelegationTrackerTest, UnregisteredAgentsAreRefusedQuietly) {
    auto tracker = make(DelegationCycleAction::NotifyOnly, {1});
    for (const Edge& edge : {Edge{1, 2}, Edge{2, 1}, Edge{3, 4}}) {
        const auto result = tracker->report_delegation(edge.first, edge.second, "task");
        EXPECT_FALSE(result.accepted);
        EXPECT_FALSE(result.cycle_detected);
        EXPECT_TRUE(result.cycle_path.empty());
    }
    EXPECT_TRUE(tracker->get_all_delegations().empty());
    EXPECT_TRUE(tracker->get_delegations_from(1).empty());
    EXPECT_TRUE(monitor->take().empty());
}

// Reporting the same pair again replaces description and timestamp in the single record instead of
// adding a second one.
TEST_F(DelegationTrackerTest, ReportingAgainRefreshesTheOneRecord) {
    auto tracker = make(DelegationCycleAction::NotifyOnly, {1, 2});
    tracker->report_delegation(1, 2, "first");
    const TimePoint first_time = tracker->get_all_delegations().at(0).timestamp;
    tracker->report_delegation(1, 2, "second");
    const auto all = tracker->get_all_delegations();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].task_description, "second");
    // Greater-or-equal, because two reports in quick succession can read the same clock value.
    EXPECT_GE(all[0].timestamp, first_time);
    EXPECT_EQ(tracker->get_delegations_to(2).size(), 1u);
}

// Completion and cancellation emit an event whether or not the pair was ever reported, as the 8 ->
// 9 calls show.
TEST_F(DelegationTrackerTest, CompleteAndCancelAlwaysEmit) {
    auto tracker = make(DelegationCycleAction::NotifyOnly, {1, 2, 3});
    tracker->report_delegation(1, 2, "a");
    tracker->report_delegation(1, 3, "b");
    monitor->take();

    tracker->complete_delegation(1, 2);
    tracker->cancel_delegation(1, 3);
    tracker->complete_delegation(8, 9);  // never reported
    tracker->cancel_delegation(8, 9);
    EXPECT_TRUE(tracker->get_all_delegations().empty());

    const auto events = monitor->take();
    const std::vector<std::pair<EventType, std::string>> expected = {
        {EventType::DelegationCompleted, "Delegation completed: agent 1 -> agent 2"},
        {EventType::DelegationCancelled, "Delegation cancelled: agent 1 -> agent 3"},
        {EventType::DelegationCompleted, "Delegation completed: agent 8 -> agent 9"},
        {EventType::DelegationCancelled, "Delegation cancelled: agent 8 -> agent 9"},
    };
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, expected[i].first);
        EXPECT_EQ(events[i].message, expected[i].second);
        EXPECT_FALSE(events[i].cycle_path);
    }
    EXPECT_EQ(events[2].agent_id, 8u);
    EXPECT_EQ(events[2].target_agent_id, 9u);
}

// Removing agent 2 drops 1 -> 2, 3 -> 2 and 2 -> 4 with no event, leaves 1 -> 3, and refuses later
// reports naming 2.
TEST_F(DelegationTrackerTest, DeregistrationRemovesDelegationsBothWays) {
    auto tracker = make(DelegationCycleAction::NotifyOnly, {1, 2, 3, 4});
    tracker->report_delegation(1, 2, "");
    tracker->report_delegation(3, 2, "");
    tracker->report_delegation(2, 4, "");
    tracker->report_delegation(1, 3, "");
    monitor->take();

    tracker->deregister_agent(2);
    EXPECT_EQ(edges_of(*tracker), (std::set<Edge>{{1, 3}}));
    EXPECT_TRUE(tracker->get_delegations_to(2).empty());
    EXPECT_TRUE(tracker->get_delegations_from(2).empty());
    // 2 -> 4 was the only delegation to 4, so 4 is left with none.
    EXPECT_TRUE(tracker->get_delegations_to(4).empty());
    EXPECT_TRUE(monitor->take().empty());
    EXPECT_FALSE(tracker->report_delegation(1, 2, "").accepted);
    EXPECT_FALSE(tracker->report_delegation(2, 1, "").accepted);
    EXPECT_FALSE(tracker->find_cycle());
}

// The lists come by delegating agent, then delegatee, in ascending id, whatever the order of the reports.
TEST_F(DelegationTrackerTest, QueriesListTheAgentsOwnDelegations) {
    auto tracker = make(DelegationCycleAction::NotifyOnly, {1, 2, 3, 4});
    tracker->report_delegation(2, 3, "two to three");
    tracker->report_delegation(1, 4, "to four");
    tracker->report_delegation(1, 3, "to three");
    tracker->report_delegation(4, 3, "four to three");
    tracker->report_delegation(1, 2, "to two");

    const auto edges = [](const std::vector<DelegationInfo>& delegations) {
        std::vector<Edge> listed;
        for (const auto& info : delegations) listed.emplace_back(info.from_agent, info.to_agent);
        return listed;
    };
    // The reports came in mixed order; each listing is sorted by delegator, then delegatee.
    EXPECT_EQ(edges(tracker->get_all_delegations()), (std::vector<Edge>{{1, 2}, {1, 3}, {1, 4}, {2, 3}, {4, 3}}));
    EXPECT_EQ(edges(tracker->get_delegations_from(1)), (std::vector<Edge>{{1, 2}, {1, 3}, {1, 4}}));
    EXPECT_EQ(edges(tracker->get_delegations_to(3)), (std::vector<Edge>{{1, 3}, {2, 3}, {4, 3}}));
    EXPECT_TRUE(tracker->get_delegations_from(3).empty());
    EXPECT_TRUE(tracker->get_delegations_to(1).empty());
    EXPECT_TRUE(tracker->get_delegations_from(42).empty());
}

TEST_F(DelegationTrackerTest, MonitorMayCallBackAndItsExceptionStopsLaterEvents) {
    auto tracker = make(DelegationCycleAction::NotifyOnly, {1, 2});
    std::size_t seen_inside = 0;
    // The hook runs inside report_delegation and calls back into the tracker; it sees the new
    // edge, so the edge is stored before the event is delivered.
    monitor->set_hook([&](const MonitorEvent&) { seen_inside = tracker->get_all_delegations().size(); });
    tracker->report_delegation(1, 2, "");
    EXPECT_EQ(seen_inside, 1u);

    monitor->set_hook([](const MonitorEvent& event) {
        if (event.type == EventType::DelegationReported) throw std::runtime_error("monitor failure");
    });
    monitor->take();
    // The hook throws on DelegationReported; the exception reaches the caller.
    EXPECT_THROW(tracker->report_delegation(2, 1, ""), std::runtime_error);
    // The throw comes after 2 -> 1 is stored, so the edge stays even though the call failed.
    EXPECT_EQ(edges_of(*tracker), (std::set<Edge>{{1, 2}, {2, 1}}));
    EXPECT_TRUE(monitor->take().empty());  // the cycle event after the throwing one is not emitted

    monitor->set_hook(nullptr);
    // With no monitor, cancelling emits nothing and the recorder stays empty.
    tracker->set_monitor(nullptr);
    tracker->cancel_delegation(2, 1);
    EXPECT_TRUE(monitor->take().empty());
}

TEST_F(DelegationTrackerTest, ReplacedMonitorIsReleasedOutsideTheLock) {
    std::shared_ptr<DelegationTracker> tracker = make(DelegationCycleAction::NotifyOnly, {1, 2});
    // A raw pointer keeps the probe from owning the tracker it calls back into.
    DelegationTracker* raw = tracker.get();
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The probe's action re-enters the tracker; replacing the monitor must let go of the old one
    // after leaving the lock, or the action would block and the deadline would fail.
    tracker->set_monitor(std::make_shared<testing::ReleaseProbe>([raw, released] {
        (void)raw->get_all_delegations();
        *released = true;
    }));
    // On a time-out the tracker's lock stays held: it is left to the stuck thread.
    ASSERT_TRUE(
        testing::finishes_within(testing::kGenerousDeadline, [tracker, this] { tracker->set_monitor(monitor); }));
    // The flag is set only by the probe's action, so true means the old monitor's action has run
    // and finished its call into the tracker.
    EXPECT_TRUE(released->load());
    tracker->report_delegation(1, 2, "task");
    EXPECT_EQ(types_of(monitor->events()), std::vector<EventType>{EventType::DelegationReported});
}

TEST_F(DelegationTrackerTest, FindCycleAnswersAbsentWithoutCycles) {
    auto tracker = make(DelegationCycleAction::NotifyOnly, {1, 2, 3, 4});
    EXPECT_FALSE(tracker->find_cycle());
    tracker->report_delegation(1, 2, "");
    tracker->report_delegation(1, 3, "");
    tracker->report_delegation(2, 4, "");
    tracker->report_delegation(3, 4, "");  // a diamond: two paths, no cycle
    EXPECT_FALSE(tracker->find_cycle());
    tracker->report_delegation(4, 1, "");
    // Adding 4 -> 1 closes both 1 -> 2 -> 4 -> 1 and 1 -> 3 -> 4 -> 1.
    const auto cycle = tracker->find_cycle();
    ASSERT_TRUE(cycle);
    expect_simple_cycle(*cycle, edges_of(*tracker));
    // The search starts from the lowest id and follows the lowest delegatee first.
    EXPECT_EQ(*cycle, (Path{1, 2, 4, 1}));
}

// Of several cycles, find_cycle reports the one the search from the lowest id meets first; a reported delegation's
// shortest cycle is found following the lowest delegatee first.
TEST_F(DelegationTrackerTest, SearchesVisitAgentsInAscendingId) {
    // With cycles 5 <-> 6 and 2 <-> 3, the search from the lowest id reaches 2 first and returns
    // {2, 3, 2}.
    auto tracker = make(DelegationCycleAction::NotifyOnly, {1, 2, 3, 4, 5, 6});
    tracker->report_delegation(5, 6, "");
    tracker->report_delegation(6, 5, "");
    tracker->report_delegation(3, 2, "");
    tracker->report_delegation(2, 3, "");
    EXPECT_EQ(tracker->find_cycle(), std::optional<Path>(Path{2, 3, 2}));
    tracker->report_delegation(1, 5, "");
    tracker->report_delegation(1, 4, "");
    tracker->report_delegation(5, 2, "");
    // Now 1 reaches 2 through 4 and through 5.
    tracker->report_delegation(4, 2, "");
    // Two cycles of four close through 2 -> 1: by 4 and by 5; the lower delegatee of 1 comes first.
    EXPECT_EQ(tracker->report_delegation(2, 1, "").cycle_path, (Path{2, 1, 4, 2}));
}

// Kahn's algorithm: a directed graph has a cycle exactly when it cannot be fully peeled.
bool has_cycle(const std::set<Edge>& edges, std::size_t nodes) {
    // Ids run from 1 to nodes, so index 0 is unused.
    std::vector<int> in_degree(nodes + 1, 0);
    std::multimap<AgentId, AgentId> out;
    for (const auto& [from, to] : edges) {
        ++in_degree[to];
        out.emplace(from, to);
    }
    std::vector<AgentId> ready;
    // Agents with no incoming edge can be peeled first.
    for (AgentId n = 1; n <= nodes; ++n) {
        if (in_degree[n] == 0) ready.push_back(n);
    }
    std::size_t peeled = 0;
    while (!ready.empty()) {
        const AgentId n = ready.back();
        ready.pop_back();
        ++peeled;
        auto [begin, end] = out.equal_range(n);
        for (auto it = begin; it != end; ++it) {
            // Removing a peeled node's outgoing edges may free its targets.
            if (--in_degree[it->second] == 0) ready.push_back(it->second);
        }
    }
    // Nodes left unpeeled all lie on or behind a cycle; a self-loop keeps its node's in-degree
    // above zero for good.
    return peeled != nodes;
}

TEST_F(DelegationTrackerTest, FindCycleAgreesWithAnIndependentTestOnRandomGraphs) {
    // A fixed seed makes each round's graph the same on every run.
    std::mt19937_64 rng(20261215);
    constexpr std::size_t kNodes = 40;
    int graphs_with_cycles = 0;
    for (int round = 0; round < 200; ++round) {
        DelegationTracker tracker(DelegationConfig{true, DelegationCycleAction::NotifyOnly});
        for (AgentId n = 1; n <= kNodes; ++n) tracker.register_agent(n);
        // Even rounds only add edges from a lower to a higher id, so they stay acyclic; odd rounds
        // may add self-loops and cycles.
        const bool acyclic_by_construction = round % 2 == 0;
        std::uniform_int_distribution<AgentId> node(1, kNodes);
        std::uniform_int_distribution<int> edge_count(0, 80);
        const int count = edge_count(rng);
        for (int i = 0; i < count; ++i) {
            AgentId from = node(rng);
            AgentId to = node(rng);
            if (acyclic_by_construction) {
                if (from == to) continue;
                if (from > to) std::swap(from, to);  // edges only go up: no cycle possible
            }
            // NotifyOnly keeps every edge, cycles included, so the tracker's graph is exactly the
            // generated one.
            tracker.report_delegation(from, to, "");
        }
        const std::set<Edge> edges = edges_of(tracker);
        const auto cycle = tracker.find_cycle();
        ASSERT_EQ(cycle.has_value(), has_cycle(edges, kNodes)) << "round " << round;
        if (cycle) {
            ++graphs_with_cycles;
            expect_simple_cycle(*cycle, edges);
        }
    }
    // Requires enough cyclic rounds that the comparison also checks found paths, not only absent
    // ones.
    EXPECT_GT(graphs_with_cycles, 20);
}

TEST_F(DelegationTrackerTest, ConcurrentUseIsSafe) {
    // CancelLatest drops any edge that would close a cycle, so after the threads the graph must be
    // acyclic.
    auto tracker = make(DelegationCycleAction::CancelLatest, {1, 2, 3, 4, 5, 6});
    std::vector<std::thread> threads;
    for (AgentId t = 1; t <= 4; ++t) {
        threads.emplace_back([&tracker, t] {
            for (int i = 0; i < 300; ++i) {
                // Both ends fall in 1..6: for t = 1, i = 0 this is from 2, to 8 % 6 + 1 = 3.
                const AgentId from = (t + i) % 6 + 1;
                const AgentId to = (t * 7 + i) % 6 + 1;
                tracker->report_delegation(from, to, "work");
                // Completing the reverse pair removes edges other threads may have added, mixing
                // removals with reports.
                if (i % 3 == 0) tracker->complete_delegation(to, from);
                if (i % 50 == 0) {
                    // Removing and registering agent 6 again drops all its edges while other
                    // threads report delegations that involve it.
                    tracker->deregister_agent(6);
                    tracker->register_agent(6);
                }
                (void)tracker->find_cycle();
                (void)tracker->get_delegations_to(from);
            }
        });
    }
    // Swaps the monitor on and off while the other threads report, so events race with monitor
    // replacement.
    threads.emplace_back([this, &tracker] {
        for (int i = 0; i < 100; ++i) tracker->set_monitor(i % 2 ? monitor : nullptr);
    });
    for (auto& thread : threads) thread.join();
    // CancelLatest never keeps an edge that closes a cycle.
    EXPECT_FALSE(tracker->find_cycle());
}

}  // namespace
}  // namespace pallacorde
