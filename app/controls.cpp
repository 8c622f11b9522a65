/*
 * Draws the window's controls on Dear ImGui: buttons, text strips, search and text fields,
 * selects, a switch and a modal dialog. A typical control computes its own rectangle at the
 * cursor, registers it with the toolkit, draws into the window's draw list and then registers with
 * the keyboard order, so a press can come from the mouse or from there. Controls built on a text
 * field put the cursor back and claim the whole frame afterwards. State that must outlive a frame
 * sits in the caller's variables, the window's ImGui storage or the typed-ahead map. Dialog,
 * ScrollMirror and PageSpacing rely on scope: their destructors finish the work.
 */
#include "controls.hpp"

#include "core/workspace_state.hpp"
#include "keyboard.hpp"
#include "keyboard_order.hpp"
#include "redraw.hpp"

#include <algorithm>
#include <cfloat>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <optional>
#include <unordered_map>

namespace tagwright {

namespace {

// A text shown for reading and copying: the fields that select and copy a value or a message.
constexpr ImGuiInputTextFlags kReadingFlags =
    ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_NoUndoRedo;

// GetColorU32 multiplies in the style's current alpha, so a colour converted between BeginDisabled
// and EndDisabled comes out faded. Convert where the drawing happens, not ahead of it.
ImU32 u32(const ImVec4& c) {
    return ImGui::GetColorU32(c);
}

// Hashes the text in the window's current ID scope, so two controls with the same label in one
// scope share an ID and need a PushID around them.
ImGuiID idOf(ImGuiWindow* window, std::string_view text) {
    // With a length of zero the toolkit's hash reads on to a terminator, which a view need not
    // have; the literal gives it one.
    if (text.empty())
        return window->GetID("");
    return window->GetID(text.data(), text.data() + text.size());
}

} // namespace

// ---- Layout ----------------------------------------------------------------------------------

void endRow(ImVec2 top, float width, float height) {
    // For rows painted at absolute positions: the cursor returns to the top, then the row is
    // claimed as one item. ID 0 makes it non-interactive, and the next item starts below it
    // whatever was drawn in between.
    ImGui::SetCursorScreenPos(top);
    ImGui::ItemSize(ImVec2(width, height));
    ImGui::ItemAdd(ImRect(top, ImVec2(top.x + width, top.y + height)), 0);
}

// Speaks for the last item submitted, so call it right after that item. AllowWhenDisabled lets a
// greyed-out button still explain itself.
void itemTooltip(std::string_view text) {
    if (text.empty() || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        return;
    reportDrawnText(text);
    const FontChoice f = textFont(13, text);
    ImGui::PushFont(f.font);
    ImGui::BeginTooltip();
    // Long texts wrap at 420 pixels; without a wrap position the tooltip would grow as wide as its
    // longest line.
    ImGui::PushTextWrapPos(420);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    ImGui::PopFont();
}

// Takes up the layout space in either case and returns false when the box is clipped away, so
// scrolled-out items keep the content's height.
bool placeItem(const ElementRect& box, ImGuiID id) {
    const ImRect rect(box.min, box.max);
    ImGui::ItemSize(rect.GetSize());
    return ImGui::ItemAdd(rect, id);
}

// The press logic for controls that paint themselves: mouse and keyboard are merged into one
// result, and the caller draws from visible, hovered and held.
ItemPress pressableItem(const ElementRect& box, ImGuiID id) {
    ItemPress press;
    press.visible = placeItem(box, id);
    if (press.visible)
        press.pressed =
            ImGui::ButtonBehavior(ImRect(box.min, box.max), id, &press.hovered, &press.held);
    const bool enabled = itemsEnabledHere();
    // Called for a clipped box too, so an item scrolled out of sight keeps its place in the
    // keyboard order.
    if (keyboardStop(id, ImRect(box.min, box.max), StopKind::Button, !enabled,
                     installedTheme().cornerRadius))
        press.pressed = true;
    // The last word on disabled items: whichever way the press came in, it is dropped here.
    press.pressed = press.pressed && enabled;
    return press;
}

void setNextWindowScrollY(float y) {
    // A negative component leaves that axis alone, so only the vertical scroll is set. It applies
    // to the next window begun, so call this before its Begin.
    ImGui::SetNextWindowScroll(ImVec2(-1, y));
}

ImGuiID hashedId(std::string_view name, ImGuiID seed) {
    return ImHashStr(name.data(), name.size(), seed);
}

// Reads the flags that the next item would get, so it also sees a BeginDisabled opened by a
// container further out.
bool itemsEnabledHere() {
    return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
}

void horizontalLine(float x0, float x1, float y, const ImVec4& colour) {
    // A filled rectangle one pixel high, lying below y: with y at 10 it covers 10 to 11.
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(x0, y), ImVec2(x1, y + 1), u32(colour));
}

// Changes only the vertical spacing for as long as the object lives. Style variables form a stack,
// so anything pushed after it must be popped before it is destroyed.
PageSpacing::PageSpacing() {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                        ImVec2(ImGui::GetStyle().ItemSpacing.x, kPageSpacing));
}

PageSpacing::~PageSpacing() {
    ImGui::PopStyleVar();
}

// Keeps a caller's scroll value and a window's real scroll in step. Construct it in the parent
// just before the window begins, call read() inside the window, and let it be destroyed
// afterwards. The storage pointer and the key are taken here, in the parent's scope, because the
// current window may differ by the time the destructor runs.
ScrollMirror::ScrollMirror(float& scrollY, const char* key)
    : m_scrollY(scrollY), m_storage(ImGui::GetStateStorage()), m_key(ImGui::GetID(key)),
      m_seen(scrollY) {
    // The stored number is the scroll last seen. If the caller's value still equals it, the user's
    // scrolling is left alone; if the caller has changed it, say from 120 to 0, the window is
    // moved to 0.
    if (m_storage->GetFloat(m_key, 0) != m_scrollY)
        ImGui::SetNextWindowScroll(ImVec2(-1, m_scrollY));
}

