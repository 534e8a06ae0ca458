/*
 * Serves a small set of named GraphQL operations over HTTP from projects held in memory. Tests
 * seed projects, quota and faults through the public class; each POST then enters State::handle,
 * which records it, applies a queued fault, checks token, body and quota, and passes the
 * operation's name to answer(). Queries are built here from the stored structs, while mutations go
 * to the project_fake functions, which change the same vector, so a later query or items() shows
 * their effect. One mutex guards this data: handle and the public methods that touch it take the
 * lock, and the answer builders expect it held.
 */
#include "testing/fake_github/fake_github_projects.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "service/utc/rfc3339.hpp"
#include "testing/fake_github/fake_github_project_writes.hpp"
#include "testing/fake_server/fake_server.hpp"

namespace harbrook::testing {
namespace {

using nlohmann::json;
using project_fake::find_item;
using project_fake::no_node;
using project_fake::not_found;

constexpr std::string_view kDocs = "https://docs.github.com/graphql";

std::string_view fault_name(ProjectFault fault) {
    switch (fault) {
        case ProjectFault::secondary_limit:
            return "secondary_limit";
        case ProjectFault::unauthorized:
            return "unauthorized";
        case ProjectFault::server_error:
            return "server_error";
        case ProjectFault::lost_answer:
            return "lost_answer";
    }
    return "unknown";
}

// Logins on GitHub ignore case, so "Acme" finds "acme". The casts matter because std::tolower is
// undefined for a negative char, which a non-ASCII byte can be.
bool same_login(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The __typename of a field's configuration, by its data type.
std::string_view field_type(const FakeProjectField& field) {
    if (field.data_type == "SINGLE_SELECT")
        return "ProjectV2SingleSelectField";
    if (field.data_type == "ITERATION")
        return "ProjectV2IterationField";
    return "ProjectV2Field";
}

json field_json(const FakeProjectField& field) {
    json node{{"__typename", field_type(field)},
              {"id", field.id},
              {"name", field.name},
              {"dataType", field.data_type}};
    if (field.data_type == "SINGLE_SELECT") {
        json options = json::array();
        for (const FakeSelectOption& option : field.options)
            options.push_back({{"id", option.id}, {"name", option.name}, {"color", option.color}});
        node["options"] = std::move(options);
    }
    return node;
}

// An item's value as the ProjectItems document selects it; null for a
// field the document does not read (it is then left out).
json value_json(const FakeProject& project, const FakeFieldValue& value) {
    // Values are tied to fields by name, not by id, so a value whose field name is not in the
    // project is dropped from the answer.
    const auto field = std::ranges::find(project.fields, value.field, &FakeProjectField::name);
    if (field == project.fields.end())
        return nullptr;
    json node;
    const std::string& type = field->data_type;
    if (type == "TEXT" || type == "TITLE") {
        node = {{"__typename", "ProjectV2ItemFieldTextValue"}, {"text", value.text}};
    } else if (type == "NUMBER") {
        node = {{"__typename", "ProjectV2ItemFieldNumberValue"}, {"number", value.number}};
    } else if (type == "DATE") {
        node = {{"__typename", "ProjectV2ItemFieldDateValue"}, {"date", value.text}};
    } else if (type == "SINGLE_SELECT") {
        // The value stores just the option's name; the colour is looked up among the field's
        // options. A name that matches no option is still answered, in GRAY.
        const auto option = std::ranges::find(field->options, value.text, &FakeSelectOption::name);
        node = {{"__typename", "ProjectV2ItemFieldSingleSelectValue"},
                {"name", value.text},
                {"color", option == field->options.end() ? "GRAY" : option->color}};
    } else {
        return nullptr;
    }
    node["field"] = {{"__typename", field_type(*field)}, {"name", field->name}};
    return node;
}

// An item as ProjectItems and ProjectItem select it.
json item_json(const FakeProject& project, const FakeProjectItem& item) {
    json values = json::array();
    for (const FakeFieldValue& value : item.values) {
        if (json node = value_json(project, value); !node.is_null())
            values.push_back(std::move(node));
    }
    // Stays null when content_type is empty. For a draft it is already an object when the id is
    // added below, because "DraftIssue" is not empty.
    json content = nullptr;
    if (!item.content_type.empty())
        content = {{"__typename", item.content_type}, {"title", item.title}};
    if (item.content_type == "DraftIssue")
        content["id"] = item.draft_id;
    return {{"id", item.id},
            {"updatedAt", item.updated_at},
            {"content", std::move(content)},
            {"fieldValues", {{"nodes", std::move(values)}}}};
}

// The index of the first item after the page the variables' cursor names:
// the fake's cursors are "cursor:N", N that index.
std::size_t cursor_index(const json& variables) {
    // Zero, the first page, also serves a missing or null cursor and one without the prefix.
    // from_chars leaves the number untouched when it finds no digits or the value overflows, so
    // "cursor:" gives 0 too, while "cursor:200" gives 200; the 7 skips the prefix.
    std::size_t from = 0;
    if (const auto after = variables.find("after");
        after != variables.end() && after->is_string()) {
        const std::string text = after->get<std::string>();
        if (text.starts_with("cursor:"))
            std::from_chars(text.data() + 7, text.data() + text.size(), from);
    }
    return from;
}

}  // namespace

struct FakeGitHubProjects::State {
    State(std::string t, std::optional<std::string> s)
        : token(std::move(t)), scopes(std::move(s)) {}

