// A benchmark's scratch store file: a new database file in a folder of the
// benchmark's own, with the product's schema as open_file makes it, so that
// a first import or a first pass (or its floor) finds what a new user's
// store holds. One thread at a time: the benchmark's.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "service/db/sqlite/store.hpp"

namespace harbrook::bench {

// `folder`/store.db made anew (any earlier one and its WAL removed) by
// open_file and closed again; stops the program when it cannot be made.
inline std::filesystem::path fresh_store_file(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto path = folder / "store.db";
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path.string() + suffix);
    if (!db::sqlite::open_file(path))
        std::abort();
    return path;
}

}  // namespace harbrook::bench