void ScrollMirror::read() {
    // Must run between the window's Begin and End, since GetScrollY answers for the current
    // window.
    m_seen = ImGui::GetScrollY();
}

// Writes the same number to both sides, so the next construction sees no difference. Without a
// read() the value from construction is written back. Anything assigned to the bound value in
// between is overwritten.
ScrollMirror::~ScrollMirror() {
    m_scrollY = m_seen;
    m_storage->SetFloat(m_key, m_seen);
}

// ---- Buttons, titles, strips -----------------------------------------------------------------

bool actionButton(std::string_view label, const Icon* icon, bool primary, bool disabled) {
    return actionButtonAnimated(label, icon, primary, disabled, false, {});
}

namespace {
constexpr float kActionHeight = 40, kActionPadX = 16, kActionGap = 8, kActionIcon = 17;

// Shared by the width calculation and the drawing, so the two can't disagree. The colour stays
// empty because it depends on the kind of button, and a theme without a font size falls back to
// 15.
TextStyle actionLabelStyle() {
    const Theme& theme = installedTheme();
    return {theme.fontSize > 0 ? theme.fontSize : 15, {}, 0, false};
}
} // namespace

// Lets a caller know the width before drawing. A label 60 pixels wide gives 16 + 60 + 16 = 92, or
// 117 with an icon, which adds 17 and a gap of 8.
float actionButtonWidth(std::string_view label, const Icon* icon) {
    return kActionPadX + (icon ? kActionIcon + kActionGap : 0) +
           measureText(actionLabelStyle(), label).x + kActionPadX;
}

// Returns true in the frame of the press. The label is also the ID, so a label that changes while
// the mouse is held gives a different item and the press is lost.
bool actionButtonAnimated(std::string_view label, const Icon* icon, bool primary, bool disabled,
                          bool spin, std::string_view key) {
    constexpr float kHeight = kActionHeight, kPadX = kActionPadX, kGap = kActionGap,
                    kIcon = kActionIcon;
    const Theme& theme = installedTheme();
    const TextStyle text = actionLabelStyle();
    const ImVec2 textSize = measureText(text, label);
    const float width = actionButtonWidth(label, icon);

    // BeginDisabled nests: passing false here does not re-enable a button inside a disabled
    // container, which is why the state is read back afterwards.
    ImGui::BeginDisabled(disabled);
    // Disabled here or by a container: the toolkit still activates an item asked for by its ID.
    const bool inert = !itemsEnabledHere();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID id = idOf(window, label);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + kHeight));
    ImGui::ItemSize(bb.GetSize());
    bool pressed = false;
    // False when the button is clipped away: nothing is drawn or clicked, yet ItemSize above has
    // already taken its space.
    if (ImGui::ItemAdd(bb, id)) {
        bool hovered = false, held = false;
        pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
        ImDrawList* list = window->DrawList;
        // Held is tested before hovered because a button being pressed is normally both.
        const ImVec4 bg = primary ? (held      ? theme.accentPressed
                                     : hovered ? theme.accentHovered
                                               : theme.accent)
                                  : (held      ? theme.surfacePressed
                                     : hovered ? theme.surfaceHovered
                                               : theme.surface);
        const ImVec4 fg = primary ? theme.accentText : theme.text;
        list->AddRectFilled(bb.Min, bb.Max, u32(bg), theme.cornerRadius);
        if (!primary)
            list->AddRect(bb.Min, bb.Max, u32(theme.border), theme.cornerRadius, 0, 1);
        float x = bb.Min.x + kPadX;
        if (icon) {
            animatedIcon(*icon, key, spin)
                .draw(list, ImVec2(x, bb.Min.y + (kHeight - kIcon) / 2), kIcon, u32(fg));
            x += kIcon + kGap;
        }
        TextStyle label1 = text;
        label1.colour = fg;
        // Intersected with the clip already in force, so a label neither leaves the button nor
        // escapes a scrolled area.
        list->PushClipRect(bb.Min, bb.Max, true);
        drawText(list, ImVec2(x, bb.Min.y + (kHeight - textSize.y) / 2), label1, label);
        list->PopClipRect();
    }
    // Outside the visible branch, so that a button scrolled out of view can still be reached by
    // keyboard.
    if (keyboardStop(id, bb, StopKind::Button, disabled || inert, theme.cornerRadius))
        pressed = true;
    ImGui::EndDisabled();
    // Filters mouse, keyboard and ID activation alike.
    return pressed && !inert;
}

// The tooltip text doubles as the ID: two icon buttons with the same tooltip in one scope need a
// PushID between them.
bool smallIconButton(std::string_view tooltip, const Icon& icon, bool disabled) {
    return smallIconButtonAnimated(tooltip, icon, disabled, false, {});
}

// Follows the same steps as actionButtonAnimated, with a fixed 30 pixel square. The 16 pixel icon
// is inset by 7 on each side, and a background appears only under the mouse.
bool smallIconButtonAnimated(std::string_view tooltip, const Icon& icon, bool disabled, bool spin,
                             std::string_view key) {
    constexpr float kSide = 30, kIcon = 16, kRadius = 6;
    ImGui::BeginDisabled(disabled);
    // Disabled here or by a container: the toolkit still activates an item asked for by its ID.
    const bool inert = !itemsEnabledHere();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID id = idOf(window, tooltip);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect bb(pos, ImVec2(pos.x + kSide, pos.y + kSide));
    ImGui::ItemSize(bb.GetSize());
    bool pressed = false;
    if (ImGui::ItemAdd(bb, id)) {
        bool hovered = false, held = false;
        pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
        if (hovered)
            window->DrawList->AddRectFilled(bb.Min, bb.Max, u32(rgba(0xe9, 0xed, 0xf4)), kRadius);
        animatedIcon(icon, key, spin)
            .draw(window->DrawList,
                  ImVec2(bb.Min.x + (kSide - kIcon) / 2, bb.Min.y + (kSide - kIcon) / 2), kIcon,
                  u32(mutedColor));
        itemTooltip(tooltip);
    }
    if (keyboardStop(id, bb, StopKind::Button, disabled || inert, kRadius))
        pressed = true;
    ImGui::EndDisabled();
    return pressed && !inert;
}

