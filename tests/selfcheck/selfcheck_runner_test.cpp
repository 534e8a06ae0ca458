// The check runner: outcomes, failure reports, the termination rule, the
// command line, isolation between checks, and the ends of a run that no check
// body controls (a check that ends the process, a check that hangs), which
// run in a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "selfcheck/check.hpp"
#include "selfcheck/runner.hpp"

namespace harbrook::selfcheck {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

void passes() {}
void fails_equality() {
    check_eq(std::string("left"), std::string("right"));
}
void fails_condition() {
    check(false, "widgets should be counted");
}
void throws_exception() {
    throw std::runtime_error("boom");
}
int returns_zero() {
    return 0;
}
int returns_three() {
    return 3;
}

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

RunResult run_with(std::span<const Check> catalogue, std::vector<std::string_view> args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = run(catalogue, args, out, err);
    return {status, out.str(), err.str()};
}

constexpr std::array kMixed = {
    make_check("group::tests::passes", &passes),
    make_check("group::tests::fails_equality", &fails_equality),
    make_check("group::tests::fails_condition", &fails_condition),
    make_check("other::tests::throws_exception", &throws_exception),
    make_check("other::tests::returns_zero", &returns_zero),
    make_check("other::tests::returns_three", &returns_three),
};

TEST(Runner, ReportsEachOutcomeFailuresAndTotals) {
    const RunResult r = run_with(kMixed, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("check group::tests::passes ... ok\n"));
    EXPECT_THAT(r.out, HasSubstr("check group::tests::fails_equality ... FAILED\n"));
    EXPECT_THAT(r.out, HasSubstr("check other::tests::returns_zero ... ok\n"));
    // An equality failure shows both values and where it failed.
    EXPECT_THAT(r.out, AllOf(HasSubstr("left: \"left\""), HasSubstr("right: \"right\""),
                             HasSubstr("tests/selfcheck/selfcheck_runner_test.cpp:")));
    EXPECT_THAT(r.out, HasSubstr("widgets should be counted"));
    EXPECT_THAT(r.out, HasSubstr("boom"));
    EXPECT_THAT(r.out, HasSubstr("the test returned a termination value with a non-zero status "
                                 "code (3) which indicates a failure"));
    EXPECT_THAT(r.out, EndsWith("\n2 passed, 4 failed\n"));
}

TEST(Runner, ExitsZeroOnlyWhenEverySelectedCheckPasses) {
    const RunResult r = run_with(kMixed, {"passes", "returns_zero"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, EndsWith("\n2 passed, 0 failed\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("failures")));
}

struct SelectionCase {
    const char* name;
    std::vector<std::string_view> args;
    std::string listed;
};

void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.name;
}

class Selection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, ListsTheSelectedNamesInCatalogueOrder) {
    std::vector<std::string_view> args = GetParam().args;
    args.push_back("--list");
    const RunResult r = run_with(kMixed, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, Selection,
    ::testing::Values(
        SelectionCase{"all",
                      {},
                      "group::tests::passes\ngroup::tests::fails_equality\n"
                      "group::tests::fails_condition\nother::tests::throws_exception\n"
                      "other::tests::returns_zero\nother::tests::returns_three\n"},
        SelectionCase{"substring",
                      {"fails"},
                      "group::tests::fails_equality\n"
                      "group::tests::fails_condition\n"},
        SelectionCase{"several_filters",
                      {"returns_three", "group::tests::passes"},
                      "group::tests::passes\nother::tests::returns_three\n"},
        SelectionCase{
            "exact_whole_name", {"--exact", "group::tests::passes"}, "group::tests::passes\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadArgsCase {
    const char* name;
    std::vector<std::string_view> args;
};

void PrintTo(const BadArgsCase& c, std::ostream* os) {
    *os << c.name;
}

class BadArguments : public ::testing::TestWithParam<BadArgsCase> {};

TEST_P(BadArguments, PrintUsageAndExitTwo) {
    const RunResult r = run_with(kMixed, GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("Usage: harbrook-selfcheck"));
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Runner, BadArguments,
                         ::testing::Values(BadArgsCase{"unknown_option", {"--frobnicate"}},
                                           BadArgsCase{"threads_missing", {"--test-threads"}},
                                           BadArgsCase{"threads_zero", {"--test-threads", "0"}},
                                           BadArgsCase{"threads_text", {"--test-threads", "x"}},
                                           BadArgsCase{"threads_negative", {"--test-threads=-2"}},
                                           BadArgsCase{"timeout_missing", {"--timeout"}},
                                           BadArgsCase{"timeout_zero", {"--timeout=0"}},
                                           BadArgsCase{"timeout_text", {"--timeout", "1s"}},
                                           BadArgsCase{"flag_with_value", {"--exact=yes"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Runner, HelpGoesToStandardOutput) {
    const RunResult r = run_with(kMixed, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, AllOf(HasSubstr("--test-threads=N"), HasSubstr("--timeout=SECONDS"),
                             HasSubstr("Exit status:")));
}

TEST(Runner, AcceptsBothFormsOfValueOptions) {
    const RunResult r = run_with(kMixed, {"--timeout=30", "--test-threads=2", "--timeout", "5",
                                          "--test-threads", "1", "passes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith("\n1 passed, 0 failed\n"));
}

// A selection that matches nothing must fail, or a mistyped filter (or CTest
// name) would pass without running anything.
TEST(Runner, EmptySelectionFailsNamingTheFilters) {
    struct Case {
        std::vector<std::string_view> args;
        std::string error;
    };
    const Case cases[] = {
        {{"nosuchcheck"}, "error: no check matches \"nosuchcheck\"\n"},
        {{"--exact", "passes", "fails"},
         "error: no check matches \"passes\", \"fails\" (--exact: whole names only)\n"},
        {{"--list", "nosuchcheck"}, "error: no check matches \"nosuchcheck\"\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = run_with(kMixed, c.args);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
    }
    const RunResult none = run_with(std::span<const Check>{}, {});
    EXPECT_EQ(none.status, 1);
    EXPECT_THAT(none.err, HasSubstr("no check matches"));
}

// Many checks on many threads: every one is run and counted exactly once,
// and a failing neighbour changes nobody else's outcome.
std::atomic<int> g_runs{0};
void counted_pass() {
    g_runs.fetch_add(1);
}
void counted_fail() {
    g_runs.fetch_add(1);
    fail("expected failure");
}

template <std::size_t... I>
constexpr auto many_checks(std::index_sequence<I...>) {
    return std::array{
        make_check("pool::tests::check", I % 5 == 0 ? &counted_fail : &counted_pass)...};
}

TEST(Runner, RunsEveryCheckOnceAcrossThreads) {
    constexpr auto catalogue = many_checks(std::make_index_sequence<200>{});
    for (const char* threads : {"1", "3", "16"}) {
        g_runs = 0;
        const RunResult r = run_with(catalogue, {"--test-threads", threads});
        EXPECT_EQ(r.status, 1) << threads;
        EXPECT_EQ(g_runs.load(), 200) << threads;
        EXPECT_THAT(r.out, EndsWith("\n160 passed, 40 failed\n")) << threads;
    }
}

// What a child process printed and how it ended.
struct ChildResult {
    int status = -1;  // the exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

std::string read_all(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

// Runs `body` in a child process with its standard output and error captured;
// the child exits with what `body` returns. The fork happens while this
// process has one thread, so the child may start its own.
ChildResult in_child(const std::function<int()>& body) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr)
        return {};
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        const int status = body();
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    ChildResult result;
    int wait_status = 0;
    if (pid > 0 && waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    result.out = read_all(out);
    result.err = read_all(err);
    return result;
}

// run_main in a child process, as the program calls it.
ChildResult run_main_in_child(std::span<const Check> catalogue, std::vector<std::string> args) {
    return in_child([&] {
        std::vector<char*> argv{const_cast<char*>("harbrook-selfcheck")};
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        return run_main(catalogue, static_cast<int>(argv.size() - 1), argv.data());
    });
}

void exits_zero() {
    std::exit(0);
}
void quick_exits_zero() {
    std::quick_exit(0);
}
void hangs() {
    std::this_thread::sleep_for(std::chrono::hours(1));
}

struct ProcessEndCase {
    const char* name;
    VoidBody ender;
};

void PrintTo(const ProcessEndCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcessEnd : public ::testing::TestWithParam<ProcessEndCase> {};

// A check that ends the process must not leave a passing run behind: the
// check, and every check that had not finished, are reported failed, then the
// totals, and the status is 1.
TEST_P(ProcessEnd, FailsEveryUnfinishedCheck) {
    const std::array catalogue = {
        make_check("end::tests::passes", &passes),
        make_check("end::tests::ends_process", GetParam().ender),
        make_check("end::tests::never_started", &passes),
    };
    const ChildResult r = run_main_in_child(catalogue, {"--test-threads", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, AllOf(HasSubstr("check end::tests::passes ... ok\n"),
                             HasSubstr("check end::tests::ends_process ... FAILED\n"),
                             HasSubstr("check end::tests::never_started ... FAILED\n"),
                             HasSubstr("the check ended the process before it finished"),
                             HasSubstr("not run: the process ended before the check started"),
                             EndsWith("\n1 passed, 2 failed\n")));
}

INSTANTIATE_TEST_SUITE_P(Runner, ProcessEnd,
                         ::testing::Values(ProcessEndCase{"exit", &exits_zero},
                                           ProcessEndCase{"quick_exit", &quick_exits_zero}),
                         [](const auto& info) { return std::string(info.param.name); });

// A check still running on another thread when the process ends is not
// counted as passed either.
TEST(Runner, ProcessEndFailsChecksRunningBeside) {
    const std::array catalogue = {
        make_check("end::tests::hangs", &hangs),
        make_check("end::tests::ends_process", &exits_zero),
    };
    const ChildResult r = run_main_in_child(catalogue, {"--test-threads=2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, AllOf(HasSubstr("check end::tests::hangs ... FAILED\n"),
                             EndsWith("\n0 passed, 2 failed\n")));
}

// The time limit is whole seconds, so this test waits one second.
TEST(Runner, CheckPastItsTimeLimitFailsAndEndsTheRun) {
    const std::array catalogue = {
        make_check("slow::tests::passes", &passes),
        make_check("slow::tests::hangs", &hangs),
        make_check("slow::tests::never_started", &passes),
    };
    const ChildResult r = run_main_in_child(catalogue, {"--timeout=1", "--test-threads", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out,
                AllOf(HasSubstr("check slow::tests::passes ... ok\n"),
                      HasSubstr("check slow::tests::hangs ... FAILED\n"),
                      HasSubstr("check slow::tests::never_started ... FAILED\n"),
                      HasSubstr("---- slow::tests::hangs"), HasSubstr("\ntimed out after 1 s\n"),
                      HasSubstr("not run: the run stopped after a check timed out"),
                      EndsWith("\n1 passed, 2 failed\n")));
}

// The program itself: its versions, and an empty selection fails the process.
TEST(Program, ReportsVersionsAndFailsAnEmptySelection) {
    auto program = [](std::vector<std::string> args) {
        return in_child([&] {
            std::vector<char*> argv{const_cast<char*>(HARBROOK_SELFCHECK_PROGRAM)};
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            return 127;
        });
    };
    const ChildResult version = program({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(
        version.out,
        MatchesRegex("harbrook-selfcheck [0-9]+\\.[0-9]+\\.[0-9]+ \\(SQLite 3\\.[0-9.]+\\)\n"));

    const ChildResult none = program({"nosuchcheck"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "error: no check matches \"nosuchcheck\"\n");
    EXPECT_EQ(none.out, "");
}

}  // namespace
}  // namespace harbrook::selfcheck
