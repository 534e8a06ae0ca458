// Reads a bulk operation's JSONL file as it streams in, and gives its orders
// in pages. Each line is one object; an order's children (its line items,
// returns, and its fulfilments' line items) are lines of their own that
// carry `__parentId` and come after their parent, not necessarily next to
// it. A page is given when it holds `page_size` orders and the next order
// begins, with the file position just before that order: every line before
// it is in the page or an earlier one, so an import that resumes from there
// misses nothing and reads nothing twice.
//
// A child whose order went out with an earlier page (Shopify did not write
// it near its order) cannot be added: its order is named in the page's
// `follow_ups`, to be read again in full by the paced reads, as are orders
// with an open return (its reverse deliveries are too deep for a bulk query).
//
// Memory: the open page, one line, and the fulfilment ids of the most recent
// kRecentFulfillments fulfilments (to find the order of a fulfilment's line
// item); never the file. Not thread-safe; one reader per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/sync/shopify/client.hpp"
#include "service/sync/shopify/order.hpp"

namespace harbrook::sync::shopify {

struct BulkPage {
    std::vector<Order> orders;
    std::vector<OrderStamp> stamps;       // one per order, same index
    std::vector<std::string> follow_ups;  // order ids to read again in full
    std::int64_t end_position = 0;        // bytes of the file this page and those before cover
};

class BulkFileReader {
  public:
    // The fulfilments remembered after their order's page went out.
    static constexpr std::size_t kRecentFulfillments = 10'000;

    using PageSink = std::function<std::expected<void, std::string>(BulkPage&)>;

    // The pieces always begin at the file's start. `resume_at`: the position
    // the last committed page recorded (0 for a new import); the lines
    // before it are only read for what later lines need (which order a
    // fulfilment belongs to), so that a resumed reading gives the same pages
    // after it as one never stopped.
    BulkFileReader(std::int64_t resume_at, std::size_t page_size, PageSink on_page);

    // The next piece of the file, cut anywhere. A line that is not an object
    // of the expected shape, or a failure of the sink, stops the reading:
    // the message names the line's position.
    [[nodiscard]] std::expected<void, std::string> feed(std::string_view piece);
    // The end of the file: the last line (with or without its newline) and
    // the last page, given even when empty so that its position is the end.
    [[nodiscard]] std::expected<void, std::string> finish();

  private:
    std::expected<void, std::string> line(std::string_view text, std::int64_t at);
    std::expected<void, std::string> give_page(std::int64_t end_position);
    void remember_fulfillment(const std::string& fulfillment_id, const std::string& order_id);

    std::size_t page_size_;
    PageSink on_page_;
    std::int64_t resume_at_;
    std::int64_t position_ = 0;  // of the first byte of `partial_`
    std::string partial_;        // a line not yet ended
    BulkPage page_;
    std::unordered_map<std::string, std::size_t> open_;  // order id -> index in page_.orders
    // Fulfilment id -> order id, the most recent first out.
    std::unordered_map<std::string, std::string> fulfillments_;
    std::deque<std::string> fulfillment_order_;
};

}  // namespace harbrook::sync::shopify
