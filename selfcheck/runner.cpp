#include "selfcheck/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harbrook::selfcheck {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "Usage: harbrook-selfcheck [OPTIONS] [FILTER...]\n"
    "\n"
    "Runs the service core's self-checks. A check runs when its name contains\n"
    "any FILTER (all checks run when none is given).\n"
    "\n"
    "Options:\n"
    "  --exact                a FILTER must equal the whole check name\n"
    "  --list                 print the selected check names, one per line, and exit\n"
    "  --test-threads N       run N checks at a time (default: hardware threads)\n"
    "  --test-threads=N\n"
    "  --timeout SECONDS      fail a check still running after SECONDS (default: 60);\n"
    "  --timeout=SECONDS      the run then ends with the totals\n"
    "  --version              print the program's and SQLite's versions and exit\n"
    "  -h, --help             print this help and exit\n"
    "\n"
    "Exit status:\n"
    "  0  every selected check passed (or --list, --help, --version)\n"
    "  1  a check failed, timed out or ended the process before finishing, or no\n"
    "     check matches the filters\n"
    "  2  the command line could not be read\n";

struct Options {
    std::vector<std::string_view> filters;
    bool exact = false;
    bool list = false;
    bool help = false;
    bool version = false;
    unsigned threads = 0;
    unsigned timeout_seconds = kDefaultTimeoutSeconds;
};

// The options that take a positive whole number, as "--name N" or "--name=N".
struct CountOption {
    std::string_view name;
    unsigned Options::*field;
};
constexpr std::array kCountOptions = {
    CountOption{"--test-threads", &Options::threads},
    CountOption{"--timeout", &Options::timeout_seconds},
};

// A time limit beyond a year is no limit; the cap keeps deadlines representable.
constexpr unsigned kMaxCount = 366U * 24 * 3600;

