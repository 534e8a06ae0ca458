// The words of a GitHubError: its kind, the line for people and the form a
// failing check prints.
#include <fmt/format.h>

#include "service/sync/github/client.hpp"

namespace harbrook::sync::github {

// Returns views of string literals, so the result stays valid for the life of the program. With no
// default case, compilers that check enum switches can point out a kind added without its words.
std::string_view to_string(GitHubErrorKind kind) {
    switch (kind) {
        case GitHubErrorKind::invalid_options:
            return "invalid options";
        case GitHubErrorKind::transport:
            return "transport failure";
        case GitHubErrorKind::unauthorized:
            return "bad credentials";
        case GitHubErrorKind::forbidden:
            return "forbidden";
        case GitHubErrorKind::not_found:
            return "not found";
        case GitHubErrorKind::moved:
            return "moved";
        case GitHubErrorKind::gone:
            return "gone";
        case GitHubErrorKind::rate_limited:
            return "rate limited";
        case GitHubErrorKind::rejected:
            return "rejected";
        case GitHubErrorKind::server:
            return "server error";
        case GitHubErrorKind::unexpected_status:
            return "unexpected status";
        case GitHubErrorKind::bad_response:
            return "bad response";
        case GitHubErrorKind::aborted:
            return "aborted";
    }
    // Reached only by a value outside the cases above; without it such a value would run off the
    // end, which is undefined.
    return "unknown";
}

// The mirror puts this text into stop messages and the refusals it stores. Kind not_found with
// message "no issue" gives "github not found: no issue".
std::string to_string(const GitHubError& error) {
    return fmt::format("github {}: {}", to_string(error.kind), error.message);
}

std::string diagnostic(const GitHubError& error) {
    // The doubled brace prints one, left open until the return; {:?} quotes and escapes the
    // message, so a newline in it shows as \n.
    std::string text = fmt::format("GitHubError{{kind: {}, status: {}, message: {:?}",
                                   to_string(error.kind), error.status, error.message);
    if (error.retry_after)
        text += fmt::format(", retry_after: {}s", error.retry_after->count());
    // Printed as the raw number, which rate_limit_pause reads as seconds since the epoch.
    if (error.reset_at)
        text += fmt::format(", reset_at: {}", *error.reset_at);
    if (error.location)
        text += fmt::format(", location: {:?}", *error.location);
    return text + "}";
}

}  // namespace harbrook::sync::github
