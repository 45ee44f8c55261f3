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

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace pallacorde::bench {

struct RatioRule {
    std::string subject;   // benchmark family measured
    std::string baseline;  // family it is divided by
};

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                seconds_[run.benchmark_name()] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios(const std::vector<RatioRule>& rules) const {
        std::printf("\nRatios (subject / baseline, same run):\n");
        for (const RatioRule& rule : rules) {
            for (const auto& [name, seconds] : seconds_) {
                if (name.rfind(rule.subject, 0) != 0) {
                    continue;
                }
                const std::string suffix = name.substr(rule.subject.size());
                if (!suffix.empty() && suffix.front() != '/') {
                    continue;
                }
                const auto baseline = seconds_.find(rule.baseline + suffix);
                if (baseline == seconds_.end() || baseline->second <= 0.0) {
                    continue;
                }
                std::printf("  %-55s / %-40s = %10.2fx\n", name.c_str(), baseline->first.c_str(),
                            seconds / baseline->second);
            }
        }
    }

private:
    std::map<std::string, double> seconds_;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<RatioRule>& rules) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(rules);
    benchmark::Shutdown();
    return 0;
}

}  // namespace pallacorde::bench
