/*
 * Draws the dialog for editing the text tags of one DICOM file, anew on every frame from the edit
 * state in the workspace. The mode picks the page: the field list with its edit panel, the choice
 * of where to save, or the saved result; the discard mode hides the dialog behind a question. Both
 * lists go through one virtualised list and share its state and the search text. Each row type has
 * a height function that must agree with its drawing, since rows are placed before they are drawn.
 * The footer clicks are acted on at the end of a page, after its drawing.
 */
#include "single_file_ui.hpp"

#include "alert_ui.hpp"
#include "controls.hpp"
#include "keyboard.hpp"
#include "keyboard_order.hpp"
#include "redraw.hpp"
#include "source_preview_ui.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <optional>
#include <utility>

namespace tagwright {

using dicomcore::SingleFileEditField;
using dicomcore::SingleFileSaveResult;

// ---- Drawing ------------------------------------------------------------------------------------

namespace {

constexpr float kPanelPadding = 24, kPanelGap = 12, kPanelRadius = 16, kWindowMargin = 64;
constexpr float kEditorWidth = 980, kEditorHeight = 720, kChoiceWidth = 680, kChoiceHeight = 300;
constexpr float kButtonHeight = 40, kSmallButton = 30;
constexpr float kEditPanelWidth = 360, kBodyGap = 20;
// A row rises by this much while it fades in.
constexpr float kEntryRise = 6;

// As `selectableText` answers its height.
float selectableHeight(float size, int lines) {
    // Two lines at size 12 come to 25. The row heights are summed from this before anything is
    // drawn, so a difference from the real text height would make rows overlap or drift apart.
    return size * static_cast<float>(lines) + 1;
}

// A virtualised list in a child window of `height`: only the rows in view are drawn, each at its
// place worked out from the heights of the rows above it. The scroll position and the heights
// live in the list state; a state emptied by a new open starts again at its top.
template <class RowHeight, class DrawRow>
void virtualList(listState& state, const char* label, std::size_t rows, ImVec2 size,
                 RowHeight rowHeight, DrawRow drawRow,
                 std::optional<std::size_t> reveal = std::nullopt) {
    // Must come before the child window begins, as it applies to the next window. Once the heights
    // are filled in, ImGui keeps the scroll position itself and this step is skipped; a list
    // without rows keeps no heights and passes here on every frame.
    if (state.rowHeights.empty())
        setNextWindowScrollY(state.scrollY);
    // ImGui reads a child size of zero or less as a request to fill the space that is left, so a
    // list squeezed to nothing is held at one pixel instead.
    ImGui::BeginChild(label, ImVec2(std::max(1.0f, size.x), std::max(1.0f, size.y)), false);
    const float inner = ImGui::GetContentRegionAvail().x;
    state.rowHeights.resize(rows);
    // Entry i is where row i starts and the last entry is the full height: rows of 50, 30 and 40
    // give 0, 50, 80, 120. The heights of all rows are needed, even of those out of view, because
    // each one shifts the rows below it.
    std::vector<float> tops(rows + 1, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        state.rowHeights[i] = rowHeight(i, inner);
        tops[i + 1] = tops[i] + state.rowHeights[i];
    }
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // Reserves the height of the whole list, so that the scrollbar covers the rows that are not
    // drawn.
    ImGui::Dummy(ImVec2(inner, tops[rows]));
    const float scroll = ImGui::GetScrollY();
    const float view = ImGui::GetWindowHeight();
    // The row that the keys moved to, shown with as little scrolling as that takes.
    if (reveal && *reveal < rows) {
        // A row above the view is aligned with its top, one below with its bottom. With a view of
        // 100 at scroll 0, a row from 80 to 120 sets the scroll to 20; a row already in full view
        // changes nothing.
        if (tops[*reveal] < scroll)
            ImGui::SetScrollY(tops[*reveal]);
        else if (tops[*reveal + 1] > scroll + view)
            ImGui::SetScrollY(tops[*reveal + 1] - view);
        // ImGui applies a new scroll position when the window next begins, so another frame is
        // needed to show it.
        platform::requestRedraw();
    }
    // Finds the last row that starts at or above the scroll position. With tops 0, 50, 80, 120 and
    // a scroll of 60, the search stops at index 2 and one less gives row 1, which is partly in
    // view. A negative scroll would give -1, hence the lower bound of 0.
    const auto first = static_cast<std::size_t>(std::max<std::ptrdiff_t>(
        0, std::upper_bound(tops.begin(), tops.end(), scroll) - tops.begin() - 1));
    for (std::size_t i = first; i < rows && tops[i] < scroll + view; ++i)
        drawRow(i, ImVec2(origin.x, origin.y + tops[i]), inner, state.rowHeights[i]);
    state.scrollY = ImGui::GetScrollY();
    ImGui::EndChild();
}

// The rows' common frame: the entry transition and the bottom border.
class RowFrame {
public:
    RowFrame(std::string_view identity, ImVec2 topLeft, float width, float height)
        : m_left(topLeft.x), m_right(topLeft.x + width), m_bottom(topLeft.y + height) {
        // The identity keeps apart the ids of items that have the same label in every row, such as
        // "value". It stays pushed until the destructor runs, so the frame object must outlive the
        // last item of its row.
        ImGui::PushID(identity.data(), identity.data() + identity.size());
        const float entry = entryProgress(ImGui::GetID("row"));
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * entry);
        // At progress 0 the row sits 6 pixels low, at 0.5 it sits 3 low, and at 1 it is in place.
        // The border takes the same shift, so it moves with the text.
        m_top = topLeft.y + kEntryRise * (1 - entry);
        m_bottom += kEntryRise * (1 - entry);
    }
    ~RowFrame() {
        // Drawn before the alpha is popped: GetColorU32 multiplies by the style's alpha, so the
        // line fades in with its row.
        ImGui::GetWindowDrawList()->AddRectFilled(
            ImVec2(m_left, m_bottom - 1), ImVec2(m_right, m_bottom), ImGui::GetColorU32(lineColor));
        ImGui::PopStyleVar();
        ImGui::PopID();
    }
    // A copy would pop the id and the alpha a second time and unbalance ImGui's stacks.
    RowFrame(const RowFrame&) = delete;
    RowFrame& operator=(const RowFrame&) = delete;
    float top() const { return m_top; }

private:
    float m_left, m_right, m_bottom, m_top = 0;
};

// ---- The editor page's list ---------------------------------------------------------------------

constexpr float kFieldPadY = 10, kFieldGap = 4;

// Adds up the steps that drawFieldRow takes from top to bottom, plus one pixel for the border, so
// the two must change together. A value of two lines gives 94 plus the height of the tag line; a
// value of one line gives 82 plus that height.
float fieldRowHeight(const SingleFileEditField& field, float width) {
    return kFieldPadY + kButtonHeight + kFieldGap + lineHeight(10) + kFieldGap +
           selectableHeight(12, wrappedLineCount({12}, shownValue(field.Value), width, 2)) +
           kFieldPadY + 1;
}

void drawFieldRow(Workspace& w, std::size_t index, const SingleFileEditField& field, ImVec2 topLeft,
                  float width, float height, bool unstaged) {
    char identity[64];
    // The index comes first, so rows stay distinct even if a tag repeats or is cut to fit the
    // buffer. It is the place among the shown fields, which means that a row moved by a search
    // gets another identity.
    std::snprintf(identity, sizeof identity, "%zu:%s", index, field.Tag.c_str());
    RowFrame row(identity, topLeft, width, height);
    const float x = topLeft.x, right = topLeft.x + width;
    float y = row.top() + kFieldPadY;

    // From the right: the edit button or the read-only mark, the badge, then the keyword.
    float free = right;
    if (field.Editable) {
        const std::string label = "编辑 " + field.Tag;
        const float button = actionButtonWidth(label, &slidersIcon);
        free -= button;
        ImGui::SetCursorScreenPos(ImVec2(free, y));
        if (actionButtonAnimated(label, &slidersIcon, false, unstaged, false, {}))
            selectSingleFileField(w, field.Tag);
    } else {
        const TextStyle mark{11, mutedColor, 0, false};
        const ImVec2 size = measureText(mark, "只读");
        free -= size.x;
        ImGui::SetCursorScreenPos(ImVec2(free, y + (kButtonHeight - size.y) / 2));
        textItem(mark, "只读");
        itemTooltip(field.ReadOnlyReason);
    }
    free -= 6;
    // What counts is that an entry exists, not what it holds, so a field staged with an empty
    // value gets the badge too.
    if (w.singleEdit.values.count(field.Tag) > 0) {
        const TextStyle badge{10, accentColor, 0, false};
        const ImVec2 size = measureText(badge, "待保存");
        free -= size.x;
        ImGui::SetCursorScreenPos(ImVec2(free, y + (kButtonHeight - size.y) / 2));
        textItem(badge, "待保存");
        free -= 6;
    }
    const TextStyle keyword{12, installedTheme().text, 0, false};
    ImGui::SetCursorScreenPos(ImVec2(x, y + (kButtonHeight - lineHeight(12)) / 2));
    // The keyword gets the width left over by the button and the badge, cut to one line. In a very
    // narrow row that can fall below zero, so it is held at one pixel.
    textItem(keyword, wrapText(keyword, field.Keyword, std::max(1.0f, free - x), 1));
    y += kButtonHeight + kFieldGap;

    const TextStyle tag{10, mutedColor, 0, false};
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    textItem(tag, wrapText(tag, field.Tag + " · " + field.VR, width, 1));
    y += lineHeight(10) + kFieldGap;

    ImGui::SetCursorScreenPos(ImVec2(x, y));
    selectableText("value", {12, installedTheme().text, 0, false}, shownValue(field.Value), width,
                   2);
}

// A framed multi-line input at `size`, bound to `text`; `label` is its accessible name. The
// placeholder shows while the text is empty.
void multilineInput(std::string_view label, std::string& text, std::string_view placeholder,
                    float width, float height, float size, bool readOnly) {
    ImFont* font = inputFont(size).font;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const std::string id = "##" + std::string(label);
    ImGui::PushFont(font);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
    ImGuiInputTextFlags flags = 0;
    if (readOnly)
        flags |= ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_NoUndoRedo;
    ImGui::InputTextMultiline(id.c_str(), &text, ImVec2(width, height), flags);
    platform::noteFieldFlags(ImGui::GetItemID(), flags);
    // Reads the id and the rectangle of the last item, so it has to follow the input before
    // another item is submitted. Read-only inputs are not registered as keyboard stops here.
    if (!readOnly)
        keyboardStop(ImGui::GetItemID(), ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                     StopKind::Field, !itemsEnabledHere(), ImGui::GetStyle().FrameRounding);
    ImGui::PopStyleVar();
    ImGui::PopFont();
    // ImGui's multi-line input takes no hint text, so the placeholder is painted at the position
    // saved before the input moved the cursor. Testing after the input makes it vanish in the same
    // frame as the first typed character.
    if (text.empty()) {
        const ImVec2 pad = ImGui::GetStyle().FramePadding;
        drawText(ImGui::GetWindowDrawList(), ImVec2(pos.x + pad.x, pos.y + pad.y),
                 {size, mutedColor, 0, false}, placeholder);
    }
}

// The edit panel beside the list; answers whether the typed value of the selected field is
// refused (the footer's save button reads it).
bool drawEditPanel(Workspace& w, float height) {
    singleFileEditState& e = w.singleEdit;
    const Theme& theme = installedTheme();
    bool refused = false;
    ImGui::BeginChild("single-file-edit-panel", ImVec2(kEditPanelWidth, std::max(1.0f, height)),
                      false);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 9));
    const float width = ImGui::GetContentRegionAvail().x;
    const SingleFileEditField* field = e.selectedField();
    // With no field selected there is nothing to judge, so the value does not count as refused.
    // This exit has to pop the style and end the child just as the one at the bottom does.
    if (!field) {
        textItem({16, theme.text, 0, true}, "选择一个可编辑标签");
        textItem({13, mutedColor, 0, false},
                 "数值、序列、像素及保护字段仅可查看。\n悬停「只读」可查看原因。", width);
        ImGui::PopStyleVar();
        ImGui::EndChild();
        return false;
    }
    const TextStyle keyword{16, theme.text, 0, true};
    textItem(keyword, wrapText(keyword, field->Keyword, width, 1));
    const TextStyle facts{11, mutedColor, 0, false};
    textItem(facts,
             wrapText(facts, field->Tag + " · VR " + field->VR + " · VM " + field->VM, width, 1));
    textItem({12, mutedColor, 0, false}, "原始值");
    {
        // A fresh copy on every frame, wrapped to the field: nothing typed there survives.
        const ImGuiStyle& style = ImGui::GetStyle();
        // The wrap width leaves out the padding on both sides and the scrollbar, so the wrapped
        // lines fit the space inside the input.
        std::string original =
            wrapText({13}, field->Value, width - 2 * style.FramePadding.x - style.ScrollbarSize);
        multilineInput("单文件原始值", original, "空值", width, 90, 13, true);
    }
    textItem({12, mutedColor, 0, false}, "修改后的值");
    multilineInput("单文件新值", e.value, "输入新值；留空表示清空", width, 110, 14, false);

    // Judged after the input, so the text typed in this frame counts.
    const dicomcore::Status valid = judgeTypedValue(w);
    refused = !valid;
    if (refused) {
        const TextStyle danger{12, theme.danger, 0, false};
        textItem(danger, wrapText(danger, valid.error().message, width, 3));
    } else {
        textItem({11, successColor, 0, false}, "通过标签格式校验 · 保存时再次校验");
    }

    const ImVec2 row = ImGui::GetCursorScreenPos();
    bool undo = false, stage = false;
    // The two clicks are only noted here and carried out once the panel has ended, so everything
    // drawn in it shows the same state.
    undo = actionButtonAnimated("撤销此标签", &refreshIcon, false, false, false, {});
    ImGui::SetCursorScreenPos(
        ImVec2(row.x + actionButtonWidth("撤销此标签", &refreshIcon) + 8, row.y));
    stage = actionButtonAnimated("加入修改", &checkIcon, true, refused, false, {});
    endRow(row, width, kButtonHeight);
    const bool unstaged = e.unstaged();
    if (unstaged)
        textItem({11, mutedColor, 0, false}, "请先加入修改或撤销此标签，再选择其他标签。", width);
    ImGui::PopStyleVar();
    ImGui::EndChild();
    // The answer returned below is still the judgement made before this click; the next frame
    // judges the new state.
    if (undo)
        undoSingleFileField(w);
    else if (stage)
        stageSingleFileField(w);
    return refused;
}

