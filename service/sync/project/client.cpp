// The project client: each GraphQL operation sent until answered, paced by
// the rate limit GitHub reports in every answer and by its secondary limits.
// The documents are in query.hpp, the reading of answers in decode.hpp.
#include "service/sync/project/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "service/net/http/retry_after.hpp"
#include "service/net/http/token_transport.hpp"
#include "service/platform/sleep.hpp"
#include "service/security/redact.hpp"
#include "service/security/secure_wipe.hpp"
#include "service/sync/project/query.hpp"
#include "service/text/ascii.hpp"
#include "service/text/utf8.hpp"

namespace harbrook::sync::project {
namespace {

using nlohmann::json;
namespace http = net::http;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Applied by server_words() to the redacted text before it is quoted, so the escapes that quoting
// adds can make the final message longer than this.
constexpr std::size_t kServerMessageLimit = 400;
// Limited answers in a row before a call gives up: far more than GitHub
// asks of a client that waits as told.
constexpr int kMaxLimitWaits = 10;
// A limit's wait when GitHub names no time (its advice: at least a minute),
// and the longest wait taken: the primary limit resets within an hour.
constexpr seconds kDefaultLimitWait{60};
// Also caps what a header asks for: bounded() turns a wait of 7200 s into 3600 s.
constexpr seconds kMaxLimitWait{3600};
// Added to a wait until resetAt: GitHub's clock and ours may differ a little.
constexpr seconds kResetMargin{1};

// A status of 0 means the HTTP status is not what explains the failure: aborts, transport errors,
// bad options and unreadable answers pass 0, and bad_response() puts an odd status in the text
// instead.
ProjectError error_of(ProjectErrorKind kind, int status, std::string message) {
    return ProjectError{kind, status, std::move(message)};
}

// Clamps at both ends: a reset already past gives a negative wait, which becomes 0 (-4 s is no
// wait at all), and anything above an hour becomes an hour.
milliseconds bounded(seconds wait) {
    return std::clamp<milliseconds>(wait, milliseconds(0), kMaxLimitWait);
}

// Every public operation goes through execute(), by way of page() for listings and mutate_item()
// for writes that return an item stamp. Reads are retried; the mutations pass `once`. The tally is
// shared by all calls and no lock guards it, so a client serves one call at a time.
class GraphQLProjectClient final : public ProjectClient {
  public:
    // The members are initialised in the order they are declared, not the order written here:
    // `api_` must stay declared before `options_`, so that it takes the token before the rest of
    // the options is moved away.
    GraphQLProjectClient(std::unique_ptr<http::Transport> transport, std::string url,
                         ClientOptions options)
        : api_(std::move(transport), std::move(options.token), "Authorization", "Bearer "),
          url_(std::move(url)),
          options_(std::move(options)) {
        security::secure_wipe(options.token);  // a short token's bytes stay in a moved-from string
    }

    // The not-found message serves two cases: execute() returns it when the answer's errors say
    // so, and this method returns it when the answer is well formed but holds no project.
    Result<Project> project(const ProjectRef& ref) override {
        const std::string not_found = fmt::format(
            "project {} not found: the owner has no project {}, or the token cannot see it (a "
            "classic token needs the read:project scope; a fine-grained one read access to the "
            "owner's projects)",
            ref.to_string(), ref.number);
        auto data = execute("ProjectFields", fields_query(),
                            json{{"owner", ref.owner}, {"number", ref.number}}, not_found);
        if (!data)
            return std::unexpected(std::move(data.error()));
        // Two layers to unwrap: the outer one fails when the answer cannot be read, the inner one
        // is empty when it was read and names no project.
        auto read = project_of(*data);
        if (!read)
            return std::unexpected(bad_response("ProjectFields", read.error()));
        if (!*read)
            return std::unexpected(error_of(ProjectErrorKind::not_found, 200, not_found));
        return std::move(**read);
    }

