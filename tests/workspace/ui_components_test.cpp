/*
 * Checks the interface helpers in two ways. Text formatting, search matching and SVG icon parsing
 * are called as plain functions and compared with tables of cases. Widgets are drawn by a lambda
 * into headless ImGui frames, and the same lambda is handed to each frame and click, because an
 * immediate mode widget sees input only while it is drawn. The lambdas store positions, sizes or
 * results in locals of the test, which the next steps aim at or compare.
 */
#include "headless_frame.hpp"
#include "ui_components.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <numbers>

namespace tagwright {
namespace {

using testing::HeadlessFrame;

TEST(ReadableBytes, KilobytesBelowOneMebibyteAndHalvesToEven) {
    struct Case {
        std::int64_t n;
        const char* text;
    };
    // An exact half goes to the even digit: 512 bytes are 0.5 KB and give 0, 1536 are 1.5 and give
    // 2, 2560 are 2.5 and give 2. The same holds for the one decimal of megabytes, where 1.25
    // gives 1.2 and 1.75 gives 1.8. The unit is chosen before rounding, so 1048575 reads 1024 KB
    // and not 1.0 MB.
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
        // Only a text of length zero gets the placeholder; a single blank is a value and is shown
        // as it is.
        const std::string shown = text[0] ? text : "空值";
        EXPECT_EQ(shortValue(text), shown);
        EXPECT_EQ(shownValue(text), shown);
    }
    // Equal data pointers prove that no copy was made, so a caller must keep the value alive for
    // as long as it uses the view.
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
    // The fields match as if joined by one blank: "CT" and "胸部" read "CT 胸部", which holds "ct 胸"
    // but not "ct胸". Blanks are trimmed from the ends of the query only, and a query with nothing
    // left matches even an empty list of fields.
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

TEST(StrokeIcons, AllSeventeenParseIntoStrokesInsideTheirViewBox) {
    // The names are compared index by index, so a new or moved icon has to be entered here at the
    // same position.
    const char* names[] = {"folderIcon",   "documentIcon",    "slidersIcon", "tableIcon",
                           "checkIcon",    "shieldCheckIcon", "plusIcon",    "arrowRightIcon",
                           "downloadIcon", "pencilIcon",      "trashIcon",   "closeIcon",
                           "warningIcon",  "checkCircleIcon", "sidebarIcon", "searchIcon",
                           "refreshIcon"};
    const auto& sources = iconSources();
    // This has to stop the test on failure, since the loop indexes names with positions taken from
    // sources.
    ASSERT_EQ(sources.size(), 17u);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i].name);
        EXPECT_STREQ(sources[i].name, names[i]);
        const auto parsed = platform::parseSvgIcon(sources[i].document);
        ASSERT_EQ(parsed.error, "");
        EXPECT_FLOAT_EQ(parsed.icon.strokeWidth, 1.6f);
        EXPECT_FLOAT_EQ(parsed.icon.viewWidth, 24);
        EXPECT_FLOAT_EQ(parsed.icon.viewHeight, 24);
        ASSERT_FALSE(parsed.icon.lines.empty());
        for (const auto& line : parsed.icon.lines) {
            ASSERT_GE(line.points.size(), 2u);
            for (std::size_t k = 0; k < line.points.size(); ++k) {
                const ImVec2 p = line.points[k];
                EXPECT_TRUE(p.x >= 0 && p.x <= 24 && p.y >= 0 && p.y <= 24) << p.x << "," << p.y;
                // A repeated point is drawn by the toolkit as a spike.
                const std::size_t next = k + 1 < line.points.size() ? k + 1 : 0;
                if (next != 0 || line.closed) {
                    const ImVec2 q = line.points[next];
                    EXPECT_FALSE(std::fabs(p.x - q.x) < 1e-3f && std::fabs(p.y - q.y) < 1e-3f)
                        << "repeated point at " << k;
                }
            }
        }
    }
    // Addresses are compared, so the page list must refer to the icon objects themselves and not
    // to equal copies.
    EXPECT_EQ(pageIcons[0], &documentIcon);
    EXPECT_EQ(pageIcons[1], &slidersIcon);
    EXPECT_EQ(pageIcons[2], &tableIcon);
    EXPECT_EQ(pageIcons[3], &checkCircleIcon);
}