// ---- The saved page's list ----------------------------------------------------------------------

constexpr float kSavedPadY = 9, kSavedGap = 4;

std::string savedRowHead(const dicomcore::TagValue& row) {
    return row.Path + " · " + row.Keyword + " · " + row.VR;
}

// Follows the steps of drawSavedRow and must change with it. A value of one line gives 9 + 13 + 4
// + 14 + 9 + 1 = 50, and one that fills the limit of four lines gives 89.
float savedRowHeight(const dicomcore::TagValue& row, float width) {
    return kSavedPadY + selectableHeight(12, 1) + kSavedGap +
           selectableHeight(13, wrappedLineCount({13}, shownValue(row.Value), width, 4)) +
           kSavedPadY + 1;
}

void drawSavedRow(const dicomcore::TagValue& value, ImVec2 topLeft, float width, float height) {
    // The path alone is the identity, without an index, so two rows need different paths to keep
    // their ids apart.
    RowFrame row(value.Path, topLeft, width, height);
    float y = row.top() + kSavedPadY;
    ImGui::SetCursorScreenPos(ImVec2(topLeft.x, y));
    y += selectableText("head", {12, mutedColor, 0, false}, savedRowHead(value), width, 1) +
         kSavedGap;
    ImGui::SetCursorScreenPos(ImVec2(topLeft.x, y));
    selectableText("value", {13, installedTheme().text, 0, false}, shownValue(value.Value), width,
                   4);
}

