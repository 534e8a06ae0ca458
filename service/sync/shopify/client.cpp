// The Shopify client: the GraphQL operations behind ShopifyClient, each
// sent until answered (retries, throttling) and paced by the cost bucket.
// The documents and their cost are in query.hpp, the reading of answers in
// decode.hpp, the follow-ups in follow_ups.hpp, the bucket in
// cost_bucket.hpp, the retries in retry.hpp and the options' rules in
// options.hpp.
#include "service/sync/shopify/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <span>

#include "service/net/http/retry_after.hpp"
#include "service/net/http/token_transport.hpp"
#include "service/platform/sleep.hpp"
#include "service/security/redact.hpp"
#include "service/security/secure_wipe.hpp"
#include "service/sync/shopify/cost_bucket.hpp"
#include "service/sync/shopify/decode.hpp"
#include "service/sync/shopify/follow_ups.hpp"
#include "service/sync/shopify/query.hpp"
#include "service/sync/shopify/retry.hpp"
#include "service/text/utf8.hpp"

namespace harbrook::sync::shopify {
namespace {

using nlohmann::json;
namespace http = net::http;

// Limits how much of Shopify's own wording server_text puts into an error message.
constexpr std::size_t kServerMessageLimit = 400;

ShopifyError error_of(ShopifyErrorKind kind, int status, std::string message) {
    return ShopifyError{kind, status, std::move(message)};
}

// Each request goes through execute, which paces, sends and retries it and returns the `data`
// object. The public methods build the variables, decode that object and, for full orders, let
// complete fetch what the first answer left out. The cost bucket and the last differing API
// version carry over from call to call without a lock.
class GraphQLClient final : public ShopifyClient {
  public:
    // Members are initialised in the order they are declared, whatever the order written here:
    // api_ takes the token out of `options` first, then options_ takes the remainder, and bucket_
    // reads the clock from options_.
    GraphQLClient(std::unique_ptr<http::Transport> transport, std::string url,
                  ClientOptions options)
        : api_(std::move(transport), std::move(options.token), "X-Shopify-Access-Token"),
          url_(std::move(url)),
          options_(std::move(options)),
          bucket_(options_.now) {
        security::secure_wipe(options.token);  // a short token's bytes stay in a moved-from string
    }

    // fetch_pages adds one entry to `left` for each order it reads, so left[i] says what
    // page.orders[i] still lacks, and complete fetches it. If a follow-up fails, the whole page is
    // given up, so a caller never receives orders that are only partly read.
    std::expected<OrderPage, ShopifyError> orders(const OrderQuery& query) override {
        std::vector<OrderRemainder> left;
        auto pages = fetch_pages<OrderPage>(kFullOrders, std::span(&query, 1), left);
        if (!pages)
            return std::unexpected(std::move(pages.error()));
        OrderPage& page = pages->front();
        auto done = complete(page, page.orders, left);
        if (!done)
            return std::unexpected(std::move(done.error()));
        // Taken again because the follow-up requests have drawn on the bucket since fetch_pages
        // stored its status.
        page.bucket = bucket_.status();
        return std::move(page);
    }

    std::expected<StampPage, ShopifyError> stamps(const OrderQuery& query) override {
        // Stays empty, since stamps have no nested lists to complete; fetch_pages only needs
        // something to bind to.
        std::vector<OrderRemainder> none;
        auto pages = fetch_pages<StampPage>(kStamps, std::span(&query, 1), none);
        if (!pages)
            return std::unexpected(std::move(pages.error()));
        return std::move(pages->front());
    }

    // Both pages come from one request, unlike the base class version, which sends two. Its
    // request and throttling counts are on the first page of the pair only.
    std::expected<std::pair<StampPage, StampPage>, ShopifyError> stamps_together(
        const OrderQuery& first, const OrderQuery& second) override {
        const std::array queries{first, second};
        std::vector<OrderRemainder> none;
        auto pages = fetch_pages<StampPage>(kStamps, queries, none);
        if (!pages)
            return std::unexpected(std::move(pages.error()));
        return std::pair{std::move((*pages)[0]), std::move((*pages)[1])};
    }

