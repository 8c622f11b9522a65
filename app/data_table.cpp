/*
 * Draws a scrolling table with Dear ImGui: a frozen header row, then only the rows in view.
 * dataTable pushes the styles, sets the columns up, measures their cells inside the header row and
 * hands those widths to `measured` before it reads the row heights. Rows of one height go through
 * the toolkit's list clipper; rows with their own tops go through rowsByTops. Both call the same
 * row function, so a cell drawer sees no difference.
 */
#include "data_table.hpp"

#include "controls.hpp"

#include <algorithm>
#include <imgui_internal.h>

namespace tagwright {

namespace {

constexpr float kHeaderPadY = 8, kHeaderSize = 12;

// The rows in view of rows with their own tops, between two spacer rows that stand for the rest.
void rowsByTops(const TableRows& rows, float headerHeight,
                const std::function<void(std::size_t)>& row) {
    const std::vector<float>& tops = *rows.tops;
    const std::size_t n = rows.count;
    const float scrolled = ImGui::GetScrollY();
    const float view = std::max(0.0f, ImGui::GetWindowHeight() - headerHeight);
    // The last row whose top is at or above the scroll position; the tops must be sorted and hold
    // at least one value. With tops {0, 30, 80, 100}, a scroll of 35 and a view of 40, upper_bound
    // stops at 80, so first is 1; the loop stops there too, as 80 is not below 75, and end is 2.
    // Spacers of 30 and 20 then stand in for rows 0 and 2.
    const auto first = static_cast<std::size_t>(std::max<std::ptrdiff_t>(
        0, std::upper_bound(tops.begin(), tops.end(), scrolled) - tops.begin() - 1));
    std::size_t end = first;
    while (end < n && tops[end] < scrolled + view)
        ++end;
    if (tops[first] > 0)
        ImGui::TableNextRow(0, tops[first]);
    for (std::size_t i = first; i < end; ++i)
        row(i);
    if (tops[n] > tops[end])
        ImGui::TableNextRow(0, tops[n] - tops[end]);
}

} // namespace

void dataTable(const char* name, float& scrollY, const char* scrollKey, const TableLook& look,
               std::span<const TableColumn> columns, const TableRows& rows,
               const std::function<void(std::span<const float> widths)>& measured) {
    ScrollMirror scroll(scrollY, scrollKey);
    // Counts what is pushed, so that the pops at the end match whichever optional styles were set:
    // one or two variables, three or six colours.
    int vars = 1, colours = 3;
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(look.cellPadX, 0));
    if (look.itemSpacing.x >= 0 && look.itemSpacing.y >= 0) {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, look.itemSpacing);
        ++vars;
    }
    ImGui::PushStyleColor(ImGuiCol_TableHeaderBg, ImVec4(1, 1, 1, 1));
    ImGui::PushStyleColor(ImGuiCol_TableBorderLight, lineColor);
    ImGui::PushStyleColor(ImGuiCol_TableBorderStrong, lineColor);
    if (look.selection) {
        const ImVec4 selected = rgba(0xed, 0xf3, 0xfe);
        ImGui::PushStyleColor(ImGuiCol_Header, selected);
        ImGui::PushStyleColor(ImGuiCol_HeaderHovered, installedTheme().surfaceHovered);
        ImGui::PushStyleColor(ImGuiCol_HeaderActive, selected);
        colours += 3;
    }
    ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_BordersInnerH |
                            ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoSavedSettings;
    if (look.scrollX)
        flags |= ImGuiTableFlags_ScrollX;
    const int count = static_cast<int>(columns.size());
    if (ImGui::BeginTable(name, count, flags, look.size, look.scrollX ? look.innerWidth : 0)) {
        for (const TableColumn& column : columns)
            ImGui::TableSetupColumn(column.header,
                                    column.stretch ? ImGuiTableColumnFlags_WidthStretch
                                                   : ImGuiTableColumnFlags_WidthFixed,
                                    column.width);
        ImGui::TableSetupScrollFreeze(0, 1);
        const float headerHeight = lineHeight(kHeaderSize) + 2 * kHeaderPadY;
        ImGui::TableNextRow(ImGuiTableRowFlags_Headers, headerHeight);
        std::vector<float> widths(columns.size());
        for (int column = 0; column < count; ++column) {
            ImGui::TableSetColumnIndex(column);
            widths[static_cast<std::size_t>(column)] =
                std::max(1.0f, ImGui::GetContentRegionAvail().x);
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + kHeaderPadY);
            textItem({kHeaderSize, mutedColor}, ImGui::TableGetColumnName(column));
        }
        // `tops` is looked at only after this call, so the caller may fill the vector it points to
        // from these widths.
        if (measured)
            measured(widths);

        const auto row = [&](std::size_t k) {
            // `enter` must push exactly one ID, as the PopID below runs either way.
            if (rows.enter)
                rows.enter(k);
            else
                ImGui::PushID(static_cast<int>(k));
            ImGui::TableNextRow(0, rows.tops ? (*rows.tops)[k + 1] - (*rows.tops)[k] : rows.height);
            for (int column = 0; column < count; ++column) {
                ImGui::TableSetColumnIndex(column);
                columns[static_cast<std::size_t>(column)].cell(k);
            }
            ImGui::PopID();
        };
        if (rows.tops) {
            rowsByTops(rows, headerHeight, row);
        } else {
            ImGuiListClipper clipper;
            clipper.Begin(static_cast<int>(rows.count), rows.height);
            while (clipper.Step())
                for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k)
                    row(static_cast<std::size_t>(k));
        }
        // Must come before EndTable: until then the table's own scrolling window is the current
        // one.
        scroll.read();
        ImGui::EndTable();
    } else {
        GImGui->NextWindowData.ClearFlags(); // the scroll meant for the table's own window
    }
    ImGui::PopStyleColor(colours);
    ImGui::PopStyleVar(vars);
}

} // namespace tagwright
