// Human output of `harbrook`: left-aligned text tables that fit a width
// (100 columns by default). Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace harbrook::cli {

struct Table {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;  // each as many cells as headers
};

// The table with a header line, columns two spaces apart and every line at
// most `width` characters (UTF-8 code points). When the columns would be
// wider, the widest column is narrowed first and its long cells end in "...".
// Lines carry no trailing spaces and end in a newline.
[[nodiscard]] std::string format_table(const Table& table, std::size_t width = 100);

}  // namespace harbrook::cli
