// The migration runner reading a history row with arbitrary `applied_on` and
// `checksum` texts. One store is opened for the whole process; each input is
// written into one of its twelve history rows, the runner runs on the store's
// connection, and the row is put back as it was.
//
// Input: one control byte (low four bits: the row, version 1 + n % 12; 0x10:
// applied_on NULL; 0x20: checksum NULL), then the applied_on text up to the
// first line feed, then the checksum text (all the remaining bytes).
//
// The runner must succeed, applying nothing, exactly when the row still reads
// as the same migration: applied_on is RFC 3339 text and checksum the decimal
// digits of the recorded checksum (leading zeros allowed). Otherwise it fails
// with the error the row deserves, never by a crash or an exception, and the
// history keeps its twelve rows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "service/db/sqlite/migration.hpp"
#include "service/db/sqlite/store.hpp"

namespace {

using harbrook::db::sqlite::Connection;
using harbrook::db::sqlite::MigrationErrorKind;
using harbrook::db::sqlite::Row;
using harbrook::db::sqlite::SqliteStore;
using harbrook::fuzz::require;

constexpr std::string_view kReadRows =
    "SELECT version, applied_on, checksum FROM harbrook_schema_history ORDER BY version";
constexpr std::string_view kCountRows = "SELECT COUNT(*) FROM harbrook_schema_history";

struct HistoryRow {
    std::int64_t version = 0;
    std::string applied_on;
    std::string checksum;
};

SqliteStore* store = nullptr;
std::array<HistoryRow, 12> original_rows;

std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A TEXT value holding exactly these bytes, as an SQL literal. The access
// layer refuses to bind text that is not UTF-8, but a damaged or foreign file
// may hold any bytes, so the fuzzer writes them as a cast hex literal.
std::string text_literal(const std::optional<std::string>& value) {
    if (!value)
        return "NULL";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string literal = "CAST(X'";
    for (const char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        literal += kHex[byte >> 4];
        literal += kHex[byte & 0x0F];
    }
    return literal + "' AS TEXT)";
}

void write_row(Connection& connection, std::int64_t version,
               const std::optional<std::string>& applied_on,
               const std::optional<std::string>& checksum) {
    auto statement = connection.prepare(
        "UPDATE harbrook_schema_history SET applied_on = " + text_literal(applied_on) +
        ", checksum = " + text_literal(checksum) + " WHERE version = ?1");
    require(statement.has_value(), "the history row's update prepares");
    const auto written = statement->execute(version);
    require(written.has_value() && *written == 1, "the history row is written");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto opened = harbrook::db::sqlite::open_in_memory();
    require(opened.has_value(), "a new store opens");
    store = new SqliteStore(std::move(*opened));
    store->with_connection([](Connection& connection) {
        auto rows = connection.query_all(kReadRows, [](const Row& row) {
            harbrook::db::sqlite::ColumnReader read(row);
            return read.finish(HistoryRow{read.int64(0), read.text(1), read.text(2)});
        });
        require(rows.has_value() && rows->size() == original_rows.size(),
                "a new store records twelve migrations");
        for (std::size_t i = 0; i < rows->size(); ++i)
            original_rows[i] = (*rows)[i];
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harbrook::fuzz::Fields fields(harbrook::fuzz::as_text(data, size), '\n');
    const std::uint8_t control = fields.byte();
    const HistoryRow& original = original_rows[(control & 0x0F) % original_rows.size()];
    std::optional<std::string> applied_on(fields.field());
    std::optional<std::string> checksum(fields.rest());
    if (control & 0x10)
        applied_on.reset();
    if (control & 0x20)
        checksum.reset();

    store->with_connection([&](Connection& connection) {
        write_row(connection, original.version, applied_on, checksum);
        const auto result = harbrook::db::sqlite::run_migrations(connection);

        const bool readable = applied_on && checksum &&
                              harbrook::fuzz::is_valid_utf8(*applied_on) &&
                              harbrook::fuzz::is_valid_utf8(*checksum);
        const bool stamp = readable && harbrook::utc::parse_rfc3339(*applied_on);
        const auto number = readable ? decimal(*checksum) : std::nullopt;
        const bool same = number && std::to_string(*number) == original.checksum;
        require(result.has_value() == (stamp && same),
                "the runner succeeds exactly when the row reads as the recorded migration");
        if (result) {
            require(result->empty(), "a current database has nothing to apply");
        } else {
            const auto& error = result.error();
            require(error.applied.empty(), "a failed read applies nothing");
            if (!readable) {
                require(error.kind == MigrationErrorKind::database_failure && error.cause,
                        "a NULL or non-UTF-8 text fails the read of the history");
            } else if (!stamp) {
                require(error.kind == MigrationErrorKind::database_failure && !error.cause &&
                            error.message.find("unreadable applied_on") != std::string::npos,
                        "a text that is no RFC 3339 stamp is an unreadable applied_on");
            } else if (!number) {
                require(error.kind == MigrationErrorKind::database_failure && !error.cause &&
                            error.message.find("unreadable checksum") != std::string::npos,
                        "a text that is no 64-bit decimal is an unreadable checksum");
            } else {
                require(error.kind == MigrationErrorKind::divergent_version,
                        "another checksum is a divergent migration");
            }
        }
        require(!connection.in_transaction(), "the runner leaves no transaction open");
        const auto count =
            connection.query_one(kCountRows, [](const Row& row) { return row.int64(0); });
        require(count.has_value() && *count == 12, "the history keeps its twelve rows");

        write_row(connection, original.version, original.applied_on, original.checksum);
    });
    return 0;
}
