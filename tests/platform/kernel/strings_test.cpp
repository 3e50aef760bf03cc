// Wide-string helpers and the UTF-16 <-> UTF-8 conversions.
#include "ce/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int Sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(WcsNCmpTest, ComparesModelNamesUpToTheTerminator) {
    struct Case {
        const char16_t* other;
        size_t count;
        int sign;
    };
    const Case cases[] = {
        {u"Pellora MX", 256, 0},    // equal, shorter than count: stops at the terminator
        {u"Pellora MX!", 256, -1},  // a longer name is not the same model
        {u"pellora mx", 256, -1},   // case matters: 'P' < 'p'
        {u"", 256, 1},
        {u"Pellora MX!", 10, 0},  // only the first ten units are compared
        {u"Pellora", 7, 0},
        {u"Xyz", 0, 0},  // zero count compares nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(ce::WcsNCmp(u"Pellora MX", c.other, c.count)), c.sign)
            << std::string(ce::ToUtf8(c.other)) << " count " << c.count;
        EXPECT_EQ(Sign(ce::WcsNCmp(c.other, u"Pellora MX", c.count)), -c.sign);
    }
}

TEST(WcsNCmpTest, UnitsAfterTheTerminatorDoNotCount) {
    // Both strings end at index 2; what follows differs and must not count.
    const char16_t a[] = {u'a', u'b', 0, u'x', u'y'};
    const char16_t b[] = {u'a', u'b', 0, u'z', u'w'};
    EXPECT_EQ(ce::WcsNCmp(a, b, 5), 0);
    EXPECT_EQ(ce::WcsCmp(a, b), 0);
}

TEST(WcsNCmpTest, UnitsCompareUnsigned) {
    // U+FF21 is above every ASCII letter; a signed 16-bit comparison would invert this.
    EXPECT_GT(ce::WcsCmp(u"\xFF21", u"A"), 0);
    EXPECT_LT(ce::WcsCmp(u"A", u"\xFF21"), 0);
}

TEST(WcsICmpTest, FoldsAsciiAndLatin1Letters) {
    EXPECT_EQ(ce::WcsICmp(u"Drivers\\BuiltIn\\Battery", u"DRIVERS\\builtin\\battery"), 0);
    EXPECT_EQ(ce::WcsICmp(u"\u00E9t\u00E9", u"\u00C9T\u00C9"), 0);  // é / É
    EXPECT_NE(ce::WcsICmp(u"\u00F7", u"\u00D7"), 0);  // ÷ and × are not a letter pair
    EXPECT_NE(ce::WcsICmp(u"abc", u"abcd"), 0);
    EXPECT_EQ(ce::FoldCase(u"Tolvane\\Patches \u00FCber"), u"TOLVANE\\PATCHES \u00DCBER");
}

TEST(WcsCopyTest, TruncatesAndAlwaysTerminates) {
    char16_t buffer[6];
    EXPECT_EQ(ce::WcsCopy(buffer, 6, u"BAT1:"), 5u);
    EXPECT_EQ(std::u16string(buffer), u"BAT1:");
    EXPECT_EQ(ce::WcsCopy(buffer, 4, u"BAT1:"), 3u);
    EXPECT_EQ(std::u16string(buffer), u"BAT");
    EXPECT_EQ(ce::WcsCopy(buffer, 1, u"BAT1:"), 0u);
    EXPECT_EQ(buffer[0], 0);
    buffer[0] = u'q';
    EXPECT_EQ(ce::WcsCopy(buffer, 0, u"BAT1:"), 0u);  // no room at all: nothing written
    EXPECT_EQ(buffer[0], u'q');
    EXPECT_EQ(ce::WcsLen(u"PIC1:"), 5u);
    EXPECT_EQ(ce::WcsLen(nullptr), 0u);
}

TEST(Utf8Test, RoundTripsEveryPlane) {
    const std::u16string text = u"A\u00E9\u20AC\U0001F50B z";  // 1-, 2-, 3- and 4-byte forms
    const std::string utf8 = ce::ToUtf8(text);
    EXPECT_EQ(utf8, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8B z");
    EXPECT_EQ(ce::FromUtf8(utf8), text);
}

TEST(Utf8Test, LoneSurrogatesBecomeReplacementCharacters) {
    const char16_t high_alone[] = {u'a', 0xD83D, u'b', 0};
    const char16_t low_alone[] = {0xDD0B, 0};
    const char16_t high_at_end[] = {u'a', 0xD83D, 0};
    EXPECT_EQ(ce::ToUtf8(high_alone),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(ce::ToUtf8(low_alone), "\xEF\xBF\xBD");
    EXPECT_EQ(ce::ToUtf8(high_at_end), "a\xEF\xBF\xBD");
}

TEST(Utf8Test, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string text;
    };
    const Case cases[] = {
        {"stray continuation",
         "a\x80"
         "b",
         u"a\uFFFDb"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"cut off at end", "ok\xE2\x82", u"ok\uFFFD"},
        {"cut off by ASCII",
         "\xE2\x82"
         "A",
         u"\uFFFDA"},
        {"invalid lead byte", "\xFF", u"\uFFFD"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(ce::FromUtf8(c.utf8), c.text) << c.name;
}

}  // namespace
