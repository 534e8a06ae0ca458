// Stores over database files: what a new file is made of, that records
// outlive the store, that a file which is not a current Harbrook store is
// refused without a byte changing, that many openers of one file migrate it
// once, write_batch's all-or-nothing, check_integrity, and a backup taken
// while four threads write.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "service/db/sqlite/app_migrations.hpp"
#include "service/db/sqlite/embedded_migrations.hpp"
#include "service/db/sqlite/file_inspection.hpp"
#include "service/db/sqlite/store.hpp"
#include "tests/db/store_file_fixture.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace harbrook::db::sqlite {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::int64_t scalar(const SqliteStore& store, const std::string& sql) {
    return ok(store.with_connection([&](Connection& c) {
        return c.query_one(sql, [](const Row& row) { return row.int64(0); });
    }),
              sql);
}

std::string text_scalar(const SqliteStore& store, const std::string& sql) {
    return ok(store.with_connection([&](Connection& c) {
        return c.query_one(sql, [](const Row& row) { return row.text(0); });
    }),
              sql);
}

const FileError& file_error_of(const std::expected<SqliteStore, OpenError>& opened) {
    const auto* error = std::get_if<FileError>(&opened.error().cause);
    if (error == nullptr)
        throw std::runtime_error("not a FileError: " + diagnostic(opened.error()));
    return *error;
}

// ---- A new file and its reopening ----------------------------------------

