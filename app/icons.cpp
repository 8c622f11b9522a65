/*
 * Turns SVG outlines and the PNG application icon into drawable form on first use and draws them
 * through ImGui. The table of SVG documents is parsed once into a list of the same order, where an
 * Icon finds its strokes by index. An IconElement pairs an icon with an angle, computed from a
 * start time that is kept per key in the current window's state storage, so a spin must be asked
 * for inside a window and again for every frame in which it moves.
 */
#include "icons.hpp"

#include "redraw.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <imgui_internal.h>
#include <numbers>

namespace tagwright {

namespace {

// The program's own resources cannot be wrong in the field; if they are, nothing is drawn with
// them and the process says why.
[[noreturn]] void stop(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    // _Exit runs no static destructors or atexit handlers and need not flush open streams, so the
    // message is pushed out first.
    std::fflush(stderr);
    std::_Exit(1);
}

// The toolkit keeps each key's phase in the window's state storage.
float spinRadians(std::string_view key, bool active) {
    // A still icon without a key leaves before the storage is touched, so plain drawing adds no
    // entry. An empty key that is active does spin, on one phase shared within the window.
    if (key.empty() && !active)
        return 0;
    // The toolkit's hash reads an empty text as a C string: never hand it an empty view.
    const ImGuiID id = key.empty() ? ImHashStr("tagwright-spin")
                                   : ImHashStr(key.data(), key.size(), ImHashStr("tagwright-spin"));
    // Holds the time the spin began, or -1 while it is stopped; ImGui's clock starts at 0, so no
    // real start is negative. Use the reference before anything else is added to this storage, as
    // an insertion may move the entries.
    float& start = *ImGui::GetStateStorage()->GetFloatRef(id, -1.0f);
    if (!active) {
        start = -1.0f;
        return 0;
    }
    const float now = static_cast<float>(ImGui::GetTime());
    if (start < 0)
        start = now;
    // Requested on each active call, so the angle keeps changing while no input arrives.
    platform::requestRedraw();
    // One turn takes 0.9 s: with a start of 10 and a time of 11.125, the remainder is 0.225, the
    // phase 0.25 and the result a quarter turn.
    const float phase = std::fmod(now - start, 0.9f) / 0.9f;
    return phase * 2 * std::numbers::pi_v<float>;
}

} // namespace

const platform::VectorIcon& Icon::strokes() const {
    // All at once: they are few and small, and every page draws several of them.
    static const std::vector<platform::VectorIcon> parsed = [] {
        std::vector<platform::VectorIcon> icons;
        for (const IconSource& source : iconSources()) {
            auto icon = platform::parseSvgIcon(source.document);
            if (!icon.error.empty())
                stop(std::string("icon ") + source.name + " does not parse: " + icon.error);
            icons.push_back(std::move(icon.icon));
        }
        return icons;
    }();
    // The index is a position in iconSources(); one past its end makes at() throw.
    return parsed.at(m_index);
}

// The body is inserted as it stands, so it must be well-formed SVG elements drawn for a box of 24
// by 24 units.
std::string outlineIcon(std::string_view body) {
    std::string doc = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" "
                      "fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.6\" "
                      "stroke-linecap=\"round\" stroke-linejoin=\"round\">";
    doc.append(body);
    doc.append("</svg>");
    return doc;
}

const std::vector<IconSource>& iconSources() {
    // Order matters: inserting or moving an entry shifts the index of those after it.
    static const std::vector<IconSource> sources = {
        {"folderIcon", outlineIcon("<path d=\"M3 7.5A1.5 1.5 0 0 1 4.5 6H9l2 2.5h8.5A1.5 1.5 0 0 "
                                   "1 21 10v8.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 "
                                   "18.5Z\"/>")},
        {"documentIcon",
         outlineIcon("<path d=\"M6.5 3h7.5l4.5 4.5V20a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1V4a1 1 0 0 "
                     "1 1-1Z\"/><path d=\"M14 3v4.5h4.5\"/><path d=\"M8.5 12h7M8.5 15.5h7M8.5 "
                     "8.5h3\"/>")},
        {"slidersIcon",
         outlineIcon("<path d=\"M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1\"/><circle cx=\"15\" "
                     "cy=\"6\" r=\"2\"/><circle cx=\"9\" cy=\"12\" r=\"2\"/><circle cx=\"17\" "
                     "cy=\"18\" r=\"2\"/>")},
        {"tableIcon", outlineIcon("<rect x=\"3.5\" y=\"4.5\" width=\"17\" height=\"15\" "
                                  "rx=\"2\"/><path d=\"M3.5 9.5h17M9.5 9.5v10\"/>")},
        {"checkIcon", outlineIcon("<path d=\"M5 12.5l4.5 4.5L19 7.5\"/>")},
        {"shieldCheckIcon", outlineIcon("<path d=\"M12 3l7 3v5.5c0 4.4-3 8-7 9.5-4-1.5-7-5.1-7-"
                                        "9.5V6Z\"/><path d=\"M9 12l2.2 2.2L15.5 10\"/>")},
        {"plusIcon", outlineIcon("<path d=\"M12 5v14M5 12h14\"/>")},
        {"arrowRightIcon", outlineIcon("<path d=\"M5 12h14M13 6l6 6-6 6\"/>")},
        {"downloadIcon",
         outlineIcon("<path d=\"M12 4v11M7.5 10.5 12 15l4.5-4.5\"/><path d=\"M4.5 15.5v3a1.5 1.5 "
                     "0 0 0 1.5 1.5h12a1.5 1.5 0 0 0 1.5-1.5v-3\"/>")},
        {"pencilIcon",
         outlineIcon("<path d=\"M15.5 4.5l4 4L9 19l-5 1 1-5Z\"/><path d=\"M13.5 6.5l4 4\"/>")},
        {"trashIcon",
         outlineIcon("<path d=\"M4.5 7h15M9.5 7V4.5h5V7M6.5 7l1 12.5a1.5 1.5 0 0 0 1.5 1.5h6a1.5 "
                     "1.5 0 0 0 1.5-1.5l1-12.5\"/><path d=\"M10 11v6M14 11v6\"/>")},
        {"closeIcon", outlineIcon("<path d=\"M6 6l12 12M18 6 6 18\"/>")},
        {"warningIcon", outlineIcon("<path d=\"M12 4 21 19.5H3Z\"/><path d=\"M12 10v4.5\"/><path "
                                    "d=\"M12 17.2v.3\"/>")},
        {"checkCircleIcon",
         outlineIcon("<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M8.5 12.5l2.5 2.5 4.5-5\"/>")},
        {"sidebarIcon", outlineIcon("<rect x=\"3.5\" y=\"4.5\" width=\"17\" height=\"15\" "
                                    "rx=\"2\"/><path d=\"M9.5 4.5v15\"/>")},
        {"searchIcon", outlineIcon("<circle cx=\"11\" cy=\"11\" r=\"6.5\"/><path d=\"M16 16l4.5 "
                                   "4.5\"/>")},
        {"refreshIcon",
         outlineIcon("<path d=\"M19.5 11A7.5 7.5 0 0 0 6 7.2L4.5 9\"/><path d=\"M4.5 4.5V9H9\"/>"
                     "<path d=\"M4.5 13A7.5 7.5 0 0 0 18 16.8l1.5-1.8\"/><path d=\"M19.5 "
                     "19.5V15H15\"/>")},
    };
    return sources;
}

void IconElement::draw(ImDrawList* list, ImVec2 topLeft, float size, ImU32 colour) const {
    if (icon)
        platform::drawVectorIcon(list, icon->strokes(), topLeft, size, colour, radians);
}

void IconElement::item(float size, const ImVec4& colour) const {
    // Read before ItemSize, which moves the cursor on. The space stays taken even when ItemAdd
    // reports the square as clipped and nothing is drawn.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::ItemSize(ImVec2(size, size));
    if (!ImGui::ItemAdd(ImRect(pos, ImVec2(pos.x + size, pos.y + size)), 0))
        return;
    draw(ImGui::GetWindowDrawList(), pos, size, ImGui::GetColorU32(colour));
}

// The element keeps a pointer, so the icon has to outlive it. A call with `active` false resets
// the key's stored start, which lets the next spin begin at angle 0.
IconElement animatedIcon(const Icon& icon, std::string_view key, bool active) {
    return {&icon, spinRadians(key, active)};
}

void drawIcon(const Icon& icon, ImVec2 topLeft, float size, const ImVec4& colour) {
    animatedIcon(icon, {}, false)
        .draw(ImGui::GetWindowDrawList(), topLeft, size, ImGui::GetColorU32(colour));
}

const platform::RgbaImage& appIconImage() {
    static const platform::RgbaImage image = [] {
        auto decoded = platform::decodePng(appIcon());
        if (!decoded)
            stop("embedded application icon is invalid");
        return std::move(*decoded);
    }();
    return image;
}

const platform::Bitmap& appIconBitmap() {
    // Never destroyed: its texture may be drawn until the very end of the process.
    static const auto* bitmap = new platform::Bitmap(appIconImage());
    return *bitmap;
}

} // namespace tagwright
