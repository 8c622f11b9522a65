#include "core/strings.hpp"
#include "core/workspace_state.hpp"
#include "dicomcore/text.hpp"

#include <cwctype>
#include <gtest/gtest.h>
#include <locale.h>

namespace tagwright {
namespace {

// The unit is chosen from the byte count before rounding, so 1048575 stays in KB and reads 1024
// KB, while one byte more gives 1.0 MB. Ties go to the even digit: 1536 / 1024 = 1.5 and 2560 /
// 1024 = 2.5 both give 2, and 1310720 / 1048576 = 1.25 gives 1.2 where 1.75 gives 1.8.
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
    // Equal data() pointers prove that no copy was made, so a caller must keep the value alive as
    // long as it uses the view.
    const std::string kept = "Roe^Richard";
    EXPECT_EQ(shownValue(kept).data(), kept.data()) << "a view of the value itself";
}

// The fields count as one text with a single blank between them: "CT" and "胸部" read as "ct 胸部",
// which holds "ct 胸" but not "ct胸". Blanks are trimmed at the ends of the query only, so "c t"
// does not find "CT". A query that trims to nothing matches even a row without fields.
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

// The search as it was made first, character by character: the fields joined by blanks,
// decoded to code points (a byte outside a valid sequence as U+FFFD), each lowered by the C
// library in the UTF-8 locale, the trimmed and lowered query looked for among them.
bool characterWiseMatch(std::string_view query, const std::vector<std::string>& fields) {
    // Made at the first call and kept for the rest of the run. towlower_l must not be given a null
    // locale, so the test below asserts that this one can be made before it calls here.
    static const locale_t utf8 =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Lowering maps one code point to one code point, so the text keeps its length and "ss" does
    // not find "ß".
    const auto lowered = [](std::string_view text) {
        std::u32string s = decodeUtf8(text);
        for (char32_t& c : s)
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
        return s;
    };
    // Trimming comes first, so a query of nothing but blanks counts as empty and matches any row.
    const std::u32string q = lowered(dicomcore::trimUnicodeSpace(query));
    if (q.empty())
        return true;
    // The blank goes between fields, not after the last one. A row without fields and a row with
    // one empty field both join to the empty text.
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i)
        joined += (i > 0 ? " " : "") + fields[i];
    return lowered(joined).find(q) != std::u32string::npos;
}

TEST(Matches, TheByteWiseSearchFindsWhatTheCharacterWiseSearchFinds) {
    // Without the locale neither search lowers beyond ASCII, and the table would prove little.
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // This locale is a probe and is freed at once; characterWiseMatch() makes its own.
    ASSERT_NE(utf8, static_cast<locale_t>(nullptr));
    freelocale(utf8);
    // One list's rows, one after another; the last fields of a row run up to the next row.
    const std::vector<std::vector<std::string>> rows = {
        {"CT", "胸部"},
        {"Dr. ÄRZTIN", "Müller"},
        {"ΣΩΜΑ", "ὈΔΥΣΣΕΎΣ", "τέλος"},
        {"ИВАНОВ^ИВАН", "Ёлка"},
        {"ＣＴ ＨＥＡＤ", "ｍｒｉ"},
        {"ǅemal", "İstanbul", "STRAẞE", "groß"},
        {"\xC4rztin M\xFCller"}, // Latin-1 bytes, read as a character each
        {std::string("a\x80z"), "\xe8\x83", "\xef\xbf\xbd"},
        {"  two  blanks  ", "\ttab"},
        {"row end x"},
        {"y next row"},
        {""},
        {},
        {"胸部平扫 CT 增强"},
    };
    // Several queries try to run over a row's end: "x y", "x\ny" and "xy" would match only if "row
    // end x" and "y next row" were read as one text. Others are single bytes or pieces of a UTF-8
    // sequence, which have to be found as replacement characters and not inside a valid character
    // such as 胸.
    const char* const queries[] = {
        "",
        " \t ",
        "ct",
        "CT 胸",
        "ct胸",
        "胸部",
        "部",
        "平扫 ct",
        "ärztin",
        "ÄRZTIN",
        "müller",
        "MÜLLER",
        "σωμα",
        "ὀδυσσεύς",
        "ΟΔΥΣΣΕΥΣ",
        "ς",
        "σ",
        "τέλος",
        "иванов",
        "ёлка",
        "ЁЛКА",
        "ｃｔ",
        "ｃｔ ｈ",
        "ＭＲＩ",
        "ct h",
        "ǆ",
        "ǅ",
        "Ǆ",
        "dž",
        "i̇stanbul",
        "istanbul",
        "İSTANBUL",
        "straße",
        "STRAẞE",
        "ẞ",
        "ß",
        "ss",
        "GROSS",
        "\xC4",
        "\xC4rztin",
        "\xFC",
        "\xEF\xBF\xBD",
        "\x80",
        "\x80z",
        "a\xe8",
        "\xe8\x83",
        "\xe8",
        "z \xe8",
        "\xbf",
        "  ",
        "two  blanks",
        "two blanks",
        "blanks \t",
        "\u3000ct\u3000",
        "x",
        "row end x",
        "end x y",
        "x y",
        "x\ny",
        "row\nrow",
        "y next",
        "row",
        "ct 增强",
        "扫 ct",
        "a z",
        "xy",
        "end xy next",
    };
    SearchTexts texts;
    for (const auto& fields : rows) {
        // The views point into `rows`, which is declared before `texts` and so outlives it.
        const std::vector<std::string_view> views(fields.begin(), fields.end());
        texts.addRow(views);
    }
    // Rows without any text count too; otherwise the positions from find() would no longer line up
    // with the indexes of `rows`.
    ASSERT_EQ(texts.rows(), rows.size());
    int found = 0;
    for (const char* query : queries) {
        SCOPED_TRACE(std::string("query \"") + query + "\"");
        // Filled in ascending order, so find() has to answer in row order as well.
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool match = characterWiseMatch(query, rows[i]);
            EXPECT_EQ(matches(query, rows[i]), match) << "row " << i;
            if (match)
                expected.push_back(i);
        }
        EXPECT_EQ(texts.find(searchQuery(query)), expected);
        // Counts the queries that tell rows apart. The empty query finds all rows and "ct胸" finds
        // none, so neither adds to it; without this count, two searches that both found nothing
        // would pass.
        found += !expected.empty() && expected.size() < rows.size();
    }
    EXPECT_GT(found, 40) << "most queries find some rows and not others";
}

