// Search across the cards, as the page's search box asks while the user
// types: order name, email, recipient and customer names, product names and
// the serials of the units a card holds, matched as substrings through the
// card_search index (app migration V008, FTS5 with the trigram tokenizer),
// which triggers keep current. A query shorter than a trigram matches order
// names by prefix through their index instead. Neither reads every card.
//
// A free function over a Connection, run under whoever serialises it (the
// store's lock: SqliteStore::with_connection). It reads only.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "service/db/sqlite/board.hpp"
#include "service/db/sqlite/connection.hpp"

namespace harbrook::db::sqlite {

// The most cards a search answers with.
inline constexpr int kSearchMax = 50;
// The fewest characters (code points) a substring match needs.
inline constexpr std::size_t kSearchTrigram = 3;

// The cards matching `query` (trimmed of surrounding spaces), best first,
// at most `limit` (1 .. kSearchMax): with kSearchTrigram or more
// characters, every card with the text in one of its searched fields, any
// case; with fewer, the cards whose order name starts with it, or with
// "#" and it ("10" finds "#1001"). An empty query finds nothing. A limit out
// of range is a misuse failure.
[[nodiscard]] std::expected<std::vector<BoardCard>, StoreError> search_cards(Connection& connection,
                                                                             std::string_view query,
                                                                             int limit);

// The query texts search_cards runs (?1 the FTS5 phrase or the prefix's
// range start, ?2 the range end, ?3 the number of rows), for the tests that
// check their plans.
[[nodiscard]] std::string_view search_sql(bool substring);

}  // namespace harbrook::db::sqlite
