// `harbrook sync project`: one pass of the team's GitHub Project onto
// recipients, printing what it wrote and the project's reports.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/database.hpp"
#include "cli/interrupt.hpp"
#include "cli/output.hpp"
#include "cli/project_pass.hpp"
#include "cli/token.hpp"
#include "service/sync/project/sync.hpp"

namespace harbrook::cli {
namespace {

namespace project = sync::project;
using nlohmann::json;

CliError project_failure(const project::SyncError& error) {
    switch (error.kind) {
        case project::SyncErrorKind::store:
        case project::SyncErrorKind::lease_held:
            return CliError{CliErrorKind::database, error.message};
        case project::SyncErrorKind::aborted:
            return CliError{CliErrorKind::remote, "interrupted"};
        case project::SyncErrorKind::github:
            break;
    }
    if (error.github && (error.github->kind == project::ProjectErrorKind::unauthorized ||
                         error.github->kind == project::ProjectErrorKind::forbidden)) {
        return CliError{CliErrorKind::credentials,
                        fmt::format("GitHub refused the token (it needs the read:project "
                                    "scope): {}",
                                    error.message)};
    }
    return CliError{CliErrorKind::remote, error.message};
}

void print_summary(const Context& context, const SyncProjectCommand& command,
                   const project::SyncSummary& summary, OutputForm form) {
    if (form == OutputForm::json) {
        json skipped = json::array();
        for (const auto& item : summary.skipped)
            skipped.push_back(
                {{"title", item.title}, {"item_id", item.item_id}, {"reason", item.reason}});
        print_json(context, json{{"project", command.project.to_string()},
                                 {"dry_run", command.dry_run},
                                 {"items_read", summary.items_read},
                                 {"recipients_created", summary.recipients_created},
                                 {"recipients_changed", summary.recipients_changed},
                                 {"recipients_returned", summary.recipients_returned},
                                 {"recipients_unchanged", summary.recipients_unchanged},
                                 {"recipients_removed", summary.recipients_removed},
                                 {"cards_linked", summary.cards_linked},
                                 {"edits_queued", summary.edits_queued},
                                 {"requests", summary.requests},
                                 {"missing_fields", summary.missing_fields},
                                 {"skipped", skipped}});
        return;
    }
    auto line = [&](std::string_view what, auto value) {
        fmt::print(context.out, "{:<21} {}\n", what, value);
    };
    line("items read", summary.items_read);
    line("recipients new", summary.recipients_created);
    line("recipients changed", summary.recipients_changed);
    line("recipients unchanged", summary.recipients_unchanged);
    line("recipients removed", summary.recipients_removed);
    line("cards linked", summary.cards_linked);
    line("edits queued", summary.edits_queued);
    for (const auto& field : summary.missing_fields)
        fmt::print(context.out, "missing field: {:?}\n", field);
    for (const auto& item : summary.skipped)
        fmt::print(context.out, "skipped {:?}: {}\n", item.title, item.reason);
    if (command.dry_run)
        fmt::print(context.out, "dry run: nothing was written\n");
}

}  // namespace

std::expected<std::unique_ptr<project::ProjectClient>, CliError> connect_project(
    const Context& context, const std::string& api_url, const std::atomic<bool>* abort) {
    auto token = resolve_github_token(context);
    if (!token)
        return std::unexpected(std::move(token.error()));
    project::ClientOptions options;
    options.base_url = api_url;
    options.token = std::move(*token);
    options.abort = abort;
    auto client = project::make_project_client(std::move(options));
    if (!client)
        return std::unexpected(CliError{CliErrorKind::usage, to_string(client.error())});
    return std::move(*client);
}

std::expected<project::SyncSummary, CliError> project_pass(const Context& context,
                                                           const db::sqlite::SqliteStore& store,
                                                           const SyncProjectCommand& command,
                                                           const std::atomic<bool>* abort) {
    auto client = connect_project(context, command.api_url, abort);
    if (!client)
        return std::unexpected(std::move(client.error()));
    project::SyncOptions sync_options;
    sync_options.project = command.project;
    sync_options.fields = command.fields;
    sync_options.dry_run = command.dry_run;
    auto summary = project::sync_project(store, **client, sync_options);
    if (!summary)
        return std::unexpected(project_failure(summary.error()));
    return std::move(*summary);
}

CommandResult run_sync_project(const Context& context, const SyncProjectCommand& command,
                               OutputForm form) {
    auto store = command.dry_run ? open_database_read_only(context) : open_database(context);
    if (!store)
        return std::unexpected(std::move(store.error()));
    // Ctrl-C abandons the read in flight: every page written stays with
    // its position, and the next pass goes on from there.
    InterruptScope interrupt;
    auto summary = project_pass(context, *store, command, &interrupt.flag());
    if (!summary) {
        if (interrupt.interrupted()) {
            fmt::print(context.err, "harbrook: interrupted; the pages written so far are kept\n");
            return ExitStatus::interrupted;
        }
        return std::unexpected(std::move(summary.error()));
    }
    print_summary(context, command, *summary, form);
    return ExitStatus::done;
}

void add_project_option(CLI::App& command, std::string& project, bool required) {
    auto* option =
        command.add_option("--project", project, "The team's GitHub Project: OWNER/NUMBER");
    if (required)
        option->required();
}

void add_field_option(CLI::App& command, std::vector<std::string>& fields) {
    command.add_option("--field", fields,
                       "A column's project field under another name: COLUMN=\"Field name\" "
                       "(purpose, vision_rx_od, vision_rx_os, discord, discord_id, "
                       "shopify_customer, products)");
}

project::FieldNames parsed_fields(const std::vector<std::string>& fields) {
    project::FieldNames names;
    for (const auto& assignment : fields) {
        if (auto renamed = names.rename(assignment); !renamed)
            throw UsageFailure(fmt::format("--field {:?}: {}", assignment, renamed.error()));
    }
    return names;
}

project::ProjectRef parsed_project(const std::string& text) {
    auto ref = project::ProjectRef::parse(text);
    if (!ref) {
        throw UsageFailure(
            fmt::format("malformed project {:?}: expected OWNER/NUMBER, such as acme/3", text));
    }
    return *ref;
}

void add_sync_project(CLI::App& sync_group, Action& action) {
    struct Options {
        SyncProjectCommand command;
        std::string project;
        std::vector<std::string> fields;
        bool json = false;
        std::optional<std::string> token_file;
    };
    auto options = std::make_shared<Options>();
    options->command.api_url = std::string(kDefaultApiUrl);
    auto* sync_project = sync_group.add_subcommand(
        "project",
        "One pass of the team's GitHub Project onto recipients: new items become recipients, "
        "changed ones are rewritten, items gone are marked removed; cards are then linked to "
        "recipients by Shopify customer");
    add_project_option(*sync_project, options->project, true);
    add_field_option(*sync_project, options->fields);
    sync_project->add_flag("--dry-run", options->command.dry_run,
                           "Read and compare, say what would change, write nothing");
    add_json_flag(*sync_project, options->json);
    add_api_url_option(*sync_project, options->command.api_url);
    add_token_file_option(*sync_project, "--token-file", TokenService::github, options->token_file);
    sync_project->footer(
        "Exit status: 0 done, 1 failed (GitHub refused the token or could not be reached, the "
        "database), 2 usage, 130 interrupted (the pages written so far are kept).\n\n" +
        help_footer({"harbrook sync project --project acme/3",
                     "harbrook sync project --project acme/3 --field discord=\"Discord name\"",
                     "harbrook sync project --project acme/3 --dry-run --json"},
                    Reads::github_token));
    const auto check = [options] {
        options->command.project = parsed_project(options->project);
        options->command.fields = parsed_fields(options->fields);
    };
    on_chosen(*sync_project, action, check, [options](const Context& c) {
        return run_sync_project(with_token_file(c, TokenService::github, options->token_file),
                                options->command, output_form(options->json));
    });
}

}  // namespace harbrook::cli
