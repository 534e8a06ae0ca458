// The check runner: outcomes, failure reports, the termination rule, the
// command line, and isolation between checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "selfcheck/check.hpp"
#include "selfcheck/runner.hpp"

namespace harbrook::selfcheck {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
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
                             HasSubstr("tests/selfcheck_runner_test.cpp:")));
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
            "exact_whole_name", {"--exact", "group::tests::passes"}, "group::tests::passes\n"},
        SelectionCase{"exact_rejects_part", {"--exact", "passes"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadArgsCase {
    const char* name;
    std::vector<std::string_view> args;
};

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
                                           BadArgsCase{"threads_negative", {"--test-threads=-2"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Runner, HelpGoesToStandardOutput) {
    const RunResult r = run_with(kMixed, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("--test-threads N"));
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

}  // namespace
}  // namespace harbrook::selfcheck
