// Small helpers shared by the commands' table and JSON output. Header-only;
// used on the main thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "cli/table.hpp"

namespace harbrook::cli {

// An optional value as JSON: absent gives null.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// An optional value in a table: absent gives "-".
inline std::string or_dash(const std::optional<std::string>& value) {
    return value ? *value : "-";
}
inline std::string or_dash(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : "-";
}

// The width a table fits: the terminal's, or none (nothing cut) when
// standard output is a pipe or a file.
inline std::optional<std::size_t> table_width(const Context& context) {
    const bool terminal = context.environment != nullptr && context.environment->stdout_is_terminal;
    return terminal ? std::optional<std::size_t>(kTerminalWidth) : std::nullopt;
}

// JSON text that is always valid UTF-8: a text that is not (a path of
// another encoding, a value another program stored) has each bad byte
// replaced by U+FFFD instead of ending the program.
inline std::string json_text(const nlohmann::json& value, int indent = 2) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes `text` to standard output as it is. Never throws: a write that
// fails shows when the stream is flushed at the end, and a list being
// written row by row must not end the program halfway through the store.
inline void write_out(std::FILE* out, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), out);
}

// The one JSON document of a command, on standard output.
inline void print_json(const Context& context, const nlohmann::json& document) {
    fmt::print(context.out, "{}\n", json_text(document));
}

// One JSON document holding a list, written element by element as they are
// read, laid out as print_json lays out the whole: the document is the list
// itself, or an object with the list under `key`.
class JsonListWriter {
  public:
    JsonListWriter(const Context& context, std::string_view key = {})
        : out_(context.out), indent_(key.empty() ? "  " : "    ") {
        write_out(out_,
                  key.empty() ? "[" : fmt::format("{{\n  {}: [", json_text(std::string(key))));
        closing_ = key.empty() ? "]\n" : "]\n}\n";
        closing_indent_ = key.empty() ? "" : "  ";
    }

    void add(const nlohmann::json& element) {
        std::string text = json_text(element);
        std::string indented;
        indented.reserve(text.size() + text.size() / 8);
        for (const char c : text) {
            indented += c;
            if (c == '\n')
                indented += indent_;
        }
        write_out(out_, fmt::format("{}\n{}{}", empty_ ? "" : ",", indent_, indented));
        empty_ = false;
    }

    void finish() { write_out(out_, (empty_ ? "" : "\n" + closing_indent_) + closing_); }

  private:
    std::FILE* out_;
    std::string indent_;
    std::string closing_;
    std::string closing_indent_;
    bool empty_ = true;
};

}  // namespace harbrook::cli