void sectionTitle(std::string_view eyebrow, std::string_view title, std::string_view subtitle) {
    // The group makes the three texts one item for the layout and for item queries that follow.
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 7));
    textItem({10, mutedColor, 1.6f, false}, eyebrow);
    textItem({27, inkColor, 0, true}, title);
    textItem({14, mutedColor, 0, false}, subtitle);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
}

// Wraps and measures the text first, because the height of the background depends on it, then lays
// a transparent read-only field over the painted strip.
void messageStrip(std::string_view text, bool error) {
    constexpr float kPadY = 10, kPadX = 16, kGap = 10, kIcon = 16, kTextSize = 13;
    const ImVec4 bg = error ? rgba(0xff, 0xf4, 0xf3) : rgba(0xf2, 0xf6, 0xfc);
    const ImVec4 fg = error ? rgba(0xb3, 0x47, 0x3c) : rgba(0x64, 0x7a, 0x9c);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The floor is 16 * 2 + 16 + 10 + 1 = 59, which leaves the text at least one pixel to wrap in
    // when the window is very narrow.
    const float width = std::max(ImGui::GetContentRegionAvail().x, kPadX * 2 + kIcon + kGap + 1);
    const float textWidth = width - kPadX * 2 - kIcon - kGap;
    reportDrawnText(text);
    const FontChoice f = textFont(kTextSize, text);
    // Line breaks are inserted into a copy, which the field shows. The mapping that comes with it
    // is handed to copySelectedSource together with the unwrapped text.
    WrappedText shown = wrapTextMapped(f.font, f.size, text, textWidth);
    const float textHeight = f.font->CalcTextSizeA(f.size, FLT_MAX, 0, shown.lines.c_str()).y;
    // The taller of icon and text sets the height and the other is centred in it: a text 26 pixels
    // high gives a strip of 46, and one lower than 16 gives 36.
    const float inner = std::max(kIcon, textHeight);
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + inner + kPadY * 2));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(bb.Min, bb.Max, u32(bg));
    platform::drawVectorIcon(list, warningIcon.strokes(),
                             ImVec2(pos.x + kPadX, pos.y + kPadY + (inner - kIcon) / 2), kIcon,
                             u32(fg));

    // Selectable, so the user can select and copy the message.
    ImGui::PushID("message-strip");
    // Keeps an error strip and a plain strip in the same scope from sharing a field ID, and with
    // it the selection.
    ImGui::PushID(error ? 1 : 0);
    ImGui::SetCursorScreenPos(
        ImVec2(pos.x + kPadX + kIcon + kGap, pos.y + kPadY + (inner - textHeight) / 2));
    ImGui::PushFont(f.font);
    ImGui::PushStyleColor(ImGuiCol_Text, fg);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    // Must be computed under the same ID scopes as the field on the next line, or the flags and
    // the copying would refer to another item.
    const ImGuiID field = ImGui::GetID("##message");
    ImGui::InputTextMultiline("##message", &shown.lines, ImVec2(textWidth, textHeight + 1),
                              kReadingFlags);
    platform::noteFieldFlags(field, kReadingFlags);
    copySelectedSource(field, shown, text);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
    ImGui::PopID();
    ImGui::PopID();
    // The field moved the cursor to its own end. Going back and claiming the full box puts the
    // next item below the padding as well.
    ImGui::SetCursorScreenPos(pos);
    ImGui::ItemSize(bb.GetSize());
    ImGui::ItemAdd(bb, 0);
}

// Stacks icon, title and text as one block centred in the free space. With a title 21 high and a
// text 14 high the block is 38 + 15 + 8 + 21 + 15 + 14 = 111, so in 311 pixels it starts 100 down.
void emptyPanel(const Icon& icon, std::string_view title, std::string_view text) {
    constexpr float kIcon = 38, kGap = 15, kTitleMargin = 8;
    const TextStyle titleStyle{21, inkColor, 0, false};
    const TextStyle textStyle{14, mutedColor, 0, false};
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 titleSize = measureText(titleStyle, title);
    const ImVec2 textSize = measureText(textStyle, text);
    const float content = kIcon + kGap + kTitleMargin + titleSize.y + kGap + textSize.y;
    const float width = std::max(avail.x, 1.0f);
    // If the space is too small the panel grows to its content, which then starts at the very top
    // and lets the parent scroll.
    const float height = std::max(avail.y, content);
    const float centre = pos.x + width / 2;
    float y = pos.y + (height - content) / 2;
    drawIcon(icon, ImVec2(centre - kIcon / 2, y), kIcon, rgba(0xa2, 0xb2, 0xc9));
    y += kIcon + kGap + kTitleMargin;
    textAt(ImVec2(centre - titleSize.x / 2, y), titleStyle, title);
    y += titleSize.y + kGap;
    // Centre-aligned, line by line.
    std::string_view rest = text;
    while (true) {
        // Without a newline left, end is npos, substr takes the whole rest and the loop stops
        // after drawing it. An empty text runs through once and a trailing newline adds one empty
        // line.
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        const ImVec2 size = measureText(textStyle, line);
        textAt(ImVec2(centre - size.x / 2, y), textStyle, line);
        if (end == std::string_view::npos)
            break;
        y += lineHeight(textStyle.size);
        rest.remove_prefix(end + 1);
    }
    endRow(pos, width, height);
}

// ---- Inputs ----------------------------------------------------------------------------------

