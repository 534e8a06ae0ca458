// The fake Shopify's bulk operations: bulkOperationRunQuery starts one over
// the orders as they are then (their JSONL file written at once), and
// bulkOperation(id:) reports the statuses a test scripted, one a poll, the
// last one repeated; an operation over more orders than `timeout_over`
// ends FAILED with TIMEOUT instead. The query's createdAt range narrows the
// orders it reads. A completed operation's file is served from the fake's
// own route (/bulk/N.jsonl), which records who asked and with which headers.
//
// Not thread-safe by itself: the fake calls it under its lock, and a test
// reaches it through FakeShopify::with_bulk.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/sync/shopify/order.hpp"

namespace harbrook::testing {

// What one poll of an operation reports.
struct FakeBulkStep {
    std::string status = "COMPLETED";  // BulkOperationStatus
    std::optional<std::string> error_code;
    bool partial_data = false;  // a FAILED one offers what it wrote (partialDataUrl)
};

struct FakeBulkFileRequest {
    std::string path;
    std::string shopify_token;  // X-Shopify-Access-Token as received
    std::string authorization;  // Authorization as received
};

class FakeBulk {
  public:
    // The polls of the next operations started, in order: each operation
    // takes the next list (none left: COMPLETED at the first poll).
    std::deque<std::vector<FakeBulkStep>> scripts;
    // The next run answers with this userError instead (another bulk query
    // running), once.
    std::optional<std::string> refuse_next;
    // Children written after the next order's line instead of their own
    // order's: Shopify promises only that they follow their parent.
    bool interleaved = false;
    std::string created_at = "2026-12-01T00:00:00Z";  // the operations' createdAt
    // An operation over more orders than this times out (FAILED, TIMEOUT)
    // at its first poll, whatever its script says.
    std::optional<std::size_t> timeout_over;

    [[nodiscard]] int started() const { return static_cast<int>(operations_.size()); }
    [[nodiscard]] const std::vector<FakeBulkFileRequest>& file_requests() const {
        return file_requests_;
    }
    // The file of operation N (1-based), as served.
    [[nodiscard]] std::optional<std::string> file(int number) const;

    // The answers to the two documents (their `data`), given the orders as
    // they stand and the fake's base URL.
    [[nodiscard]] std::string run(const std::vector<sync::shopify::Order>& orders,
                                  const std::string& base_url, const std::string& query);
    // The answer to OldestOrder: the least createdAt of the orders.
    [[nodiscard]] std::string oldest(const std::vector<sync::shopify::Order>& orders) const;
    // The createdAt range (from, before) of each operation started, as its
    // query asked ("" where open).
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> ranges() const;
    [[nodiscard]] std::string poll(const std::string& id, const std::string& base_url);
    // The file route: the body, or absent (404).
    [[nodiscard]] std::optional<std::string> serve(FakeBulkFileRequest request);

  private:
    struct Operation {
        std::string id;
        std::vector<FakeBulkStep> steps;
        std::size_t polls = 0;
        std::string file;
        std::int64_t objects = 0;
        std::string created_from;
        std::string created_before;
    };
    std::vector<Operation> operations_;
    std::vector<FakeBulkFileRequest> file_requests_;
};

// The JSONL a bulk query of the orders gives (one line an object), with
// each child after its parent; `interleaved` puts an order's children after
// the next order's line. Also counts the objects.
[[nodiscard]] std::string bulk_jsonl(const std::vector<sync::shopify::Order>& orders,
                                     bool interleaved, std::int64_t* objects = nullptr);

}  // namespace harbrook::testing