    // Reads the ids in chunks of at most kMaxOrdersById, one request for each chunk, all counted
    // on the one batch. An empty list sends nothing and returns an empty batch with the current
    // bucket status.
    std::expected<OrderBatch, ShopifyError> orders_by_id(
        std::span<const std::string> ids) override {
        OrderBatch batch;
        std::vector<OrderRemainder> left;
        for (std::size_t from = 0; from < ids.size(); from += kMaxOrdersById) {
            // The last chunk takes what remains: were the limit 50, 120 ids would go as 50, 50 and
            // 20.
            const auto chunk =
                ids.subspan(from, std::min<std::size_t>(kMaxOrdersById, ids.size() - from));
            json variables = order_variables();
            variables["ids"] = json(std::vector<std::string>(chunk.begin(), chunk.end()));
            // The cost follows the chunk's real size, so a short last chunk is not paced like a
            // full one.
            auto data = execute(batch, "OrdersById", by_id_query(), variables,
                                static_cast<double>(chunk.size()) * kOrderCost);
            if (!data)
                return std::unexpected(std::move(data.error()));
            AnswerReader read("the orders read by id");
            const auto nodes = data->find("nodes");
            // Shopify answers with one entry for each id asked, null for those it does not find,
            // so another length means the answer cannot be relied on.
            if (nodes == data->end() || !nodes->is_array() || nodes->size() != chunk.size())
                return std::unexpected(bad_response("the orders read by id: no list of nodes"));
            for (const json& node : *nodes) {
                // The batch can therefore hold fewer orders than there were ids, and an order's
                // position need not be that of its id.
                if (node.is_null())
                    continue;  // no longer in the shop
                batch.stamps.push_back(stamp_of(read, node));
                // Stamps and orders are pushed in pairs and so share their indexes. `left` grows
                // by one for each order across all chunks, which complete relies on when it pairs
                // left[i] with orders[i].
                batch.orders.push_back(order_of(read, node, left.emplace_back()));
            }
            // One unreadable node fails the whole call, including the chunks already read.
            if (read.fault())
                return std::unexpected(bad_response(*read.fault()));
        }
        // Run once after the last chunk, so the follow-ups of all chunks wait in one queue and can
        // share requests.
        auto done = complete(batch, batch.orders, left);
        if (!done)
            return std::unexpected(std::move(done.error()));
        batch.bucket = bucket_.status();
        return batch;
    }

    std::optional<std::string> answered_api_version() const override { return answered_version_; }

    // Sends a document that the caller supplies, with the same pacing, retries and error mapping
    // as the order reads. Variables come in as JSON text and the answer's `data` goes back as JSON
    // text. The caller states the cost, which decides how long the bucket holds the request back.
    std::expected<std::string, ShopifyError> run_document(std::string_view operation,
                                                          std::string_view document,
                                                          std::string_view variables,
                                                          double cost) override {
        const json parsed = json::parse(variables, nullptr, false);
        // Also catches text that does not parse, as that gives a discarded value. Nothing has been
        // sent at this point.
        if (!parsed.is_object())
            return std::unexpected(
                error_of(ShopifyErrorKind::invalid_options, 0,
                         fmt::format("{}: variables are not an object", operation)));
        // execute counts on whatever object it is given, and run_document has no page to return
        // the counts on, so they end here.
        struct {
            int requests = 0;
            int throttled_answers = 0;
        } tally;
        auto data = execute(tally, operation, document, parsed, cost);
        if (!data)
            return std::unexpected(std::move(data.error()));
        return data->dump();
    }

