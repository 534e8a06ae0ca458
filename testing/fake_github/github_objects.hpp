// GitHub's objects as its REST API writes them (a user, a repository, an
// issue, a comment, an error), with every member GitHub's published
// description requires, so that the fake's answers have the service's shape
// (the contract suite, tests/contract/, holds them to it). The URLs inside
// point at the fake itself.
//
// Plain functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "testing/fake_github/fake_github.hpp"

namespace harbrook::testing::github_objects {

// Where the objects live: the fake's base URL and its repository.
struct Site {
    std::string base_url;  // "http://127.0.0.1:PORT"
    std::string owner;
    std::string name;
};

// GET /user's answer: the token's own user, with its private counts.
[[nodiscard]] nlohmann::json authenticated_user(const Site& site, std::string_view login,
                                                std::int64_t now);
// GET /repos/{owner}/{repo}'s answer.
[[nodiscard]] nlohmann::json repository(const Site& site, std::int64_t open_issues,
                                        std::int64_t now);
[[nodiscard]] nlohmann::json issue(const Site& site, const FakeIssue& issue);
[[nodiscard]] nlohmann::json comment(const Site& site, std::int64_t issue_number,
                                     const FakeComment& comment);
// An error's body: GitHub's message and where its documentation lies (a
// 422's "errors" are the caller's).
[[nodiscard]] nlohmann::json error(std::string_view message);

}  // namespace harbrook::testing::github_objects
