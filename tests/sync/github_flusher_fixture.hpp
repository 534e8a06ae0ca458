// The fixture of the flusher tests: a store, the fake GitHub and a flusher
// sharing one injected clock, so that no test waits for real time.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ranges>

#include "service/db/sqlite/store.hpp"
#include "service/sync/github/backoff.hpp"
#include "service/sync/github/flusher.hpp"
#include "service/sync/github/render.hpp"
#include "service/utc/timestamp.hpp"
#include "testing/fake_github/fake_github.hpp"

namespace harbrook::sync::github::test {

using db::sqlite::Records;

// The same token goes into the fake server's options and the client's, so requests authenticate.
// The tests then search failure reasons and stop texts for this exact string, to show that it did
// not leak into them.
inline constexpr std::string_view kSentinel = "sentinel-secret-51d2e8";
inline const Repository kRepo{"harbrook", "mirror"};

// Milliseconds since 1970; the flusher's sleep only moves it forward.
struct FakeTime {
    // The starting value is 1'800'000'000 s, a moment in January 2027. It is atomic because the
    // fake server reads it through its `now` callback while a sleep or a test may be advancing it.
    std::atomic<std::int64_t> ms{1'800'000'000'000};

    // Division drops the milliseconds: 1'800'000'000'999 still reads as 1'800'000'000.
    std::int64_t seconds() const { return ms.load() / 1000; }
    // Both lambdas capture `this`, so the FakeTime must stay in place and outlive every flusher
    // given this clock. The sleep adds the duration to `ms` and returns at once, which lets an
    // hour's wait take no real time.
    FlusherClock clock() {
        return FlusherClock{[this] { return TimePoint(std::chrono::milliseconds(ms.load())); },
                            [this](std::chrono::milliseconds d) { ms += d.count(); }};
    }
    // Truncates to whole seconds, so 59'999 ms counts as 59 s and a lower bound of 60 s would
    // still fail.
    std::chrono::seconds since(std::int64_t start_ms) const {
        return std::chrono::seconds((ms.load() - start_ms) / 1000);
    }
};

// Throws instead of using ASSERT because it returns a value and runs in a member initializer,
// before the test body.
inline db::sqlite::SqliteStore open_store() {
    auto store = db::sqlite::open_app_in_memory();
    if (!store)
        throw std::runtime_error(db::sqlite::to_string(store.error()));
    return std::move(*store);
}

// Hands every call to another client; a decorator overrides those it changes.
class ForwardingClient : public GitHubClient {
  public:
    // Keeps a reference, so the wrapped client must outlive the decorator.
    explicit ForwardingClient(GitHubClient& inner) : inner_(inner) {}

    Result<Identity> whoami() override { return inner_.whoami(); }
    Result<void> check_repository(const Repository& r) override {
        return inner_.check_repository(r);
    }
    Result<CreatedIssue> create_issue(const Repository& r, const IssueContent& c) override {
        return inner_.create_issue(r, c);
    }
    Result<void> update_issue(const Repository& r, std::int64_t n, const IssueContent& c) override {
        return inner_.update_issue(r, n, c);
    }
    Result<std::vector<Issue>> list_issues(const Repository& r, const std::string& l,
                                           const std::string& s) override {
        return inner_.list_issues(r, l, s);
    }
    Result<std::int64_t> create_comment(const Repository& r, std::int64_t n,
                                        const std::string& b) override {
        return inner_.create_comment(r, n, b);
    }
    Result<std::vector<Comment>> list_comments(const Repository& r, std::int64_t n,
                                               const std::string& s) override {
        return inner_.list_comments(r, n, s);
    }
    Result<void> add_sub_issue(const Repository& r, std::int64_t parent, std::int64_t child,
                               bool replace_parent) override {
        return inner_.add_sub_issue(r, parent, child, replace_parent);
    }

  protected:
    GitHubClient& inner_;
};

// Dies (throws) after GitHub acted but before the flusher could commit.
struct SimulatedCrash {};
class CrashingClient final : public ForwardingClient {
  public:
    // The countdown covers issues and comments together: for a card with two notes, 1 crashes on
    // the issue, 2 on the first comment and 3 on the second.
    CrashingClient(GitHubClient& inner, int crash_on_create)
        : ForwardingClient(inner), left_(crash_on_create) {}

    Result<CreatedIssue> create_issue(const Repository& r, const IssueContent& c) override {
        return crash_after(inner_.create_issue(r, c));
    }
    Result<std::int64_t> create_comment(const Repository& r, std::int64_t n,
                                        const std::string& b) override {
        return crash_after(inner_.create_comment(r, n, b));
    }

  private:
    // The inner call is evaluated as the argument, so the request has been answered before the
    // countdown is looked at. Past zero the count goes negative, and later calls return normally.
    template <class T>
    Result<T> crash_after(Result<T> result) {
        if (--left_ == 0)
            throw SimulatedCrash{};
        return result;
    }
    int left_;
};

// Each mutating request takes `latency` of the fake clock to be answered;
// the times it went out and was answered are kept, in order.
class LatentClient final : public ForwardingClient {
  public:
    struct Span {
        std::string call;
        std::int64_t sent_ms = 0;
        std::int64_t answered_ms = 0;
    };

    // `time` must be the clock the flusher runs on, or the added latency would not show in its
    // pacing.
    LatentClient(GitHubClient& inner, FakeTime& time, std::chrono::milliseconds latency)
        : ForwardingClient(inner), time_(time), latency_(latency) {}

