// How one edit's delivery ends (Outcome), and a step of it: its value, or
// the outcome that ends the delivery there (Step). Shared by the flusher's
// run, which commits an outcome, and the issue mirror, which produces it;
// with the store's time texts both read and write. Internal to the
// flusher; values and pure functions, any thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "service/db/sqlite/error.hpp"
#include "service/sync/github/flusher.hpp"
#include "service/utc/rfc3339.hpp"
#include "service/utc/timestamp.hpp"

namespace harbrook::sync::github {

struct Delivered {};
struct Failed {  // charged: retry_count + 1
    std::string reason;
};
struct Paused {  // a rate limit: nothing charged, the same edit after the pause
    TimePoint until;
};
struct Stopped {  // the run ends; nothing charged
    FlushStop stop;
};
struct Refused {  // GitHub refused the content for good; a retry cannot help
    std::string reason;
};
struct Interrupted {};  // cancelled (or aborted) mid-delivery; nothing charged

using Outcome = std::variant<Delivered, Failed, Paused, Stopped, Interrupted, Refused>;
template <class T>
using Step = std::expected<T, Outcome>;

[[nodiscard]] inline FlushStop database_stop(const db::sqlite::StoreError& error) {
    return FlushStop{FlushStopKind::database,
                     fmt::format("database failure: {}", db::sqlite::to_string(error))};
}

// A store result as a step: a store failure stops the run.
template <class T>
[[nodiscard]] Step<T> from_store(std::expected<T, db::sqlite::StoreError> result) {
    if (!result)
        return std::unexpected(Stopped{database_stop(result.error())});
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// A time as the store keeps it; a time before 1970 as 1970.
[[nodiscard]] inline std::string format_time(TimePoint time) {
    return utc::format_utc_time(time);
}

// A stored time text; absent when there is none or it does not parse.
[[nodiscard]] inline std::optional<TimePoint> parse_time(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    const auto parsed = utc::parse_rfc3339(*text);
    if (!parsed)
        return std::nullopt;
    return TimePoint(std::chrono::seconds(parsed->seconds));
}

}  // namespace harbrook::sync::github
