// The rule that reads a Windows credential blob as UTF-8 or UTF-16LE text,
// and what the Windows store agrees to write.
#include "service/security/credential_blob.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace harbrook::security {
namespace {

// UTF-16LE of a text given as code points, as Windows writes it.
std::string utf16le(std::u32string_view text) {
    std::string out;
    const auto unit = [&](char32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    for (char32_t c : text) {
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

struct BlobCase {
    std::string name;
    std::string blob;
    std::optional<std::string> text;
};

void PrintTo(const BlobCase& c, std::ostream* out) {
    *out << c.name;
}

class CredentialBlobText : public testing::TestWithParam<BlobCase> {};

TEST_P(CredentialBlobText, ReadsEitherFormExactly) {
    EXPECT_EQ(credential_blob_text(GetParam().blob), GetParam().text);
}

const std::string kToken = "gho_16C7e42F292c6912E7710c838347Ae178B4a";

INSTANTIATE_TEST_SUITE_P(
    Rule, CredentialBlobText,
    testing::Values(
        BlobCase{"empty", "", ""}, BlobCase{"utf8_token", kToken, kToken},
        BlobCase{"utf16_token", utf16le(U"gho_16C7e42F292c6912E7710c838347Ae178B4a"), kToken},
        BlobCase{"utf8_non_ascii",
                 "Stra\xC3\x9F"
                 "e-\xE2\x82\xAC",
                 "Stra\xC3\x9F"
                 "e-\xE2\x82\xAC"},
        BlobCase{"utf16_non_ascii", utf16le(U"Stra\u00DFe-\u20AC"),
                 "Stra\xC3\x9F"
                 "e-\xE2\x82\xAC"},
        BlobCase{"utf16_latin1_only", utf16le(U"\u00E9\u00E8"), "\xC3\xA9\xC3\xA8"},
        BlobCase{"utf16_surrogate_pair", utf16le(U"a\U0001F600"), "a\xF0\x9F\x98\x80"},
        // No zero byte, but not UTF-8 either: only UTF-16LE fits.
        BlobCase{"utf16_without_zero_bytes", utf16le(U"\u4E2D\u6587"), "\xE4\xB8\xAD\xE6\x96\x87"},
        // The ambiguity: bytes 2D 4E are also the UTF-8 text "-N".
        BlobCase{"ambiguous_reads_as_utf8", utf16le(U"\u4E2D"), "-N"},
        BlobCase{"odd_length_with_zero_byte", std::string("g\0h", 3), std::nullopt},
        BlobCase{"utf16_lone_high_surrogate",
                 std::string("\x3D\xD8"
                             "a\0",
                             4),
                 std::nullopt},
        BlobCase{"utf16_lone_low_surrogate", std::string("a\0\x00\xDC", 4), std::nullopt},
        BlobCase{"utf16_high_surrogate_at_the_end", std::string("a\0\x3D\xD8", 4), std::nullopt},
        BlobCase{"utf16_nul_character", std::string("a\0\0\0", 4), std::nullopt},
        BlobCase{"odd_invalid_utf8", "\xFF", std::nullopt}),
    [](const testing::TestParamInfo<BlobCase>& info) { return info.param.name; });

TEST(StorableSecret, OnlyTextThatReadsBackAsItself) {
    for (const std::string& value : {std::string(""), kToken,
                                     std::string("Stra\xC3\x9F"
                                                 "e \xF0\x9F\x98\x80")}) {
        EXPECT_TRUE(is_storable_secret(value)) << value;
        EXPECT_EQ(credential_blob_text(value), value);
    }
    for (const std::string& value : {std::string("a\0b", 3), std::string("tok\0", 4),
                                     std::string("\xC3("), std::string("\xED\xA0\x80")}) {
        EXPECT_FALSE(is_storable_secret(value)) << testing::PrintToString(value);
    }
}

}  // namespace
}  // namespace harbrook::security
