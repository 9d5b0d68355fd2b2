// The table a benchmark program ends with: each goal's ratio of two runs made
// side by side in this run (never a figure from another run), printed as
// docs/performance.md holds it.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// Prints each run as the console reporter does, and keeps its time per
// iteration.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override;

    // numerator's time over denominator's; with no denominator, numerator's
    // time in seconds; 0 when a run is missing (skipped or failed).
    double ratio(const std::string &numerator, const std::string &denominator) const;

  private:
    std::map<std::string, double> seconds_;
};

// One line of the table. A rate's ratio is the inverse of its times' ratio:
// name the baseline as numerator.
struct Goal {
    const char *what;
    const char *numerator;
    const char *denominator; // "" for a time in seconds
    const char *goal;        // e.g. "<= 10", "" for a figure without one
};

// A goal whose runs were filtered out or failed prints "not run".
void print_goals(const RatioReporter &reporter, const std::vector<Goal> &goals);

} // namespace bench
