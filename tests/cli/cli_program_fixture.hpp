// A fixture for running `harbrook` over a database file in a temporary
// folder of its own, with a controlled environment (HOME inside the folder,
// no token unless a test gives one).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/db/sqlite/store.hpp"
#include "tests/cli/cli_subprocess.hpp"

namespace harbrook::cli::testing_support {

class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  fmt::format("harbrook-cli-{}-{}", ::getpid(), counter_++);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        db_ = (folder_ / "harbrook.db").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::map<std::string, std::string> environment() const {
        return {{"HOME", folder_.string()}, {"PATH", "/usr/bin:/bin"}};
    }

    // `harbrook --db <file> args...`
    Outcome harbrook(std::vector<std::string> args,
                     std::map<std::string, std::string> extra_env = {},
                     const std::string& input = "") const {
        args.insert(args.begin(), {HARBROOK_PROGRAM, "--db", db_});
        auto env = environment();
        env.merge(extra_env);
        return run_program(args, env, input);
    }

    // The same, started: for a test that signals the program while it runs.
    std::unique_ptr<Child> start(std::vector<std::string> args,
                                 std::map<std::string, std::string> extra_env = {}) const {
        args.insert(args.begin(), {HARBROOK_PROGRAM, "--db", db_});
        auto env = environment();
        env.merge(extra_env);
        return std::make_unique<Child>(args, env);
    }

    // The same on a pseudo-terminal: all it wrote there (it must exit 0);
    // SIGTERM once it has written `sigterm_after`, when given.
    std::string harbrook_on_terminal(std::vector<std::string> args,
                                     std::map<std::string, std::string> extra_env = {},
                                     std::string_view sigterm_after = {}) const {
        args.insert(args.begin(), {HARBROOK_PROGRAM, "--db", db_});
        auto env = environment();
        env.merge(extra_env);
        return run_on_terminal(args, env, sigterm_after);
    }

    Outcome harbrook_plain(std::vector<std::string> args) const {
        args.insert(args.begin(), HARBROOK_PROGRAM);
        return run_program(args, environment());
    }

    nlohmann::json json_of(std::vector<std::string> args) const {
        const Outcome outcome = harbrook(std::move(args));
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        return nlohmann::json::parse(outcome.out);
    }

    void migrate() const {
        const Outcome outcome = harbrook({"migrate"});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
    }

    // A store over the file, for setting up records as the service would.
    db::sqlite::SqliteStore store() const {
        auto opened = db::sqlite::open_file(db_, {.create_if_missing = false});
        if (!opened)
            throw std::runtime_error(to_string(opened.error()));
        return std::move(*opened);
    }

    // Runs SQL on the file through a bare connection, as no store would.
    void run_sql(const std::string& sql) const {
        auto connection = db::sqlite::Connection::open(db_);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->batch(sql));
    }

    static inline int counter_ = 0;
    std::filesystem::path folder_;
    std::string db_;
};

// An error is one line on standard error naming the cause; nothing on
// standard output.
inline void expect_one_line_error(const Outcome& outcome, int status, const std::string& cause) {
    EXPECT_EQ(outcome.status, status) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("harbrook: ")) << outcome.err;
    EXPECT_EQ(std::ranges::count(outcome.err, '\n'), 1) << outcome.err;
    EXPECT_NE(outcome.err.find(cause), std::string::npos) << outcome.err;
}

}  // namespace harbrook::cli::testing_support