std::optional<unsigned> parse_count(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || value == 0 || value > kMaxCount)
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
            continue;
        }
        if (arg == "--list") {
            options.list = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        const auto* option = std::ranges::find_if(kCountOptions, [&](const CountOption& o) {
            return arg == o.name ||
                   (arg.starts_with(o.name) && arg.substr(o.name.size()).starts_with('='));
        });
        if (option != kCountOptions.end()) {
            std::string_view value;
            if (arg == option->name) {
                if (i + 1 == args.size()) {
                    problem = fmt::format("{} needs a value", option->name);
                    return std::nullopt;
                }
                value = args[++i];
            } else {
                value = arg.substr(option->name.size() + 1);
            }
            auto count = parse_count(value);
            if (!count) {
                problem = fmt::format("{} takes a whole number from 1 to {}, not {}", option->name,
                                      kMaxCount, quoted(value));
                return std::nullopt;
            }
            options.*(option->field) = *count;
            continue;
        }
        if (arg.starts_with("-") && arg != "-") {
            problem = fmt::format("unknown option {}", quoted(arg));
            return std::nullopt;
        }
        options.filters.push_back(arg);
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

std::string no_match_message(const Options& options) {
    if (options.filters.empty())
        return "no check matches: the catalogue is empty";
    std::string filters;
    for (std::string_view filter : options.filters) {
        if (!filters.empty())
            filters += ", ";
        filters += quoted(filter);
    }
    return fmt::format("no check matches {}{}", filters,
                       options.exact ? " (--exact: whole names only)" : "");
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

enum class Phase { waiting, running, finished, timed_out };

struct Slot {
    Phase phase = Phase::waiting;
    Outcome outcome;
    Clock::time_point deadline;
    std::thread::id thread;
};

// One run's state, shared by its workers, its watchdog (the calling thread)
// and, in the program, the process-exit handler. `lock_` guards every member
// below it and every write to `out_`.
class Run {
  public:
    Run(std::vector<const Check*> chosen, std::ostream& out, std::chrono::seconds limit)
        : chosen_(std::move(chosen)), out_(out), limit_(limit), slots_(chosen_.size()) {}

    // A worker's loop: takes the next check until none is left or the run stops.
    void work() {
        std::unique_lock guard(lock_);
        while (!stopping_ && next_ < chosen_.size()) {
            const std::size_t i = next_++;
            Slot& slot = slots_[i];
            slot.phase = Phase::running;
            slot.deadline = Clock::now() + limit_;
            slot.thread = std::this_thread::get_id();
            changed_.notify_all();
            guard.unlock();
            Outcome outcome = run_one(*chosen_[i]);
            guard.lock();
            // A check that finishes after its deadline stays reported as timed out.
            if (slot.phase != Phase::running)
                continue;
            slot.phase = Phase::finished;
            slot.outcome = std::move(outcome);
            write_line(i);
            changed_.notify_all();
        }
    }

    // Waits until every started check has finished or passed its deadline;
    // a check past its deadline is reported failed and no further check
    // starts. Gives false when a check timed out.
    bool supervise() {
        std::unique_lock guard(lock_);
        for (;;) {
            std::optional<Clock::time_point> earliest;
            const auto now = Clock::now();
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                Slot& slot = slots_[i];
                if (slot.phase != Phase::running)
                    continue;
                if (slot.deadline <= now) {
                    slot.phase = Phase::timed_out;
                    slot.outcome = {false, fmt::format("timed out after {} s", limit_.count()),
                                    std::nullopt};
                    write_line(i);
                    stopping_ = true;
                } else if (!earliest || slot.deadline < *earliest) {
                    earliest = slot.deadline;
                }
            }
            if (earliest) {
                changed_.wait_until(guard, *earliest);
            } else if (stopping_ || next_ == chosen_.size()) {
                return !stopping_;
            } else {
                changed_.wait(guard);
            }
        }
    }

    // After every check has finished: the failures and the totals.
    int finish() {
        std::lock_guard guard(lock_);
        return write_summary();
    }

    // After a check timed out: the checks never started are reported failed,
    // then the failures and the totals. The timed-out thread cannot be
    // joined, so the process ends here.
    [[noreturn]] void end_after_timeout() {
        std::unique_lock guard(lock_);
        fail_unfinished("", "not run: the run stopped after a check timed out");
        end_process(write_summary());
    }

    // From the process-exit handler, on the thread that ends the process:
    // every unfinished check is reported failed, then the totals; the process
    // ends with status 1 before any static object is destroyed under the
    // checks still running.
    [[noreturn]] void end_at_exit() {
        std::unique_lock guard(lock_);
        fail_unfinished("the process ended before the check finished",
                        "not run: the process ended before the check started");
        write_summary();
        end_process(1);
    }

  private:
    void write_line(std::size_t i) {
        out_ << "check " << chosen_[i]->name << " ... "
             << (slots_[i].outcome.passed ? "ok" : "FAILED") << '\n'
             << std::flush;
    }

    void fail_unfinished(std::string_view running, std::string_view waiting) {
        const auto self = std::this_thread::get_id();
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            Slot& slot = slots_[i];
            if (slot.phase == Phase::running) {
                slot.outcome.message =
                    slot.thread == self
                        ? "the check ended the process before it finished (exit or quick_exit)"
                        : std::string(running);
            } else if (slot.phase == Phase::waiting) {
                slot.outcome.message = std::string(waiting);
            } else {
                continue;
            }
            slot.phase = Phase::finished;
            slot.outcome.passed = false;
            write_line(i);
        }
    }

    int write_summary() {
        std::size_t failed = 0;
        for (std::size_t i = 0; i < chosen_.size(); ++i) {
            const Outcome& outcome = slots_[i].outcome;
            if (outcome.passed)
                continue;
            if (failed++ == 0)
                out_ << "\nfailures:\n";
            const Check& check = *chosen_[i];
            out_ << "\n---- " << check.name << " (" << where(check.location) << ") ----\n"
                 << outcome.message << '\n';
            if (outcome.location)
                out_ << "  at " << where(*outcome.location) << '\n';
        }
        out_ << '\n'
             << fmt::format("{} passed, {} failed", chosen_.size() - failed, failed) << '\n'
             << std::flush;
        return failed == 0 ? 0 : 1;
    }

    [[noreturn]] void end_process(int status) {
        out_ << std::flush;
        std::fflush(nullptr);
        std::_Exit(status);
    }

    const std::vector<const Check*> chosen_;
    std::ostream& out_;
    const std::chrono::seconds limit_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;
    bool stopping_ = false;
};

