// Delivering edits: the flusher (pacing off) updating N issues on the fake
// GitHub, against the floor of the same N PATCH requests with the same
// bodies through libcurl alone on one reused handle. Both reach the same
// server on 127.0.0.1; the ratio is what the flusher's reading, rendering
// and committing adds to the HTTP round trips.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bench/ratio_main.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/sync/github/flusher.hpp"
#include "service/sync/github/render.hpp"
#include "testing/fake_github/fake_github.hpp"

namespace {

using namespace harbrook;
using namespace harbrook::sync::github;

// The benchmark names registered at the end repeat this number as text, so change them together.
constexpr int kEdits = 50;
// The floor's Authorization header spells this value out again, so a new value has to go in both
// places.
constexpr const char* kToken = "bench-token";

// Members are initialised in the order they stand, and that order matters: the client reads the
// server's base URL, and the flusher takes the store and the client. Destruction runs the other
// way, so the flusher goes first.
struct Setup {
    testing::FakeGitHub server{[] {
        testing::FakeGitHubOptions options;
        options.token = kToken;
        return options;
    }()};
    db::sqlite::SqliteStore store = db::sqlite::open_app_in_memory().value();
    std::unique_ptr<GitHubClient> client = [this] {
        ClientOptions options;
        options.base_url = server.base_url();
        options.token = kToken;
        return std::move(make_github_client(options).value());
    }();
    // The floor writes this owner and name into its URLs by hand; the two have to agree, or its
    // requests miss the issues created here.
    PendingEditFlusher flusher{store, *client, Repository{"harbrook", "mirror"},
                               FlusherOptions{.pacing = false}};

    std::string id(int i) const { return fmt::format("P-{:03}", i); }

    // Every product saved and its issue created, so each later edit is one PATCH.
    bool prepare() {
        // The products go in before the edits, because each edit names its product by id alone.
        for (int i = 0; i < kEdits; ++i) {
            if (!store.upsert_product(
                    {id(i), fmt::format("Thing {}", i), std::nullopt, std::nullopt, std::nullopt}))
                return false;
        }
        enqueue_all();
        // A single run must deliver the whole queue; a partial delivery counts as a failed setup,
        // since the floor needs an issue number on every product.
        return flusher.run_once().delivered == kEdits;
    }
    void enqueue_all() {
        // A failed enqueue is not reported here; it shows up in the callers, which compare the
        // delivered count with kEdits.
        for (int i = 0; i < kEdits; ++i)
            (void)store.enqueue_pending_edit("product", id(i), "SaveProduct", "{}");
    }
};

void flush_core(benchmark::State& state) {
    Setup setup;
    if (!setup.prepare()) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        // Each run uses up the queued edits, so every iteration needs new ones; queueing them
        // stays off the clock.
        state.PauseTiming();
        setup.enqueue_all();
        state.ResumeTiming();
        const FlushSummary summary = setup.flusher.run_once();
        if (summary.delivered != kEdits) {
            state.SkipWithError("not every edit was delivered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kEdits);
}

void flush_floor(benchmark::State& state) {
    Setup setup;
    if (!setup.prepare()) {
        state.SkipWithError("setup failed");
        return;
    }
    struct Request {
        std::string url;
        std::string body;
    };
    std::vector<Request> requests;
    // Read only after prepare(), when the products carry the issue numbers dereferenced below.
    // Issue 7, for example, becomes a URL ending in /repos/harbrook/mirror/issues/7. Rendering
    // here, ahead of the loop, keeps it out of the floor's time.
    const auto products = setup.store.read_all_products().value();
    for (const auto& product : products) {
        const IssueContent content = render_product(product);
        requests.push_back(
            {fmt::format("{}/repos/harbrook/mirror/issues/{}", setup.server.base_url(),
                         *product.github_issue_number),
             nlohmann::json{
                 {"title", content.title}, {"body", content.body}, {"labels", content.labels}}
                 .dump()});
    }
    // One handle for all requests lets libcurl keep the connection open between them.
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const char* header :
         {"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28",
          "User-Agent: harbrook/bench", "Authorization: Bearer bench-token",
          "Content-Type: application/json", "Expect:"}) {
        // Append returns the head of the list. The bare "Expect:" stops libcurl from adding its
        // own Expect header to a request.
        headers = curl_slist_append(headers, header);
    }
    std::string response;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // Setting POSTFIELDS selects POST; this replaces the verb and keeps the body.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
    // The plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning less than it was given would abort the transfer.
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION,
        +[](char* data, std::size_t size, std::size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
    for (auto _ : state) {
        for (const Request& request : requests) {
            response.clear();
            curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
            // libcurl keeps this pointer without copying the bytes, so the body must outlive the
            // transfer; the requests vector holds it throughout.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            long status = 0;
            // An HTTP error status is still a successful transfer to libcurl, so the status needs
            // its own check.
            if (curl_easy_perform(easy) != CURLE_OK ||
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
                status != 200) {
                state.SkipWithError("a request failed");
                break;
            }
            benchmark::DoNotOptimize(response);
        }
    }
    state.SetItemsProcessed(state.iterations() * kEdits);
    // The handle refers to this list and does not own it, so it is freed only after the last
    // request.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

BENCHMARK(flush_core)->Name("flush_updates/core/50")->Unit(benchmark::kMillisecond);
BENCHMARK(flush_floor)->Name("flush_updates/floor/50")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return harbrook::bench::ratio_main(argc, argv);
}
