// `harbrook flush` and `token check` against the fake GitHub on 127.0.0.1:
// the summary on standard output, log lines (and no terminal control
// sequences) on a pipe, the live line on a pseudo-terminal, Ctrl-C, and the
// causes that stop a flush.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/utc/timestamp.hpp"
#include "testing/fake_github/fake_github.hpp"
#include "tests/cli/cli_program_fixture.hpp"

namespace harbrook::cli {
namespace {

namespace fake = harbrook::testing;
using db::sqlite::Records;
using nlohmann::json;
using testing_support::expect_one_line_error;
using testing_support::Outcome;
using testing_support::Program;

constexpr const char* kToken = "ghp_flush_test_token_0123456789";

class Flush : public Program {
  protected:
    Flush() : Flush(options()) {}
    explicit Flush(fake::FakeGitHubOptions fake) : github_(std::move(fake)) {}

    static fake::FakeGitHubOptions options() {
        fake::FakeGitHubOptions options;
        options.token = kToken;
        return options;
    }

    void SetUp() override {
        Program::SetUp();
        ASSERT_TRUE(github_.running());
        migrate();
    }

    // Cards CARD-0.. with a queued SaveCard edit each.
    void queue_cards(int count) const {
        const auto records = store();
        for (int i = 0; i < count; ++i) {
            db::sqlite::CardRow card;
            card.card_id = fmt::format("CARD-{}", i);
            card.shipment_status = "Preparing";
            ASSERT_TRUE(records.upsert_card(card));
            ASSERT_TRUE(records.enqueue_pending_edit("card", card.card_id, "SaveCard", "{}"));
        }
    }

    std::vector<std::string> flush_args(std::vector<std::string> more = {}) const {
        std::vector<std::string> args{"flush", "--repo", "harbrook/mirror", "--api-url",
                                      github_.base_url()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    static std::map<std::string, std::string> token_env(std::string token = kToken) {
        return {{"GITHUB_TOKEN", std::move(token)}};
    }

    fake::FakeGitHub github_;
};

void expect_no_secret(const Outcome& outcome) {
    EXPECT_EQ(outcome.out.find(kToken), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err.find(kToken), std::string::npos) << outcome.err;
}

TEST_F(Flush, DeliversTheQueueAndLogsPlainLinesWhenNotATerminal) {
    queue_cards(3);
    const Outcome outcome = harbrook(flush_args({"--once"}), token_env());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "delivered    3\nfailed       0\nnow dormant  0\nstill due    0\n");
    EXPECT_EQ(outcome.err, "delivered 1 of 3\ndelivered 2 of 3\ndelivered 3 of 3\n");
    EXPECT_EQ(outcome.err.find_first_of("\r\x1b"), std::string::npos);
    expect_no_secret(outcome);

    EXPECT_EQ(github_.issues().size(), 3u);
    const json status = json_of({"status", "--json"});
    EXPECT_EQ(status["queue"]["active"], 0);
    const json card = json_of({"cards", "show", "CARD-1", "--json"});
    EXPECT_TRUE(card["github_issue_number"].is_number()) << card;
}

TEST_F(Flush, AFailedEditIsChargedAndTheFlushStillSucceeds) {
    queue_cards(2);
    github_.push_fault(fake::Fault::server_error, "POST");
    const Outcome outcome = harbrook(flush_args(), token_env());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "delivered    1\nfailed       1\nnow dormant  0\nstill due    0\n");
    EXPECT_NE(outcome.err.find("failed: edit 1 (card CARD-0 SaveCard): "), std::string::npos)
        << outcome.err;
    const json queue = json_of({"queue", "list", "--json"});
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0]["retry_count"], 1);
    EXPECT_TRUE(queue[0]["last_attempted_at"].is_string());
}

TEST_F(Flush, ARefusedEditIsDormantAtOnceWithGitHubsReasonInTheQueueList) {
    queue_cards(2);
    github_.push_fault(fake::Fault::unprocessable, "POST");
    const Outcome outcome = harbrook(flush_args(), token_env());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "delivered    1\nfailed       1\nnow dormant  1\nstill due    0\n");
    const json dormant = json_of({"queue", "list", "--dormant", "--json"});
    ASSERT_EQ(dormant.size(), 1u);
    ASSERT_TRUE(dormant[0]["refused"].is_string()) << dormant;
    const std::string reason = dormant[0]["refused"];
    EXPECT_NE(reason.find("422"), std::string::npos) << reason;
    const Outcome text = harbrook({"queue", "list", "--dormant"});
    EXPECT_NE(text.out.find("REFUSED"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(reason.substr(0, 20)), std::string::npos) << text.out;
}