// The row of buttons at the bottom of a page, right-aligned after a spacer; `width` of the panel.
struct FooterButton {
    // A plain pointer that the button does not own; the callers pass string literals.
    const char* label;
    const Icon* icon;
    bool primary;
    bool disabled;
};

// Answers the place of the clicked button, or -1.
int footerButtons(float left, float y, float width, const std::vector<FooterButton>& buttons) {
    // Finds the left edge first by taking all widths and gaps from the right end. In a width of
    // 900, buttons of 100 and 120 start at 668 and 780, and the second ends exactly at 900.
    float x = left + width;
    for (const FooterButton& b : buttons)
        x -= actionButtonWidth(b.label, b.icon);
    x -= kPanelGap * static_cast<float>(buttons.size() - 1);
    int clicked = -1;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const FooterButton& b = buttons[i];
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        if (actionButtonAnimated(b.label, b.icon, b.primary, b.disabled, false, {}))
            clicked = static_cast<int>(i);
        x += actionButtonWidth(b.label, b.icon) + kPanelGap;
    }
    return clicked;
}

// A mode other than these two gets the editing title, in line with the dialog, which falls back to
// the editor page.
const char* dialogTitle(const singleFileEditState& e) {
    if (e.mode == SingleFileMode::SaveChoice)
        return "选择保存方式";
    if (e.mode == SingleFileMode::Saved)
        return e.verified ? "已保存并校验" : "文件已保存 · 请检查";
    return "编辑单个 DICOM 文件";
}

