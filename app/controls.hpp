// The controls that the pages and dialogs share: buttons, the search field, selectable text,
// the message strip, the workspace dialog, inputs, selects, the switch, and the small pieces the
// pages are laid out with. All of them run on the UI thread inside a frame.
#pragma once

#include "icons.hpp"
#include "text.hpp"
#include "theme.hpp"

#include <cstddef>
#include <imgui.h>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright {

struct listState;

struct ElementRect {
    ImVec2 min, max;
};

// A label in its colour (a status, a headline).
struct statusLabel {
    std::string text;
    ImVec4 colour;
};

// ---- Layout ----------------------------------------------------------------------------------

// Ends a row drawn at absolute positions: the cursor goes below it, as after one item.
void endRow(ImVec2 top, float width, float height);
// A tooltip for the last item while the pointer rests on it (also when it is disabled).
void itemTooltip(std::string_view text);
// Whether items answer here: the toolkit activates an item asked for by its ID even inside a
// disabled container, so a click counts only where this holds.
bool itemsEnabledHere();

// ---- Items that a page draws itself -----------------------------------------------------------
// The toolkit keeps these calls among its internals; the pages reach them only through here.

// Reserves `box` (at the cursor) as the item `id`; answers whether it is in view, to be drawn.
bool placeItem(const ElementRect& box, ImGuiID id);
// The same for an item pressed like a button: whether it is in view, was pressed in this frame,
// is under the pointer or held down.
struct ItemPress {
    bool visible = false, pressed = false, hovered = false, held = false;
};
ItemPress pressableItem(const ElementRect& box, ImGuiID id);
// Puts the vertical scroll position of the next window begun at `y`.
void setNextWindowScrollY(float y);
// An ID for `name` under `seed`, hashed as the toolkit hashes its IDs (for state kept by key).
ImGuiID hashedId(std::string_view name, ImGuiID seed);
// A horizontal line one pixel high.
void horizontalLine(float x0, float x1, float y, const ImVec4& colour);

// The gap between the children of the page area.
inline constexpr float kPageSpacing = 14;
// While it lives, the page's children stand kPageSpacing apart.
class PageSpacing {
public:
    PageSpacing();
    ~PageSpacing();
    PageSpacing(const PageSpacing&) = delete;
    PageSpacing& operator=(const PageSpacing&) = delete;
};

// A list's scroll position lives in the toolkit's window; the workspace's list state mirrors it
// after every frame, and a position that the workspace itself changed (a reset) is handed back
// to the toolkit before the list is drawn. Made before the list window begins; `read` inside it.
class ScrollMirror {
public:
    ScrollMirror(float& scrollY, const char* key);
    void read();
    ~ScrollMirror();
    ScrollMirror(const ScrollMirror&) = delete;
    ScrollMirror& operator=(const ScrollMirror&) = delete;

private:
    float& m_scrollY;
    ImGuiStorage* m_storage;
    ImGuiID m_key;
    float m_seen;
};

// Controls that follow a growing one in a row, drawn by code that decides their width itself:
// the row reserves the width they took in the frame before (none in the first), and a change of
// that width asks for another frame. `begin` and `end` enclose them.
class TrailingGroup {
public:
    explicit TrailingGroup(std::string_view key);
    float width() const { return m_width; }
    void begin();
    void end();

private:
    ImGuiID m_key;
    float m_width;
};

// ---- Buttons, titles, strips -----------------------------------------------------------------

bool actionButton(std::string_view label, const Icon* icon, bool primary, bool disabled);
// The width `actionButton` takes for `label` (with an icon when `icon` is given).
float actionButtonWidth(std::string_view label, const Icon* icon);
bool actionButtonAnimated(std::string_view label, const Icon* icon, bool primary, bool disabled,
                          bool spin, std::string_view key);
bool smallIconButton(std::string_view tooltip, const Icon& icon, bool disabled);
bool smallIconButtonAnimated(std::string_view tooltip, const Icon& icon, bool disabled, bool spin,
                             std::string_view key);
