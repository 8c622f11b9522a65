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

// A UID as pydicom's generate_uid makes them: 64 characters, with dots only in its root.
constexpr const char* kUid = "1.2.826.0.1.3680043.8.498.13304677142503042674603891728905546207";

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
        // The default font draws every character 7 wide, those it lacks ("…", CJK) too.
        {"a long UID fills the width", kUid, 210, 0,
         "1.2.826.0.1.3680043.8.498.1330\n467714250304267460389172890554\n6207"},
        {"a long UID cut to one line fills it", kUid, 210, 1, "1.2.826.0.1.3680043.8.498.133…"},
        {"a break at the last blank, not at punctuation", "alpha beta.gamma", 84, 0,
         "alpha\nbeta.gamma"},
        {"blanks broken at are left out", "alpha    beta", 42, 0, "alpha\nbeta"},
        {"CJK after the last character that fits", "胸部.平扫增强扫描序列", 56, 0,
         "胸部.平扫增强扫\n描序列"},
        {"CJK between blanks", "胸部 CT 平扫增强", 56, 0, "胸部 CT\n平扫增强"},
        {"a cut line fills the width after its blank", "UID 1.2.826.0.1.3680043.8.498.1", 140, 1,
         "UID 1.2.826.0.1.368…"},
        {"a cut line leaves out blanks before the ellipsis", "one two three", 63, 1, "one two…"},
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

// Selectable text is shown wrapped and cut, but copies the text it stands for: all of it when all
// is selected, the blank a line was broken at, and what the ellipsis left out.
TEST_F(Components, SelectableTextCopiesTheWholeTextItShows) {
    constexpr int kA = 300, kC = 301, kCtrl = 302;
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_A] = kA;
    io.KeyMap[ImGuiKey_C] = kC;
    static std::string clipboard;
    io.SetClipboardTextFn = [](void*, const char* text) { clipboard = text; };
    io.GetClipboardTextFn = [](void*) { return clipboard.c_str(); };
    struct Case {
        const char* name;
        std::string text;
        float width;
        int maxLines;
        std::string shown;
        int selectFrom, selectTo; // characters of the shown text; -1: all, with Ctrl+A
        std::string copied;
    };
    const Case cases[] = {
        {"a UID cut to one line, all", kUid, 210, 1, "1.2.826.0.1.3680043.8.498.133…", -1, -1,
         kUid},
        {"a UID on three lines, all", kUid, 210, 0,
         "1.2.826.0.1.3680043.8.498.1330\n467714250304267460389172890554\n6207", -1, -1, kUid},
        {"across a line break made at blanks", "alpha  beta.gamma", 84, 0, "alpha\nbeta.gamma", 3,
         8, "ha  be"},
        {"the ellipsis", "one two three", 60, 1, "one two…", 4, 8, "two three"},
        {"what it shows of a cut text", "one two three", 60, 1, "one two…", 0, 3, "one"},
        {"a line break of the text", "胸部\n平扫", 300, 0, "胸部\n平扫", 1, 4, "部\n平"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImGuiID field = 0;
        ImVec2 at;
        const auto draw = [&] {
            at = ImGui::GetCursorScreenPos();
            ImGui::PushID("cell");
            field = ImGui::GetID("##text");
            ImGui::PopID();
            selectableText("cell", {13}, c.text, c.width, c.maxLines);
        };
        ui.frame(draw);
        ui.click(ImVec2(at.x + 3, at.y + 3), draw);
        ASSERT_EQ(GImGui->ActiveId, field) << "the click gave the text the keyboard";
        ImGuiInputTextState& state = GImGui->InputTextState;
        std::string shown(static_cast<std::size_t>(state.CurLenA), '\0');
        ImTextStrToUtf8(shown.data(), static_cast<int>(shown.size()) + 1, state.TextW.Data,
                        state.TextW.Data + state.CurLenW);
        EXPECT_EQ(shown, c.shown);
        io.KeyCtrl = true;
        ui.key(kCtrl, true);
        if (c.selectFrom < 0) {
            ui.tap(kA, draw);
        } else {
            state.Stb.select_start = c.selectFrom;
            state.Stb.select_end = c.selectTo;
        }
        clipboard.clear();
        ui.tap(kC, draw);
        io.KeyCtrl = false;
        ui.key(kCtrl, false);
        EXPECT_EQ(clipboard, c.copied);
        ImGui::ClearActiveID();
    }
    io.SetClipboardTextFn = nullptr;
    io.GetClipboardTextFn = nullptr;
}

} // namespace
} // namespace tagwright
