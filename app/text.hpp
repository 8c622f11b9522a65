// Text laid out in the program's fonts: measured, drawn, wrapped and cut to a width. Drawing runs
// on the UI thread inside a frame. The characters, the search and the small texts it builds on
// are the core's (core/strings.hpp).
#pragma once

#include "core/strings.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <imgui.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright {

// ---- Text in the program's fonts -------------------------------------------------------------

// Text at a given size, in the font that holds its characters.
struct TextStyle {
    float size = 15;
    ImVec4 colour = ImVec4(0, 0, 0, 1);
    float letterSpacing = 0;
    bool bold = false; // the single font has one weight: bold is drawn twice, a pixel apart
    bool mono = false; // the monospaced face, where it holds every character
};

// The font that draws a text, and the size it draws it at.
struct FontChoice {
    ImFont* font;
    float size;
};
// The font for `text` at `size` (the monospaced face with `mono`), as every text here is drawn;
// the toolkit's own font where the shell has no fonts (headless use).
FontChoice textFont(float size, std::string_view text, bool mono = false);
// The font of inputs at `size`: one that holds every character the user may type.
FontChoice inputFont(float size);

ImVec2 measureText(const TextStyle& style, std::string_view text, float wrapWidth = 0);
void drawText(ImDrawList* list, ImVec2 pos, const TextStyle& style, std::string_view text,
              float wrapWidth = 0);
// Draws one line of text at `pos` without placing an item; answers its size.
ImVec2 textAt(ImVec2 pos, const TextStyle& style, std::string_view text);
// Places the text as an item at the cursor.
void textItem(const TextStyle& style, std::string_view text, float wrapWidth = 0);
// The height of one line of text at `size`.
float lineHeight(float size);

// `text` broken into lines no wider than `width`, as drawing it at `style` breaks them: at the
// last blank inside the width, else after the last character that fits, so that a long value
// without blanks (a UID, a path) fills its lines. With `maxLines` above 0, the lines after that
// many are left out and the last kept is cut to fill the width before "…" (with 1, a text cut to
// one line).
std::string wrapText(const TextStyle& style, std::string_view text, float width, int maxLines = 0);
// The same in `font` at `size`, for fields that draw with a font of their own.
std::string wrapTextIn(ImFont* font, float size, std::string_view text, float width,
                       int maxLines = 0);
// The number of lines `wrapTextIn` gives (at least 1), without making them.
int wrappedLineCountIn(ImFont* font, float size, std::string_view text, float width,
                       int maxLines = 0);

// A text as `wrapTextIn` lays it out, with what each shown byte stands for in the text, so that
// a selection of the shown lines can be copied as the part of the text it shows.
struct WrappedText {
    std::string lines;
    // `lines.size() + 1` offsets into the text: the shown bytes from i up to j stand for the
    // text's bytes from `from[i]` up to `from[j]`. A line break that `wrapTextIn` made stands
    // for the blanks it broke at, "…" for all that was left out, and the end for the text's end.
    std::vector<std::size_t> from;

    // The part of `text` that the shown bytes from `begin` up to `end` stand for: the whole text
    // for all of them, even when it is shown cut.
    std::string_view source(std::string_view text, std::size_t begin, std::size_t end) const;
};
WrappedText wrapTextMapped(ImFont* font, float size, std::string_view text, float width,
                           int maxLines = 0);
// Right after the read-only text field `field` that shows `shown`, laid out from `text`: when
// the field copied its selection in this frame (its copy keys, or Edit ▸ Copy, which presses
// them for it), the clipboard holds the part of `text` the selection stands for instead of the
// lines shown, so a value cut or broken into lines is copied as it is.
void copySelectedSource(ImGuiID field, const WrappedText& shown, std::string_view text);
// The lines `text` takes at `style` in `width`, at most `maxLines`. A short text without a break
// or a tab takes one line without measuring, even when every glyph is as wide as the font is
// high (most values are short).
int wrappedLineCount(const TextStyle& style, std::string_view text, float width, int maxLines);
// The text cut to `width`, with "…" where it was cut (never inside a character).
std::string fitted(const TextStyle& style, const std::string& text, float width);

// A seam for tests: while an observer is set, every text that the program draws (labels,
// titles, messages, selectable texts, tooltips) is handed to it as it is drawn, so a test can
// read what a frame shows. Set and cleared on the UI thread.
void observeDrawnText(std::function<void(std::string_view)> observer);
// Hands `text` to the observer, for components that draw text through the toolkit's own widgets.
void reportDrawnText(std::string_view text);

} // namespace tagwright
