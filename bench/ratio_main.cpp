#include "bench/ratio_main.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace harbrook::bench {
namespace {

// Prints as the console reporter does and remembers each run's time.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
                units_[run.benchmark_name()] = run.time_unit;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        bool header = false;
        for (const auto& [name, core_time] : times_) {
            const auto at = name.find("/core");
            if (at == std::string::npos)
                continue;
            std::string floor_name = name;
            floor_name.replace(at, 5, "/floor");
            const auto floor = times_.find(floor_name);
            if (floor == times_.end() || floor->second <= 0)
                continue;
            if (!header) {
                fmt::print("\n{:<56} {:>14} {:>14} {:>8}\n", "case (core vs floor)", "core",
                           "floor", "ratio");
                header = true;
            }
            const char* unit = benchmark::GetTimeUnitString(units_.at(name));
            fmt::print("{:<56} {:>11.3f} {:<2} {:>11.3f} {:<2} {:>7.3f}x\n", name, core_time, unit,
                       floor->second, unit, core_time / floor->second);
        }
    }

  private:
    std::map<std::string, double> times_;
    std::map<std::string, benchmark::TimeUnit> units_;
};

}  // namespace

int ratio_main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace harbrook::bench
