// The toolkit's vector-icon type: a stroke icon parsed from SVG source into polylines, drawn
// with the toolkit's anti-aliased lines. The parser reads the small subset that stroke icons
// use: one <svg> root with a view box and stroke attributes, and <path>, <circle>, <rect>,
// <line>, <polyline> and <polygon> children.
#pragma once

#include <imgui.h>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright::platform {

struct VectorIcon {
    struct Polyline {
        std::vector<ImVec2> points; // view-box units, no two neighbours equal
        bool closed = false;
    };
    float viewX = 0, viewY = 0, viewWidth = 24, viewHeight = 24;
    float strokeWidth = 1;
    std::vector<Polyline> lines;
};

struct IconParse {
    VectorIcon icon;
    std::string error; // empty when the document parsed
};

IconParse parseSvgIcon(std::string_view document);

// Draws the icon into the square at `topLeft` with side `size`, turned by `radians` about its
// centre, in `colour`; the stroke scales with the icon.
void drawVectorIcon(ImDrawList* list, const VectorIcon& icon, ImVec2 topLeft, float size,
                    ImU32 colour, float radians = 0);

} // namespace tagwright::platform
