// Processes sharing one store file: four writers at once lose nothing and see
// no busy failure; a writer killed (SIGKILL) at random moments leaves a sound
// file holding every write it reported, each card whole.
//
// Under the sanitizers the same tests run a shorter form (fewer writes and
// kills); the full form runs in the plain build.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "service/db/sqlite/store.hpp"
#include "tests/db/store_file_fixture.hpp"

namespace harbrook::db::sqlite {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kWritesPerProcess = 300;
constexpr int kKills = 25;
#else
constexpr int kWritesPerProcess = 2000;
constexpr int kKills = 200;
#endif

// Writes all of `text` to `fd`; a child reports through it.
void send(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Reads `fd` to its end.
std::string receive_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

std::string card_id(int process, int n) {
    return "P" + std::to_string(process) + "-C" + std::to_string(n);
}

// Process `p`'s n-th write: a card (names and notes), a queued edit, a
// unit assigned to an earlier card, or an issue number on one.
std::expected<void, StoreError> mixed_write(const SqliteStore& store, int p, int n) {
    const std::string product = "P" + std::to_string(p) + "-PROD";
    switch (n % 4) {
        case 0:
            return store.upsert_card(workload_card(card_id(p, n)));
        case 1:
            return store.enqueue_pending_edit("card", card_id(p, n - 1), "status",
                                              "payload " + std::to_string(n));
        case 2:
            return store.upsert_unit(
                SerialUnitRow{"P" + std::to_string(p) + "-SN" + std::to_string(n), product,
                              "Assigned", card_id(p, n - 2), "2026-01-01T00:00:00Z", std::nullopt});
        default:
            return store.set_card_issue_number(card_id(p, n - 3), n);
    }
}

TEST(StoreProcesses, FourProcessesWritingOneFileLoseNothing) {
    TempFolder folder("processes", "/dev/shm");
    const fs::path path = folder / "shared.db";
    constexpr int kProcesses = 4;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int p = 0; p < kProcesses; ++p) {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            close(go[1]);
            char start;
            (void)!read(go[0], &start, 1);  // every process opens the new file at once
            // (Durability is the power-loss test's subject; here, sharing.)
            auto store = open_file(path, {.durability = Durability::normal});
            if (!store) {
                send(report[1], "open: " + to_string(store.error()));
                _exit(1);
            }
            const std::string product = "P" + std::to_string(p) + "-PROD";
            if (auto done = store->upsert_product(
                    ProductRow{product, product, std::nullopt, std::nullopt, std::nullopt});
                !done) {
                send(report[1], "product: " + to_string(done.error()));
                _exit(1);
            }
            for (int n = 0; n < kWritesPerProcess; ++n) {
                if (auto done = mixed_write(*store, p, n); !done) {
                    send(report[1], "write " + std::to_string(n) + ": " + to_string(done.error()));
                    _exit(1);
                }
            }
            _exit(0);
        }
        close(report[1]);
        children.emplace_back(child, report[0]);
    }
    close(go[0]);
    close(go[1]);  // end of file for every child: all start now
    for (auto [child, report] : children) {
        const std::string failure = receive_all(report);
        close(report);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << failure;
    }

    SqliteStore store = ok(open_file(path), "open after");
    EXPECT_EQ(ok(store.check_integrity(), "check"), std::vector<std::string>{});
    const auto cards = ok(store.read_all_cards(), "cards");
    ASSERT_EQ(cards.size(), static_cast<std::size_t>(kProcesses * kWritesPerProcess / 4));
    for (const CardRow& card : cards) {
        ASSERT_TRUE(is_whole(card)) << testing::PrintToString(card);
        const int n = std::stoi(card.card_id.substr(card.card_id.find('C') + 1));
        EXPECT_EQ(card.github_issue_number,
                  n + 3 < kWritesPerProcess ? std::optional<std::int64_t>(n + 3) : std::nullopt);
    }
    EXPECT_EQ(ok(store.count_active_pending_edits(), "edits"), kProcesses * kWritesPerProcess / 4);
    for (int p = 0; p < kProcesses; ++p) {
        const auto units =
            ok(store.read_units_by_product("P" + std::to_string(p) + "-PROD"), "units");
        ASSERT_EQ(units.size(), static_cast<std::size_t>(kWritesPerProcess / 4));
        for (const SerialUnitRow& unit : units)
            EXPECT_EQ(unit.state, "Assigned");
    }
}

