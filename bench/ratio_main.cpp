/*
 * Runs the registered benchmarks through a console reporter that also keeps the times of each
 * repetition, then pairs core and floor cases by name and prints their ratios. The reporter's maps
 * share the benchmark name as key and fill up while the benchmarks run, so the ratios can be
 * printed only after the run has returned.
 */
#include "bench/ratio_main.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace harbrook::bench {
namespace {

// The median of a run's repetitions: on a shared machine one repetition
// can be slowed by a neighbour, and the middle one is the case's figure.
double median(std::vector<double> values) {
    // Sorts its own copy, so the recorded order stays as it was. The list must not be empty; {4,
    // 1, 3, 2} gives middle 2 and (2 + 3) / 2 = 2.5.
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Prints as the console reporter does and remembers each repetition's time.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as the mean under suffixed
            // names, which would pair up as extra cases.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                real_[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
                cpu_[run.benchmark_name()].push_back(run.GetAdjustedCPUTime());
                units_[run.benchmark_name()] = run.time_unit;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        bool header = false;
        for (const auto& [name, core_times] : real_) {
            const auto at = name.find("/core");
            if (at == std::string::npos)
                continue;
            // "a/core/10" looks up "a/floor/10"; a floor that was filtered out or failed leaves
            // the case without a row.
            std::string floor_name = name;
            floor_name.replace(at, 5, "/floor");
            const auto floor = real_.find(floor_name);
            if (floor == real_.end())
                continue;
            const double core_time = median(core_times);
            const double floor_time = median(floor->second);
            // The maps are filled together, so a name found in real_ is in the others too.
            const double core_cpu = median(cpu_.at(name));
            const double floor_cpu = median(cpu_.at(floor_name));
            if (floor_time <= 0)
                continue;
            if (!header) {
                fmt::print("\n{:<56} {:>14} {:>14} {:>8} {:>9}\n",
                           "case (core vs floor, median of repetitions)", "core", "floor", "ratio",
                           "cpu ratio");
                header = true;
            }
            // Adjusted times are in each run's own unit, so a core and its floor must be
            // registered with the same one.
            const char* unit = benchmark::GetTimeUnitString(units_.at(name));
            fmt::print("{:<56} {:>11.3f} {:<2} {:>11.3f} {:<2} {:>7.3f}x {:>8.3f}x\n", name,
                       core_time, unit, floor_time, unit, core_time / floor_time,
                       floor_cpu > 0 ? core_cpu / floor_cpu : 0.0);
        }
    }

  private:
    std::map<std::string, std::vector<double>> real_;
    std::map<std::string, std::vector<double>> cpu_;
    std::map<std::string, benchmark::TimeUnit> units_;
};

}  // namespace

int ratio_main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has taken the flags it knows out of argv; whatever is left stops the program
    // before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

int ratio_main(int argc, char** argv, const std::filesystem::path& scratch) {
    const int status = ratio_main(argc, argv);
    // A failed removal neither throws nor changes the status.
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return status;
}

}  // namespace harbrook::bench
