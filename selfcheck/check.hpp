// A self-check is a named body in a static catalogue. A body passes by
// returning (or by returning status code 0) and fails by aborting through one
// of the comparisons below, which carry a message and the source location of
// the comparison that failed. The helpers are safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace harbrook::selfcheck {

using VoidBody = void (*)();
using StatusBody = int (*)();

// One catalogue entry. Exactly one of the two bodies is set.
struct Check {
    std::string_view name;
    VoidBody void_body = nullptr;
    StatusBody status_body = nullptr;
    std::source_location location;
};

// Builds an entry; `location` defaults to the line that names the check.
constexpr Check make_check(std::string_view name, VoidBody body,
                           std::source_location location = std::source_location::current()) {
    return Check{name, body, nullptr, location};
}
constexpr Check make_check(std::string_view name, StatusBody body,
                           std::source_location location = std::source_location::current()) {
    return Check{name, nullptr, body, location};
}

// Joins the modules' check lists into one catalogue at compile time.
template <std::size_t... Ns>
constexpr auto concat(const std::array<Check, Ns>&... lists) {
    std::array<Check, (Ns + ... + 0)> all{};
    std::size_t next = 0;
    ((std::copy(lists.begin(), lists.end(), all.begin() + static_cast<std::ptrdiff_t>(next)),
      next += Ns),
     ...);
    return all;
}

template <std::size_t N>
constexpr bool names_are_unique(const std::array<Check, N>& checks) {
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i + 1; j < N; ++j) {
            if (checks[i].name == checks[j].name)
                return false;
        }
    }
    return true;
}

// What a failing comparison throws; only the runner catches it.
struct CheckFailure {
    std::string message;
    std::source_location location;
};

[[noreturn]] void fail(std::string message,
                       std::source_location location = std::source_location::current());

// Quotes and escapes a text the way diagnostics show texts (quotes,
// backslashes, control and non-printable characters escaped).
std::string quoted(std::string_view text);

// The diagnostic form of a value, as a failing comparison prints it. Types of
// the core provide theirs through an ADL-found `diagnostic(const T&)`.
template <class T>
std::string describe(const T& value);

namespace detail {
template <class T>
concept HasDiagnostic = requires(const T& v) {
    { diagnostic(v) } -> std::convertible_to<std::string>;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
std::string describe(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return quoted(std::string_view(value));
    } else if constexpr (std::is_integral_v<T>) {
        return fmt::format("{}", value);
    } else if constexpr (detail::IsOptional<T>::value) {
        return value ? "Some(" + describe(*value) + ")" : std::string("None");
    } else if constexpr (detail::IsVector<T>::value) {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i != 0)
                out += ", ";
            out += describe(value[i]);
        }
        return out + "]";
    } else if constexpr (detail::HasDiagnostic<T>) {
        return diagnostic(value);
    } else if constexpr (fmt::is_formattable<T>::value) {
        return fmt::format("{}", value);
    } else {
        return "<value>";
    }
}

// Fails unless `actual == expected`, reporting both values.
template <class A, class E>
void check_eq(const A& actual, const E& expected,
              std::source_location location = std::source_location::current()) {
    if (!(actual == expected)) {
        fail(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                         describe(actual), describe(expected)),
             location);
    }
}

// Fails with `text` unless `condition` holds.
inline void check(bool condition, std::string_view text,
                  std::source_location location = std::source_location::current()) {
    if (!condition)
        fail(std::string(text), location);
}

// Fails with the check's own label and the error unless `result` holds a
// value; gives back the value.
template <class T, class E>
T expect_ok(std::expected<T, E> result, std::string_view label,
            std::source_location location = std::source_location::current()) {
    if (!result)
        fail(fmt::format("{}: {}", label, describe(result.error())), location);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Fails with `text` unless `value` is present; gives back the value.
template <class T>
T expect_some(std::optional<T> value, std::string_view text,
              std::source_location location = std::source_location::current()) {
    if (!value)
        fail(std::string(text), location);
    return std::move(*value);
}

}  // namespace harbrook::selfcheck