    Result<CreatedIssue> create_issue(const Repository& r, const IssueContent& c) override {
        return timed("create issue", [&] { return inner_.create_issue(r, c); });
    }
    Result<void> update_issue(const Repository& r, std::int64_t n, const IssueContent& c) override {
        return timed("update issue", [&] { return inner_.update_issue(r, n, c); });
    }
    Result<std::int64_t> create_comment(const Repository& r, std::int64_t n,
                                        const std::string& b) override {
        return timed("create comment", [&] { return inner_.create_comment(r, n, b); });
    }
    Result<void> add_sub_issue(const Repository& r, std::int64_t parent, std::int64_t child,
                               bool replace_parent) override {
        return timed("add sub-issue",
                     [&] { return inner_.add_sub_issue(r, parent, child, replace_parent); });
    }

    std::vector<Span> spans;

  private:
    // The clock moves after the inner call but before the answer is returned, so the flusher sees
    // the later time as soon as it has its answer. A request that throws leaves no span.
    template <class Send>
    std::invoke_result_t<Send&> timed(std::string call, Send send) {
        const std::int64_t sent = time_.ms;
        auto answer = send();
        time_.ms += latency_.count();
        spans.push_back(Span{std::move(call), sent, time_.ms.load()});
        return answer;
    }
    FakeTime& time_;
    std::chrono::milliseconds latency_;
};

// Member order matters: the server's options read `time`, and the client needs the server's base
// URL. Destruction runs in reverse, so the client goes before the server and the clock goes last.
class FlusherFixture : public ::testing::Test {
  protected:
    FakeTime time;
    testing::FakeGitHub server{fake_options()};
    db::sqlite::SqliteStore store = open_store();
    std::unique_ptr<GitHubClient> client = make_client();

    // Runs while `server` is being constructed, when `time` is the one member already built; using
    // the store or the client here would touch unconstructed objects.
    testing::FakeGitHubOptions fake_options() {
        testing::FakeGitHubOptions options;
        options.token = std::string(kSentinel);
        options.now = [this] { return time.seconds(); };
        options.delay = std::chrono::seconds(60);  // the teardown cuts it short
        // Makes the fake repeat the token in its error bodies; without that, the searches for the
        // sentinel would prove little.
        options.echo_token = true;
        return options;
    }

    std::unique_ptr<GitHubClient> make_client() {
        ClientOptions options;
        options.base_url = server.base_url();
        options.token = std::string(kSentinel);
        // Room for an ordinary answer under a sanitizer on a busy machine,
        // well short of the delay above.
        options.request_timeout = std::chrono::milliseconds(5000);
        return std::move(make_github_client(options).value());
    }

    // Each call builds a new flusher over the same store, so a second call stands for a restarted
    // process. A client passed as `through` must outlive the flusher; null selects the fixture's
    // own.
    PendingEditFlusher flusher(FlusherOptions options = {}, GitHubClient* through = nullptr,
                               Repository repo = kRepo) {
        return PendingEditFlusher(store, through ? *through : *client, std::move(repo), options,
                                  time.clock());
    }

    // The payload is an empty object: what gets published comes from the entity's stored rows, so
    // save the entity first. A failed ASSERT here leaves this helper but not the calling test.
    void enqueue(const std::string& type, const std::string& id, const std::string& edit) {
        ASSERT_TRUE(store.enqueue_pending_edit(type, id, edit, "{}"));
    }

    // Carries over the issue number already stored, so that saving a product again keeps its link
    // to the issue and the next edit is an update.
    void save_product(const std::string& id, const std::string& name) {
        auto stored = store.read_product_by_id(id).value();
        db::sqlite::ProductRow product{id, name, std::nullopt, "https://shop.example/" + id,
                                       stored ? stored->github_issue_number : std::nullopt};
        ASSERT_TRUE(store.upsert_product(product));
    }

    // Returns a default-constructed row when no card has the id, so a mistyped id shows up as a
    // failed comparison and not as an error.
    db::sqlite::CardRow card(const std::string& id) const {
        const auto cards = store.read_all_cards().value();
        for (const auto& c : cards) {
            if (c.card_id == id)
                return c;
        }
        return {};
    }

    // Lists dormant edits too, so an empty result means that nothing at all is left.
    std::vector<db::sqlite::PendingEditRow> queue() const {
        return store.call(&Records::list_pending_edits).value();
    }

    // The fake's live issues that carry the entity's marker.
    std::vector<testing::FakeIssue> issues_of(std::string_view type, std::string_view id) const {
        // `type` must be a known entity text such as "card": the lookup's result is dereferenced
        // unchecked, and "widget" has no kind.
        std::vector<testing::FakeIssue> found;
        const std::string marker = entity_marker(*db::sqlite::entity_kind_from(type), id);
        for (auto& issue : server.issues()) {
            if (!issue.deleted && !issue.transferred && ends_with_marker(issue.body, marker))
                found.push_back(issue);
        }
        return found;
    }
};

// A suite over a table of cases, each a struct whose `name` names the case
// in CTest: an alias per case type for TEST_P, `case_name` to name the
// instances.
template <class Case>
class FlusherTableTest : public FlusherFixture, public ::testing::WithParamInterface<Case> {};
// GoogleTest wants these names unique and made of letters, digits and underscores, so each case's
// `name` must keep to that.
inline constexpr auto case_name = [](const auto& info) { return info.param.name; };

}  // namespace harbrook::sync::github::test
