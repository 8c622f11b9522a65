// The palette, the theme that every page draws with, and the fonts it asks the shell for.
#pragma once

#include "fonts.hpp"

#include <imgui.h>
#include <string>
#include <string_view>

namespace tagwright {

// The palette, made once before main.
extern const ImVec4 inkColor;
extern const ImVec4 mutedColor;
extern const ImVec4 accentColor;
extern const ImVec4 lineColor;
extern const ImVec4 sidebarColor;
extern const ImVec4 successColor;

// "#rrggbb" as a colour; false when the text is not in that form.
bool parseHexColor(std::string_view text, ImVec4& out);
// A colour from channels of 0 to 255.
ImVec4 rgba(int r, int g, int b, int a = 255);

struct Theme {
    bool dark = false;
    std::string fontFamily;
    ImVec4 background, surface, surfaceHovered, surfacePressed, border;
    ImVec4 text, mutedText, accent, accentHovered, accentPressed, accentText;
    ImVec4 success, danger, warning, focus, inverseText, inverseSurface, scrollBar;
    ImVec4 textSelection;
    float cornerRadius = 0;
    float spacingUnit = 0;
    float fontSize = 0;
};

// The toolkit's own light theme, and the workspace's theme made from it.
Theme lightTheme();
Theme workspaceTheme();
// Makes `theme` the toolkit's style for this frame and what the components read.
void installTheme(const Theme& theme);
const Theme& installedTheme();

// The fonts the workspace draws with: its sizes, and the glyphs of its own texts.
platform::FontPlan workspaceFontPlan();

} // namespace tagwright
