// A first pass of the team's GitHub Project: 5,000 items on the fake GitHub
// GraphQL endpoint on 127.0.0.1, every item with every field the sync maps
// (Purpose as a single select, the two prescriptions, Discord, Discord ID,
// Shopify customer, Products).
//
// The fetch half: the project client reading the project's fields and then
// every page of items (read_project: 1 + 50 requests), against the floor of
// the same GraphQL documents (the client's own query text, the same
// variables, page size and cursors) posted through libcurl alone on one
// reused handle, each answer parsed with nlohmann_json and its items walked
// (id, updatedAt, title, every value), the cursor taken from the answer.
// Both reach the same server; the ratio is what the client's pacing,
// checking and decoding onto ProjectItem add to the round trips and the
// parse.
//
// The write half: the same pass's pages, fetched once, handed to
// sync_project by a client that answers from memory, into a new store file
// (the pass's lease, the stamps looked up per page, one write_batch per page
// with the recipients and the pass's cursor, the last page's removals and
// card links). Its floor maps the same items with the product's
// map_recipients and writes the same rows through raw sqlite3 into a file
// the store's migrations made: the same columns (the product lists as JSON
// arrays, a random UUID per recipient), one transaction per page with the
// cursor row, the lookup of each item's recipient a plain program needs,
// and the last page's check for items gone and its link query.
//
//   project_sync_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "bench/ratio_main.hpp"
#include "bench/sqlite_floor.hpp"
#include "bench/store_file.hpp"
#include "bench/store_floor.hpp"
#include "service/api/items/uuid.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/sync/project/client.hpp"
#include "service/sync/project/mapping.hpp"
#include "service/sync/project/query.hpp"
#include "service/sync/project/sync.hpp"
#include "testing/fake_github/fake_github_projects.hpp"

