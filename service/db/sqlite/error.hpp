// StoreError: the failure value of every store operation and of the SQLite
// access layer beneath it. Plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

namespace harbrook::db::sqlite {

enum class StoreErrorKind {
    sqlite_failure,        // SQLite returned an error result
    no_row,                // a single-row query produced no row
    column_type,           // a column's storage class does not fit the field
    integer_out_of_range,  // an integer does not fit the field's width
    invalid_text,          // a text column, or a text to bind, is not valid UTF-8
    misuse,                // any other refusal of the access layer
};

// SQLite's fundamental datatypes, as found in a column.
enum class StorageClass { integer, real, text, blob, null };

struct StoreError {
    StoreErrorKind kind = StoreErrorKind::misuse;
    // sqlite_failure: SQLite's primary and extended result codes.
    int primary_code = 0;
    int extended_code = 0;
    // sqlite_failure: SQLite's message (may be empty); misuse: the description.
    std::string message;
    // column_type, integer_out_of_range, invalid_text read from a row: the
    // column concerned.
    int column_index = -1;
    // invalid_text refused at binding: the parameter's number (1 for ?1).
    // Never the text itself, which may hold anything.
    int parameter = 0;
    // column_type: the column's name and the storage class found.
    std::string column_name;
    StorageClass found = StorageClass::null;
    // integer_out_of_range: the stored value.
    std::int64_t value = 0;

    [[nodiscard]] static StoreError sqlite_failure(int extended_code, std::string message);
    [[nodiscard]] static StoreError no_row();
    [[nodiscard]] static StoreError column_type(int index, std::string name, StorageClass found);
    [[nodiscard]] static StoreError integer_out_of_range(int index, std::int64_t value);
    [[nodiscard]] static StoreError invalid_text(int index);
    [[nodiscard]] static StoreError invalid_parameter_text(int position);
    [[nodiscard]] static StoreError misuse(std::string description);

    friend bool operator==(const StoreError&, const StoreError&) = default;
};

[[nodiscard]] std::string_view to_string(StorageClass storage_class);
[[nodiscard]] std::string_view to_string(StoreErrorKind kind);

// One line for people, e.g. "sqlite failure (787/19): FOREIGN KEY constraint failed".
[[nodiscard]] std::string to_string(const StoreError& error);
// The form a failing check prints.
[[nodiscard]] std::string diagnostic(const StoreError& error);
// What the failure says about the database file, in an operator's words and
// without SQLite's codes, to follow the file's name: "is read-only (this
// program may not write it)", "is busy: another program is writing it".
[[nodiscard]] std::string plain_cause(const StoreError& error);

}  // namespace harbrook::db::sqlite
