// The leases of a file: the file's flush lease, one per file, a shop's sync
// lease, one per shop, and a project's sync lease, one per project, each in
// a table of its own and under the same rules (service/lease/keeper.hpp holds and renews them). The
// tables are of the app's own schema (app_migrations.hpp): a store from open_in_memory lacks them,
// and these operations fail there. The rows are plain values; LeaseRecords holds the operations,
// run through Records (records.hpp) under the store's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/error.hpp"

namespace harbrook::db::sqlite {

// A lease's holder; expires_at in ms since 1970.
struct Lease {
    std::string holder;  // unique per run
    std::int64_t pid = 0;
    std::string host;
    std::int64_t expires_at_ms = 0;

    friend bool operator==(const Lease&, const Lease&) = default;
};

// Which lease an operation is about.
struct LeaseSlot {
    // The file's flush lease: one flusher at a time works on the file.
    [[nodiscard]] static LeaseSlot flush() { return LeaseSlot{}; }
    // The shop's sync lease: one sync at a time reads the shop into the file.
    [[nodiscard]] static LeaseSlot shopify_sync(std::string shop) {
        return LeaseSlot{std::move(shop), std::nullopt};
    }
    // The project's sync lease: one sync at a time reads the project's
    // recipients into the file.
    [[nodiscard]] static LeaseSlot project_sync(std::string project) {
        return LeaseSlot{std::nullopt, std::move(project)};
    }

    std::optional<std::string> shop;     // "NAME.myshopify.com" for a shop's lease
    std::optional<std::string> project;  // "OWNER/NUMBER" for a project's lease

    friend bool operator==(const LeaseSlot&, const LeaseSlot&) = default;
};

class LeaseRecords {
  public:
    // Takes the slot's lease for `wanted` when it is free, expired
    // (expires_at at or before `now_ms`) or already `wanted.holder`'s, and
    // renews it to `wanted.expires_at_ms`. Gives the lease as it now stands:
    // its holder is `wanted.holder` exactly when the lease was taken.
    [[nodiscard]] std::expected<Lease, StoreError> acquire_lease(const LeaseSlot& slot,
                                                                 const Lease& wanted,
                                                                 std::int64_t now_ms);
    // Gives the slot's lease up, if `holder` still holds it.
    [[nodiscard]] std::expected<void, StoreError> release_lease(const LeaseSlot& slot,
                                                                const std::string& holder);

  protected:
    explicit LeaseRecords(Connection& connection) : connection_(connection) {}

  private:
    Connection& connection_;
};

}  // namespace harbrook::db::sqlite
