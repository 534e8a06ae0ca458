// The client's words for a failed call, and a project read whole through
// any ProjectClient.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "service/sync/project/client.hpp"

namespace harbrook::sync::project {

// The phrases are lower case without a full stop because the overload below sets them inside a
// line: rate_limited with message "m" gives "github project rate limited: m".
std::string_view to_string(ProjectErrorKind kind) {
    switch (kind) {
        case ProjectErrorKind::invalid_options:
            return "invalid options";
        case ProjectErrorKind::transport:
            return "transport failure";
        case ProjectErrorKind::unauthorized:
            return "bad credentials";
        case ProjectErrorKind::forbidden:
            return "forbidden";
        case ProjectErrorKind::not_found:
            return "not found";
        case ProjectErrorKind::rate_limited:
            return "rate limited";
        case ProjectErrorKind::server:
            return "server error";
        case ProjectErrorKind::graphql:
            return "query refused";
        case ProjectErrorKind::bad_response:
            return "bad response";
        case ProjectErrorKind::aborted:
            return "aborted";
    }
    // Reached only by a value outside the enumerators, since each one has its own case above.
    return "unknown";
}

std::string to_string(const ProjectError& error) {
    return fmt::format("github project {}: {}", to_string(error.kind), error.message);
}

// An error from either call is passed on whole and the items gathered so far are dropped, so a
// caller never takes a partial read for the full project.
Result<ProjectRead> read_project(ProjectClient& client, const ProjectRef& ref) {
    ProjectRead read;
    auto project = client.project(ref);
    if (!project)
        return std::unexpected(std::move(project.error()));
    read.project = std::move(*project);
    // No cursor asks for the first page, so items is called at least once and an empty project
    // still counts one page.
    std::optional<std::string> after;
    do {
        auto page = client.items(read.project.id, after);
        if (!page)
            return std::unexpected(std::move(page.error()));
        ++read.pages;
        std::ranges::move(page->items, std::back_inserter(read.items));
        // The cursor drives the loop: with three pages it is set, set, then absent, and the loop
        // ends.
        after = std::move(page->next_cursor);
    } while (after);
    return read;
}

}  // namespace harbrook::sync::project
