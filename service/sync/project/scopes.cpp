// The scopes that let a classic token read projects.
#include "service/sync/project/scopes.hpp"

#include <algorithm>

namespace harbrook::sync::project {

std::string_view to_string(ProjectAccess access) {
    switch (access) {
        case ProjectAccess::granted:
            return "yes";
        case ProjectAccess::missing:
            return "no (add the read:project scope)";
        case ProjectAccess::unknown:
            return "unknown (a fine-grained token reports no scopes)";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new one is not handled.
    return "unknown";
}

// An empty list differs from an absent one: it means the token reported no scopes it holds, so the
// answer is missing, not unknown.
ProjectAccess project_access(std::optional<std::span<const std::string>> scopes) {
    if (!scopes)
        return ProjectAccess::unknown;
    const bool granted = std::ranges::any_of(*scopes, [](const std::string& scope) {
        return scope == "read:project" || scope == "project";
    });
    return granted ? ProjectAccess::granted : ProjectAccess::missing;
}

}  // namespace harbrook::sync::project