TEST(StrokeIcons, ArcsAndCirclesLieOnTheirCircle) {
    // Each shape has its centre at (12, 12) and radius 10, which lets one distance check serve
    // them all. The first uses relative arcs from (2, 12) to (22, 12) and back, with "0-20" read
    // as two numbers; the second uses two absolute quarter arcs.
    const char* shapes[] = {
        "<path d=\"M2 12a10 10 0 1 0 20 0a10 10 0 1 0-20 0\"/>",
        "<path d=\"M12 2A10 10 0 0 1 22 12A10 10 0 0 1 12 22\"/>",
        "<circle cx=\"12\" cy=\"12\" r=\"10\"/>",
    };
    for (const char* shape : shapes) {
        SCOPED_TRACE(shape);
        const auto parsed = platform::parseSvgIcon(outlineIcon(shape));
        ASSERT_EQ(parsed.error, "");
        for (const auto& line : parsed.icon.lines)
            for (const ImVec2& p : line.points)
                EXPECT_NEAR(std::hypot(p.x - 12, p.y - 12), 10, 1e-3);
    }
}

TEST(StrokeIcons, MalformedDocumentsAreRefusedWithAReason) {
    struct Case {
        const char* name;
        std::string document;
    };
    // Cases about the root element are written out in full, while the others pass through
    // outlineIcon so that the shape inside is the only thing wrong. The test asks for some reason,
    // not for its wording.
    const Case cases[] = {
        {"no root", "<path d=\"M0 0L1 1\"/>"},
        {"unclosed root", "<svg viewBox=\"0 0 24 24\"><path d=\"M0 0L1 1\"/>"},
        {"bad view box", "<svg viewBox=\"0 0 -1 24\"><path d=\"M0 0L1 1\"/></svg>"},
        {"draws before moving", outlineIcon("<path d=\"L3 3\"/>")},
        {"missing coordinate", outlineIcon("<path d=\"M3 3L4\"/>")},
        {"unknown command", outlineIcon("<path d=\"M3 3X4 4\"/>")},
        {"unknown element", outlineIcon("<text>a</text>")},
        {"circle without radius", outlineIcon("<circle cx=\"3\" cy=\"3\"/>")},
        {"text after the root", outlineIcon("<path d=\"M0 0L1 1\"/>") + "x"},
        {"nothing drawn", outlineIcon("")},
        {"unterminated attribute", "<svg viewBox=\"0 0 24 24><path d=\"M0 0L1 1\"/></svg>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(platform::parseSvgIcon(c.document).error, "");
    }
}

TEST(WorkspaceTheme, ReplacesOnlyItsOwnEntriesOfTheLightTheme) {
    const Theme light = lightTheme();
    const Theme theme = workspaceTheme();
    auto same = [](const ImVec4& a, const ImVec4& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
    };
    EXPECT_TRUE(same(theme.text, inkColor));
    EXPECT_TRUE(same(theme.accent, accentColor));
    EXPECT_NEAR(theme.textSelection.w * 255, 33, 1e-3);
    EXPECT_EQ(theme.cornerRadius, 8);
    EXPECT_EQ(theme.spacingUnit, 4.5f);
    EXPECT_EQ(theme.fontSize, 15);
    for (auto [a, b] : {std::pair{theme.danger, light.danger},
                        {theme.warning, light.warning},
                        {theme.focus, light.focus},
                        {theme.accentText, light.accentText},
                        {theme.inverseText, light.inverseText},
                        {theme.scrollBar, light.scrollBar}})
        EXPECT_TRUE(same(a, b));
    EXPECT_EQ(theme.fontFamily, light.fontFamily);
    EXPECT_EQ(theme.dark, light.dark);
}

// The test framework builds a new fixture for each test and constructs ui before it calls SetUp,
// so the headless frame exists when the theme is installed.
class Components : public ::testing::Test {
protected:
    void SetUp() override { installTheme(workspaceTheme()); }
    HeadlessFrame ui;
};

TEST_F(Components, DisabledActionButtonNeverAnswersClicked) {
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        int clicks = 0;
        ImVec2 centre;
        auto draw = [&] {
            // The cursor has to be read before the button is drawn, because drawing moves it on.
            // The button is 40 high, so 20 down from its top left corner is its middle.
            const ImVec2 at = ImGui::GetCursorScreenPos();
            if (actionButton("安全写入", &downloadIcon, true, disabled))
                ++clicks;
            centre = ImVec2(at.x + 20, at.y + 20);
        };
        // A first frame without input fills in centre, which the clicks below need.
        ui.frame(draw);
        ui.click(centre, draw);
        ui.click(centre, draw);
        EXPECT_EQ(clicks, disabled ? 0 : 2);
    }
}