namespace {

using namespace harbrook;
using namespace harbrook::sync::project;

constexpr int kItems = 5'000;
constexpr const char* kToken = "ghp_bench";
constexpr const char* kOwner = "harbrook-team";
constexpr std::int32_t kNumber = 7;

const std::vector<testing::FakeSelectOption> kPurposes = {
    {"PO1", "Glasses", "BLUE"}, {"PO2", "Contacts", "GREEN"}, {"PO3", "Exam", "YELLOW"}};

testing::FakeProjectItem person(int n) {
    testing::FakeProjectItem item;
    item.id = fmt::format("PVTI_bench{:05}", n);
    item.title = fmt::format("Person {}", n);
    item.updated_at = fmt::format("2026-03-01T{:02}:{:02}:{:02}Z", n / 3600, n / 60 % 60, n % 60);
    item.values = {
        {"Title", item.title, 0},
        {"Purpose", kPurposes[static_cast<std::size_t>(n) % kPurposes.size()].name, 0},
        {"Vision Rx OD", fmt::format("-{}.25 SPH", n % 6), 0},
        {"Vision Rx OS", fmt::format("-{}.50 SPH", n % 5), 0},
        {"Discord", fmt::format("person{}", n), 0},
        {"Discord ID", fmt::format("{}", 400'000'000'000'000'000 + n), 0},
        {"Shopify customer", fmt::format("gid://shopify/Customer/{}", 7'000'000 + n), 0},
        {"Products",
         fmt::format("Frame {} <https://bench.myshopify.com/products/frame-{}>; Lens cloth", n % 40,
                     n % 40),
         0}};
    return item;
}

testing::FakeGitHubProjects& server() {
    static testing::FakeGitHubProjects fake{kToken};
    static const bool filled = [] {
        testing::FakeProject project;
        project.owner = kOwner;
        project.number = kNumber;
        project.fields = {
            {"F1", "Title", "TITLE", {}},           {"F2", "Purpose", "SINGLE_SELECT", kPurposes},
            {"F3", "Vision Rx OD", "TEXT", {}},     {"F4", "Vision Rx OS", "TEXT", {}},
            {"F5", "Discord", "TEXT", {}},          {"F6", "Discord ID", "TEXT", {}},
            {"F7", "Shopify customer", "TEXT", {}}, {"F8", "Products", "TEXT", {}}};
        for (int n = 0; n < kItems; ++n)
            project.items.push_back(person(n));
        fake.add_project(std::move(project));
        // A point a query: enough for every repetition, so no pass waits.
        fake.set_rate_limit(1'000'000'000, 1'900'000'000);
        return true;
    }();
    (void)filled;
    return fake;
}

ProjectRef project_ref() {
    return ProjectRef{kOwner, kNumber};
}

std::unique_ptr<ProjectClient> make_client() {
    ClientOptions options;
    options.base_url = server().base_url();
    options.token = kToken;
    return std::move(make_project_client(std::move(options)).value());
}

// ---- The fetch half ---------------------------------------------------------

void fetch_core(benchmark::State& state) {
    auto client = make_client();
    for (auto _ : state) {
        auto read = read_project(*client, project_ref());
        if (!read || read->items.size() != static_cast<std::size_t>(kItems)) {
            state.SkipWithError("the client did not read every item");
            break;
        }
        benchmark::DoNotOptimize(read->items.data());
    }
    // The tally adds up over the client's life: requests a pass.
    state.counters["requests"] =
        benchmark::Counter(client->tally().requests, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * kItems);
}

// One reused libcurl handle posting GraphQL documents to the fake.
class FloorPoster {
  public:
    FloorPoster() : easy_(curl_easy_init()) {
        for (const std::string& header :
             {std::string("Content-Type: application/json"),
              std::string("Accept: application/json"), std::string("User-Agent: harbrook/bench"),
              fmt::format("Authorization: Bearer {}", kToken), std::string("Expect:")}) {
            headers_ = curl_slist_append(headers_, header.c_str());
        }
        url_ = server().base_url() + "/graphql";
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(
            easy_, CURLOPT_WRITEFUNCTION,
            +[](char* data, std::size_t size, std::size_t count, void* out) {
                static_cast<std::string*>(out)->append(data, size * count);
                return size * count;
            });
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &response_);
    }
    FloorPoster(const FloorPoster&) = delete;
    FloorPoster& operator=(const FloorPoster&) = delete;
    ~FloorPoster() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(easy_);
    }

    // The answer's data, or null when the request failed.
    nlohmann::json post(std::string_view operation, std::string_view query,
                        nlohmann::json variables) {
        const std::string body = nlohmann::json{
            {"operationName", operation},
            {"query", query},
            {"variables",
             std::move(variables)}}.dump();
        response_.clear();
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        long status = 0;
        if (curl_easy_perform(easy_) != CURLE_OK ||
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
            return nullptr;
        auto parsed = nlohmann::json::parse(response_, nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("data"))
            return nullptr;
        return std::move(parsed["data"]);
    }

  private:
    CURL* easy_;
    curl_slist* headers_ = nullptr;
    std::string url_;
    std::string response_;
};

// The fields once, then every page by the cursor each answer gives; the
// number of items walked, or -1.
std::int64_t floor_read(FloorPoster& poster) {
    const auto fields =
        poster.post("ProjectFields", fields_query(), {{"owner", kOwner}, {"number", kNumber}});
    if (fields.is_null())
        return -1;
    const std::string project_id = fields["repositoryOwner"]["projectV2"]["id"].get<std::string>();
    std::int64_t items = 0;
    std::size_t bytes = 0;
    nlohmann::json after = nullptr;
    for (;;) {
        const auto data =
            poster.post("ProjectItems", items_query(),
                        {{"project", project_id}, {"first", kItemsPerPage}, {"after", after}});
        if (data.is_null())
            return -1;
        const auto& connection = data["node"]["items"];
        for (const auto& node : connection["nodes"]) {
            bytes += node["id"].get_ref<const std::string&>().size() +
                     node["updatedAt"].get_ref<const std::string&>().size() +
                     node["content"]["title"].get_ref<const std::string&>().size();
            for (const auto& value : node["fieldValues"]["nodes"]) {
                bytes += value["field"]["name"].get_ref<const std::string&>().size();
                for (const char* member : {"text", "name", "date"}) {
                    if (const auto found = value.find(member); found != value.end())
                        bytes += found->get_ref<const std::string&>().size();
                }
            }
            ++items;
        }
        if (!connection["pageInfo"]["hasNextPage"].get<bool>())
            break;
        after = connection["pageInfo"]["endCursor"];
    }
    benchmark::DoNotOptimize(bytes);
    return items;
}

void fetch_floor(benchmark::State& state) {
    (void)server();
    FloorPoster poster;
    for (auto _ : state) {
        if (floor_read(poster) != kItems) {
            state.SkipWithError("the floor did not read every item");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// ---- The write half ---------------------------------------------------------

struct Fetched {
    Project project;
    std::vector<ItemPage> pages;
};

// The pass's answers, read once from the fake by the product's client.
const Fetched& fetched() {
    static const Fetched answers = [] {
        Fetched out;
        auto client = make_client();
        auto project = client->project(project_ref());
        if (!project)
            std::abort();
        out.project = std::move(*project);
        std::optional<std::string> after;
        do {
            auto page = client->items(out.project.id, after);
            if (!page)
                std::abort();
            after = page->next_cursor;
            out.pages.push_back(std::move(*page));
        } while (after);
        return out;
    }();
    return answers;
}

// Answers a pass from fetched(): the project, then its pages by cursor. The
// write-back's calls are not made by a pass.
class FetchedProject final : public ProjectClient {
  public:
    Result<Project> project(const ProjectRef&) override { return fetched().project; }
    Result<ItemPage> items(const std::string&, const std::optional<std::string>& after) override {
        const auto& pages = fetched().pages;
        std::size_t next = 0;
        if (after) {
            while (next < pages.size() && pages[next].next_cursor != after)
                ++next;
            ++next;
        }
        if (next >= pages.size())
            return std::unexpected(ProjectError{ProjectErrorKind::graphql, 200, "no such cursor"});
        ++tally_.requests;
        return pages[next];
    }
    const ClientTally& tally() const override { return tally_; }
    Result<std::optional<ItemState>> item(const std::string&) override { return unused(); }
    Result<DraftPage> drafts(const std::string&, const std::optional<std::string>&) override {
        return unused();
    }
    Result<ItemStamp> set_field(const std::string&, const std::string&, const std::string&,
                                const FieldInput&) override {
        return unused();
    }
    Result<ItemStamp> clear_field(const std::string&, const std::string&,
                                  const std::string&) override {
        return unused();
    }
    Result<ItemStamp> add_draft(const std::string&, const std::string&,
                                const std::string&) override {
        return unused();
    }
    Result<void> set_draft_title(const std::string&, const std::string&) override {
        return unused();
    }

  private:
    static std::unexpected<ProjectError> unused() {
        return std::unexpected(ProjectError{ProjectErrorKind::invalid_options, 0, "not a pass's"});
    }
    ClientTally tally_;
};

std::filesystem::path folder() {
    return std::filesystem::temp_directory_path() /
           fmt::format("harbrook-project-bench-{}", ::getpid());
}

void write_core(benchmark::State& state) {
    (void)fetched();
    SyncOptions options;
    options.project = project_ref();
    for (auto _ : state) {
        state.PauseTiming();
        auto store = db::sqlite::open_file(bench::fresh_store_file(folder()));
        if (!store) {
            state.SkipWithError("the store did not open");
            break;
        }
        FetchedProject client;
        state.ResumeTiming();
        auto summary = sync_project(*store, client, options);
        if (!summary || summary->recipients_created != kItems) {
            state.SkipWithError("the pass did not write every recipient");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

std::string json_list(const std::vector<std::string>& list) {
    return nlohmann::json(list).dump();
}

void write_floor(benchmark::State& state) {
    const auto& answers = fetched();
    const std::string key = project_ref().to_string();
    for (auto _ : state) {
        state.PauseTiming();
        const auto path = bench::fresh_store_file(folder());
        sqlite3* db = bench::open_floor_file(path.c_str());
        state.ResumeTiming();
        {
            bench::Prepared find(db,
                                 "SELECT recipient_id, project_updated_at, removed_at FROM "
                                 "recipients WHERE github_item_id = ?1 ORDER BY recipient_id "
                                 "LIMIT 1");
            bench::Prepared insert(
                db,
                "INSERT INTO recipients (recipient_id, github_item_id, name, project_updated_at, "
                "shopify_customer_id, discord_username, discord_user_id, purpose, purpose_color, "
                "vision_rx_od, vision_rx_os, product_names, product_shopify_urls, version) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 1)");
            bench::Prepared cursor(
                db,
                "INSERT INTO project_sync (project, project_id, pass_started_at, pass_cursor, "
                "last_good_sync_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (project) DO UPDATE "
                "SET project_id = excluded.project_id, pass_started_at = "
                "excluded.pass_started_at, pass_cursor = excluded.pass_cursor, "
                "last_good_sync_at = excluded.last_good_sync_at");
            bench::Prepared present(db,
                                    "SELECT github_item_id FROM recipients WHERE github_item_id "
                                    "IS NOT NULL AND removed_at IS NULL");
            bench::Prepared linkable(
                db,
                "SELECT c.card_id FROM cards c WHERE c.recipient_id IS NULL AND "
                "c.shopify_customer_id IS NOT NULL AND EXISTS (SELECT 1 FROM recipients r "
                "WHERE r.shopify_customer_id IN (c.shopify_customer_id, "
                "'gid://shopify/Customer/' || c.shopify_customer_id))");
            const std::string started = bench::format_now_floor();
            std::int64_t written = 0;
            std::unordered_set<std::string> seen;
            for (const ItemPage& page : answers.pages) {
                const auto mapping = map_recipients(answers.project, page.items);
                bench::exec(db, "BEGIN IMMEDIATE");
                for (const MappedRecipient& r : mapping.recipients) {
                    seen.insert(r.github_item_id);
                    bench::bind_text(find, 1, r.github_item_id);
                    if (sqlite3_step(find) == SQLITE_ROW)
                        std::abort();  // a first pass finds no recipient
                    sqlite3_reset(find);
                    const auto id = api::items::new_uuid_v4();
                    if (!id)
                        std::abort();
                    const std::string names = json_list(r.product_names);
                    const std::string urls = json_list(r.product_shopify_urls);
                    bench::bind_text(insert, 1, *id);
                    bench::bind_text(insert, 2, r.github_item_id);
                    bench::bind_text(insert, 3, r.name);
                    bench::bind_text(insert, 4, r.updated_at);
                    bench::bind_optional_text(insert, 5, r.shopify_customer_id);
                    bench::bind_optional_text(insert, 6, r.discord_username);
                    bench::bind_optional_text(insert, 7, r.discord_user_id);
                    bench::bind_optional_text(insert, 8, r.purpose);
                    bench::bind_optional_text(insert, 9, r.purpose_color);
                    bench::bind_optional_text(insert, 10, r.vision_rx_od);
                    bench::bind_optional_text(insert, 11, r.vision_rx_os);
                    bench::bind_text(insert, 12, names);
                    bench::bind_text(insert, 13, urls);
                    insert.run();
                    ++written;
                }
                bench::bind_text(cursor, 1, key);
                bench::bind_text(cursor, 2, answers.project.id);
                if (page.next_cursor) {
                    bench::bind_text(cursor, 3, started);
                    bench::bind_text(cursor, 4, *page.next_cursor);
                } else {
                    // The last page: the items no longer in the project
                    // (none on a first pass), the cards of the recipients'
                    // customers (none in a new file), the pass recorded as
                    // done.
                    while (sqlite3_step(present) == SQLITE_ROW) {
                        if (!seen.contains(bench::column_string(present, 0)))
                            std::abort();
                    }
                    sqlite3_reset(present);
                    while (sqlite3_step(linkable) == SQLITE_ROW) {
                    }
                    sqlite3_reset(linkable);
                    bench::bind_text(cursor, 5, started);
                }
                cursor.run();
                bench::exec(db, "COMMIT");
            }
            if (written != kItems)
                std::abort();
        }
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(fetch_core)->Name("project_first_pass_fetch/core/5000")->Unit(benchmark::kMillisecond);
BENCHMARK(fetch_floor)->Name("project_first_pass_fetch/floor/5000")->Unit(benchmark::kMillisecond);
BENCHMARK(write_core)->Name("project_first_pass_write/core/5000")->Unit(benchmark::kMillisecond);
BENCHMARK(write_floor)->Name("project_first_pass_write/floor/5000")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return harbrook::bench::ratio_main(argc, argv, folder());
}