// The editable field after (`step` 1) or before (-1) the one with the tag `selected` among
// `shown`; from none selected, the first or the last.
std::optional<std::size_t> nextEditableField(const std::vector<const SingleFileEditField*>& shown,
                                             const std::string& selected, int step) {
    const auto n = static_cast<std::ptrdiff_t>(shown.size());
    // Starts one place outside the list, so the first step lands on the first or the last field;
    // the index is signed to allow -1. A selected field that the search has hidden counts as none
    // selected.
    std::ptrdiff_t at = step > 0 ? -1 : n;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (!selected.empty() && shown[static_cast<std::size_t>(i)]->Tag == selected)
            at = i;
    // Read-only fields are passed over and the ends do not wrap. If only the first and third of
    // three fields are editable, a step down from the first gives index 2, and a further step down
    // gives nothing.
    for (std::ptrdiff_t i = at + step; i >= 0 && i < n; i += step)
        if (shown[static_cast<std::size_t>(i)]->Editable)
            return static_cast<std::size_t>(i);
    return std::nullopt;
}

} // namespace

void singleFileEditor(Workspace& w) {
    singleFileEditState& e = w.singleEdit;
    if (!e.snapshot)
        return; // a failed open: the panel ends with its error strip
    const float width = ImGui::GetContentRegionAvail().x;
    textItem({12, mutedColor, 0, false},
             "选择左侧标签修改；原值保留到保存完成。只支持已有的顶层文本标签。", width);
    searchInput(e.query, "搜索待编辑 Tag", "搜索编号、关键词或原值");

    // Taken after the search input, so the list goes by the query as it stands in this frame.
    const std::vector<const SingleFileEditField*> shown = shownSingleFileFields(e);
    // Sets aside the footer and one gap: 500 pixels left give a body of 448.
    const float body = std::max(0.0f, ImGui::GetContentRegionAvail().y - kButtonHeight - kPanelGap);
    // Read before the panel is drawn, so text typed there in this frame holds the list's edit
    // buttons only from the next frame on.
    const bool unstaged = e.unstaged();
    // Up and Down move along the editable fields, as their edit buttons would; the typed change of
    // the field being edited holds them as it holds those buttons.
    std::optional<std::size_t> reveal;
    if (const int step = keyboardStep(); step != 0 && !unstaged)
        if (const auto next = nextEditableField(shown, e.selected, step)) {
            selectSingleFileField(w, shown[*next]->Tag);
            reveal = next;
        }
    const ImVec2 top = ImGui::GetCursorScreenPos();
    virtualList(
        e.list, "单文件全部 Tag", shown.size(), ImVec2(width - kEditPanelWidth - kBodyGap, body),
        [&](std::size_t i, float inner) { return fieldRowHeight(*shown[i], inner); },
        [&](std::size_t i, ImVec2 at, float inner, float height) {
            drawFieldRow(w, i, *shown[i], at, inner, height, unstaged);
        },
        reveal);
    ImGui::SetCursorScreenPos(ImVec2(top.x + width - kEditPanelWidth, top.y));
    // Drawn after the list, so a field selected by key or by click appears in the panel in the
    // same frame.
    const bool refused = drawEditPanel(w, body);
    endRow(top, width, std::max(1.0f, body));

    // Footer.
    const ImVec2 footer = ImGui::GetCursorScreenPos();
    char counts[128];
    std::snprintf(counts, sizeof counts, "%zu / %zu 个标签 · %zu 项待保存", shown.size(),
                  e.snapshot->Fields.size(), e.stagedCount());
    const TextStyle countsStyle{12, mutedColor, 0, false};
    ImGui::SetCursorScreenPos(
        ImVec2(footer.x, footer.y + (kButtonHeight - measureText(countsStyle, counts).y) / 2));
    textItem(countsStyle, counts);
    // Saving needs something to save and no refused text. A valid typed change is enough with
    // nothing staged, while a refused one blocks the button even when other changes are staged.
    const bool saveDisabled =
        (e.selectedField() && refused) || (e.stagedCount() == 0 && !e.unstaged());
    const int clicked = footerButtons(
        footer.x, footer.y, width,
        {{"取消编辑", &closeIcon, false, false}, {"保存修改", &checkIcon, true, saveDisabled}});
    endRow(footer, width, kButtonHeight);
    if (clicked == 0)
        closeSingleFileEdit(w);
    else if (clicked == 1)
        toSingleFileSaveChoice(w);
}