    const std::string token;
    const std::optional<std::string> scopes;

    // Declared before server, which is constructed with it: members are built in declaration order
    // and destroyed in reverse.
    mutable std::mutex mutex;
    FakeServer server{mutex, "github_graphql"};
    std::vector<FakeProject> projects;  // guarded by mutex
    // Each entry answers one request: a fault, or absent to answer it as usual.
    std::deque<std::optional<ProjectFault>> faults;  // guarded by mutex
    std::vector<FakeGraphQLRequest> requests;        // guarded by mutex
    int remaining = 5000;                            // guarded by mutex
    int drafts_made = 0;                             // guarded by mutex
    std::int64_t reset_at = 1'900'000'000;           // guarded by mutex

    // For an answer that is sent, handle has already taken the point, so with 5000 left the first
    // one says 4999. The cost is 1 whatever the query asks for.
    json rate_limit() const {
        return {{"cost", 1},
                {"remaining", remaining},
                {"resetAt", utc::format_rfc3339(utc::UtcTime{reset_at, 0}).value_or("")}};
    }

    // Gives one of three answers: a null owner without errors when no project has that owner, the
    // owner with a null projectV2 and NOT_FOUND when the number is missing or hidden, or the
    // project with its fields.
    json fields_answer(const json& variables) const {
        const std::string owner = variables.value("owner", "");
        const int number = variables.value("number", 0);
        // An owner exists only through its projects, and a hidden one counts: the owner still
        // resolves though the project does not.
        const auto owned = std::ranges::find_if(
            projects, [&](const FakeProject& p) { return same_login(p.owner, owner); });
        if (owned == projects.end())
            return {{"data", {{"repositoryOwner", nullptr}, {"rateLimit", rate_limit()}}}};
        json found_owner{{"__typename", owned->organization ? "Organization" : "User"},
                         {"login", owned->owner},
                         {"projectV2", nullptr}};
        // Searched afresh, since the project found above may be another one of the same owner.
        const auto project = std::ranges::find_if(projects, [&](const FakeProject& p) {
            return same_login(p.owner, owner) && p.number == number && p.visible;
        });
        if (project == projects.end()) {
            return {{"data", {{"repositoryOwner", found_owner}, {"rateLimit", rate_limit()}}},
                    {"errors",
                     not_found(fmt::format("Could not resolve to a ProjectV2 with the number {}.",
                                           number),
                               json::array({"repositoryOwner", "projectV2"}))}};
        }
        json fields = json::array();
        for (const FakeProjectField& field : project->fields)
            fields.push_back(field_json(field));
        found_owner["projectV2"] = {
            {"id", project->id}, {"title", project->title}, {"fields", {{"nodes", fields}}}};
        return {{"data", {{"repositoryOwner", found_owner}, {"rateLimit", rate_limit()}}}};
    }

    json items_answer(const json& variables) const {
        const std::string id = variables.value("project", "");
        const auto project = std::ranges::find_if(
            projects, [&](const FakeProject& p) { return p.id == id && p.visible; });
        if (project == projects.end()) {
            return {{"data", {{"node", nullptr}, {"rateLimit", rate_limit()}}},
                    {"errors", not_found(fmt::format("Could not resolve to a node with the "
                                                     "global id of '{}'",
                                                     id),
                                         json::array({"node"}))}};
        }
        const std::size_t first = std::clamp(variables.value("first", 0), 0, 100);
        std::size_t from = cursor_index(variables);
        // Caps a cursor that lies past the end, as after set_items shortened the list, to give an
        // empty page. With 250 items, first 100 and "cursor:200", from is 200 and to is 250: fifty
        // nodes, endCursor "cursor:250" and hasNextPage false.
        from = std::min(from, project->items.size());
        const std::size_t to = std::min(from + first, project->items.size());
        json nodes = json::array();
        for (std::size_t i = from; i < to; ++i)
            nodes.push_back(item_json(*project, project->items[i]));
        const json end = to > from ? json(fmt::format("cursor:{}", to)) : json(nullptr);
        return {
            {"data",
             {{"node",
               {{"__typename", "ProjectV2"},
                {"items",
                 {{"pageInfo", {{"hasNextPage", to < project->items.size()}, {"endCursor", end}}},
                  {"nodes", std::move(nodes)}}}}},
              {"rateLimit", rate_limit()}}}};
    }

