// The mapping's rules. Each column is read by one function that gives the
// column's text or why the value does not fit; the item is kept only when
// every column fits.
#include "service/sync/project/mapping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace harbrook::sync::project {
namespace {

using Column = std::expected<std::optional<std::string>, std::string>;

// An empty text is not digits, so a Shopify id that is nothing but its prefix is refused by
// digits_of.
bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The result is a view into the caller's text. '\n' stays, but '\r' goes, so the lines of a CRLF
// text leave parse_products without one.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// A number field's value as text: whole numbers without a fraction, and
// only those a double holds exactly.
std::optional<std::string> whole_number(double number) {
    constexpr double kExact = 9007199254740992.0;  // 2^53
    // The comparison is negated so that NaN, which equals nothing, is refused too; infinity equals
    // its own floor and falls to the upper bound. 42.0 gives "42", while 42.5 and -1 give nothing.
    if (!(std::floor(number) == number) || number < 0 || number > kExact)
        return std::nullopt;
    return fmt::format("{}", static_cast<std::int64_t>(number));
}

// Text as written, or a number as GitHub holds it; a blank text is no value.
std::optional<std::string> plain(const FieldValue& value) {
    // A number that whole_number refuses still gets a text here, so the vision_rx columns keep
    // sign and fraction: -1.25 stays "-1.25". Zero is a value as well, not a blank.
    if (value.kind == ValueKind::number)
        return whole_number(value.number).value_or(fmt::format("{}", value.number));
    const std::string_view text = trim(value.text);
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Digits as text (`prefix`, when given, first taken off a text); a blank
// text is no value.
Column digits_of(const FieldValue& value, std::string_view field, std::string_view what,
                 std::string_view prefix = {}) {
    const bool number = value.kind == ValueKind::number;
    std::optional<std::string> text = number ? whole_number(value.number) : plain(value);
    // Absence means two things here: a blank text leaves the column empty without a fault, while a
    // number with no exact whole form, such as 12.5, goes on to the error below.
    if (!number && !text)
        return std::optional<std::string>();
    // The prefix comes off once: followed by 42 it leaves "42", and a bare "42" passes untouched.
    if (text && !prefix.empty() && text->starts_with(prefix))
        text->erase(0, prefix.size());
    if (!text || !all_digits(*text))
        return std::unexpected(fmt::format("{} {:?} is not {}", field,
                                           number ? fmt::format("{}", value.number) : value.text,
                                           what));
    return text;
}

enum class Key {
    purpose,
    vision_rx_od,
    vision_rx_os,
    discord,
    discord_id,
    shopify_customer,
    products
};

struct KeyName {
    Key key;
    std::string_view name;
    std::string FieldNames::*field;
};

// The order here is that of the keys in rename's error and of missing_fields. A new key needs a
// row here to be renamed and checked, and its own read in map_item, which does not use this table.
constexpr std::array kKeys{
    KeyName{Key::purpose, "purpose", &FieldNames::purpose},
    KeyName{Key::vision_rx_od, "vision_rx_od", &FieldNames::vision_rx_od},
    KeyName{Key::vision_rx_os, "vision_rx_os", &FieldNames::vision_rx_os},
    KeyName{Key::discord, "discord", &FieldNames::discord},
    KeyName{Key::discord_id, "discord_id", &FieldNames::discord_id},
    KeyName{Key::shopify_customer, "shopify_customer", &FieldNames::shopify_customer},
    KeyName{Key::products, "products", &FieldNames::products},
};

// The item mapped, or why it is skipped.
std::expected<MappedRecipient, std::string> map_item(const ProjectItem& item,
                                                     const FieldNames& names) {
    MappedRecipient out;
    out.name = item.title;
    out.github_item_id = item.id;
    out.updated_at = item.updated_at;
    // Later columns are still read after a fault, but the item reports one reason, that of the
    // first bad column in the order below.
    std::optional<std::string> fault;
    // Sets `column` from `read`, keeping the first fault.
    const auto fill = [&](std::optional<std::string>& column, const Column& read) {
        if (!read)
            fault = fault.value_or(read.error());
        else
            column = *read;
    };
    if (const FieldValue* value = item.value(names.purpose)) {
        out.purpose = plain(*value);
        if (value->kind == ValueKind::single_select && !value->color.empty())
            out.purpose_color = value->color;
    }
    if (const FieldValue* value = item.value(names.vision_rx_od))
        out.vision_rx_od = plain(*value);
    if (const FieldValue* value = item.value(names.vision_rx_os))
        out.vision_rx_os = plain(*value);
    if (const FieldValue* value = item.value(names.discord))
        out.discord_username = plain(*value);
    // A number field takes ids up to 9007199254740992; a larger one skips the item, since its last
    // digits may already be rounded. A text field has no such limit.
    if (const FieldValue* value = item.value(names.discord_id))
        fill(out.discord_user_id, digits_of(*value, names.discord_id, "a Discord user id"));
    if (const FieldValue* value = item.value(names.shopify_customer))
        fill(out.shopify_customer_id,
             digits_of(*value, names.shopify_customer, "a Shopify customer id",
                       "gid://shopify/Customer/"));
    if (const FieldValue* value = item.value(names.products); value && plain(*value)) {
        auto products = parse_products(value->text);
        if (!products) {
            fault = fault.value_or(fmt::format("{}: {}", names.products, products.error()));
        } else {
            out.product_names = std::move(products->names);
            out.product_shopify_urls = std::move(products->urls);
        }
    }
    if (fault)
        return std::unexpected(std::move(*fault));
    return out;
}

}  // namespace

// The name is written last, after the checks, so an error leaves the names as they were. Applying
// a key twice keeps the later name.
std::expected<void, std::string> FieldNames::rename(std::string_view assignment) {
    // The first '=' splits, so the field's name may itself hold one: "purpose=A=B" names the field
    // "A=B".
    const auto equals = assignment.find('=');
    if (equals == std::string_view::npos)
        return std::unexpected(fmt::format("{:?} is not KEY=FIELD", assignment));
    const std::string_view key = trim(assignment.substr(0, equals));
    const std::string_view field = trim(assignment.substr(equals + 1));
    const auto found = std::ranges::find(kKeys, key, &KeyName::name);
    if (found == kKeys.end()) {
        std::string known;
        for (const KeyName& entry : kKeys)
            known += (known.empty() ? "" : ", ") + std::string(entry.name);
        return std::unexpected(fmt::format("{:?} is not a field key (one of {})", key, known));
    }
    if (field.empty())
        return std::unexpected(fmt::format("{}: the field's name is empty", key));
    this->*(found->field) = std::string(field);
    return {};
}

// Cuts one entry at a time off the front of `text`. The first entry that does not fit fails the
// whole text, and the products read before it are dropped.
std::expected<Products, std::string> parse_products(std::string_view text) {
    Products products;
    while (!text.empty()) {
        // Separators are found before brackets are looked at, so a ';' inside a URL ends the entry
        // there, and the piece is refused for lacking its '>'.
        const auto end = text.find_first_of(";\n");
        const std::string_view entry = trim(text.substr(0, end));
        // When the separator is the last character, substr(size) is valid and gives an empty view,
        // which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (entry.empty())
            continue;
        const auto open = entry.find('<');
        if (open == std::string_view::npos) {
            if (entry.find('>') != std::string_view::npos)
                return std::unexpected(fmt::format("{:?} has '>' without '<'", entry));
            products.names.emplace_back(entry);
            products.urls.emplace_back();
            continue;
        }
        const std::string_view name = trim(entry.substr(0, open));
        const std::string_view rest = entry.substr(open + 1);
        if (!rest.ends_with('>'))
            return std::unexpected(fmt::format("{:?} does not end its URL with '>'", entry));
        const std::string_view url = trim(rest.substr(0, rest.size() - 1));
        if (name.empty())
            return std::unexpected(fmt::format("{:?} has no product name", entry));
        if (!url.starts_with("https://") || url.size() == 8 ||
            url.find_first_of(" <>") != std::string_view::npos)
            return std::unexpected(fmt::format("{:?} is not an https URL", url));
        products.names.emplace_back(name);
        products.urls.emplace_back(url);
    }
    return products;
}

Mapping map_recipients(const Project& project, std::span<const ProjectItem> items,
                       const FieldNames& names) {
    Mapping mapping;
    // Checked against the project rather than the items, so a field that exists but is unset
    // everywhere is not reported. A missing field does not stop the items from being mapped.
    for (const KeyName& entry : kKeys) {
        const std::string& field = names.*(entry.field);
        if (std::ranges::find(project.fields, field, &ProjectField::name) == project.fields.end())
            mapping.missing_fields.push_back(field);
    }
    for (const ProjectItem& item : items) {
        auto mapped = map_item(item, names);
        if (mapped)
            mapping.recipients.push_back(std::move(*mapped));
        else
            mapping.skipped.push_back(SkippedItem{item.title, item.id, std::move(mapped.error())});
    }
    return mapping;
}

}  // namespace harbrook::sync::project
