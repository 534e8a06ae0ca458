// The fake GitHub GraphQL endpoint's write-back side, for
// fake_github_projects.cpp: the mutations' effect on the fake's projects
// and their answers, shaped as GitHub documents them (an unknown node is
// NOT_FOUND in `errors[]` with status 200; each change moves the item's
// updatedAt to now). Free functions over the projects; the caller holds
// the fake's lock.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_github/fake_github_projects.hpp"

namespace harbrook::testing::project_fake {

// `errors[]` of one NOT_FOUND entry.
[[nodiscard]] nlohmann::json not_found(std::string message, nlohmann::json path);
// The whole answer for a node id nothing holds: data.<root> null.
[[nodiscard]] nlohmann::json no_node(const std::string& id, const char* root);
// Now, as GitHub writes an updatedAt.
[[nodiscard]] std::string now_text();
// The item with the node id `id`, in whichever visible project holds it.
[[nodiscard]] std::pair<FakeProject*, FakeProjectItem*> find_item(
    std::vector<FakeProject>& projects, const std::string& id);

// updateProjectV2ItemFieldValue (`clear`: clearProjectV2ItemFieldValue).
[[nodiscard]] nlohmann::json field_mutation(std::vector<FakeProject>& projects,
                                            const nlohmann::json& input, bool clear);
// addProjectV2DraftIssue; `drafts_made` numbers the new item's ids.
[[nodiscard]] nlohmann::json add_draft(std::vector<FakeProject>& projects,
                                       const nlohmann::json& input, int& drafts_made);
// updateProjectV2DraftIssue.
[[nodiscard]] nlohmann::json set_draft_title(std::vector<FakeProject>& projects,
                                             const nlohmann::json& input);

}  // namespace harbrook::testing::project_fake
