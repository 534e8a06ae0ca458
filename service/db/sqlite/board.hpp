// The orders board's reads: one page of one shipment-status group of cards,
// newest first, read by keyset through the cards_board index (product
// migration V003), so a page costs the same with ten cards or a hundred
// thousand; and the file's change stamp, which a page polls to learn that
// another connection (a sync, a flush, another process) wrote.
//
// Free functions over a Connection, run under whoever serialises it (the
// store's lock: SqliteStore::with_connection). They read only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/sqlite/connection.hpp"

namespace harbrook::db::sqlite {

// The board's groups in display order: the six shipment statuses a card
// moves through, then every other status (or none) together.
inline constexpr std::array<std::string_view, 6> kBoardStatuses = {
    "Preparing", "Packing", "In Transit", "Delivered", "Return Created", "Return Underway"};
inline constexpr int kBoardGroupCount = static_cast<int>(kBoardStatuses.size()) + 1;
// The group of a status outside kBoardStatuses, and of a card with none.
inline constexpr int kBoardOtherGroup = kBoardGroupCount - 1;

// How the card's GitHub issue stands against the card.
enum class IssueState {
    none,       // never mirrored and nothing queued
    queued,     // an edit of the card waits in the queue
    delivered,  // the issue is up to date (its number is known)
    refused,    // GitHub refused an edit of the card for good
};
[[nodiscard]] std::string_view to_string(IssueState state);

// One card as the board shows it.
struct BoardCard {
    std::string card_id;
    std::optional<std::string> order_name;
    // The recipient's name, or for an unassigned card its customer's.
    std::optional<std::string> recipient;
    std::optional<std::string> shipment_status;
    std::optional<std::string> shipment_date;
    std::vector<std::string> products;  // in list order
    std::int64_t units_assigned = 0;
    IssueState issue = IssueState::none;
    std::optional<std::int64_t> issue_number;

    friend bool operator==(const BoardCard&, const BoardCard&) = default;
};

// Where a page ends: the (shipment date, card id) of its last card. Dates
// compare as stored text; a card without one sorts as "" (after all others).
struct BoardCursor {
    std::string shipment_date;
    std::string card_id;

    friend bool operator==(const BoardCursor&, const BoardCursor&) = default;
};

struct BoardPage {
    std::vector<BoardCard> cards;
    std::optional<BoardCursor> next;  // absent on the group's last page
};

// Limits of a page's size; a request outside them is clamped by the caller.
inline constexpr int kBoardPageMax = 200;

// The cards of `group` (0 .. kBoardOtherGroup) after `after` (from the
// start without one), at most `limit` (1 .. kBoardPageMax), newest
// shipment date first, then card id descending. A group or limit out of
// range is a misuse failure.
[[nodiscard]] std::expected<BoardPage, StoreError> read_board_page(
    Connection& connection, int group, const std::optional<BoardCursor>& after, int limit);

// The query text read_board_page runs: with `after`, the page after a
// cursor (?3 date, ?4 id); else the first page. ?1 the group, ?2 the number
// of rows. For the tests that check its plan and the benchmark that times
// the same read through SQLite directly.
[[nodiscard]] std::string_view board_page_sql(bool after);

// The first page of every group, in group order, read in one snapshot so
// that no card shows twice or not at all while a sync moves it.
[[nodiscard]] std::expected<std::vector<BoardPage>, StoreError> read_board_first_pages(
    Connection& connection, int limit);

// A number that changes whenever another connection commits to the file
// (SQLite's data_version); the connection's own writes do not change it.
[[nodiscard]] std::expected<std::int64_t, StoreError> read_data_version(Connection& connection);

}  // namespace harbrook::db::sqlite
