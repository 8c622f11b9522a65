/*
 * Checks the window's controls one at a time in headless frames: buttons, the search box, spinning
 * icons, wrapped and selectable text, and keyboard focus. Components installs the theme and owns
 * the frame driver; KeyboardOrder adds a form and notes after each frame which control has the
 * focus. A test hands the driver a draw function, feeds it input and reads what the function
 * stored in captured variables. Controls react while they are being drawn, so input has no effect
 * until a later frame, and the order of input and frame calls is part of each test.
 */
#include "controls.hpp"
#include "headless_frame.hpp"
#include "keyboard.hpp"
#include "keyboard_order.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <numbers>
#include <string>
#include <vector>

namespace tagwright {
namespace {

using testing::HeadlessFrame;

class Components : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the theme is installed anew each time; the
    // ring test later reads its focus colour back through installedTheme().
    void SetUp() override { installTheme(workspaceTheme()); }
    HeadlessFrame ui;
};

TEST_F(Components, DisabledActionButtonNeverAnswersClicked) {
    // The enabled round proves that the clicks hit the button: the same two clicks count 2 there,
    // which gives the 0 of the disabled round its meaning.
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        int clicks = 0;
        ImVec2 centre;
        auto draw = [&] {
            const ImVec2 at = ImGui::GetCursorScreenPos();
            if (actionButton("安全写入", &downloadIcon, true, disabled))
                ++clicks;
            // Taken while drawing, so one frame has to pass before the first click. The button is
            // 40 high, so 20 down is its middle.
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
    // The label is measured at size 15 and the rest of the width is fixed: 16 at each end, 17 for
    // the icon and 8 between icon and label.
    const float text = ImGui::GetFont()->CalcTextSizeA(15, FLT_MAX, 0, "OK").x;
    EXPECT_FLOAT_EQ(size.x, 16 + 17 + 8 + text + 16);
}

TEST_F(Components, SearchInputClearButtonAndEscapeEmptyTheText) {
    std::string text;
    ElementRect row;
    // The text is bound by reference and edited in place, while the returned rectangle gives later
    // clicks their position.
    auto draw = [&] { row = searchInput(text, "规则", "搜索", 400); };
    ui.frame(draw);
    EXPECT_EQ(row.max.y - row.min.y, 36);
    // Escape with an empty text does nothing.
    const ImVec2 input(row.min.x + 100, (row.min.y + row.max.y) / 2);
    ui.click(input, draw);
    // The key is held for one frame and let go in another, so that the box sees both a press and a
    // release.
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
    // Only the length is checked: where "CT" lands within "MR" depends on where the click put the
    // cursor. Four characters prove that the field was being edited before Escape.
    ASSERT_EQ(text.size(), 4u) << text;
    ui.key(HeadlessFrame::kEscape, true);
    ui.frame(draw);
    ui.key(HeadlessFrame::kEscape, false);
    ui.frame(draw);
    EXPECT_EQ(text, "");

    // A text set from outside shows the clear button at the right end; a click empties it.
    text = "胸部";
    // Aims 25 pixels in from the right end, at half the row's height. The earlier Escape ended the
    // editing, so the box takes up the new text set from outside.
    ui.click(ImVec2(row.max.x - 10 - 15, (row.min.y + row.max.y) / 2), draw);
    EXPECT_EQ(text, "");
}

// One turn takes 0.9 s and counts from the frame in which an icon becomes active, whatever that
// frame's length. So a reads 0, then 0.3 and 0.5 s; at 1.0 s it has passed a full turn and reads
// 0.1. Starting later, b reads 0, 0.5 and 0.6 s.
TEST_F(Components, SpinningIconsKeepTheirOwnPhaseAndStopAtOnce) {
    float a = 0, b = 0;
    bool aActive = true, bActive = false;
    auto draw = [&] {
        // Both calls use the same icon, so the separate phases must come from the id strings.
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
    // Compared exactly: an inactive icon goes straight back to 0 and does not finish its turn,
    // while the other keeps its own time.
    EXPECT_EQ(a, 0);
    EXPECT_NEAR(b, turn * 0.6f / 0.9f, 1e-3);
}

TEST_F(Components, MessageStripGrowsWithItsWrappedText) {
    float shortHeight = 0, longHeight = 0;
    ui.frame([&] {
        messageStrip("未能恢复输出目录设置，请重新选择。", true);
        // The size belongs to the last item drawn, so it has to be read before the next strip.
        shortHeight = ImGui::GetItemRectSize().y;
        // Neither run of 400 letters has a blank inside, so the strip can only hold them by
        // breaking within a run.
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
        // 0 sets no limit, as the UID case that fills three lines shows.
        int maxLines;
        std::string lines;
    };
    // At 7 a character, 210 holds 30, so the 64 characters of kUid become lines of 30, 30 and 4;
    // cut to one line, 29 remain plus the ellipsis. At 63 there is room for 9, yet "one two…" uses
    // 8, because the blank before the ellipsis is dropped. At 84, 12 characters would reach past
    // the dot in "beta.gamma", but the break falls at the blank.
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
            // Measures each line by itself, so the wrapped text must also fit by the toolkit's own
            // measure and not just match the table. The last line has no break after it; npos then
            // makes substr take all that is left and the prefix removal empties the view.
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
    // Free key numbers chosen for the test; KeyMap tells the toolkit which of them stand for A and
    // C.
    constexpr int kA = 300, kC = 301, kCtrl = 302;
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_A] = kA;
    io.KeyMap[ImGuiKey_C] = kC;
    // Static because the toolkit takes plain function pointers, and a lambda that captured a local
    // could not be turned into one. It also keeps the pointer returned by the getter valid after
    // the call.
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
    // Positions count characters of the shown text, not bytes. In "alpha", break, "beta.gamma", 3
    // to 8 covers "ha", the break and "be", and copies "ha  be" with both blanks that the break
    // replaced. In "one two…", 4 to 8 takes in the ellipsis and so copies "two three", while 0 to
    // 3 stops before it and copies "one".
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
            // Rebuilds the field's id from the same two names that selectableText uses, so the
            // test can check that the click activated this very field.
            field = ImGui::GetID("##text");
            ImGui::PopID();
            selectableText("cell", {13}, c.text, c.width, c.maxLines);
        };
        ui.frame(draw);
        ui.click(ImVec2(at.x + 3, at.y + 3), draw);
        ASSERT_EQ(GImGui->ActiveId, field) << "the click gave the text the keyboard";
        ImGuiInputTextState& state = GImGui->InputTextState;
        // The edit state holds wide characters, which are turned back into UTF-8 here. CurLenA
        // leaves out the terminator; the size passed on is one more, and a std::string has room
        // for that zero behind its last character.
        std::string shown(static_cast<std::size_t>(state.CurLenA), '\0');
        ImTextStrToUtf8(shown.data(), static_cast<int>(shown.size()) + 1, state.TextW.Data,
                        state.TextW.Data + state.CurLenW);
        EXPECT_EQ(shown, c.shown);
        io.KeyCtrl = true;
        ui.key(kCtrl, true);
        if (c.selectFrom < 0) {
            ui.tap(kA, draw);
        } else {
            // Writes the selection straight into the edit state, which gives exact ends without
            // depending on pixel positions.
            state.Stb.select_start = c.selectFrom;
            state.Stb.select_end = c.selectTo;
        }
        // Emptied so that a copy that does nothing cannot pass with the text of an earlier case.
        clipboard.clear();
        ui.tap(kC, draw);
        io.KeyCtrl = false;
        ui.key(kCtrl, false);
        EXPECT_EQ(clipboard, c.copied);
        // The cases share one field id. Were it still active, the next case would meet the edit
        // state of this one.
        ImGui::ClearActiveID();
    }
    io.SetClipboardTextFn = nullptr;
    io.GetClipboardTextFn = nullptr;
}

// The Edit menu offers what the field that has the keyboard would do: a value shown for reading
// (a cell, the message strip) copies, and takes no Cut or Paste, which it would ignore; a field
// for typing takes them.
TEST_F(Components, TheEditMenuOffersNoCutOrPasteInAValueShownForReading) {
    std::string typed = "abc";
    ImVec2 value, strip, field;
    const auto draw = [&] {
        // The cursor position before each control is where it will be drawn; the clicks below
        // start from these points.
        value = ImGui::GetCursorScreenPos();
        selectableText("cell", {13}, "1.2.840.10008.5.1.4.1.1.2", 300, 1);
        strip = ImGui::GetCursorScreenPos();
        messageStrip("部分文件无法读取。", true);
        field = ImGui::GetCursorScreenPos();
        textInput("名称", typed, "");
    };
    ui.frame(draw);
    struct Case {
        const char* name;
        ImVec2 at;
        bool forReading;
    };
    const Case cases[] = {
        {"a cell's value", ImVec2(value.x + 3, value.y + 3), true},
        {"the message strip", ImVec2(strip.x + 60, strip.y + 20), true},
        {"a text field", ImVec2(field.x + 10, field.y + 10), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui.click(c.at, draw);
        ASSERT_TRUE(GImGui->ActiveId != 0 && GImGui->ActiveId == GImGui->InputTextState.ID)
            << "the click gave the field the keyboard";
        // With all text selected, a Cut that is not offered is due to the field being for reading,
        // not to an empty selection.
        GImGui->InputTextState.SelectAll();
        // A new Keyboard for each case carries nothing over, and afterFrame() lets it take in the
        // field now active before it is asked what is available.
        platform::Keyboard keyboard;
        keyboard.afterFrame(false);
        using Command = platform::Keyboard::Command;
        EXPECT_TRUE(keyboard.available(Command::Copy));
        EXPECT_TRUE(keyboard.available(Command::SelectAll));
        EXPECT_EQ(keyboard.available(Command::Cut), !c.forReading);
        EXPECT_EQ(keyboard.available(Command::Paste), !c.forReading);
        ImGui::ClearActiveID();
    }
}

// ---- The keyboard's order ----------------------------------------------------------------------

// A form of every kind of control, drawn by `draw`; `focused` names the one that has the focus
// after each frame ("" for none), and `ring` whether it wears the ring.
class KeyboardOrder : public Components {
protected:
    std::string field, choice = "甲", combo;
    bool on = false, pageDialog = false;
    int pressed = 0, closed = 0;
    bool enterLeft = false; // Enter reached the form, used by no control
    std::string focused;
    bool ring = false;
    // "BA" stands last, behind Bravo, so a search that got the B alone would not have it as the
    // first entry in the list.
    std::vector<std::string> entries = {"Alpha", "Bravo", "Charlie", "BA"};

    // An id depends on the window and on the path within it: a text field takes the keyboard at
    // "##input" below its label, while a button or select is reached by its label alone.
    static ImGuiID in(std::initializer_list<std::string_view> path) {
        return HeadlessFrame::itemId(HeadlessFrame::window("test"), path);
    }
    // keyboardFrame() opens the frame's keyboard handling, so it comes before the first control,
    // and the order of the calls that follow is the order Tab must take.
    std::function<void()> draw = [this] {
        const std::pair<const char*, ImGuiID> controls[] = {
            {"名称", in({"名称", "##input"})},
            {"确定", in({"确定"})},
            {"停用", in({"停用"})},
            {"动作", in({"动作"})},
            {"启用", in({"启用"})},
            {"搜索", in({"搜索"})},
            {"关闭", in({"关闭"})},
        };
        keyboardFrame();
        textInput("名称", field, "");
        if (actionButton("确定", nullptr, true, false))
            ++pressed;
        actionButton("停用", nullptr, false, true);
        selectBox("动作", choice, {"甲", "乙", "丙"}, 300);
        switchToggle("启用", on, false);
        comboBox("搜索", combo, entries, 300);
        if (smallIconButton("关闭", closeIcon, false))
            ++closed;
        // Asked after the last control has been drawn, when each has had its chance to use the
        // key.
        enterLeft = keyboardEnter();
        // Reset in each frame, so a control that lost the focus does not stay on record.
        focused.clear();
        ring = false;
        for (const auto& [name, id] : controls)
            if (keyboardFocused(id)) {
                focused = name;
                ring = keyboardRing(id);
            }
    };
    void tab() { ui.tap(HeadlessFrame::kTab, draw); }
    void shiftTab() { ui.shiftTap(HeadlessFrame::kTab, draw); }
    // The edit state keeps the id of the last field used, so it has to match the active id. Before
    // any field is used both are 0 and would compare equal, which is why 0 is ruled out.
    static bool fieldActive() {
        return GImGui->ActiveId != 0 && GImGui->ActiveId == GImGui->InputTextState.ID;
    }
};

TEST_F(KeyboardOrder, TabAndShiftTabGoThroughTheControlsInDrawingOrder) {
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_EQ(focused, "");
    // The disabled button is passed over; after the last control the first comes again.
    const std::vector<std::string> forward = {"名称", "确定", "动作", "启用",
                                              "搜索", "关闭", "名称"};
    for (const std::string& name : forward) {
        tab();
        EXPECT_EQ(focused, name);
        EXPECT_TRUE(ring) << name;
        // A text field that the keys reach takes the keyboard; any other control leaves it.
        EXPECT_EQ(fieldActive(), name == "名称") << name;
    }
    ui.type("ab", draw);
    EXPECT_EQ(field, "ab") << "the field in focus takes what is typed";
    // The forward round ended on the first control again, so the first step back wraps round to
    // the last.
    for (const char* name : {"关闭", "搜索", "启用", "动作", "确定", "名称"}) {
        shiftTab();
        EXPECT_EQ(focused, name);
    }
    // A click elsewhere keeps the focus but takes the ring away.
    tab();
    // A point well away from the form. The Tab just before had moved the focus from the text field
    // to the button, so the button is the name expected.
    ui.click(ImVec2(1000, 700), draw);
    EXPECT_EQ(focused, "确定");
    EXPECT_FALSE(ring);
}

TEST_F(KeyboardOrder, EnterAndSpacePressTheButtonInFocusAndTheSwitchFlips) {
    ui.frame(draw);
    tab();
    tab();
    ASSERT_EQ(focused, "确定");
    ui.tap(HeadlessFrame::kEnter, draw);
    EXPECT_EQ(pressed, 1);
    ui.tap(HeadlessFrame::kSpace, draw);
    EXPECT_EQ(pressed, 2);
    tab(); // the select
    tab(); // the switch
    ui.tap(HeadlessFrame::kSpace, draw);
    EXPECT_TRUE(on);
    // Pressed and released in separate frames because enterLeft is written anew by each draw; a
    // release frame drawn before the check would overwrite the value from the press.
    ui.key(HeadlessFrame::kEnter, true);
    ui.frame(draw);
    EXPECT_FALSE(on);
    EXPECT_FALSE(enterLeft) << "the switch used the Enter";
    ui.key(HeadlessFrame::kEnter, false);
    ui.frame(draw);
    EXPECT_EQ(pressed, 2);
}

TEST_F(KeyboardOrder, ASelectOpensOnItsKeysMovesItsHighlightAndChoosesWithEnter) {
    ui.frame(draw);
    for (int i = 0; i < 3; ++i)
        tab();
    ASSERT_EQ(focused, "动作");
    // The popup's id is the hash of its name seeded with the select's id, and it has to match the
    // one selectBox opens.
    const ImGuiID list = ImHashStr("##entries", 0, in({"动作"}));
    // Each key is checked in the frame that presses it and again after its release, since the same
    // Enter or Space could otherwise also pick the highlighted entry. Escape then closes the list
    // for the next key.
    for (int key :
         {HeadlessFrame::kEnter, HeadlessFrame::kSpace, HeadlessFrame::kDown, HeadlessFrame::kUp}) {
        SCOPED_TRACE(key);
        ui.key(key, true);
        ui.frame(draw);
        EXPECT_TRUE(ImGui::IsPopupOpen(list, 0)) << "opened by its key";
        EXPECT_FALSE(enterLeft);
        ui.key(key, false);
        ui.frame(draw);
        EXPECT_EQ(choice, "甲") << "the key that opened the list chose nothing";
        ui.tap(HeadlessFrame::kEscape, draw);
        EXPECT_FALSE(ImGui::IsPopupOpen(list, 0));
    }
    // From the bound first entry, two more Downs lead to the second and third and Up goes back to
    // the second, so Enter must choose 乙.
    ui.tap(HeadlessFrame::kDown, draw); // opens on the bound entry
    ui.tap(HeadlessFrame::kDown, draw);
    ui.tap(HeadlessFrame::kDown, draw);
    ui.tap(HeadlessFrame::kUp, draw);
    EXPECT_EQ(choice, "甲") << "the highlight alone moves";
    ui.key(HeadlessFrame::kEnter, true);
    ui.frame(draw);
    EXPECT_EQ(choice, "乙");
    EXPECT_FALSE(enterLeft) << "the list used the Enter";
    ui.key(HeadlessFrame::kEnter, false);
    ui.frame(draw);
    EXPECT_FALSE(ImGui::IsPopupOpen(list, 0));
    EXPECT_EQ(focused, "动作");
    // Enter in a text field is left to the form (its main button); a button uses its own.
    for (const char* name : {"确定", "名称"}) {
        // Goes back from the select to the button and then to the text field.
        shiftTab();
        ASSERT_EQ(focused, name);
        ui.key(HeadlessFrame::kEnter, true);
        ui.frame(draw);
        EXPECT_EQ(enterLeft, std::string(name) == "名称") << name;
        ui.key(HeadlessFrame::kEnter, false);
        ui.frame(draw);
    }
}

// The ring lies outside its control, so a control at the edge of the panel it is drawn in (a
// page's button at its right edge, an inspector's close button) would have its ring cut by the
// panel's clipping: it is drawn whole.
TEST_F(KeyboardOrder, TheRingOfAControlAtThePanelsEdgeIsDrawnWhole) {
    const auto panel = [this] {
        keyboardFrame();
        // Without padding the button touches the panel's corner, so its ring falls outside the
        // panel's area. A window takes its padding when it begins, so the style can be popped
        // right after BeginChild.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::BeginChild("面板", ImVec2(400, 100));
        ImGui::PopStyleVar();
        actionButton("添加规则", &plusIcon, false, false); // at the panel's corner
        focused = keyboardFocused(ImGui::GetItemID()) ? "添加规则" : "";
        ImGui::EndChild();
    };
    ui.frame(panel);
    ui.tap(HeadlessFrame::kTab, panel);
    ASSERT_EQ(focused, "添加规则");

    ImGuiWindow* child = HeadlessFrame::window("面板");
    ASSERT_NE(child, nullptr);
    const ImDrawList& list = *child->DrawList;
    // Ring points are recognised by this colour alone, so anything else drawn in it within the
    // panel would be counted too.
    const ImU32 ringColour = ImGui::GetColorU32(installedTheme().focus);
    int ringVertices = 0, clipped = 0;
    std::string first;
    // Clipping belongs to a draw command, so points are visited through the indices of each
    // command and held against its own rectangle. A point shared by several triangles is counted
    // more than once, which does no harm, as the checks ask just for zero or more than zero.
    for (const ImDrawCmd& cmd : list.CmdBuffer)
        for (unsigned int e = cmd.IdxOffset; e < cmd.IdxOffset + cmd.ElemCount; ++e) {
            const ImDrawVert& v = list.VtxBuffer[static_cast<int>(
                cmd.VtxOffset + list.IdxBuffer[static_cast<int>(e)])];
            if (v.col != ringColour)
                continue;
            ++ringVertices;
            // Antialiased edges fade out half a pixel beyond the stroke.
            const ImVec4& c = cmd.ClipRect;
            if (v.pos.x < c.x - 1 || v.pos.y < c.y - 1 || v.pos.x > c.z + 1 || v.pos.y > c.w + 1) {
                if (clipped++ == 0)
                    first = std::to_string(v.pos.x) + "," + std::to_string(v.pos.y);
            }
        }
    EXPECT_EQ(clipped, 0) << "ring points clipped away, the first at " << first;
    // Without this, a ring that was missing altogether would pass as not clipped.
    EXPECT_GT(ringVertices, 0) << "the ring was drawn";
}

TEST_F(KeyboardOrder, LettersTypedOnAComboboxGoToItsSearchInTheirOrder) {
    ui.frame(draw);
    for (int i = 0; i < 5; ++i)
        tab();
    ASSERT_EQ(focused, "搜索");
    // Typed in two frames, the first on the closed box: both letters reach the search, in order
    // ("ab" would find nothing, "a" alone Alpha first).
    ui.type("B", draw);
    ui.type("A", draw);
    ui.frame(draw);
    ui.tap(HeadlessFrame::kEnter, draw);
    EXPECT_EQ(combo, "BA");
    // After the choice the focus is back on the closed box, and its search field has let go of the
    // keyboard.
    EXPECT_EQ(focused, "搜索");
    EXPECT_FALSE(fieldActive());
}

TEST_F(KeyboardOrder, ADialogFocusesItsFirstFieldAndGivesThePageItsFieldBack) {
    std::string page, value;
    bool open = false;
    auto frame = [&] {
        keyboardFrame();
        textInput("页面", page, "");
        actionButton("打开", nullptr, false, false);
        DialogLook look;
        // The dialog takes open by reference, which is how Escape can clear it below. The fields
        // inside are drawn only while the dialog says it is showing.
        if (Dialog dialog{"##对话", open, look}) {
            smallIconButton("关闭对话", closeIcon, false);
            textInput("值", value, "");
        }
    };
    ui.frame(frame);
    // Looked up after the first frame, because the id is built from the window that frame created.
    const ImGuiID pageField = in({"页面", "##input"});
    ui.tap(HeadlessFrame::kTab, frame);
    ASSERT_EQ(GImGui->ActiveId, pageField);
    open = true;
    // Gives the dialog several frames to appear and pass the keyboard to its field.
    for (int i = 0; i < 4; ++i)
        ui.frame(frame);
    ImGuiWindow* dialog = HeadlessFrame::window("##对话");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(GImGui->ActiveId, HeadlessFrame::itemId(dialog, {"值", "##input"}))
        << "the first field, not the close button before it";
    ui.type("x", frame);
    EXPECT_EQ(value, "x");
    ui.tap(HeadlessFrame::kEscape, frame);
    EXPECT_FALSE(open);
    ui.frame(frame);
    ui.frame(frame);
    EXPECT_EQ(GImGui->ActiveId, pageField) << "the page's field has the keyboard again";
    // Typing shows where the keyboard really is: the letter must reach the page's text and leave
    // the dialog's value as it was.
    ui.type("y", frame);
    EXPECT_EQ(page, "y");
    EXPECT_EQ(value, "x");
}

} // namespace
} // namespace tagwright
