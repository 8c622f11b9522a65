#include "core/strings.hpp"

#include <gtest/gtest.h>

namespace tagwright {
namespace {

TEST(ReadableBytes, KilobytesBelowOneMebibyteAndHalvesToEven) {
    struct Case {
        std::int64_t n;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 KB"},
        {512, "0 KB"},
        {1536, "2 KB"},
        {2560, "2 KB"},
        {1048575, "1024 KB"},
        {1048576, "1.0 MB"},
        {1572864, "1.5 MB"},
        {1310720, "1.2 MB"},
        {1835008, "1.8 MB"},
        {536870912, "512.0 MB"},
        {INT64_MAX, "8796093022208.0 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(readableBytes(c.n), c.text);
    }
}

TEST(ShortValue, EmptyTextIsShownAsEmptyValue) {
    for (const char* text : {"", " ", "CT"}) {
        const std::string shown = text[0] ? text : "空值";
        EXPECT_EQ(shortValue(text), shown);
        EXPECT_EQ(shownValue(text), shown);
    }
    const std::string kept = "Roe^Richard";
    EXPECT_EQ(shownValue(kept).data(), kept.data()) << "a view of the value itself";
}

TEST(Matches, TrimmedQueryIgnoringCaseInAnyScriptAcrossFieldBoundaries) {
    struct Case {
        const char* name;
        const char* query;
        std::vector<std::string> fields;
        bool match;
    };
    const Case cases[] = {
        {"blanks around the query", "  ct  ", {"CT", "胸部"}, true},
        {"across the boundary with its blank", "ct 胸", {"CT", "胸部"}, true},
        {"across the boundary without the blank", "ct胸", {"CT", "胸部"}, false},
        {"empty query", "", {"CT"}, true},
        {"blank query", " \t ", {}, true},
        {"ideographic space is white space", "\u3000胸部\u3000", {"CT", "胸部"}, true},
        {"Latin letters with marks", "ÄRZTIN", {"Dr. ärztin"}, true},
        {"Greek", "σωμα", {"ΣΩΜΑ"}, true},
        {"Cyrillic", "иванов", {"ИВАНОВ^ИВАН"}, true},
        {"full-width letters", "ｃｔ", {"ＣＴ"}, true},
        {"no match", "MR", {"CT", "胸部"}, false},
        {"inner blanks are kept", "c t", {"CT"}, false},
        {"no fields", "a", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matches(c.query, c.fields), c.match);
    }
}

TEST(Utf8, EveryByteReadsAsACharacterOrAsOneReplacement) {
    struct Case {
        const char* name;
        std::string text;
        std::u32string characters;
    };
    const Case cases[] = {
        {"ASCII", "CT", U"CT"},
        {"two, three and four bytes", "\u00e4\u80f8\U0001F600", U"\u00e4\u80f8\U0001F600"},
        {"a stray continuation byte", {'a', '\x80', 'b'}, U"a\uFFFDb"},
        {"a sequence cut short by the end", "\xe8\x83", U"\uFFFD\uFFFD"},
        {"a sequence cut short by another character", {'\xe8', '\x83', 'a'}, U"\uFFFD\uFFFDa"},
        {"an overlong form", "\xc0\xaf", U"\uFFFD\uFFFD"},
        {"a surrogate", "\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a byte that starts nothing", "\xff", U"\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeUtf8(c.text), c.characters);
    }
}

} // namespace
} // namespace tagwright
