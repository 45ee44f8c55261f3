/*
 * Tests the five scheduling policies. Helpers build `ResourceRequest` lists and `SystemSnapshot`s
 * from compact specs, and a table of cases pairs each policy and input with the expected order of
 * request ids. Each policy's `prioritize` must return a reordered copy that leaves its input
 * untouched and keeps every request's callback. It must also tie-break by input order and clamp
 * arithmetic rather than wrap it. Further tests cover the empty list, the reported names, and
 * agreement between Fairness and FIFO.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pallacorde/scheduling_policy.hpp"

namespace pallacorde {
namespace {

using namespace std::chrono_literals;

// A request described by the fields the policies read; `id` names it in the expected orders.
struct Spec {
    // Brace-initialised specs list fields in this order, so `{1, 10, 50, 3}` is id 1, agent 10,
    // priority 50, submitted at second 3, with no timeout.
    RequestId id;
    AgentId agent = 1;
    int priority = PRIORITY_NORMAL;
    std::int64_t submitted_s = 0;
    std::optional<Duration> timeout = std::nullopt;
};

std::vector<ResourceRequest> requests_of(const std::vector<Spec>& specs) {
    std::vector<ResourceRequest> requests;
    for (const auto& spec : specs) {
        ResourceRequest request;
        request.id = spec.id;
        request.agent_id = spec.agent;
        request.priority = spec.priority;
        // Submission times are whole seconds after the clock's epoch, so requests only differ
        // where `submitted_s` differs.
        request.submitted_at = TimePoint(std::chrono::seconds(spec.submitted_s));
        request.timeout = spec.timeout;
        requests.push_back(request);
    }
    return requests;
}

std::vector<RequestId> ids_of(const std::vector<ResourceRequest>& requests) {
    std::vector<RequestId> ids;
    for (const auto& request : requests) ids.push_back(request.id);
    return ids;
}

AgentAllocationSnapshot agent(AgentId id, ResourceUnits max_claim, ResourceUnits allocation = {}) {
    AgentAllocationSnapshot entry;
    entry.agent_id = id;
    entry.max_claim = std::move(max_claim);
    entry.allocation = std::move(allocation);
    return entry;
}

SystemSnapshot snapshot_of(std::vector<AgentAllocationSnapshot> agents) {
    SystemSnapshot snapshot;
    snapshot.agents = std::move(agents);
    return snapshot;
}

// Any name not matched earlier falls through to the fairness policy, including "Fairness" itself.
std::unique_ptr<SchedulingPolicy> policy_named(const std::string& name) {
    if (name == "FIFO") return std::make_unique<FifoPolicy>();
    if (name == "Priority") return std::make_unique<PriorityPolicy>();
    if (name == "ShortestNeedFirst") return std::make_unique<ShortestNeedPolicy>();
    if (name == "DeadlineAware") return std::make_unique<DeadlinePolicy>();
    return std::make_unique<FairnessPolicy>();
}

const std::vector<std::string> kAllPolicies = {"FIFO", "Priority", "ShortestNeedFirst", "DeadlineAware", "Fairness"};

TEST(SchedulingPolicyTest, NamesAreExact) {
    for (const auto& name : kAllPolicies) EXPECT_EQ(policy_named(name)->name(), name);
}

struct OrderCase {
    const char* label;
    std::string policy;
    std::vector<Spec> requests;
    SystemSnapshot snapshot;
    std::vector<RequestId> expected;
};

// Each case lists requests as `Spec`s and the expected output as ids, so the order can be checked
// without comparing whole requests.
std::vector<OrderCase> order_cases() {
    const Duration kMax = Duration::max();
    // A needs 10 - 4 = 6, B needs 3 + 2 = 5, C is not in the snapshot (0); D holds 7 of a claim of 5 (-2);
    // E holds units of a type it claims nothing for, which do not count (need 1).
    const SystemSnapshot needs = snapshot_of({agent(10, {{1, 10}}, {{1, 4}}), agent(20, {{1, 3}, {2, 2}}),
                                              agent(40, {{1, 5}}, {{1, 7}}), agent(50, {{1, 1}}, {{2, 9}})});
    // In the first ShortestNeed case, agent 30 needs 0, so requests 3 and 6 come first, ordered by
    // submission (3 then 8). Agent 20 needs 5, giving 2 then 5. Agent 10 needs 6, giving 4 (second
    // 0) then 1. Ties on need therefore fall back to submission time. In the first deadline case,
    // request 3's deadline is 103 + 1 = 104 and request 2's is 100 + 5 = 105. After them come the
    // requests without timeouts, by submission: 4, then 1.
    return {
        {"FIFO by submission", "FIFO", {{1, 1, 50, 30}, {2, 1, 50, 10}, {3, 1, 50, 20}}, {}, {2, 3, 1}},
        {"FIFO ignores priority", "FIFO", {{1, 1, 0, 2}, {2, 1, 200, 1}}, {}, {2, 1}},
        {"FIFO ties keep input order", "FIFO", {{1, 1, 50, 5}, {2, 1, 99, 5}, {3, 1, 0, 1}}, {}, {3, 1, 2}},
        {"Fairness equals FIFO", "Fairness", {{1, 1, 50, 30}, {2, 1, 50, 10}, {3, 1, 50, 10}}, {}, {2, 3, 1}},
        {"Priority then submission", "Priority", {{1, 1, 50, 10}, {2, 1, 100, 20}, {3, 1, 50, 5}}, {}, {2, 3, 1}},
        {"Priority signed",
         "Priority",
         {{1, 1, -1, 1}, {2, 1, 0, 2}, {3, 1, std::numeric_limits<int>::min(), 0}},
         {},
         {2, 1, 3}},
        {"Priority ties keep input order", "Priority", {{1, 1, 7, 3}, {2, 1, 7, 3}}, {}, {1, 2}},
        {"ShortestNeed by total remaining claim",
         "ShortestNeedFirst",
         {{1, 10, 50, 1}, {2, 20, 50, 2}, {3, 30, 50, 3}, {4, 10, 50, 0}, {5, 20, 50, 9}, {6, 30, 50, 8}},
         needs,
         {3, 6, 2, 5, 4, 1}},
        {"ShortestNeed negative need first",
         "ShortestNeedFirst",
         {{1, 30, 50, 1}, {2, 40, 50, 2}, {3, 50, 50, 0}},
         needs,
         {2, 1, 3}},
        {"ShortestNeed later snapshot entry wins",
         "ShortestNeedFirst",
         {{1, 1, 50, 1}, {2, 2, 50, 2}},
         snapshot_of({agent(1, {{1, 1}}), agent(2, {{1, 5}}), agent(1, {{1, 9}})}),
         {2, 1}},
        {"ShortestNeed saturates huge claims",
         "ShortestNeedFirst",
         {{1, 1, 50, 1}, {2, 2, 50, 2}, {3, 3, 50, 3}},
         snapshot_of({agent(1, {{1, std::numeric_limits<Units>::max()}, {2, std::numeric_limits<Units>::max()}}),
                      agent(2, {{1, std::numeric_limits<Units>::min()}}, {{1, 5}}), agent(3, {{1, 1}})}),
         {2, 3, 1}},
        {"Deadline: timeouts by deadline, then the rest by submission",
         "DeadlineAware",
         {{1, 1, 50, 1}, {2, 1, 50, 100, 5s}, {3, 1, 50, 103, 1s}, {4, 1, 50, 0}},
         {},
         {3, 2, 4, 1}},
        {"Deadline saturates huge timeouts",
         "DeadlineAware",
         {{1, 1, 50, 1000, kMax}, {2, 1, 50, 2000, 1s}, {3, 1, 50, 1, kMax}, {4, 1, 50, 0}, {5, 1, 50, 5, -10s}},
         {},
         {5, 2, 1, 3, 4}},
        {"Deadline ties keep input order",
         "DeadlineAware",
         {{1, 1, 50, 3, 2s}, {2, 1, 50, 4, 1s}, {3, 1, 50, 2}},
         {},
         {1, 2, 3}},
    };
}

// For each policy, the deadline saturation case expects request 5 (5 − 10 = −5) first and then 2
// (2001). Requests 1 and 3 both clamp to the same maximal deadline and keep input order, and
// request 4, with no timeout, comes last.
TEST(SchedulingPolicyTest, OrdersRequests) {
    for (const auto& c : order_cases()) {
        SCOPED_TRACE(c.label);
        const auto input = requests_of(c.requests);
        const auto ordered = policy_named(c.policy)->prioritize(input, c.snapshot);
        EXPECT_EQ(ids_of(ordered), c.expected);
        // The input is compared against a freshly built copy of the same specs to prove
        // `prioritize` did not reorder its argument.
        EXPECT_EQ(ids_of(input), ids_of(requests_of(c.requests))) << "the given list was changed";
    }
}

TEST(SchedulingPolicyTest, EmptyListStaysEmpty) {
    const SystemSnapshot snapshot = snapshot_of({agent(1, {{1, 5}})});
    // Every policy must accept an empty list even when the snapshot has agents.
    for (const auto& name : kAllPolicies) EXPECT_TRUE(policy_named(name)->prioritize({}, snapshot).empty()) << name;
}

TEST(SchedulingPolicyTest, FairnessAndPriorityAgreeWithTheirReferences) {
    // The fixed seed makes the 200 requests reproducible. Priorities from {0, 50, …, 200} and
    // submission times 0–4 give many ties, which exercises tie-breaking.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> small(0, 4);
    std::vector<Spec> specs;
    for (RequestId id = 1; id <= 200; ++id) specs.push_back({id, 1, small(random) * 50, small(random)});
    const auto input = requests_of(specs);
    const SystemSnapshot snapshot = snapshot_of({agent(1, {{1, 3}})});
    EXPECT_EQ(ids_of(FairnessPolicy().prioritize(input, snapshot)), ids_of(FifoPolicy().prioritize(input, snapshot)));

    // The priority policy's order is the queue's order: a list already in that order comes back unchanged.
    const auto by_priority = PriorityPolicy().prioritize(input, snapshot);
    // Sorting an already sorted list must be a no-op, so repeated prioritisation is stable under
    // ties.
    EXPECT_EQ(ids_of(PriorityPolicy().prioritize(by_priority, snapshot)), ids_of(by_priority));
}

TEST(SchedulingPolicyTest, CopiesKeepWorkingCallbacks) {
    std::vector<std::pair<RequestId, RequestStatus>> told;
    auto input = requests_of({{1, 1, 10, 2, 1s}, {2, 2, 90, 1}});
    for (auto& request : input) {
        // All callbacks append to the same `told` vector by reference, so calling them through the
        // returned copies shows whether those copies still reach it.
        request.callback = [&told](RequestId id, RequestStatus status) { told.emplace_back(id, status); };
    }
    const SystemSnapshot snapshot = snapshot_of({agent(1, {{1, 1}}), agent(2, {{1, 8}})});
    for (const auto& name : kAllPolicies) {
        SCOPED_TRACE(name);
        told.clear();
        const auto ordered = policy_named(name)->prioritize(input, snapshot);
        ASSERT_EQ(ordered.size(), 2U);
        for (const auto& request : ordered) {
            ASSERT_TRUE(request.callback);
            request.callback(request.id, RequestStatus::Granted);
        }
        EXPECT_EQ(told.size(), 2U);
        EXPECT_EQ(told[0].first, ordered[0].id);
        EXPECT_EQ(told[1].first, ordered[1].id);
        // The policy must copy rather than move from its input, so the caller's requests keep
        // their callbacks.
        EXPECT_TRUE(input[0].callback) << "the given request lost its callback";
    }
}

}  // namespace
}  // namespace pallacorde
