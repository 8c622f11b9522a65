#include "controls.hpp"
#include "headless_frame.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <numbers>

namespace tagwright {
namespace {

using testing::HeadlessFrame;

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
            const ImVec2 at = ImGui::GetCursorScreenPos();
            if (actionButton("安全写入", &downloadIcon, true, disabled))
                ++clicks;
            centre = ImVec2(at.x + 20, at.y + 20);
        };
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
    ui.key(HeadlessFrame::kEscape, true);
    ui.frame(draw);
    ui.key(HeadlessFrame::kEscape, false);
    ui.frame(draw);
    EXPECT_EQ(text, "");

    // Typed text, then Escape: emptied (the toolkit alone would restore the starting text).
    text = "MR";
    ui.frame(draw, 1.0f); // no double click with the click before
    ui.click(input, draw);
    ImGui::GetIO().AddInputCharactersUTF8("CT");
    ui.frame(draw);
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
    auto draw = [&] {
        a = animatedIcon(refreshIcon, "source-tags-refresh", aActive).radians;
        b = animatedIcon(refreshIcon, "output-tags-refresh", bActive).radians;
    };
    const float turn = 2 * std::numbers::pi_v<float>;
    ui.frame(draw, 0.1f);
    EXPECT_FLOAT_EQ(a, 0);
    ui.frame(draw, 0.3f);
    EXPECT_NEAR(a, turn * 0.3f / 0.9f, 1e-3);
    bActive = true;
    ui.frame(draw, 0.2f);
    EXPECT_NEAR(a, turn * 0.5f / 0.9f, 1e-3);
    EXPECT_FLOAT_EQ(b, 0);
    ui.frame(draw, 0.5f); // a passes a full turn and starts over
    EXPECT_NEAR(a, turn * 0.1f / 0.9f, 1e-3);
    EXPECT_NEAR(b, turn * 0.5f / 0.9f, 1e-3);
    aActive = false;
    ui.frame(draw, 0.1f);
    EXPECT_EQ(a, 0);
    EXPECT_NEAR(b, turn * 0.6f / 0.9f, 1e-3);
}

TEST_F(Components, MessageStripGrowsWithItsWrappedText) {
    float shortHeight = 0, longHeight = 0;
    ui.frame([&] {
        messageStrip("未能恢复输出目录设置，请重新选择。", true);
        shortHeight = ImGui::GetItemRectSize().y;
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
