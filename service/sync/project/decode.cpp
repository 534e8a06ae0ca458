// The reading of answers. A member that is missing or of another type is a
// fault of the whole answer: an item is never kept half-read.
#include "service/sync/project/decode.hpp"

#include <fmt/format.h>

#include <expected>
#include <string_view>

namespace harbrook::sync::project {
namespace {

using nlohmann::json;

// Reads members, keeping the first fault.
class Reader {
  public:
    // A null pointer has two meanings here: the member was a permitted null, or a fault was
    // recorded. Callers that pass nullable must look at fault() to tell them apart. The pointer
    // leads into the parsed answer and is good only while that answer lives.
    const json* object(const json& parent, const char* name, bool nullable = false) {
        const json* found = member(parent, name);
        if (found == nullptr)
            return nullptr;
        if (found->is_null()) {
            if (!nullable)
                fail(name, "is null");
            return nullptr;
        }
        if (!found->is_object()) {
            fail(name, "is not an object");
            return nullptr;
        }
        return found;
    }

    // On a fault the caller gets an empty string and carries on reading, so a result may be used
    // only after fault() has been found empty.
    std::string text(const json& parent, const char* name) {
        const json* found = member(parent, name);
        if (found == nullptr)
            return {};
        if (!found->is_string()) {
            fail(name, "is not a text");
            return {};
        }
        return found->get<std::string>();
    }

    // A text member read in place (a type name to compare); empty when
    // missing or not a text, as text() gives.
    std::string_view text_view(const json& parent, const char* name) {
        const json* found = member(parent, name);
        if (found == nullptr)
            return {};
        if (!found->is_string()) {
            fail(name, "is not a text");
            return {};
        }
        // The view points at the string inside the parsed answer, so no copy is made and the
        // answer must outlive it.
        return found->get_ref<const std::string&>();
    }

    // A text member that GitHub may send as null: empty then.
    std::string optional_text(const json& parent, const char* name) {
        // Only null is forgiven. A missing member falls through to text(), which records the
        // fault.
        const json* found = member(parent, name);
        return found != nullptr && found->is_null() ? std::string() : text(parent, name);
    }

    const json& list(const json& parent, const char* name) {
        // A static array, so the reference returned on a fault stays valid after the call and a
        // caller's loop simply runs zero times.
        static const json empty = json::array();
        const json* found = member(parent, name);
        if (found == nullptr)
            return empty;
        if (!found->is_array()) {
            fail(name, "is not a list");
            return empty;
        }
        return *found;
    }

    // Later faults often follow from the first, so only the first is kept. An absent id gives:
    // "id" is missing.
    void fail(std::string_view name, std::string_view why) {
        if (!fault_)
            fault_ = fmt::format("\"{}\" {}", name, why);
    }

    const std::optional<Fault>& fault() const { return fault_; }

  private:
    // Every lookup goes through here. The object check comes first so that an entry such as null
    // or a number in a list becomes a fault naming the member wanted from it.
    const json* member(const json& parent, const char* name) {
        if (!parent.is_object()) {
            fail(name, "is in something not an object");
            return nullptr;
        }
        const auto found = parent.find(name);
        if (found == parent.end()) {
            fail(name, "is missing");
            return nullptr;
        }
        return &*found;
    }

