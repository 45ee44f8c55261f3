#pragma once
// Runs the registered Google Benchmarks and then prints, for each ratio rule, the time of every run of the
// subject family divided by the time of the baseline run with the same arguments, measured in the same process.
//
//   int main(int argc, char** argv) {
//       return pallacorde::bench::run_with_ratios(argc, argv, {{"BM_check_safety", "BM_copy_input"}});
//   }
//
// A run "BM_check_safety/100/4" is compared with "BM_copy_input/100/4"; a family without arguments with the
// baseline of the same bare name.
//
// Goals, when given, follow as a table: each a figure read from named runs of the same process (a ratio of two
// runs, the growth of one family per 10x of its first argument, a ratio of two such ratios, or a counter that a
// run reports), printed with the goal it is held to.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pallacorde::bench {

struct RatioRule {
    std::string subject;   // benchmark family measured
    std::string baseline;  // family it is divided by
};

// What the runs of one process measured: seconds per iteration and the counters, by run name.
class Measurements {
public:
    std::optional<double> seconds(const std::string& run) const {
        const auto it = seconds_.find(run);
        if (it == seconds_.end() || it->second <= 0.0) return std::nullopt;
        return it->second;
    }
    std::optional<double> counter(const std::string& run, const std::string& name) const {
        const auto found = counters_.find(run);
        if (found == counters_.end()) return std::nullopt;
        const auto it = found->second.find(name);
        if (it == found->second.end()) return std::nullopt;
        return it->second;
    }
    const std::map<std::string, double>& all_seconds() const { return seconds_; }

    // A run repeated keeps its fastest repetition: on a shared machine the slower ones measure the other work.
    void record(const std::string& run, double seconds, std::map<std::string, double> counters) {
        const auto kept = seconds_.find(run);
        if (kept != seconds_.end() && kept->second <= seconds) return;
        seconds_[run] = seconds;
        counters_[run] = std::move(counters);
    }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, std::map<std::string, double>> counters_;
};

// One figure of the goals table. `runs` are the runs it reads: a run that reports the counter "capped" as
// nonzero stopped at its time budget, and the figure says so.
struct Goal {
    std::string label;
    std::function<std::optional<double>(const Measurements&)> figure;
    std::string unit;  // "x", " cores", ...
    std::string goal;
    std::vector<std::string> runs;
};

// Time of `subject` over time of `baseline`.
inline Goal ratio_goal(std::string label, const std::string& subject, const std::string& baseline, std::string goal) {
    return {std::move(label),
            [=](const Measurements& m) -> std::optional<double> {
                const auto s = m.seconds(subject);
                const auto b = m.seconds(baseline);
                if (!s || !b) return std::nullopt;
                return *s / *b;
            },
            "x",
            std::move(goal),
            {subject, baseline}};
}

// Time of `larger` (ten times the agents) over time of `smaller`.
inline Goal growth_goal(std::string label, const std::string& smaller, const std::string& larger, std::string goal) {
    Goal growth = ratio_goal(std::move(label), larger, smaller, std::move(goal));
    growth.unit = "x per 10x agents";
    return growth;
}

// (subject / baseline) over (floor_subject / floor_baseline).
inline Goal ratio_of_ratios_goal(std::string label, const std::string& subject, const std::string& baseline,
                                 const std::string& floor_subject, const std::string& floor_baseline,
                                 std::string goal) {
    const Goal measured = ratio_goal("", subject, baseline, "");
    const Goal floor = ratio_goal("", floor_subject, floor_baseline, "");
    return {std::move(label),
            [=](const Measurements& m) -> std::optional<double> {
                const auto s = measured.figure(m);
                const auto f = floor.figure(m);
                if (!s || !f) return std::nullopt;
                return *s / *f;
            },
            "x the floor",
            std::move(goal),
            {subject, baseline, floor_subject, floor_baseline}};
}

// A counter that `run` reports.
inline Goal counter_goal(std::string label, const std::string& run, const std::string& name, std::string unit,
                         std::string goal) {
    return {std::move(label),
            [=](const Measurements& m) { return m.counter(run, name); },
            std::move(unit),
            std::move(goal),
            {run}};
}

// A counter of one run over the same counter of another.
inline Goal counter_ratio_goal(std::string label, const std::string& subject, const std::string& baseline,
                               const std::string& name, std::string goal) {
    return {std::move(label),
            [=](const Measurements& m) -> std::optional<double> {
                const auto s = m.counter(subject, name);
                const auto b = m.counter(baseline, name);
                if (!s || !b || *b <= 0.0) return std::nullopt;
                return *s / *b;
            },
            "x",
            std::move(goal),
            {subject, baseline}};
}

// The run's name without the "/repeats:N" that a repeated benchmark carries, so that goals name runs alike.
inline std::string without_repeats(std::string name) {
    const auto repeats = name.find("/repeats:");
    if (repeats == std::string::npos) return name;
    const auto end = name.find('/', repeats + 1);
    name.erase(repeats, end == std::string::npos ? std::string::npos : end - repeats);
    return name;
}

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                std::map<std::string, double> counters;
                for (const auto& [name, counter] : run.counters) counters[name] = counter.value;
                measurements_.record(without_repeats(run.benchmark_name()),
                                     run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit),
                                     std::move(counters));
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios(const std::vector<RatioRule>& rules) const {
        std::printf("\nRatios (subject / baseline, same run):\n");
        for (const RatioRule& rule : rules) {
            for (const auto& [name, seconds] : measurements_.all_seconds()) {
                if (name.rfind(rule.subject, 0) != 0) {
                    continue;
                }
                const std::string suffix = name.substr(rule.subject.size());
                if (!suffix.empty() && suffix.front() != '/') {
                    continue;
                }
                const auto baseline = measurements_.seconds(rule.baseline + suffix);
                if (!baseline) {
                    continue;
                }
                std::printf("  %-55s / %-40s = %10.2fx\n", name.c_str(), (rule.baseline + suffix).c_str(),
                            seconds / *baseline);
            }
        }
    }

    void print_goals(const std::vector<Goal>& goals) const {
        if (goals.empty()) return;
        std::printf("\nGoals (figures of this run):\n");
        for (const Goal& goal : goals) {
            const auto figure = goal.figure(measurements_);
            std::string capped;
            for (const std::string& run : goal.runs) {
                const auto hit = measurements_.counter(run, "capped");
                if (hit && *hit != 0.0) capped += " [" + run + " hit its time cap]";
            }
            if (figure) {
                std::printf("  %-92s %10.3f%-18s goal %s%s\n", goal.label.c_str(), *figure, goal.unit.c_str(),
                            goal.goal.c_str(), capped.c_str());
            } else {
                std::printf("  %-92s %10s%-18s goal %s\n", goal.label.c_str(), "(not run)", "", goal.goal.c_str());
            }
        }
    }

private:
    Measurements measurements_;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<RatioRule>& rules,
                           const std::vector<Goal>& goals = {}) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(rules);
    reporter.print_goals(goals);
    benchmark::Shutdown();
    return 0;
}

}  // namespace pallacorde::bench