std::string host_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// A rate limit on the first request (the repository check) waits as one
// mid-run does, on a clock a hundred times fast so the test takes under a
// second; a wait past an hour still stops at once, saying until when.
TEST_F(Flush, ARateLimitAtTheStartWaitsUnlessItIsLongerThanAnHour) {
    struct Case {
        const char* name;
        fake::Fault fault;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"default_pause", fake::Fault::too_many, 0, "rate limited: pausing until "},
        {"named_wait", fake::Fault::secondary_limit, 0, "rate limited: pausing until "},
        {"past_an_hour", fake::Fault::retry_after_huge, 1, "GitHub asks to wait until "},
    };
    auto env = token_env();
    env["HARBROOK_TEST_CLOCK"] =
        fmt::format("{}:100", std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    queue_cards(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        github_.push_fault(c.fault, "GET /repos/harbrook/mirror");
        const Outcome outcome = harbrook(flush_args(), env);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    }
    EXPECT_EQ(github_.issues().size(), 1u);
}

// A unit GitHub would not take under its product's issue (past 100
// sub-issues) is named after the table, and its edit carries why in JSON.
TEST_F(Flush, QueueListSaysWhichUnitsAreNotUnderTheirProductsIssue) {
    queue_cards(1);
    ASSERT_TRUE(store().enqueue_pending_edit("unit", "SN-101", "SaveUnit", "{}"));
    run_sql(
        "INSERT INTO mirror_ledger (entity_type, entity_id, issue_number, issue_id, "
        "parent_problem) VALUES ('unit', 'SN-101', 205, 3000000205, 'not a sub-issue of product "
        "issue #7: at most 100 sub-issues')");
    const json queue = json_of({"queue", "list", "--json"});
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0]["sub_issue_problem"], nullptr);
    EXPECT_EQ(queue[1]["sub_issue_problem"],
              "not a sub-issue of product issue #7: at most 100 sub-issues");
    const Outcome text = harbrook({"queue", "list"});
    EXPECT_TRUE(text.out.ends_with(
        "\nunit SN-101: not a sub-issue of product issue #7: at most 100 sub-issues\n"))
        << text.out;
}