TEST_F(Components, ActionButtonIsFortyHighAndFitsItsContent) {
    ImVec2 size;
    ui.frame([&] {
        actionButton("OK", &checkIcon, false, false);
        size = ImGui::GetItemRectSize();
    });
    EXPECT_EQ(size.y, 40);
    const float text = ImGui::GetFont()->CalcTextSizeA(15, FLT_MAX, 0, "OK").x;
    // 16 at either end, 17 for the icon and 8 between icon and label: 57 plus the width of the
    // text.
    EXPECT_FLOAT_EQ(size.x, 16 + 17 + 8 + text + 16);
}

TEST_F(Components, SearchInputClearButtonAndEscapeEmptyTheText) {
    std::string text;
    ElementRect row;
    auto draw = [&] { row = searchInput(text, "规则", "搜索", 400); };
    ui.frame(draw);
    EXPECT_EQ(row.max.y - row.min.y, 36);
    // Escape with an empty text does nothing.
    const ImVec2 input(row.min.x + 100, (row.min.y + row.max.y) / 2);
    ui.click(input, draw);
    // The press and the release each get a frame of their own, so that the widget is drawn once
    // with the key down and once with it up.
    ui.key(HeadlessFrame::kEscape, true);
    ui.frame(draw);
    ui.key(HeadlessFrame::kEscape, false);
    ui.frame(draw);
    EXPECT_EQ(text, "");

    // Typed text, then Escape: emptied (the toolkit alone would restore the starting text).
    text = "MR";
    // A double click would select text in the field, and the typed letters would then replace "MR"
    // instead of joining it.
    ui.frame(draw, 1.0f); // no double click with the click before
    ui.click(input, draw);
    ImGui::GetIO().AddInputCharactersUTF8("CT");
    ui.frame(draw);
    // Only the length is compared, since the place of the caret depends on where the click fell.
    // Without this stop, a field that took no input would make the Escape check below meaningless.
    ASSERT_EQ(text.size(), 4u) << text;
    ui.key(HeadlessFrame::kEscape, true);
    ui.frame(draw);
    ui.key(HeadlessFrame::kEscape, false);
    ui.frame(draw);
    EXPECT_EQ(text, "");

    // A text set from outside shows the clear button at the right end; a click empties it.
    text = "胸部";
    ui.click(ImVec2(row.max.x - 10 - 15, (row.min.y + row.max.y) / 2), draw);
    EXPECT_EQ(text, "");
}

