// The write-back's plan: each team column compared with the item's value in
// its normal form, and the input GitHub takes for the field's type.
#include "service/sync/project/writeback.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <span>

namespace harbrook::sync::project {
namespace {

constexpr std::string_view kCustomerPrefix = "gid://shopify/Customer/";

std::optional<std::string> customer_number(const std::optional<std::string>& id) {
    if (id && id->starts_with(kCustomerPrefix))
        return id->substr(kCustomerPrefix.size());
    return id;
}

// The match is exact, case included, and the first field of that name wins. The pointer leads into
// `project.fields`, so it is good only while the project lives unchanged.
const ProjectField* field_named(const Project& project, const std::string& name) {
    for (const ProjectField& field : project.fields) {
        if (field.name == name)
            return &field;
    }
    return nullptr;
}

// The input that sets `field` to `text`, or why it cannot.
std::expected<FieldInput, std::string> input_for(const ProjectField& field,
                                                 const std::string& text) {
    if (field.data_type == "TEXT")
        return FieldInput{ValueKind::text, text, 0};
    if (field.data_type == "NUMBER") {
        double number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // The whole text has to be consumed: "12" passes, while "12a" stops at the "a" and is
        // refused. A leading space or plus sign, or a number too large for a double, is refused as
        // well.
        if (error != std::errc() || end != text.data() + text.size())
            return std::unexpected(
                fmt::format("{} is a number field and {:?} is not a number", field.name, text));
        return FieldInput{ValueKind::number, {}, number};
    }
    if (field.data_type == "SINGLE_SELECT") {
        // The input carries the option's id in `text`, not its name; plan_item_write relies on
        // this when it looks up the colour.
        for (const SelectOption& option : field.options) {
            if (option.name == text)
                return FieldInput{ValueKind::single_select, option.id, 0};
        }
        return std::unexpected(fmt::format("{} has no option {:?}", field.name, text));
    }
    return std::unexpected(fmt::format("{} is a {} field, which Harbrook does not write",
                                       field.name, field.data_type));
}

}  // namespace

std::expected<ItemWrite, std::string> plan_item_write(const Project& project,
                                                      const ItemState& state,
                                                      const TeamColumns& columns,
                                                      const FieldNames& names) {
    // The item's values as the sync would store them; an item whose values
    // do not fit the columns is written whole.
    const Mapping mapped = map_recipients(project, std::span(&state.item, 1), names);
    // Points into `mapped`, which has to outlive it. Null means there is no normal form to compare
    // with, so the comparison below is skipped.
    const MappedRecipient* current = mapped.recipients.empty() ? nullptr : &mapped.recipients[0];
    // The order of the rows is the order of `ItemWrite::changes`. `field` is a reference on
    // purpose: the purpose row is told apart by the address of its name, which a copied string
    // would lose.
    const struct {
        const std::string& field;
        std::optional<std::string> wanted;
        std::optional<std::string> held;
    } rows[] = {
        {names.discord, columns.discord_username,
         current ? current->discord_username : std::nullopt},
        {names.discord_id, columns.discord_user_id,
         current ? current->discord_user_id : std::nullopt},
        {names.shopify_customer, customer_number(columns.shopify_customer_id),
         current ? current->shopify_customer_id : std::nullopt},
        {names.purpose, columns.purpose, current ? current->purpose : std::nullopt},
    };
    ItemWrite write;
    for (const auto& row : rows) {
        const ProjectField* field = field_named(project, row.field);
        if (field == nullptr)
            continue;
        // An empty text counts as no value, so both "" and an absent column ask for the field to
        // be cleared.
        const std::optional<std::string> wanted =
            row.wanted && !row.wanted->empty() ? row.wanted : std::nullopt;
        if (current != nullptr && wanted == row.held)
            continue;
        // Compares addresses, not texts, so another column mapped to a field of the same name is
        // not taken for the purpose.
        const bool purpose = &row.field == &names.purpose;
        if (!wanted) {
            // Clearing is planned only when the item has a raw value in the field. This matters
            // most when `current` is null, since an already empty field then gets past the
            // comparison above.
            if (state.item.value(row.field) != nullptr)
                write.changes.push_back(
                    FieldChange{field->id, field->name, std::nullopt, purpose, std::nullopt});
            continue;
        }
        // One value that cannot be written fails the whole plan: changes gathered from earlier
        // rows are dropped with it.
        auto input = input_for(*field, *wanted);
        if (!input)
            return std::unexpected(std::move(input.error()));
        // Found before `*input` is moved into the change below. The kind is checked because only a
        // single select's `text` is an option id; a text field's could merely look like one.
        std::optional<std::string> color;
        for (const SelectOption& option : field->options) {
            if (input->kind == ValueKind::single_select && option.id == input->text)
                color = option.color;
        }
        write.changes.push_back(
            FieldChange{field->id, field->name, std::move(*input), purpose, std::move(color)});
    }
    // The title is compared directly, whether or not the item could be mapped. An empty name never
    // blanks a title.
    if (!columns.name.empty() && columns.name != state.item.title &&
        state.item.content_type == "DraftIssue")
        write.title = columns.name;
    return write;
}

}  // namespace harbrook::sync::project
