/*
 * RatioReporter prints each batch as the console reporter does and records each run's real time
 * per iteration by function name; ratio and print_goals read those times after all runs finish.
 */
#include "support/ratio_table.h"

#include <cstdio>

namespace bench {

void RatioReporter::ReportRuns(const std::vector<Run> &runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        if (!run.error_occurred && run.iterations > 0) {
            // Keyed by function name alone, so a later run of the same function replaces the
            // earlier one; for example, 2.0 s over 100 iterations stores 0.02.
            seconds_[run.run_name.function_name] =
                run.real_accumulated_time / static_cast<double>(run.iterations);
        }
    }
}

double RatioReporter::ratio(const std::string &numerator, const std::string &denominator) const
{
    const auto x = seconds_.find(numerator), y = seconds_.find(denominator);
    if (x == seconds_.end()) {
        return 0.0;
    }
    // With an empty denominator the result is the numerator's time in seconds, not a ratio.
    if (denominator.empty()) {
        return x->second;
    }
    return y == seconds_.end() ? 0.0 : x->second / y->second;
}

void print_goals(const RatioReporter &reporter, const std::vector<Goal> &goals)
{
    std::printf("\n");
    for (const Goal &g : goals) {
        const double r = reporter.ratio(g.numerator, g.denominator);
        // ratio returns 0 when either run is missing, so both cases print "not run".
        if (r == 0.0) {
            std::printf("%s: not run\n", g.what);
        } else if (*g.goal != '\0') {
            std::printf("%s: %.2f (goal %s)\n", g.what, r, g.goal);
        } else {
            std::printf("%s: %.2f\n", g.what, r);
        }
    }
}

} // namespace bench
