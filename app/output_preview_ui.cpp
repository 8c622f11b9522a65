#include "output_preview_ui.hpp"

#include "controls.hpp"
#include "core/output_tags.hpp"
#include "data_table.hpp"
#include "image_preview_ui.hpp"
#include "keyboard_order.hpp"
#include "single_file_ui.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tagwright {

using dicomcore::TagPreview;
using dicomcore::TagValue;

namespace {

constexpr float kPageGap = 12, kHeaderGap = 12, kHeaderHeight = 40, kComboHeight = 36;
constexpr float kImageGap = 18, kImageWidth = 240, kImageTextGap = 8;

// The table: the widths its columns give their content, and the room around it.
constexpr float kTagWidth = 150, kKeywordWidth = 200, kVRWidth = 55, kValueMinWidth = 240;
constexpr float kCellPadX = 10, kCellPadY = 10, kRowBorder = 1;
constexpr float kIndentPerLevel = 10;
constexpr int kIndentLevels = 8;
constexpr float kTagGap = 5, kValueGap = 4;
constexpr float kTagSize = 12, kPathSize = 9, kKeywordSize = 12, kVRSize = 11, kValueSize = 13,
                kNoteSize = 10;
constexpr int kKeywordLines = 2, kValueLines = 4;

constexpr const char* kTableName = "输出文件实际 Tag";

// What one table row shows, and how high each part stands; the drawing and the row heights of
// the list come from the same numbers.
struct RowLayout {
    float indent = 0;
    float tag = 0, path = 0; // path: 0 for a top-level row
    std::string cutPath;
    float keyword = 0, vr = 0;
    float value = 0, note = 0, link = 0; // note, link: 0 when absent
    float height = 0;
};

TextStyle tagStyle() {
    TextStyle style{kTagSize, installedTheme().text};
    style.mono = true;
    return style;
}

RowLayout layoutRow(const TagValue& row, const std::array<float, 4>& widths) {
    RowLayout l;
    l.indent = kIndentPerLevel * static_cast<float>(std::clamp(row.Depth, 0, kIndentLevels));
    const float tagWidth = std::max(1.0f, widths[0] - l.indent);
    l.tag = selectableTextHeight(tagStyle(), row.Tag, tagWidth, 1);
    if (row.Depth > 0) {
        const TextStyle pathStyle{kPathSize, mutedColor};
        l.cutPath = wrapText(pathStyle, row.Path, tagWidth, 1);
        l.path = measureText(pathStyle, l.cutPath).y;
    }
    l.keyword = selectableTextHeight({kKeywordSize}, row.Keyword, widths[1], kKeywordLines);
    l.vr = lineHeight(kVRSize);
    l.value = selectableTextHeight({kValueSize}, shownValue(row.Value), widths[3], kValueLines);
    if (row.Truncated)
        l.note = lineHeight(kNoteSize);
    if (needsFullValueLink(row))
        l.link = tagValueButtonHeight();
    const float first = l.tag + (l.path > 0 ? kTagGap + l.path : 0);
    const float last =
        l.value + (l.note > 0 ? kValueGap + l.note : 0) + (l.link > 0 ? kValueGap + l.link : 0);
    l.height = kCellPadY + std::max({first, l.keyword, l.vr, last}) + kCellPadY + kRowBorder;
    return l;
}

// The table of the matching rows (positions in the file's rows): a header row and one row per
// match, each as high as its tallest cell; only the rows in view are built. The scroll position
// and the rows' tops live in the page's list state, which a new load empties; rows found anew
// start at the table's top.
void outputTagTable(Workspace& w, const TagPreview& preview, const std::vector<std::size_t>& rows,
                    float width, float height) {
    listState& state = w.outputTags.list;
    const float minWidth =
        kTagWidth + kKeywordWidth + kVRWidth + kValueMinWidth + 8 * kCellPadX + 4;
    const Theme& theme = installedTheme();
    const std::string& fileName = preview.FileName;
    std::array<float, 4> widths{};
    RowLayout l; // of the row being built
    const auto rowAt = [&](std::size_t k) -> const TagValue& { return preview.Rows[rows[k]]; };

    const TableColumn columns[] = {
        {"Tag", kTagWidth, false,
         [&](std::size_t k) {
             const TagValue& row = rowAt(k);
             const ImVec2 at = ImGui::GetCursorScreenPos();
             const float tagWidth = std::max(1.0f, widths[0] - l.indent);
             ImGui::SetCursorScreenPos(ImVec2(at.x + l.indent, at.y + kCellPadY));
             selectableText("tag", tagStyle(), row.Tag, tagWidth, 1);
             itemTooltip(row.Path);
             if (row.Depth > 0) {
                 ImGui::SetCursorScreenPos(
                     ImVec2(at.x + l.indent, at.y + kCellPadY + l.tag + kTagGap));
                 textItem({kPathSize, mutedColor}, l.cutPath);
                 itemTooltip(row.Path);
             }
         }},
        {"关键词", kKeywordWidth, false,
         [&](std::size_t k) {
             const ImVec2 at = ImGui::GetCursorScreenPos();
             ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + kCellPadY));
             selectableText("keyword", {kKeywordSize, theme.text}, rowAt(k).Keyword, widths[1],
                            kKeywordLines);
         }},
        {"VR", kVRWidth, false,
         [&](std::size_t k) {
             const ImVec2 at = ImGui::GetCursorScreenPos();
             ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + kCellPadY));
             textItem({kVRSize, mutedColor}, rowAt(k).VR);
         }},
        {"输出文件中的实际值", 1, true,
         [&](std::size_t k) {
             const TagValue& row = rowAt(k);
             const ImVec2 at = ImGui::GetCursorScreenPos();
             float y = at.y + kCellPadY;
             ImGui::SetCursorScreenPos(ImVec2(at.x, y));
             selectableText("value", {kValueSize, theme.text}, shownValue(row.Value), widths[3],
                            kValueLines);
             itemTooltip(row.Value);
             y += l.value;
             if (l.note > 0) {
                 ImGui::SetCursorScreenPos(ImVec2(at.x, y + kValueGap));
                 textItem({kNoteSize, mutedColor}, "长值已截断显示");
                 y += kValueGap + l.note;
             }
             if (l.link > 0) {
                 ImGui::SetCursorScreenPos(ImVec2(at.x, y + kValueGap));
                 tagValueButton(w, fileName, row);
             }
         }},
    };

    // The rows' tops, from their heights. A row's height changes only with the file's rows, the
    // widths and the fonts: every row of the file is laid out once for them, and a search only
    // adds up the heights of the rows it found. The list state's row measurements hold the tops
    // of the rows found and the bottom of the last.
    const auto measure = [&](std::span<const float> cells) {
        std::copy(cells.begin(), cells.end(), widths.begin());
        char key[160];
        std::snprintf(key, sizeof key, "%p|%zu|%.2f|%.2f|%.2f|%p",
                      static_cast<const void*>(preview.Rows.data()), preview.Rows.size(), widths[0],
                      widths[1], widths[3], static_cast<const void*>(ImGui::GetIO().Fonts));
        std::vector<float>& heights = w.outputTags.rowHeights;
        std::vector<float>& tops = state.rowHeights;
        if (w.outputTags.rowHeightsKey != key) {
            heights.resize(preview.Rows.size());
            for (std::size_t i = 0; i < preview.Rows.size(); ++i)
                heights[i] = layoutRow(preview.Rows[i], widths).height;
            w.outputTags.rowHeightsKey = key;
            tops.clear();
        }
        const std::size_t n = rows.size();
        if (tops.size() != n + 1) {
            tops.assign(n + 1, 0);
            for (std::size_t i = 0; i < n; ++i)
                tops[i + 1] = tops[i] + heights[rows[i]];
        }
    };

    TableLook look;
    look.size = ImVec2(width, height);
    look.cellPadX = kCellPadX;
    look.scrollX = width < minWidth;
    look.innerWidth = minWidth;
    TableRows tableRows;
    tableRows.count = rows.size();
    tableRows.tops = &state.rowHeights;
    tableRows.enter = [&](std::size_t k) {
        char key[32];
        std::snprintf(key, sizeof key, "%zu:", k);
        const std::string rowKey = key + rowAt(k).Path;
        ImGui::PushID(rowKey.c_str());
        l = layoutRow(rowAt(k), widths);
    };
    // Nothing in the table is reached by Tab: Up and Down scroll it to the next or the previous
    // row's top, for a reader who uses the keys alone (the toolkit keeps the position within the
    // table). The tops are those of the frame before, of the rows shown now.
    if (const int step = keyboardStep(); step != 0 && state.rowHeights.size() == rows.size() + 1) {
        const std::vector<float>& tops = state.rowHeights;
        if (step > 0) {
            const auto next = std::upper_bound(tops.begin(), tops.end(), state.scrollY + 0.5f);
            state.scrollY = next != tops.end() ? *next : tops.back();
        } else {
            const auto at = std::lower_bound(tops.begin(), tops.end(), state.scrollY - 0.5f);
            state.scrollY = at != tops.begin() ? *std::prev(at) : 0;
        }
    }
    dataTable(kTableName, state.scrollY, "output-tag-table-scroll", look, columns, tableRows,
              measure);
}

