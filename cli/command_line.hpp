// What the commands of `harbrook` share on the command line (CLI11): the
// options that several take (--repo, --shop, --api-url, --json, the token
// files), each made here once with its help text, the end of every
// command's help, and how a command's callback refuses a value CLI11 cannot
// judge. Each command's file holds its own `add_X` (commands.hpp), which
// uses these. Main thread only, while the entry builds and parses.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cli/commands.hpp"
#include "cli/token.hpp"
#include "service/sync/github/client.hpp"

namespace harbrook::cli {

inline constexpr std::string_view kDefaultApiUrl = "https://api.github.com";

// A value on the command line that CLI11 cannot judge (a repository, a
// shop, a time) and that is malformed; `what()` is the one line without the
// program's name. Thrown from a command's callback, since that is how a
// CLI11 callback fails a parse; CLI11 runs it once the whole line parsed.
// The entry prints it and exits with status 2 before it resolves the
// database path.
class UsageFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Makes `command`, once the command line chose it and parsed whole, leave
// `run` in `action`; with `check`, calls it first (it throws UsageFailure
// for a value CLI11 cannot judge, and may keep the parsed value for `run`).
void on_chosen(CLI::App& command, Action& action, Action run);
void on_chosen(CLI::App& command, Action& action, std::function<void()> check, Action run);

// The environment variables a command reads, for its help.
enum class Reads { nothing, github_token, shopify_token, both_tokens };

// The end of a command's help: the options every command takes before its
// name, examples, and the environment variables the command reads.
[[nodiscard]] std::string help_footer(std::initializer_list<std::string_view> examples,
                                      Reads reads);

// --json: one JSON document on standard output.
void add_json_flag(CLI::App& command, bool& json);
[[nodiscard]] OutputForm output_form(bool json);

// --api-url: GitHub's API address, kDefaultApiUrl unless given.
void add_api_url_option(CLI::App& command, std::string& api_url);

// --repo OWNER/NAME, required.
void add_repository_option(CLI::App& command, std::string& repository);
// The repository given with --repo; a malformed one throws UsageFailure.
[[nodiscard]] sync::github::Repository parsed_repository(const std::string& repository);

// --shop NAME.myshopify.com, required.
void add_shop_option(CLI::App& command, std::string& shop);
// Lower-cases the shop given with --shop; a malformed one throws
// UsageFailure. An empty one is left to the command.
void normalise_shop_option(std::string& shop);

// A duration on the command line (--interval, --wait-bulk): "90" or "90s",
// "5m", "1h"; at least a second, at most a week. Absent when malformed.
[[nodiscard]] std::optional<std::chrono::seconds> parse_interval(std::string_view text);
// The same, throwing UsageFailure naming `what` ("interval", "wait") when
// malformed.
[[nodiscard]] std::chrono::seconds parsed_duration(const std::string& text, std::string_view what);

// --wait-bulk: how long to wait for Shopify's side of a bulk import.
void add_wait_bulk_option(CLI::App& command, std::optional<std::string>& wait);

// An option naming the file to read `service`'s token from (--token-file,
// --github-token-file, ...).
void add_token_file_option(CLI::App& command, const std::string& name, TokenService service,
                           std::optional<std::string>& file);
// `context` with the token file given for `service`, which resolve_token
// reads before the environment and the credential store.
[[nodiscard]] Context with_token_file(Context context, TokenService service,
                                      const std::optional<std::string>& file);

}  // namespace harbrook::cli
