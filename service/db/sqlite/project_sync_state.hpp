// The store's side of the project sync: where a project's pass stands, what
// the sync last wrote of each recipient (the item's updatedAt), the
// recipients' project-owned columns, their removal mark, and the linking of
// cards to recipients by Shopify customer. The rows are plain values;
// ProjectSyncRecords holds the operations, run through Records (records.hpp)
// under the store's lock or inside a page's write_batch.
//
// The columns and tables are of the app's schema (V007 and V009,
// app_migrations.hpp): a store from open_in_memory lacks them, and these
// operations fail there.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"

namespace harbrook::db::sqlite {

// A project's sync state. pass_started_at is set while a pass is under way;
// pass_cursor then names the items after the last page it committed (absent
// before its first page).
struct ProjectSyncRow {
    std::string project;  // "OWNER/NUMBER"
    std::optional<std::string> project_id;
    std::optional<std::string> pass_started_at;
    std::optional<std::string> pass_cursor;
    std::optional<std::string> last_good_sync_at;

    friend bool operator==(const ProjectSyncRow&, const ProjectSyncRow&) = default;
};

// What a pass needs to know of a stored recipient to tell whether its item
// moved.
struct ProjectStamp {
    std::string recipient_id;
    std::string github_item_id;
    std::optional<std::string> project_updated_at;
    std::optional<std::string> removed_at;

    friend bool operator==(const ProjectStamp&, const ProjectStamp&) = default;
};

// A recipient as the project holds it: every column the sync owns. The
// product lists are stored as JSON arrays of text.
struct ProjectRecipientRow {
    std::string recipient_id;
    std::string github_item_id;
    std::string name;
    std::string project_updated_at;
    std::optional<std::string> shopify_customer_id;
    std::optional<std::string> discord_username;
    std::optional<std::string> discord_user_id;
    std::optional<std::string> purpose;
    std::optional<std::string> purpose_color;
    std::optional<std::string> vision_rx_od;
    std::optional<std::string> vision_rx_os;
    std::vector<std::string> product_names;
    std::vector<std::string> product_shopify_urls;

    friend bool operator==(const ProjectRecipientRow&, const ProjectRecipientRow&) = default;
};

// What the flusher writes of a recipient to its project item: the team's
// columns, the item it follows (absent for a recipient made in Harbrook and
// not yet in the project) and the item's updatedAt the store last knew of
// (read by the sync or answered to the flusher's last write).
struct RecipientWriteRow {
    std::string recipient_id;
    std::optional<std::string> github_item_id;
    std::optional<std::string> project_updated_at;
    std::optional<std::string> name;
    std::optional<std::string> discord_username;
    std::optional<std::string> discord_user_id;
    std::optional<std::string> shopify_customer_id;
    std::optional<std::string> purpose;
    std::optional<std::string> removed_at;

    friend bool operator==(const RecipientWriteRow&, const RecipientWriteRow&) = default;
};

// A card linked to a recipient.
struct CardLink {
    std::string card_id;
    std::string recipient_id;

    friend bool operator==(const CardLink&, const CardLink&) = default;
};

class ProjectSyncRecords {
  public:
    [[nodiscard]] std::expected<std::optional<ProjectSyncRow>, StoreError> read_project_sync(
        const std::string& project);
    [[nodiscard]] std::expected<void, StoreError> write_project_sync(const ProjectSyncRow& row);

    // The stamps of the recipients following `item_ids`, by item id (the
    // least recipient_id when several follow one item); items no recipient
    // follows are left out.
    [[nodiscard]] std::expected<std::map<std::string, ProjectStamp>, StoreError>
    read_project_stamps(const std::vector<std::string>& item_ids);
    // Every recipient that follows an item and is not removed.
    [[nodiscard]] std::expected<std::vector<ProjectStamp>, StoreError> list_project_stamps();

    // Inserts a new recipient with version 1.
    [[nodiscard]] std::expected<void, StoreError> insert_project_recipient(
        const ProjectRecipientRow& row);
    // Writes the sync's columns of `row.recipient_id`, clears its removal
    // mark and raises its version by one, so a team edit made against the
    // older row conflicts. No such recipient changes nothing.
    [[nodiscard]] std::expected<void, StoreError> update_project_recipient(
        const ProjectRecipientRow& row);
    // Marks the recipient removed at `at` (kept, never deleted) and raises
    // its version.
    [[nodiscard]] std::expected<void, StoreError> mark_recipient_removed(
        const std::string& recipient_id, const std::string& at);
    // The sync's view of one recipient; absent when there is none.
    [[nodiscard]] std::expected<std::optional<ProjectRecipientRow>, StoreError>
    read_project_recipient(const std::string& recipient_id);

    // The recipient as the flusher writes it; absent when there is none.
    [[nodiscard]] std::expected<std::optional<RecipientWriteRow>, StoreError> read_recipient_write(
        const std::string& recipient_id);
    // The recipient's new project item is known (created, or found by its
    // marker): sets its github_item_id and project_updated_at and clears the
    // ledger's create_sent_at for it, together.
    [[nodiscard]] std::expected<void, StoreError> record_recipient_item(
        const std::string& recipient_id, const std::string& item_id, const std::string& updated_at);
    // The item's updatedAt after the flusher's own write, so that neither the
    // next pass of the sync nor the next delivery takes it for a team's edit.
    [[nodiscard]] std::expected<void, StoreError> stamp_recipient(const std::string& recipient_id,
                                                                  const std::string& updated_at);
    // The colour of the purpose option the flusher wrote (none: cleared).
    [[nodiscard]] std::expected<void, StoreError> set_purpose_color(
        const std::string& recipient_id, const std::optional<std::string>& color);

    // Links every card without a recipient whose Shopify customer is a
    // recipient's, to the recipient the Shopify sync would choose for it
    // (find_recipient_by_shopify_customer, shopify_sync_state.hpp). A card
    // that has a recipient, set by anyone, is never touched. Gives the links
    // made; with `write` false, the links it would make, writing nothing.
    [[nodiscard]] std::expected<std::vector<CardLink>, StoreError> link_cards_by_customer(
        bool write);

  protected:
    explicit ProjectSyncRecords(Connection& connection) : connection_(connection) {}

  private:
    Connection& connection_;
};

}  // namespace harbrook::db::sqlite