TEST(StoreFile, NewFileIsAWalHarbrookStoreThatKeepsItsRecords) {
    TempFolder folder;
    // Spaces and characters beyond ASCII in both the folder and the name.
    const fs::path dir = folder / "Entrepôt données";
    fs::create_directories(dir);
    const fs::path path = dir / "ordres été 東京.db";
    {
        SqliteStore store = ok(open_file(path), "create");
        EXPECT_EQ(text_scalar(store, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(scalar(store, "PRAGMA synchronous"), 2);  // FULL
        EXPECT_EQ(scalar(store, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(scalar(store, "PRAGMA application_id"), kHarbrookApplicationId);
        EXPECT_EQ(scalar(store, "SELECT count(*) FROM harbrook_schema_history"), 12);
        ok(store.upsert_card(workload_card("C-1")), "upsert card");
        ok(store.enqueue_pending_edit("card", "C-1", "status", "{}"), "enqueue");
    }
    ASSERT_TRUE(fs::exists(path));
    SqliteStore store = ok(open_file(path, {.create_if_missing = false}), "reopen");
    const auto cards = ok(store.read_all_cards(), "read cards");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_TRUE(is_whole(cards[0])) << testing::PrintToString(cards[0]);
    EXPECT_EQ(ok(store.count_active_pending_edits(), "count"), 1);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM harbrook_schema_history"), 12);
    // Foreign keys are enforced on a reopened file too.
    const auto orphan = store.upsert_unit(SerialUnitRow{"SN-1", "no such product", "Available",
                                                        std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error().extended_code, kSqliteConstraintForeignKey);

    SqliteStore reader = ok(open_file(path, {.read_only = true}), "read-only open");
    EXPECT_EQ(ok(reader.read_all_cards(), "read-only read").size(), 1u);
    EXPECT_FALSE(reader.upsert_card(workload_card("C-2")).has_value());
}

TEST(StoreFile, NameThatLooksLikeAUriIsAFile) {
    TempFolder folder;
    const fs::path before = fs::current_path();
    fs::current_path(folder.path());
    auto opened = open_file("file:x?mode=memory");
    fs::current_path(before);
    ASSERT_TRUE(opened.has_value()) << diagnostic(opened.error());
    ok(opened->upsert_card(workload_card("C-1")), "upsert");
    EXPECT_TRUE(fs::exists(folder / "file:x?mode=memory"));
}

// ---- Files that are refused -------------------------------------------------

// A Harbrook store with a few pages of records, closed (so checkpointed).
fs::path make_store(const fs::path& path, int cards = 40) {
    SqliteStore store = ok(open_file(path), "create store");
    ok(store.write_batch([&](Records& batch) -> std::expected<void, StoreError> {
        for (int i = 0; i < cards; ++i) {
            if (auto done = batch.upsert_card(workload_card("C-" + std::to_string(i))); !done)
                return done;
        }
        return {};
    }),
       "fill store");
    return path;
}

// An SQLite database of another program: a table, and `application_id`.
fs::path make_foreign(const fs::path& path, std::uint32_t application_id) {
    Connection connection =
        ok(Connection::open(utf8_path(path), OpenMode{.uri = false}), "foreign open");
    ok(connection.batch("CREATE TABLE songs (title TEXT); INSERT INTO songs VALUES ('x');"),
       "foreign table");
    ok(connection.batch("PRAGMA application_id = " + std::to_string(application_id)), "app id");
    return path;
}

std::string random_bytes(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

struct BadFileCase {
    std::string name;
    std::function<fs::path(const fs::path& folder)> make;
    FileOptions options;
    FileErrorKind kind;
};

void PrintTo(const BadFileCase& c, std::ostream* out) {
    *out << c.name;
}

const BadFileCase kBadFiles[] = {
    {"text",
     [](const fs::path& d) {
         write_bytes(d / "notes.txt", "Dear diary,\nthis is not a database.\n");
         return d / "notes.txt";
     },
     {},
     FileErrorKind::not_a_database},
    {"random_bytes",
     [](const fs::path& d) {
         write_bytes(d / "noise.db", random_bytes(8192));
         return d / "noise.db";
     },
     {},
     FileErrorKind::not_a_database},
    {"header_cut_short",
     [](const fs::path& d) {
         const std::string bytes = file_bytes(make_store(d / "s.db"));
         write_bytes(d / "s.db", bytes.substr(0, 60));
         return d / "s.db";
     },
     {},
     FileErrorKind::not_a_database},
    {"truncated",
     [](const fs::path& d) {
         const std::string bytes = file_bytes(make_store(d / "s.db"));
         write_bytes(d / "s.db", bytes.substr(0, bytes.size() / 2));
         return d / "s.db";
     },
     {},
     FileErrorKind::corrupt},
    {"corrupted_schema_page",
     [](const fs::path& d) {
         std::string bytes = file_bytes(make_store(d / "s.db"));
         for (std::size_t i = 100; i < 4096; ++i)
             bytes[i] = static_cast<char>(0xA5);
         write_bytes(d / "s.db", bytes);
         return d / "s.db";
     },
     {},
     FileErrorKind::corrupt},
    {"other_application_without_id",
     [](const fs::path& d) { return make_foreign(d / "music.db", 0); },
     {},
     FileErrorKind::foreign_application},
    {"other_application_with_its_id",
     [](const fs::path& d) { return make_foreign(d / "music.db", 0x0f055a11); },
     {},
     FileErrorKind::foreign_application},
    {"newer_harbrook",
     [](const fs::path& d) {
         const fs::path path = make_store(d / "s.db");
         SqliteStore store = ok(open_file(path), "open");
         ok(store.with_connection([](Connection& c) {
             return c.batch(
                 "INSERT INTO harbrook_schema_history VALUES (13, 'from_the_future', "
                 "'2030-01-01T00:00:00Z', '1')");
         }),
            "future migration");
         return path;
     },
     {},
     FileErrorKind::newer_schema},
    {"newer_product_schema",
     [](const fs::path& d) {
         const fs::path path = make_store(d / "s.db");
         SqliteStore store = ok(open_file(path), "open");
         ok(store.with_connection([](Connection& c) {
             return c.batch(
                 "INSERT INTO harbrook_product_schema_history VALUES (99, 'from_the_future', "
                 "'2030-01-01T00:00:00Z', '1')");
         }),
            "future product migration");
         return path;
     },
     {},
     FileErrorKind::newer_schema},
    {"core_only_store_read_only",
     [](const fs::path& d) {
         Connection connection = ok(Connection::open(utf8_path(d / "s.db")), "open");
         ok(connection.batch("PRAGMA application_id = " + std::to_string(kHarbrookApplicationId)),
            "app id");
         ok(run_migrations(connection), "migrate");
         return d / "s.db";
     },
     {.read_only = true},
     FileErrorKind::needs_migration},
    {"directory",
     [](const fs::path& d) {
         fs::create_directories(d / "a folder");
         return d / "a folder";
     },
     {},
     FileErrorKind::is_directory},
    {"missing_folder",
     [](const fs::path& d) { return d / "no such folder" / "s.db"; },
     {},
     FileErrorKind::missing_folder},
    {"missing_file_without_create",
     [](const fs::path& d) { return d / "s.db"; },
     {.create_if_missing = false},
     FileErrorKind::missing_file},
    {"missing_file_read_only",
     [](const fs::path& d) { return d / "s.db"; },
     {.read_only = true},
     FileErrorKind::missing_file},
    {"older_store_read_only",
     [](const fs::path& d) {
         Connection connection = ok(Connection::open(utf8_path(d / "s.db")), "open");
         ok(connection.batch("PRAGMA application_id = " + std::to_string(kHarbrookApplicationId)),
            "app id");
         ok(run_migrations(connection, std::span(kEmbeddedMigrations).first(3)), "migrate");
         return d / "s.db";
     },
     {.read_only = true},
     FileErrorKind::needs_migration},
};

class BadFile : public testing::TestWithParam<BadFileCase> {};

TEST_P(BadFile, IsRefusedNamingPathAndCauseAndStaysByteForByte) {
    TempFolder folder;
    const fs::path path = GetParam().make(folder.path());
    const bool existed = fs::is_regular_file(path);
    const std::string before = existed ? file_bytes(path) : "";

    auto opened = open_file(path, GetParam().options);
    ASSERT_FALSE(opened.has_value());
    const FileError& error = file_error_of(opened);
    EXPECT_EQ(error.kind, GetParam().kind) << diagnostic(error);
    EXPECT_NE(to_string(opened.error()).find(utf8_path(path)), std::string::npos)
        << to_string(opened.error());
    if (existed)
        EXPECT_TRUE(file_bytes(path) == before) << "the file changed";
    else
        EXPECT_FALSE(fs::exists(path) && fs::is_regular_file(path)) << "a file was created";
}

INSTANTIATE_TEST_SUITE_P(Cases, BadFile, testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return info.param.name; });

#ifndef _WIN32
// Runs `open` where the file system's permissions apply: as root (which
// ignores them) in a child process that has become "nobody". Gives the error
// kind's name, or "opened".
std::string kind_where_permissions_apply(const std::function<std::string()>& open) {
    if (geteuid() != 0)
        return open();
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        std::string kind = "cannot drop privileges";
        if (setgid(65534) == 0 && setuid(65534) == 0)
            kind = open();
        (void)!write(out[1], kind.data(), kind.size());
        _exit(0);
    }
    close(out[1]);
    std::string kind;
    char buffer[64];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        kind.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(child, nullptr, 0);
    return kind;
}

TEST(StoreFile, ReadOnlyFileOrFolderIsRefusedUnchanged) {
    struct Case {
        const char* name;
        mode_t folder_mode, file_mode;
    };
    for (const Case& c :
         {Case{"read-only file", 0777, 0444}, Case{"read-only folder", 0555, 0666}}) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path dir = folder / "inner";
        fs::create_directories(dir);
        const fs::path path = make_store(dir / "s.db");
        chmod(path.c_str(), c.file_mode);
        chmod(dir.c_str(), c.folder_mode);
        const std::string before = file_bytes(path);
        const std::string kind = kind_where_permissions_apply([&] {
            auto opened = open_file(path);
            return opened ? std::string("opened")
                          : std::string(to_string(file_error_of(opened).kind));
        });
        chmod(dir.c_str(), 0755);
        EXPECT_EQ(kind, "permission_denied");
        EXPECT_TRUE(file_bytes(path) == before) << "the file changed";
    }
}
// A store begun on a full disk leaves no empty file behind, which every
// later open would refuse. Needs a small file system of its own: skipped
// where this process may not mount one.
TEST(StoreFile, CreationFailingOnAFullDiskLeavesNoFile) {
    TempFolder folder;
    const fs::path disk = folder / "disk";
    fs::create_directories(disk);
    if (geteuid() != 0 ||
        std::system(fmt::format("mount -t tmpfs -o size=16k tmpfs '{}' 2>/dev/null", disk.string())
                        .c_str()) != 0) {
        GTEST_SKIP() << "no small file system to fill";
    }
    write_bytes(disk / "filler", std::string(16 * 1024, 'x'));
    auto opened = open_file(disk / "new.db");
    const std::vector<fs::path> left{fs::directory_iterator(disk), fs::directory_iterator()};
    (void)std::system(fmt::format("umount '{}'", disk.string()).c_str());
    ASSERT_FALSE(opened);
    EXPECT_EQ(left, std::vector<fs::path>{disk / "filler"});
}
#endif

// ---- Many openers ---------------------------------------------------------

TEST(StoreFile, OpenersOfANewOrOlderFileAtOnceMigrateItOnce) {
    for (const int already_applied : {0, 6}) {
        SCOPED_TRACE(already_applied);
        TempFolder folder;
        const fs::path path = folder / "shared.db";
        if (already_applied > 0) {
            Connection connection = ok(Connection::open(utf8_path(path)), "open");
            ok(connection.batch("PRAGMA application_id = " +
                                std::to_string(kHarbrookApplicationId)),
               "app id");
            ok(run_migrations(
                   connection,
                   std::span(kEmbeddedMigrations).first(static_cast<std::size_t>(already_applied))),
               "migrate");
        }
        constexpr int kOpeners = 8;
        std::barrier start(kOpeners);
        std::vector<std::string> failures(kOpeners);
        std::vector<std::thread> threads;
        for (int i = 0; i < kOpeners; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                auto opened = open_file(path);
                if (!opened)
                    failures[static_cast<std::size_t>(i)] = diagnostic(opened.error());
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (const auto& failure : failures)
            EXPECT_EQ(failure, "");
        SqliteStore store = ok(open_file(path), "open after");
        EXPECT_EQ(scalar(store, "SELECT count(*) FROM harbrook_schema_history"), 12);
    }
}

// The race behind a good store refused as another application's: an opener
// looks at a file another opener is creating, and that creation commits
// between the look's reads. Forced here rather than hoped for.
TEST(StoreFile, InspectionJudgesFromOneSnapshotWhileAnotherOpenerCommits) {
    TempFolder folder;
    const fs::path path = folder / "new.db";
    // The creator's file as its WAL switch leaves it: a header, no schema.
    Connection creator = ok(Connection::open(utf8_path(path), OpenMode{.uri = false}), "create");
    ok(creator.batch("PRAGMA journal_mode = WAL; PRAGMA user_version = 0;"), "wal");

    Connection looker = ok(open_read_only_in_place(path), "look");
    auto found = inspect_store_file(looker, path, utf8_path(path), [&] {
        ok(creator.batch(fmt::format("BEGIN IMMEDIATE; PRAGMA application_id = {}; "
                                     "CREATE TABLE cards (id TEXT); COMMIT;",
                                     kHarbrookApplicationId)),
           "the other opener commits");
    });
    ASSERT_TRUE(found) << diagnostic(found.error());
    EXPECT_TRUE(found->blank);
}

// A read-only open of a WAL file with no -wal beside it reads it as
// immutable, taking no lock, while a second process opens the file, rewrites
// every card's email in one transaction and closes it (its checkpoint
// rewriting the main file), over and over. Every read sees one committed
// state, or fails as busy saying the file kept changing.
TEST(StoreFile, ImmutableLookRereadsWhenAWriterChangesTheFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kReads = 20;
#else
    constexpr int kReads = 60;
#endif
    constexpr int kCards = 600;  // tables of many pages, read one after another
    TempFolder folder;
    const fs::path path = folder / "s.db";
    {
        SqliteStore store = ok(open_file(path), "create");
        ok(store.write_batch([&](Records& batch) -> std::expected<void, StoreError> {
            for (int i = 0; i < kCards; ++i) {
                CardRow card = workload_card(fmt::format("C-{:04}", i));
                card.email = "round-0";
                if (auto written = batch.upsert_card(card); !written)
                    return written;
            }
            return {};
        }),
           "fill");
    }
    ASSERT_FALSE(fs::exists(path.string() + "-wal"));

    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::close(stop[1]);
        ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
        char byte;
        for (int round = 1; ::read(stop[0], &byte, 1) < 0; ++round) {
            {
                auto connection = Connection::open(utf8_path(path), OpenMode{.uri = false});
                if (!connection || !connection->set_busy_timeout(std::chrono::seconds(10)) ||
                    !connection->batch(
                        fmt::format("PRAGMA synchronous = OFF; UPDATE cards SET email = "
                                    "'round-{}'",
                                    round)))
                    ::_exit(1);
            }
            // Each close checkpoints into the main file and removes the -wal;
            // a pause lets reads begin on a file no one has open.
            ::usleep(10000);
        }
        ::_exit(0);
    }
    ::close(stop[0]);

    int consistent = 0, busy = 0;
    std::vector<std::string> faults;
    for (int i = 0; i < kReads && faults.size() < 5; ++i) {
        auto store = open_file(path, {.create_if_missing = false, .read_only = true});
        if (!store) {
            if (file_error_of(store).kind == FileErrorKind::busy)
                ++busy;
            else
                faults.push_back(diagnostic(store.error()));
            continue;
        }
        // Twice on one store: the second read must not mix the first one's
        // cached pages with pages the writer rewrote since.
        for (int pass = 0; pass < 2; ++pass) {
            auto cards = store->read_all_cards();
            if (!cards) {
                if (cards.error().primary_code == 5)  // SQLITE_BUSY: it kept changing
                    ++busy;
                else
                    faults.push_back(diagnostic(cards.error()));
                continue;
            }
            std::set<std::optional<std::string>> emails;
            for (const CardRow& card : *cards)
                emails.insert(card.email);
            if (cards->size() != static_cast<std::size_t>(kCards) || emails.size() != 1) {
                faults.push_back(
                    fmt::format("a torn read: {} cards, {} emails", cards->size(), emails.size()));
            } else {
                ++consistent;
            }
        }
    }
    ::close(stop[1]);
    int status = -1;
    ::waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_GT(consistent, 0) << busy << " reads found the file busy";
}

// ---- write_batch and check_integrity ----------------------------------------

TEST(StoreFile, WriteBatchIsAllOrNothing) {
    TempFolder folder;
    SqliteStore store = ok(open_file(folder / "s.db"), "open");
    // A failure after two writes undoes both; one that succeeds keeps all.
    auto failed = store.write_batch([](Records& batch) -> std::expected<void, StoreError> {
        ok(batch.upsert_card(workload_card("C-1")), "first");
        ok(batch.enqueue_pending_edit("card", "C-1", "status", "{}"), "second");
        EXPECT_EQ(ok(batch.read_all_cards(), "read inside").size(), 1u);
        return batch.upsert_unit(SerialUnitRow{"SN-1", "no such product", "Available", std::nullopt,
                                               std::nullopt, std::nullopt});
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().extended_code, kSqliteConstraintForeignKey);
    EXPECT_TRUE(ok(store.read_all_cards(), "read").empty());
    EXPECT_EQ(ok(store.count_active_pending_edits(), "count"), 0);

    auto kept = store.write_batch([](Records& batch) -> std::expected<int, StoreError> {
        for (int i = 0; i < 3; ++i)
            ok(batch.upsert_card(workload_card("C-" + std::to_string(i))), "card");
        // A failed write inside a batch undoes only itself.
        EXPECT_FALSE(batch.upsert_unit(
            SerialUnitRow{"SN-1", "none", "Available", std::nullopt, std::nullopt, std::nullopt}));
        return 3;
    });
    EXPECT_EQ(ok(kept, "batch"), 3);
    EXPECT_EQ(ok(store.read_all_cards(), "read").size(), 3u);
}

TEST(StoreFile, BusyTimeoutWaitsItsTimeOnTheClockThenGivesUp) {
    TempFolder folder;
    const std::string path = (folder / "s.db").string();
    Connection holder = ok(Connection::open(path), "open holder");
    ok(holder.batch("PRAGMA journal_mode = WAL; CREATE TABLE t (x)"), "schema");
    auto held = ok(Transaction::begin_immediate(holder), "hold the write lock");

    Connection waiter = ok(Connection::open(path), "open waiter");
    constexpr auto kTimeout = std::chrono::milliseconds(300);
    ok(waiter.set_busy_timeout(kTimeout), "timeout");
    const auto started = std::chrono::steady_clock::now();
    auto refused = Transaction::begin_immediate(waiter);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().primary_code, 5);  // SQLITE_BUSY
    EXPECT_GE(waited, kTimeout);
    EXPECT_LT(waited, std::chrono::seconds(30));  // bounded, however long a sleep lasts
}

TEST(StoreFile, CheckIntegrityReportsOrphansAndIsEmptyWhenSound) {
    TempFolder folder;
    SqliteStore store = ok(open_file(folder / "s.db"), "open");
    ok(store.upsert_card(workload_card("C-1")), "card");
    EXPECT_EQ(ok(store.check_integrity(), "check"), std::vector<std::string>{});
    ok(store.with_connection([](Connection& c) {
        return c.batch(
            "PRAGMA foreign_keys = OFF; INSERT INTO notes (card_id, note_date, content) "
            "VALUES ('ghost', 'd', 'c'); PRAGMA foreign_keys = ON;");
    }),
       "orphan");
    const auto problems = ok(store.check_integrity(), "check");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("notes"), std::string::npos) << problems[0];
}

// ---- Backup --------------------------------------------------------------

// A backup writes only a file it created itself: a target that exists (as
// when another backup finished first) and a file that merely looks like a
// scratch copy are left as they were, and nothing of the attempt remains.
TEST(StoreFile, BackupNeverReplacesOrRemovesAFileItDidNotCreate) {
    TempFolder folder;
    const SqliteStore store = ok(open_file(folder / "live.db"), "create");
    write_bytes(folder / "taken.db", "another backup's copy");
    write_bytes(folder / "copy.db.partial", "someone's file");
    const auto names = [&] {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            found.insert(entry.path().filename().string());
        return found;
    };
    const std::set<std::string> before = names();

    auto refused = store.backup_to(folder / "taken.db");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().cause.find("appeared"), std::string::npos) << refused.error().cause;
    EXPECT_EQ(file_bytes(folder / "taken.db"), "another backup's copy");
    EXPECT_EQ(names(), before);

    ok(store.backup_to(folder / "copy.db"), "backup beside a look-alike scratch file");
    EXPECT_EQ(file_bytes(folder / "copy.db.partial"), "someone's file");
    std::set<std::string> after = before;
    after.insert("copy.db");
    EXPECT_EQ(names(), after);

    // A backup stopped midway (Ctrl-C) leaves nothing either.
    const std::atomic<bool> cancelled{true};
    EXPECT_FALSE(store.backup_to(folder / "stopped.db", &cancelled));
    EXPECT_EQ(names(), after);
}

TEST(StoreFile, BackupWhileFourThreadsWriteHoldsAStateTheyPassedThrough) {
    TempFolder folder;
    const fs::path path = folder / "live.db";
    ok(open_file(path), "create");
    constexpr int kWriters = 4;
    constexpr int kCardsEach = 150;
    std::atomic<int> written{0};
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            auto store = open_file(path, {.durability = Durability::normal});
            if (!store) {
                failures[static_cast<std::size_t>(w)] = diagnostic(store.error());
                return;
            }
            const std::string tally = "tally-" + std::to_string(w);
            for (int n = 0; n < kCardsEach; ++n) {
                // Each card and the writer's tally of its cards in one transaction.
                auto done = store->write_batch([&](Records& b) {
                    auto card = b.upsert_card(
                        workload_card("W" + std::to_string(w) + "-" + std::to_string(n)));
                    if (!card)
                        return card;
                    return b.upsert_product(
                        ProductRow{tally, tally, std::nullopt, std::nullopt, n + 1});
                });
                if (!done) {
                    failures[static_cast<std::size_t>(w)] = diagnostic(done.error());
                    return;
                }
                ++written;
            }
        });
    }
    // Back up in the thick of the writing, from a store of its own.
    SqliteStore source = ok(open_file(path), "source");
    while (written < kWriters * kCardsEach / 3)
        std::this_thread::yield();
    const fs::path copy = folder / "backup copy.db";
    ok(source.backup_to(copy), "backup");
    const int at_backup = written;
    for (auto& writer : writers)
        writer.join();
    for (const auto& failure : failures)
        ASSERT_EQ(failure, "");

    SqliteStore backup = ok(open_file(copy, {.create_if_missing = false}), "open copy");
    EXPECT_EQ(ok(backup.check_integrity(), "check copy"), std::vector<std::string>{});
    std::map<std::string, std::int64_t> cards_per_writer;
    for (const CardRow& card : ok(backup.read_all_cards(), "read copy")) {
        EXPECT_TRUE(is_whole(card)) << card.card_id;
        ++cards_per_writer["tally-" + card.card_id.substr(1, card.card_id.find('-') - 1)];
    }
    std::int64_t total = 0;
    for (const ProductRow& tally : ok(backup.read_all_products(), "read tallies")) {
        EXPECT_EQ(tally.github_issue_number.value_or(0), cards_per_writer[tally.product_id])
            << tally.product_id;
        total += cards_per_writer[tally.product_id];
    }
    // Between the moment the copy began and the moment it returned.
    EXPECT_GE(total, kWriters * kCardsEach / 3);
    EXPECT_LE(total, at_backup + kWriters);
}

}  // namespace
}  // namespace harbrook::db::sqlite

