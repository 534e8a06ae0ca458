// Recipients: the people (and places) the team ships to, one row each, with
// the name the team knows them by and their Discord and Shopify handles. The
// rows are plain values (reads hand back copies owned by the caller);
// RecipientRecords holds the operations on them, run through Records
// (records.hpp) under the store's lock or inside its batch.
//
// name and removed_at live in the app's schema (V007, app_migrations.hpp): a
// store from open_in_memory lacks them, and these operations fail there.
// Searches use LIKE over the whole table: it holds hundreds of rows, not
// millions, and a substring match needs no index to be quick at that size.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"

namespace harbrook::db::sqlite {

// The fields the team edits (the purpose with the project: whoever changed
// it last wins, docs/edit-delivery.md); the rest of the row (the GitHub
// item, the purpose's colour, prescriptions, avatars) belongs to the
// project sync and is kept as stored.
struct RecipientRow {
    std::string recipient_id;  // 36-character UUID v4 text for a new row
    std::optional<std::string> name;
    std::optional<std::string> discord_username;
    std::optional<std::string> discord_user_id;
    std::optional<std::string> shopify_customer_id;
    // The project's single-select option, by name. An edit without one keeps
    // the stored purpose; an empty text clears it.
    std::optional<std::string> purpose;
    std::int64_t version = 1;               // raised by one on every accepted edit
    std::optional<std::string> removed_at;  // set by the project sync; read back only

    friend bool operator==(const RecipientRow&, const RecipientRow&) = default;
};

// One page of recipients by name.
struct RecipientPage {
    std::vector<RecipientRow> rows;
    bool more = false;  // whether rows follow the last one given
};

// What an edit by version did: `applied` tells whether the stored version
// was the expected one; `current` is the row as stored after the call (the
// edited row with its new version, or the untouched row the caller must
// reconcile with).
struct RecipientUpdate {
    bool applied = false;
    RecipientRow current;
};

class RecipientRecords {
  public:
    // One recipient by id, removed or not; absent when there is none.
    [[nodiscard]] std::expected<std::optional<RecipientRow>, StoreError> read_recipient(
        const std::string& recipient_id);
    // Up to `limit` recipients not removed, ordered by name (unnamed last,
    // byte-wise), then id, starting after `after`'s name and id when given
    // (keyset paging: pass the last row of the previous page).
    [[nodiscard]] std::expected<RecipientPage, StoreError> list_recipients(
        std::int64_t limit, const std::optional<RecipientRow>& after);
    // Recipients not removed whose name, Discord username or Shopify
    // customer id contains `text` (ASCII case-insensitive), ordered as
    // list_recipients, at most `limit`. An empty text matches none.
    [[nodiscard]] std::expected<std::vector<RecipientRow>, StoreError> search_recipients(
        const std::string& text, std::int64_t limit);
    // Inserts a new recipient with version 1 (the row's version and
    // removed_at are ignored); an id already stored fails (sqlite_failure).
    [[nodiscard]] std::expected<void, StoreError> insert_recipient(const RecipientRow& recipient);
    // Writes the team's fields of `edited` when the stored version equals
    // edited.version, raising it by one; otherwise changes nothing. Absent
    // when there is no such recipient.
    [[nodiscard]] std::expected<std::optional<RecipientUpdate>, StoreError> update_recipient(
        const RecipientRow& edited);

  protected:
    explicit RecipientRecords(Connection& connection) : connection_(connection) {}

  private:
    Connection& connection_;
};

}  // namespace harbrook::db::sqlite
