// The palette, stroke icons and theme that every page uses, and the small components the pages
// share. All drawing functions run on the UI thread inside a frame.
#pragma once

#include "fonts.hpp"
#include "vector_icon.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <imgui.h>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright {

using Icon = platform::VectorIcon;

// The palette, made once before main.
extern const ImVec4 inkColor;
extern const ImVec4 mutedColor;
extern const ImVec4 accentColor;
extern const ImVec4 lineColor;
extern const ImVec4 sidebarColor;
extern const ImVec4 successColor;

// The seventeen stroke icons, made once before main in this order.
extern const Icon folderIcon;
extern const Icon documentIcon;
extern const Icon slidersIcon;
extern const Icon tableIcon;
extern const Icon checkIcon;
extern const Icon shieldCheckIcon;
extern const Icon plusIcon;
extern const Icon arrowRightIcon;
extern const Icon downloadIcon;
extern const Icon pencilIcon;
extern const Icon trashIcon;
extern const Icon closeIcon;
extern const Icon warningIcon;
extern const Icon checkCircleIcon;
extern const Icon sidebarIcon;
extern const Icon searchIcon;
extern const Icon refreshIcon;

// The page icons in page order: files, rules, change preview, result.
extern const std::array<const Icon*, 4> pageIcons;

// Wraps an icon's own path data in the common head of every stroke icon.
std::string outlineIcon(std::string_view body);

struct IconSource {
    const char* name;
    std::string document;
};
// Every stroke icon's SVG document, in the order the icons are made.
const std::vector<IconSource>& iconSources();

// "#rrggbb" as a colour; false when the text is not in that form.
bool parseHexColor(std::string_view text, ImVec4& out);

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

// An icon element that the caller places, sizes and colours.
struct IconElement {
    const Icon* icon = nullptr;
    float radians = 0;
    void draw(ImDrawList* list, ImVec2 topLeft, float size, ImU32 colour) const;
    // Places the icon as an item at the cursor.
    void item(float size, const ImVec4& colour) const;
};

bool actionButton(std::string_view label, const Icon* icon, bool primary, bool disabled);
// The width `actionButton` takes for `label` (with an icon when `icon` is given).
float actionButtonWidth(std::string_view label, const Icon* icon);
bool actionButtonAnimated(std::string_view label, const Icon* icon, bool primary, bool disabled,
                          bool spin, std::string_view key);
bool smallIconButton(std::string_view tooltip, const Icon& icon, bool disabled);
bool smallIconButtonAnimated(std::string_view tooltip, const Icon& icon, bool disabled, bool spin,
                             std::string_view key);
IconElement animatedIcon(const Icon& icon, std::string_view key, bool active);
void sectionTitle(std::string_view eyebrow, std::string_view title, std::string_view subtitle);
void messageStrip(std::string_view text, bool error);
struct ElementRect {
    ImVec2 min, max;
};
// `width` 0 takes the rest of the line; answers the row's rectangle.
ElementRect searchInput(std::string& text, std::string_view label, std::string_view placeholder,
                        float width = 0);

std::string shortValue(const std::string& text);
// As `shortValue`, without a copy, for lists that show many values: "空值" for an empty text, else
// a view of `text` itself (which must outlive it).
std::string_view shownValue(std::string_view text);
std::string readableBytes(std::int64_t n);
bool matches(std::string_view query, const std::vector<std::string>& fields);

// Text at a given size, in the font that holds its characters.
struct TextStyle {
    float size = 15;
    ImVec4 colour = ImVec4(0, 0, 0, 1);
    float letterSpacing = 0;
    bool bold = false; // the single font has one weight: bold is drawn twice, a pixel apart
    bool mono = false; // the monospaced face, where it holds every character
};
ImVec2 measureText(const TextStyle& style, std::string_view text, float wrapWidth = 0);
void drawText(ImDrawList* list, ImVec2 pos, const TextStyle& style, std::string_view text,
              float wrapWidth = 0);
// Places the text as an item at the cursor.
void textItem(const TextStyle& style, std::string_view text, float wrapWidth = 0);
// The height of one line of text at `size`.
float lineHeight(float size);
// Ends a row drawn at absolute positions: the cursor goes below it, as after one item.
void endRow(ImVec2 top, float width, float height);
// A colour from channels of 0 to 255.
ImVec4 rgba(int r, int g, int b, int a = 255);
// A tooltip for the last item while the pointer rests on it (also when it is disabled).
void itemTooltip(std::string_view text);

// A seam for tests: while an observer is set, every text that the components draw (labels,
// titles, messages, selectable texts, tooltips) is handed to it as it is drawn, so a test can
// read what a frame shows. Set and cleared on the UI thread.
void observeDrawnText(std::function<void(std::string_view)> observer);

// `text` broken into lines no wider than `width`, as drawing it at `style` breaks them. With
// `maxLines` above 0, the lines after that many are left out and the last kept ends in "…" (with
// 1, a text cut to one line).
std::string wrapText(const TextStyle& style, std::string_view text, float width, int maxLines = 0);
// Text that the user can select and copy, wrapped to `width` and cut to `maxLines` (0: all), at
// the cursor; `id` tells it apart from its neighbours. Answers its height.
float selectableText(std::string_view id, const TextStyle& style, std::string_view text,
                     float width, int maxLines = 0);
// The height `selectableText` answers for the same text, width and lines, without drawing.
float selectableTextHeight(const TextStyle& style, std::string_view text, float width,
                           int maxLines = 0);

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

// ---- Controls of the toolkit that the pages and dialogs share --------------------------------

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

// A framed single-line text input, 36 high, bound to `text`; `label` is its accessible name.
bool textInput(std::string_view label, std::string& text, std::string_view placeholder,
               float width = 0);

// A select: shows `bound` and offers `options`; choosing one writes it to `bound`. Answers
// whether an option was chosen in this frame.
bool selectBox(std::string_view label, std::string& bound, const std::vector<std::string>& options,
               float width = 0);

// A combobox: like a select, with a search field over its list; the typed text narrows the list
// and `bound` changes only when an entry is chosen (a click, or Enter for the first entry).
bool comboBox(std::string_view label, std::string& bound, const std::vector<std::string>& entries,
              float width = 0);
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

} // namespace tagwright
