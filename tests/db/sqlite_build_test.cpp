// The SQLite a build runs on is the one its configure step reported: the
// version, the header it was compiled against, and for the shipped program's
// own build (scripts/sqlite-amalgamation, the sqlite346 presets) every
// compile-time option the README lists. A stale prefix, or a system library
// picked up in place of the static one, fails here.
#include "sqlite_build.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "service/db/sqlite/connection.hpp"

namespace harbrook::db::sqlite {
namespace {

TEST(SqliteBuild, RunsTheLibraryTheConfigureStepFound) {
    EXPECT_EQ(sqlite_library_version(), sqlite_build::kVersion);
    // The library and the header the program was compiled against are the
    // same source, not merely the same version number.
    EXPECT_STREQ(sqlite3_sourceid(), SQLITE_SOURCE_ID);
}

TEST(SqliteBuild, CarriesTheShippedProgramsCompileTimeOptions) {
    if (sqlite_build::kCompileOptions.empty())
        GTEST_SKIP() << "the system's SQLite, built with Debian's options";
    for (std::string_view option : sqlite_build::kCompileOptions)
        EXPECT_EQ(sqlite3_compileoption_used(std::string(option).c_str()), 1) << option;
}

}  // namespace
}  // namespace harbrook::db::sqlite
