/*
 * Exercises how a default-constructed Repository lists its recipient ids, once after three upserts
 * and once after none. Each check builds its own repository, so neither depends on the other
 * having run.
 */
#include "service/db/repository/tests.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "service/db/repository/repository.hpp"

namespace harbrook::db::repository::tests {
namespace {

Recipient recipient(std::string id) {
    Recipient r;
    r.id = std::move(id);
    return r;
}

}  // namespace

void load_all_recipient_ids_returns_all_keys() {
    Repository repo;
    for (const char* id : {"r1", "r2", "r3"}) {
        selfcheck::expect_ok(repo.upsert_recipient(recipient(id), 0), "upsert recipient");
    }
    std::vector<std::string> ids = repo.load_all_recipient_ids();
    // Sorted first, so the check does not depend on the order in which the ids come back.
    std::sort(ids.begin(), ids.end());
    selfcheck::check_eq(ids, std::vector<std::string>{"r1", "r2", "r3"});
}

void load_all_recipient_ids_returns_empty_when_no_recipients() {
    const Repository repo;
    selfcheck::check(repo.load_all_recipient_ids().empty(), "ids.is_empty()");
}

}  // namespace harbrook::db::repository::tests