    Result<ItemPage> items(const std::string& project_id,
                           const std::optional<std::string>& after) override {
        return page("ProjectItems", items_query(), project_id, after, item_page_of);
    }

    const ClientTally& tally() const override { return tally_; }

    // An item that is gone is an answer here, not a failure: not_found becomes an empty optional,
    // while every other error is passed on. Callers can therefore tell a deleted item from one
    // that could not be read.
    Result<std::optional<ItemState>> item(const std::string& item_id) override {
        auto data = execute("ProjectItem", item_query(), json{{"item", item_id}},
                            fmt::format("project item {} is no longer there", item_id));
        if (!data) {
            if (data.error().kind == ProjectErrorKind::not_found)
                return std::nullopt;
            return std::unexpected(std::move(data.error()));
        }
        auto state = item_state_of(*data);
        if (!state)
            return std::unexpected(bad_response("ProjectItem", state.error()));
        return std::move(*state);
    }

    Result<DraftPage> drafts(const std::string& project_id,
                             const std::optional<std::string>& after) override {
        return page("ProjectDrafts", drafts_query(), project_id, after, draft_page_of);
    }

    Result<ItemStamp> set_field(const std::string& project_id, const std::string& item_id,
                                const std::string& field_id, const FieldInput& value) override {
        return mutate_item("SetProjectField", set_field_mutation(),
                           json{{"projectId", project_id},
                                {"itemId", item_id},
                                {"fieldId", field_id},
                                {"value", field_value_input(value)}},
                           "updateProjectV2ItemFieldValue", "projectV2Item", item_id);
    }

    // Clearing is an operation of its own, with its own document and payload name; its input is
    // that of set_field() without the value.
    Result<ItemStamp> clear_field(const std::string& project_id, const std::string& item_id,
                                  const std::string& field_id) override {
        return mutate_item(
            "ClearProjectField", clear_field_mutation(),
            json{{"projectId", project_id}, {"itemId", item_id}, {"fieldId", field_id}},
            "clearProjectV2ItemFieldValue", "projectV2Item", item_id);
    }

    Result<ItemStamp> add_draft(const std::string& project_id, const std::string& title,
                                const std::string& body) override {
        // There is no item id yet, so the project's id stands in the "no longer there" message.
        // The new item sits under "projectItem" in this payload, not "projectV2Item" as in the
        // field mutations.
        return mutate_item("AddProjectDraft", add_draft_mutation(),
                           json{{"projectId", project_id}, {"title", title}, {"body", body}},
                           "addProjectV2DraftIssue", "projectItem", project_id);
    }

    Result<void> set_draft_title(const std::string& draft_id, const std::string& title) override {
        // Calls execute() directly because no item stamp is read from the answer: any answer with
        // data and no errors counts as success. The "input" wrapper that mutate_item() would add
        // is written out here.
        auto data = execute("SetDraftTitle", set_draft_title_mutation(),
                            json{{"input", {{"draftIssueId", draft_id}, {"title", title}}}},
                            fmt::format("draft issue {} is no longer there", draft_id),
                            /*once=*/true);
        if (!data)
            return std::unexpected(std::move(data.error()));
        return {};
    }

  private:
    // A page of the project's items (kItemsPerPage) after `after`, read by
    // `decode`.
    template <class Decode>
    auto page(std::string_view operation, std::string_view document, const std::string& project_id,
              const std::optional<std::string>& after, Decode decode)
        -> Result<typename std::invoke_result_t<Decode, const json&>::value_type> {
        // The first page is asked for with an explicit null cursor; later ones pass the cursor the
        // caller kept from the page before. This method fetches one page and does not loop.
        auto data = execute(operation, document,
                            json{{"project", project_id},
                                 {"first", kItemsPerPage},
                                 {"after", after ? json(*after) : json(nullptr)}},
                            fmt::format("project {} is no longer there", project_id));
        if (!data)
            return std::unexpected(std::move(data.error()));
        auto read = decode(*data);
        if (!read)
            return std::unexpected(bad_response(operation, read.error()));
        return std::move(*read);
    }

