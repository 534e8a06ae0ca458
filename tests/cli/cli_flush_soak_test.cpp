// Soak of the operator's program: four `harbrook flush --until-empty --wait`
// processes on one file and one fake GitHub, while edits are queued again
// under them, a fifth of GitHub's mutating answers fail (half of those after
// GitHub acted: a 502 or a dropped connection), and runs are SIGKILLed at
// random points. When the queue is empty every entity has exactly one issue
// showing its last saved state, every note is one comment, every unit is a
// sub-issue of its product's issue, and the fake saw no creating request
// beyond the per-minute and per-hour caps in any window.
//
// The programs run on HARBROOK_TEST_CLOCK, time two hundred times faster than
// the system's (the fake's clock too), so the back-off and the hourly cap
// take seconds. Under the sanitizers a shorter form runs (fewer entities,
// edits and kills, a slower clock); the full form runs in the plain build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <thread>

#include "service/sync/github/render.hpp"
#include "testing/fake_github/fake_github.hpp"
#include "tests/cli/cli_program_fixture.hpp"

namespace harbrook::cli {
namespace {

namespace fake = harbrook::testing;
namespace github = sync::github;
using db::sqlite::Records;
using namespace std::chrono_literals;
using testing_support::Exec;
using testing_support::Outcome;
using testing_support::Program;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCards = 40, kProducts = 20, kUnits = 40;
constexpr int kEdits = 400;
constexpr int kKills = 10;
constexpr std::int64_t kScale = 20;
#else
constexpr int kCards = 200, kProducts = 100, kUnits = 200;
constexpr int kEdits = 2000;
constexpr int kKills = 50;
constexpr std::int64_t kScale = 200;
#endif
constexpr int kEntities = kCards + kProducts + kUnits;
constexpr int kProcesses = 4;
// The flusher's defaults, which the soak keeps.
constexpr std::size_t kCreatesPerMinute = 80, kCreatesPerHour = 500;
// How long a request may take from the pacing log's entry to the fake's
// receipt, in real time (a loaded machine stalls a process now and then):
// the window checked is shorter by that much (in the full form, 40 s of the
// fast clock's minute). The minute's cap is kept by the 1 s gap anyway (at most 60
// requests a minute); the hour's is the one the fast clock makes bind.
constexpr std::int64_t kLatencyAllowanceMs = 200;

constexpr const char* kToken = "ghp_soak_token_0123456789";

std::int64_t system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string card_id(int i) {
    return fmt::format("C-{:03}", i);
}
std::string product_id(int i) {
    return fmt::format("P-{:03}", i);
}
std::string serial_id(int i) {
    return fmt::format("SN-{:03}", i);
}

// One `harbrook flush` process, its output appended to a log file.
class FlushProcess {
  public:
    FlushProcess(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& log) {
        Exec exec(args, env);
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            exec.run();
        }
    }
    FlushProcess(const FlushProcess&) = delete;
    FlushProcess& operator=(const FlushProcess&) = delete;
    ~FlushProcess() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Whether it has ended (reaping it); its exit status in `status`.
    bool ended(int& status) {
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_)
            reaped_ = true;
        status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
        return reaped_;
    }

    // SIGKILL, reaped at once: a dead holder's lease is taken over only
    // once its process id no longer runs.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
    }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

class FlushSoak : public Program {
  protected:
    FlushSoak() : github_(fake_options(epoch_ms_)) {}

    static fake::FakeGitHubOptions fake_options(std::int64_t epoch_ms) {
        fake::FakeGitHubOptions options;
        options.token = kToken;
        options.now = [epoch_ms] { return scaled(epoch_ms, system_ms()) / 1000; };
        return options;
    }

    // A system time in ms as the programs' fast clock reads it.
    static std::int64_t scaled(std::int64_t epoch_ms, std::int64_t real_ms) {
        return epoch_ms + (real_ms - epoch_ms) * kScale;
    }

