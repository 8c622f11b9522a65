/*
 * Checks the built-in stroke icons and the SVG parser behind them. The icon documents from
 * iconSources are parsed with platform::parseSvgIcon, and the strokes are checked for bounds,
 * repeated points and agreement with what the Icon objects hold. Shapes written in the tests go
 * through outlineIcon first, which supplies the root element the parser demands. Those shapes show
 * that arcs keep to their circle and that a malformed document comes back with an error text.
 */
#include "icons.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace tagwright {
namespace {

TEST(StrokeIcons, AllSeventeenParseIntoStrokesInsideTheirViewBox) {
    // The order has to match iconSources, because the two lists are compared index by index. A new
    // icon needs its name here at the same position and a new count below.
    const char* names[] = {"folderIcon",   "documentIcon",    "slidersIcon", "tableIcon",
                           "checkIcon",    "shieldCheckIcon", "plusIcon",    "arrowRightIcon",
                           "downloadIcon", "pencilIcon",      "trashIcon",   "closeIcon",
                           "warningIcon",  "checkCircleIcon", "sidebarIcon", "searchIcon",
                           "refreshIcon"};
    const auto& sources = iconSources();
    // Stops the test on a wrong count, since the loop would otherwise read past the end of names.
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
                // next is 0 just for the last point. In a closed line of four points, k = 3 is
                // then compared with point 0, because the closing segment joins them; an open line
                // has no such segment.
                if (next != 0 || line.closed) {
                    const ImVec2 q = line.points[next];
                    // Two points count as repeated when both coordinates differ by less than
                    // 0.001; sharing one coordinate is normal for a horizontal or vertical stroke.
                    EXPECT_FALSE(std::fabs(p.x - q.x) < 1e-3f && std::fabs(p.y - q.y) < 1e-3f)
                        << "repeated point at " << k;
                }
            }
        }
    }
    EXPECT_EQ(pageIcons[0], &documentIcon);
    EXPECT_EQ(pageIcons[1], &slidersIcon);
    EXPECT_EQ(pageIcons[2], &tableIcon);
    EXPECT_EQ(pageIcons[3], &checkCircleIcon);
}

TEST(StrokeIcons, EachIconDrawsTheStrokesOfItsOwnDocument) {
    // Same order as iconSources again, this time as objects, so an icon bound to its neighbour's
    // document shows up as differing strokes.
    const Icon* icons[] = {
        &folderIcon,  &documentIcon,    &slidersIcon,  &tableIcon,  &checkIcon,  &shieldCheckIcon,
        &plusIcon,    &arrowRightIcon,  &downloadIcon, &pencilIcon, &trashIcon,  &closeIcon,
        &warningIcon, &checkCircleIcon, &sidebarIcon,  &searchIcon, &refreshIcon};
    const auto& sources = iconSources();
    ASSERT_EQ(std::size(icons), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i].name);
        const auto parsed = platform::parseSvgIcon(sources[i].document).icon;
        const platform::VectorIcon& strokes = icons[i]->strokes();
        // The sizes are asserted before the indexing below, at both levels, so a mismatch ends the
        // test instead of reading out of range.
        ASSERT_EQ(strokes.lines.size(), parsed.lines.size());
        for (std::size_t k = 0; k < parsed.lines.size(); ++k) {
            ASSERT_EQ(strokes.lines[k].points.size(), parsed.lines[k].points.size());
            for (std::size_t p = 0; p < parsed.lines[k].points.size(); ++p) {
                // Exact equality is intended: the same document must give the same numbers, so no
                // tolerance is needed.
                EXPECT_EQ(strokes.lines[k].points[p].x, parsed.lines[k].points[p].x);
                EXPECT_EQ(strokes.lines[k].points[p].y, parsed.lines[k].points[p].y);
            }
        }
    }
}

TEST(StrokeIcons, ArcsAndCirclesLieOnTheirCircle) {
    // Three spellings of a circle with radius 10 around (12, 12): two relative half circles from
    // (2, 12) to (22, 12) and back, two absolute quarter arcs from (12, 2) by way of (22, 12) to
    // (12, 22), and a circle element.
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
    // Where outlineIcon is used, the wrapper is well formed and the fragment carries the defect.
    // The root, view box and attribute cases spell out the whole document because the defect lies
    // in the root itself.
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
        // Asks for some reason without fixing its wording, so parser messages can be reworded
        // freely.
        EXPECT_NE(platform::parseSvgIcon(c.document).error, "");
    }
}

} // namespace
} // namespace tagwright
