/*
 * Draws an image panel as one ImGui item: a rounded background with either the state's bitmap or,
 * without one, the state's text wrapped and centred. dicomImageView settles the box, reserves it
 * and clips the drawing to it. The bitmap path goes through drawFittedBitmap, which takes its
 * geometry from fittedPicture.
 */
#include "image_preview_ui.hpp"

#include "core/image_reader.hpp"
#include "source_preview_ui.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace tagwright {

namespace {

constexpr float kPanelRadius = 8, kTextPad = 12, kTextSize = 11;
constexpr int kTextLines = 5;

// Takes 0xRRGGBB, so 0x121722 gives red 18, green 23 and blue 34. GetColorU32 also applies the
// current style's alpha, so the panel fades with its surroundings.
ImU32 hexColour(std::uint32_t rgb) {
    return ImGui::GetColorU32(ImVec4(static_cast<float>((rgb >> 16) & 0xFF) / 255.0f,
                                     static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                                     static_cast<float>(rgb & 0xFF) / 255.0f, 1));
}

void drawPicture(ImDrawList* list, const Bitmap& bitmap, const ElementRect& box) {
    drawFittedBitmap(list, bitmap, box, kPanelRadius);
}

void drawPanelText(ImDrawList* list, std::string_view text, const ElementRect& box) {
    const TextStyle style{kTextSize, mutedColor};
    // A box narrower than both pads would give a negative width: 20 - 24 = -4 becomes 1.
    const float width = std::max(1.0f, box.max.x - box.min.x - 2 * kTextPad);
    const std::string lines = wrapText(style, text, width, kTextLines);
    const auto count = 1 + std::count(lines.begin(), lines.end(), '\n');
    // Centres the block of lines: three lines in a box 100 high start (100 - 33) / 2 = 33.5 below
    // its top.
    float y = box.min.y + ((box.max.y - box.min.y) - kTextSize * static_cast<float>(count)) / 2;
    std::string_view rest = lines;
    for (;;) {
        const auto end = rest.find('\n');
        // On the last line `end` is npos and substr takes all that is left, so the line is drawn
        // before the loop ends.
        const std::string_view line = rest.substr(0, end);
        const float x = box.min.x + ((box.max.x - box.min.x) - measureText(style, line).x) / 2;
        drawText(list, ImVec2(x, y), style, line);
        y += kTextSize;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
}

} // namespace

ElementRect fittedPicture(int width, int height, ElementRect box) {
    const ImVec2 room(box.max.x - box.min.x, box.max.y - box.min.y);
    // Keeps the divisions below from a zero size; the result is an empty rectangle at the box's
    // top left corner.
    if (width <= 0 || height <= 0)
        return {box.min, box.min};
    // The tighter direction decides, and small pictures are enlarged too: 400 x 200 in a box of
    // 200 x 200 gets scale 0.5, becomes 200 x 100 and starts 50 below the top.
    const float scale =
        std::min(room.x / static_cast<float>(width), room.y / static_cast<float>(height));
    const ImVec2 size(static_cast<float>(width) * scale, static_cast<float>(height) * scale);
    const ImVec2 min(box.min.x + (room.x - size.x) / 2, box.min.y + (room.y - size.y) / 2);
    return {min, ImVec2(min.x + size.x, min.y + size.y)};
}

void drawFittedBitmap(ImDrawList* list, const Bitmap& bitmap, ElementRect box, float rounding) {
    const ImTextureID texture = bitmap.texture();
    static_assert(std::is_same_v<ImTextureID, platform::TextureId>);
    if (!texture || bitmap.width() <= 0 || bitmap.height() <= 0)
        return;
    const ElementRect fitted = fittedPicture(bitmap.width(), bitmap.height(), box);
    // A picture that fills the box takes its rounded corners; a letterboxed one meets none.
    if (rounding > 0 && (box.max.x - box.min.x) - (fitted.max.x - fitted.min.x) < 1 &&
        (box.max.y - box.min.y) - (fitted.max.y - fitted.min.y) < 1)
        list->AddImageRounded(texture, fitted.min, fitted.max, ImVec2(0, 0), ImVec2(1, 1),
                              IM_COL32_WHITE, rounding);
    else
        list->AddImage(texture, fitted.min, fitted.max);
}

ElementRect dicomImageView(const imagePreviewState& state, std::string_view name, float height,
                           float width) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    if (width <= 0)
        width = avail.x;
    if (height <= 0)
        height = avail.y;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The space left can be negative once the cursor is past the region's edge; the box is then
    // empty, not inverted.
    const ElementRect box{pos,
                          ImVec2(pos.x + std::max(0.0f, width), pos.y + std::max(0.0f, height))};
    // Panels in the same ID scope need different names, or they share one ID.
    const ImGuiID id =
        name.empty() ? ImGui::GetID("image") : ImGui::GetID(name.data(), name.data() + name.size());
    if (!placeItem(box, id))
        return box;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(box.min, box.max, hexColour(state.bitmap ? 0x121722 : 0xf6f8fb),
                        kPanelRadius);
    list->PushClipRect(box.min, box.max, true);
    if (state.bitmap) {
        drawPicture(list, *state.bitmap, box);
    } else {
        drawPanelText(list, imagePanelText(state), box);
    }
    list->PopClipRect();
    // The panel text is limited to kTextLines lines, so the tooltip is given the whole text. It
    // belongs to the item placed above, so no other item may come between.
    if (!state.bitmap)
        itemTooltip(imagePanelText(state));
    return {box.min, box.max};
}

} // namespace tagwright
