// Migration-name parsing over arbitrary bytes. Each input is parsed and
// compared with a reference matcher for ^([UV])(\d+(?:\.\d+)?)__(\w+) written
// here step by step: ASCII classes for ASCII, Unicode general categories
// beyond it. A parsed name must be the word run right after "__", the
// version the plain decimal digits, the prefix the first byte.
#include <utf8proc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "service/db/sqlite/migration_name.hpp"

namespace {

using harbrook::db::sqlite::MigrationName;
using harbrook::db::sqlite::MigrationNameError;
using harbrook::db::sqlite::MigrationPrefix;
using harbrook::db::sqlite::parse_migration_name;
using harbrook::fuzz::require;
using harbrook::fuzz::Utf8Step;

using Parsed = std::expected<MigrationName, MigrationNameError>;

bool is_digit(const Utf8Step& step) {
    if (!step.valid)
        return false;
    if (step.code_point < 0x80)
        return step.code_point >= '0' && step.code_point <= '9';
    return utf8proc_category(static_cast<utf8proc_int32_t>(step.code_point)) ==
           UTF8PROC_CATEGORY_ND;
}

bool is_word(const Utf8Step& step) {
    if (!step.valid)
        return false;
    const char32_t c = step.code_point;
    if (c < 0x80)
        return is_digit(step) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (c == 0x200C || c == 0x200D)
        return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_PC:
            return true;
        default:
            return false;
    }
}

bool is_ascii_char(const Utf8Step& step, char c) {
    return step.valid && step.code_point == static_cast<char32_t>(c);
}

// The expected outcome, with the name as (offset, length) into the text.
struct Expected {
    bool ok = false;
    MigrationNameError error = MigrationNameError::invalid_name;
    std::int32_t version = 0;
    std::size_t name_offset = 0;
    std::size_t name_length = 0;
};

Expected reference(std::string_view text) {
    if (text.empty() || (text[0] != 'U' && text[0] != 'V'))
        return {};
    const auto steps = harbrook::fuzz::utf8_steps(text);
    const std::size_t n = steps.size();
    std::size_t i = 1;  // steps[0] is the prefix letter
    bool plain = true;
    const auto digit_run = [&](std::size_t from) {
        std::size_t j = from;
        while (j < n && is_digit(steps[j]))
            ++j;
        return j;
    };
    std::size_t end = digit_run(i);
    if (end == i)
        return {};
    for (std::size_t k = i; k < end; ++k)
        plain = plain && steps[k].code_point < 0x80;
    const std::size_t digits_end = end;
    i = end;
    if (i < n && is_ascii_char(steps[i], '.')) {
        end = digit_run(i + 1);
        if (end > i + 1) {
            plain = false;
            i = end;
        }
    }
    if (!(i + 1 < n && is_ascii_char(steps[i], '_') && is_ascii_char(steps[i + 1], '_')))
        return {};
    i += 2;
    const std::size_t name_first = i;
    while (i < n && is_word(steps[i]))
        ++i;
    if (i == name_first)
        return {};
    Expected expected;
    if (!plain) {
        expected.error = MigrationNameError::invalid_version;
        return expected;
    }
    std::int64_t version = 0;
    for (std::size_t k = 1; k < digits_end; ++k) {
        version = version * 10 + static_cast<std::int64_t>(steps[k].code_point - '0');
        if (version > std::numeric_limits<std::int32_t>::max()) {
            expected.error = MigrationNameError::invalid_version;
            return expected;
        }
    }
    expected.ok = true;
    expected.version = static_cast<std::int32_t>(version);
    expected.name_offset = steps[name_first].offset;
    expected.name_length = (i < n ? steps[i].offset : text.size()) - expected.name_offset;
    return expected;
}

// ASCII names parsed at compile time; each must parse the same at run time.
constexpr std::array<std::string_view, 10> kBuildTimeNames{
    "V001__initial_schema", "U7__repeatable", "V1.5__dotted", "V2147483647__max",
    "V2147483648__too_big", "V__no_version",  "W1__wrong",    "V1_one_underscore",
    "V12__name-and rest",   "V3__",
};
constexpr std::array<Parsed, kBuildTimeNames.size()> kBuildTimeResults = [] {
    std::array<Parsed, kBuildTimeNames.size()> results{};
    for (std::size_t i = 0; i < kBuildTimeNames.size(); ++i)
        results[i] = parse_migration_name(kBuildTimeNames[i]);
    return results;
}();

bool same(const Parsed& a, const Parsed& b) {
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return a.error() == b.error();
    return a->prefix == b->prefix && a->version == b->version && a->name == b->name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (std::size_t i = 0; i < kBuildTimeNames.size(); ++i) {
        require(same(parse_migration_name(kBuildTimeNames[i]), kBuildTimeResults[i]),
                "build-time and run-time parsing agree on ASCII names");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = harbrook::fuzz::as_text(data, size);
    const Parsed parsed = parse_migration_name(text);
    const Expected expected = reference(text);

    require(parsed.has_value() == expected.ok, "parses exactly when the reference matches");
    if (!parsed) {
        require(parsed.error() == expected.error, "the same error kind as the reference");
        return 0;
    }
    require(parsed->prefix ==
                (text[0] == 'V' ? MigrationPrefix::versioned : MigrationPrefix::unversioned),
            "the prefix is the first byte");
    require(parsed->version >= 0 && parsed->version == expected.version,
            "the version is the decimal value of the digits");
    require(!parsed->name.empty(), "the name is not empty");
    require(parsed->name.data() >= text.data() &&
                parsed->name.data() + parsed->name.size() <= text.data() + text.size(),
            "the name is a view into the input");
    const auto offset = static_cast<std::size_t>(parsed->name.data() - text.data());
    require(offset >= 2 && text.substr(offset - 2, 2) == "__", "the name follows \"__\"");
    require(offset == expected.name_offset && parsed->name.size() == expected.name_length,
            "the name is the whole word run after \"__\"");
    return 0;
}
