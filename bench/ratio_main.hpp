// Shared entry of the benchmark programs: runs the registered benchmarks and
// then prints, for every "<case>/core/<args>" run that has a matching
// "<case>/floor/<args>" run, the ratio of their real times per iteration.
#pragma once

namespace harbrook::bench {

int ratio_main(int argc, char** argv);

}  // namespace harbrook::bench
