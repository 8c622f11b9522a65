/*
 * Draws the page of scanned files: a heading with counts, a search row, the table of matching
 * files and, beside it, an inspector for the selected one. w.fileIndex is a position among the
 * rows found, not in the scan; w.fileList.rows.positions turns it into a scan position. In a frame
 * the search runs first, then the selection is matched to the rows, then the arrow keys move it,
 * and only then are the table and the inspector drawn. During a single-file edit the keys are
 * ignored and the table is disabled.
 */
#include "files_page.hpp"

#include "data_table.hpp"
#include "image_preview_ui.hpp"
#include "keyboard_order.hpp"
#include "single_file_ui.hpp"
#include "source_preview_ui.hpp"

#include <algorithm>
#include <cstdio>
#include <imgui.h>

namespace tagwright {

statusLabel fileStatusLabel(const workspaceFile& file) {
    const Theme& theme = installedTheme();
    // Valid is tested first, so an invalid file whose Status is "warning" still gets the danger
    // label.
    if (!file.Valid)
        return {"无效", theme.danger};
    if (file.Status == "warning")
        return {"需留意", theme.warning};
    return {"可处理", successColor};
}

// Follows the given height between the bounds 60 and 148: 900 gives 128, 800 gives 60 rather than
// 28, and 1000 gives 148 rather than 228.
float inspectorImageHeight(float height) {
    return std::min(std::max(height - 772, 60.0f), 148.0f);
}

namespace {

constexpr float kInspectorWidth = 340, kInspectorPad = 22;

// The table's selection follows its file, which the list state knows by its key (the file's ID),
// after the page's own check: an index the rows no longer reach selects nothing. When the rows
// moved under an unchanged index, the selection moves to the row that now holds the file, or is
// cleared when the file is no longer listed; an index that the workspace set anew, or a list of
// another scan, is taken as it is.
void followSelection(Workspace& w, const std::vector<std::size_t>& rows) {
    const std::vector<workspaceFile>& files = w.scan->Files;
    const auto count = static_cast<std::int64_t>(rows.size());
    if (w.fileIndex >= count || w.fileIndex < -1)
        w.fileIndex = -1;
    listState& list = w.fileList;
    const auto key = [&](std::int64_t row) -> const std::string& {
        return files[rows[static_cast<std::size_t>(row)]].ID;
    };
    // The index is the one kept last time but its row holds another file, so the rows moved. Say
    // file 1 is selected at row 1 of {0, 1, 2, 3} and a search leaves {1, 2, 3}: row 1 now holds
    // file 2, and the loop below brings the index back to row 0.
    if (w.fileIndex >= 0 && w.fileIndex == list.selected && !list.selectedKey.empty() &&
        key(w.fileIndex) != list.selectedKey) {
        // Looks through the whole scan, not just the rows found: a file that the search hid is
        // still here and its selection is cleared, while a key absent from the scan means another
        // scan, and the index stays.
        const bool ofThisScan =
            std::any_of(files.begin(), files.end(),
                        [&](const workspaceFile& f) { return f.ID == list.selectedKey; });
        if (ofThisScan) {
            w.fileIndex = -1;
            for (std::int64_t row = 0; row < count; ++row)
                if (key(row) == list.selectedKey) {
                    w.fileIndex = row;
                    break;
                }
        }
    }
    // Kept for the next frame's comparison. A later click or key press that moves w.fileIndex
    // makes it differ from list.selected, and the next frame then takes it as it is.
    list.selected = w.fileIndex;
    list.selectedKey = w.fileIndex >= 0 ? key(w.fileIndex) : std::string();
}

// `found`: the rows were found anew in this frame (a new scan or search). The table then starts
// at its top, or, when the selected row would lie below its view, where that row is its last.
// `reveal`: the keys moved the selection; the table scrolls just enough to show its row below the
// header.
void fileTable(Workspace& w, const std::vector<std::size_t>& rows, bool found, bool reveal,
               float width, float height) {
    constexpr float kPad = 10, kIcon = 18, kGap = 10;
    // Each column's width holds its margins: at the smallest window the four fit beside the
    // inspector with room for the scroll bar.
    constexpr float kType = 65, kSize = 80, kStatus = 80, kName = 175;
    const std::vector<workspaceFile>& files = w.scan->Files;
    const float line13 = lineHeight(13), line10 = lineHeight(10);
    const float content = std::max(kIcon, line13 + 5 + line10);
    const float rowHeight = 8 + content + 8;
    // Narrower than its columns, the table scrolls sideways: the name keeps its width. Wider,
    // its columns fill what the vertical scroll bar leaves.
    const float columnsWidth = kName + kType + kSize + kStatus;
    // Must equal the header height dataTable works out (the line height at size 12 plus 8 above
    // and below), or the scroll positions computed here would be off.
    const float headerHeight = lineHeight(12) + 16;
    const bool scrolls = headerHeight + static_cast<float>(rows.size()) * rowHeight > height;
    // The four columns need 400. With a scroll bar 14 wide, a width of 500 gives 486 and the name
    // column takes the extra 86; a width of 390 gives 400, more than the room, so the table
    // scrolls sideways.
    const float inner =
        std::max(width - (scrolls ? ImGui::GetStyle().ScrollbarSize : 0.0f), columnsWidth);
    // Set before dataTable runs, which mirrors this position. With a header of 30, rows of 40 and
    // a height of 300, a selected row 9 ends at 430 and scrolls to 130; row 3 ends at 190, which
    // fits, and the table stays at 0.
    if (found) {
        const float selectedBottom = headerHeight + static_cast<float>(w.fileIndex + 1) * rowHeight;
        w.fileList.scrollY = w.fileIndex >= 0 ? std::max(0.0f, selectedBottom - height) : 0;
    } else if (reveal && w.fileIndex >= 0) {
        // True only when the columns' minimum won above; the horizontal scroll bar then takes its
        // height from the view, and a revealed row would otherwise end behind it.
        const bool sideways = inner > width - (scrolls ? ImGui::GetStyle().ScrollbarSize : 0.0f);
        const float view =
            height - headerHeight - (sideways ? ImGui::GetStyle().ScrollbarSize : 0.0f);
        const float top = static_cast<float>(w.fileIndex) * rowHeight;
        // A row above the view goes to its top, a row below it to its bottom, and one already in
        // view moves nothing. With rows of 40, a view of 200 and a scroll of 0, row 7 spans 280 to
        // 320 and scrolls to 120.
        if (top < w.fileList.scrollY)
            w.fileList.scrollY = top;
        else if (top + rowHeight > w.fileList.scrollY + view)
            w.fileList.scrollY = std::max(0.0f, top + rowHeight - view);
    }

    const float smallTop = rowHeight / 2 - lineHeight(12) / 2;
    const TextStyle small{12, mutedColor};
    // The rows' items live under the file's position in the scan.
    const auto fileAt = [&](std::size_t k) -> const workspaceFile& { return files[rows[k]]; };
    const auto smallText = [&](const std::string& text) {
        const ImVec2 cell = ImGui::GetCursorScreenPos();
        textAt(ImVec2(cell.x, cell.y + smallTop), small,
               fitted(small, text, ImGui::GetContentRegionAvail().x));
    };
    const TableColumn columns[] = {
        {"文件名", 1, true,
         [&](std::size_t k) {
             const workspaceFile& file = fileAt(k);
             // Taken before the Selectable, which moves the cursor; the icon and both texts are
             // then placed over it from these values.
             const ImVec2 cell = ImGui::GetCursorScreenPos();
             const float cellWidth = ImGui::GetContentRegionAvail().x;
             const auto row = static_cast<std::int64_t>(k);
             if (ImGui::Selectable("##file", w.fileIndex == row,
                                   ImGuiSelectableFlags_SpanAllColumns, ImVec2(0, rowHeight)) &&
                 itemsEnabledHere())
                 w.fileIndex = row;
             const float middle = cell.y + rowHeight / 2;
             drawIcon(documentIcon, ImVec2(cell.x, middle - kIcon / 2), kIcon, mutedColor);
             const float textX = cell.x + kIcon + kGap;
             const float textWidth = std::max(0.0f, cellWidth - kIcon - kGap);
             const float textTop = middle - (line13 + 5 + line10) / 2;
             const TextStyle name{13, inkColor};
             const TextStyle series{10, mutedColor};
             textAt(ImVec2(textX, textTop), name, fitted(name, file.FileName, textWidth));
             textAt(ImVec2(textX, textTop + line13 + 5), series,
                    fitted(series, file.SeriesDescription, textWidth));
         }},
        {"类型", kType - 2 * kPad, false, [&](std::size_t k) { smallText(fileAt(k).Modality); }},
        {"大小", kSize - 2 * kPad, false,
         [&](std::size_t k) {
             const ImVec2 cell = ImGui::GetCursorScreenPos();
             textAt(ImVec2(cell.x, cell.y + smallTop), small, readableBytes(fileAt(k).Size));
         }},
        {"状态", kStatus - 2 * kPad, false,
         [&](std::size_t k) {
             const ImVec2 cell = ImGui::GetCursorScreenPos();
             const statusLabel status = fileStatusLabel(fileAt(k));
             textAt(ImVec2(cell.x, cell.y + smallTop), {12, status.colour}, status.text);
         }},
    };

    ImGui::BeginDisabled(w.singleEdit.active());
    TableLook look;
    look.size = ImVec2(std::max(1.0f, width), std::max(1.0f, height));
    look.cellPadX = kPad;
    look.itemSpacing = ImVec2(8, 0);
    look.scrollX = true;
    look.innerWidth = inner;
    look.selection = true;
    TableRows tableRows;
    tableRows.count = rows.size();
    tableRows.height = rowHeight;
    // Pushes the one ID that dataTable pops after the row. Using the scan position keeps an item's
    // identity with its file when a search moves the row.
    tableRows.enter = [&](std::size_t k) { ImGui::PushID(static_cast<int>(rows[k])); };
    dataTable("DICOM 文件列表", w.fileList.scrollY, "file-table-scroll", look, columns, tableRows);
    ImGui::EndDisabled();
}

} // namespace

void filesPage(Workspace& w) {
    assertUiThread(w);
    if (!w.scan)
        return;
    PageSpacing spacing;
    const workspaceScan& scan = *w.scan;
    const Theme& theme = installedTheme();
    const float width = ImGui::GetContentRegionAvail().x;
    const bool editing = w.singleEdit.active();

    {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const float column = lineHeight(23) + 5 + lineHeight(12);
        const float height = std::max(column, 40.0f);
        const float button = actionButtonWidth("设置编辑规则", &arrowRightIcon);
        const float textWidth = std::max(0.0f, width - button - 16);
        const float y = top.y + (height - column) / 2;
        const TextStyle titleStyle{23, inkColor, 0, true};
        const TextStyle counts{12, mutedColor};
        char line[160];
        std::snprintf(line, sizeof line, "%lld 个文件 · %lld 项检查 · %lld 个序列",
                      static_cast<long long>(scan.Total), static_cast<long long>(scan.Studies),
                      static_cast<long long>(scan.Series));
        textAt(ImVec2(top.x, y), titleStyle, fitted(titleStyle, "文件工作区", textWidth));
        textAt(ImVec2(top.x, y + lineHeight(23) + 5), counts, fitted(counts, line, textWidth));
        ImGui::SetCursorScreenPos(ImVec2(top.x + width - button, top.y + (height - 40) / 2));
        if (actionButton("设置编辑规则", &arrowRightIcon, false, !w.busy.empty() || editing))
            selectPage(w, Page::Rules);
        endRow(top, width, height);
    }

    {
        constexpr float kGap = 9, kIcon = 16, kSearch = 36;
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const TextStyle valid{13, successColor};
        const TextStyle unreadable{13, theme.danger};
        const TextStyle sample{12, mutedColor};
        // The status texts are measured before anything is drawn, because the search field gets
        // what they leave. These sums must follow the same conditions and gaps as the drawing
        // below.
        const std::string validText = formatted("%lld 个可处理", scan.Valid);
        const std::string unreadableText = formatted("  ·  %lld 个无法读取", scan.Unreadable);
        float right = kIcon + kGap + measureText(valid, validText).x;
        if (scan.Unreadable > 0)
            right += kGap + measureText(unreadable, unreadableText).x;
        if (w.demo)
            right += kGap + measureText(sample, "合成样本").x;
        const float search = std::clamp(width - right - kGap, 180.0f, 430.0f);
        searchInput(w.query, "搜索文件", "搜索文件、患者编号或序列", search);
        const float middle = top.y + kSearch / 2;
        // The texts end at the right edge unless the search field's minimum pushes them on. With a
        // width of 400 and texts of 230, the field is raised from 161 to 180, and the texts start
        // at 189 instead of 170.
        float x = std::max(top.x + search + kGap, top.x + width - right);
        drawIcon(checkCircleIcon, ImVec2(x, middle - kIcon / 2), kIcon, successColor);
        x += kIcon + kGap;
        x += textAt(ImVec2(x, middle - lineHeight(13) / 2), valid, validText).x + kGap;
        if (scan.Unreadable > 0)
            x +=
                textAt(ImVec2(x, middle - lineHeight(13) / 2), unreadable, unreadableText).x + kGap;
        if (w.demo)
            textAt(ImVec2(x, middle - lineHeight(12) / 2), sample, "合成样本");
        horizontalLine(top.x, top.x + width, top.y + kSearch + 12, lineColor);
        endRow(top, width, kSearch + 12 + 1);
    }

    // Searched when the scan or the search text changed, not on every frame.
    const bool found =
        w.fileList.rows.refresh(scan.Files, w.query, [&] { return matchingFiles(scan, w.query); });
    // The refresh above goes to foundRows directly, not through listState::findRows, so the scroll
    // position is still the old one; fileTable sets it from `found`.
    const std::vector<std::size_t>& rows = w.fileList.rows.positions;
    followSelection(w, rows);
    // Up and Down move the table's selection; the source tag list beside it has none to move.
    const int step = editing || rows.empty() ? 0 : keyboardStep();
    // The step is 0 when there are no rows, so here `last` is at least 0 and the clamp has a valid
    // range. With five rows and nothing selected, a positive step picks row 0 and a negative one
    // row 4; a positive step from row 4 stays there.
    if (step != 0) {
        const auto last = static_cast<std::int64_t>(rows.size()) - 1;
        w.fileIndex = w.fileIndex < 0 ? (step > 0 ? 0 : last)
                                      : std::clamp<std::int64_t>(w.fileIndex + step, 0, last);
    }

    constexpr float kBodyGap = 18;
    const ImVec2 body = ImGui::GetCursorScreenPos();
    const float height = std::max(1.0f, ImGui::GetContentRegionAvail().y);
    const bool inspecting = w.fileIndex >= 0;
    const float tableWidth =
        inspecting ? std::max(0.0f, width - kBodyGap - kInspectorWidth) : width;
    fileTable(w, rows, found, step != 0, tableWidth, height);
    // Drawing the table may have changed the selection. With nothing selected before, a click
    // waits for the next frame, when the table makes room for the inspector; otherwise the newly
    // clicked file is shown at once.
    if (inspecting && w.fileIndex >= 0 && w.fileIndex < static_cast<std::int64_t>(rows.size())) {
        ImGui::SetCursorScreenPos(ImVec2(body.x + tableWidth + kBodyGap, body.y));
        fileInspector(w, scan.Files[rows[static_cast<std::size_t>(w.fileIndex)]]);
    }
    endRow(body, width, height);
}

void fileInspector(Workspace& w, workspaceFile file) {
    assertUiThread(w);
    ensureSourceTags(w, file);
    loadFileImage(w, file);
    const bool editing = w.singleEdit.active();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float height = std::max(1.0f, ImGui::GetContentRegionAvail().y);
    ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + 1, pos.y + height),
                                              ImGui::GetColorU32(lineColor));
    // A window takes its padding when it begins, so the zero padding is needed only around
    // BeginChild and is popped before anything inside is drawn.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("file-inspector", ImVec2(kInspectorWidth, height), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 12));
    ImGui::Indent(kInspectorPad);
    const float width = kInspectorWidth - kInspectorPad;

    {
        constexpr float kButton = 30, kButtonGap = 4;
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const TextStyle eyebrow{10, mutedColor, 1};
        const TextStyle name{15, inkColor, 0, true};
        const float column = lineHeight(10) + 6 + lineHeight(15);
        const float rowHeight = std::max(column, kButton);
        // Demo data gets one button, other files two: 30 or 64 wide. Of the 318 right of the
        // indent, the name then has 280 or 246.
        const float buttons = w.demo ? kButton : 2 * kButton + kButtonGap;
        const float textWidth = std::max(0.0f, width - buttons - 8);
        const float y = top.y + (rowHeight - column) / 2;
        textAt(ImVec2(top.x, y), eyebrow, "DICOM TAG");
        textAt(ImVec2(top.x, y + lineHeight(10) + 6), name, fitted(name, file.FileName, textWidth));
        float x = top.x + width - buttons;
        if (!w.demo) {
            ImGui::SetCursorScreenPos(ImVec2(x, top.y + (rowHeight - kButton) / 2));
            if (smallIconButtonAnimated("重新读取源文件 Tag", refreshIcon,
                                        w.sourceTags.loading || editing, w.sourceTags.loading,
                                        "source-tags-refresh"))
                loadSourceTags(w, file);
            x += kButton + kButtonGap;
        }
        ImGui::SetCursorScreenPos(ImVec2(x, top.y + (rowHeight - kButton) / 2));
        // Clears only the selection; the rest of the inspector is still drawn in this frame, and
        // the table gets the full width in the next.
        if (smallIconButton("关闭 Tag 预览", closeIcon, editing))
            w.fileIndex = -1;
        endRow(top, width, rowHeight);
    }
    if (!w.demo) {
        dicomImageView(w.sourceImage, "DICOM 首帧快速预览",
                       inspectorImageHeight(ImGui::GetMainViewport()->Size.y), width);
        textItem({10, mutedColor}, "首帧 · 仅供快速查看，非诊断用途");
    }
    searchInput(w.tagQuery, "搜索 Tag 或值", "搜索 Tag 或值", width);
    if (!file.Error.empty())
        selectableText("file-error", {12, installedTheme().danger}, file.Error, width);
    if (!w.singleViewer)
        singleFileEditButton(w, file.Path);
    sourceTagList(w, file);

    // Undone before EndChild, since the toolkit expects a window to leave the style stack as it
    // was when the window began.
    ImGui::Unindent(kInspectorPad);
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

} // namespace tagwright
