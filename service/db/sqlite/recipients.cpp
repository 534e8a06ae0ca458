// Recipient records: the team's fields of a recipient, read, listed,
// searched, added and edited by version.
#include "service/db/sqlite/recipients.hpp"

#include "service/db/sqlite/statement_result.hpp"

namespace harbrook::db::sqlite {
namespace {

// Every select names the columns map_recipient reads, and orders unnamed
// recipients last; the keyset compares the same three values.
constexpr std::string_view kSelectRecipient =
    "SELECT recipient_id, name, discord_username, discord_user_id, shopify_customer_id, "
    "purpose, version, removed_at FROM recipients WHERE recipient_id = ?1";
constexpr std::string_view kListFirst =
    "SELECT recipient_id, name, discord_username, discord_user_id, shopify_customer_id, "
    "purpose, version, removed_at FROM recipients WHERE removed_at IS NULL "
    "ORDER BY name IS NULL, coalesce(name, ''), recipient_id LIMIT ?1";
constexpr std::string_view kListAfter =
    "SELECT recipient_id, name, discord_username, discord_user_id, shopify_customer_id, "
    "purpose, version, removed_at FROM recipients WHERE removed_at IS NULL "
    "AND (name IS NULL, coalesce(name, ''), recipient_id) > (?2, ?3, ?4) "
    "ORDER BY name IS NULL, coalesce(name, ''), recipient_id LIMIT ?1";
// LIKE is ASCII case-insensitive; the text's own % and _ are escaped.
constexpr std::string_view kSearch =
    "SELECT recipient_id, name, discord_username, discord_user_id, shopify_customer_id, "
    "purpose, version, removed_at FROM recipients WHERE removed_at IS NULL "
    "AND (name LIKE ?1 ESCAPE '\\' OR discord_username LIKE ?1 ESCAPE '\\' "
    "OR shopify_customer_id LIKE ?1 ESCAPE '\\') "
    "ORDER BY name IS NULL, coalesce(name, ''), recipient_id LIMIT ?2";
constexpr std::string_view kInsert =
    "INSERT INTO recipients (recipient_id, name, discord_username, discord_user_id, "
    "shopify_customer_id, purpose, version) VALUES (?1, ?2, ?3, ?4, ?5, nullif(?6, ''), 1)";
constexpr std::string_view kUpdate =
    "UPDATE recipients SET name = ?2, discord_username = ?3, discord_user_id = ?4, "
    "shopify_customer_id = ?5, purpose = CASE WHEN ?7 IS NULL THEN purpose ELSE nullif(?7, '') "
    "END, version = version + 1 "
    "WHERE recipient_id = ?1 AND version = ?6";

std::expected<RecipientRow, StoreError> map_recipient(const Row& row) {
    ColumnReader read(row);
    return read.finish(RecipientRow{read.text(0), read.optional_text(1), read.optional_text(2),
                                    read.optional_text(3), read.optional_text(4),
                                    read.optional_text(5), read.int64(6), read.optional_text(7)});
}

std::string like_pattern(const std::string& text) {
    std::string pattern = "%";
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

}  // namespace

std::expected<std::optional<RecipientRow>, StoreError> RecipientRecords::read_recipient(
    const std::string& recipient_id) {
    return absent_if_no_row(connection_.query_one(kSelectRecipient, map_recipient, recipient_id));
}

std::expected<RecipientPage, StoreError> RecipientRecords::list_recipients(
    std::int64_t limit, const std::optional<RecipientRow>& after) {
    // One row more than asked tells whether another page follows.
    const std::int64_t asked = limit < 0 ? 0 : limit + 1;
    auto rows = after ? connection_.query_all(kListAfter, map_recipient, asked,
                                              std::int64_t{after->name ? 0 : 1},
                                              after->name.value_or(""), after->recipient_id)
                      : connection_.query_all(kListFirst, map_recipient, asked);
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    RecipientPage page;
    page.more = limit >= 0 && std::ssize(*rows) > limit;
    if (page.more)
        rows->pop_back();
    page.rows = std::move(*rows);
    return page;
}

std::expected<std::vector<RecipientRow>, StoreError> RecipientRecords::search_recipients(
    const std::string& text, std::int64_t limit) {
    if (text.empty())
        return std::vector<RecipientRow>{};
    return connection_.query_all(kSearch, map_recipient, like_pattern(text), limit);
}

std::expected<void, StoreError> RecipientRecords::insert_recipient(const RecipientRow& recipient) {
    return discard_count(connection_.execute(kInsert, recipient.recipient_id, recipient.name,
                                             recipient.discord_username, recipient.discord_user_id,
                                             recipient.shopify_customer_id, recipient.purpose));
}

std::expected<std::optional<RecipientUpdate>, StoreError> RecipientRecords::update_recipient(
    const RecipientRow& edited) {
    return in_snapshot(
        connection_, [&]() -> std::expected<std::optional<RecipientUpdate>, StoreError> {
            auto changed = connection_.execute(
                kUpdate, edited.recipient_id, edited.name, edited.discord_username,
                edited.discord_user_id, edited.shopify_customer_id, edited.version, edited.purpose);
            if (!changed)
                return std::unexpected(std::move(changed.error()));
            auto current = read_recipient(edited.recipient_id);
            if (!current)
                return std::unexpected(std::move(current.error()));
            if (!*current)
                return std::nullopt;
            return RecipientUpdate{*changed > 0, std::move(**current)};
        });
}

}  // namespace harbrook::db::sqlite