void sectionTitle(std::string_view eyebrow, std::string_view title, std::string_view subtitle);
void messageStrip(std::string_view text, bool error);
// A panel that takes the rest of its parent and centres an icon, a title and a text: the empty
// state of the rules, preview, result and output-tag pages.
void emptyPanel(const Icon& icon, std::string_view title, std::string_view text);

// ---- Text the user can select ----------------------------------------------------------------

// Text that the user can select and copy, wrapped to `width` and cut to `maxLines` (0: all), at
// the cursor; `id` tells it apart from its neighbours. Answers its height.
float selectableText(std::string_view id, const TextStyle& style, std::string_view text,
                     float width, int maxLines = 0);
// The height `selectableText` answers for the same text, width and lines, without drawing.
float selectableTextHeight(const TextStyle& style, std::string_view text, float width,
                           int maxLines = 0);

// ---- Inputs ----------------------------------------------------------------------------------

// `width` 0 takes the rest of the line; answers the row's rectangle.
ElementRect searchInput(std::string& text, std::string_view label, std::string_view placeholder,
                        float width = 0);

// A framed single-line text input, 36 high, bound to `text`; `label` is its accessible name.
bool textInput(std::string_view label, std::string& text, std::string_view placeholder,
               float width = 0);

// A select: shows `bound` and offers `options`; choosing one writes it to `bound`. Answers
// whether an option was chosen in this frame.
bool selectBox(std::string_view label, std::string& bound, const std::vector<std::string>& options,
               float width = 0);

// A combobox: like a select, with a search field over its list; the typed text narrows the list
// and `bound` changes only when an entry is chosen (a click, or Enter for the first entry).
// With a list state, a long list is searched only when the typed text or the entries changed,
// and starts at its top when they did; without one, on every frame while it is open.
bool comboBox(std::string_view label, std::string& bound, const std::vector<std::string>& entries,
              float width = 0, listState* list = nullptr);
// The entries a combobox lists for the typed text, as positions in `entries`: those that contain
// it, ignoring letter case and blanks around it, the ones that begin with it first.
std::vector<std::size_t> comboEntries(std::string_view typed,
                                      const std::vector<std::string>& entries);

// A switch bound to `on`; `label` is its accessible name. Answers whether it flipped in this
// frame (never while disabled).
bool switchToggle(std::string_view label, bool& on, bool disabled);

// The visible label of a form field above its control, and its description below.
void fieldLabel(std::string_view label);
void fieldDescription(std::string_view text);

// ---- The workspace dialog --------------------------------------------------------------------

// A workspace dialog: the toolkit's modal dialog bound to one flag. It is shown while the flag
// is true, above a backdrop that covers the window; a click on the backdrop or the Escape key
// clears the flag (not while a list of the dialog's own is open above it). Its panel is centred.
struct DialogLook {
    float width = 570;
    float height = 0; // 0: as tall as its content
    float padding = 28;
    float radius = 16;
    float gap = 16; // between the panel's children
    ImVec4 panel = ImVec4(1, 1, 1, 1);
    ImVec4 backdrop = ImVec4(20 / 255.0f, 30 / 255.0f, 48 / 255.0f, 0.19f);
    bool shadow = false;
    ImVec2 shadowOffset = ImVec2(0, 18);
    float shadowBlur = 70;
    ImVec4 shadowColour = ImVec4(20 / 255.0f, 30 / 255.0f, 48 / 255.0f, 0.13f);
};

// Usage: `if (Dialog dialog{"##name", w.flag, look}) { ...content... }`. The content is drawn
// only while the dialog is shown; the dialog closes itself in the frame after the flag clears.
class Dialog {
public:
    Dialog(const char* name, bool& open, const DialogLook& look);
    ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;
    explicit operator bool() const { return m_shown; }

private:
    bool& m_open;
    DialogLook m_look;
    bool m_shown = false;
    ImDrawListSplitter m_splitter;
};

} // namespace tagwright