TEST_F(Components, SpinningIconsKeepTheirOwnPhaseAndStopAtOnce) {
    float a = 0, b = 0;
    bool aActive = true, bActive = false;
    // Both calls draw the same icon; the id string is what keeps their phases apart.
    auto draw = [&] {
        a = animatedIcon(refreshIcon, "source-tags-refresh", aActive).radians;
        b = animatedIcon(refreshIcon, "output-tags-refresh", bActive).radians;
    };
    const float turn = 2 * std::numbers::pi_v<float>;
    ui.frame(draw, 0.1f);
    // The frame that starts the spin shows phase 0: its own 0.1 s does not count. A turn takes 0.9
    // s, so the next frame of 0.3 s gives a third of a turn.
    EXPECT_FLOAT_EQ(a, 0);
    ui.frame(draw, 0.3f);
    EXPECT_NEAR(a, turn * 0.3f / 0.9f, 1e-3);
    bActive = true;
    ui.frame(draw, 0.2f);
    EXPECT_NEAR(a, turn * 0.5f / 0.9f, 1e-3);
    // b begins at 0 here although a has been turning for 0.5 s, so the phase runs from each icon's
    // own start and not from a shared clock.
    EXPECT_FLOAT_EQ(b, 0);
    ui.frame(draw, 0.5f); // a passes a full turn and starts over
    EXPECT_NEAR(a, turn * 0.1f / 0.9f, 1e-3);
    EXPECT_NEAR(b, turn * 0.5f / 0.9f, 1e-3);
    aActive = false;
    ui.frame(draw, 0.1f);
    // The stopped icon is back at exactly 0 in the first frame drawn inactive, while b goes on
    // from 0.5 s to 0.6 s.
    EXPECT_EQ(a, 0);
    EXPECT_NEAR(b, turn * 0.6f / 0.9f, 1e-3);
}

TEST_F(Components, MessageStripGrowsWithItsWrappedText) {
    float shortHeight = 0, longHeight = 0;
    ui.frame([&] {
        messageStrip("未能恢复输出目录设置，请重新选择。", true);
        // ImGui answers the size of the last item, so it must be read before the next strip is
        // drawn.
        shortHeight = ImGui::GetItemRectSize().y;
        // Two words of 400 letters with one blank between them give the wrapping a place to break
        // and far more text than one line holds.
        messageStrip(std::string(400, 'x') + " " + std::string(400, 'y'), false);
        longHeight = ImGui::GetItemRectSize().y;
        sectionTitle("EDIT WITH INTENTION", "编辑规则", "subtitle");
    });
    EXPECT_EQ(shortHeight, 10 + 16 + 10);
    EXPECT_GT(longHeight, shortHeight + 13);
}

TEST_F(Components, WrappedTextKeepsEachLineAndCutsTheLastWithAnEllipsis) {
    struct Case {
        const char* name;
        std::string text;
        float width;
        int maxLines;
        std::string lines;
    };
    // A maxLines of 0 sets no limit. The ellipsis appears only when text is left out: "one two
    // three" at width 60 needs two lines, so a limit of 2 leaves it whole and a limit of 1 gives
    // "one two…".
    const Case cases[] = {
        {"an empty line between two stays one line", "a\n\nb", 300, 0, "a\n\nb"},
        {"a line break at the end adds no line", "a\n", 300, 0, "a"},
        {"words wrap at the width", "one two three", 60, 0, "one two\nthree"},
        {"all that fits", "one two three", 60, 2, "one two\nthree"},
        {"cut to one line", "one two three", 60, 1, "one two…"},
        {"a second paragraph left out", "x\ny", 300, 1, "x…"},
    };
    ui.frame([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const TextStyle style{13};
            const std::string lines = wrapText(style, c.text, c.width, c.maxLines);
            EXPECT_EQ(lines, c.lines);
            // Walks the result line by line, so that the ellipsis is measured against the width
            // too. For "a\n\nb" it takes "a", an empty line and "b"; at the last line find answers
            // npos, substr takes all that is left and the whole rest is removed, which ends the
            // loop.
            std::string_view rest = lines;
            while (!rest.empty()) {
                const auto end = rest.find('\n');
                EXPECT_LE(measureText(style, rest.substr(0, end)).x, c.width);
                rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            }
        }
    });
}

} // namespace
} // namespace tagwright
