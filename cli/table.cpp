/*
 * Lays out text tables whose widths count UTF-8 code points, not bytes. A layout starts from its
 * headers, measure() only widens columns, fit() narrows them and switches cutting on, and line()
 * pads or cuts cells to the widths reached so far. format_table() takes these steps in that order;
 * a caller writing line by line has to do the same, as measuring after fit() can widen the columns
 * again.
 */
#include "cli/table.hpp"

#include <algorithm>
#include <string_view>

namespace harbrook::cli {
namespace {

constexpr std::size_t kGap = 2;
constexpr std::string_view kEllipsis = "...";

bool continuation(char byte) {
    // Continuation bytes start with the bits 10; counting the others counts code points, so a
    // two-byte "é" counts once.
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return !continuation(c); }));
}

// The cell cut to `width` code points, "..." marking a cut.
std::string cut(std::string_view cell, std::size_t width) {
    if (code_points(cell) <= width)
        return std::string(cell);
    // For "abcdefgh" and width 6 this keeps 3, giving "abc..."; at width 2 nothing is kept and the
    // mark shrinks to "..". The loop stops only at a byte that starts a code point, so no
    // character is split.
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

TableLayout::TableLayout(std::vector<std::string> headers)
    : headers_(std::move(headers)), widths_(headers_.size(), 0) {
    measure(headers_);
}

void TableLayout::measure(std::span<const std::string> cells) {
    for (std::size_t i = 0; i < widths_.size() && i < cells.size(); ++i)
        widths_[i] = std::max(widths_[i], code_points(cells[i]));
}

void TableLayout::fit(std::size_t width) {
    cut_ = true;
    auto total = [&] {
        std::size_t sum = widths_.empty() ? 0 : kGap * (widths_.size() - 1);
        for (std::size_t w : widths_)
            sum += w;
        return sum;
    };
    // Without columns the total is 0, so the loop isn't entered and the empty range's maximum is
    // never dereferenced.
    while (total() > width) {
        auto widest = std::ranges::max_element(widths_);
        if (*widest <= kEllipsis.size())
            break;
        --*widest;
    }
}

std::string TableLayout::line(std::span<const std::string> cells) const {
    std::string line;
    for (std::size_t i = 0; i < widths_.size(); ++i) {
        const std::string_view given = i < cells.size() ? std::string_view(cells[i]) : "";
        const std::string cell = cut_ ? cut(given, widths_[i]) : std::string(given);
        line += cell;
        if (i + 1 < widths_.size()) {
            const std::size_t used = code_points(cell);
            // An unfitted cell can be wider than its column; the comparison then keeps the
            // unsigned subtraction from wrapping.
            line.append(used < widths_[i] ? widths_[i] - used + kGap : kGap, ' ');
        }
    }
    // For an all-blank line the search gives npos, and npos + 1 is 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    line += '\n';
    return line;
}

std::string format_table(const Table& table, std::optional<std::size_t> width) {
    TableLayout layout(table.headers);
    for (const auto& row : table.rows)
        layout.measure(row);
    if (width)
        layout.fit(*width);
    std::string out = layout.header_line();
    for (const auto& row : table.rows)
        out += layout.line(row);
    return out;
}

}  // namespace harbrook::cli