    json item_answer(const json& variables) {
        const std::string id = variables.value("item", "");
        auto [project, item] = find_item(projects, id);
        if (item == nullptr) {
            json answer = no_node(id, "node");
            answer["data"]["rateLimit"] = rate_limit();
            return answer;
        }
        json node = item_json(*project, *item);
        node["__typename"] = "ProjectV2Item";
        return {{"data", {{"node", std::move(node)}, {"rateLimit", rate_limit()}}}};
    }

    // Lets items_answer do the paging, the errors and the page info, then replaces each node with
    // a smaller shape.
    json drafts_answer(const json& variables) {
        json answer = items_answer(variables);
        const auto project =
            std::ranges::find(projects, variables.value("project", ""), &FakeProject::id);
        // The lookup above ignores visibility; a hidden project is caught by the null node that
        // items_answer gave.
        if (project == projects.end() || !answer["data"]["node"].is_object())
            return answer;
        // Not capped as in items_answer, but past the end the page is empty and the loop does not
        // run. Otherwise node k of the page is item from + k, which holds because the lock keeps
        // the items still between the two steps.
        std::size_t from = cursor_index(variables);
        // The same page, each item with only what ProjectDrafts selects.
        for (json& node : answer["data"]["node"]["items"]["nodes"]) {
            const FakeProjectItem& item = project->items.at(from++);
            json content = nullptr;
            if (item.content_type == "DraftIssue")
                content = {{"__typename", "DraftIssue"}, {"body", item.body}};
            else if (!item.content_type.empty())
                content = {{"__typename", item.content_type}};
            node = {{"id", item.id}, {"updatedAt", item.updated_at}, {"content", content}};
        }
        return answer;
    }

    // Matches operationName exactly; the query text is never read. Mutations take their arguments
    // from variables.input, queries from variables directly.
    json answer(const std::string& operation, const json& variables) {
        const json input = variables.value("input", json::object());
        if (operation == "ProjectFields")
            return fields_answer(variables);
        if (operation == "ProjectItems")
            return items_answer(variables);
        if (operation == "ProjectItem")
            return item_answer(variables);
        if (operation == "ProjectDrafts")
            return drafts_answer(variables);
        if (operation == "SetProjectField")
            return project_fake::field_mutation(projects, input, false);
        if (operation == "ClearProjectField")
            return project_fake::field_mutation(projects, input, true);
        if (operation == "AddProjectDraft")
            return project_fake::add_draft(projects, input, drafts_made);
        if (operation == "SetDraftTitle")
            return project_fake::set_draft_title(projects, input);
        return {{"errors", json::array({{{"message", "the fake knows no such operation"}}})}};
    }