ElementRect searchInput(std::string& text, std::string_view label, std::string_view placeholder,
                        float width) {
    // The visible frame, the icon and the clear button are drawn around a transparent toolkit
    // field. The caller's string is edited in place, and the returned box is the whole frame
    // rather than the field.
    constexpr float kHeight = 36, kPadY = 7, kPadX = 10, kGap = 8, kIcon = 15, kButton = 30;
    const Theme& theme = installedTheme();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Zero or less means all the width that is left, as in textInput and choiceBox.
    if (width <= 0)
        width = ImGui::GetContentRegionAvail().x;
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + kHeight));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(bb.Min, bb.Max, u32(rgba(0xff, 0xff, 0xff)), 8);
    list->AddRect(bb.Min, bb.Max, u32(theme.border), 8, 0, 1);
    platform::drawVectorIcon(list, searchIcon.strokes(),
                             ImVec2(pos.x + kPadX, pos.y + (kHeight - kIcon) / 2), kIcon,
                             u32(mutedColor));

    // Fixed before the field runs, so the layout holds for the whole frame: after the first
    // character is typed, the clear button appears one frame later.
    const bool clearable = !text.empty();
    const float inputX = pos.x + kPadX + kIcon + kGap;
    // For a box 300 wide at x 0, the field runs from 33 to 290, or to 252 when the clear button
    // and its gap take 38.
    const float inputRight = bb.Max.x - kPadX - (clearable ? kButton + kGap : 0);
    const FontChoice f = inputFont(13);
    const float inner = kHeight - kPadY * 2;
    ImGui::PushID("search-input");
    ImGui::SetCursorScreenPos(ImVec2(inputX, pos.y + kPadY));
    ImGui::PushFont(f.font);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
    // Centres the text vertically: the inner height is 22, so a 13 pixel font gets 4.5 above it.
    // GetFontSize answers for the pushed font, so this must come after PushFont.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(0, std::max(0.0f, (inner - ImGui::GetFontSize()) / 2)));
    ImGui::SetNextItemWidth(std::max(0.0f, inputRight - inputX));
    // The "##" hides the label but keeps it in the ID. Both strings are copied because the toolkit
    // needs terminated text, which a view does not promise.
    const std::string id = "##" + std::string(label);
    const std::string hint(placeholder);
    ImGui::InputTextWithHint(id.c_str(), hint.c_str(), &text);
    // Read at once, since any later item would replace it as the last one.
    const ImGuiID field = ImGui::GetItemID();
    // Escape empties the field (the toolkit alone would restore the text it started with).
    if (ImGui::IsItemDeactivated() &&
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
        text.clear();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    ImGui::PopFont();
    // Registers the whole frame, not the narrower field, as the rectangle of this stop.
    keyboardStop(field, bb, StopKind::Field, !itemsEnabledHere());
    if (clearable) {
        ImGui::SetCursorScreenPos(
            ImVec2(bb.Max.x - kPadX - kButton, pos.y + (kHeight - kButton) / 2));
        if (smallIconButton("清除" + std::string(label), closeIcon, false))
            text.clear();
    }
    ImGui::PopID();
    ImGui::SetCursorScreenPos(pos);
    ImGui::ItemSize(bb.GetSize());
    ImGui::ItemAdd(bb, 0);
    return {bb.Min, bb.Max};
}

