/*
 * Reads the orders board from SQLite: pages of one status group, the first pages of all groups, or
 * a single card. The queries share one column list, built from macros, which decode_card turns
 * into a BoardCard by position; read_products then adds the product names with a second query per
 * card. read_board_first_pages calls read_board_page for each group inside one transaction, while
 * the other reads open none of their own.
 */
#include "service/db/sqlite/board.hpp"

#include <string>

namespace harbrook::db::sqlite {
namespace {

// The group of a card, and its sort date, written exactly as the cards_board
// index (app migration V005) writes them: SQLite uses an index on an
// expression only for the same expression.
#define HARBROOK_BOARD_GROUP                                                                \
    "CASE shipment_status WHEN 'Preparing' THEN 0 WHEN 'Packing' THEN 1 WHEN 'In Transit' " \
    "THEN 2 WHEN 'Delivered' THEN 3 WHEN 'Return Created' THEN 4 WHEN 'Return Underway' "   \
    "THEN 5 ELSE 6 END"
// Turning NULL into '' keeps undated cards within reach of paging: compared with a cursor, a NULL
// date would give NULL and the card would be left out.
#define HARBROOK_BOARD_DATE "coalesce(shipment_status_date, '')"

// The column order is a contract with decode_card, which reads by index 0 to 9, so the two must
// change together. The text ends in an open WHERE that each query completes. A refused edit still
// sits in pending_edits, so it is counted in both of the last two columns.
#define HARBROOK_BOARD_COLUMNS                                                              \
    "SELECT card_id, shopify_order_name, CASE WHEN is_unassigned <> 0 THEN "                \
    "coalesce(unassigned_customer_name, recipient_name) ELSE recipient_name END, "          \
    "shipment_status, shipment_status_date, github_issue_number, " HARBROOK_BOARD_DATE      \
    ", "                                                                                    \
    "(SELECT count(*) FROM serial_instances s WHERE s.assigned_card_id = cards.card_id), "  \
    "(SELECT count(*) FROM pending_edits e WHERE e.entity_type = 'card' AND "               \
    "e.entity_id = cards.card_id), "                                                        \
    "(SELECT count(*) FROM pending_edits e JOIN edit_refusals r ON r.edit_id = e.id WHERE " \
    "e.entity_type = 'card' AND e.entity_id = cards.card_id) "                              \
    "FROM cards WHERE "
#define HARBROOK_BOARD_SELECT HARBROOK_BOARD_COLUMNS HARBROOK_BOARD_GROUP " = ?1 "

constexpr std::string_view kFirstPage =
    HARBROOK_BOARD_SELECT "ORDER BY " HARBROOK_BOARD_DATE " DESC, card_id DESC LIMIT ?2";
// The row comparison takes up right after the cursor: after (D, c7), card c3 with the same date D
// follows, while c9 does not, having come earlier in the descending order. Cards with a smaller
// date follow whatever their id.
constexpr std::string_view kNextPage =
    HARBROOK_BOARD_SELECT "AND (" HARBROOK_BOARD_DATE
                          ", card_id) < (?3, ?4) "
                          "ORDER BY " HARBROOK_BOARD_DATE " DESC, card_id DESC LIMIT ?2";

constexpr std::string_view kOneCard = HARBROOK_BOARD_COLUMNS "card_id = ?1";

#undef HARBROOK_BOARD_SELECT
#undef HARBROOK_BOARD_COLUMNS
#undef HARBROOK_BOARD_DATE
#undef HARBROOK_BOARD_GROUP

constexpr std::string_view kProductNames =
    "SELECT name FROM card_product_names WHERE card_id = ?1 ORDER BY position";

constexpr std::string_view kDataVersion = "PRAGMA data_version";

// Refusals are tested first because a refused edit is also counted as queued: queued 2 and refused
// 1 gives refused. An issue number counts only when no edit is waiting, so a mirrored card with a
// new edit shows as queued.
IssueState issue_state(std::int64_t queued, std::int64_t refused,
                       const std::optional<std::int64_t>& number) {
    if (refused > 0)
        return IssueState::refused;
    if (queued > 0)
        return IssueState::queued;
    return number ? IssueState::delivered : IssueState::none;
}

// One row of the board's columns; `sort_date` receives the card's sort key.
std::expected<BoardCard, StoreError> decode_card(const Row& row, std::string& sort_date) {
    ColumnReader read(row);
    BoardCard card;
    card.card_id = read.text(0);
    card.order_name = read.optional_text(1);
    card.recipient = read.optional_text(2);
    card.shipment_status = read.optional_text(3);
    card.shipment_date = read.optional_text(4);
    card.issue_number = read.optional_int64(5);
    sort_date = read.text(6);
    card.units_assigned = read.int64(7);
    const std::int64_t queued = read.int64(8);
    const std::int64_t refused = read.int64(9);
    // Whether the columns could be decoded is known only here, so the card is not handed on before
    // this check.
    if (auto done = read.finish(); !done)
        return std::unexpected(std::move(done.error()));
    card.issue = issue_state(queued, refused, card.issue_number);
    return card;
}

// A query of its own rather than a join: a card with three names would otherwise fill three rows
// and throw off the page's LIMIT.
std::expected<void, StoreError> read_products(Connection& connection, BoardCard& card) {
    auto names = connection.query_all(
        kProductNames, [](const Row& row) { return row.text(0); }, card.card_id);
    if (!names)
        return std::unexpected(std::move(names.error()));
    card.products = std::move(*names);
    return {};
}

}  // namespace

std::string_view to_string(IssueState state) {
    switch (state) {
        case IssueState::none:
            return "none";
        case IssueState::queued:
            return "queued";
        case IssueState::delivered:
            return "delivered";
        case IssueState::refused:
            return "refused";
    }
    // Reached only for a value outside the enumerators.
    return "none";
}

std::string_view board_page_sql(bool after) {
    return after ? kNextPage : kFirstPage;
}

std::expected<BoardPage, StoreError> read_board_page(Connection& connection, int group,
                                                     const std::optional<BoardCursor>& after,
                                                     int limit) {
    if (group < 0 || group > kBoardOtherGroup || limit < 1 || limit > kBoardPageMax)
        return std::unexpected(StoreError::misuse("board page: group or limit out of range"));
    BoardPage page;
    std::string last_date;
    // One card more than the page holds says whether another page follows.
    const std::int64_t fetch = std::int64_t{limit} + 1;
    // With limit 2 and three rows, the first two become cards and the third only sets next to the
    // second card's key. With just two rows, next stays empty and the page is the group's last.
    auto visit = [&](const Row& row) -> std::expected<void, StoreError> {
        std::string sort_date;
        auto card = decode_card(row, sort_date);
        if (!card)
            return std::unexpected(std::move(card.error()));
        if (static_cast<std::int64_t>(page.cards.size()) == limit) {
            page.next = BoardCursor{std::move(last_date), page.cards.back().card_id};
            return {};
        }
        // Keeps the sort key, not the card's shipment_date: for an undated card that is "", the
        // form the next page's query compares with.
        last_date = std::move(sort_date);
        page.cards.push_back(std::move(*card));
        return {};
    };
    // The values follow the query's parameter numbers: ?1 group, ?2 row count, then ?3 date and ?4
    // id, which only the next-page text has.
    auto read = after ? connection.for_each(kNextPage, visit, std::int64_t{group}, fetch,
                                            after->shipment_date, after->card_id)
                      : connection.for_each(kFirstPage, visit, std::int64_t{group}, fetch);
    if (!read)
        return std::unexpected(std::move(read.error()));
    // Runs once the page is complete, so the extra row costs no name query; a full page costs one
    // query per card.
    for (BoardCard& card : page.cards)
        if (auto named = read_products(connection, card); !named)
            return std::unexpected(std::move(named.error()));
    return page;
}

std::expected<std::vector<BoardPage>, StoreError> read_board_first_pages(Connection& connection,
                                                                         int limit) {
    // The product names are read under this transaction too. A failure on any group gives up the
    // whole result, so callers never get part of the board.
    auto snapshot = Transaction::begin(connection);
    if (!snapshot)
        return std::unexpected(std::move(snapshot.error()));
    std::vector<BoardPage> pages;
    // Pages are appended in group order, so a page's index in the result is its group number, 0 to
    // 6; an empty group still gets its page.
    for (int group = 0; group < kBoardGroupCount; ++group) {
        auto page = read_board_page(connection, group, std::nullopt, limit);
        if (!page)
            return std::unexpected(std::move(page.error()));
        pages.push_back(std::move(*page));
    }
    if (auto done = snapshot->commit(); !done)
        return std::unexpected(std::move(done.error()));
    return pages;
}

// An unknown id is not an error: it returns an empty optional, and a StoreError means that a read
// failed.
std::expected<std::optional<BoardCard>, StoreError> read_board_card(Connection& connection,
                                                                    const std::string& card_id) {
    std::optional<BoardCard> found;
    auto read = connection.for_each(
        kOneCard,
        [&](const Row& row) -> std::expected<void, StoreError> {
            std::string sort_date;
            auto card = decode_card(row, sort_date);
            if (!card)
                return std::unexpected(std::move(card.error()));
            found = std::move(*card);
            return {};
        },
        card_id);
    if (!read)
        return std::unexpected(std::move(read.error()));
    if (found)
        if (auto named = read_products(connection, *found); !named)
            return std::unexpected(std::move(named.error()));
    return found;
}

// The number has meaning only next to an earlier one from the same connection; values from two
// connections cannot be compared.
std::expected<std::int64_t, StoreError> read_data_version(Connection& connection) {
    return connection.query_one(kDataVersion, [](const Row& row) { return row.int64(0); });
}

}  // namespace harbrook::db::sqlite
