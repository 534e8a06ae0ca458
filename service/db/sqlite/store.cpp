#include "service/db/sqlite/store.hpp"

#include <fmt/format.h>

namespace harbrook::db::sqlite {
namespace {

// Access paths of the store's own queries. They are not part of the schema
// history: they can be rebuilt at any time and change no table.
constexpr std::string_view kAccessPaths = R"sql(
CREATE INDEX IF NOT EXISTS harbrook_card_product_names_by_card
    ON card_product_names(card_id, position);
CREATE INDEX IF NOT EXISTS harbrook_notes_by_card ON notes(card_id, id);
CREATE INDEX IF NOT EXISTS harbrook_units_by_card ON serial_instances(assigned_card_id);
CREATE INDEX IF NOT EXISTS harbrook_units_by_product ON serial_instances(product_id, serial_id);
CREATE INDEX IF NOT EXISTS harbrook_pending_edits_by_entity
    ON pending_edits(entity_type, entity_id, edit_type);
CREATE INDEX IF NOT EXISTS harbrook_pending_edits_by_retry_count ON pending_edits(retry_count);
)sql";

std::expected<void, StoreError> create_access_paths(Connection& connection) {
    auto transaction = Transaction::begin(connection);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));
    if (auto created = connection.batch(kAccessPaths); !created)
        return created;
    return transaction->commit();
}

}  // namespace

std::string to_string(const OpenError& error) {
    return std::visit([](const auto& cause) { return to_string(cause); }, error.cause);
}

std::string diagnostic(const OpenError& error) {
    return std::visit(
        [](const auto& cause) { return fmt::format("OpenError({})", diagnostic(cause)); },
        error.cause);
}

SqliteStore::SqliteStore(Connection connection)
    : state_(std::make_unique<State>(std::move(connection))) {}

SqliteStore::~SqliteStore() = default;

bool SqliteStore::is_poisoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->poisoned;
}

std::expected<SqliteStore, OpenError> open_in_memory() {
    auto connection = Connection::open(":memory:");
    if (!connection)
        return std::unexpected(OpenError{std::move(connection.error())});
    // Foreign keys must be on before any other statement, the migrations included.
    if (auto on = connection->batch("PRAGMA foreign_keys = ON;"); !on) {
        return std::unexpected(OpenError{std::move(on.error())});
    }
    if (auto migrated = run_migrations(*connection); !migrated) {
        return std::unexpected(OpenError{std::move(migrated.error())});
    }
    if (auto indexed = create_access_paths(*connection); !indexed) {
        return std::unexpected(OpenError{std::move(indexed.error())});
    }
    return SqliteStore(std::move(*connection));
}

}  // namespace harbrook::db::sqlite