    // `root` names the mutation's payload in the answer and `member` the item inside it, both for
    // item_stamp_of(). `target` is used only in the error message.
    Result<ItemStamp> mutate_item(std::string_view operation, std::string_view document, json input,
                                  const char* root, const char* member, const std::string& target) {
        // Sent with `once`: after a lost connection or a 5xx the write may already have taken
        // effect, and sending it again could, for add_draft(), create a second draft. The caller
        // gets the error and must find out what happened.
        auto data = execute(operation, document, json{{"input", std::move(input)}},
                            fmt::format("{} is no longer there", target), /*once=*/true);
        if (!data)
            return std::unexpected(std::move(data.error()));
        auto stamp = item_stamp_of(*data, root, member);
        if (!stamp)
            return std::unexpected(bad_response(operation, stamp.error()));
        return std::move(*stamp);
    }

    bool aborted() const {
        return options_.abort != nullptr && options_.abort->load(std::memory_order_relaxed);
    }

    void sleep(milliseconds duration) {
        // An injected sleep replaces the real one entirely, so noticing the abort flag during the
        // wait is then up to it. The default sleeps in slices of 100 ms and is handed the flag.
        if (options_.sleep) {
            options_.sleep(duration);
            return;
        }
        platform::sleep_in_slices(platform::SteadyClock::now() + duration, options_.abort,
                                  milliseconds(100));
    }

    utc::UtcTime now() const { return options_.now ? options_.now() : utc::utc_now(); }

    // The wait until `reset_at` by our clock, bounded.
    milliseconds until(utc::UtcTime reset_at) const {
        // With a reset at second 1000 and our clock at 970 the wait is 31 s; at 1005 the sum is -4
        // s, which bounded() makes 0.
        return bounded(seconds(reset_at.seconds - now().seconds) + kResetMargin);
    }

    // The reason may quote parts of the answer, so the whole message is redacted, not just the
    // fixed text.
    ProjectError bad_response(std::string_view operation, std::string_view why) const {
        return error_of(
            ProjectErrorKind::bad_response, 0,
            api_.redact(fmt::format("github sent an unexpected answer to {}: {}", operation, why)));
    }

    // Returns either nothing or a ready suffix that starts with a colon, so callers append it
    // without checking. Redaction comes before clipping: a token cut in two by the limit would no
    // longer match and its first part would stay in the message.
    std::string server_words(std::string words) const {
        if (words.empty())
            return {};
        return fmt::format(": {:?}",
                           text::clip_utf8(api_.redact(std::move(words)), kServerMessageLimit));
    }

    // The wait a limited answer (403/429, or 200 with RATE_LIMITED) asks
    // for: retry-after, else x-ratelimit-reset, else the last resetAt when
    // nothing remained, else a minute.
    milliseconds limit_wait(const http::Response& response) const {
        // The order matters: what this answer says comes before the tally, which may date from an
        // earlier answer.
        if (const auto after = http::retry_after_seconds(response))
            return bounded(seconds(*after));
        if (const auto reset =
                response.header("x-ratelimit-reset").and_then([](std::string_view v) {
                    return text::parse_int64(v);
                }))
            return until(utc::UtcTime{*reset, 0});
        if (tally_.rate_limit && tally_.rate_limit->remaining <= 0)
            return until(tally_.rate_limit->reset_at);
        return kDefaultLimitWait;
    }

