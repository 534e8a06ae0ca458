#include "service/db/sqlite/file_error.hpp"

#include <fmt/format.h>

namespace harbrook::db::sqlite {

std::string_view to_string(FileErrorKind kind) {
    switch (kind) {
        case FileErrorKind::missing_file:
            return "missing_file";
        case FileErrorKind::missing_folder:
            return "missing_folder";
        case FileErrorKind::is_directory:
            return "is_directory";
        case FileErrorKind::not_a_file:
            return "not_a_file";
        case FileErrorKind::permission_denied:
            return "permission_denied";
        case FileErrorKind::not_a_database:
            return "not_a_database";
        case FileErrorKind::corrupt:
            return "corrupt";
        case FileErrorKind::foreign_application:
            return "foreign_application";
        case FileErrorKind::newer_schema:
            return "newer_schema";
        case FileErrorKind::needs_migration:
            return "needs_migration";
        case FileErrorKind::migration_failed:
            return "migration_failed";
        case FileErrorKind::busy:
            return "busy";
        case FileErrorKind::io_failure:
            return "io_failure";
    }
    return "unknown";
}

std::string utf8_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string to_string(const FileError& error) {
    return fmt::format("cannot use the store file {}: {}", utf8_path(error.path), error.cause);
}

std::string diagnostic(const FileError& error) {
    return fmt::format("FileError {{ kind: {}, {} }}", to_string(error.kind), to_string(error));
}

std::string to_string(const OpenError& error) {
    return std::visit([](const auto& cause) { return to_string(cause); }, error.cause);
}

std::string diagnostic(const OpenError& error) {
    return std::visit(
        [](const auto& cause) { return fmt::format("OpenError({})", diagnostic(cause)); },
        error.cause);
}

}  // namespace harbrook::db::sqlite