  private:
    // One page of each query, in one request, counted on the first page.
    // Orders in full are left for `complete`, what each lacks in `left`.
    template <class Page>
    std::expected<std::vector<Page>, ShopifyError> fetch_pages(const Selection& selection,
                                                               std::span<const OrderQuery> queries,
                                                               std::vector<OrderRemainder>& left) {
        // One page for each query, in the same order. `queries` must not be empty, because the
        // request is counted on pages.front().
        std::vector<Page> pages(queries.size());
        const std::vector<int> sizes =
            shared_page_sizes(queries, selection.item_cost, selection.most);
        json variables = selection.nested_lists ? order_variables() : json::object();
        double cost = 0;
        // Each query's variables carry its index: the first uses first0, after0 and query0, the
        // second first1, after1 and query1. The answer is read back under the aliases page0 and
        // page1, so these names must agree with the text pages_query builds.
        for (std::size_t i = 0; i < queries.size(); ++i) {
            // Two layers: an error means the query cannot be expressed and stops before any
            // request, while a success may still hold no filter, which is sent as null.
            auto filter = search_text(queries[i]);
            if (!filter)
                return std::unexpected(
                    error_of(ShopifyErrorKind::invalid_options, 0, std::move(filter.error())));
            pages[i].page_size = sizes[i];
            // The costs of all pages add up, since they are paid for by one request.
            cost += connection_cost(sizes[i], selection.item_cost);
            variables[fmt::format("first{}", i)] = sizes[i];
            // A null cursor asks for the first page.
            variables[fmt::format("after{}", i)] =
                queries[i].after ? json(*queries[i].after) : json(nullptr);
            variables[fmt::format("query{}", i)] = *filter ? json(**filter) : json(nullptr);
        }
        auto data = execute(pages.front(), selection.operation,
                            pages_query(selection, queries.size()), variables, cost);
        if (!data)
            return std::unexpected(std::move(data.error()));

        for (std::size_t i = 0; i < queries.size(); ++i) {
            AnswerReader read("the orders page");
            const std::string alias = fmt::format("page{}", i);
            const json* orders = read.object(*data, alias.c_str());
            if (orders == nullptr)
                return std::unexpected(
                    bad_response(fmt::format("the orders page has no \"{}\"", alias)));
            for (const json& node : read.nodes(*orders)) {
                // Only orders in full add an entry to `left`; stamps leave it untouched.
                if constexpr (std::is_same_v<Page, OrderPage>)
                    pages[i].orders.push_back(order_of(read, node, left.emplace_back()));
                else
                    pages[i].orders.push_back(stamp_of(read, node));
            }
            // Read before the fault check, so that one check covers both the nodes and the paging
            // fields.
            const auto cursor = read.next_page(*orders);
            if (read.fault())
                return std::unexpected(bad_response(*read.fault()));
            pages[i].has_next_page = cursor.has_value();
            // Taken whether or not another page follows, so has_next_page is what tells a caller
            // to go on, not the presence of a cursor.
            pages[i].end_cursor = last_cursor(*orders);
            pages[i].bucket = bucket_.status();
        }
        return pages;
    }

    // Completes `orders` (what `left` says each lacks) with follow-up
    // queries, several objects' calls in one request; counted on `tally`.
    template <class Tally>
    std::expected<void, ShopifyError> complete(Tally& tally, std::vector<Order>& orders,
                                               std::vector<OrderRemainder>& left) {
        // orders and left must have the same length, as they are walked by a single index.
        FollowUpQueue queue;
        for (std::size_t i = 0; i < orders.size(); ++i)
            queue_follow_ups(queue, orders[i], left[i]);
        // read_follow_up is given the queue as well, so that a list with still more to read can be
        // queued again; the loop runs until nothing is left.
        while (!queue.empty()) {
            double cost = 0;
            std::vector<FollowUpCall> calls = next_request(queue, cost);
            // The first call supplies the operation name and the query for the whole request, so
            // next_request has to return at least one call, and calls that can share that query.
            const FollowUp& follow_up = *calls.front().follow_up;
            auto data =
                execute(tally, follow_up.operation, follow_up_query(follow_up, calls.size()),
                        follow_up_variables(calls), cost);
            if (!data)
                return std::unexpected(std::move(data.error()));
            for (std::size_t i = 0; i < calls.size(); ++i) {
                // The index ties each call to its part of the answer. The call is moved away here,
                // so calls[i] must not be used afterwards.
                if (auto fault = read_follow_up(*data, i, std::move(calls[i]), queue))
                    return std::unexpected(bad_response(std::move(*fault)));
            }
        }
        return {};
    }

    bool aborted() const {
        // Relaxed order is enough because the flag is only polled and no other data is handed over
        // through it. Without a flag the client never counts as aborted.
        return options_.abort != nullptr && options_.abort->load(std::memory_order_relaxed);
    }

    // The injected sleep, else one that an abort cuts short.
    void sleep(std::chrono::milliseconds duration) {
        // An injected sleep runs its full length as far as this client is concerned; execute
        // notices an abort when it next checks the flag.
        if (options_.sleep) {
            options_.sleep(duration);
            return;
        }
        // The deadline is on the steady clock, so a change of the system time cannot stretch the
        // wait. With slices of 100 ms, an abort is noticed after about that long.
        platform::sleep_in_slices(platform::SteadyClock::now() + duration, options_.abort,
                                  std::chrono::milliseconds(100));
    }

