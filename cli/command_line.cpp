/*
 * Holds what the commands share when they set up their options: registering them, checking their
 * values and storing the chosen command. CLI11 fills the variables during the parse, so those
 * passed by reference must outlive it. Values are checked by separate functions that throw
 * UsageFailure, which run in app.cpp turns into exit status 2 when it is thrown during the parse.
 */
#include "cli/command_line.hpp"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <utility>

#include "service/sync/shopify/client.hpp"
#include "service/text/ascii.hpp"

namespace harbrook::cli {
namespace {

// A shop's domain, lower-cased in place (the client takes it so). False
// when it is not one.
bool normalise_shop(std::string& shop) {
    // The text changes even when the check then fails, so the error message shows the lower-cased
    // form.
    shop = text::ascii_lower(shop);
    return sync::shopify::is_shop_domain(shop);
}

}  // namespace

// Selects the command without running it. `action` is held by reference and must outlive the
// parse; `run` is copied out, so the callback keeps its own.
void on_chosen(CLI::App& command, Action& action, Action run) {
    command.callback([&action, run = std::move(run)] { action = run; });
}

void on_chosen(CLI::App& command, Action& action, std::function<void()> check, Action run) {
    command.callback([&action, check = std::move(check), run = std::move(run)] {
        // Goes first so that a check that throws leaves `action` unset.
        check();
        action = run;
    });
}

std::string help_footer(std::initializer_list<std::string_view> examples, Reads reads) {
    std::string footer =
        "Global options (before the command):\n"
        "  --db PATH  The database file (default: harbrook/harbrook.db in the user's data "
        "folder: %LOCALAPPDATA% on Windows, else $XDG_DATA_HOME or ~/.local/share)\n"
        "  --verbose  An error about the database file also shows SQLite's result codes and "
        "message\n\n"
        "Examples:\n";
    for (const std::string_view example : examples)
        footer += fmt::format("  {}\n", example);
    footer += "\nEnvironment:\n";
    // both_tokens matches this test and the next, so it lists both variables; Reads::nothing
    // matches neither.
    if (reads == Reads::github_token || reads == Reads::both_tokens) {
        footer +=
            "  GITHUB_TOKEN   The GitHub token where no token file is given, used before the "
            "credential store's (one line of visible ASCII)\n";
    }
    if (reads == Reads::shopify_token || reads == Reads::both_tokens) {
        footer +=
            "  SHOPIFY_ACCESS_TOKEN   The Shopify Admin API access token where no token file "
            "is given, used before the credential store's (one line of visible ASCII)\n";
    }
    footer += "  XDG_DATA_HOME, HOME, LOCALAPPDATA   Where the default database file lives\n";
    return footer;
}

void add_json_flag(CLI::App& command, bool& json) {
    command.add_flag("--json", json, "One JSON document on standard output");
}

OutputForm output_form(bool json) {
    return json ? OutputForm::json : OutputForm::table;
}

void add_api_url_option(CLI::App& command, std::string& api_url) {
    // The default shown in the help is taken from `api_url` now, so the variable must hold it
    // before this call.
    command.add_option("--api-url", api_url, "GitHub's API address")->capture_default_str();
}

void add_repository_option(CLI::App& command, std::string& repository) {
    command.add_option("--repo", repository, "The GitHub repository, OWNER/NAME")->required();
}

sync::github::Repository parsed_repository(const std::string& repository) {
    auto parsed = sync::github::Repository::parse(repository);
    if (!parsed) {
        throw UsageFailure(
            fmt::format("malformed repository {:?}: expected OWNER/NAME", repository));
    }
    return std::move(*parsed);
}

void add_shop_option(CLI::App& command, std::string& shop) {
    command.add_option("--shop", shop, "The shop, NAME.myshopify.com")->required();
}

void normalise_shop_option(std::string& shop) {
    // An empty shop passes as not given.
    if (!shop.empty() && !normalise_shop(shop))
        throw UsageFailure(fmt::format("malformed shop {:?}: expected NAME.myshopify.com", shop));
}

void add_token_file_option(CLI::App& command, const std::string& name, TokenService service,
                           std::optional<std::string>& file) {
    command.add_option(name, file,
                       fmt::format("Read the {} token from this file (private to its owner)",
                                   service == TokenService::github ? "GitHub" : "Shopify"));
}

// Works on its own copy of the context, so the caller's stays unchanged; without a file the copy
// is returned as it came.
Context with_token_file(Context context, TokenService service,
                        const std::optional<std::string>& file) {
    if (file) {
        (service == TokenService::github ? context.token_file : context.shopify_token_file) =
            std::filesystem::path(*file);
    }
    return context;
}

// Takes whole numbers from one second up to seven days: "90m" gives 5400 seconds, while "0",
// "1.5h" and a bare "h" give nothing.
std::optional<std::chrono::seconds> parse_interval(std::string_view text) {
    std::int64_t unit = 1;
    if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
        unit = text.back() == 'h' ? 3600 : text.back() == 'm' ? 60 : 1;
        text.remove_suffix(1);
    }
    std::int64_t count = 0;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), count);
    // The number must use up all the text, which rules out "1.5". Dividing the limit by the unit
    // keeps the product below from overflowing: for hours it is 604800 / 3600 = 168, so "168h"
    // passes and "169h" does not.
    if (text.empty() || fault != std::errc() || end != text.data() + text.size() || count < 1 ||
        count > 7 * 24 * 3600 / unit)
        return std::nullopt;
    return std::chrono::seconds(count * unit);
}

void add_wait_bulk_option(CLI::App& command, std::optional<std::string>& wait) {
    command.add_option("--wait-bulk", wait,
                       "Wait at most this long for Shopify's side of a bulk import (seconds, or "
                       "a number with s, m or h); run again to resume it");
}

// `what` names the value in the message, so several options can share this check.
std::chrono::seconds parsed_duration(const std::string& text, std::string_view what) {
    auto duration = parse_interval(text);
    if (!duration) {
        throw UsageFailure(fmt::format(
            "malformed {} {:?}: expected seconds, or a number with s, m or h, at least 1s", what,
            text));
    }
    return *duration;
}

}  // namespace harbrook::cli
