#include "source_preview_ui.hpp"

#include "controls.hpp"
#include "keyboard.hpp"
#include "keyboard_order.hpp"
#include "redraw.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace tagwright {

using dicomcore::TagPreview;
using dicomcore::TagValue;

namespace {

// One row of the list, top to bottom: padding, keyword line, gap, path line, gap, value (at most
// three lines), and for a value that opens whole a gap and the link; then padding and the border.
constexpr float kRowPadY = 10, kRowGap = 5, kRowBorder = 1;
constexpr float kIndentPerLevel = 8;
constexpr int kIndentLevels = 5;
constexpr float kKeywordSize = 12, kVRSize = 10, kPathSize = 10, kValueSize = 13;
constexpr int kValueLines = 3;
constexpr float kLinkSize = 11, kLinkPadY = 3;
// A row entering the list rises by 6 and fades in over 180 ms.
constexpr float kEntrySeconds = 0.18f, kEntryRise = 6;

constexpr const char* kTruncatedLink = "查看已读取值（超长值已截断）";
constexpr const char* kFullLink = "查看完整值";
constexpr const char* kDialogId = "Tag 值详情##full-tag";

// Dialog panel.
constexpr float kDialogWidth = 690, kDialogPad = 26, kDialogGap = 14, kDialogRadius = 16;
constexpr float kValueAreaHeight = 300, kFooterGap = 10;

float rowIndent(const TagValue& row) {
    return kIndentPerLevel * static_cast<float>(std::clamp(row.Depth, 0, kIndentLevels));
}

float linkHeight() {
    return kLinkSize + 2 * kLinkPadY;
}

float valueHeight(int lines) {
    return kValueSize * static_cast<float>(lines) + 1; // as `selectableText` answers
}

float rowHeight(const TagValue& row, float width) {
    const float inner = std::max(1.0f, width - rowIndent(row));
    float h =
        kRowPadY + kKeywordSize + kRowGap + kPathSize + kRowGap +
        valueHeight(wrappedLineCount({kValueSize}, shownValue(row.Value), inner, kValueLines)) +
        kRowPadY + kRowBorder;
    if (needsFullValueLink(row))
        h += kRowGap + linkHeight();
    return h;
}

// CSS "ease-out": cubic-bezier(0, 0, 0.58, 1).
float easeOut(float t) {
    auto bezier = [](float a, float b, float s) {
        const float u = 1 - s;
        return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
    };
    float lo = 0, hi = 1;
    for (int i = 0; i < 24; ++i) {
        const float mid = (lo + hi) / 2;
        (bezier(0, 0.58f, mid) < t ? lo : hi) = mid;
    }
    return bezier(0, 1, (lo + hi) / 2);
}

} // namespace

// How far a row's entry has come, 0 to 1. A row that was not drawn in the frame before enters
// anew, as a list row does when it is built again; the toolkit keeps the times of the window.
float entryProgress(ImGuiID row) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID seenId = hashedId("entry-seen", row);
    const ImGuiID sinceId = hashedId("entry-since", row);
    const int frame = ImGui::GetFrameCount();
    const float now = static_cast<float>(ImGui::GetTime());
    if (storage->GetInt(seenId, -2) < frame - 1)
        storage->SetFloat(sinceId, now);
    storage->SetInt(seenId, frame);
    const float t = (now - storage->GetFloat(sinceId, now)) / kEntrySeconds;
    if (t >= 1)
        return 1;
    platform::requestRedraw();
    return easeOut(std::max(0.0f, t));
}

namespace {

// Rows are keyed by their position and path, as the output tags page keys them: a file that
// holds a tag twice at the top level lists two rows with the same path.
void drawTagRow(Workspace& w, const std::string& fileName, const TagValue& row,
                std::size_t position, ImVec2 topLeft, float width, float height) {
    const std::string rowKey = std::to_string(position) + ":" + row.Path;
    ImGui::PushID(rowKey.c_str());
    const float entry = entryProgress(ImGui::GetID("row"));
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * entry);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float top = topLeft.y + kEntryRise * (1 - entry);
    const float x = topLeft.x + rowIndent(row);
    const float inner = std::max(1.0f, width - rowIndent(row));
    float y = top + kRowPadY;