    std::optional<Fault> fault_;
};

// An absent result means the entry is skipped, not that the answer is bad. An entry without a
// readable __typename also ends in the last branch, but the reader has recorded a fault by then,
// so the whole page is refused.
std::optional<FieldValue> value_of(Reader& read, const json& node) {
    const std::string_view type = read.text_view(node, "__typename");
    FieldValue value;
    if (type == "ProjectV2ItemFieldTextValue") {
        value.kind = ValueKind::text;
        value.text = read.optional_text(node, "text");
    } else if (type == "ProjectV2ItemFieldNumberValue") {
        value.kind = ValueKind::number;
        // Looked up directly rather than through the reader, because a missing or null number must
        // drop this one value without recording a fault. A null text, by contrast, is kept as a
        // value with empty text.
        const auto number = node.find("number");
        if (number == node.end() || !number->is_number())
            return std::nullopt;  // a cleared number: no value
        value.number = number->get<double>();
    } else if (type == "ProjectV2ItemFieldSingleSelectValue") {
        value.kind = ValueKind::single_select;
        value.text = read.optional_text(node, "name");
        value.color = read.text(node, "color");
    } else if (type == "ProjectV2ItemFieldDateValue") {
        value.kind = ValueKind::date;
        value.text = read.optional_text(node, "date");
    } else {
        return std::nullopt;  // a kind of value the mapping does not read (labels, iteration, ...)
    }
    if (const json* field = read.object(node, "field"))
        value.field = read.text(*field, "name");
    return value;
}

// The cursor of the page after a connection's, when one follows.
std::optional<std::string> next_cursor_of(Reader& read, const json& connection) {
    // An absent cursor tells the caller to stop paging, so a pageInfo that cannot be read must
    // also record a fault; otherwise a cut-off read would look complete.
    const json* info = read.object(connection, "pageInfo");
    if (info == nullptr)
        return std::nullopt;
    const auto more = info->find("hasNextPage");
    if (more == info->end() || !more->is_boolean()) {
        read.fail("hasNextPage", "is not true or false");
        return std::nullopt;
    }
    if (!more->get<bool>())
        return std::nullopt;
    // Once hasNextPage is true the cursor is required: a null endCursor is a fault, and the page
    // holding the empty cursor is discarded by the caller.
    return read.text(*info, "endCursor");
}

// Returns an item even when members were unreadable; the functions that call it check the reader's
// fault before handing anything out. With null content, content_type and title keep their defaults
// while the field values are still read.
ProjectItem item_of(Reader& read, const json& node) {
    ProjectItem item;
    item.id = read.text(node, "id");
    item.updated_at = read.text(node, "updatedAt");
    // Content the token may not see (an issue in a private repository) is null.
    if (const json* content = read.object(node, "content", /*nullable=*/true)) {
        item.content_type = read.text(*content, "__typename");
        item.title = read.text(*content, "title");
    }
    if (const json* values = read.object(node, "fieldValues")) {
        const json& nodes = read.list(*values, "nodes");
        item.values.reserve(nodes.size());
        for (const json& entry : nodes) {
            if (auto value = value_of(read, entry))
                item.values.push_back(std::move(*value));
        }
    }
    return item;
}

}  // namespace

// Works on the whole answer, beside its data, and without a Reader: malformed entries are passed
// over, since an answer that already reports errors should still yield what words it has. Messages
// "a" and "b" give "a; b".
AnswerErrors errors_of(const json& answer) {
    AnswerErrors result;
    const auto errors = answer.find("errors");
    if (errors == answer.end() || !errors->is_array() || errors->empty())
        return result;
    // A non-empty list counts as an error even if no entry has a type or a message.
    result.kind = AnswerErrorKind::other;
    bool typed = false;
    for (const json& entry : *errors) {
        if (!entry.is_object())
            continue;
        if (const auto message = entry.find("message");
            message != entry.end() && message->is_string())
            result.words += (result.words.empty() ? "" : "; ") + message->get<std::string>();
        const auto type = entry.find("type");
        // Only the first text type decides the kind, but the loop goes on to collect the remaining
        // messages. An unknown type followed by NOT_FOUND therefore stays other.
        if (typed || type == entry.end() || !type->is_string())
            continue;
        typed = true;
        const std::string& name = type->get_ref<const std::string&>();
        if (name == "NOT_FOUND")
            result.kind = AnswerErrorKind::not_found;
        else if (name == "FORBIDDEN")
            result.kind = AnswerErrorKind::forbidden;
        else if (name == "INSUFFICIENT_SCOPES")
            result.kind = AnswerErrorKind::insufficient_scopes;
        else if (name == "RATE_LIMITED")
            result.kind = AnswerErrorKind::rate_limited;
    }
    return result;
}

// All three members must be usable or nothing is returned, and no fault is raised, so an answer
// without a readable limit can still be decoded. A cost sent as 1.0 is not an integer to the JSON
// library and gives no limit.
std::optional<RateLimit> rate_limit_of(const json& data) {
    const auto limit = data.find("rateLimit");
    if (limit == data.end() || !limit->is_object())
        return std::nullopt;
    const auto cost = limit->find("cost");
    const auto remaining = limit->find("remaining");
    const auto reset = limit->find("resetAt");
    if (cost == limit->end() || !cost->is_number_integer() || remaining == limit->end() ||
        !remaining->is_number_integer() || reset == limit->end() || !reset->is_string())
        return std::nullopt;
    const auto reset_at = utc::parse_rfc3339(reset->get<std::string>());
    if (!reset_at)
        return std::nullopt;
    return RateLimit{cost->get<int>(), remaining->get<int>(), *reset_at};
}

// Three outcomes: a fault when the shape is wrong, an empty optional when repositoryOwner or
// projectV2 is null, and otherwise the project. Each null pointer is checked against the fault
// first, so a missing member is not reported as a missing project.
std::expected<std::optional<Project>, Fault> project_of(const json& data) {
    Reader read;
    const json* owner = read.object(data, "repositoryOwner", /*nullable=*/true);
    if (owner == nullptr) {
        if (read.fault())
            return std::unexpected(*read.fault());
        return std::nullopt;
    }
    Project project;
    const std::string type = read.text(*owner, "__typename");
    project.owner_login = read.text(*owner, "login");
    // Any type other than "User" is taken as an organization.
    project.owner_kind = type == "User" ? OwnerKind::user : OwnerKind::organization;
    const json* found = read.object(*owner, "projectV2", /*nullable=*/true);
    if (found == nullptr) {
        if (read.fault())
            return std::unexpected(*read.fault());
        return std::nullopt;
    }
    project.id = read.text(*found, "id");
    project.title = read.text(*found, "title");
    if (const json* fields = read.object(*found, "fields")) {
        for (const json& node : read.list(*fields, "nodes")) {
            ProjectField field;
            field.id = read.text(node, "id");
            field.name = read.text(node, "name");
            field.data_type = read.text(node, "dataType");
            // Options are asked for only on single-select fields, because list() would record a
            // fault for a field of another type that has no such member.
            if (read.text(node, "__typename") == "ProjectV2SingleSelectField") {
                for (const json& option : read.list(node, "options")) {
                    field.options.push_back(SelectOption{read.text(option, "id"),
                                                         read.text(option, "name"),
                                                         read.text(option, "color")});
                }
            }
            project.fields.push_back(std::move(field));
        }
    }
    // One check covers all the reads above, which carry on past a fault with empty values.
    if (read.fault())
        return std::unexpected(*read.fault());
    return project;
}

std::expected<ItemPage, Fault> item_page_of(const json& data) {
    Reader read;
    ItemPage page;
    const json* node = read.object(data, "node", /*nullable=*/true);
    // A null node records no fault, so the fixed words stand in for it. Unlike an absent item in
    // item_state_of, a project that is gone is an error here.
    if (node == nullptr)
        return std::unexpected(read.fault().value_or("\"node\": the project is gone"));
    if (const json* items = read.object(*node, "items")) {
        const json& nodes = read.list(*items, "nodes");
        page.items.reserve(nodes.size());
        for (const json& entry : nodes)
            page.items.push_back(item_of(read, entry));
        // The cursor is read from the items connection itself, next to nodes, not from the node
        // above it.
        page.next_cursor = next_cursor_of(read, *items);
    }
    if (read.fault())
        return std::unexpected(*read.fault());
    return page;
}

// A null node is an ordinary answer here and gives an empty optional; a missing node is a fault.
std::expected<std::optional<ItemState>, Fault> item_state_of(const json& data) {
    Reader read;
    const json* node = read.object(data, "node", /*nullable=*/true);
    if (node == nullptr) {
        if (read.fault())
            return std::unexpected(*read.fault());
        return std::nullopt;
    }
    ItemState state;
    state.item = item_of(read, *node);
    if (state.item.content_type == "DraftIssue") {
        // Content is not nullable this time: content_type can be "DraftIssue" only if item_of has
        // already found an object there.
        if (const json* content = read.object(*node, "content"))
            state.draft_id = read.text(*content, "id");
    }
    if (read.fault())
        return std::unexpected(*read.fault());
    return state;
}

std::expected<DraftPage, Fault> draft_page_of(const json& data) {
    Reader read;
    DraftPage page;
    const json* node = read.object(data, "node", /*nullable=*/true);
    if (node == nullptr)
        return std::unexpected(read.fault().value_or("\"node\": the project is gone"));
    if (const json* items = read.object(*node, "items")) {
        for (const json& entry : read.list(*items, "nodes")) {
            // Every entry is kept, drafts or not; an entry whose content is null or of another
            // type simply has an empty body.
            DraftEntry draft{read.text(entry, "id"), read.text(entry, "updatedAt"), {}};
            if (const json* content = read.object(entry, "content", /*nullable=*/true);
                content != nullptr && read.text(*content, "__typename") == "DraftIssue")
                draft.body = read.optional_text(*content, "body");
            page.items.push_back(std::move(draft));
        }
        page.next_cursor = next_cursor_of(read, *items);
    }
    if (read.fault())
        return std::unexpected(*read.fault());
    return page;
}

// The caller names the path, so one function serves mutations with different payloads. Root "r"
// and member "m" read data.r.m. Null at either step is a fault, so a stamp is returned only when
// both id and updatedAt were read.
std::expected<ItemStamp, Fault> item_stamp_of(const json& data, const char* root,
                                              const char* member) {
    Reader read;
    ItemStamp stamp;
    if (const json* payload = read.object(data, root)) {
        if (const json* item = read.object(*payload, member)) {
            stamp.id = read.text(*item, "id");
            stamp.updated_at = read.text(*item, "updatedAt");
        }
    }
    if (read.fault())
        return std::unexpected(*read.fault());
    return stamp;
}

}  // namespace harbrook::sync::project
