/*
 * Keeps recipients, packages and items in separate hash maps keyed by id, and hands out copies
 * from its lookups and lists. The three upserts share versioned_upsert, which lets next_version
 * decide whether a stored record may be replaced. load_recipient_bundle joins the maps by id when
 * called. Writes check no links between them, so an item naming an unstored package is accepted
 * but appears in no bundle until that package exists.
 */
#include "service/db/repository/repository.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace harbrook::db::repository {
namespace {

// The upsert shared by the three record kinds; a record's key is its `id`.
template <class Record, class Map>
std::expected<std::int64_t, VersionConflict> versioned_upsert(Map& map, Record record,
                                                              std::int64_t expected_version) {
    const auto found = map.find(std::string_view(record.id));
    if (found == map.end()) {
        record.version = 1;
        // The map key and the record's own id are separate strings, so the id is copied before the
        // record is moved from.
        std::string key = record.id;
        map.emplace(std::move(key), std::move(record));
        return 1;
    }
    // Stored 3 with expected 3 gives 4; stored 3 with expected 2 returns the conflict before the
    // stored record is touched.
    const auto next = next_version(found->second.version, expected_version);
    if (!next)
        return std::unexpected(next.error());
    // Set before the move, so the caller's own version never reaches the map.
    record.version = *next;
    found->second = std::move(record);
    return *next;
}

// Record cannot be deduced from the arguments, so callers name it explicitly.
template <class Record, class Map>
std::optional<Record> copy_of(const Map& map, std::string_view id) {
    const auto found = map.find(id);
    if (found == map.end())
        return std::nullopt;
    return found->second;
}

}  // namespace

std::expected<std::int64_t, VersionConflict> next_version(std::int64_t stored,
                                                          std::int64_t expected) {
    // The limit is tested before adding because signed overflow is undefined. At the limit even a
    // matching version is refused, and the conflict then carries two equal numbers.
    if (stored != expected || stored == std::numeric_limits<std::int64_t>::max()) {
        return std::unexpected(VersionConflict{expected, stored});
    }
    return stored + 1;
}

std::expected<std::int64_t, VersionConflict> Repository::upsert_recipient(
    Recipient recipient, std::int64_t expected_version) {
    return versioned_upsert(recipients_, std::move(recipient), expected_version);
}

std::expected<std::int64_t, VersionConflict> Repository::upsert_package(
    Package package, std::int64_t expected_version) {
    return versioned_upsert(packages_, std::move(package), expected_version);
}

std::expected<std::int64_t, VersionConflict> Repository::upsert_item(
    Item item, std::int64_t expected_version) {
    return versioned_upsert(items_, std::move(item), expected_version);
}

std::optional<Package> Repository::get_package(std::string_view id) const {
    return copy_of<Package>(packages_, id);
}

std::optional<Item> Repository::get_item(std::string_view id) const {
    return copy_of<Item>(items_, id);
}

bool Repository::deactivate_item(std::string_view id) {
    const auto found = items_.find(id);
    if (found == items_.end())
        return false;
    // As the version stays the same, a later upsert with the previously read version still matches
    // and stores its own is_active.
    found->second.is_active = false;
    return true;
}

std::vector<Item> Repository::list_items() const {
    std::vector<Item> out;
    out.reserve(items_.size());
    // The order is that of the hash map, neither sorted nor by insertion, and inserts may change
    // it.
    for (const auto& entry : items_)
        out.push_back(entry.second);
    return out;
}

std::vector<std::string> Repository::load_all_recipient_ids() const {
    std::vector<std::string> out;
    out.reserve(recipients_.size());
    for (const auto& entry : recipients_)
        out.push_back(entry.first);
    return out;
}

std::optional<RecipientBundle> Repository::load_recipient_bundle(
    std::string_view recipient_id) const {
    const auto found = recipients_.find(recipient_id);
    if (found == recipients_.end())
        return std::nullopt;

    RecipientBundle bundle{found->second, {}, {}};
    // There is no index by recipient, so each call walks the whole package map. Packages must be
    // gathered before items, since in_bundle searches them.
    for (const auto& entry : packages_) {
        if (entry.second.recipient_id == recipient_id)
            bundle.packages.push_back(entry.second);
    }
    // A recipient has few packages, so a linear scan of them per item is
    // cheaper than building a set.
    const auto in_bundle = [&bundle](const std::string& package_id) {
        return std::any_of(bundle.packages.begin(), bundle.packages.end(),
                           [&package_id](const Package& p) { return p.id == package_id; });
    };
    // Without packages no item can match, so the pass over all items is skipped.
    if (!bundle.packages.empty()) {
        for (const auto& entry : items_) {
            const Item& item = entry.second;
            if (item.is_active && in_bundle(item.package_id))
                bundle.items.push_back(item);
        }
    }
    return bundle;
}

}  // namespace harbrook::db::repository
