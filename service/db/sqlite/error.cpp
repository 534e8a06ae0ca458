#include "service/db/sqlite/error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace harbrook::db::sqlite {

StoreError StoreError::sqlite_failure(int extended_code, std::string message) {
    StoreError e;
    e.kind = StoreErrorKind::sqlite_failure;
    e.primary_code = extended_code & 0xff;
    e.extended_code = extended_code;
    e.message = std::move(message);
    return e;
}

StoreError StoreError::no_row() {
    StoreError e;
    e.kind = StoreErrorKind::no_row;
    return e;
}

StoreError StoreError::column_type(int index, std::string name, StorageClass found) {
    StoreError e;
    e.kind = StoreErrorKind::column_type;
    e.column_index = index;
    e.column_name = std::move(name);
    e.found = found;
    return e;
}

StoreError StoreError::integer_out_of_range(int index, std::int64_t value) {
    StoreError e;
    e.kind = StoreErrorKind::integer_out_of_range;
    e.column_index = index;
    e.value = value;
    return e;
}

StoreError StoreError::invalid_text(int index) {
    StoreError e;
    e.kind = StoreErrorKind::invalid_text;
    e.column_index = index;
    return e;
}

StoreError StoreError::invalid_parameter_text(int position) {
    StoreError e;
    e.kind = StoreErrorKind::invalid_text;
    e.parameter = position;
    return e;
}

StoreError StoreError::misuse(std::string description) {
    StoreError e;
    e.kind = StoreErrorKind::misuse;
    e.message = std::move(description);
    return e;
}

std::string_view to_string(StorageClass storage_class) {
    switch (storage_class) {
        case StorageClass::integer:
            return "INTEGER";
        case StorageClass::real:
            return "REAL";
        case StorageClass::text:
            return "TEXT";
        case StorageClass::blob:
            return "BLOB";
        case StorageClass::null:
            return "NULL";
    }
    return "unknown";
}

std::string_view to_string(StoreErrorKind kind) {
    switch (kind) {
        case StoreErrorKind::sqlite_failure:
            return "sqlite_failure";
        case StoreErrorKind::no_row:
            return "no_row";
        case StoreErrorKind::column_type:
            return "column_type";
        case StoreErrorKind::integer_out_of_range:
            return "integer_out_of_range";
        case StoreErrorKind::invalid_text:
            return "invalid_text";
        case StoreErrorKind::misuse:
            return "misuse";
    }
    return "unknown";
}

std::string to_string(const StoreError& e) {
    switch (e.kind) {
        case StoreErrorKind::sqlite_failure:
            return e.message.empty() ? fmt::format("sqlite failure (code {}, extended {})",
                                                   e.primary_code, e.extended_code)
                                     : fmt::format("sqlite failure (code {}, extended {}): {}",
                                                   e.primary_code, e.extended_code, e.message);
        case StoreErrorKind::no_row:
            return "query returned no rows";
        case StoreErrorKind::column_type:
            return fmt::format("column {} ({}) holds {}, which the field cannot take",
                               e.column_index, e.column_name, to_string(e.found));
        case StoreErrorKind::integer_out_of_range:
            return fmt::format("column {} holds {}, which is out of range for the field",
                               e.column_index, e.value);
        case StoreErrorKind::invalid_text:
            if (e.parameter > 0)
                return fmt::format("parameter ?{} is text that is not valid UTF-8", e.parameter);
            return fmt::format("column {} holds text that is not valid UTF-8", e.column_index);
        case StoreErrorKind::misuse:
            return fmt::format("misuse of the store: {}", e.message);
    }
    return "unknown store error";
}

std::string plain_cause(const StoreError& e) {
    switch (e.kind) {
        case StoreErrorKind::sqlite_failure:
            break;
        case StoreErrorKind::column_type:
        case StoreErrorKind::integer_out_of_range:
        case StoreErrorKind::invalid_text:
            return fmt::format("holds a row this program cannot read ({}; harbrook check names it)",
                               to_string(e));
        case StoreErrorKind::no_row:
            return "lacks a row it should hold";
        case StoreErrorKind::misuse:
            return fmt::format("could not be used: {}", e.message);
    }
    switch (e.primary_code) {
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return "is read-only (this program may not write it)";
        case SQLITE_CANTOPEN:
            return "cannot be opened (it or its folder may not be used as asked)";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            // A look that kept finding the file changed says so itself.
            return e.message.starts_with("the file kept changing")
                       ? "is busy: another program is writing it (it kept changing while it "
                         "was read)"
                       : "is busy: another program is writing it";
        case SQLITE_CORRUPT:
            return "is damaged (harbrook check lists what is wrong; restore a backup)";
        case SQLITE_NOTADB:
            return "is not an SQLite database";
        case SQLITE_FULL:
            return "cannot grow: the disk is full";
        case SQLITE_IOERR:
            return "could not be read or written (an input/output error)";
        case SQLITE_NOMEM:
            return "could not be read: out of memory";
        case SQLITE_INTERRUPT:
            return "was not used to the end: interrupted";
        case SQLITE_CONSTRAINT:
            return "refused the change: it breaks one of the store's rules (a key or reference)";
        default:
            return "could not be read or written";
    }
}

std::string diagnostic(const StoreError& e) {
    return fmt::format("StoreError {{ kind: {}, {} }}", to_string(e.kind), to_string(e));
}

}  // namespace harbrook::db::sqlite
