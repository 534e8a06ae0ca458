// Looking changes nothing: every command that only looks, over files an
// operator meets (an older store, one they may only read, one another
// process is writing, files of other programs, an empty file, a pipe),
// leaves the file's bytes and its folder's names as they were, answers
// without waiting, and refuses what it cannot read correctly.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <span>
#include <thread>

#include "service/db/sqlite/embedded_migrations.hpp"
#include "service/db/sqlite/store.hpp"
#include "tests/cli/cli_program_fixture.hpp"

namespace harbrook::cli {
namespace {

namespace fs = std::filesystem;
using testing_support::Outcome;
using testing_support::Program;
using testing_support::run_program;

// A command that only looks, and what it answers on a file it may use.
struct Look {
    std::string name;
    std::vector<std::string> args;
    bool works_on_older_file = false;  // reads the file as it is (V6)
};

const std::vector<Look> kLooks = {
    {"status", {"status"}},
    {"cards list", {"cards", "list", "--json"}},
    {"cards show", {"cards", "show", "C-1"}},
    {"queue list", {"queue", "list"}},
    {"flush --dry-run", {"flush", "--repo", "o/r", "--dry-run"}},
    {"info", {"info"}, true},
    {"check", {"check"}, true},
    {"backup", {"backup"}, true},  // the target is added per run
};

enum class Expect {
    works,          // every command exits 0
    older,          // the older-file split of kLooks, `migrate --check` exits 1
    refused,        // every command exits 1, `migrate` too
    refused_looks,  // every command but `migrate` (which may adopt it) exits 1
};

struct FileCase {
    std::string name;
    // Makes the file at `db` (a current store already holds card C-1).
    std::function<void(const fs::path& db)> make;
    Expect expect = Expect::works;
    bool as_nobody = false;     // run where only reading the file is allowed
    bool writer_holds = false;  // a second process holds BEGIN IMMEDIATE meanwhile
    std::string refusal;        // part of the one line every refused command prints
};

void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.name;
}

void sql(const fs::path& db, const std::string& text) {
    auto connection = db::sqlite::Connection::open(db::sqlite::utf8_path(db), {.uri = false});
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->batch(text)) << text;
}

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A store of six migrations, as an older Harbrook left it.
void make_older_store(const fs::path& db) {
    fs::remove(db);
    auto connection = db::sqlite::Connection::open(db::sqlite::utf8_path(db), {.uri = false});
    ASSERT_TRUE(connection);
    ASSERT_TRUE(
        connection->batch(fmt::format("PRAGMA journal_mode = WAL; "
                                      "PRAGMA application_id = {};",
                                      db::sqlite::kHarbrookApplicationId)));
    ASSERT_TRUE(db::sqlite::run_migrations(*connection,
                                           std::span(db::sqlite::kEmbeddedMigrations).first(6)));
}

const std::vector<FileCase> kFiles = {
    {"current_store", [](const fs::path&) {}, Expect::works, false, false, ""},
    {"read_only_for_the_user", [](const fs::path&) {}, Expect::works, true, false, ""},
    {"written_by_another_process", [](const fs::path&) {}, Expect::works, false, true, ""},
    {"older_store", make_older_store, Expect::older, false, false,
     "needs migrating (V6 → V12): run harbrook migrate"},
    {"another_applications",
     [](const fs::path& db) {
         fs::remove(db);
         sql(db, "PRAGMA journal_mode = WAL; CREATE TABLE songs (title TEXT);");
     },
     Expect::refused, false, false, "another application"},
    {"changed_migration_in_rollback_mode",
     [](const fs::path& db) {
         sql(db,
             "PRAGMA journal_mode = DELETE; UPDATE harbrook_schema_history SET "
             "checksum = '1' WHERE version = 3;");
     },
     Expect::refused, false, false, "V003__add_avatar_hash"},
    {"tables_none_user_version_7",
     [](const fs::path& db) {
         fs::remove(db);
         sql(db, "PRAGMA user_version = 7;");
     },
     Expect::refused, false, false, "another application (no tables"},
    {"empty",
     [](const fs::path& db) {
         fs::remove(db);
         std::ofstream{db};
     },
     Expect::refused_looks, false, false, "the file is empty"},
    {"fifo",
     [](const fs::path& db) {
         fs::remove(db);
         ASSERT_EQ(::mkfifo(db.c_str(), 0644), 0);
     },
     Expect::refused, false, false, "special file"},
};

