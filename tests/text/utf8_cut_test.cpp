// Counting and cutting UTF-8 by characters: a cut never splits one, and a
// clipped text says it was clipped.
#include <gtest/gtest.h>

#include <string>

#include "service/text/utf8.hpp"

namespace harbrook::text {
namespace {

// "é" is two bytes, "€" three, "😀" four.
struct ClipCase {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::string clipped;
};

class ClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipTest, CutsBeforeACharacterThatWouldNotFitWhole) {
    const ClipCase& c = GetParam();
    EXPECT_EQ(clip_utf8(c.text, c.max_bytes), c.clipped);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ClipTest,
    ::testing::Values(ClipCase{"fits", "abc", 3, "abc"}, ClipCase{"ascii_cut", "abcd", 3, "abc..."},
                      ClipCase{"cut_inside_two_bytes", "ab\xc3\xa9", 3, "ab..."},
                      ClipCase{"cut_after_two_bytes", "ab\xc3\xa9z", 4, "ab\xc3\xa9..."},
                      ClipCase{"cut_inside_four_bytes", "a\xf0\x9f\x98\x80", 4, "a..."},
                      ClipCase{"nothing_fits", "\xe2\x82\xac", 2, "..."}),
    [](const ::testing::TestParamInfo<ClipCase>& info) { return info.param.name; });

TEST(Utf8LengthTest, CountsCharactersAndTheirBytes) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(utf8_length(text), 5U);
    EXPECT_EQ(utf8_prefix_bytes(text, 0), 0U);
    EXPECT_EQ(utf8_prefix_bytes(text, 2), 3U);
    EXPECT_EQ(utf8_prefix_bytes(text, 4), 10U);
    EXPECT_EQ(utf8_prefix_bytes(text, 9), text.size());
}

}  // namespace
}  // namespace harbrook::text