    const TextStyle vrStyle{kVRSize, mutedColor};
    const float vrWidth = row.VR.empty() ? 0 : measureText(vrStyle, row.VR).x;
    const float keywordWidth = std::max(1.0f, inner - vrWidth - (row.VR.empty() ? 0 : kRowGap));
    const TextStyle keywordStyle{kKeywordSize, installedTheme().text};
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    textItem(keywordStyle, wrapText(keywordStyle, row.Keyword, keywordWidth, 1));
    itemTooltip(row.Keyword);
    drawText(list, ImVec2(topLeft.x + width - vrWidth, y + (kKeywordSize - kVRSize) / 2), vrStyle,
             row.VR);
    y += kKeywordSize + kRowGap;

    TextStyle pathStyle{kPathSize, mutedColor};
    pathStyle.mono = true;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    textItem(pathStyle, wrapText(pathStyle, row.Path, inner, 1));
    itemTooltip(row.Path);
    y += kPathSize + kRowGap;

    ImGui::SetCursorScreenPos(ImVec2(x, y));
    y += selectableText("value", {kValueSize, installedTheme().text}, shownValue(row.Value), inner,
                        kValueLines);
    if (needsFullValueLink(row)) {
        ImGui::SetCursorScreenPos(ImVec2(x, y + kRowGap));
        tagValueButton(w, fileName, row);
    }
    const float bottom = top + height;
    list->AddRectFilled(ImVec2(topLeft.x, bottom - kRowBorder), ImVec2(topLeft.x + width, bottom),
                        ImGui::GetColorU32(lineColor));
    ImGui::PopStyleVar();
    ImGui::PopID();
}

// The virtualised list: every row's height is known from its texts, so only the rows in view
// are built. The scroll position and the heights are kept in the list state; a state emptied by
// a new load or a reset starts again at its top.
void tagRowsView(Workspace& w, const TagRowList& rows, const std::string& fileName, float height) {
    listState& state = w.tagsList;
    const float width = ImGui::GetContentRegionAvail().x;
    if (state.rowHeights.empty())
        setNextWindowScrollY(state.scrollY);
    ImGui::BeginChild("Tag 原始值", ImVec2(width, height), false);
    const float inner = ImGui::GetContentRegionAvail().x;
    const std::size_t n = rows.rows.size();
    state.rowHeights.resize(n);
    std::vector<float> tops(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        state.rowHeights[i] = rowHeight(*rows.rows[i], inner);
        tops[i + 1] = tops[i] + state.rowHeights[i];
    }
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(inner, tops[n]));

    // In the viewer nothing else takes Up and Down (on the files page they move the file
    // selection): they scroll the list to the next or the previous row's top, for a reader who
    // uses the keys alone. The toolkit moves there in the next frame.
    if (const int step = w.singleViewer ? keyboardStep() : 0; step != 0) {
        const float at = ImGui::GetScrollY();
        float target = 0;
        if (step > 0) {
            const auto next = std::upper_bound(tops.begin(), tops.end(), at + 0.5f);
            target = next != tops.end() ? *next : tops.back();
        } else if (const auto here = std::lower_bound(tops.begin(), tops.end(), at - 0.5f);
                   here != tops.begin()) {
            target = *std::prev(here);
        }
        ImGui::SetScrollY(target);
        platform::requestRedraw(2);
    }

    const float scroll = ImGui::GetScrollY();
    const float view = ImGui::GetWindowHeight();
    const auto first = static_cast<std::size_t>(std::max<std::ptrdiff_t>(
        0, std::upper_bound(tops.begin(), tops.end(), scroll) - tops.begin() - 1));
    for (std::size_t i = first; i < n && tops[i] < scroll + view; ++i)
        drawTagRow(w, fileName, *rows.rows[i], i, ImVec2(origin.x, origin.y + tops[i]), inner,
                   state.rowHeights[i]);
    state.scrollY = ImGui::GetScrollY();
    ImGui::EndChild();
}