// A second process that holds SQLite's write lock on the file, with a write
// not yet committed, until the object goes.
class Writer {
  public:
    explicit Writer(const fs::path& db) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            auto connection =
                db::sqlite::Connection::open(db::sqlite::utf8_path(db), {.uri = false});
            const bool held = connection && connection->batch(
                                                "BEGIN IMMEDIATE; UPDATE cards SET email = "
                                                "'held@example.com';");
            (void)!::write(ready[1], held ? "y" : "n", 1);
            char byte;
            (void)!::read(release[0], &byte, 1);  // until the parent closes it
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char answer = 'n';
        (void)!::read(ready[0], &answer, 1);
        ::close(ready[0]);
        holding_ = answer == 'y';
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
    }
    bool holding() const { return holding_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool holding_ = false;
};

class FileSafety : public Program, public testing::WithParamInterface<FileCase> {
  protected:
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder_))
            found.insert(entry.path().filename().string());
        return found;
    }

    Outcome run(std::vector<std::string> args, bool as_nobody) const {
        args.insert(args.begin(), {HARBROOK_PROGRAM, "--db", db_});
        if (as_nobody && ::geteuid() == 0)
            args.insert(args.begin(),
                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        return run_program(args, environment());
    }
};

TEST_P(FileSafety, LookingLeavesTheFileAndItsFolderAsTheyWere) {
    const FileCase& file = GetParam();
    migrate();
    {
        db::sqlite::CardRow card;
        card.card_id = "C-1";
        ASSERT_TRUE(store().upsert_card(card));
    }
    file.make(db_);
    const fs::path copies = folder_ / "copies";
    fs::create_directories(copies);
    fs::permissions(copies, fs::perms::all);
    if (file.as_nobody) {
        fs::permissions(db_,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    }
    std::optional<Writer> writer;
    if (file.writer_holds) {
        writer.emplace(db_);
        ASSERT_TRUE(writer->holding());
    }
    const bool fifo = file.name == "fifo";
    const std::string bytes = fifo ? "" : bytes_of(db_);
    const std::set<std::string> before = names();

    std::vector<Look> looks = kLooks;
    looks.push_back({"migrate --check", {"migrate", "--check"}});
    if (file.expect == Expect::refused)
        looks.push_back({"migrate", {"migrate"}});
    int copy = 0;
    for (Look& look : looks) {
        SCOPED_TRACE(look.name);
        if (look.name == "backup")
            look.args.push_back((copies / fmt::format("copy-{}.db", copy++)).string());
        const Outcome outcome = run(look.args, file.as_nobody);
        int status = 0;
        switch (file.expect) {
            case Expect::works:
                break;
            case Expect::older:
                status = look.works_on_older_file ? 0 : 1;
                break;
            case Expect::refused:
            case Expect::refused_looks:
                status = 1;
                break;
        }
        EXPECT_EQ(outcome.status, status) << outcome.err;
        // (info shows a history it refuses as a table, and exits 1.)
        if (status != 0 && look.name != "migrate --check" && look.name != "info") {
            EXPECT_NE(outcome.err.find(file.refusal), std::string::npos) << outcome.err;
            EXPECT_EQ(std::ranges::count(outcome.err, '\n'), 1) << outcome.err;
        }
        if (!fifo) {
            EXPECT_TRUE(bytes_of(db_) == bytes) << "the file changed";
        }
        EXPECT_EQ(names(), before);
    }
    fs::permissions(folder_, fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(Files, FileSafety, testing::ValuesIn(kFiles),
                         [](const auto& info) { return info.param.name; });

// A backup's target is judged by the file it names, not by its spelling;
// each refusal names the right path and cause.
TEST_F(Program, BackupRefusesTheDatabaseAndItsCompanionsAndNamesWhatIsMissing) {
    migrate();
    const fs::path folder = fs::path(db_).parent_path();
    fs::create_directories(folder / "sub");
    struct Case {
        std::string target, cause;
    };
    for (const Case& c : std::vector<Case>{
             {db_ + "-wal", "is the database's write-ahead log"},
             {(folder / "sub" / ".." / "harbrook.db-shm").string(),
              "is the database's shared-memory index"},
             {(folder / "sub" / ".." / "harbrook.db").string(), "is the database itself"},
             {(folder / "harbrook.db-journal").string(), "is the database's rollback journal"},
             {(folder / "no-such-folder" / "copy.db").string(),
              "cannot write the backup " + (folder / "no-such-folder" / "copy.db").string() +
                  ": the folder"},
         }) {
        SCOPED_TRACE(c.target);
        const std::string bytes = bytes_of(db_);
        testing_support::expect_one_line_error(harbrook({"backup", c.target}), 1, c.cause);
        EXPECT_TRUE(bytes_of(db_) == bytes);
        EXPECT_EQ(fs::exists(c.target), c.cause == "is the database itself");
    }
    // A database whose own name ends as a scratch copy's did survives a backup
    // to the name without it.
    const fs::path partial = folder / "src.db.partial";
    fs::copy_file(db_, partial);
    const Outcome copied = run_program(
        {HARBROOK_PROGRAM, "--db", partial.string(), "backup", (folder / "src.db").string()},
        environment());
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_TRUE(bytes_of(partial) == bytes_of(db_));

    const fs::path nowhere = folder / "no-such-folder" / "new.db";
    const Outcome missing =
        run_program({HARBROOK_PROGRAM, "--db", nowhere.string(), "migrate"}, environment());
    testing_support::expect_one_line_error(
        missing, 1, "the folder " + (folder / "no-such-folder").string() + " does not exist");
    EXPECT_EQ(missing.err.find("create one with"), std::string::npos) << missing.err;
}

// Of several `migrate` runs at once on an older file, the one that applied
// the migrations lists them; every other says the file is current.
TEST_F(Program, ConcurrentMigratesEachReportWhatItApplied) {
    make_older_store(db_);
    std::vector<Outcome> outcomes(6);
    {
        std::vector<std::jthread> runs;
        for (Outcome& outcome : outcomes)
            runs.emplace_back([&] { outcome = harbrook({"migrate"}); });
    }
    int applying = 0;
    for (const Outcome& outcome : outcomes) {
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        if (outcome.out == db_ + " is current\n")
            continue;
        SCOPED_TRACE(outcome.out);
        ++applying;
        for (int version = 7; version <= 12; ++version) {
            EXPECT_NE(outcome.out.find(fmt::format("applied V{:03}__", version)),
                      std::string::npos);
        }
    }
    EXPECT_EQ(applying, 1);
}

// A failure is told in the operator's words, naming the file: SQLite's
// codes only with --verbose.
TEST_F(Program, FailuresNameTheFileInPlainWordsAndCodesOnlyWhenVerbose) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& db)> make;
        std::vector<std::string> args;
        std::string says;
        bool sqlite_failed = false;  // --verbose has SQLite's codes to show
        bool as_nobody = false;
        bool writer_holds = false;
    };
    const auto damage_first_page = [](const fs::path& db) {
        std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(100);  // past the header: the schema's b-tree page
        const std::string garbage(400, '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    };
    const std::vector<Case> cases = {
        {"read_only_file_for_migrate", make_older_store, {"migrate"}, "is read-only", false, true},
        {"writer_holds_the_lock",
         make_older_store,
         {"migrate"},
         "is busy: another program is writing it",
         true,
         false,
         true},
        {"damaged_file", damage_first_page, {"status"}, "is damaged", true},
        {"not_a_database",
         [](const fs::path& db) {
             fs::remove(db);
             std::ofstream(db) << std::string(4096, 't');
         },
         {"cards", "list"},
         "is not an SQLite database"},
        {"unreadable_row",
         [](const fs::path& db) {
             sql(db,
                 "INSERT INTO cards (card_id, email, partial_data, is_unassigned, "
                 "product_refs_json) VALUES ('C-2', CAST(X'E9' AS TEXT), 0, 0, '[]')");
         },
         {"cards", "show", "C-2"},
         "holds a row this program cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        migrate();
        c.make(db_);
        std::optional<Writer> writer;
        if (c.writer_holds) {
            writer.emplace(db_);
            ASSERT_TRUE(writer->holding());
        }
        for (const bool verbose : {false, true}) {
            if (verbose && c.writer_holds)
                continue;  // one more busy wait would show nothing new
            std::vector<std::string> args = {HARBROOK_PROGRAM, "--db", db_};
            if (verbose)
                args.push_back("--verbose");
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (c.as_nobody && ::geteuid() == 0)
                args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"});
            const Outcome outcome = run_program(args, environment());
            testing_support::expect_one_line_error(outcome, 1, c.says);
            EXPECT_NE(outcome.err.find(db_), std::string::npos) << outcome.err;
            const bool codes = outcome.err.find("code") != std::string::npos ||
                               outcome.err.find("extended") != std::string::npos;
            EXPECT_EQ(codes, verbose && c.sqlite_failed) << outcome.err;
        }
        writer.reset();
        fs::remove(db_);
        fs::remove(db_ + "-wal");
        fs::remove(db_ + "-shm");
    }
}

}  // namespace
}  // namespace harbrook::cli
