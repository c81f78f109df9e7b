// Console output of Google Benchmark plus, at the end of the run, the speed of
// chosen benchmarks relative to a reference measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace korvat::bench {

// Asks for the line "subject / reference" for every argument both families
// were run with (family names as given to BENCHMARK, e.g. "BM_CrcBoost").
void CompareFamilies(const std::string& subject, const std::string& reference);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

  private:
    // CPU time per iteration by family, then argument; the median when the
    // run has repetitions.
    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace korvat::bench