void fullTagContent(Workspace& w) {
    const Theme& theme = installedTheme();
    const float width = kDialogWidth - 2 * kDialogPad;
    const TagValue& row = w.fullTag.row;

    // Header: the title and the close button.
    ImVec2 pos = ImGui::GetCursorScreenPos();
    constexpr float kCloseSide = 30;
    const TextStyle titleStyle{22, inkColor, 0, true};
    ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + (kCloseSide - 22) / 2));
    textItem(titleStyle, "Tag 值详情");
    ImGui::SetCursorScreenPos(ImVec2(pos.x + width - kCloseSide, pos.y));
    if (smallIconButton("关闭 Tag 值详情", closeIcon, false))
        w.fullTag.open = false;
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(ImVec2(width, kCloseSide));

    const TextStyle fileStyle{13, mutedColor};
    textItem(fileStyle, wrapText(fileStyle, w.fullTag.fileName, width, 1));
    itemTooltip(w.fullTag.fileName);

    selectableText("identity", {13, theme.text},
                   row.Path + "  ·  " + row.Keyword + "  ·  " + row.VR, width);

    if (row.Truncated)
        textItem({12, theme.warning},
                 "该值超过 16,384 字符的预览上限；下方内容和复制结果仅包含已读取的部分。", width);

    // The value, read-only. The field cannot wrap by itself: its text is wrapped to its width,
    // the scroll bar's place kept free.
    const ImGuiStyle& style = ImGui::GetStyle();
    constexpr float kValueTextSize = 14;
    ImFont* font = textFont(kValueTextSize, row.Value).font;
    const float wrapWidth = width - 2 * style.FramePadding.x - style.ScrollbarSize;
    std::string shown = wrapText({kValueTextSize}, row.Value, wrapWidth);
    pos = ImGui::GetCursorScreenPos();
    ImGui::PushFont(font);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
    constexpr ImGuiInputTextFlags kFlags =
        ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_NoUndoRedo;
    ImGui::InputTextMultiline("##完整 Tag 值", &shown, ImVec2(width, kValueAreaHeight), kFlags);
    platform::noteFieldFlags(ImGui::GetItemID(), kFlags);
    ImGui::PopStyleVar();
    ImGui::PopFont();
    if (row.Value.empty())
        drawText(ImGui::GetWindowDrawList(),
                 ImVec2(pos.x + style.FramePadding.x, pos.y + style.FramePadding.y),
                 {kValueTextSize, mutedColor}, "空值");

    // Footer: the copy note, then the two buttons at the right.
    constexpr float kButtonHeight = 40;
    pos = ImGui::GetCursorScreenPos();
    if (w.fullTag.copied) {
        ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + (kButtonHeight - 12) / 2));
        textItem({12, successColor}, "已复制");
    }
    const float done = actionButtonWidth("完成", &checkIcon);
    const float copy = actionButtonWidth("复制值", &documentIcon);
    ImGui::SetCursorScreenPos(ImVec2(pos.x + width - done - kFooterGap - copy, pos.y));
    if (actionButton("复制值", &documentIcon, false, false) && w.copyText) {
        w.copyText(row.Value);
        w.fullTag.copied = true;
    }
    ImGui::SetCursorScreenPos(ImVec2(pos.x + width - done, pos.y));
    if (actionButton("完成", &checkIcon, true, false))
        w.fullTag.open = false;
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(ImVec2(width, kButtonHeight));
}

} // namespace