// Shows wrapped text in a read-only field so it can be selected, and returns the height used. The
// rounding up and wrapping must match selectableTextHeight.
float selectableText(std::string_view id, const TextStyle& style, std::string_view text,
                     float width, int maxLines) {
    reportDrawnText(text);
    const FontChoice f = textFont(style.size, text, style.mono);
    // The field draws at its font's own size: wrap and measure at that size too.
    const float size = f.font->FontSize;
    WrappedText shown = wrapTextMapped(f.font, size, text, width, maxLines);
    const std::string& lines = shown.lines;
    // Line breaks plus one, so an empty text still has one line. Three lines in a 13 pixel font
    // give 13 * 3 + 1 = 40.
    const auto count = 1 + std::count(lines.begin(), lines.end(), '\n');
    const float height = size * static_cast<float>(count) + 1;
    ImGui::PushID(id.data(), id.data() + id.size());
    ImGui::PushFont(f.font);
    ImGui::PushStyleColor(ImGuiCol_Text, style.colour);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImGuiID field = ImGui::GetID("##text");
    ImGui::InputTextMultiline("##text", &shown.lines, ImVec2(width, height), kReadingFlags);
    platform::noteFieldFlags(field, kReadingFlags);
    copySelectedSource(field, shown, text);
    if (style.bold) { // the single font has one weight: a second copy a pixel to the right
        ImDrawList* list = ImGui::GetWindowDrawList();
        // Keeps the shifted copy from sticking out at the right edge or showing lines beyond the
        // field.
        list->PushClipRect(pos, ImVec2(pos.x + width, pos.y + height), true);
        list->AddText(f.font, size, ImVec2(pos.x + 1, pos.y), ImGui::GetColorU32(style.colour),
                      lines.data(), lines.data() + lines.size());
        list->PopClipRect();
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
    ImGui::PopID();
    return height;
}

// Predicts what selectableText will return without drawing, so rows can be laid out beforehand. It
// has to pick the font, the size and the extra pixel the same way; change both together.
float selectableTextHeight(const TextStyle& style, std::string_view text, float width,
                           int maxLines) {
    const FontChoice f = textFont(style.size, text, style.mono);
    const float size = f.font->FontSize;
    return size * static_cast<float>(wrappedLineCountIn(f.font, size, text, width, maxLines)) + 1;
}

// Starts from the width measured in an earlier frame, because a group aligned to the right must be
// placed before its content is known. The first time there is none and the width is 0.
TrailingGroup::TrailingGroup(std::string_view key)
    : m_key(idOf(ImGui::GetCurrentWindow(), key)),
      m_width(ImGui::GetStateStorage()->GetFloat(m_key, 0)) {}

void TrailingGroup::begin() {
    ImGui::BeginGroup();
}

void TrailingGroup::end() {
    ImGui::EndGroup();
    // After EndGroup the last item is the group itself, so this is its full width.
    const float drawn = ImGui::GetItemRectSize().x;
    // Stores and redraws only on a change. A group 120 wide first finds 0, stores 120 and asks for
    // another frame; that frame reads 120, measures 120 and asks for nothing.
    if (drawn != m_width) {
        ImGui::GetStateStorage()->SetFloat(m_key, drawn);
        platform::requestRedraw();
    }
}

// ---- The workspace dialog, inputs, selects and the switch --------------------------------

namespace {

// A soft shadow made of a few widening, fainter copies of the panel's shape.
void drawShadow(ImDrawList* list, ImVec2 min, ImVec2 max, float radius, const DialogLook& look) {
    // Each of the ten layers has a tenth of the alpha, and they add up towards the middle. With a
    // blur of 40 the outermost spreads 20 pixels and the innermost 2. The radius grows with the
    // spread so the corners stay parallel.
    constexpr int kLayers = 10;
    ImVec4 colour = look.shadowColour;
    colour.w /= kLayers;
    const ImU32 layer = u32(colour);
    for (int i = kLayers; i >= 1; --i) {
        const float spread = look.shadowBlur * 0.5f * static_cast<float>(i) / kLayers;
        list->AddRectFilled(
            ImVec2(min.x + look.shadowOffset.x - spread, min.y + look.shadowOffset.y - spread),
            ImVec2(max.x + look.shadowOffset.x + spread, max.y + look.shadowOffset.y + spread),
            layer, radius + spread);
    }
}

// Whether a popup of the current one (a select's or combobox's list) is open above it.
bool popupAbove() {
    // The toolkit keeps one stack of open popups and one of those currently between Begin and End.
    // Inside a dialog with an open list these hold 2 and 1. The answer is only meaningful after
    // the dialog's own Begin.
    const ImGuiContext& g = *GImGui;
    return g.OpenPopupStack.Size > g.BeginPopupStack.Size;
}

bool escapePressed() {
    // Key repeat is off, so holding Escape closes a list without going on to close the dialog
    // under it.
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

} // namespace

// The caller's flag decides whether the dialog is open, and the toolkit's popup is brought in line
// with it each frame. The content belongs between constructor and destructor, and only when the
// dialog is shown. Call it under the same ID scope every time, since the popup is looked up by a
// scoped ID.
Dialog::Dialog(const char* name, bool& open, const DialogLook& look) : m_open(open), m_look(look) {
    ImGuiContext& g = *GImGui;
    if (!m_open) {
        // The flag was cleared elsewhere (a button, a reset): close the toolkit's dialog too.
        const ImGuiID id = ImGui::GetID(name);
        for (int i = 0; i < g.OpenPopupStack.Size; ++i)
            if (g.OpenPopupStack[i].PopupId == id) {
                // Closes this popup and everything stacked above it, so a list left open inside
                // the dialog goes too.
                ImGui::ClosePopupToLevel(i, false);
                break;
            }
        return;
    }
    // Opened only when it is not open yet; opening again on each frame would disturb popups above
    // it.
    if (!ImGui::IsPopupOpen(name))
        ImGui::OpenPopup(name);
    // The toolkit draws its own backdrop behind the dialog at the end of the frame.
    ImGui::GetStyle().Colors[ImGuiCol_ModalWindowDimBg] = look.backdrop;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The pivot of one half puts the window's centre on the viewport's centre, on every frame, so
    // it stays centred when its content or the main window changes size.
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // The width is fixed by equal limits. A height of zero or less leaves the vertical range open,
    // so the window fits its content.
    ImGui::SetNextWindowSizeConstraints(
        ImVec2(look.width, look.height > 0 ? look.height : 0),
        ImVec2(look.width, look.height > 0 ? look.height : FLT_MAX));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(look.padding, look.padding));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, look.radius);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    // NoBackground because the destructor paints the panel itself. The three style variables only
    // matter while the window begins and are popped at once, so popups inside the dialog don't
    // inherit them.
    m_shown =
        ImGui::BeginPopupModal(name, nullptr,
                               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoBackground);
    ImGui::PopStyleVar(3);
    if (!m_shown)
        return;
    if (ImGui::IsWindowAppearing())
        keyboardDialogOpened();
    // Decided before the content: a list of the dialog open above it takes this click or key.
    if (!popupAbove()) {
        // The child flag counts scrolled areas in the dialog as inside. The other flag keeps the
        // dialog hovered while one of its items is active, so clicking from a field to empty panel
        // space does not close it.
        const bool outside =
            ImGui::IsMouseClicked(0) &&
            !ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows |
                                    ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
        if (outside || escapePressed())
            m_open = false;
    }
    // Closes before any content is drawn. The popup was begun, so it must be ended here, and
    // clearing m_shown keeps the destructor from ending it a second time.
    if (!m_open) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        m_shown = false;
        return;
    }
    // The panel's height may not be known until the content is laid out. Content goes to channel 1
    // now, and channel 0 is kept for the panel painted later, which ends up underneath.
    m_splitter.Split(ImGui::GetWindowDrawList(), 2);
    m_splitter.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                        ImVec2(ImGui::GetStyle().ItemSpacing.x, look.gap));
}

