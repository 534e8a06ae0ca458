// harbrook-selfcheck: hands the static catalogue to the check runner, with
// the versions --version reports.
#include <fmt/format.h>

#include "selfcheck/catalogue.hpp"
#include "selfcheck/runner.hpp"
#include "service/db/sqlite/connection.hpp"
#include "service/version.hpp"

int main(int argc, char** argv) {
    const std::string version = fmt::format("{} (SQLite {})", harbrook::kVersion,
                                            harbrook::db::sqlite::sqlite_library_version());
    return harbrook::selfcheck::run_main(harbrook::selfcheck::kCatalogue, argc, argv, version);
}
