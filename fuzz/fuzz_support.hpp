// What the fuzz targets share: stopping the run with a message when an
// invariant fails, a strict UTF-8 decoder written independently of the core's,
// and a way to cut one input into several fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace harbrook::fuzz {

// Stops the run (libFuzzer records the input as a crash) when `holds` is false.
inline void require(bool holds, const char* invariant) {
    if (!holds) {
        std::fprintf(stderr, "invariant violated: %s\n", invariant);
        std::abort();
    }
}

// The input's bytes as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// One step of reading text as UTF-8: a well-formed sequence (valid, with its
// code point) or a single byte that starts none (not valid).
struct Utf8Step {
    std::size_t offset = 0;
    std::size_t length = 1;
    char32_t code_point = 0;
    bool valid = false;
};

// The steps of `text` in order: well-formed sequences (no overlong forms, no
// surrogates, nothing above U+10FFFF), and every other byte on its own.
inline std::vector<Utf8Step> utf8_steps(std::string_view text) {
    std::vector<Utf8Step> steps;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(at);
        std::size_t length = 0;
        char32_t cp = 0, min = 0;
        if (lead < 0x80) {
            length = 1, cp = lead;
        } else if (lead >= 0xC0 && lead < 0xE0) {
            length = 2, cp = lead & 0x1Fu, min = 0x80;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3, cp = lead & 0x0Fu, min = 0x800;
        } else if (lead >= 0xF0 && lead < 0xF8) {
            length = 4, cp = lead & 0x07u, min = 0x10000;
        }
        bool valid = length != 0 && at + length <= text.size();
        for (std::size_t i = 1; valid && i < length; ++i) {
            valid = (byte(at + i) & 0xC0) == 0x80;
            cp = (cp << 6) | (byte(at + i) & 0x3Fu);
        }
        valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (valid) {
            steps.push_back(Utf8Step{at, length, cp, true});
            at += length;
        } else {
            steps.push_back(Utf8Step{at, 1, 0, false});
            ++at;
        }
    }
    return steps;
}

inline bool is_valid_utf8(std::string_view text) {
    for (const Utf8Step& step : utf8_steps(text)) {
        if (!step.valid)
            return false;
    }
    return true;
}

inline bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// Reads an input as a few leading control bytes followed by fields separated
// by one separator byte, the last taking all the rest; a missing field reads
// as empty.
class Fields {
  public:
    Fields(std::string_view text, char separator) : rest_(text), separator_(separator) {}

    // The next byte, or 0 once the input is used up.
    std::uint8_t byte() {
        if (rest_.empty())
            return 0;
        const auto value = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return value;
    }

    // The text up to the next separator (or the end), which is consumed.
    std::string_view field() {
        const std::size_t end = rest_.find(separator_);
        const std::string_view value = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return value;
    }

    // Everything not read yet, separators included.
    std::string_view rest() {
        const std::string_view value = rest_;
        rest_ = {};
        return value;
    }

  private:
    std::string_view rest_;
    char separator_;
};

}  // namespace harbrook::fuzz
