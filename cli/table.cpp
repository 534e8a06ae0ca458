#include "cli/table.hpp"

#include <algorithm>
#include <string_view>

namespace harbrook::cli {
namespace {

constexpr std::size_t kGap = 2;
constexpr std::string_view kEllipsis = "...";

bool continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return !continuation(c); }));
}

// The cell cut to `width` code points, "..." marking a cut.
std::string fit(std::string_view cell, std::size_t width) {
    if (code_points(cell) <= width)
        return std::string(cell);
    const std::size_t keep = width > kEllipsis.size() ? width - kEllipsis.size() : 0;
    std::size_t bytes = 0;
    for (std::size_t seen = 0; bytes < cell.size(); ++bytes) {
        if (!continuation(cell[bytes]) && seen++ == keep)
            break;
    }
    std::string out(cell.substr(0, bytes));
    out.append(kEllipsis.substr(0, std::min(width, kEllipsis.size())));
    return out;
}

}  // namespace

std::string format_table(const Table& table, std::size_t width) {
    const std::size_t columns = table.headers.size();
    std::vector<std::size_t> widths(columns, 0);
    auto measure = [&](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < columns && i < cells.size(); ++i)
            widths[i] = std::max(widths[i], code_points(cells[i]));
    };
    measure(table.headers);
    for (const auto& row : table.rows)
        measure(row);

    // Narrow the widest column, one code point at a time, until the lines fit
    // or every column is down to the ellipsis.
    auto total = [&] {
        std::size_t sum = columns == 0 ? 0 : kGap * (columns - 1);
        for (std::size_t w : widths)
            sum += w;
        return sum;
    };
    while (total() > width) {
        auto widest = std::ranges::max_element(widths);
        if (*widest <= kEllipsis.size())
            break;
        --*widest;
    }

    std::string out;
    auto emit = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (std::size_t i = 0; i < columns; ++i) {
            const std::string cell = fit(i < cells.size() ? cells[i] : "", widths[i]);
            line += cell;
            if (i + 1 < columns)
                line.append(widths[i] - code_points(cell) + kGap, ' ');
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out += line;
        out += '\n';
    };
    emit(table.headers);
    for (const auto& row : table.rows)
        emit(row);
    return out;
}

}  // namespace harbrook::cli