    // For answers that arrived but could not be used. `why` may quote server text, so the token is
    // removed before the message leaves the client.
    ShopifyError bad_response(std::string why) const {
        return error_of(ShopifyErrorKind::bad_response, 0,
                        api_.redact(fmt::format("shopify sent an unexpected answer: {}", why)));
    }

    // Shopify's own words from an error answer, the token removed, as ":
    // \"...\"" to append to a message; empty when it has none.
    std::string server_text(const json& answer) const {
        std::string text = error_words(answer);
        if (text.empty())
            return {};
        // Redacted before it is clipped: clipping first could cut a token in two and leave a part
        // that redaction no longer matches. The {:?} format adds the quotes and escapes line
        // breaks, so the message stays on one line.
        return fmt::format(": {:?}",
                           text::clip_utf8(api_.redact(std::move(text)), kServerMessageLimit));
    }

    // One GraphQL operation until it is answered with data: throttling
    // waited out, 5xx, time-outs and cut bodies retried with back-off.
    // Counted on `page` (any of the page and batch types).
    template <class Page>
    std::expected<json, ShopifyError> execute(Page& page, std::string_view operation,
                                              std::string_view query, const json& variables,
                                              double cost) {
        // Built once, so each try sends exactly the same bytes.
        const std::string body = json{
            {"operationName", operation},
            {"query", with_fragments(query)},
            {"variables", variables}}.dump();
        // Belongs to this operation alone: retries spent on one request do not reduce what the
        // next one gets.
        RetryPolicy policy(options_.max_retries);
        // A failure to try again after its back-off; false when spent.
        const auto retry = [&](ShopifyError error) {
            // The policy takes the error over and answers with a back-off, or with nothing once
            // its retries are spent. Callers that get false then ask it for the error through
            // failure_or.
            const auto back_off = policy.retry(std::move(error));
            if (back_off)
                sleep(*back_off);
            return back_off.has_value();
        };
        const auto throttled = [&](std::chrono::milliseconds wait) {
            // Counted even when the policy gives up, so the page shows each throttled answer.
            // Throttling is put to the policy separately from failures, through throttled()
            // instead of retry().
            ++page.throttled_answers;
            if (!policy.throttled())
                return false;
            sleep(wait);
            return true;
        };
        for (;;) {
            // Each `continue` below comes back here, so an abort during a back-off ends the
            // operation before another request goes out.
            if (aborted())
                return std::unexpected(
                    error_of(ShopifyErrorKind::aborted, 0, fmt::format("{} aborted", operation)));
            // Waits until the bucket is expected to afford this cost, which avoids most throttled
            // answers instead of reacting to them. It is asked again on each try, as the bucket's
            // level has changed by then.
            if (const auto wait = bucket_.wait_before(cost); wait > std::chrono::milliseconds(0))
                sleep(wait);
            // Counted before sending, so requests that fail on the way are included.
            ++page.requests;
            auto response = send(body);
            if (!response) {
                // Only transport failures are tried again; an abort, an oversized answer or a
                // failed verification returns at once. The error is copied into retry, not moved,
                // because the next line still needs it.
                if (response.error().kind == ShopifyErrorKind::transport && retry(response.error()))
                    continue;
                return std::unexpected(std::move(policy).failure_or(std::move(response.error())));
            }
            // Remembered only when Shopify answers with another version than the one asked for. A
            // later answer with the expected version does not clear it.
            if (const auto version = response->header("x-shopify-api-version");
                version && *version != options_.api_version)
                answered_version_ = std::string(*version);
            const int status = response->status;
            // Parsed before the status is examined, since an error answer can also report the
            // bucket or carry words worth quoting. A body that is not JSON gives a discarded value
            // here and is judged further down.
            const json answer = json::parse(response->body, nullptr, false);
            if (answer.is_object()) {
                if (const auto reported = bucket_of(answer))
                    bucket_.note(*reported);
            }
            const std::string what = fmt::format("{} answered {}", operation, status);
            if (status == 429) {
                // Seconds or an HTTP date; Shopify also writes seconds as "2.0".
                double seconds = 1;
                // The wait stays at 1 second when the header is missing or unreadable, because
                // from_chars leaves its target alone on failure. "2.0" is read as 2 seconds by the
                // last branch.
                if (const auto after = http::retry_after_seconds(*response))
                    seconds = static_cast<double>(*after);
                else if (const auto text = response->header("retry-after"))
                    std::from_chars(text->data(), text->data() + text->size(), seconds);
                if (throttled(seconds_to_wait(seconds)))
                    continue;
                return std::unexpected(
                    error_of(ShopifyErrorKind::server, status, what + ": still throttled"));
            }
            // This and the next two statuses are not retried: the same token, scopes and address
            // would meet the same answer.
            if (status == 401)
                return std::unexpected(error_of(ShopifyErrorKind::unauthorized, status,
                                                what + ": the access token was not accepted"));
            if (status == 403)
                return std::unexpected(error_of(
                    ShopifyErrorKind::forbidden, status,
                    what + ": the access token lacks a scope (read_orders, read_returns, ...)" +
                        server_text(answer)));
            if (status == 404)
                return std::unexpected(error_of(ShopifyErrorKind::not_found, status,
                                                what + ": no such shop or API version"));
            if (status >= 500) {
                // On success the back-off has already been slept, so the loop can go straight on.
                // Once retries are spent, failure_or gets an empty fallback because the real error
                // was handed to the policy here.
                if (retry(error_of(ShopifyErrorKind::server, status, what)))
                    continue;
                return std::unexpected(std::move(policy).failure_or({}));
            }
            // Catches every other status, redirects and remaining 4xx alike, so the code below
            // deals with 200 only.
            if (status != 200)
                return std::unexpected(
                    error_of(ShopifyErrorKind::bad_response, status, what + server_text(answer)));
            if (!answer.is_object()) {
                // A body cut short: the answer may be whole the next time.
                if (retry(bad_response(fmt::format("{}: the body is not JSON", operation))))
                    continue;
                return std::unexpected(std::move(policy).failure_or({}));
            }
            // GraphQL reports refusals with status 200, so the status alone proves nothing. An
            // absent or empty list counts as success; with errors present, any partial data is
            // dropped.
            if (const auto errors = answer.find("errors");
                errors != answer.end() && !errors->empty()) {
                if (is_throttled(*errors)) {
                    // There is no Retry-After to go by here, so the wait comes from the bucket and
                    // the cost of this operation.
                    if (throttled(bucket_.wait_after_throttled(cost)))
                        continue;
                    return std::unexpected(
                        error_of(ShopifyErrorKind::graphql, status, what + ": still throttled"));
                }
                return std::unexpected(
                    error_of(ShopifyErrorKind::graphql, status,
                             fmt::format("{}: {}", operation, server_text(answer))));
            }
            policy.answered();
            const auto data = answer.find("data");
            // Not retried, unlike a cut body: this answer is complete JSON and lacks what was
            // asked for.
            if (data == answer.end() || !data->is_object())
                return std::unexpected(
                    bad_response(fmt::format("{}: the answer has no data", operation)));
            return *data;
        }
    }