void singleFileSaveChoice(Workspace& w) {
    singleFileEditState& e = w.singleEdit;
    const float width = ImGui::GetContentRegionAvail().x;
    char line[128];
    std::snprintf(line, sizeof line, "%zu 个标签即将保存，选择保存位置。", e.stagedCount());
    textItem({15, installedTheme().text, 0, false}, line, width);
    textItem(
        {13, mutedColor, 0, false},
        "另存为会保留当前文件。保存到当前路径会先创建原文件备份，并校验写入后的标签及像素数据。",
        width);
    const float savingRow = std::max(15.0f, lineHeight(12));
    // The spacer below fills whatever the bottom part does not need. Normally that part is the 40
    // pixels of buttons; while saving, with a progress row of 15, it is 40 + 12 + 15 = 67, so the
    // buttons move up to make room.
    const float bottom = kButtonHeight + (e.saving ? kPanelGap + savingRow : 0);
    ImGui::Dummy(ImVec2(0, std::max(0.0f, ImGui::GetContentRegionAvail().y - bottom - kPanelGap)));

    const ImVec2 row = ImGui::GetCursorScreenPos();
    const bool back = actionButtonAnimated("返回编辑", &slidersIcon, false, e.saving, false, {});
    // The order carries meaning: index 0 is passed on as saving to the current path, and index 1
    // as saving elsewhere. Swapping the entries would swap the two actions.
    const int clicked = footerButtons(row.x, row.y, width,
                                      {{"保存到当前路径", &checkIcon, false, e.saving},
                                       {"另存为…", &folderIcon, true, e.saving}});
    endRow(row, width, kButtonHeight);
    if (e.saving) {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        animatedIcon(refreshIcon, "single-file-saving", true)
            .draw(ImGui::GetWindowDrawList(), ImVec2(at.x, at.y + (savingRow - 15) / 2), 15,
                  ImGui::GetColorU32(accentColor));
        const TextStyle note{12, mutedColor, 0, false};
        ImGui::SetCursorScreenPos(ImVec2(at.x + 15 + 8, at.y + (savingRow - lineHeight(12)) / 2));
        textItem(note, "正在保存并校验，请稍候…");
        endRow(at, width, savingRow);
    }
    if (back)
        backToSingleFileEdit(w);
    else if (clicked >= 0)
        saveSingleEdits(w, clicked == 0);
}

