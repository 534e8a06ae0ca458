#include "service/db/sqlite/search.hpp"

#include <string>

namespace harbrook::db::sqlite {
namespace {

// Ranked by FTS5's bm25, then newest card first among equals.
constexpr std::string_view kSubstring =
    "SELECT d.card_id FROM card_search s JOIN card_search_docs d ON d.doc = s.rowid "
    "WHERE card_search MATCH ?1 ORDER BY s.rank, d.card_id DESC LIMIT ?3";
// ?1 and ?2 bound a range of order names: [prefix, prefix with its last
// byte raised), twice, for the prefix as typed and with "#" before it.
constexpr std::string_view kPrefix =
    "SELECT card_id FROM cards WHERE (shopify_order_name >= ?1 AND shopify_order_name < ?2) "
    "OR (shopify_order_name >= '#' || ?1 AND shopify_order_name < '#' || ?2) "
    "ORDER BY shopify_order_name LIMIT ?3";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// UTF-8 code points: every byte that is not a continuation byte.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// The query as one FTS5 string: a phrase, so that no operator or column
// name in what the user typed means anything to FTS5.
std::string phrase(std::string_view query) {
    std::string quoted = "\"";
    for (const char c : query) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    quoted += '"';
    return quoted;
}

// The first text after every text that starts with `prefix`: the prefix
// with its last byte below 0xFF raised (bytes of 0xFF dropped). UTF-8 text
// has no 0xFF byte, so this is at most one step.
std::string after_prefix(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF)
        end.pop_back();
    if (!end.empty())
        end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    return end;
}

}  // namespace

std::string_view search_sql(bool substring) {
    return substring ? kSubstring : kPrefix;
}

std::expected<std::vector<BoardCard>, StoreError> search_cards(Connection& connection,
                                                               std::string_view query, int limit) {
    if (limit < 1 || limit > kSearchMax)
        return std::unexpected(StoreError::misuse("search: limit out of range"));
    const std::string_view text = trimmed(query);
    std::vector<BoardCard> found;
    if (text.empty())
        return found;
    // Ids first, cards second, in one snapshot: a sync between the two reads
    // cannot leave a found id without its card.
    auto snapshot = Transaction::begin(connection);
    if (!snapshot)
        return std::unexpected(std::move(snapshot.error()));
    const auto id = [](const Row& row) { return row.text(0); };
    auto ids =
        characters(text) >= kSearchTrigram
            ? connection.query_all(kSubstring, id, phrase(text), std::string(), std::int64_t{limit})
            : connection.query_all(kPrefix, id, std::string(text), after_prefix(text),
                                   std::int64_t{limit});
    if (!ids)
        return std::unexpected(std::move(ids.error()));
    for (const std::string& card_id : *ids) {
        auto card = read_board_card(connection, card_id);
        if (!card)
            return std::unexpected(std::move(card.error()));
        if (*card)
            found.push_back(std::move(**card));
    }
    if (auto done = snapshot->commit(); !done)
        return std::unexpected(std::move(done.error()));
    return found;
}

}  // namespace harbrook::db::sqlite