TEST(StoreCrash, WriterKilledAtRandomMomentsLosesNoReportedWrite) {
    TempFolder folder("crash", "/dev/shm");
    std::mt19937 random(20261217);
    std::set<std::string> reported;
    int reported_in_all = 0;
    fs::path path;
    for (int kill_number = 0; kill_number < kKills; ++kill_number) {
        // A new file every 20 kills keeps each check's reading short.
        if (kill_number % 20 == 0) {
            reported_in_all += static_cast<int>(reported.size());
            reported.clear();
            path = folder / ("crash-" + std::to_string(kill_number / 20) + ".db");
        }
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            // A killed process loses no write that the OS has received, so
            // NORMAL is as safe here as FULL; power loss is another test's.
            auto store = open_file(path, {.durability = Durability::normal});
            if (!store)
                _exit(1);
            for (int n = 0;; ++n) {
                const std::string id = "K" + std::to_string(kill_number) + "-" + std::to_string(n);
                // Single writes and batches of three, so both commit paths die mid-way.
                auto done = n % 2 == 0 ? store->upsert_card(workload_card(id))
                                       : store->write_batch([&](Records& batch) {
                                             std::expected<void, StoreError> r;
                                             for (int k = 0; k < 3 && r; ++k)
                                                 r = batch.upsert_card(
                                                     workload_card(id + "-" + std::to_string(k)));
                                             return r;
                                         });
                if (!done)
                    _exit(2);
                std::string line = id + "\n";
                if (n % 2 == 1) {
                    line.clear();
                    for (int k = 0; k < 3; ++k)
                        line += id + "-" + std::to_string(k) + "\n";
                }
                send(report[1], line);
            }
        }
        close(report[1]);
        // Kill after a random number of reported writes, plus a random
        // moment within the next ones.
        const int wait_for = std::uniform_int_distribution(0, 12)(random);
        std::string pending;
        int lines = 0;
        char buffer[4096];
        while (lines < wait_for) {
            const ssize_t n = read(report[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
            lines = static_cast<int>(std::count(pending.begin(), pending.end(), '\n'));
        }
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution(0, 3000)(random)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
        pending += receive_all(report[0]);
        close(report[0]);
        for (std::size_t start = 0, end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            reported.insert(pending.substr(start, end - start));
        }

        SqliteStore store = ok(open_file(path), "reopen after kill");
        ASSERT_EQ(ok(store.check_integrity(), "check"), std::vector<std::string>{})
            << "after kill " << kill_number;
        std::set<std::string> present;
        for (const CardRow& card : ok(store.read_all_cards(), "read")) {
            ASSERT_TRUE(is_whole(card)) << testing::PrintToString(card);
            present.insert(card.card_id);
        }
        for (const std::string& id : reported)
            ASSERT_TRUE(present.contains(id)) << id << " was reported but is gone";
        // A batch is there whole or not at all.
        for (const std::string& id : present) {
            if (std::count(id.begin(), id.end(), '-') != 2)
                continue;
            const std::string batch = id.substr(0, id.rfind('-'));
            for (int k = 0; k < 3; ++k)
                ASSERT_TRUE(present.contains(batch + "-" + std::to_string(k))) << "torn " << batch;
        }
    }
    RecordProperty("reported_writes", reported_in_all + static_cast<int>(reported.size()));
}

}  // namespace
}  // namespace harbrook::db::sqlite