    // One operation until answered with data. Limits are waited out (up to
    // kMaxLimitWaits in a row); 5xx and lost connections retried with
    // back-off up to max_retries, unless `once` (a mutation GitHub may have
    // acted on). `not_found` is the message of an answer whose errors say
    // NOT_FOUND.
    Result<json> execute(std::string_view operation, std::string_view query, const json& variables,
                         const std::string& not_found, bool once = false) {
        // Built once, so each try sends the same bytes.
        const std::string body =
            json{{"operationName", operation}, {"query", query}, {"variables", variables}}.dump();
        // Both counters span the whole call and are not reset between tries, so a mix of server
        // errors and limits still ends.
        int retries = 0;
        int limited = 0;
        // The wait doubles each time: with max_retries at 3 the waits are 1 s, 2 s and 4 s, and
        // the fourth failure is returned to the caller.
        const auto retry = [&] {
            if (once || retries >= options_.max_retries)
                return false;
            sleep(milliseconds(1000 << retries));
            ++retries;
            return true;
        };
        // The first ten limited answers are waited out and the eleventh gives up. `once` plays no
        // part here, so mutations are also sent again after a limit.
        const auto wait_limit = [&](milliseconds wait) {
            if (++limited > kMaxLimitWaits)
                return false;
            ++tally_.limit_waits;
            sleep(wait);
            return true;
        };
        for (;;) {
            // Checked on every pass, so a retry or limit wait that was cut short by the flag ends
            // here instead of sending another request.
            if (aborted())
                return std::unexpected(
                    error_of(ProjectErrorKind::aborted, 0, fmt::format("{} aborted", operation)));
            // The next request would cost more than remains: wait for the reset.
            if (const auto& limit = tally_.rate_limit; limit && limit->remaining < limit->cost) {
                // The last answer's cost is the estimate for the next request: with 3 left and a
                // cost of 5 it waits, with 5 left it sends. This wait does not count towards
                // kMaxLimitWaits.
                ++tally_.limit_waits;
                sleep(until(limit->reset_at));
                // The old numbers no longer hold after the reset; if kept, they would trigger this
                // wait again. The next answer with a rate limit fills them in.
                tally_.rate_limit.reset();
            }
            // Counted before sending, so retries and requests that fail are included.
            ++tally_.requests;
            auto response = send(body);
            if (!response) {
                if (response.error().kind == ProjectErrorKind::transport && retry())
                    continue;
                return std::unexpected(std::move(response.error()));
            }
            const int status = response->status;
            // Parsing without exceptions: a body that is not JSON, such as a proxy's HTML page,
            // gives a discarded value, which fails the is_object() tests below.
            json answer = json::parse(response->body, nullptr, false);
            // Points into `answer` and stays null when "data" is missing or null.
            json* data = nullptr;
            if (answer.is_object()) {
                if (const auto found = answer.find("data");
                    found != answer.end() && found->is_object())
                    data = &*found;
            }
            // Recorded before the errors are judged, so an answer that is then refused still
            // updates the pacing.
            if (data != nullptr) {
                if (const auto limit = rate_limit_of(*data))
                    tally_.rate_limit = *limit;
            }
            const AnswerErrors errors = answer.is_object() ? errors_of(answer) : AnswerErrors{};
            const std::string what = fmt::format("{} answered {}", operation, status);
            // The phrase may be in the GraphQL errors or, for a plain 403, only in the body, so
            // both are searched in lower case, the body up to its first 2000 bytes.
            const std::string words =
                text::ascii_lower(errors.words + response->body.substr(0, 2000));
            const bool secondary = words.find("secondary rate limit") != std::string::npos;
            const bool exhausted = response->header("x-ratelimit-remaining") == "0";
            // This must come before the plain 403 test below: a 403 is a limit only with one of
            // these signs, and without them it means missing permission.
            if (status == 429 ||
                (status == 403 && (secondary || exhausted || response->header("retry-after"))) ||
                (status == 200 && errors.kind == AnswerErrorKind::rate_limited)) {
                if (wait_limit(limit_wait(*response)))
                    continue;
                return std::unexpected(error_of(ProjectErrorKind::rate_limited, status,
                                                what + ": still limited after waiting"));
            }
            if (status == 401)
                return std::unexpected(error_of(ProjectErrorKind::unauthorized, status,
                                                what + ": the token was not accepted"));
            if (status == 403)
                return std::unexpected(
                    error_of(ProjectErrorKind::forbidden, status,
                             what + ": the token may not read projects (read:project)" +
                                 server_words(errors.words)));
            if (status >= 500) {
                if (retry())
                    continue;
                return std::unexpected(error_of(ProjectErrorKind::server, status, what));
            }
            if (status != 200 || !answer.is_object())
                return std::unexpected(
                    bad_response(operation, status != 200 ? fmt::format("status {}", status)
                                                          : "the body is not JSON"));
            // Errors win over data: an answer that carries both is refused rather than used in
            // part.
            switch (errors.kind) {
                case AnswerErrorKind::none:
                case AnswerErrorKind::rate_limited:  // waited out above
                    break;
                case AnswerErrorKind::not_found:
                    return std::unexpected(
                        error_of(ProjectErrorKind::not_found, status, not_found));
                case AnswerErrorKind::forbidden:
                case AnswerErrorKind::insufficient_scopes:
                    return std::unexpected(
                        error_of(ProjectErrorKind::forbidden, status,
                                 what + ": the token may not read projects (read:project)" +
                                     server_words(errors.words)));
                case AnswerErrorKind::other:
                    return std::unexpected(error_of(ProjectErrorKind::graphql, status,
                                                    what + server_words(errors.words)));
            }
            if (data == nullptr)
                return std::unexpected(bad_response(operation, "the answer has no data"));
            return std::move(*data);  // a page's tree, not copied
        }
    }

