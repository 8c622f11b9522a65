/*
 * Draws two pages from data the workspace already holds, the planned changes in w.preview and the
 * outcome of a write in w.result, with a placeholder panel while that data is absent. Neither is
 * computed here; the buttons hand over to workspace functions such as clearResults and
 * openResultDirectory. The pages are drawn anew on every frame, so what has to last between
 * frames, such as the search text, the table's scroll position and the choice between summary and
 * output tags, lives in the Workspace.
 */
#include "change_pages.hpp"

#include "core/workspace.hpp"
#include "data_table.hpp"
#include "keyboard_order.hpp"
#include "output_preview_ui.hpp"

#include <algorithm>
#include <cstdio>
#include <imgui.h>

namespace tagwright {

// Compares the exact text, and whatever is none of the three, an empty status included, reads as a
// change to be made. A new status therefore needs a branch of its own here.
statusLabel changeStatusLabel(const std::string& status) {
    const Theme& theme = installedTheme();
    if (status == "skipped")
        return {"已跳过", mutedColor};
    if (status == "error")
        return {"错误", theme.danger};
    if (status == "warning")
        return {"需留意", theme.warning};
    return {"将修改", accentColor};
}

// Later tests overrule earlier ones, so their order is a ranking: cancelled, then failed, then
// nothing written. With Succeeded 0 and Failed 3, the first test sets the muted headline and the
// next one replaces it with the warning.
statusLabel resultHeadline(const workspaceResult& result) {
    const Theme& theme = installedTheme();
    statusLabel headline{"文件已写入", successColor};
    if (result.Succeeded == 0)
        headline = {"没有文件写入", mutedColor};
    if (result.Failed > 0)
        headline = {"处理结束，部分文件失败", theme.warning};
    if (result.Cancelled)
        headline = {"处理已取消", theme.warning};
    return headline;
}

namespace {

// A value of the change table: one selectable line; a value cut to fit shows whole as a tooltip.
void valueCell(std::string_view id, const TextStyle& style, const std::string& value) {
    const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    selectableText(id, style, value, width, 1);
    // Wraps again with the same style, width and limit of one line as the drawn text; if the two
    // calls differed, the tooltip would stop matching what is cut.
    if (wrapText(style, value, width, 1) != value)
        itemTooltip(value);
}

} // namespace

void previewPage(Workspace& w) {
    assertUiThread(w);
    PageSpacing spacing;
    sectionTitle("BEFORE YOU WRITE", "每一处修改，一目了然", "并排核对原始值与修改后的值。");
    if (!w.preview) {
        emptyPanel(tableIcon, "先看看会发生什么", "设置好规则和输出目录，点击下方「修改预览」。");
        return;
    }
    const workspacePreview& preview = *w.preview;
    const Theme& theme = installedTheme();
    const float width = ImGui::GetContentRegionAvail().x;

    {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const TextStyle files{14, inkColor, 0, false};
        const TextStyle changes{13, mutedColor, 0, false};
        const TextStyle note = preview.FailedFiles <= 0
                                   ? TextStyle{12, successColor, 0, false}
                                   : TextStyle{theme.fontSize, theme.danger, 0, false};
        // Must split on the same test as the style above, or an error count would appear in the
        // success colour.
        const std::string noteText = preview.FailedFiles <= 0
                                         ? std::string("预览完成 · 尚未写入")
                                         : formatted("%lld 个错误", preview.FailedFiles);
        const float height = std::max({lineHeight(14), lineHeight(13), lineHeight(note.size)});
        // Each text is lowered by half of what its line lacks to the tallest one, so all three
        // share a middle line. The size that textAt returns places the next text 12 after this
        // one.
        const ImVec2 a = textAt(ImVec2(top.x, top.y + (height - lineHeight(14)) / 2), files,
                                formatted("%lld 个文件将被修改", preview.ChangedFiles));
        textAt(ImVec2(top.x + a.x + 12, top.y + (height - lineHeight(13)) / 2), changes,
               formatted("·  %lld 处 Tag 修改", preview.ChangeCount));
        const float noteWidth = measureText(note, noteText).x;
        textAt(ImVec2(top.x + width - noteWidth, top.y + (height - lineHeight(note.size)) / 2),
               note, noteText);
        const float line = top.y + height + 16;
        ImGui::GetWindowDrawList()->AddLine(ImVec2(top.x, line + 0.5f),
                                            ImVec2(top.x + width, line + 0.5f),
                                            ImGui::GetColorU32(lineColor));
        endRow(top, width, height + 16 + 1);
    }
    if (!preview.Warnings.empty()) {
        std::string joined;
        for (const auto& warning : preview.Warnings)
            joined += (joined.empty() ? "" : "\n") + warning;
        const TextStyle style{12, theme.warning, 0, false};
        // All warnings share three lines at most, so a long list cannot push the table off the
        // page.
        textItem(style, wrapText(style, joined, width, 3));
    }
    searchInput(w.query, "搜索修改记录", "搜索 Tag、原值、修改值或文件名", 370);

    // Searched when the preview or the search text changed, not on every frame; the changes'
    // texts are made once per preview.
    const std::vector<std::size_t>& shown = w.previewList.searchRows(
        preview.Changes, w.query, [&](SearchTexts& texts) { describeChanges(preview, texts); });
    const float line14 = lineHeight(14), line10 = lineHeight(10);
    // Margin 10, the keyword line, a gap of 6, the file line, margin 10. The 6 has to equal the
    // vertical itemSpacing set in look, and the first 10 the offset in the first column, or the
    // two lines no longer fit the row.
    const float rowHeight = 10 + line14 + 6 + line10 + 10;
    // k counts the rows found by the search, not the changes: if shown holds 4 and 9, row 1 is
    // Changes[9].
    const auto changeAt = [&](std::size_t k) -> const workspaceChange& {
        return preview.Changes[shown[k]];
    };
    // Moves the cursor down to where a line of `size` stands in the middle of the row.
    const auto middleOfRow = [&](float size) {
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (rowHeight - lineHeight(size)) / 2);
    };
    // The cells capture local variables by reference, so they are valid only until this function
    // returns; dataTable has to be finished with them by then.
    const TableColumn columns[] = {
        {"文件 / Tag", 275, false,
         [&](std::size_t k) {
             const workspaceChange& change = changeAt(k);
             const float cell = ImGui::GetContentRegionAvail().x;
             ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 10);
             const TextStyle keyword{14, inkColor, 0, true};
             const TextStyle where{10, mutedColor, 0, false};
             textItem(keyword, fitted(keyword, change.Keyword, cell));
             textItem(where, fitted(where, change.Tag + " · " + change.FileName, cell));
         }},
        {"原始值", 1, true,
         [&](std::size_t k) {
             middleOfRow(14);
             valueCell("before", {14, mutedColor, 0, false}, valueText(changeAt(k).Before));
         }},
        {"修改后的值", 1, true,
         [&](std::size_t k) {
             middleOfRow(14);
             valueCell("after", {14, accentColor, 0, false}, valueText(changeAt(k).After));
         }},
        {"状态", 95, false,
         [&](std::size_t k) {
             const workspaceChange& change = changeAt(k);
             middleOfRow(12);
             const statusLabel status = changeStatusLabel(change.Status);
             textItem({12, status.colour, 0, false}, status.text);
             itemTooltip(change.Message);
         }},
    };
    TableLook look;
    look.size = ImVec2(width, 0);
    look.itemSpacing = ImVec2(8, 6);
    TableRows rows;
    rows.count = shown.size();
    rows.height = rowHeight;
    // Nothing in the table is reached by Tab: Up and Down scroll it a row at a time, for a
    // reader who uses the keys alone (the toolkit keeps the position within the table).
    if (const int step = keyboardStep(); step != 0)
        w.previewList.scrollY =
            std::max(0.0f, w.previewList.scrollY + static_cast<float>(step) * rowHeight);
    dataTable("原值与修改值对照", w.previewList.scrollY, "change-table-scroll", look, columns,
              rows);
}

