/*
 * Collects CPU times while the benchmarks run and prints them as ratios at the end. ReportRuns
 * passes each batch to the normal console output and files one time per family and argument.
 * Finalize then joins those times with the pairs that CompareFamilies registered, so pairs must be
 * registered before it runs.
 */
#include "bench/ratio_reporter.h"

#include <cstdio>
#include <utility>

namespace korvat::bench {

namespace {
std::vector<std::pair<std::string, std::string>>& Comparisons() {
    // Being local to the function, the list is built on first use, even when a static initialiser
    // registers a pair.
    static std::vector<std::pair<std::string, std::string>> list;
    return list;
}
}  // namespace

void CompareFamilies(const std::string& subject, const std::string& reference) {
    Comparisons().emplace_back(subject, reference);
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
        if (r.error_occurred) continue;
        const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
        // Other aggregates, such as the mean or standard deviation, must not overwrite the stored
        // time.
        if (r.run_type == Run::RT_Aggregate && !median) continue;
        auto& slot = times_[r.run_name.function_name];
        // A median replaces the single repetitions it summarises.
        if (median || slot.find(r.run_name.args) == slot.end() || r.repetitions <= 1)
            slot[r.run_name.args] = r.GetAdjustedCPUTime();
    }
}

void RatioReporter::Finalize() {
    ConsoleReporter::Finalize();
    bool header = false;
    for (const auto& [subject, reference] : Comparisons()) {
        const auto s = times_.find(subject);
        const auto ref = times_.find(reference);
        if (s == times_.end() || ref == times_.end()) continue;
        for (const auto& [args, t] : s->second) {
            const auto rt = ref->second.find(args);
            // Arguments that only one family ran are passed over, and a zero time is never used as
            // a divisor.
            if (rt == ref->second.end() || t <= 0) continue;
            if (!header) {
                std::printf(
                    "\nSpeed ratios (reference CPU time / subject CPU time; > 1: subject "
                    "faster)\n");
                header = true;
            }
            std::printf("  %-28s / %-28s %-6s %8.2f\n", subject.c_str(), reference.c_str(),
                        args.c_str(), rt->second / t);
        }
    }
    std::fflush(stdout);
}

}  // namespace korvat::bench