    void SetUp() override {
        Program::SetUp();
        ASSERT_TRUE(github_.running());
        migrate();
        store_.emplace(store());
    }
    void TearDown() override {
        processes_ = {};
        store_.reset();
        Program::TearDown();
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    std::unique_ptr<FlushProcess> start_flush(int slot) const {
        std::vector<std::string> args{HARBROOK_PROGRAM,
                                      "--db",
                                      db_,
                                      "flush",
                                      "--repo",
                                      "harbrook/mirror",
                                      "--api-url",
                                      github_.base_url(),
                                      "--until-empty",
                                      "--wait"};
        auto env = environment();
        env["GITHUB_TOKEN"] = kToken;
        env["HARBROOK_TEST_CLOCK"] = fmt::format("{}:{}", epoch_ms_, kScale);
        return std::make_unique<FlushProcess>(
            args, env, (folder_ / fmt::format("flush-{}.log", slot)).string());
    }

    // Restarts every slot whose process has ended; gives how many ran.
    int keep_running() {
        int running = 0;
        for (int slot = 0; slot < kProcesses; ++slot) {
            int status = 0;
            auto& process = processes_[static_cast<std::size_t>(slot)];
            if (process && process->ended(status)) {
                EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << "exit " << status;
                process.reset();
                ++runs_;
            }
            if (!process && !stopping_)
                process = start_flush(slot);
            running += process ? 1 : 0;
        }
        return running;
    }

    // SIGKILLs the run that holds the file's lease, wherever it is, and
    // starts another in its place; false when no run of ours holds it.
    bool kill_holder() {
        const auto holder = store_->with_connection([](db::sqlite::Connection& connection) {
            return connection.query_one("SELECT pid FROM flush_lease",
                                        [](const db::sqlite::Row& row) { return row.int64(0); });
        });
        for (auto& process : processes_) {
            if (process && holder && process->pid() == *holder) {
                process->kill();
                process.reset();
                keep_running();
                return true;
            }
        }
        keep_running();
        return false;
    }

    void set_up_entities() {
        const auto& records = *store_;
        for (int i = 0; i < kProducts; ++i) {
            ASSERT_TRUE(
                records.upsert_product({product_id(i), fmt::format("Thing {}", i), std::nullopt,
                                        "https://shop.example/" + product_id(i), std::nullopt}));
        }
        for (int i = 0; i < kCards; ++i) {
            db::sqlite::CardRow card;
            card.card_id = card_id(i);
            card.recipient_name = fmt::format("Recipient {}", i);
            card.shipment_status = "Preparing";
            ASSERT_TRUE(records.upsert_card(card));
        }
        for (int i = 0; i < kUnits; ++i) {
            ASSERT_TRUE(records.upsert_unit({serial_id(i), product_id(pick(kProducts)), "Assigned",
                                             card_id(pick(kCards)), "2026-01-01", std::nullopt}));
        }
    }

    // Changes entity `e` (cards, then products, then units) and queues its
    // save, as the service does.
    void edit(int e, int step) {
        const auto& records = *store_;
        if (e < kCards) {
            auto card = records.call(&Records::load_card, card_id(e)).value().value();
            const bool note = pick(2) == 0;
            if (note) {
                card.notes.push_back({fmt::format("2026-02-{:02}", 1 + step % 28),
                                      fmt::format("note of step {}.", step), std::nullopt});
            } else {
                card.shipment_status = fmt::format("Status at step {}", step);
            }
            ASSERT_TRUE(records.upsert_card(card));
            ASSERT_TRUE(records.enqueue_pending_edit("card", card.card_id,
                                                     note ? "SaveNote" : "SaveCard", "{}"));
        } else if (e < kCards + kProducts) {
            const std::string id = product_id(e - kCards);
            auto product = records.read_product_by_id(id).value().value();
            product.name = fmt::format("Thing {} at step {}", e - kCards, step);
            ASSERT_TRUE(records.upsert_product(product));
            ASSERT_TRUE(records.enqueue_pending_edit("product", id, "SaveProduct", "{}"));
        } else {
            const auto unit =
                records.read_unit_by_id(serial_id(e - kCards - kProducts)).value().value();
            ASSERT_TRUE(records.update_unit_state(unit.serial_id, fmt::format("State {}", step),
                                                  unit.assigned_card_id, unit.assigned_at));
            ASSERT_TRUE(records.enqueue_pending_edit("unit", unit.serial_id, "SaveUnit", "{}"));
        }
    }

    std::vector<fake::FakeIssue> issues_of(const std::vector<fake::FakeIssue>& all,
                                           std::string_view type, std::string_view id) const {
        std::vector<fake::FakeIssue> found;
        const std::string marker = github::entity_marker(*db::sqlite::entity_kind_from(type), id);
        for (const auto& issue : all) {
            if (github::ends_with_marker(issue.body, marker))
                found.push_back(issue);
        }
        return found;
    }

    // The most creating requests the fake received in any window of
    // `window` (less the latency allowance) on the programs' clock.
    std::size_t most_creates_within(std::chrono::milliseconds window) const {
        static const std::string issues = "/repos/harbrook/mirror/issues";
        std::vector<std::int64_t> times;
        for (const auto& request : github_.requests()) {
            const bool creates = request.method == "POST" &&
                                 (request.path == issues || request.path.ends_with("/comments"));
            if (creates)
                times.push_back(scaled(epoch_ms_, request.received_ms));
        }
        std::ranges::sort(times);
        const std::int64_t span = window.count() - kLatencyAllowanceMs * kScale;
        std::size_t most = 0;
        for (std::size_t first = 0, last = 0; first < times.size(); ++first) {
            while (last < times.size() && times[last] < times[first] + span)
                ++last;
            most = std::max(most, last - first);
        }
        return most;
    }

    const std::int64_t epoch_ms_ = system_ms();
    fake::FakeGitHub github_;
    std::optional<db::sqlite::SqliteStore> store_;
    std::mt19937 random_{20261217};
    std::array<std::unique_ptr<FlushProcess>, kProcesses> processes_;
    bool stopping_ = false;
    int runs_ = 0;
};

TEST_F(FlushSoak, FourKilledAndRestartedFlushesLeaveOneCurrentIssuePerEntity) {
    set_up_entities();
    github_.set_random_failures(0.2, 11);
    const auto started = std::chrono::steady_clock::now();

    // The edits go in while the flushes run; the kills fall among them.
    int kills = 0;
    for (int step = 0; step < kEdits; ++step) {
        // Every entity is edited at least once.
        edit(step < kEntities ? step : pick(kEntities), step);
        if (step % 10 == 0) {
            keep_running();
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(20)));
        }
        if (kills < kKills && pick(kEdits / kKills) == 0)
            kills += kill_holder() ? 1 : 0;
    }
    // Kills the rest among the runs working off what is queued.
    while (kills < kKills) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + pick(200)));
        kills += kill_holder() ? 1 : 0;
    }
    stopping_ = true;
    const auto deadline = std::chrono::steady_clock::now() + 10min;
    while (keep_running() > 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the flushes did not end";
        std::this_thread::sleep_for(50ms);
    }

    // A last run finds nothing left: every edit was delivered by the others.
    auto env = std::map<std::string, std::string>{
        {"GITHUB_TOKEN", kToken}, {"HARBROOK_TEST_CLOCK", fmt::format("{}:{}", epoch_ms_, kScale)}};
    const Outcome last = harbrook(
        {"flush", "--repo", "harbrook/mirror", "--api-url", github_.base_url(), "--until-empty"},
        env);
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(store_->call(&Records::list_pending_edits).value().empty());
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const auto all = github_.issues();
    std::size_t mutating = 0, failed = 0, lost = 0;
    for (const auto& request : github_.requests()) {
        mutating += request.method != "GET" ? 1 : 0;
        failed += request.fault ? 1 : 0;
        lost += request.fault && *request.fault != fake::Fault::server_error ? 1 : 0;
    }
    std::cout << fmt::format(
        "soak: {} edits over {} entities, {} kills, {} runs ended of themselves, {} mutating "
        "requests, {} faults injected ({} lost answers), {} issues, {:.1f} s\n",
        kEdits, kEntities, kills, runs_, mutating, failed, lost, all.size(), seconds);

    EXPECT_EQ(all.size(), static_cast<std::size_t>(kEntities));
    const auto& records = *store_;
    for (int i = 0; i < kCards; ++i) {
        const auto card = records.call(&Records::load_card, card_id(i)).value().value();
        auto units = records.read_units_by_card(card.card_id).value();
        std::ranges::sort(units, {}, &db::sqlite::SerialUnitRow::serial_id);
        const auto live = issues_of(all, "card", card.card_id);
        ASSERT_EQ(live.size(), 1u) << card.card_id;
        const auto wanted = github::render_card(card, units);
        EXPECT_EQ(live[0].title, wanted.title);
        EXPECT_EQ(live[0].body, wanted.body);
        EXPECT_EQ(live[0].number, card.github_issue_number);

        // Each note once, as the comment that carries it.
        EXPECT_EQ(live[0].comments.size(), card.notes.size()) << card.card_id;
        for (const auto& note : card.notes) {
            EXPECT_EQ(std::ranges::count_if(live[0].comments,
                                            [&](const fake::FakeComment& comment) {
                                                return comment.body.find(note.content) !=
                                                       std::string::npos;
                                            }),
                      1)
                << card.card_id << " " << note.content;
        }
    }
    for (int i = 0; i < kProducts; ++i) {
        const auto product = records.read_product_by_id(product_id(i)).value().value();
        const auto live = issues_of(all, "product", product.product_id);
        ASSERT_EQ(live.size(), 1u) << product.product_id;
        EXPECT_EQ(live[0].body, github::render_product(product).body);
    }
    for (int i = 0; i < kUnits; ++i) {
        const auto unit = records.read_unit_by_id(serial_id(i)).value().value();
        const auto live = issues_of(all, "unit", unit.serial_id);
        ASSERT_EQ(live.size(), 1u) << unit.serial_id;
        // The card's link appears once the card's issue was known at a save.
        const auto card_issue = records.read_card_issue_number(*unit.assigned_card_id).value();
        EXPECT_TRUE(live[0].body == github::render_unit(unit, card_issue).body ||
                    live[0].body == github::render_unit(unit, std::nullopt).body)
            << live[0].body;
        EXPECT_EQ(live[0].parent, issues_of(all, "product", unit.product_id).at(0).number)
            << unit.serial_id;
    }

    EXPECT_LE(most_creates_within(1min), kCreatesPerMinute);
    EXPECT_LE(most_creates_within(1h), kCreatesPerHour);
}

}  // namespace
}  // namespace harbrook::cli