    // Sends once and maps a transport failure to a ShopifyErrorKind. That choice decides whether
    // execute tries again, as it retries the transport kind only. A response with any HTTP status
    // counts as success here.
    std::expected<http::Response, ShopifyError> send(const std::string& body) {
        auto response = api_.post_json(url_, body);
        if (response)
            return std::move(*response);
        const auto& failure = response.error();
        switch (http::classify(failure.kind)) {
            case http::FailureClass::aborted:
                return std::unexpected(error_of(ShopifyErrorKind::aborted, 0, "aborted"));
            case http::FailureClass::too_large:
                return std::unexpected(bad_response(fmt::format(
                    "the answer is larger than {} bytes", options_.max_response_bytes)));
            case http::FailureClass::unverified:
                // Verification failures do not heal by retrying.
                return std::unexpected(
                    error_of(ShopifyErrorKind::bad_response, 0, api_.describe(failure)));
            // Leaves the switch for the return below, the one path that yields a retryable error.
            case http::FailureClass::unreachable:
                break;
        }
        return std::unexpected(
            error_of(ShopifyErrorKind::transport, 0,
                     api_.redact(fmt::format("request failed: {}", failure.detail))));
    }

    // Has to stay declared before options_: the token is moved out of the constructor's `options`
    // into api_, and the other order would leave options_ holding it and api_ without one.
    http::TokenTransport api_;
    std::string url_;
    ClientOptions options_;  // its token moved into `api_`
    // Declared after options_ because its constructor reads options_.now.
    CostBucket bucket_;
    // Empty until an answer names a version other than options_.api_version.
    std::optional<std::string> answered_version_;
};

}  // namespace

// The fallback for clients that cannot combine queries: two requests, one after the other. If the
// second fails, the first page is discarded and only the error returns, so callers see both pages
// or none.
std::expected<std::pair<StampPage, StampPage>, ShopifyError> ShopifyClient::stamps_together(
    const OrderQuery& first, const OrderQuery& second) {
    auto one = stamps(first);
    if (!one)
        return std::unexpected(std::move(one.error()));
    auto two = stamps(second);
    if (!two)
        return std::unexpected(std::move(two.error()));
    return std::pair{std::move(*one), std::move(*two)};
}

// The default for clients that do not override it: it refuses without sending anything, which is
// why the other parameters have no names.
std::expected<std::string, ShopifyError> ShopifyClient::run_document(std::string_view operation,
                                                                     std::string_view,
                                                                     std::string_view, double) {
    return std::unexpected(
        error_of(ShopifyErrorKind::invalid_options, 0,
                 fmt::format("{}: this client sends no other documents", operation)));
}

// Joins the three fields in a fixed order, for example 2024-05-01T10:00:00Z|NO_RETURN|FULFILLED,
// so a change in any of them changes the text. Reordering them would make texts built earlier
// compare as different.
std::string to_text(const OrderStamp& stamp) {
    return fmt::format("{}|{}|{}", stamp.updated_at, stamp.return_status, stamp.fulfillment_status);
}

std::string_view to_string(ShopifyErrorKind kind) {
    // Without a default branch, compilers can warn when a new kind has no text. The return after
    // the switch serves only values outside the enumeration.
    switch (kind) {
        case ShopifyErrorKind::invalid_options:
            return "invalid options";
        case ShopifyErrorKind::transport:
            return "transport failure";
        case ShopifyErrorKind::unauthorized:
            return "bad credentials";
        case ShopifyErrorKind::forbidden:
            return "forbidden";
        case ShopifyErrorKind::not_found:
            return "not found";
        case ShopifyErrorKind::server:
            return "server error";
        case ShopifyErrorKind::graphql:
            return "query refused";
        case ShopifyErrorKind::bad_response:
            return "bad response";
        case ShopifyErrorKind::aborted:
            return "aborted";
    }
    return "unknown";
}

// Puts the kind before the message, as in "shopify bad credentials: OrdersById answered 401: the
// access token was not accepted".
std::string to_string(const ShopifyError& error) {
    return fmt::format("shopify {}: {}", to_string(error.kind), error.message);
}

// Checks the options and builds the transport before the client exists, so a bad endpoint or a
// transport that cannot be set up is reported here as invalid_options and not at the first
// request.
std::expected<std::unique_ptr<ShopifyClient>, ShopifyError> make_shopify_client(
    ClientOptions options) {
    // Declared first so that it is destroyed last: the token in this copy of the options is wiped
    // on every way out, the early error returns included.
    const security::WipeOnExit wiped(options.token);
    const auto invalid = [&](std::string message) {
        return std::unexpected(error_of(ShopifyErrorKind::invalid_options, 0, std::move(message)));
    };
    auto url = graphql_endpoint(options);
    if (!url)
        return invalid(std::move(url.error()));
    // A negative count is treated as no retries instead of being refused.
    if (options.max_retries < 0)
        options.max_retries = 0;
    http::TransportOptions transport_options;
    transport_options.ca_bundle_path = options.ca_bundle_path;
    transport_options.connect_timeout = options.connect_timeout;
    transport_options.request_timeout = options.request_timeout;
    transport_options.max_response_bytes = options.max_response_bytes;
    // The transport gets the same flag the client polls, so an abort can also reach a request that
    // is under way.
    transport_options.abort = options.abort;
    auto transport = http::make_platform_transport(transport_options);
    // The token is still in `options` at this point, which redaction needs; it moves out only in
    // the return below.
    if (!transport)
        return invalid(security::redact(std::move(transport.error()), options.token));
    return std::make_unique<GraphQLClient>(std::move(*transport), std::move(*url),
                                           std::move(options));
}

}  // namespace harbrook::sync::shopify