// The process-exit handler is a plain function that the C library calls with
// no argument, so this pointer is its only way to the run in progress. It is
// the runner's one piece of process-wide mutable state: ExitGuard sets it for
// the length of run_main's run and clears it before that run's state goes
// away.
std::atomic<Run*> g_guarded_run{nullptr};

void report_unfinished_at_exit() {
    if (Run* run = g_guarded_run.exchange(nullptr))
        run->end_at_exit();
}

// Publishes a run to the exit handler for its lifetime (at most one at a time).
class ExitGuard {
  public:
    explicit ExitGuard(Run& run) : run_(&run) {
        static const bool installed = [] {
            std::atexit(&report_unfinished_at_exit);
#ifdef _GLIBCXX_HAVE_AT_QUICK_EXIT
            std::at_quick_exit(&report_unfinished_at_exit);
#endif
            return true;
        }();
        (void)installed;
        Run* none = nullptr;
        if (!g_guarded_run.compare_exchange_strong(none, run_))
            run_ = nullptr;
    }
    ~ExitGuard() {
        Run* mine = run_;
        if (mine != nullptr && !g_guarded_run.compare_exchange_strong(mine, nullptr)) {
            // The exit handler took the run and is ending the process with it;
            // its state must outlive that.
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;

  private:
    Run* run_;
};

int execute(std::span<const Check> catalogue, std::span<const std::string_view> args,
            std::ostream& out, std::ostream& err, std::string_view version, bool guard_exit) {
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
    if (options.version) {
        out << "harbrook-selfcheck " << (version.empty() ? "(version unknown)" : version) << '\n'
            << std::flush;
        return 0;
    }

    std::vector<const Check*> chosen;
    for (const Check& check : catalogue) {
        if (selected(options, check.name))
            chosen.push_back(&check);
    }
    if (chosen.empty()) {
        err << "error: " << no_match_message(options) << '\n' << std::flush;
        return 1;
    }
    if (options.list) {
        for (const Check* check : chosen)
            out << check->name << '\n';
        out << std::flush;
        return 0;
    }

    out << fmt::format("running {} check{}\n", chosen.size(), chosen.size() == 1 ? "" : "s")
        << std::flush;

    unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
    threads = std::clamp<unsigned>(threads, 1, static_cast<unsigned>(chosen.size()));
    Run run(std::move(chosen), out, std::chrono::seconds(options.timeout_seconds));
    std::optional<ExitGuard> guard;
    if (guard_exit)
        guard.emplace(run);
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&run] { run.work(); });
        if (!run.supervise())
            run.end_after_timeout();
    }
    return run.finish();
}

}  // namespace

std::string status_failure_message(int code) {
    return fmt::format(
        "the test returned a termination value with a non-zero status code ({}) which indicates "
        "a failure",
        code);
}

int run(std::span<const Check> catalogue, std::span<const std::string_view> args, std::ostream& out,
        std::ostream& err, std::string_view version) {
    return execute(catalogue, args, out, err, version, false);
}

int run_main(std::span<const Check> catalogue, int argc, char** argv, std::string_view version) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return execute(catalogue, args, std::cout, std::cerr, version, true);
}

}  // namespace harbrook::selfcheck
