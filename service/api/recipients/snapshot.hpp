// The recipient snapshot: the read model of one recipient, gathered from a
// Repository in one call. Runs on the caller's thread with shared access to
// the repository and changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/db/repository/api_error.hpp"
#include "service/db/repository/repository.hpp"

namespace harbrook::api::recipients {

using db::repository::ApiError;
using db::repository::Repository;

// A package note as the snapshot shows it. The package keeps no date or
// author for its note, so `note_date` is empty and `author` absent.
struct SnapshotNote {
    std::string note_date;
    std::string content;
    std::optional<std::string> author;

    friend bool operator==(const SnapshotNote&, const SnapshotNote&) = default;
};

// The primary package is the first of the recipient's packages (in
// repository order) that has a status, else the first package, else none.
struct RecipientSnapshot {
    std::string recipient_id;
    std::string display_name;  // `name` when present (even empty), else the id
    std::optional<std::string> name;
    std::optional<std::string> attribute_d;
    std::optional<std::string> attribute_b;
    std::optional<std::string> attribute_c;
    std::optional<std::string> reserved_a;       // always absent
    std::optional<std::string> shipment_status;  // the primary package's status
    std::optional<std::string> reserved_b;       // always absent
    std::vector<SnapshotNote> notes;             // the first noted package's note, at most one
    std::vector<std::string> product_names;      // same as all_item_names
    bool is_stale = false;                       // flags hold exactly "stale"
    bool marker_is_set = false;
    std::optional<std::string> marker_value;
    bool has_flags = false;
    std::uint64_t package_count = 0;
    std::uint64_t item_count = 0;  // active items only
    std::vector<std::string> flags;
    std::vector<std::string> all_item_names;  // active items of every package
    // The primary package's id when it has a status: the package records no
    // shipment date, and callers rely on this field being present exactly
    // when a status is.
    std::optional<std::string> last_shipment_date;
    std::vector<std::string> last_received_items;   // active items of the primary package
    std::optional<std::string> last_status_update;  // the primary package's status

    friend bool operator==(const RecipientSnapshot&, const RecipientSnapshot&) = default;
};

// The snapshot of the recipient stored under `recipient_id`.
// NotFound "recipient {id} not found" when there is none.
[[nodiscard]] std::expected<RecipientSnapshot, ApiError> get_recipient_snapshot(
    const Repository& repository, std::string_view recipient_id);

}  // namespace harbrook::api::recipients