// A box of `height` at the cursor holding the empty-state panel.
void emptyPanelBox(const char* id, float width, float height, const Icon& icon,
                   std::string_view title, std::string_view text) {
    ImGui::BeginChild(id, ImVec2(width, std::max(1.0f, height)), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    emptyPanel(icon, title, text);
    ImGui::EndChild();
}

void headerRow(Workspace& w, float width) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const TextStyle label{13, mutedColor};
    const ImVec2 labelSize = measureText(label, "输出文件");
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + (kHeaderHeight - labelSize.y) / 2));
    textItem(label, "输出文件");

    // The reload button and the edit button follow the chooser, which takes the rest.
    TrailingGroup actions("output-tags-actions");
    const float reloadWidth = actionButtonWidth("重新读取", &refreshIcon);
    const float comboX = top.x + labelSize.x + kHeaderGap;
    const float comboWidth = std::max(0.0f, top.x + width - comboX - kHeaderGap -
                                                std::max(actions.width(), reloadWidth));
    const std::vector<std::string>& labels = outputChoiceLabels(w);
    ImGui::SetCursorScreenPos(ImVec2(comboX, top.y + (kHeaderHeight - kComboHeight) / 2));
    if (comboBox("选择输出文件", w.outputTags.choice, labels, comboWidth,
                 &w.outputTags.choiceList)) {
        const auto chosen = std::find(labels.begin(), labels.end(), w.outputTags.choice);
        if (chosen != labels.end()) {
            const auto at = static_cast<std::size_t>(chosen - labels.begin());
            loadOutputTags(w, w.result->Files[w.outputTags.files.positions[at]].OutputPath);
        }
    }

    ImGui::SetCursorScreenPos(ImVec2(comboX + comboWidth + kHeaderGap, top.y));
    actions.begin();
    const outputTagState& tags = w.outputTags;
    if (actionButtonAnimated("重新读取", &refreshIcon, false, tags.loading || tags.path.empty(),
                             tags.loading, "output-tags-refresh"))
        loadOutputTags(w, std::string(w.outputTags.path));
    ImGui::SameLine(0, kHeaderGap);
    singleFileEditButton(w, w.outputTags.path);
    actions.end();

    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(width, kHeaderHeight));
}