// Must run with the dialog as the current window and every child, group and style pushed by the
// content already closed. The spacing from the constructor is popped first, then the panel is
// painted and the popup ended.
Dialog::~Dialog() {
    if (!m_shown)
        return;
    ImGui::PopStyleVar();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList* list = window->DrawList;
    const ImVec2 min = window->Pos;
    // With a free height the panel ends below the lowest content: a cursor maximum of 380 and a
    // padding of 24 put the bottom at 404, independent of the window size settled in an earlier
    // frame.
    const ImVec2 max(min.x + m_look.width, m_look.height > 0
                                               ? min.y + m_look.height
                                               : window->DC.CursorMaxPos.y + m_look.padding);
    m_splitter.SetCurrentChannel(list, 0);
    // The shadow reaches beyond the window, whose own clip rectangle would cut it off.
    list->PushClipRectFullScreen();
    if (m_look.shadow)
        drawShadow(list, min, max, m_look.radius, m_look);
    list->AddRectFilled(min, max, u32(m_look.panel), m_look.radius);
    list->PopClipRect();
    m_splitter.Merge(list);
    // Content such as a cancel button may have cleared the flag during this frame; closing here
    // avoids waiting for the next constructor.
    if (!m_open)
        ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// Edits the caller's string in place and returns true in frames where the text changed. The label
// is not drawn and only forms the ID.
bool textInput(std::string_view label, std::string& text, std::string_view placeholder,
               float width) {
    constexpr float kHeight = 36, kPadX = 10;
    const Theme& theme = installedTheme();
    if (width <= 0)
        width = ImGui::GetContentRegionAvail().x;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + kHeight));
    ImDrawList* list = ImGui::GetWindowDrawList();
    const FontChoice f = inputFont(14);
    ImGui::PushID(label.data(), label.data() + label.size());
    ImGui::SetCursorScreenPos(ImVec2(pos.x + kPadX, pos.y));
    ImGui::PushFont(f.font);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(0, std::max(0.0f, (kHeight - ImGui::GetFontSize()) / 2)));
    ImGui::SetNextItemWidth(std::max(1.0f, width - kPadX * 2));
    const std::string hint(placeholder);
    const bool changed = ImGui::InputTextWithHint("##input", hint.c_str(), &text);
    // Item queries refer to the last item, so these must come before the frame is claimed with
    // ItemAdd below.
    const bool active = ImGui::IsItemActive();
    const ImGuiID field = ImGui::GetItemID();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    ImGui::PopFont();
    ImGui::PopID();
    // Drawn after the field because the colour depends on whether it is active.
    list->AddRect(bb.Min, bb.Max, u32(active ? theme.accent : theme.border), 8, 0, 1);
    keyboardStop(field, bb, StopKind::Field, !itemsEnabledHere());
    ImGui::SetCursorScreenPos(pos);
    ImGui::ItemSize(bb.GetSize());
    ImGui::ItemAdd(bb, 0);
    return changed;
}

// Returns indices into entries, not texts: matches at the start come first, then matches further
// in, each in the original order. For the query "an", the entries "mean", "angle", "plan" give 1,
// 0, 2.
std::vector<std::size_t> comboEntries(std::string_view typed,
                                      const std::vector<std::string>& entries) {
    const std::string q = searchQuery(typed);
    std::vector<std::size_t> first, then;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string entry = searchableText(entries[i]);
        // An empty query is found at position 0 everywhere, so it lists all entries unchanged in
        // order.
        const std::size_t at = entry.find(q);
        if (at == 0)
            first.push_back(i);
        else if (at != std::string::npos)
            then.push_back(i);
    }
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