    void answer_fault(ProjectFault fault, httplib::Response& res) const {
        switch (fault) {
            case ProjectFault::secondary_limit:
                res.status = 403;
                res.set_header("retry-after", "7");
                res.set_content(json{{"message",
                                      "You have exceeded a secondary rate limit. Please wait a "
                                      "few minutes before you try again."},
                                     {"documentation_url", kDocs}}
                                    .dump(),
                                "application/json");
                return;
            case ProjectFault::unauthorized:
                res.status = 401;
                res.set_content(
                    json{{"message", "Bad credentials"}, {"documentation_url", kDocs}}.dump(),
                    "application/json");
                return;
            // Both look the same to the client; they differ only in whether handle carried out the
            // operation first.
            case ProjectFault::server_error:
            case ProjectFault::lost_answer:
                res.status = 502;
                res.set_content(json{{"message", "Server Error"}}.dump(), "application/json");
                return;
        }
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex);
        if (scopes)
            res.set_header("X-OAuth-Scopes", *scopes);
        const json body = json::parse(req.body, nullptr, false);
        // Recorded before any refusal, so requests() also lists faulted, unauthorised and
        // malformed ones. The reference stays valid because nothing else is appended while the
        // lock is held.
        FakeGraphQLRequest& request = requests.emplace_back();
        if (body.is_object()) {
            request.operation = body.value("operationName", "");
            request.variables = body.value("variables", json::object()).dump();
        }
        // Each request uses up one entry, even an absent one, which leaves request.fault empty and
        // lets the request through. This comes before the token check, so a scripted fault wins
        // over a wrong token.
        if (!faults.empty()) {
            request.fault = faults.front();
            faults.pop_front();
        }
        // The change stays in projects, so a client that blindly repeats AddProjectDraft after the
        // 502 ends up with two drafts. No quota point is taken.
        if (request.fault && *request.fault == ProjectFault::lost_answer && body.is_object()) {
            // GitHub acted; the answer never reaches the client.
            (void)answer(request.operation, body.value("variables", json::object()));
        }
        if (request.fault) {
            server.mark_fault(res, fault_name(*request.fault));
            return answer_fault(*request.fault, res);
        }
        if (req.get_header_value("Authorization") != "Bearer " + token)
            return answer_fault(ProjectFault::unauthorized, res);
        if (req.path != "/graphql" || !body.is_object()) {
            res.status = 400;
            res.set_content(json{{"message", "Problems parsing JSON"}}.dump(), "application/json");
            return;
        }
        // The status is not set, and httplib then sends 200, so the client has to find this
        // refusal in errors[].
        if (remaining <= 0) {
            res.set_header("x-ratelimit-remaining", "0");
            res.set_header("x-ratelimit-reset", std::to_string(reset_at));
            res.set_content(
                json{{"errors", json::array({{{"type", "RATE_LIMITED"},
                                              {"message", "API rate limit exceeded"}}})}}
                    .dump(),
                "application/json");
            return;
        }
        // Taken before answer() runs, so the header and the body's rateLimit report the same
        // number. An unknown operation costs a point as well.
        --remaining;
        const json variables = body.value("variables", json::object());
        res.set_header("x-ratelimit-remaining", std::to_string(remaining));
        res.set_content(answer(request.operation, variables).dump(), "application/json");
    }
};

FakeGitHubProjects::FakeGitHubProjects(std::string token, std::optional<std::string> scopes)
    : state_(std::make_unique<State>(std::move(token), std::move(scopes))) {
    auto server = std::make_unique<httplib::Server>();
    // The pattern matches every path, which lets handle record and refuse misdirected POSTs. The
    // captured pointer stays valid because State sits on the heap behind state_.
    server->Post(".*", [s = state_.get()](const httplib::Request& req, httplib::Response& res) {
        s->handle(req, res);
    });
    state_->server.start(std::move(server));
}

FakeGitHubProjects::~FakeGitHubProjects() {
    // Must come before State is destroyed: projects, faults and requests are declared after
    // server, so they would go first while a handler could still be using them.
    state_->server.stop();
}

bool FakeGitHubProjects::running() const {
    return state_->server.running();
}

std::string FakeGitHubProjects::base_url() const {
    return fmt::format("http://127.0.0.1:{}", state_->server.port());
}

void FakeGitHubProjects::add_project(FakeProject project) {
    if (project.id.empty())
        project.id = fmt::format("PVT_{}_{}", project.owner, project.number);
    // Filled in for every item, whatever its content type, though item_json shows the id for
    // drafts alone: item "I1" gets "DI_I1".
    for (FakeProjectItem& item : project.items) {
        if (item.draft_id.empty())
            item.draft_id = "DI_" + item.id;
    }
    std::lock_guard lock(state_->mutex);
    state_->projects.push_back(std::move(project));
}

// Keeps each updated_at as the caller gave it; unlike a mutation, this does not move it to now.
// Without a matching project the call changes nothing.
void FakeGitHubProjects::set_items(const std::string& owner, std::int32_t number,
                                   std::vector<FakeProjectItem> items) {
    for (FakeProjectItem& item : items) {
        if (item.draft_id.empty())
            item.draft_id = "DI_" + item.id;
    }
    std::lock_guard lock(state_->mutex);
    for (auto& project : state_->projects) {
        // Compares the owner exactly, unlike the queries' same_login, so the spelling given to
        // add_project has to be used.
        if (project.owner == owner && project.number == number)
            project.items = std::move(items);
    }
}

void FakeGitHubProjects::push_fault(ProjectFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back(fault);
}

// On an empty queue, pass_requests(2) and then push_fault(server_error) leave two absent entries
// before the fault, so the third request gets the 502. A count of zero or less adds nothing.
void FakeGitHubProjects::pass_requests(int count) {
    std::lock_guard lock(state_->mutex);
    for (int i = 0; i < count; ++i)
        state_->faults.emplace_back(std::nullopt);
}

// With remaining at 0 or below, the next request that passes the earlier checks is RATE_LIMITED.
// reset_at is only reported: its passing does not refill the quota.
void FakeGitHubProjects::set_rate_limit(int remaining, std::int64_t reset_at) {
    std::lock_guard lock(state_->mutex);
    state_->remaining = remaining;
    state_->reset_at = reset_at;
}

std::vector<FakeGraphQLRequest> FakeGitHubProjects::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<FakeProjectItem> FakeGitHubProjects::items(const std::string& owner,
                                                       std::int32_t number) const {
    // Ignores visible, so a test can read a hidden project too. An empty result means either no
    // items or no such project.
    std::lock_guard lock(state_->mutex);
    for (const auto& project : state_->projects) {
        if (project.owner == owner && project.number == number)
            return project.items;
    }
    return {};
}

}  // namespace harbrook::testing
