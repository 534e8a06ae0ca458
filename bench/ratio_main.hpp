// Shared entry of the benchmark programs: runs the registered benchmarks and
// then prints, for every "<case>/core/<args>" run that has a matching
// "<case>/floor/<args>" run, the ratio of their real times per iteration
// (each the median of its repetitions), and the same ratio of their CPU
// times, which a busy machine disturbs less.
#pragma once

#include <filesystem>

namespace harbrook::bench {

int ratio_main(int argc, char** argv);

// The same, then removes `scratch`, the folder the benchmarks wrote their
// files in.
int ratio_main(int argc, char** argv, const std::filesystem::path& scratch);

}  // namespace harbrook::bench
