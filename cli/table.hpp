// Human output of `harbrook`: left-aligned text tables. On a terminal a table
// fits a width (100 columns); on a pipe or in a file no value is ever cut, as
// a script reads it. Pure functions and a value type; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace harbrook::cli {

// The width a table fits on a terminal.
inline constexpr std::size_t kTerminalWidth = 100;

struct Table {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;  // each as many cells as headers
};

// The columns of a table written a line at a time, so that a long list is
// never held whole: widths are measured from the headers and the rows shown
// to measure(), then fixed. Widths and cuts count UTF-8 code points.
class TableLayout {
  public:
    explicit TableLayout(std::vector<std::string> headers);

    // Widens the columns to hold `cells`.
    void measure(std::span<const std::string> cells);
    // Narrows the widest column, one code point at a time, until the lines
    // fit `width` or every column is down to "..."; from then on a longer
    // cell is cut and ends in "...". Without it nothing is ever cut.
    void fit(std::size_t width);

    // One line: the cells two spaces apart, no trailing spaces, a newline.
    // A cell wider than its column (one not measured) is written whole
    // unless the layout was fitted.
    [[nodiscard]] std::string line(std::span<const std::string> cells) const;
    [[nodiscard]] std::string header_line() const { return line(headers_); }

  private:
    std::vector<std::string> headers_;
    std::vector<std::size_t> widths_;
    bool cut_ = false;
};

// The whole table with a header line: fitted to `width` when one is given
// (a terminal), every value whole when not.
[[nodiscard]] std::string format_table(const Table& table,
                                       std::optional<std::size_t> width = kTerminalWidth);

}  // namespace harbrook::cli