namespace harbrook::db::sqlite {
namespace {

using namespace testing_support;

// The core's twelve stay the self-check's whole schema; a file, and the
// app's in-memory store, get the app's own list after them.
TEST(ProductSchema, ComesAfterTheCoreInFilesAndTheProductsStoreOnly) {
    const auto product_versions = [](const SqliteStore& store) {
        return ok(store.call(&Records::read_schema_history, SchemaList::app), "product history")
            .size();
    };
    EXPECT_EQ(product_versions(ok(open_in_memory(), "core")), 0u);
    EXPECT_EQ(product_versions(ok(open_app_in_memory(), "product")), kAppMigrations.size());

    TempFolder folder;
    {
        Connection older = ok(Connection::open(utf8_path(folder / "s.db")), "open");
        ok(older.batch("PRAGMA application_id = " + std::to_string(kHarbrookApplicationId)),
           "app id");
        ok(run_migrations(older), "the core's twelve, as an older build left them");
    }
    const SqliteStore upgraded = ok(open_file(folder / "s.db"), "upgrade");
    EXPECT_EQ(ok(upgraded.call(&Records::read_schema_history, db::sqlite::SchemaList::core), "core")
                  .size(),
              kEmbeddedMigrations.size());
    EXPECT_EQ(product_versions(upgraded), kAppMigrations.size());
}

}  // namespace
}  // namespace harbrook::db::sqlite
