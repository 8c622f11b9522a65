// The one data table of the pages (the files, the change preview and an output file's tags): a
// header row over rows that only the visible ones are built of, its scroll position mirrored in
// the workspace's list state. Columns are a table of header, width and cell drawer.
#pragma once

#include <cstddef>
#include <functional>
#include <imgui.h>
#include <span>
#include <vector>

namespace tagwright {

// One column: its header, its width and what draws its cell of a row (in the cell, the cursor at
// its top left).
struct TableColumn {
    const char* header;
    float width;          // a fixed column's content width; a stretching column's weight
    bool stretch = false; // shares what the fixed columns leave
    std::function<void(std::size_t row)> cell;
};

// How the table stands and scrolls.
struct TableLook {
    ImVec2 size;                // the table's outer size; 0 leaves a side to the toolkit
    float cellPadX = 10;        // the cells' inner margin at the left and the right
    ImVec2 itemSpacing{-1, -1}; // the spacing inside the cells, when not negative
    bool scrollX = false;       // scrolls sideways, its columns laid out in `innerWidth`
    float innerWidth = 0;
    bool selection = false; // a selected row pale blue under dark text
};

// The rows: how many, and their heights, either one for all (`height`) or each row's top in
// `tops` (`count` + 1 values, the last the bottom of the last row) for rows of their own heights.
// `enter` pushes the ID a row's items live under (its position by default) and may prepare the
// row; the table pops it after the row's cells.
struct TableRows {
    std::size_t count = 0;
    float height = 0;
    const std::vector<float>* tops = nullptr;
    std::function<void(std::size_t row)> enter;
};

// Draws the table `name` at the cursor: the header row, then the rows in view. `scrollY` is the
// list state's scroll position, mirrored under `scrollKey`. `measured`, when given, is called
// once the header is laid out, with the width each column's cells have, before any row is built
// (rows whose heights follow the widths measure themselves there).
void dataTable(const char* name, float& scrollY, const char* scrollKey, const TableLook& look,
               std::span<const TableColumn> columns, const TableRows& rows,
               const std::function<void(std::span<const float> widths)>& measured = {});

} // namespace tagwright