// One flusher per file: a second run fails at once naming the first, or
// with --wait waits for it; a lease whose holder died here is taken over.
TEST_F(Flush, ASecondFlushOfTheFileExitsOneNamingTheFirstAndNothingIsSentTwice) {
    queue_cards(3);
    // The first run holds the lease while its first POST hangs (and is charged).
    github_.push_fault(fake::Fault::delay, "POST");
    auto first = start(flush_args({"--once"}), token_env());
    const auto leased = [&] {
        return store().with_connection([](db::sqlite::Connection& connection) {
            return connection.query_one("SELECT count(*) FROM flush_lease",
                                        [](const db::sqlite::Row& row) { return row.int64(0); });
        });
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (leased().value_or(0) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Outcome second = harbrook(flush_args({"--until-empty"}), token_env());
    expect_one_line_error(second, 1,
                          fmt::format("another flush (pid {} on {}) holds this file until ",
                                      first->pid(), host_name()));
    EXPECT_EQ(first->finish().status, 0);
    EXPECT_EQ(leased().value_or(-1), 0) << "given up at the end";

    // Held by a live process (this test) for two more seconds: --wait waits.
    queue_cards(4);
    const auto expires =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch() + std::chrono::seconds(2))
            .count();
    run_sql(fmt::format("INSERT INTO flush_lease VALUES (1, 'test', {}, '{}', {})", ::getpid(),
                        host_name(), expires));
    const Outcome waited = harbrook(flush_args({"--wait"}), token_env());
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_TRUE(waited.err.starts_with("waiting: another flush")) << waited.err;

    // Held far into the future by a process that no longer exists here.
    queue_cards(5);
    run_sql(fmt::format("INSERT OR REPLACE INTO flush_lease VALUES (1, 'gone', {}, '{}', {})",
                        0x3fffffff, host_name(), expires + 3'600'000));
    const Outcome took_over = harbrook(flush_args(), token_env());
    EXPECT_EQ(took_over.status, 0) << took_over.err;
    EXPECT_EQ(github_.issues().size(), 5u) << "one issue per card, none twice";
}

// Another run takes the file over mid-run (as after a stall past the
// expiry): the renewal finds it gone and the run stops at once, leaving the
// rest of the queue to the new holder, instead of sending to the end.
TEST_F(Flush, ALeaseTakenOverMidRunStopsTheRunBeforeItsNextRequest) {
    constexpr int kCards = 30;  // at one request a second, half a minute of work
    queue_cards(kCards);
    auto run = start(flush_args({"--until-empty"}), token_env());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (github_.issues().size() < 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto expires =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
            .count();
    // Through a store, which waits out the run's own writes.
    ASSERT_TRUE(store().with_connection([&](db::sqlite::Connection& connection) {
        return connection.batch(
            fmt::format("INSERT OR REPLACE INTO flush_lease VALUES (1, 'other', {}, '{}', {})",
                        ::getpid(), host_name(), expires));
    }));

    const Outcome stopped = run->finish();
    EXPECT_EQ(stopped.status, 1) << stopped.err;
    EXPECT_NE(stopped.err.find("another flush took the file over"), std::string::npos)
        << stopped.err;
    EXPECT_TRUE(stopped.out.starts_with("delivered ")) << stopped.out;
    // Within a renewal (5 s at a request a second) of the take-over, not at
    // the end of the queue.
    const auto left = store().call(&Records::list_pending_edits).value().size();
    EXPECT_GE(left, 10u);
    EXPECT_EQ(github_.issues().size() + left, static_cast<std::size_t>(kCards));
    // The file stays the other run's.
    const auto holder = store().with_connection([](db::sqlite::Connection& connection) {
        return connection.query_one("SELECT holder FROM flush_lease",
                                    [](const db::sqlite::Row& row) { return row.text(0); });
    });
    EXPECT_EQ(holder.value_or(""), "other");
}

TEST_F(Flush, DryRunSendsNothingAndChangesNothing) {
    queue_cards(2);
    const Outcome outcome = harbrook(flush_args({"--dry-run"}));  // no token needed
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "would deliver edit 1: card CARD-0 SaveCard\n"
              "would deliver edit 2: card CARD-1 SaveCard\n"
              "2 of 2 active edits due now; nothing sent\n");
    EXPECT_TRUE(github_.requests().empty());
    EXPECT_EQ(json_of({"queue", "list", "--json"}).size(), 2u);
}

struct StopCase {
    std::string name;
    std::string repository;
    std::string token;
    std::string cause;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class FlushStops : public Flush, public ::testing::WithParamInterface<StopCase> {};

TEST_P(FlushStops, ExitsOneNamingTheCauseAndChargesNothing) {
    queue_cards(1);
    auto args = flush_args();
    args[2] = GetParam().repository;
    const Outcome outcome = harbrook(args, token_env(GetParam().token));
    expect_one_line_error(outcome, 1, GetParam().cause);
    EXPECT_EQ(outcome.err.find(GetParam().token), std::string::npos) << outcome.err;
    EXPECT_EQ(json_of({"queue", "list", "--json"})[0]["retry_count"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, FlushStops,
    ::testing::Values(StopCase{"bad_token", "harbrook/mirror", "ghp_wrong_token_0000",
                               "GitHub refused the token"},
                      StopCase{"missing_repository", "harbrook/elsewhere", kToken,
                               "repository harbrook/elsewhere not found"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST_F(Flush, ReadsAPrivateTokenFile) {
    queue_cards(1);
    const auto path = folder_ / "token";
    std::ofstream(path) << kToken << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    const Outcome outcome = harbrook(flush_args({"--token-file", path.string()}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(github_.issues().size(), 1u);
}

TEST_F(Flush, TokenCheckPrintsLoginAndScopesNeverTheToken) {
    const Outcome outcome =
        harbrook({"token", "check", "github", "--api-url", github_.base_url()}, token_env());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "login   fake-user\nscopes  repo, read:org\n"
              "project cannot read projects: add read:project\n");
    expect_no_secret(outcome);
    expect_one_line_error(harbrook({"token", "check", "github", "--api-url", github_.base_url()},
                                   token_env("ghp_wrong_token_0000")),
                          1, "GitHub refused the token");
}

TEST_F(Flush, CtrlCWhileWaitingPrintsTheSummaryAndExits130) {
    // One edit that failed twice just now: due only after its back-off.
    queue_cards(1);
    ASSERT_TRUE(store().with_connection([](db::sqlite::Connection& connection) {
        return connection.batch(
            fmt::format("UPDATE pending_edits SET retry_count = 2, last_attempted_at = '{}'",
                        utc::format_utc_timestamp(utc::utc_now_seconds())));
    }));
    auto child = start(flush_args({"--until-empty"}), token_env());
    ASSERT_TRUE(child->read_until([](const std::string& err) {
        return err.find("for the next edit to fall due") != std::string::npos;
    }));
    child->signal(SIGINT);
    const Outcome outcome = child->finish();
    EXPECT_EQ(outcome.status, 130) << outcome.err;
    EXPECT_EQ(outcome.out, "delivered    0\nfailed       0\nnow dormant  0\nstill due    0\n");
    EXPECT_NE(outcome.err.find("harbrook: interrupted"), std::string::npos) << outcome.err;
}

class FlushSlowGitHub : public Flush {
  protected:
    // The fake answers the faulted request only after a minute: far past
    // any bound the test sets, so only an abort ends the run in time.
    static fake::FakeGitHubOptions slow() {
        auto fake = options();
        fake.delay = std::chrono::seconds(60);
        return fake;
    }
    FlushSlowGitHub() : Flush(slow()) {}

    bool request_arrived(std::string_view method) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& request : github_.requests()) {
                if (request.method == method)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// The first signal lets the request in flight finish; the second abandons
// it at once. SIGTERM counts as SIGINT does.
TEST_F(FlushSlowGitHub, InterruptedTwiceAbandonsTheRequestInFlightAndExits130) {
    queue_cards(2);  // one for each run: an abandoned create waits for its search
    for (const int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(number == SIGINT ? "SIGINT" : "SIGTERM");
        github_.clear_requests();
        github_.push_fault(fake::Fault::delay, "POST");
        auto child = start(flush_args(), token_env());
        ASSERT_TRUE(request_arrived("POST"));
        child->signal(number);
        ASSERT_TRUE(child->read_until([](const std::string& err) {
            return err.find("interrupt again to abandon it") != std::string::npos;
        }));
        const auto second = std::chrono::steady_clock::now();
        child->signal(number);
        const Outcome outcome = child->finish();
        // About a tenth of a second; generous for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(10));
        EXPECT_EQ(outcome.status, 130) << outcome.err;
        EXPECT_NE(outcome.err.find("the request in flight was abandoned"), std::string::npos)
            << outcome.err;
        EXPECT_TRUE(outcome.out.starts_with("delivered    0\nfailed       0\n")) << outcome.out;
        const auto edits = store().call(&Records::list_pending_edits).value();
        ASSERT_EQ(edits.size(), 2u);
        for (const auto& edit : edits)
            EXPECT_EQ(edit.retry_count, 0);  // nothing charged
    }
}

class FlushOnTerminal : public Flush {
  protected:
    // The fake's clock runs 118 s behind: its rate-limit reset ("now + 120 s")
    // falls 2 s from now, so a pause is short enough to watch.
    static fake::FakeGitHubOptions behind() {
        auto fake = options();
        fake.now = [] { return static_cast<std::int64_t>(utc::utc_now_seconds()) - 118; };
        return fake;
    }
    FlushOnTerminal() : Flush(behind()) {}
};

TEST_F(FlushOnTerminal, RedrawsOneLiveLineWithACountdownWhileRateLimited) {
    queue_cards(2);
    github_.push_fault(fake::Fault::exhausted, "POST");
    const std::string written = harbrook_on_terminal(flush_args(), token_env());

    EXPECT_NE(written.find("\r0 of 2 delivered, rate limited: resuming in "), std::string::npos)
        << written;
    EXPECT_NE(written.find("\r1 of 2 delivered"), std::string::npos) << written;
    EXPECT_NE(written.find("\r2 of 2 delivered"), std::string::npos) << written;
    EXPECT_NE(written.find("\x1b[K"), std::string::npos) << written;
    // No log lines on a terminal; the summary follows the live line.
    EXPECT_EQ(written.find("delivered 1 of 2"), std::string::npos) << written;
    EXPECT_NE(written.find("delivered    2\r\nfailed       0\r\n"), std::string::npos) << written;
}

}  // namespace
}  // namespace harbrook::cli
