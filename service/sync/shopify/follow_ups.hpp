// The follow-ups that complete orders read in full: for each order, what
// its first answer left (further line items, fulfilments, a fulfilment's
// further line items, returns) becomes a call; calls of one follow-up share
// a request, as many as stay under the single-query maximum together, and a
// list's next page goes back in the queue. Nothing here sends a request: the
// client does, with the text and variables made here. Internal to the
// client; used by one thread at a time.
#pragma once

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service/sync/shopify/decode.hpp"
#include "service/sync/shopify/query.hpp"

namespace harbrook::sync::shopify {

// A call of a follow-up for one object, from `after` (absent: from the
// list's start); `read_items` reads the answer's list into the object, and
// may queue more calls.
struct FollowUpCall {
    const FollowUp* follow_up;
    std::string id;
    std::optional<std::string> after;
    int first;
    std::function<void(AnswerReader&, const nlohmann::json&)> read_items;
};
using FollowUpQueue = std::deque<FollowUpCall>;

// Queues the calls that complete `order`: what the first answer left out of
// it. The order and `left` stay in place until the queue is empty.
void queue_follow_ups(FollowUpQueue& queue, Order& order, OrderRemainder& left);

// The calls of the next request, taken from the queue: those of the first
// call's follow-up, as many as stay under the single-query maximum
// together; `cost` is what they request.
[[nodiscard]] std::vector<FollowUpCall> next_request(FollowUpQueue& queue, double& cost);

// The variables of a request of `calls` (all of one follow-up).
[[nodiscard]] nlohmann::json follow_up_variables(const std::vector<FollowUpCall>& calls);

// Reads the part of a follow-up's answer (`data`) under the call's alias
// ("c" + `index`); queues the call again from its list's next page when
// there is one. The fault of the answer when it is not what was asked.
[[nodiscard]] std::optional<std::string> read_follow_up(const nlohmann::json& data,
                                                        std::size_t index, FollowUpCall call,
                                                        FollowUpQueue& queue);

}  // namespace harbrook::sync::shopify