void singleFileSaved(Workspace& w) {
    singleFileEditState& e = w.singleEdit;
    if (!e.saved)
        return;
    const SingleFileSaveResult& saved = *e.saved;
    const Theme& theme = installedTheme();
    const float width = ImGui::GetContentRegionAvail().x;
    selectableText("saved-path", {13, theme.text, 0, false}, saved.Path, width);
    if (!saved.BackupPath.empty())
        selectableText("backup-path", {11, mutedColor, 0, false}, "原文件备份：" + saved.BackupPath,
                       width);
    // A save can succeed without a preview. The file is then on disk, and the page shows a warning
    // in place of the list.
    if (saved.Preview) {
        textItem({12, successColor, 0, false},
                 "以下为保存后从磁盘重新读取的实际值；此前批量记录已清空。", width);
        searchInput(e.query, "搜索已保存 Tag", "搜索已保存的 Tag 或值");
        const TagRowList rows = matchingTagRows(w, tagRowList(saved.Preview->Rows), e.query);
        const float height =
            std::max(0.0f, ImGui::GetContentRegionAvail().y - kButtonHeight - kPanelGap);
        virtualList(
            e.list, "保存文件实际 Tag", rows.rows.size(), ImVec2(width, height),
            [&](std::size_t i, float inner) { return savedRowHeight(*rows.rows[i], inner); },
            [&](std::size_t i, ImVec2 at, float inner, float rowHeight) {
                drawSavedRow(*rows.rows[i], at, inner, rowHeight);
            });
    } else {
        textItem(
            {13, theme.warning, 0, false},
            "文件已写入磁盘，但无法完成回读。请检查保存文件；备份路径如上。此前批量记录已清空，"
            "需要重新预览。",
            width);
        // Takes up the height the list would have had, so the footer stays at the bottom on both
        // branches.
        ImGui::Dummy(ImVec2(
            0, std::max(0.0f, ImGui::GetContentRegionAvail().y - kButtonHeight - kPanelGap)));
    }
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const int clicked = footerButtons(row.x, row.y, width,
                                      {{"打开保存目录", &folderIcon, false, !w.openOutputPath},
                                       {"完成单文件修改", &checkIcon, true, !w.busy.empty()}});
    endRow(row, width, kButtonHeight);
    if (clicked == 0 && w.openOutputPath) {
        // Opens the folder, not the file: /a/b.dcm gives /a. The error strip is drawn before this
        // page, so a failure stored here shows from the next frame.
        const std::string folder = std::filesystem::path(saved.Path).parent_path().string();
        if (const auto error = w.openOutputPath(folder))
            e.err = "无法打开保存目录：" + *error;
    } else if (clicked == 1) {
        closeSingleFileEdit(w); // the result read above is gone from here on
    }
}

