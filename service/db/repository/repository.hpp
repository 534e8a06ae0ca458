// Repository: the in-memory store of recipients, packages and items, with
// versioned (optimistic) upserts. A plain value with no lock: the owner
// serialises writes (exclusive access) against reads (shared access).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/db/repository/records.hpp"
#include "service/db/repository/version_conflict.hpp"

namespace harbrook::db::repository {

// A recipient with its packages and the active items of those packages.
// Copies, owned by the caller.
struct RecipientBundle {
    Recipient recipient;
    std::vector<Package> packages;
    std::vector<Item> items;
};

class Repository {
  public:
    Repository() = default;

    // Versioned writes. A record under a new id is stored with version 1 (the
    // expected version is not consulted). A stored record is replaced when
    // its version equals `expected_version`, and the new version is the old
    // one plus 1; otherwise the write is refused with the caller's expected
    // and the stored version and nothing changes. A stored record already at
    // the largest version is refused the same way instead of wrapping. The
    // incoming record's own `version` is ignored. Returns the stored version.
    [[nodiscard]] std::expected<std::int64_t, VersionConflict> upsert_recipient(
        Recipient recipient, std::int64_t expected_version);
    [[nodiscard]] std::expected<std::int64_t, VersionConflict> upsert_package(
        Package package, std::int64_t expected_version);
    [[nodiscard]] std::expected<std::int64_t, VersionConflict> upsert_item(
        Item item, std::int64_t expected_version);

    // Copies of the record stored under `id`; absent when there is none.
    [[nodiscard]] std::optional<Package> get_package(std::string_view id) const;
    [[nodiscard]] std::optional<Item> get_item(std::string_view id) const;

    // Clears the stored item's `is_active` flag, leaving its version alone.
    // False when no item is stored under `id`.
    [[nodiscard]] bool deactivate_item(std::string_view id);

    // Copies of every stored item, active and inactive, in map order.
    [[nodiscard]] std::vector<Item> list_items() const;

    // Calls `visit(const Item&)` for every stored item, active and inactive,
    // in map order, without copying. `visit` must not change the repository.
    template <class Visit>
    void for_each_item(Visit&& visit) const {
        for (const auto& entry : items_)
            visit(entry.second);
    }

    // The keys of the recipient map, in map order.
    [[nodiscard]] std::vector<std::string> load_all_recipient_ids() const;

    // The recipient under `recipient_id` with copies of every package whose
    // `recipient_id` equals it and of every active item of those packages,
    // both in map order. Absent when no recipient is stored under the id.
    [[nodiscard]] std::optional<RecipientBundle> load_recipient_bundle(
        std::string_view recipient_id) const;

  private:
    // Lets the maps be searched by string_view without building a string.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    template <class Value>
    using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

    TextMap<Recipient> recipients_;
    TextMap<Package> packages_;
    TextMap<Item> items_;
    // Held with the repository; no operation reads or writes it.
    TextMap<std::vector<AuxRecord>> aux_records_;
};

}  // namespace harbrook::db::repository