    // Maps transport failures to error kinds, and the kind decides what execute() does next: only
    // `transport` is retried.
    Result<http::Response> send(const std::string& body) {
        auto response = api_.post_json(url_, body);
        if (response)
            return std::move(*response);
        const auto& failure = response.error();
        const http::FailureClass failure_class = http::classify(failure.kind);
        if (failure_class == http::FailureClass::aborted)
            return std::unexpected(error_of(ProjectErrorKind::aborted, 0, "aborted"));
        if (failure_class == http::FailureClass::too_large)
            return std::unexpected(error_of(ProjectErrorKind::bad_response, 0,
                                            fmt::format("github's answer is larger than {} bytes",
                                                        options_.max_response_bytes)));
        // Only an unreachable server is worth another try: a verification
        // failure does not heal by retrying.
        const ProjectErrorKind kind = failure_class == http::FailureClass::unverified
                                          ? ProjectErrorKind::bad_response
                                          : ProjectErrorKind::transport;
        return std::unexpected(error_of(kind, 0, api_.describe(failure)));
    }

    http::TokenTransport api_;
    std::string url_;
    ClientOptions options_;  // its token moved into `api_`
    // Outlives each call: the rate limit read from one operation's answer paces the next.
    ClientTally tally_;
};

}  // namespace

Result<std::unique_ptr<ProjectClient>> make_project_client(ClientOptions options) {
    const security::WipeOnExit wiped(options.token);
    auto url = graphql_endpoint(options.base_url);
    if (!url)
        return std::unexpected(
            error_of(ProjectErrorKind::invalid_options, 0, std::move(url.error())));
    if (options.max_retries < 0)
        options.max_retries = 0;
    http::TransportOptions transport_options;
    transport_options.ca_bundle_path = options.ca_bundle_path;
    transport_options.connect_timeout = options.connect_timeout;
    transport_options.request_timeout = options.request_timeout;
    transport_options.max_response_bytes = options.max_response_bytes;
    transport_options.abort = options.abort;
    auto transport = http::make_platform_transport(transport_options);
    // The options still hold the token here, since they are moved only on success below; the
    // redaction depends on that.
    if (!transport)
        return std::unexpected(
            error_of(ProjectErrorKind::invalid_options, 0,
                     security::redact(std::move(transport.error()), options.token)));
    return std::make_unique<GraphQLProjectClient>(std::move(*transport), std::move(*url),
                                                  std::move(options));
}

}  // namespace harbrook::sync::project