namespace {

// Text typed on a combobox in focus, kept for its search field until that takes the keyboard.
std::unordered_map<ImGuiID, ImVector<ImWchar>>& typedAhead() {
    // Keyed by the box's ID. The presence of an entry matters as much as its text: an empty one
    // means the box was opened by key and its search is still waiting for the keyboard.
    static std::unordered_map<ImGuiID, ImVector<ImWchar>> typed;
    return typed;
}

// The select and the combobox: a frame that shows the bound text and opens a list below it. In
// focus, it opens on Enter, Space, Up or Down (a combobox on typed text too, which goes on in its
// search); its list moves a highlight with Up and Down, and Enter chooses the highlighted entry.
bool choiceBox(std::string_view label, std::string& bound, const std::vector<std::string>& entries,
               float width, bool searchable, listState* state) {
    // One frame runs from top to bottom: draw the box, decide whether a key or click opens it,
    // then draw the list and take a choice. Returns true only in the frame of a choice, which also
    // covers choosing the entry already bound.
    constexpr float kHeight = 36, kPadX = 12, kChevron = 8, kMaxRows = 8;
    const Theme& theme = installedTheme();
    if (width <= 0)
        width = ImGui::GetContentRegionAvail().x;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID id = idOf(window, label);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + kHeight));
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, id)) {
        keyboardStop(id, bb, StopKind::Choice, !itemsEnabledHere()); // in order while unseen
        return false;
    }
    bool hovered = false, held = false;
    const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);

    // Everything below is named under the box's own ID, so several boxes in a window keep separate
    // popups and stored values.
    ImGui::PushOverrideID(id);
    // Taken before the popup begins, so the values live in the window holding the box and not in
    // the popup.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID highlightKey = ImGui::GetID("##highlight"),
                  typedKey = ImGui::GetID("##typed-key"),
                  openedKey = ImGui::GetID("##opened-by-keys");
    // The state before this frame's keys and click; the code below relies on it to tell opening
    // from being open.
    const bool open = ImGui::IsPopupOpen("##entries");
    ImDrawList* list = window->DrawList;
    list->AddRectFilled(bb.Min, bb.Max,
                        u32(hovered ? theme.surfaceHovered : rgba(0xff, 0xff, 0xff)), 8);
    list->AddRect(bb.Min, bb.Max, u32(open ? theme.accent : theme.border), 8, 0, 1);
    const TextStyle text{14, theme.text, 0, false};
    const float textHeight = measureText(text, bound).y;
    // Leaves 12 + 8 + 6 = 26 pixels at the right, so a long text stops before the chevron.
    list->PushClipRect(bb.Min, ImVec2(bb.Max.x - kPadX - kChevron - 6, bb.Max.y), true);
    drawText(list, ImVec2(bb.Min.x + kPadX, bb.Min.y + (kHeight - textHeight) / 2), text, bound);
    list->PopClipRect();
    const ImVec2 c(bb.Max.x - kPadX - kChevron / 2, bb.Min.y + kHeight / 2);
    const ImVec2 chevron[] = {ImVec2(c.x - kChevron / 2, c.y - 2), ImVec2(c.x, c.y + 2),
                              ImVec2(c.x + kChevron / 2, c.y - 2)};
    list->AddPolyline(chevron, 3, u32(mutedColor), 0, 1.6f);
    keyboardStop(id, bb, StopKind::Choice, !itemsEnabledHere());

    ImGuiIO& io = ImGui::GetIO();
    bool tookEnter = false, keyOpen = false;
    // Once the list is open the same keys belong to it, and an active text field keeps its own
    // keys.
    if (!open && itemsEnabledHere() && keyboardFocused(id) && !platform::fieldActive()) {
        const bool enter = platform::enterPressed();
        const bool space = platform::keyPressed(ImGuiKey_Space);
        // Space also arrives as a typed character. Testing it before the character queue makes it
        // open the list without putting a blank into the search.
        if (enter || space || platform::keyPressed(ImGuiKey_UpArrow, true) ||
            platform::keyPressed(ImGuiKey_DownArrow, true)) {
            keyOpen = true;
            tookEnter = enter;
        } else if (searchable && !io.InputQueueCharacters.empty()) {
            keyOpen = true;
            typedAhead()[id] = io.InputQueueCharacters;
        }
    }
    // Closed and not opening: drop leftovers, so old typing can't show up in a later search.
    // Opening by key: make sure an entry exists. Already open: leave it for the search field to
    // collect.
    if (!open && !keyOpen)
        typedAhead().erase(id);
    else if (!open && keyOpen && !typedAhead().count(id))
        typedAhead()[id]; // text typed before the search takes the keyboard waits here
    if ((pressed || keyOpen) && !open) {
        ImGui::OpenPopup("##entries");
        // Remembers the frame in which keys opened the list, or -1 for the mouse. Opened in frame
        // 500, the list ignores Enter and the arrows in 500 and takes them from 501; otherwise the
        // opening Enter would choose at once.
        storage->SetInt(openedKey, keyOpen ? GImGui->FrameCount : -1);
    }

    bool chosen = false;
    ImGui::SetNextWindowPos(ImVec2(bb.Min.x, bb.Max.y + 4));
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 8);
    const bool listOpen =
        ImGui::BeginPopup("##entries", ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                           ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar(3);
    if (listOpen) {
        const FontChoice f = inputFont(14);
        ImGui::PushFont(f.font);
        const bool appearing = ImGui::IsWindowAppearing();
        // The keys that opened the list are not its own.
        const bool keys = storage->GetInt(openedKey, -1) != GImGui->FrameCount;
        std::string typed; // while the field is active the toolkit writes its text here
        bool enter = false;
        if (searchable) {
            if (appearing)
                ImGui::SetKeyboardFocusHere();
            // What was typed on the box, and while its search was taking the keyboard (which
            // ignores the text of that frame), goes into the search before what follows.
            if (auto ahead = typedAhead().find(id); ahead != typedAhead().end()) {
                // The field has the keyboard now: the kept text goes in front of this frame's
                // characters and the entry is dropped, so it is delivered once. With "a" kept and
                // "b" just typed, the search receives "ab".
                if (GImGui->ActiveId == ImGui::GetID("##typed")) {
                    ImVector<ImWchar> merged; // never copied: see FocusOrder's carried text
                    for (const ImWchar ch : ahead->second)
                        merged.push_back(ch);
                    for (const ImWchar ch : io.InputQueueCharacters)
                        merged.push_back(ch);
                    io.InputQueueCharacters.swap(merged);
                    typedAhead().erase(ahead);
                } else if (!appearing) {
                    // Still waiting, so this frame's characters are kept too. The frame in which
                    // the list appears is left out, because its typed text was already stored when
                    // the box opened.
                    for (const ImWchar ch : io.InputQueueCharacters)
                        ahead->second.push_back(ch);
                }
            }
            ImGui::SetNextItemWidth(width - 12);
            ImGui::PushStyleColor(ImGuiCol_FrameBg, theme.surfaceHovered);
            ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
            enter = ImGui::InputText("##typed", &typed, ImGuiInputTextFlags_EnterReturnsTrue);
            ImGui::PopStyleVar(2);
            ImGui::PopStyleColor();
        }
        // A select has no field, so its Enter comes from the key check, which keeps out the Enter
        // that opened the list.
        enter = enter || (keys && platform::enterPressed());
        std::vector<std::size_t> everyEntry, searched;
        // Points at whichever result applies, without copying the one held by the state. The two
        // local vectors must therefore live as long as `shown` is used.
        const std::vector<std::size_t>* found = &everyEntry;
        const auto search = [&] { return comboEntries(typed, entries); };
        if (searchable && state) {
            found = &state->findRows(entries, typed, search);
        } else if (searchable) {
            searched = search();
            found = &searched;
        } else {
            for (std::size_t i = 0; i < entries.size(); ++i)
                everyEntry.push_back(i);
        }
        const std::vector<std::size_t>& shown = *found;
        const int count = static_cast<int>(shown.size());

        // The highlight starts on the bound entry and goes back to the first as the search
        // changes, so that Enter after typing takes the best match.
        int highlight = storage->GetInt(highlightKey, 0);
        // Only a hash of the search text is stored. The default passed to GetInt is the same hash,
        // so a missing value counts as unchanged.
        const int typedHash = static_cast<int>(ImHashStr(typed.c_str()));
        if (appearing) {
            highlight = 0;
            // If several entries equal the bound text, the last one is highlighted; if none does,
            // the first stays highlighted.
            for (int k = 0; k < count; ++k)
                if (entries[shown[static_cast<std::size_t>(k)]] == bound)
                    highlight = k;
        } else if (storage->GetInt(typedKey, typedHash) != typedHash) {
            highlight = 0;
        }
        storage->SetInt(typedKey, typedHash);
        bool moved = false;
        if (keys && platform::keyPressed(ImGuiKey_UpArrow, true)) {
            --highlight;
            moved = true;
        }
        if (keys && platform::keyPressed(ImGuiKey_DownArrow, true)) {
            ++highlight;
            moved = true;
        }
        // The search may have shortened the list: a highlight at 7 with 3 entries left becomes 2.
        // With none left it is 0, and the check on count below prevents its use.
        highlight = std::clamp(highlight, 0, std::max(0, count - 1));
        storage->SetInt(highlightKey, highlight);

        // The scroll arithmetic and the clipper both take this as the exact height of one entry,
        // so an entry of another height would break both.
        const float row = ImGui::GetTextLineHeightWithSpacing();
        const float rows = std::min(static_cast<float>(shown.size()), kMaxRows);
        // Set up before BeginChild, because it acts on the next window, and destroyed after the
        // popup has ended. Without a state the toolkit's own scroll position is used.
        std::optional<ScrollMirror> scroll;
        if (state)
            scroll.emplace(state->scrollY, "##list-scroll");
        ImGui::BeginChild("##list", ImVec2(width - 12, std::max(rows, 1.0f) * row));
        if (moved || appearing) {
            // Just enough to show the highlighted entry.
            const float top = static_cast<float>(highlight) * row;
            const float view = ImGui::GetWindowHeight();
            if (top < ImGui::GetScrollY())
                ImGui::SetScrollY(top);
            else if (top + row > ImGui::GetScrollY() + view)
                ImGui::SetScrollY(top + row - view);
            // The new scroll position takes effect when the child next begins, so another frame is
            // needed even without input.
            platform::requestRedraw();
        }
        ImGuiListClipper clipper;
        // Only rows in view are submitted, which keeps long lists cheap.
        clipper.Begin(count, row);
        while (clipper.Step())
            for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k) {
                const std::string& entry = entries[shown[static_cast<std::size_t>(k)]];
                // The position serves as the ID, so entries with equal text remain separate items.
                ImGui::PushID(k);
                // Chosen on the press: the search field's text still holds in that frame.
                if (ImGui::Selectable(entry.c_str(), entry == bound,
                                      ImGuiSelectableFlags_SelectOnClick)) {
                    bound = entry;
                    chosen = true;
                }
                // The highlight is an outline, while the bound entry has the toolkit's selected
                // fill; the two can sit on different rows.
                if (k == highlight)
                    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(),
                                                        ImGui::GetItemRectMax(), u32(theme.focus),
                                                        4, 0, 1.5f);
                ImGui::PopID();
            }
        if (scroll)
            scroll->read();
        ImGui::EndChild();
        // A click in the same frame wins over Enter. With no match Enter chooses nothing and the
        // list stays open.
        if (enter && !chosen && count > 0) {
            bound = entries[shown[static_cast<std::size_t>(highlight)]];
            chosen = true;
        }
        // Counts as taken even when nothing matched.
        tookEnter = tookEnter || enter;
        ImGui::PopFont();
        // Tab moves on from the box, which the list then leaves too.
        if (chosen || escapePressed() || platform::keyPressed(ImGuiKey_Tab))
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::PopID();
    if (tookEnter)
        keyboardTookEnter();
    return chosen;
}

} // namespace

