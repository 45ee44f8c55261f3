/*
 * Records which registered agent has delegated work to which, as a set of delegatees per delegator
 * plus a map of delegation details keyed by the pair, both changed together under one mutex. A new
 * delegation is stored first, then a breadth-first search looks for a cycle that it closes, and
 * the configured action may take the edge out again. Events reach the monitor only after the lock
 * is released, through a copy of the monitor pointer. Lists and searches visit agents in ascending
 * id order, so their results are repeatable.
 */
#include "pallacorde/delegation_tracker.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "manager/event_delivery.hpp"
#include "library_locks.hpp"

namespace pallacorde {

namespace {

std::string edge_text(AgentId from_agent, AgentId to_agent) {
    return "agent " + std::to_string(from_agent) + " -> agent " + std::to_string(to_agent);
}

// The ids in ascending order: the order in which lists name agents and searches visit them.
template <typename Ids>
std::vector<AgentId> in_order(const Ids& ids) {
    std::vector<AgentId> ordered(ids.begin(), ids.end());
    std::sort(ordered.begin(), ordered.end());
    return ordered;
}

// Delegations by delegating agent, then by delegatee.
void sort_by_agents(std::vector<DelegationInfo>& delegations) {
    std::sort(delegations.begin(), delegations.end(), [](const DelegationInfo& a, const DelegationInfo& b) {
        return a.from_agent != b.from_agent ? a.from_agent < b.from_agent : a.to_agent < b.to_agent;
    });
}

}  // namespace

DelegationTracker::DelegationTracker(DelegationConfig config) : config_(config) {}

DelegationTracker::~DelegationTracker() = default;

void DelegationTracker::register_agent(AgentId agent_id) {
    ExclusiveLock lock(mutex_);
    registered_.insert(agent_id);
}

// Removes the agent's own delegations and every delegation made to it, so no stored delegation
// names a deregistered agent.
void DelegationTracker::deregister_agent(AgentId agent_id) {
    ExclusiveLock lock(mutex_);
    registered_.erase(agent_id);
    if (auto own = adjacency_.find(agent_id); own != adjacency_.end()) {
        for (AgentId delegatee : own->second) delegations_.erase(DelegationKey{agent_id, delegatee});
        adjacency_.erase(own);
    }
    // There is no reverse index of who delegated to this agent, so every delegator's row is
    // scanned.
    for (auto& [delegator, row] : adjacency_) {
        if (row.erase(agent_id) > 0) delegations_.erase(DelegationKey{delegator, agent_id});
    }
}

void DelegationTracker::set_monitor(std::shared_ptr<Monitor> monitor) {
    ExclusiveLock lock(mutex_);
    monitor_.swap(monitor);  // the replaced monitor is released after the lock: its destructor may call back
}

DelegationResult DelegationTracker::report_delegation(AgentId from_agent, AgentId to_agent,
                                                      const std::string& task_description) {
    DelegationResult result;
    bool cancelled = false;
    {
        ExclusiveLock lock(mutex_);
        // Either agent unregistered: nothing is stored and no event is emitted.
        if (!registered_.contains(from_agent) || !registered_.contains(to_agent)) {
            result.accepted = false;
            return result;
        }
        adjacency_[from_agent].insert(to_agent);
        // Delegating the same pair again overwrites its description and timestamp instead of
        // adding a second record.
        delegations_.insert_or_assign(DelegationKey{from_agent, to_agent},
                                      DelegationInfo{from_agent, to_agent, task_description, Clock::now()});
        result.cycle_path = detect_cycle_from(from_agent, to_agent);
        if (!result.cycle_path.empty()) {
            result.cycle_detected = true;
            // RejectDelegation and CancelLatest both take the edge out again and report it as not
            // accepted; CancelLatest differs only in also emitting a cancellation event below.
            // NotifyOnly keeps the edge, and with it the cycle.
            switch (config_.cycle_action) {
                case DelegationCycleAction::RejectDelegation:
                    remove_edge(from_agent, to_agent);
                    result.accepted = false;
                    break;
                case DelegationCycleAction::CancelLatest:
                    remove_edge(from_agent, to_agent);
                    result.accepted = false;
                    cancelled = true;
                    break;
                case DelegationCycleAction::NotifyOnly:
                default:
                    break;
            }
        }
    }
    // Events are emitted after the lock scope ends, so the monitor runs without mutex_ held and
    // may call back into the tracker. Order: reported if kept, then cycle, then cancelled; e.g.
    // NotifyOnly with a cycle emits reported then cycle-detected, while RejectDelegation emits
    // only cycle-detected.
    const std::string edge = edge_text(from_agent, to_agent);
    if (result.accepted) {
        emit_event(EventType::DelegationReported, "Delegation reported: " + edge, from_agent, to_agent, {});
    }
    if (result.cycle_detected) {
        emit_event(EventType::DelegationCycleDetected, "Delegation cycle detected involving " + edge, from_agent,
                   to_agent, result.cycle_path);
    }
    if (cancelled) {
        emit_event(EventType::DelegationCancelled, "Delegation cancelled (cycle prevention): " + edge, from_agent,
                   to_agent, {});
    }
    return result;
}

void DelegationTracker::complete_delegation(AgentId from_agent, AgentId to_agent) {
    remove_and_emit(from_agent, to_agent, EventType::DelegationCompleted, "Delegation completed: ");
}

void DelegationTracker::cancel_delegation(AgentId from_agent, AgentId to_agent) {
    remove_and_emit(from_agent, to_agent, EventType::DelegationCancelled, "Delegation cancelled: ");
}

// The edge is removed and the event emitted even if no such delegation was stored.
void DelegationTracker::remove_and_emit(AgentId from_agent, AgentId to_agent, EventType type,
                                        const char* message_prefix) {
    {
        ExclusiveLock lock(mutex_);
        remove_edge(from_agent, to_agent);
    }
    emit_event(type, message_prefix + edge_text(from_agent, to_agent), from_agent, to_agent, {});
}

// Caller holds mutex_. A row left empty is erased along with its last delegatee.
void DelegationTracker::remove_edge(AgentId from_agent, AgentId to_agent) {
    if (auto row = adjacency_.find(from_agent); row != adjacency_.end()) {
        row->second.erase(to_agent);
        if (row->second.empty()) adjacency_.erase(row);
    }
    delegations_.erase(DelegationKey{from_agent, to_agent});
}

std::vector<DelegationInfo> DelegationTracker::get_all_delegations() const {
    ExclusiveLock lock(mutex_);
    std::vector<DelegationInfo> all;
    all.reserve(delegations_.size());
    for (const auto& [key, info] : delegations_) all.push_back(info);
    sort_by_agents(all);
    return all;
}

// Delegatees are listed in ascending id order, and only pairs that also have a stored record are
// included.
std::vector<DelegationInfo> DelegationTracker::get_delegations_from(AgentId agent_id) const {
    std::vector<DelegationInfo> found;
    ExclusiveLock lock(mutex_);
    auto row = adjacency_.find(agent_id);
    if (row == adjacency_.end()) return found;
    for (AgentId delegatee : in_order(row->second)) {
        if (auto it = delegations_.find(DelegationKey{agent_id, delegatee}); it != delegations_.end()) {
            found.push_back(it->second);
        }
    }
    return found;
}

std::vector<DelegationInfo> DelegationTracker::get_delegations_to(AgentId agent_id) const {
    std::vector<DelegationInfo> found;
    ExclusiveLock lock(mutex_);
    // Every delegator's row is checked because there is no reverse index; the result is then
    // sorted, since rows come in the map's own order.
    for (const auto& [delegator, row] : adjacency_) {
        if (!row.contains(agent_id)) continue;
        if (auto it = delegations_.find(DelegationKey{delegator, agent_id}); it != delegations_.end()) {
            found.push_back(it->second);
        }
    }
    sort_by_agents(found);
    return found;
}

std::optional<std::vector<AgentId>> DelegationTracker::find_cycle() const {
    ExclusiveLock lock(mutex_);
    return detect_any_cycle();
}

// Shortest cycle through the new edge from -> to: breadth-first search from `to` back to `from`.
std::vector<AgentId> DelegationTracker::detect_cycle_from(AgentId from_agent, AgentId to_agent) const {
    // A self-delegation is a cycle by itself, reported as [a, a].
    if (from_agent == to_agent) return {from_agent, from_agent};
    // E.g. edges 2->3 and 3->1, new edge 1->2: from 2 the search reaches 3 (parent 2), and 3's
    // neighbour is 1, so the chain is [3, 2], reversed to [2, 3], giving [1, 2, 3, 1].
    std::deque<AgentId> queue{to_agent};
    std::unordered_set<AgentId> visited{to_agent};
    std::unordered_map<AgentId, AgentId> parent;
    while (!queue.empty()) {
        const AgentId current = queue.front();
        queue.pop_front();
        auto row = adjacency_.find(current);
        if (row == adjacency_.end()) continue;
        for (AgentId next : in_order(row->second)) {
            if (next == from_agent) {
                std::vector<AgentId> chain;  // current, parent(current), ..., to
                // Walks parents back from the node that reached `from` until `to`, the search's
                // start, which has no parent entry.
                for (AgentId node = current;; node = parent.at(node)) {
                    chain.push_back(node);
                    if (node == to_agent) break;
                }
                std::vector<AgentId> path{from_agent};
                path.insert(path.end(), chain.rbegin(), chain.rend());
                path.push_back(from_agent);
                return path;
            }
            // Each agent is queued once, so the first time `from` is reached comes from a shortest
            // path.
            if (visited.insert(next).second) {
                parent.emplace(next, current);
                queue.push_back(next);
            }
        }
    }
    return {};
}

// Iterative three-colour depth-first search over the whole graph.
std::optional<std::vector<AgentId>> DelegationTracker::detect_any_cycle() const {
    // White is unvisited, Grey is on the current path (the stack), Black is finished; an edge into
    // a Grey agent closes a cycle. Each frame holds its own sorted copy of the neighbours and an
    // index into it.
    enum class Colour { White, Grey, Black };
    struct Frame {
        AgentId node;
        std::vector<AgentId> neighbours;
        std::size_t next = 0;
    };
    auto row_of = [this](AgentId node) PALLACORDE_REQUIRES(mutex_) {
        auto row = adjacency_.find(node);
        return row == adjacency_.end() ? std::vector<AgentId>{} : in_order(row->second);
    };

    std::unordered_map<AgentId, Colour> colour;
    // Agents named only by an edge are included as roots alongside registered ones; roots are then
    // sorted so the search is repeatable.
    for (AgentId agent : registered_) colour.emplace(agent, Colour::White);
    for (const auto& [delegator, row] : adjacency_) {
        colour.emplace(delegator, Colour::White);
        for (AgentId delegatee : row) colour.emplace(delegatee, Colour::White);
    }
    std::vector<AgentId> roots;
    roots.reserve(colour.size());
    for (const auto& [agent, unused] : colour) roots.push_back(agent);
    std::sort(roots.begin(), roots.end());

    std::vector<Frame> stack;
    for (const AgentId root : roots) {
        Colour& root_colour = colour[root];
        if (root_colour != Colour::White) continue;
        root_colour = Colour::Grey;
        stack.push_back(Frame{root, row_of(root)});
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.neighbours.size()) {
                colour[top.node] = Colour::Black;
                stack.pop_back();
                continue;
            }
            const AgentId next = top.neighbours[top.next++];
            Colour& next_colour = colour[next];
            // The cycle runs from next's frame to the top, then back to next; e.g. stack 1, 2, 3
            // and edge 3->2 gives [2, 3, 2].
            if (next_colour == Colour::Grey) {
                auto start =
                    std::find_if(stack.begin(), stack.end(), [next](const Frame& f) { return f.node == next; });
                std::vector<AgentId> path;
                for (auto it = start; it != stack.end(); ++it) path.push_back(it->node);
                path.push_back(next);
                return path;
            }
            if (next_colour == Colour::White) {
                next_colour = Colour::Grey;
                stack.push_back(Frame{next, row_of(next)});
            }
        }
    }
    return std::nullopt;
}

// Copied under the lock, so emit_event holds its own reference even if set_monitor replaces the
// monitor meanwhile.
std::shared_ptr<Monitor> DelegationTracker::current_monitor() const {
    ExclusiveLock lock(mutex_);
    return monitor_;
}

void DelegationTracker::emit_event(EventType type, std::string message, std::optional<AgentId> agent_id,
                                   std::optional<AgentId> target_agent_id, std::vector<AgentId> cycle_path) {
    const auto monitor = current_monitor();
    if (!monitor) return;
    MonitorEvent event = event_delivery::stamped(type, std::move(message));
    event.agent_id = agent_id;
    event.target_agent_id = target_agent_id;
    // Left at its default unless a cycle was found.
    if (!cycle_path.empty()) event.cycle_path = std::move(cycle_path);
    monitor->on_event(event);
}

}  // namespace pallacorde
