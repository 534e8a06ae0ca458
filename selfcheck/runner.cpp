#include "selfcheck/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harbrook::selfcheck {
namespace {

constexpr std::string_view kUsage =
    "Usage: harbrook-selfcheck [OPTIONS] [FILTER...]\n"
    "\n"
    "Runs the service core's self-checks. A check runs when its name contains\n"
    "any FILTER (all checks run when none is given).\n"
    "\n"
    "Options:\n"
    "  --exact             a FILTER must equal the whole check name\n"
    "  --list              print the selected check names, one per line, and exit\n"
    "  --test-threads N    run N checks at a time (default: hardware threads)\n"
    "  --help              print this help and exit\n";

struct Options {
    std::vector<std::string_view> filters;
    bool exact = false;
    bool list = false;
    bool help = false;
    unsigned threads = 0;
};

std::optional<unsigned> parse_thread_count(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || value == 0)
        return std::nullopt;
    return value;
}

// Gives the options, or the reason the command line cannot be read.
std::optional<Options> parse(std::span<const std::string_view> args, std::string& problem) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--exact") {
            options.exact = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--test-threads" || arg.starts_with("--test-threads=")) {
            std::string_view value;
            if (arg == "--test-threads") {
                if (i + 1 == args.size()) {
                    problem = "--test-threads needs a value";
                    return std::nullopt;
                }
                value = args[++i];
            } else {
                value = arg.substr(std::string_view("--test-threads=").size());
            }
            auto count = parse_thread_count(value);
            if (!count) {
                problem =
                    fmt::format("--test-threads takes a positive whole number, not '{}'", value);
                return std::nullopt;
            }
            options.threads = *count;
        } else if (arg.starts_with("-") && arg != "-") {
            problem = fmt::format("unknown option '{}'", arg);
            return std::nullopt;
        } else {
            options.filters.push_back(arg);
        }
    }
    return options;
}

bool selected(const Options& options, std::string_view name) {
    if (options.filters.empty())
        return true;
    return std::ranges::any_of(options.filters, [&](std::string_view filter) {
        return options.exact ? name == filter : name.find(filter) != std::string_view::npos;
    });
}

struct Outcome {
    bool passed = false;
    std::string message;
    std::optional<std::source_location> location;
};

Outcome run_one(const Check& check) {
    try {
        if (check.void_body != nullptr) {
            check.void_body();
        } else if (check.status_body != nullptr) {
            if (int code = check.status_body(); code != 0) {
                return {false, status_failure_message(code), std::nullopt};
            }
        } else {
            return {false, "the check has no body", std::nullopt};
        }
        return {true, {}, std::nullopt};
    } catch (const CheckFailure& failure) {
        return {false, failure.message, failure.location};
    } catch (const std::exception& e) {
        return {false, fmt::format("the check ended with an exception: {}", e.what()),
                std::nullopt};
    } catch (...) {
        return {false, "the check ended with an exception of unknown type", std::nullopt};
    }
}

// Source paths are compiled in whole; reports show them from the project root.
std::string_view project_relative(std::string_view path) {
    constexpr std::string_view root = HARBROOK_SOURCE_DIR "/";
    if (path.starts_with(root))
        path.remove_prefix(root.size());
    return path;
}

std::string where(const std::source_location& location) {
    return fmt::format("{}:{}:{}", project_relative(location.file_name()), location.line(),
                       location.column());
}

}  // namespace

std::string status_failure_message(int code) {
    return fmt::format(
        "the test returned a termination value with a non-zero status code ({}) which indicates "
        "a failure",
        code);
}

int run(std::span<const Check> catalogue, std::span<const std::string_view> args, std::ostream& out,
        std::ostream& err) {
    std::string problem;
    auto parsed = parse(args, problem);
    if (!parsed) {
        err << "error: " << problem << "\n\n" << kUsage << std::flush;
        return 2;
    }
    const Options& options = *parsed;
    if (options.help) {
        out << kUsage << std::flush;
        return 0;
    }

    std::vector<const Check*> chosen;
    for (const Check& check : catalogue) {
        if (selected(options, check.name))
            chosen.push_back(&check);
    }
    if (options.list) {
        for (const Check* check : chosen)
            out << check->name << '\n';
        out << std::flush;
        return 0;
    }

    out << fmt::format("running {} check{}\n", chosen.size(), chosen.size() == 1 ? "" : "s")
        << std::flush;

    std::vector<Outcome> outcomes(chosen.size());
    std::atomic<std::size_t> next{0};
    std::mutex report_lock;
    auto worker = [&] {
        for (std::size_t i = next.fetch_add(1); i < chosen.size(); i = next.fetch_add(1)) {
            Outcome outcome = run_one(*chosen[i]);
            std::lock_guard lock(report_lock);
            out << "check " << chosen[i]->name << " ... " << (outcome.passed ? "ok" : "FAILED")
                << '\n'
                << std::flush;
            outcomes[i] = std::move(outcome);
        }
    };

    unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
    threads = std::clamp<unsigned>(threads, 1,
                                   static_cast<unsigned>(std::max<std::size_t>(chosen.size(), 1)));
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back(worker);
    }

    std::size_t failed = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (outcomes[i].passed)
            continue;
        if (failed++ == 0)
            out << "\nfailures:\n";
        const Check& check = *chosen[i];
        out << "\n---- " << check.name << " (" << where(check.location) << ") ----\n"
            << outcomes[i].message << '\n';
        if (outcomes[i].location)
            out << "  at " << where(*outcomes[i].location) << '\n';
    }
    out << '\n'
        << fmt::format("{} passed, {} failed", chosen.size() - failed, failed) << '\n'
        << std::flush;
    return failed == 0 ? 0 : 1;
}

int run_main(std::span<const Check> catalogue, int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return run(catalogue, args, std::cout, std::cerr);
}

}  // namespace harbrook::selfcheck
