/*
 * Runs the read-only queries for recipients, their cards, units and notes, and for products and
 * their units. Each function binds its id, if it takes one, to a fixed statement and decodes the
 * rows by column position, so a SELECT list and its decoder must change together. The two unit
 * lists share both their columns and their decoder. Most reads return one value per row, while the
 * product counts fold several rows into one product. No state is kept between calls, and database
 * errors go back to the caller unchanged.
 */
#include "service/db/sqlite/page_reads.hpp"

namespace harbrook::db::sqlite {
namespace {

constexpr std::string_view kExtras =
    "SELECT purpose, vision_rx_od, vision_rx_os, product_names FROM recipients "
    "WHERE recipient_id = ?1";

// Undated cards compare as equal through the coalesce, so card_id orders them among themselves, as
// it does cards sharing a date.
constexpr std::string_view kCards =
    "SELECT card_id, shopify_order_name, shipment_status, shipment_status_date FROM cards "
    "WHERE recipient_id = ?1 ORDER BY coalesce(shipment_status_date, '') DESC, card_id";

// The holder's columns, shared by both unit lists so they decode alike.
#define HARBROOK_HELD_UNIT                                                               \
    "SELECT s.serial_id, s.state, s.assigned_card_id, c.shopify_order_name, "            \
    "coalesce(r.name, c.recipient_name), s.github_issue_number FROM serial_instances s " \
    "LEFT JOIN cards c ON c.card_id = s.assigned_card_id "                               \
    "LEFT JOIN recipients r ON r.recipient_id = c.recipient_id "

// The WHERE clause undoes the LEFT JOIN for units without a card: their c.recipient_id is NULL,
// which equals nothing, so they drop out. product_id orders units that have the same serial.
constexpr std::string_view kRecipientUnits =
    HARBROOK_HELD_UNIT "WHERE c.recipient_id = ?1 ORDER BY s.serial_id, s.product_id";
// Filtering on the unit's own column keeps units that no card holds; their card, order and
// recipient columns come back NULL.
constexpr std::string_view kProductUnits =
    HARBROOK_HELD_UNIT "WHERE s.product_id = ?1 ORDER BY s.serial_id";
#undef HARBROOK_HELD_UNIT

// The inner join leaves out cards without notes, and id puts the later row first among notes of
// the same date.
constexpr std::string_view kNotes =
    "SELECT n.card_id, c.shopify_order_name, n.note_date, n.content, n.author "
    "FROM cards c JOIN notes n ON n.card_id = c.card_id WHERE c.recipient_id = ?1 "
    "ORDER BY n.note_date DESC, n.id DESC";

// One row per product and state (a product without units: one row, NULL
// state), by product name.
constexpr std::string_view kCounts =
    "SELECT p.product_id, p.name, s.state, count(s.serial_id) FROM products p "
    "LEFT JOIN serial_instances s ON s.product_id = p.product_id "
    "GROUP BY p.product_id, s.state ORDER BY p.name, p.product_id, s.state";

// Positions 2 to 4 are optional because an unassigned unit has no card to join, and position 5
// because a unit may have no issue yet.
std::expected<HeldUnit, StoreError> decode_unit(const Row& row) {
    ColumnReader read(row);
    HeldUnit unit{read.text(0),          read.text(1),          read.optional_text(2),
                  read.optional_text(3), read.optional_text(4), read.optional_int64(5)};
    return read.finish(std::move(unit));
}

}  // namespace

std::expected<std::optional<RecipientExtras>, StoreError> read_recipient_extras(
    Connection& connection, const std::string& recipient_id) {
    // query_all makes an unknown recipient an empty vector instead of a failure, which the check
    // below turns into an empty optional.
    auto rows = connection.query_all(
        kExtras,
        [](const Row& row) -> std::expected<RecipientExtras, StoreError> {
            ColumnReader read(row);
            RecipientExtras extras{read.optional_text(0), read.optional_text(1),
                                   read.optional_text(2), read.optional_text(3)};
            return read.finish(std::move(extras));
        },
        recipient_id);
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    if (rows->empty())
        return std::optional<RecipientExtras>();
    return std::move(rows->front());
}

std::expected<std::vector<RecipientCard>, StoreError> read_recipient_cards(
    Connection& connection, const std::string& recipient_id) {
    return connection.query_all(
        kCards,
        [](const Row& row) -> std::expected<RecipientCard, StoreError> {
            ColumnReader read(row);
            RecipientCard card{read.text(0), read.optional_text(1), read.optional_text(2),
                               read.optional_text(3)};
            return read.finish(std::move(card));
        },
        recipient_id);
}

std::expected<std::vector<HeldUnit>, StoreError> read_recipient_units(
    Connection& connection, const std::string& recipient_id) {
    return connection.query_all(kRecipientUnits, decode_unit, recipient_id);
}

std::expected<std::vector<RecipientNote>, StoreError> read_recipient_notes(
    Connection& connection, const std::string& recipient_id) {
    return connection.query_all(
        kNotes,
        [](const Row& row) -> std::expected<RecipientNote, StoreError> {
            ColumnReader read(row);
            RecipientNote note{read.text(0), read.optional_text(1), read.text(2), read.text(3),
                               read.optional_text(4)};
            return read.finish(std::move(note));
        },
        recipient_id);
}

// Builds the list in one pass, relying on the query's ORDER BY to keep a product's rows next to
// each other. Rows (p1, sent, 2), (p1, shelf, 3), (p2, NULL, 0) give p1 with two pairs and p2 with
// none.
std::expected<std::vector<ProductCounts>, StoreError> read_product_counts(Connection& connection) {
    std::vector<ProductCounts> products;
    auto visited =
        connection.for_each(kCounts, [&](const Row& row) -> std::expected<void, StoreError> {
            ColumnReader read(row);
            std::string id = read.text(0);
            std::string name = read.text(1);
            std::optional<std::string> state = read.optional_text(2);
            const std::int64_t count = read.int64(3);
            // Decoding errors are checked before the values are used, so a bad row adds nothing to
            // the list.
            if (auto done = read.finish(); !done)
                return std::unexpected(std::move(done.error()));
            // Comparing with the last product alone is enough because of the ordering. The empty
            // test must come first, since back() on an empty vector is undefined.
            if (products.empty() || products.back().product_id != id)
                products.push_back({std::move(id), std::move(name), {}});
            // The LEFT JOIN gives a product without units a NULL state; it stays listed, with no
            // states.
            if (state)
                products.back().states.emplace_back(std::move(*state), count);
            return {};
        });
    if (!visited)
        return std::unexpected(std::move(visited.error()));
    return products;
}

std::expected<std::vector<HeldUnit>, StoreError> read_product_units(Connection& connection,
                                                                    const std::string& product_id) {
    return connection.query_all(kProductUnits, decode_unit, product_id);
}

}  // namespace harbrook::db::sqlite
