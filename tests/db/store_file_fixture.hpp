// Helpers shared by the tests of stores over database files: a private temp
// folder, a file's bytes, and the cards the workloads write (each with
// names and notes, so that "whole or not at all" can be checked).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "service/db/sqlite/store.hpp"
#include "tests/db/store_fixture.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace harbrook::db::sqlite {

inline void PrintTo(const FileError& error, std::ostream* out) {
    *out << diagnostic(error);
}
inline void PrintTo(FileErrorKind kind, std::ostream* out) {
    *out << to_string(kind);
}

namespace testing_support {

// A new empty folder under the system's temp folder, removed with all it
// holds when the object goes.
class TempFolder {
  public:
    // Under `base`, or the system's temp folder when `base` is not a folder.
    explicit TempFolder(std::string_view tag = "store", const std::filesystem::path& base = {}) {
        static std::atomic<int> counter{0};
        std::random_device seed;
        std::error_code ec;
        const auto parent = !base.empty() && std::filesystem::is_directory(base, ec)
                                ? base
                                : std::filesystem::temp_directory_path();
        path_ = parent / ("harbrook-" + std::string(tag) + "-" + std::to_string(seed()) + "-" +
                          std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Card `id` as the workloads write it: the id decides every field, so a
// reader can tell a whole card from a torn one.
inline CardRow workload_card(const std::string& id) {
    CardRow card;
    card.card_id = id;
    card.recipient_name = "Recipient of " + id;
    card.email = id + "@example.com";
    card.shipment_status = "Preparing";
    card.product_refs_json = R"([{"product_id":"P-)" + id + R"(","serial_id":null}])";
    card.product_names = {"Headset " + id, "Controller " + id, "Cable " + id};
    card.notes = {CardNoteRow{"2026-01-02", "second note on " + id, std::nullopt},
                  CardNoteRow{"2026-01-01", "first note on " + id, std::nullopt}};
    return card;
}

// Whether `stored` is exactly `workload_card(stored.card_id)`, read back.
inline bool is_whole(const CardRow& stored) {
    CardRow expected = workload_card(stored.card_id);
    std::ranges::reverse(expected.notes);  // read back newest first
    expected.github_issue_number = stored.github_issue_number;
    return stored == expected;
}

}  // namespace testing_support
}  // namespace harbrook::db::sqlite
