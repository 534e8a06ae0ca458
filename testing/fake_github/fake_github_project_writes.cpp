// The fake GraphQL endpoint's write-back: the items the mutations change
// and the answers GitHub gives them (see fake_github_project_writes.hpp).
#include "testing/fake_github/fake_github_project_writes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "service/utc/rfc3339.hpp"

namespace harbrook::testing::project_fake {

using nlohmann::json;

// Builds the whole "errors" array, with one entry in it, so no_node can place the result under
// "errors" as it is. The location is the same for every error; only the path and message vary.
json not_found(std::string message, json path) {
    return json::array({{{"type", "NOT_FOUND"},
                         {"path", std::move(path)},
                         {"locations", json::array({{{"line", 2}, {"column", 3}}})},
                         {"message", std::move(message)}}});
}

// The item with the node id `id`, in whichever project holds it.
std::pair<FakeProject*, FakeProjectItem*> find_item(std::vector<FakeProject>& projects,
                                                    const std::string& id) {
    // The pointers lead into the caller's own vectors, so changes made through them persist. They
    // hold only until items or projects are added or removed.
    for (FakeProject& project : projects) {
        for (FakeProjectItem& item : project.items) {
            // An item in a project that isn't visible counts as absent, so the caller answers as
            // for an unknown id.
            if (item.id == id && project.visible)
                return {&project, &item};
        }
    }
    // Both pointers are null together, so testing one of them is enough.
    return {nullptr, nullptr};
}

// The failure is told inside the GraphQL body: the mutation's own key holds null under "data", and
// the error's path names that same key.
json no_node(const std::string& id, const char* root) {
    return {{"data", {{root, nullptr}}},
            {"errors", not_found(fmt::format("Could not resolve to a node with the global id "
                                             "of '{}'",
                                             id),
                                 json::array({root}))}};
}

// A time that can't be formatted gives an empty string instead of an error.
std::string now_text() {
    return utc::format_rfc3339(utc::utc_now()).value_or("");
}

// The mutations' input, checked as GitHub would: the item must be in
// the project named, the field one of its fields.
json field_mutation(std::vector<FakeProject>& projects, const json& input, bool clear) {
    const char* root = clear ? "clearProjectV2ItemFieldValue" : "updateProjectV2ItemFieldValue";
    const std::string item_id = input.value("itemId", "");
    auto [project, item] = find_item(projects, item_id);
    // The null test must come first, since project is null whenever item is. An item that exists
    // but sits in another project gets the same answer as an unknown one.
    if (item == nullptr || project->id != input.value("projectId", ""))
        return no_node(item_id, root);
    const auto field =
        std::ranges::find(project->fields, input.value("fieldId", ""), &FakeProjectField::id);
    if (field == project->fields.end())
        return no_node(input.value("fieldId", ""), root);
    // Values are matched by field name, not id. Dropping the old one before adding the new keeps
    // one value per field; clearing a field that has none removes nothing and still succeeds.
    std::erase_if(item->values, [&](const FakeFieldValue& v) { return v.field == field->name; });
    if (!clear) {
        const json value = input.value("value", json::object());
        FakeFieldValue set{field->name, {}, 0};
        // One kind of value is taken, tested in this order: with both "text" and "number" present,
        // the number is ignored.
        if (value.contains("text")) {
            set.text = value.value("text", "");
        } else if (value.contains("number")) {
            set.number = value.value("number", 0.0);
        } else if (value.contains("singleSelectOptionId")) {
            const auto option = std::ranges::find(
                field->options, value.value("singleSelectOptionId", ""), &FakeSelectOption::id);
            if (option == field->options.end()) {
                return {{"data", {{root, nullptr}}},
                        {"errors", json::array({{{"message",
                                                  "The single select option Id does not "
                                                  "belong to the field"},
                                                 {"path", json::array({root})}}})}};
            }
            // The option's name is stored, not its id, so a selection is held just as text is.
            set.text = option->name;
        }
        item->values.push_back(std::move(set));
    }
    // Clearing counts as a change too, so both mutations move the timestamp.
    item->updated_at = now_text();
    return {{"data",
             {{root, {{"projectV2Item", {{"id", item->id}, {"updatedAt", item->updated_at}}}}}}}};
}

json add_draft(std::vector<FakeProject>& projects, const json& input, int& drafts_made) {
    const std::string id = input.value("projectId", "");
    const auto project = std::ranges::find_if(
        projects, [&](const FakeProject& p) { return p.id == id && p.visible; });
    if (project == projects.end())
        return no_node(id, "addProjectV2DraftIssue");
    // Growing the vector can move the project's other items, so pointers from an earlier find_item
    // must not be used after this.
    FakeProjectItem& item = project->items.emplace_back();
    // The caller's counter rises once per draft, here, and the next line reuses it: from 4, the
    // ids are PVTI_draft_5 and DI_draft_5. A rejected project uses up no number.
    item.id = fmt::format("PVTI_draft_{}", ++drafts_made);
    item.draft_id = fmt::format("DI_draft_{}", drafts_made);
    item.title = input.value("title", "");
    item.body = input.value("body", "");
    item.updated_at = now_text();
    return {{"data",
             {{"addProjectV2DraftIssue",
               {{"projectItem", {{"id", item.id}, {"updatedAt", item.updated_at}}}}}}}};
}

json set_draft_title(std::vector<FakeProject>& projects, const json& input) {
    const std::string id = input.value("draftIssueId", "");
    for (FakeProject& project : projects) {
        for (FakeProjectItem& item : project.items) {
            // The input names the draft by its draft id, not by the id of the project item that
            // holds it, so the two can't be swapped.
            if (item.content_type == "DraftIssue" && item.draft_id == id) {
                item.title = input.value("title", "");
                item.updated_at = now_text();
                return {{"data",
                         {{"updateProjectV2DraftIssue",
                           {{"draftIssue", {{"id", id}, {"title", item.title}}}}}}}};
            }
        }
    }
    return no_node(id, "updateProjectV2DraftIssue");
}

}  // namespace harbrook::testing::project_fake
