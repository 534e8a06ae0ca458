// The records of the recipient and item API: recipients, the packages sent to
// them and the items inside the packages. Plain values; safe to copy between
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/db/repository/ownership_mode.hpp"

namespace harbrook::db::repository {

// A flag with an optional text; the empty value is {false, absent}.
struct RecipientMarker {
    bool is_set = false;
    std::optional<std::string> value;

    friend bool operator==(const RecipientMarker&, const RecipientMarker&) = default;
};

// One optional text, kept with the recipient and not reported.
struct RecipientReference {
    std::optional<std::string> value;

    friend bool operator==(const RecipientReference&, const RecipientReference&) = default;
};

// A person who receives hardware. The repository owns `version`: whatever a
// caller puts there is overwritten on upsert.
struct Recipient {
    std::string id;
    std::optional<std::string> attribute_a;
    std::optional<std::string> attribute_b;
    std::optional<std::string> attribute_c;
    std::optional<std::string> name;
    std::optional<std::string> attribute_d;
    std::vector<std::string> flags;
    RecipientMarker marker;
    RecipientReference reference;
    std::int64_t version = 0;
    std::optional<std::string> attribute_e;
    std::optional<std::string> attribute_f;
    std::optional<std::string> attribute_g;
    std::vector<std::string> list_a;
    std::vector<std::string> list_b;

    friend bool operator==(const Recipient&, const Recipient&) = default;
};

// A package sent to a recipient. `recipient_id` is not checked against the
// stored recipients; `status` is a shipment-status word kept exactly as
// written.
struct Package {
    std::string id;
    std::string recipient_id;
    std::optional<std::string> status;
    std::optional<std::string> latest_note;
    std::vector<std::string> extra_texts;
    std::int64_t version = 0;

    friend bool operator==(const Package&, const Package&) = default;
};

// One entry of the item catalogue. `package_id` is not checked against the
// stored packages. A removed item stays stored with `is_active` false.
struct Item {
    std::string id;
    std::string package_id;
    std::string display_name;
    OwnershipMode ownership_mode;
    std::optional<std::string> image_url;
    bool is_active = true;
    std::int64_t version = 0;

    friend bool operator==(const Item&, const Item&) = default;
};

// A record of the repository's auxiliary map, which is held with the
// repository and used by no operation.
struct AuxRecord {
    std::string text_a;
    std::string text_b;
    std::optional<std::string> optional_c;
    std::optional<std::string> optional_d;
    std::string text_e;

    friend bool operator==(const AuxRecord&, const AuxRecord&) = default;
};

}  // namespace harbrook::db::repository