void imageRow(Workspace& w, float width) {
    const float contentHeight = ImGui::GetMainViewport()->Size.y;
    const float height = std::min(std::max(contentHeight - 740, 72.0f), 148.0f);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    dicomImageView(w.outputTags.image, "输出 DICOM 首帧快速预览", height, kImageWidth);

    const TextStyle title{14, inkColor, 0, true};
    const TextStyle text{12, mutedColor};
    const TextStyle note{11, mutedColor};
    const float column = lineHeight(title.size) + kImageTextGap + lineHeight(text.size) +
                         kImageTextGap + lineHeight(note.size);
    const float x = top.x + kImageWidth + kImageGap;
    float y = top.y + (height - column) / 2;
    for (const auto& [style, line] :
         {std::pair{title, "输出文件影像"}, std::pair{text, "直接读取修改后的 DICOM 文件"},
          std::pair{note, "首帧 · 仅供快速查看，非诊断用途"}}) {
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        textItem(style, line);
        y += lineHeight(style.size) + kImageTextGap;
    }
    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(width, height));
}

} // namespace

void outputTagsPage(Workspace& w) {
    assertUiThread(w);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                        ImVec2(ImGui::GetStyle().ItemSpacing.x, kPageGap));
    ImGui::BeginChild("output-tags", ImVec2(0, 0), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    outputTagsContents(w);
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

void outputTagsContents(Workspace& w) {
    const float width = ImGui::GetContentRegionAvail().x;
    headerRow(w, width);

    const std::string& path = w.outputTags.path;
    selectableText("output-path", {11, mutedColor}, path, width, 1);
    itemTooltip(path);

    imageRow(w, width);
    searchInput(w.outputTags.query, "搜索输出 Tag 或值", "搜索 Tag 编号、关键词或实际值");

    outputTagState& tags = w.outputTags;
    if (tags.loading) {
        emptyPanel(documentIcon, "正在读取输出文件", "直接读取磁盘中的 DICOM Tag。");
        return;
    }
    if (!tags.err.empty()) {
        messageStrip(tags.err, true);
        emptyPanel(warningIcon, "文件暂时无法预览",
                   "检查文件是否被移动或删除，再点击「重新读取」。");
        return;
    }
    if (!tags.preview)
        return;

    const TagPreview& preview = *tags.preview;
    // Searched when the file's rows or the search text changed, not on every frame; the rows'
    // texts are made once per file.
    const std::vector<std::size_t>& rows = tags.list.findRows(
        preview.Rows, tags.query,
        [&] {
            tags.list.rows.texts = {};
            tags.tagIdentities = {};
            describeOutputRows(preview, tags.list.rows.texts, tags.tagIdentities);
            tags.rowHeightsKey.clear(); // new rows, maybe where the old ones were: laid out anew
        },
        [&] { return findOutputRows(tags.list.rows.texts, tags.tagIdentities, tags.query); });
    char footer[160];
    std::snprintf(footer, sizeof footer, "%zu / %zu 个 Tag · 从输出文件读取 · 二进制值以摘要显示",
                  rows.size(), preview.Rows.size());
    const TextStyle footerStyle{11, mutedColor};
    const float listHeight =
        std::max(0.0f, ImGui::GetContentRegionAvail().y - measureText(footerStyle, footer).y -
                           ImGui::GetStyle().ItemSpacing.y);
    if (!rows.empty())
        outputTagTable(w, preview, rows, width, listHeight);
    else
        emptyPanelBox("no-matching-output-tags", width, listHeight, searchIcon, "没有匹配的 Tag",
                      "更换关键词，或清除搜索条件。");
    textItem(footerStyle, footer);
}

} // namespace tagwright
