// A store over a database file on Windows (run under Wine on Debian): a new
// file reopened keeps its records, a path beyond ASCII works, another
// application's SQLite file is refused unchanged, and a backup opens whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "service/db/sqlite/store.hpp"
#include "tests/db/store_file_fixture.hpp"

namespace harbrook::db::sqlite {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

TEST(WindowsStoreFile, ReopenedFileUnderANonAsciiPathKeepsItsRecords) {
    TempFolder folder("windows");
    const fs::path dir = folder.path() / fs::path(u8"Entrepôt données 東京");
    fs::create_directories(dir);
    const fs::path path = dir / fs::path(u8"ordres été.db");
    {
        SqliteStore store = ok(open_file(path), "create");
        ok(store.upsert_card(workload_card("C-1")), "upsert");
        ok(store.enqueue_pending_edit("card", "C-1", "status", "{}"), "enqueue");
    }
    ASSERT_TRUE(fs::exists(path));
    SqliteStore store = ok(open_file(path, {.create_if_missing = false}), "reopen");
    const auto cards = ok(store.read_all_cards(), "read");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_TRUE(is_whole(cards[0]));
    EXPECT_EQ(ok(store.count_active_pending_edits(), "count"), 1);
    EXPECT_EQ(ok(store.check_integrity(), "check"), std::vector<std::string>{});
}

TEST(WindowsStoreFile, ForeignFileIsRefusedUnchanged) {
    TempFolder folder("windows");
    const fs::path path = folder.path() / "music.db";
    {
        Connection connection =
            ok(Connection::open(utf8_path(path), OpenMode{.uri = false}), "open");
        ok(connection.batch("CREATE TABLE songs (title TEXT); PRAGMA application_id = 42;"),
           "foreign");
    }
    const std::string before = file_bytes(path);
    auto opened = open_file(path);
    ASSERT_FALSE(opened.has_value());
    const auto* error = std::get_if<FileError>(&opened.error().cause);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, FileErrorKind::foreign_application) << diagnostic(*error);
    EXPECT_TRUE(file_bytes(path) == before);
}

TEST(WindowsStoreFile, BackupOpensWithTheRecords) {
    TempFolder folder("windows");
    SqliteStore store = ok(open_file(folder.path() / "live.db"), "create");
    ok(store.upsert_card(workload_card("C-1")), "upsert");
    const fs::path copy = folder.path() / fs::path(u8"copie de sûreté.db");
    ok(store.backup_to(copy), "backup");
    ok(store.upsert_card(workload_card("C-2")), "upsert after");
    // The final rename never replaces a file: the first copy stays whole.
    EXPECT_FALSE(store.backup_to(copy).has_value());
    const fs::path second = folder.path() / fs::path(u8"copie n°2.db");
    ok(store.backup_to(second), "backup to a new name");
    for (const auto& [path, cards] : {std::pair{copy, 1u}, std::pair{second, 2u}}) {
        SqliteStore backup = ok(open_file(path, {.create_if_missing = false}), "open copy");
        EXPECT_EQ(ok(backup.check_integrity(), "check"), std::vector<std::string>{});
        EXPECT_EQ(ok(backup.read_all_cards(), "read").size(), cards);
    }
}

}  // namespace
}  // namespace harbrook::db::sqlite