void resultPage(Workspace& w) {
    assertUiThread(w);
    PageSpacing spacing;
    sectionTitle("YOUR OUTPUT", "处理结果", "清空保留文件、规则与输出目录；同名文件不会覆盖。");
    if (!w.result) {
        emptyPanel(checkIcon, "完成后，在这里查看结果",
                   w.demo ? "合成演示不会写入文件，因此不生成处理结果。"
                          : "核对修改预览后，点击「安全写入」生成输出副本。");
        return;
    }
    const float width = ImGui::GetContentRegionAvail().x;
    // Read once for the whole button row, so a click handled halfway through cannot change which
    // buttons are laid out in this frame.
    const bool haveFiles = canInspectOutput(w);
    {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 0));
        if (haveFiles) {
            if (actionButton("结果概要", &checkCircleIcon, !w.outputTags.visible, false))
                w.outputTags.visible = false;
            ImGui::SameLine();
            if (actionButton("查看输出文件 Tag", &tableIcon, w.outputTags.visible, false))
                showOutputTags(w);
        }
        const float clear = actionButtonWidth("清空结果", &refreshIcon);
        // The gap of 10 is counted in only when the button is there. With width 900, clear 100 and
        // open 130 + 10, the pair starts at 660; without files, clear alone starts at 800.
        const float open = haveFiles ? actionButtonWidth("打开输出目录", &folderIcon) + 10 : 0;
        ImGui::SetCursorScreenPos(ImVec2(top.x + width - open - clear, top.y));
        if (haveFiles) {
            if (actionButton("打开输出目录", &folderIcon, false, !w.busy.empty()))
                openResultDirectory(w);
            ImGui::SetCursorScreenPos(ImVec2(top.x + width - clear, top.y));
        }
        if (actionButton("清空结果", &refreshIcon, false, !canImportSources(w)))
            clearResults(w);
        ImGui::PopStyleVar();
        endRow(top, width, 40);
    }
    if (!w.result) // cleared by the button above
        return;
    // Asks again instead of using haveFiles, because a button above may have changed the state in
    // the meantime.
    if (w.outputTags.visible && canInspectOutput(w)) {
        outputTagsPage(w);
        return;
    }

    // Taken only after the clear button has been handled, as clearing the result could leave an
    // earlier reference dangling.
    const workspaceResult& result = *w.result;
    const Theme& theme = installedTheme();
    // The height 0 takes the rest of the page, so a long summary scrolls by itself and the button
    // row stays in view.
    ImGui::BeginChild("result-summary", ImVec2(width, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(24, 24));
    const float inner = ImGui::GetContentRegionAvail().x;
    {
        const statusLabel headline = resultHeadline(result);
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const float height = lineHeight(23) + 7 + lineHeight(13);
        animatedIcon(checkCircleIcon, {}, false)
            .draw(ImGui::GetWindowDrawList(), ImVec2(top.x, top.y + (height - 30) / 2), 30,
                  ImGui::GetColorU32(headline.colour));
        textAt(ImVec2(top.x + 30 + 14, top.y), {23, inkColor, 0, true}, headline.text);
        textAt(ImVec2(top.x + 30 + 14, top.y + lineHeight(23) + 7), {13, mutedColor, 0, false},
               resultCounts(result));
        endRow(top, inner, std::max(height, 30.0f));
    }
    {
        // The facts stand directly under each other, each with its own margins and line; a long
        // value wraps, so all of it can be read and selected.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(24, 0));
        ImGui::BeginGroup();
        int index = 0;
        for (const auto& [label, value] : resultFacts(result)) {
            const ImVec2 top = ImGui::GetCursorScreenPos();
            const ImVec2 labelSize =
                textAt(ImVec2(top.x, top.y + 12), {13, mutedColor, 0, false}, label);
            ImGui::SetCursorScreenPos(ImVec2(top.x + 130 + 24, top.y + 12));
            const float valueHeight =
                selectableText("fact-" + std::to_string(index++), {13, inkColor, 0, false}, value,
                               std::max(1.0f, inner - 130 - 24));
            // The taller of label and value sets the row: a label of 17 beside a value of 51 gives
            // 12 + 51 + 12 = 75.
            const float row = 12 + std::max(labelSize.y, valueHeight) + 12;
            ImGui::GetWindowDrawList()->AddLine(ImVec2(top.x, top.y + row - 0.5f),
                                                ImVec2(top.x + inner, top.y + row - 0.5f),
                                                ImGui::GetColorU32(lineColor));
            endRow(top, inner, row);
        }
        // Popped before EndGroup on purpose: closing the group adds the item spacing then in
        // force, so the 24 of the summary follows the facts and not the 0 used between them.
        ImGui::PopStyleVar();
        ImGui::EndGroup();
    }
    {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(24, 6));
        ImGui::BeginGroup();
        for (std::size_t i = 0; i < result.Failures.size(); ++i) {
            const auto& failure = result.Failures[i];
            selectableText("failure-" + std::to_string(i), {13, theme.danger, 0, false},
                           failure.FileName + "：" + failure.Reason, inner);
        }
        for (const auto& warning : result.Warnings)
            textItem({13, theme.warning, 0, false}, warning, inner);
        ImGui::EndGroup();
        ImGui::PopStyleVar();
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

} // namespace tagwright