bool selectBox(std::string_view label, std::string& bound, const std::vector<std::string>& options,
               float width) {
    return choiceBox(label, bound, options, width, false, nullptr);
}

// With a listState the matches come through its findRows and the scroll position is kept there.
// Without one the entries are searched again on every frame while the list is open.
bool comboBox(std::string_view label, std::string& bound, const std::vector<std::string>& entries,
              float width, listState* list) {
    return choiceBox(label, bound, entries, width, true, list);
}

// Changes the bound value itself and returns true in the frame it flipped. The label only forms
// the ID and is not drawn, so the caller has to show one.
bool switchToggle(std::string_view label, bool& on, bool disabled) {
    constexpr float kWidth = 36, kHeight = 20, kKnob = 8;
    const Theme& theme = installedTheme();
    ImGui::BeginDisabled(disabled);
    // Disabled here or by a container: the toolkit still activates an item asked for by its ID.
    const bool inert = !itemsEnabledHere();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID id = idOf(window, label);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect bb(pos, ImVec2(pos.x + kWidth, pos.y + kHeight));
    ImGui::ItemSize(bb.GetSize());
    bool flipped = false;
    if (ImGui::ItemAdd(bb, id)) {
        bool hovered = false, held = false;
        // Flipped before the drawing below, so a click shows its new state in the same frame.
        if (ImGui::ButtonBehavior(bb, id, &hovered, &held) && !inert) {
            on = !on;
            flipped = true;
        }
        ImDrawList* list = window->DrawList;
        list->AddRectFilled(bb.Min, bb.Max,
                            u32(on ? (hovered ? theme.accentHovered : theme.accent)
                                   : (hovered ? rgba(0xc9, 0xd0, 0xda) : rgba(0xd5, 0xda, 0xe2))),
                            kHeight / 2);
        // The knob's centre sits 10 pixels from the end; with a radius of 8 that leaves a rim of
        // 2.
        const float x = on ? bb.Max.x - kHeight / 2 : bb.Min.x + kHeight / 2;
        list->AddCircleFilled(ImVec2(x, bb.Min.y + kHeight / 2), kKnob,
                              u32(rgba(0xff, 0xff, 0xff)));
    }
    // Comes after the drawing, so a flip by keyboard is first seen in the next frame.
    if (keyboardStop(id, bb, StopKind::Button, disabled || inert, kHeight / 2)) {
        on = !on;
        flipped = true;
    }
    ImGui::EndDisabled();
    return flipped;
}

void fieldLabel(std::string_view label) {
    textItem({13, inkColor, 0, false}, label);
}

void fieldDescription(std::string_view text) {
    // An empty description adds no item, so no blank line or spacing is left under the field.
    // Other texts wrap at the width that remains.
    if (!text.empty())
        textItem({12, mutedColor, 0, false}, text, ImGui::GetContentRegionAvail().x);
}

} // namespace tagwright
