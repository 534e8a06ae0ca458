// What a token's scopes say about reading projects. A classic token's
// scopes come in "X-OAuth-Scopes" on any GitHub answer; a fine-grained
// token's answers carry none, so for it nothing can be said. Pure;
// thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace harbrook::sync::project {

enum class ProjectAccess {
    granted,  // "read:project" or "project"
    missing,  // scopes reported, neither of those among them
    unknown,  // no scopes reported (a fine-grained token)
};

[[nodiscard]] std::string_view to_string(ProjectAccess access);

// `scopes` as the header listed them; absent when the answer had no
// "X-OAuth-Scopes" header.
[[nodiscard]] ProjectAccess project_access(std::optional<std::span<const std::string>> scopes);

}  // namespace harbrook::sync::project