// ---- The button and the dialog ------------------------------------------------------------------

void singleFileEditButton(Workspace& w, const std::string& path) {
    if (w.demo)
        return;
    // An edit that is already active disables the button, so a second one cannot be begun over it
    // from here.
    const bool disabled = !w.busy.empty() || w.singleEdit.active() || path.empty();
    if (actionButtonAnimated("修改此文件", &slidersIcon, false, disabled, false, {}))
        beginSingleFileEdit(w, path);
}

void singleFileDialog(Workspace& w) {
    assertUiThread(w);
    singleFileEditState& e = w.singleEdit;
    // While the discard question is up the dialog is hidden but the edit is still active, so the
    // user can return to it.
    const bool shown = e.active() && e.mode != SingleFileMode::Discard;
    const ImVec2 display = ImGui::GetMainViewport()->Size;
    const bool choice = e.mode == SingleFileMode::SaveChoice;
    DialogLook look;
    look.padding = kPanelPadding;
    look.radius = kPanelRadius;
    look.gap = kPanelGap;
    look.backdrop = rgba(0x14, 0x1e, 0x30, 0x38);
    // On a display of 1000 by 700 the editor shrinks to 936 by 636, while the save choice keeps
    // its 680 by 300. The floor of 49 leaves one pixel of content inside the padding on a tiny
    // display.
    look.width = std::max(2 * kPanelPadding + 1, std::min(choice ? kChoiceWidth : kEditorWidth,
                                                          display.x - kWindowMargin));
    look.height = std::max(2 * kPanelPadding + 1, std::min(choice ? kChoiceHeight : kEditorHeight,
                                                           display.y - kWindowMargin));
    // Set afresh on every frame: a cleared flag after drawing is the user's dismissal.
    bool open = shown;
    bool closeClicked = false;
    {
        Dialog dialog("##single-file-editor", open, look);
        if (dialog) {
            const float width = look.width - 2 * look.padding;
            const ImVec2 top = ImGui::GetCursorScreenPos();
            const float header = std::max(lineHeight(22), kSmallButton);
            const TextStyle title{22, installedTheme().text, 0, true};
            ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + (header - lineHeight(22)) / 2));
            textItem(title, wrapText(title, dialogTitle(e),
                                     std::max(1.0f, width - kSmallButton - kPanelGap), 1));
            ImGui::SetCursorScreenPos(
                ImVec2(top.x + width - kSmallButton, top.y + (header - kSmallButton) / 2));
            closeClicked = smallIconButtonAnimated("关闭单文件编辑", closeIcon,
                                                   e.saving || !w.busy.empty(), false, {});
            endRow(top, width, header);

            selectableText("single-file-path", {11, mutedColor, 0, false}, e.path, width, 1);
            itemTooltip(e.path);
            if (e.loading) {
                textItem({14, mutedColor, 0, false}, "正在读取文件和编辑权限…");
            } else {
                if (!e.err.empty())
                    messageStrip(e.err, true);
                if (e.mode == SingleFileMode::SaveChoice)
                    singleFileSaveChoice(w);
                else if (e.mode == SingleFileMode::Saved)
                    singleFileSaved(w);
                else
                    singleFileEditor(w);
            }
        }
    }
    // The test of `shown` matters because a hidden dialog also has the flag cleared and would
    // otherwise count as dismissed on every frame. On the save choice a dismissal goes back one
    // step to the editor, unless a save is running.
    if (shown && !open) {
        if (e.mode == SingleFileMode::SaveChoice && !e.saving)
            backToSingleFileEdit(w);
        else
            closeSingleFileEdit(w);
    }
    // Unlike a dismissal, the close button asks to leave the edit from the save choice too, not
    // just to step back.
    if (closeClicked)
        closeSingleFileEdit(w);

    // Called on every frame, with the mode read after the handling above, so a change made there
    // counts at once. Answer 1 is the second button, which discards the changes; 0 returns to
    // editing.
    if (const auto answer =
            alert("single-file-discard", e.mode == SingleFileMode::Discard, "放弃未保存的修改？",
                  "此文件的修改尚未写入磁盘。", {"继续编辑", "放弃修改"}))
        answerSingleFileDiscard(w, *answer == 1);
}

} // namespace tagwright