void bindCopyText(Workspace& w) {
    // The toolkit hands the text to the window system's clipboard (its own, without a window).
    w.copyText = [](const std::string& text) {
        if (ImGui::GetCurrentContext())
            ImGui::SetClipboardText(text.c_str());
    };
}

// ---- Drawing -----------------------------------------------------------------------------------

void sourceTagList(Workspace& w, const workspaceFile& file) {
    assertUiThread(w);
    const float width = ImGui::GetContentRegionAvail().x;
    if (!w.demo) {
        if (w.sourceTags.loading) {
            textItem({13, mutedColor}, "正在读取全部 Tag…");
            return;
        }
        if (!w.sourceTags.err.empty()) {
            selectableText("source-tags-error", {12, installedTheme().danger}, w.sourceTags.err,
                           width);
            return;
        }
    }

    const TagRowList all = sourceTagRows(w, file);
    const TagRowList visible = visibleSourceTagRows(w, all);
    const TagRowList shown = matchingTagRows(w, visible, w.tagQuery);
    const bool commonTags = w.singleViewer && !w.singleViewerAllTags;
    const auto count = [](const TagRowList& l) { return static_cast<int>(l.rows.size()); };
    char footer[192];
    if (commonTags)
        std::snprintf(footer, sizeof footer, "常用标签 %d / %d · 全部 %d 个 Tag", count(shown),
                      count(visible), count(all));
    else
        std::snprintf(footer, sizeof footer, "%d / %d 个 Tag · %s", count(shown), count(all),
                      w.demo ? "合成演示字段，非实际文件" : "实际文件 · 含数值与 Sequence");
    const TextStyle footerStyle{10, mutedColor};
    const float listHeight =
        std::max(0.0f, ImGui::GetContentRegionAvail().y - measureText(footerStyle, footer).y -
                           ImGui::GetStyle().ItemSpacing.y);

    w.tagsList.followSearch(w.tagQuery);
    if (!shown.rows.empty()) {
        tagRowsView(w, shown, file.FileName, listHeight);
    } else {
        // The note, then space down to the footer.
        const ImVec2 start = ImGui::GetCursorScreenPos();
        textItem({13, mutedColor},
                 commonTags ? "常用标签中没有匹配项，可点击「显示全部标签」继续查找。"
                            : "没有匹配的 Tag",
                 width);
        ImGui::SetCursorScreenPos(start);
        ImGui::Dummy(ImVec2(0, listHeight));
    }
    textItem(footerStyle, footer);
}

void tagValueButton(Workspace& w, const std::string& fileName, const TagValue& row) {
    if (!needsFullValueLink(row))
        return;
    const char* label = row.Truncated ? kTruncatedLink : kFullLink;
    const TextStyle style{kLinkSize, accentColor};
    const ImVec2 text = measureText(style, label);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const std::string name = std::string(label) + " " + row.Path;
    bool clicked =
        ImGui::InvisibleButton(name.c_str(), ImVec2(std::max(1.0f, text.x), linkHeight()));
    const ImRect box(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    clicked =
        keyboardStop(ImGui::GetItemID(), box, StopKind::Button, !itemsEnabledHere(), 4) || clicked;
    if (clicked && itemsEnabledHere()) {
        assertUiThread(w);
        w.fullTag = fullTagState{.open = true, .copied = false, .fileName = fileName, .row = row};
    }
    if (ImGui::IsItemHovered())
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    drawText(ImGui::GetWindowDrawList(), ImVec2(pos.x, pos.y + kLinkPadY), style, label);
}

float tagValueButtonHeight() {
    return linkHeight();
}

void fullTagDialog(Workspace& w) {
    DialogLook look;
    look.width = kDialogWidth;
    look.padding = kDialogPad;
    look.radius = kDialogRadius;
    look.gap = kDialogGap;
    look.backdrop = rgba(0x14, 0x1e, 0x30, 0x30);
    if (Dialog dialog{kDialogId, w.fullTag.open, look})
        fullTagContent(w);
}

} // namespace tagwright
