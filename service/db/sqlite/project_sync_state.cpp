// The store's side of the project sync: its state per project, the stamps
// and columns of the recipients it writes, and cards linked by customer.
#include "service/db/sqlite/project_sync_state.hpp"

#include <nlohmann/json.hpp>

#include "service/db/sqlite/statement_result.hpp"

namespace harbrook::db::sqlite {
namespace {

constexpr std::string_view kSelectSync =
    "SELECT project, project_id, pass_started_at, pass_cursor, last_good_sync_at "
    "FROM project_sync WHERE project = ?1";
// The update overwrites all four state columns, including with NULL. A caller that moves only the
// cursor must pass the other values as it read them; leaving last_good_sync_at empty, for one,
// erases it.
constexpr std::string_view kWriteSync =
    "INSERT INTO project_sync (project, project_id, pass_started_at, pass_cursor, "
    "last_good_sync_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (project) DO UPDATE SET "
    "project_id = excluded.project_id, pass_started_at = excluded.pass_started_at, "
    "pass_cursor = excluded.pass_cursor, last_good_sync_at = excluded.last_good_sync_at";
// Removed recipients are included, unlike in kListStamps, so an item that comes back finds its old
// recipient and removed_at shows that it had been marked.
constexpr std::string_view kSelectStamp =
    "SELECT recipient_id, github_item_id, project_updated_at, removed_at FROM recipients "
    "WHERE github_item_id = ?1 ORDER BY recipient_id LIMIT 1";
// The test for a non-NULL item also protects stamp_row, which reads that column as required text.
constexpr std::string_view kListStamps =
    "SELECT recipient_id, github_item_id, project_updated_at, removed_at FROM recipients "
    "WHERE github_item_id IS NOT NULL AND removed_at IS NULL ORDER BY recipient_id";
// removed_at is not named and takes its default. The thirteen parameters are numbered as in
// kUpdate, so both statements are bound with the same argument list; a new column must be added to
// both and to both calls.
constexpr std::string_view kInsert =
    "INSERT INTO recipients (recipient_id, github_item_id, name, project_updated_at, "
    "shopify_customer_id, discord_username, discord_user_id, purpose, purpose_color, "
    "vision_rx_od, vision_rx_os, product_names, product_shopify_urls, version) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 1)";
// The id is ?1 although it appears last in the text, which keeps the numbering equal to kInsert.
constexpr std::string_view kUpdate =
    "UPDATE recipients SET github_item_id = ?2, name = ?3, project_updated_at = ?4, "
    "shopify_customer_id = ?5, discord_username = ?6, discord_user_id = ?7, purpose = ?8, "
    "purpose_color = ?9, vision_rx_od = ?10, vision_rx_os = ?11, product_names = ?12, "
    "product_shopify_urls = ?13, removed_at = NULL, version = version + 1 "
    "WHERE recipient_id = ?1";
// The test on removed_at makes a second mark do nothing. A recipient at version 4 marked at t1
// goes to version 5; marking it again at t2 keeps both t1 and version 5.
constexpr std::string_view kMarkRemoved =
    "UPDATE recipients SET removed_at = ?2, version = version + 1 "
    "WHERE recipient_id = ?1 AND removed_at IS NULL";
// recipient_row reads name and project_updated_at as required text, so coalesce turns a NULL in
// either into an empty string. A recipient that follows no item is filtered out and reads as
// absent.
constexpr std::string_view kSelectRecipient =
    "SELECT recipient_id, github_item_id, coalesce(name, ''), coalesce(project_updated_at, ''), "
    "shopify_customer_id, discord_username, discord_user_id, purpose, purpose_color, "
    "vision_rx_od, vision_rx_os, product_names, product_shopify_urls FROM recipients "
    "WHERE recipient_id = ?1 AND github_item_id IS NOT NULL";
// Has no filter on item or removal, because RecipientWriteRow carries both as optionals for the
// caller to judge. NULLs are kept here, where kSelectRecipient replaces two of them, and the
// column order differs from that statement too.
constexpr std::string_view kSelectWrite =
    "SELECT recipient_id, github_item_id, project_updated_at, name, discord_username, "
    "discord_user_id, shopify_customer_id, purpose, removed_at FROM recipients "
    "WHERE recipient_id = ?1";
// Leaves version alone, as do kStamp and kSetColor: these record what the project answered, and
// raising the version would make a team edit based on the current row conflict.
constexpr std::string_view kSetItem =
    "UPDATE recipients SET github_item_id = ?2, project_updated_at = ?3 WHERE recipient_id = ?1";
// Clears only the send time; the ledger row and its other columns stay. With no ledger row for the
// recipient it changes nothing.
constexpr std::string_view kSettleCreate =
    "UPDATE mirror_ledger SET create_sent_at = NULL WHERE entity_type = 'recipient' AND "
    "entity_id = ?1";
constexpr std::string_view kStamp =
    "UPDATE recipients SET project_updated_at = ?2 WHERE recipient_id = ?1";
constexpr std::string_view kSetColor =
    "UPDATE recipients SET purpose_color = ?2 WHERE recipient_id = ?1";
// The recipient chosen is the one the Shopify sync's
// find_recipient_by_shopify_customer gives for the card's customer: the
// least recipient_id among those holding the id in either form.
constexpr std::string_view kLinkable =
    "SELECT c.card_id, (SELECT r.recipient_id FROM recipients r WHERE r.shopify_customer_id "
    "IN (c.shopify_customer_id, 'gid://shopify/Customer/' || c.shopify_customer_id) "
    "ORDER BY r.recipient_id LIMIT 1) AS chosen FROM cards c "
    "WHERE c.recipient_id IS NULL AND c.shopify_customer_id IS NOT NULL AND chosen IS NOT NULL "
    "ORDER BY c.card_id";
// Tests recipient_id again, so the update cannot replace a recipient the card already has.
constexpr std::string_view kLink =
    "UPDATE cards SET recipient_id = ?2 WHERE card_id = ?1 AND recipient_id IS NULL";

std::expected<ProjectSyncRow, StoreError> sync_row(const Row& row) {
    ColumnReader read(row);
    return read.finish(ProjectSyncRow{read.text(0), read.optional_text(1), read.optional_text(2),
                                      read.optional_text(3), read.optional_text(4)});
}

// Used by both stamp queries, whose columns must stay in this order. The recipient and item ids
// are required; the two times may be NULL.
std::expected<ProjectStamp, StoreError> stamp_row(const Row& row) {
    ColumnReader read(row);
    return read.finish(
        ProjectStamp{read.text(0), read.text(1), read.optional_text(2), read.optional_text(3)});
}

// An empty list becomes the text [] and not NULL; list_of reads both as an empty list. The entries
// must be valid UTF-8, since dump() with its default settings throws on anything else.
std::string json_list(const std::vector<std::string>& list) {
    return nlohmann::json(list).dump();
}

// Reads back what json_list wrote. NULL means an empty list, while text of another shape is an
// error naming the column, so damaged data is not mistaken for a recipient without products.
std::expected<std::vector<std::string>, StoreError> list_of(const std::optional<std::string>& text,
                                                            const char* column) {
    if (!text)
        return std::vector<std::string>{};
    // The last argument turns exceptions off: bad JSON gives a discarded value, which is not an
    // array and so falls through to the error below.
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    std::vector<std::string> list;
    if (parsed.is_array()) {
        for (const auto& entry : parsed) {
            if (!entry.is_string())
                break;
            list.push_back(entry.get<std::string>());
        }
        // Equal sizes prove that the loop met no entry of another type. For ["a", 3, "b"] it stops
        // at 3 with one entry out of three, and the error is returned instead of a shortened list.
        if (list.size() == parsed.size())
            return list;
    }
    return std::unexpected(
        StoreError::misuse(std::string("recipients.") + column + " is not a JSON array of text"));
}

// Takes the plain columns first and the two JSON lists after them, since the lists need a parse
// that can fail on its own. The empty braces at the end hold their places until then.
std::expected<ProjectRecipientRow, StoreError> recipient_row(const Row& row) {
    ColumnReader read(row);
    ProjectRecipientRow out{read.text(0),
                            read.text(1),
                            read.text(2),
                            read.text(3),
                            read.optional_text(4),
                            read.optional_text(5),
                            read.optional_text(6),
                            read.optional_text(7),
                            read.optional_text(8),
                            read.optional_text(9),
                            read.optional_text(10),
                            {},
                            {}};
    const auto names = read.optional_text(11);
    const auto urls = read.optional_text(12);
    // Called without a value, finish only reports whether the thirteen reads worked. It has to
    // come before the parsing, so that a column that could not be read is reported as such and not
    // taken for an empty list.
    if (auto done = read.finish(); !done)
        return std::unexpected(std::move(done.error()));
    auto name_list = list_of(names, "product_names");
    if (!name_list)
        return std::unexpected(std::move(name_list.error()));
    auto url_list = list_of(urls, "product_shopify_urls");
    if (!url_list)
        return std::unexpected(std::move(url_list.error()));
    out.product_names = std::move(*name_list);
    out.product_shopify_urls = std::move(*url_list);
    return out;
}

}  // namespace

std::expected<std::optional<ProjectSyncRow>, StoreError> ProjectSyncRecords::read_project_sync(
    const std::string& project) {
    return absent_if_no_row(connection_.query_one(kSelectSync, sync_row, project));
}

std::expected<void, StoreError> ProjectSyncRecords::write_project_sync(const ProjectSyncRow& row) {
    // Row fields are passed in the order of ?1 to ?5; a swap between the optional texts would
    // compile and store them in the wrong columns.
    return discard_count(connection_.execute(kWriteSync, row.project, row.project_id,
                                             row.pass_started_at, row.pass_cursor,
                                             row.last_good_sync_at));
}

std::expected<std::map<std::string, ProjectStamp>, StoreError>
ProjectSyncRecords::read_project_stamps(const std::vector<std::string>& item_ids) {
    // One query runs per item id, and the snapshot lets all of them see the same state of the
    // database. The first failure ends the loop and discards the stamps gathered so far.
    return in_snapshot(
        connection_, [&]() -> std::expected<std::map<std::string, ProjectStamp>, StoreError> {
            std::map<std::string, ProjectStamp> stamps;
            for (const auto& id : item_ids) {
                auto stamp = absent_if_no_row(connection_.query_one(kSelectStamp, stamp_row, id));
                if (!stamp)
                    return std::unexpected(std::move(stamp.error()));
                // The outer value is the result, the inner one the optional row. The key is the
                // item id asked for; an id given twice is queried twice, but emplace keeps the
                // first entry, which is equal within one snapshot. An empty input gives an empty
                // map.
                if (*stamp)
                    stamps.emplace(id, std::move(**stamp));
            }
            return stamps;
        });
}

std::expected<std::vector<ProjectStamp>, StoreError> ProjectSyncRecords::list_project_stamps() {
    return connection_.query_all(kListStamps, stamp_row);
}

std::expected<void, StoreError> ProjectSyncRecords::insert_project_recipient(
    const ProjectRecipientRow& row) {
    // The version starts at 1 in the SQL, not from the row. There is no conflict clause, so a
    // clash with a unique key comes back as an error; a stored recipient goes through
    // update_project_recipient.
    return discard_count(connection_.execute(
        kInsert, row.recipient_id, row.github_item_id, row.name, row.project_updated_at,
        row.shopify_customer_id, row.discord_username, row.discord_user_id, row.purpose,
        row.purpose_color, row.vision_rx_od, row.vision_rx_os, json_list(row.product_names),
        json_list(row.product_shopify_urls)));
}

std::expected<void, StoreError> ProjectSyncRecords::update_project_recipient(
    const ProjectRecipientRow& row) {
    // Same arguments in the same order as the insert. Each call raises the version, even when no
    // value differs, so callers should compare the stamp first if an unchanged item must not
    // disturb a team's edit.
    return discard_count(connection_.execute(
        kUpdate, row.recipient_id, row.github_item_id, row.name, row.project_updated_at,
        row.shopify_customer_id, row.discord_username, row.discord_user_id, row.purpose,
        row.purpose_color, row.vision_rx_od, row.vision_rx_os, json_list(row.product_names),
        json_list(row.product_shopify_urls)));
}

std::expected<void, StoreError> ProjectSyncRecords::mark_recipient_removed(
    const std::string& recipient_id, const std::string& at) {
    // An unknown recipient and one already removed both give success, since the count is dropped.
    return discard_count(connection_.execute(kMarkRemoved, recipient_id, at));
}

std::expected<std::optional<ProjectRecipientRow>, StoreError>
ProjectSyncRecords::read_project_recipient(const std::string& recipient_id) {
    // Removed recipients are returned as well, and the row has no field that tells them apart;
    // read_recipient_write does carry the mark.
    return absent_if_no_row(connection_.query_one(kSelectRecipient, recipient_row, recipient_id));
}

std::expected<std::optional<RecipientWriteRow>, StoreError>
ProjectSyncRecords::read_recipient_write(const std::string& recipient_id) {
    return absent_if_no_row(connection_.query_one(
        kSelectWrite,
        [](const Row& row) {
            // Positions follow kSelectWrite, where name comes fourth and the customer id after the
            // Discord columns. All but the recipient id are optional, which lets a recipient
            // without an item be read.
            ColumnReader read(row);
            return read.finish(RecipientWriteRow{
                read.text(0), read.optional_text(1), read.optional_text(2), read.optional_text(3),
                read.optional_text(4), read.optional_text(5), read.optional_text(6),
                read.optional_text(7), read.optional_text(8)});
        },
        recipient_id));
}

std::expected<void, StoreError> ProjectSyncRecords::record_recipient_item(
    const std::string& recipient_id, const std::string& item_id, const std::string& updated_at) {
    // The savepoint keeps both updates or neither, and it can nest inside a batch that is already
    // open. Apart, a failure between them could leave a recipient that has its item while the
    // ledger still shows its creating request as unsettled.
    return in_savepoint(connection_, [&]() -> std::expected<void, StoreError> {
        if (auto set =
                discard_count(connection_.execute(kSetItem, recipient_id, item_id, updated_at));
            !set)
            return set;
        return discard_count(connection_.execute(kSettleCreate, recipient_id));
    });
}

std::expected<void, StoreError> ProjectSyncRecords::stamp_recipient(const std::string& recipient_id,
                                                                    const std::string& updated_at) {
    // Touches only project_updated_at. The item id, the removal mark and the version stay as they
    // are.
    return discard_count(connection_.execute(kStamp, recipient_id, updated_at));
}

std::expected<void, StoreError> ProjectSyncRecords::set_purpose_color(
    const std::string& recipient_id, const std::optional<std::string>& color) {
    // An empty optional binds NULL, which clears the stored colour.
    return discard_count(connection_.execute(kSetColor, recipient_id, color));
}

std::expected<std::vector<CardLink>, StoreError> ProjectSyncRecords::link_cards_by_customer(
    bool write) {
    auto links = connection_.query_all(kLinkable, [](const Row& row) {
        ColumnReader read(row);
        return read.finish(CardLink{read.text(0), read.text(1)});
    });
    // A failed query and a trial run both leave here, the first with its error and the second with
    // the links it found.
    if (!links || !write)
        return links;
    for (const auto& link : *links) {
        if (auto linked = connection_.execute(kLink, link.card_id, link.recipient_id); !linked)
            return std::unexpected(std::move(linked.error()));
    }
    return links;
}

}  // namespace harbrook::db::sqlite
