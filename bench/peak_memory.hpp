// Peak memory of a piece of work, measured in a child process of the
// benchmark program so that nothing the benchmark itself holds (a fake
// server's data, another case's files) counts: the program runs itself with
// the child's arguments, and the child prints "VmHWM-before VmHWM-after
// figure" (kB, kB, anything the case adds) on one line.
//
// One thread at a time: the benchmark's.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace harbrook::bench {

// The process's peak resident set so far (kB); -1 where /proc says nothing.
inline long vm_hwm_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

// Runs this program with `arguments` once per iteration and reports the
// child's figures as counters: start_rss_mb, peak_rss_mb and `figure`.
inline void run_memory_child(benchmark::State& state, const std::string& arguments,
                             const char* figure) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    long before = 0;
    long after = 0;
    double value = 0;
    for (auto _ : state) {
        const std::string command = fmt::format("'{}' {}", self.string(), arguments);
        FILE* child = ::popen(command.c_str(), "r");
        const bool read =
            child != nullptr && std::fscanf(child, "%ld %ld %lf", &before, &after, &value) == 3;
        if (child != nullptr)
            ::pclose(child);
        if (!read) {
            state.SkipWithError("the child failed");
            break;
        }
    }
    state.counters["start_rss_mb"] = static_cast<double>(before) / 1024;
    state.counters["peak_rss_mb"] = static_cast<double>(after) / 1024;
    state.counters[figure] = value;
}

}  // namespace harbrook::bench
