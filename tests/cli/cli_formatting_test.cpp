// The operator program's pure pieces: the progress lines of a flush and of a
// Shopify sync, the tables, the migration runner's refusals in the
// operator's words, the default database path, the token file rule and the
// order of the token's sources.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "cli/data_path.hpp"
#include "cli/migration_words.hpp"
#include "cli/progress.hpp"
#include "cli/shopify_pass.hpp"
#include "cli/table.hpp"
#include "cli/token.hpp"
#include "cli/token_file.hpp"
#include "service/bootstrap/credential_loader/mock_secret_store.hpp"

namespace harbrook::cli {
namespace {

using std::chrono::seconds;

struct ProgressCase {
    std::string name;
    ProgressSnapshot snapshot;
    std::string expected;
};

void PrintTo(const ProgressCase& c, std::ostream* out) {
    *out << c.name;
}

class ProgressLine : public testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressLine, ShowsDeliveredRateAndTimeLeft) {
    EXPECT_EQ(format_progress_line(GetParam().snapshot), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ProgressLine,
    testing::Values(
        ProgressCase{"before_any_delivery", {0, 40, seconds(0), {}, {}}, "0 of 40 delivered"},
        ProgressCase{"no_time_passed_yet", {3, 40, seconds(0), {}, {}}, "3 of 40 delivered"},
        ProgressCase{"rate_and_seconds_left",
                     {10, 40, seconds(5), {}, {}},
                     "10 of 40 delivered, 2.0/s, about 15 s left"},
        ProgressCase{"minutes_left",
                     {1, 200, seconds(2), {}, {}},
                     "1 of 200 delivered, 0.5/s, about 6 min 38 s left"},
        ProgressCase{"hours_left",
                     {1, 5000, seconds(3), {}, {}},
                     "1 of 5000 delivered, 0.3/s, about 4 h 09 min left"},
        ProgressCase{"all_done_has_no_time_left",
                     {40, 40, seconds(20), {}, {}},
                     "40 of 40 delivered, 2.0/s"},
        ProgressCase{"paused_counts_down",
                     {12, 40, seconds(9), seconds(42), {}},
                     "12 of 40 delivered, rate limited: resuming in 42 s"},
        ProgressCase{"paused_for_minutes",
                     {12, 40, seconds(9), seconds(125), {}},
                     "12 of 40 delivered, rate limited: resuming in 2 min 05 s"},
        ProgressCase{"waiting_for_the_next_edit",
                     {5, 5, seconds(3), {}, seconds(65)},
                     "5 of 5 delivered, next edit due in 1 min 05 s"}),
    [](const testing::TestParamInfo<ProgressCase>& info) { return info.param.name; });

struct SyncLineCase {
    std::string name;
    sync::shopify::SyncProgress progress;
    std::string expected;
};

void PrintTo(const SyncLineCase& c, std::ostream* out) {
    *out << c.name;
}

// A page of a pass: 150 read, 40 new, 12 changed; the bucket as given.
sync::shopify::SyncProgress sync_progress(sync::shopify::BucketStatus bucket, bool more,
                                          std::optional<double> share,
                                          std::chrono::milliseconds elapsed) {
    sync::shopify::SyncProgress progress;
    progress.orders_read = 150;
    progress.cards_created = 40;
    progress.cards_changed = 12;
    progress.bucket = bucket;
    progress.more_to_read = more;
    progress.share_read = share;
    progress.elapsed = elapsed;
    return progress;
}

class SyncLine : public testing::TestWithParam<SyncLineCase> {};

TEST_P(SyncLine, ShowsOrdersCardsBucketAndTimeLeft) {
    EXPECT_EQ(format_sync_line(GetParam().progress), GetParam().expected);
}

using std::chrono::milliseconds;
const sync::shopify::BucketStatus kNoBucket{};
// 820 points left, the next page asks for 970: 3 s at 50 a second.
const sync::shopify::BucketStatus kShortBucket{1000, 820, 50, 970, 180};
const sync::shopify::BucketStatus kFullBucket{1000, 1000, 50, 970, 180};

INSTANTIATE_TEST_SUITE_P(
    Cli, SyncLine,
    testing::Values(SyncLineCase{"last_page_without_bucket",
                                 sync_progress(kNoBucket, false, 1.0, milliseconds(4000)),
                                 "150 orders read, 40 cards created, 12 changed"},
                    SyncLineCase{"last_page_does_not_wait",
                                 sync_progress(kShortBucket, false, 1.0, milliseconds(4000)),
                                 "150 orders read, 40 cards created, 12 changed, bucket 820/1000"},
                    SyncLineCase{
                        "waiting_for_the_bucket",
                        sync_progress(kShortBucket, true, std::nullopt, milliseconds(4000)),
                        "150 orders read, 40 cards created, 12 changed, bucket 820/1000, "
                        "waiting 3 s for the bucket"},
                    SyncLineCase{"a_quarter_read_in_a_minute",
                                 sync_progress(kFullBucket, true, 0.25, milliseconds(60'000)),
                                 "150 orders read, 40 cards created, 12 changed, bucket 1000/1000, "
                                 "about 3 min 00 s left"},
                    SyncLineCase{"no_guess_in_the_first_second",
                                 sync_progress(kShortBucket, true, 0.5, milliseconds(900)),
                                 "150 orders read, 40 cards created, 12 changed, bucket 820/1000, "
                                 "waiting 3 s for the bucket"},
                    SyncLineCase{"no_guess_before_any_span_is_read",
                                 sync_progress(kNoBucket, true, 0.0, milliseconds(5000)),
                                 "150 orders read, 40 cards created, 12 changed"}),
    [](const testing::TestParamInfo<SyncLineCase>& info) { return info.param.name; });

// What a display wrote to its stream.
std::string written_by(bool terminal) {
    std::FILE* stream = std::tmpfile();
    {
        ProgressDisplay display(stream, terminal);
        display.update({1, 3, seconds(1), {}, {}});
        display.log("delivered 1 of 3");
        display.update({2, 3, seconds(2), {}, {}});
    }
    std::rewind(stream);
    std::string text;
    for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream))
        text.push_back(static_cast<char>(c));
    std::fclose(stream);
    return text;
}

TEST(ProgressDisplay, RedrawsOneLineOnATerminalAndLogsPlainLinesElsewhere) {
    EXPECT_EQ(written_by(true),
              "\r1 of 3 delivered, 1.0/s, about 2 s left\x1b[K"
              "\r2 of 3 delivered, 1.0/s, about 1 s left\x1b[K\n");
    EXPECT_EQ(written_by(false), "delivered 1 of 3\n");
}

TEST(Table, AlignsColumnsWithoutTrailingSpace) {
    const Table table{{"ID", "NAME"}, {{"1", "Headset"}, {"12", "Pad"}}};
    EXPECT_EQ(format_table(table), "ID  NAME\n1   Headset\n12  Pad\n");
}

TEST(Table, NarrowsTheWidestColumnToFitAndMarksCuts) {
    const Table table{{"ID", "NOTE", "STATE"},
                      {{"7", std::string(30, 'x'), "Available"}, {"8", "short", "Assigned"}}};
    const std::string text = format_table(table, 30);
    EXPECT_EQ(text,
              "ID  NOTE             STATE\n"
              "7   xxxxxxxxxxxx...  Available\n"
              "8   short            Assigned\n");
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        EXPECT_LE(end - start, 30u);
    }
}

TEST(Table, CutsTextAtCharacterBoundaries) {
    // Seven two-byte characters: a cut must not split one.
    const Table table{{"A", "B"}, {{"ééééééé", std::string(20, 'b')}}};
    EXPECT_EQ(format_table(table, 12), "A      B\néé...  bb...\n");
}

TEST(Table, WritesEveryValueWholeWhenNoWidthIsGiven) {
    // A pipe or a file: the same table as above, nothing cut, still aligned.
    const Table table{{"ID", "NOTE", "STATE"},
                      {{"7", std::string(30, 'x'), "Available"}, {"8", "short", "Assigned"}}};
    EXPECT_EQ(format_table(table, std::nullopt),
              "ID  NOTE                            STATE\n"
              "7   " +
                  std::string(30, 'x') +
                  "  Available\n"
                  "8   short                           Assigned\n");

    // Written line by line, a row wider than what was measured stays whole
    // unless the layout was fitted to a terminal.
    TableLayout layout({"ID", "NAME"});
    layout.measure(std::vector<std::string>{"123", "Pad"});
    const std::vector<std::string> wider{"12345", "Headset"};
    EXPECT_EQ(layout.line(wider), "12345  Headset\n");
    layout.fit(kTerminalWidth);
    EXPECT_EQ(layout.line(wider), "...  H...\n");
}

// The runner's refusals as the operator reads them: every migration by its
// label, whatever the runner's own text says.
using db::sqlite::MigrationErrorKind;

db::sqlite::MigrationRecord migration(
    std::int32_t version, std::string name, std::uint64_t checksum = 1,
    db::sqlite::MigrationPrefix prefix = db::sqlite::MigrationPrefix::versioned) {
    return {prefix, version, std::move(name), std::nullopt, checksum, std::nullopt};
}

db::sqlite::MigrationError runner_error(
    db::sqlite::MigrationErrorKind kind, std::string message,
    std::optional<db::sqlite::MigrationRecord> named = std::nullopt,
    std::optional<db::sqlite::MigrationRecord> embedded = std::nullopt) {
    return {kind, std::move(message), std::move(named), std::move(embedded), {}, std::nullopt, {}};
}

struct RefusalCase {
    std::string name;
    db::sqlite::MigrationError error;
    std::string expected;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class MigrationRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(MigrationRefusal, NamesMigrationsByTheirLabels) {
    EXPECT_EQ(plain_words(GetParam().error), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, MigrationRefusal,
    testing::Values(
        RefusalCase{"written_by_a_newer_build",
                    runner_error(MigrationErrorKind::missing_version,
                                 "migration V13__later is missing from the filesystem",
                                 migration(13, "later")),
                    "migration V013__later is missing from the filesystem"},
        RefusalCase{
            "changed_checksum",
            runner_error(MigrationErrorKind::divergent_version,
                         "applied migration V3__add_avatar_hash is different than "
                         "filesystem one V3__add_avatar_hash",
                         migration(3, "add_avatar_hash", 1), migration(3, "add_avatar_hash", 2)),
            "checksum of V003__add_avatar_hash differs from this build's"},
        RefusalCase{"renamed",
                    runner_error(MigrationErrorKind::divergent_version,
                                 "applied migration V3__avatar is different than filesystem one "
                                 "V3__add_avatar_hash",
                                 migration(3, "avatar"), migration(3, "add_avatar_hash")),
                    "the file's migration V003__avatar is V003__add_avatar_hash in this build"},
        RefusalCase{"repeated_unversioned",
                    runner_error(MigrationErrorKind::repeated_version,
                                 "migration U7__seed is repeated, migration versions must be "
                                 "unique",
                                 migration(7, "seed", 1, db::sqlite::MigrationPrefix::unversioned)),
                    "migration U007__seed is repeated, migration versions must be unique"},
        RefusalCase{"four_digit_version",
                    runner_error(MigrationErrorKind::missing_version,
                                 "migration V1000__later is missing from the filesystem",
                                 migration(1000, "later")),
                    "migration V1000__later is missing from the filesystem"},
        RefusalCase{"database_failure_in_the_runners_words",
                    runner_error(MigrationErrorKind::database_failure,
                                 "`error getting applied migrations`, `history row for version 2 "
                                 "has an unreadable checksum: not an unsigned 64-bit decimal "
                                 "number`"),
                    "`error getting applied migrations`, `history row for version 2 has an "
                    "unreadable checksum: not an unsigned 64-bit decimal number`"},
        RefusalCase{"malformed_name_in_the_runners_words",
                    runner_error(MigrationErrorKind::invalid_name,
                                 "migration name must be in the format V{number}__{name}"),
                    "migration name must be in the format V{number}__{name}"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

struct DataPathCase {
    std::string name;
    DataPathEnvironment environment;
    std::string expected;  // empty: an error
};

void PrintTo(const DataPathCase& c, std::ostream* out) {
    *out << c.name;
}

class DefaultDatabasePath : public testing::TestWithParam<DataPathCase> {};

TEST_P(DefaultDatabasePath, FollowsThePlatformsDataFolder) {
    const auto path = default_database_path(GetParam().environment);
    if (GetParam().expected.empty()) {
        ASSERT_FALSE(path);
        EXPECT_NE(path.error().find("--db"), std::string::npos) << path.error();
    } else {
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->generic_string(), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, DefaultDatabasePath,
    testing::Values(DataPathCase{"windows_local_app_data",
                                 {true, "C:/Users/ann/AppData/Local", {}, {}},
                                 "C:/Users/ann/AppData/Local/Harbrook/harbrook.db"},
                    DataPathCase{
                        "windows_without_local_app_data", {true, {}, "/x", "/home/ann"}, ""},
                    DataPathCase{"xdg_data_home",
                                 {false, {}, "/data/ann", "/home/ann"},
                                 "/data/ann/harbrook/harbrook.db"},
                    DataPathCase{"relative_xdg_data_home_is_ignored",
                                 {false, {}, "data", "/home/ann"},
                                 "/home/ann/.local/share/harbrook/harbrook.db"},
                    DataPathCase{"empty_xdg_data_home_is_ignored",
                                 {false, {}, "", "/home/ann"},
                                 "/home/ann/.local/share/harbrook/harbrook.db"},
                    DataPathCase{"no_home", {false, {}, {}, {}}, ""}),
    [](const testing::TestParamInfo<DataPathCase>& info) { return info.param.name; });

class TokenFile : public testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("harbrook-token-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path write(const std::string& content, mode_t mode) {
        const auto path = folder_ / ("token-" + std::to_string(count_++));
        std::ofstream(path) << content;
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::filesystem::path folder_;
    int count_ = 0;
};

TEST_F(TokenFile, ReadsAPrivateFileWithoutSurroundingSpace) {
    const auto token = read_token_file(write("  ghp_secret123\n", 0600));
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, "ghp_secret123");
    EXPECT_TRUE(read_token_file(write("ghp_secret123", 0400)));
}

TEST_F(TokenFile, RefusesFilesOthersMayReadBeforeReadingThem) {
    for (const mode_t mode : {0640, 0604, 0660, 0606, 0610}) {
        const auto path = write("ghp_secret123\n", mode);
        const auto token = read_token_file(path);
        ASSERT_FALSE(token) << "mode " << std::oct << mode;
        EXPECT_NE(token.error().find("chmod 600 " + path.string()), std::string::npos)
            << token.error();
        EXPECT_EQ(token.error().find("ghp_secret123"), std::string::npos) << token.error();
    }
}

TEST_F(TokenFile, RefusesEmptyMultiLineAndMissingFiles) {
    for (const auto& [content, cause] : {std::pair<std::string, std::string>{" \n", "is empty"},
                                         {"ghp_one\nghp_two\n", "more than one line"}}) {
        const auto token = read_token_file(write(content, 0600));
        ASSERT_FALSE(token);
        EXPECT_NE(token.error().find(cause), std::string::npos) << token.error();
        EXPECT_EQ(token.error().find("ghp_"), std::string::npos) << token.error();
    }
    const auto missing = read_token_file(folder_ / "absent");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no such file"), std::string::npos) << missing.error();
}

using bootstrap::credential_loader::MockSecretStore;

// Where a command's token comes from: a token the operator gives (the file,
// then the variable) is used as given whether or not the credential store is
// there and whatever it holds; the stored token only when none is given; and
// no error ever shows a token. The store is a fake, available or not. Every
// token here starts with "tok_", so that one search finds any of them in an
// error text.
constexpr std::string_view kFileToken = "tok_from_file";
constexpr std::string_view kVariableToken = "tok_from_variable";
constexpr std::string_view kStoredToken = "tok_from_store";
// What the other service's file, variable and store entry hold.
constexpr std::string_view kOtherToken = "tok_of_the_other_service";

enum class Store { unavailable, empty, holding };
enum class GivenFile { none, private_file, absent };

struct TokenCase {
    std::string name;
    GivenFile file;
    std::optional<std::string> variable;
    Store store;
    std::string_view expected;  // the token, or a part of the error when it is not one
    bool resolves;
};

void PrintTo(const TokenCase& c, std::ostream* out) {
    *out << c.name;
}

std::string name_of(TokenService service) {
    return service == TokenService::github ? "github" : "shopify";
}

const TokenCase kCases[] = {
    {"file_before_variable_and_store", GivenFile::private_file, std::string(kVariableToken),
     Store::holding, kFileToken, true},
    {"variable_before_store", GivenFile::none, std::string(kVariableToken), Store::holding,
     kVariableToken, true},
    {"file_with_an_empty_store", GivenFile::private_file, std::nullopt, Store::empty, kFileToken,
     true},
    {"variable_with_an_empty_store", GivenFile::none, std::string(kVariableToken), Store::empty,
     kVariableToken, true},
    {"file_before_variable_without_store", GivenFile::private_file, std::string(kVariableToken),
     Store::unavailable, kFileToken, true},
    {"variable_without_store", GivenFile::none, std::string(kVariableToken), Store::unavailable,
     kVariableToken, true},
    {"stored_when_none_is_given", GivenFile::none, std::nullopt, Store::holding, kStoredToken,
     true},
    {"empty_variable_is_not_given", GivenFile::none, std::string(), Store::holding, kStoredToken,
     true},
    // A given token that cannot be used is an error, not a reason to take the stored one.
    {"unreadable_file_is_an_error", GivenFile::absent, std::string(kVariableToken), Store::holding,
     "cannot read token file", false},
    {"variable_with_a_line_break_is_an_error", GivenFile::none, "tok_broken\n", Store::holding,
     "ends in a line break", false},
    {"none_given_or_stored", GivenFile::none, std::nullopt, Store::empty,
     "store one with: harbrook token set", false},
    {"none_given_without_store", GivenFile::none, std::nullopt, Store::unavailable,
     "environment variable or --token-file PATH", false},
};

class TokenResolution : public TokenFile,
                        public testing::WithParamInterface<std::tuple<TokenCase, TokenService>> {};

TEST_P(TokenResolution, UsesTheGivenTokenBeforeTheStoredOne) {
    const auto& [c, service] = GetParam();
    const bool github = service == TokenService::github;

    // The other service's sources are all set, so that a token taken from
    // the wrong one shows.
    MockSecretStore store(c.store != Store::unavailable);
    if (c.store != Store::unavailable) {
        ASSERT_TRUE(store.set(github ? kShopifyTokenRef : kGitHubTokenRef, kOtherToken));
    }
    if (c.store == Store::holding) {
        ASSERT_TRUE(store.set(github ? kGitHubTokenRef : kShopifyTokenRef, kStoredToken));
    }
    ProgramEnvironment environment;
    (github ? environment.github_token : environment.shopify_token) = c.variable;
    (github ? environment.shopify_token : environment.github_token) = std::string(kOtherToken);
    Context context;
    context.environment = &environment;
    std::optional<std::filesystem::path> file;
    if (c.file == GivenFile::private_file)
        file = write(std::string(kFileToken), 0600);
    else if (c.file == GivenFile::absent)
        file = folder_ / "absent";
    (github ? context.token_file : context.shopify_token_file) = file;
    (github ? context.shopify_token_file : context.token_file) =
        write(std::string(kOtherToken), 0600);

    const auto token = resolve_token(context, service, store);
    if (c.resolves) {
        ASSERT_TRUE(token) << token.error().message;
        EXPECT_EQ(*token, c.expected);
        return;
    }
    ASSERT_FALSE(token) << "resolved to " << *token;
    EXPECT_EQ(token.error().kind, CliErrorKind::credentials);
    EXPECT_NE(token.error().message.find(c.expected), std::string::npos) << token.error().message;
    EXPECT_EQ(token.error().message.find("tok_"), std::string::npos) << token.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, TokenResolution,
    testing::Combine(testing::ValuesIn(kCases),
                     testing::Values(TokenService::github, TokenService::shopify)),
    [](const testing::TestParamInfo<std::tuple<TokenCase, TokenService>>& info) {
        return std::get<0>(info.param).name + "_" + name_of(std::get<1>(info.param));
    });

}  // namespace
}  // namespace harbrook::cli
