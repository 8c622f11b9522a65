/*
 * Turns colour literals and a few measures into themes, writes a chosen theme into the toolkit's
 * global style, and lists the fonts and sizes to load. The workspace theme starts from the light
 * one and overrides part of it. Installing a theme also keeps a copy, which drawing code can read
 * back for values the toolkit's style has no slot for. The font plan takes its default size from
 * the workspace theme, so the two agree. Fonts must be active before a theme is installed for its
 * default font to take effect.
 */
#include "theme.hpp"

#include "text.hpp"

#include <vector>

namespace tagwright {

extern const ImWchar kProgramGlyphs[]; // generated from the program's own texts

namespace {

// A colour literal of the code: "#rrggbb".
ImVec4 hex(std::string_view text) {
    // Starts as transparent black, and a literal that does not parse leaves it so, because the
    // parser's result is not checked here.
    ImVec4 c;
    parseHexColor(text, c);
    return c;
}

Theme g_installed;

constexpr const char* kFontFile = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Every size the pages draw text at; the value sizes also carry the full CJK range.
const std::vector<float> kTextSizes = {9,  10, 11, 12, 13, 14, 15, 16, 17,
                                       18, 20, 22, 23, 27, 30, 31, 38};
const std::vector<float> kValueSizes = {12, 13, 14};
// Tag texts and element paths.
const std::vector<float> kMonoSizes = {10, 11, 12};

} // namespace

// These constants are computed at program start, so a static initializer in another source file
// may run before them and read zeros; the same holds for themes built from them there.
const ImVec4 inkColor = hex("#20242b");
const ImVec4 mutedColor = hex("#858b95");
const ImVec4 accentColor = hex("#3974de");
const ImVec4 lineColor = hex("#eceef2");
const ImVec4 sidebarColor = hex("#f3f5f9");
const ImVec4 successColor = hex("#36856c");

// Accepts exactly seven characters, in upper or lower case as `hexDigitValue` allows, and writes
// `out` only once all six digits have passed, so a caller's earlier colour survives a failure.
bool parseHexColor(std::string_view text, ImVec4& out) {
    if (text.size() != 7 || text[0] != '#')
        return false;
    int v[3];
    for (int i = 0; i < 3; ++i) {
        // Digit pairs sit at 1 and 2, 3 and 4, 5 and 6. In "#3974de" the first pair gives 3 * 16 +
        // 9 = 57, which becomes about 0.224 of full red.
        const int high = hexDigitValue(text[static_cast<std::size_t>(1 + 2 * i)]);
        const int low = hexDigitValue(text[static_cast<std::size_t>(2 + 2 * i)]);
        if (high < 0 || low < 0)
            return false;
        v[i] = high * 16 + low;
    }
    out = ImVec4(static_cast<float>(v[0]) / 255.0f, static_cast<float>(v[1]) / 255.0f,
                 static_cast<float>(v[2]) / 255.0f, 1.0f);
    return true;
}

// Channels are expected in 0 to 255; nothing is clamped, so 510 would give 2.0.
ImVec4 rgba(int r, int g, int b, int a) {
    return ImVec4(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                  static_cast<float>(b) / 255.0f, static_cast<float>(a) / 255.0f);
}

Theme lightTheme() {
    Theme t;
    t.dark = false;
    t.fontFamily = "WenQuanYi Micro Hei";
    t.background = hex("#ffffff");
    t.surface = hex("#ffffff");
    t.surfaceHovered = hex("#f4f5f7");
    t.surfacePressed = hex("#e9ebef");
    t.border = hex("#d9dce1");
    t.text = hex("#1f2328");
    t.mutedText = hex("#6b7280");
    t.accent = hex("#2563eb");
    t.accentHovered = hex("#1d4ed8");
    t.accentPressed = hex("#1e40af");
    t.accentText = hex("#ffffff");
    t.success = hex("#15803d");
    t.danger = hex("#d92d20");
    t.warning = hex("#b54708");
    t.focus = hex("#2563eb");
    t.inverseText = hex("#ffffff");
    t.inverseSurface = hex("#1f2328");
    t.scrollBar = hex("#c4c8cf");
    // The accent at 51/255, a fifth opaque, so selected text stays readable beneath the tint.
    t.textSelection = ImVec4(t.accent.x, t.accent.y, t.accent.z, 0x33 / 255.0f);
    t.cornerRadius = 6;
    t.spacingUnit = 4;
    t.fontSize = 14;
    return t;
}

// Fields not set here, such as `danger`, `focus` and `scrollBar`, keep their light values, so a
// change in `lightTheme` reaches this theme too.
Theme workspaceTheme() {
    Theme t = lightTheme();
    t.background = hex("#ffffff");
    t.surface = hex("#ffffff");
    t.surfaceHovered = hex("#f2f5fa");
    t.surfacePressed = hex("#e8eef8");
    t.border = hex("#e1e5ec");
    t.text = inkColor;
    t.mutedText = mutedColor;
    t.accent = accentColor;
    t.accentHovered = hex("#2d65cc");
    t.accentPressed = hex("#2155b6");
    t.success = successColor;
    // 57, 116, 222 is `accentColor` (#3974de) written out; a new accent must be repeated here.
    t.textSelection = ImVec4(57 / 255.0f, 116 / 255.0f, 222 / 255.0f, 0x21 / 255.0f);
    t.cornerRadius = 8;
    t.spacingUnit = 4.5f;
    t.fontSize = 15;
    return t;
}

void installTheme(const Theme& theme) {
    g_installed = theme;
    ImGuiStyle& s = ImGui::GetStyle();
    // Must come before the assignments below: it fills every colour slot, giving the ones not
    // listed a light default, and would overwrite any set earlier.
    ImGui::StyleColorsLight(&s);
    ImVec4* c = s.Colors;
    c[ImGuiCol_WindowBg] = theme.background;
    // Fully transparent, so a child region shows the background of the window it lies in.
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = theme.surface;
    c[ImGuiCol_Border] = theme.border;
    c[ImGuiCol_FrameBg] = theme.surface;
    c[ImGuiCol_FrameBgHovered] = theme.surfaceHovered;
    c[ImGuiCol_FrameBgActive] = theme.surfacePressed;
    c[ImGuiCol_Text] = theme.text;
    c[ImGuiCol_TextDisabled] = theme.mutedText;
    c[ImGuiCol_Button] = theme.surface;
    c[ImGuiCol_ButtonHovered] = theme.surfaceHovered;
    c[ImGuiCol_ButtonActive] = theme.surfacePressed;
    c[ImGuiCol_Header] = theme.surfaceHovered;
    c[ImGuiCol_HeaderHovered] = theme.surfaceHovered;
    c[ImGuiCol_HeaderActive] = theme.surfacePressed;
    c[ImGuiCol_CheckMark] = theme.accent;
    c[ImGuiCol_SliderGrab] = theme.accent;
    c[ImGuiCol_SliderGrabActive] = theme.accentPressed;
    c[ImGuiCol_Separator] = theme.border;
    c[ImGuiCol_ScrollbarGrab] = theme.scrollBar;
    c[ImGuiCol_TextSelectedBg] = theme.textSelection;
    c[ImGuiCol_NavHighlight] = theme.focus;
    s.FrameRounding = theme.cornerRadius;
    s.PopupRounding = theme.cornerRadius;
    s.GrabRounding = theme.cornerRadius;
    s.ChildRounding = theme.cornerRadius;
    s.WindowRounding = 0;
    s.FrameBorderSize = 0;
    // With the workspace's unit of 4.5 this gives gaps of 9, and the window padding below comes to
    // 18.
    s.ItemSpacing = ImVec2(theme.spacingUnit * 2, theme.spacingUnit * 2);
    s.ItemInnerSpacing = ImVec2(theme.spacingUnit * 2, theme.spacingUnit);
    s.FramePadding = ImVec2(theme.spacingUnit * 2, theme.spacingUnit);
    s.WindowPadding = ImVec2(theme.spacingUnit * 4, theme.spacingUnit * 4);
    if (const auto* lib = platform::activeFonts())
        if (ImFont* f = lib->pick(theme.fontSize, {}).font)
            ImGui::GetIO().FontDefault = f;
}

// The reference stays valid, but what it shows changes with the next `installTheme`.
const Theme& installedTheme() {
    return g_installed;
}

platform::FontPlan workspaceFontPlan() {
    platform::FontPlan plan;
    plan.file = kFontFile;
    plan.textSizes = kTextSizes;
    plan.fullSizes = kValueSizes;
    for (const ImWchar* p = kProgramGlyphs; *p; ++p)
        plan.textGlyphs.push_back(*p);
    // The loop stops at the terminating zero without copying it, so the list gets its end mark
    // back here.
    plan.textGlyphs.push_back(0);
    plan.defaultSize = workspaceTheme().fontSize;
    plan.monoFace = 1; // "WenQuanYi Micro Hei Mono"
    plan.monoSizes = kMonoSizes;
    return plan;
}

} // namespace tagwright