// A list makes its rows' texts once for its records, and each new search text only looks through
// them; the records replaced (or the list state emptied) make them again.
TEST(FoundRows, SearchTextsAreMadeOncePerRecordsAndSearchedPerText) {
    std::vector<std::string> records = {"CT head", "MR knee", "CT chest"};
    foundRows rows;
    int made = 0;
    // Makes the builder that search() calls when it needs the texts. The builder refers to the
    // list instead of copying it, so the list has to outlive the search.
    const auto describe = [&](const std::vector<std::string>& list) {
        return [&made, &list](SearchTexts& texts) {
            ++made;
            for (const std::string& r : list)
                texts.addRow({r});
        };
    };
    struct Step {
        const char* query;
        // Whether search() reports that it worked out the positions again.
        bool anew;
        std::vector<std::size_t> positions;
        int made;
    };
    // The query is compared as typed: "  CT  " after "ct" is a new search although it finds the
    // same rows, while a repeated "ct" is not.
    const Step steps[] = {
        {"", true, {0, 1, 2}, 1},    {"ct", true, {0, 2}, 1}, {"ct", false, {0, 2}, 1},
        {"  CT  ", true, {0, 2}, 1}, {"knee", true, {1}, 1},  {"ct k", true, {}, 1},
        {"", true, {0, 1, 2}, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.query);
        EXPECT_EQ(rows.search(records, step.query, describe(records)), step.anew);
        EXPECT_EQ(rows.positions, step.positions);
        EXPECT_EQ(made, step.made);
    }

    // The last step above also searched for the empty text, so only the new records can make this
    // search run anew.
    std::vector<std::string> next = {"US liver", "CT head"}; // new records
    EXPECT_TRUE(rows.search(next, "", describe(next)));
    EXPECT_EQ(made, 2);
    EXPECT_EQ(rows.positions, (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(rows.search(next, "ct", describe(next)));
    EXPECT_EQ(rows.positions, (std::vector<std::size_t>{1}));
    EXPECT_EQ(made, 2);

    rows = {}; // as a new load empties the list state
    EXPECT_TRUE(rows.search(next, "ct", describe(next)));
    EXPECT_EQ(made, 3);
    EXPECT_EQ(rows.positions, (std::vector<std::size_t>{1}));
}

TEST(Utf8, EveryByteReadsAsACharacterOrAsOneReplacement) {
    struct Case {
        const char* name;
        std::string text;
        std::u32string characters;
    };
    // Each byte outside a valid sequence gives its own replacement: "\xe8\x83" gives two, not one
    // for the cut sequence. Some texts are lists of characters because a hex escape swallows
    // following hex digits, so "\x80b" in a literal would not be two characters.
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
