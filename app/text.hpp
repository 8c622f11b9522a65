// Text as the application handles and shows it: UTF-8 characters, the search over shown texts
// (Unicode lowering and white space), small text helpers, and text laid out in the program's
// fonts (measured, drawn, wrapped and cut to a width). Drawing runs on the UI thread inside a
// frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <imgui.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright {

// ---- Characters ------------------------------------------------------------------------------

// Characters are read by the engine's decoder, and white space is the engine's table
// (dicomcore/text.hpp), so the application and the engine agree on both.

// One character read from the front of a UTF-8 text.
struct Utf8Char {
    char32_t code = 0;
    std::size_t length = 0; // bytes it takes; 0 only for an empty text
};
// The first character of `text`. A byte that starts no valid sequence (a stray continuation
// byte, a sequence cut short, an overlong form, a surrogate or a code beyond U+10FFFF) reads as
// U+FFFD and takes that one byte, so a text of any bytes reads through to its end.
Utf8Char decodeUtf8Char(std::string_view text);
// Every character of `text`, as `decodeUtf8Char` reads them.
std::u32string decodeUtf8(std::string_view text);
// Whether `c` continues a UTF-8 sequence (a byte no character starts at).
inline bool isUtf8Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The value of a hexadecimal digit, either case; -1 for any other character.
int hexDigitValue(char c);
// Whether the texts are equal when ASCII letters are taken without their case.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// ---- Search ----------------------------------------------------------------------------------

// A text as searches compare it: its characters, lowered in every script that has case.
std::u32string searchableText(std::string_view text);
// A query as it is looked for: as `searchableText`, without the white space around it.
std::u32string searchQuery(std::string_view query);
// Whether the query, blanks around it ignored, is found in the fields joined by single blanks,
// letter case ignored in every script; a blank query is found everywhere.
bool matches(std::string_view query, const std::vector<std::string>& fields);

// ---- Small texts -----------------------------------------------------------------------------

// The text without the blanks around it (space, tab, line feed, vertical tab, form feed,
// carriage return); a view into `text`.
std::string_view trimBlanks(std::string_view text);
// The last element of a path, trailing separators aside: "/data/study/" gives "study".
std::string baseName(std::string_view path);
// "空值" for an empty text, else the text.
std::string shortValue(const std::string& text);
// As `shortValue`, without a copy, for lists that show many values: "空值" for an empty text, else
// a view of `text` itself (which must outlive it).
std::string_view shownValue(std::string_view text);
// "不存在" for an absent value, "空值" for an empty one, else the value.
std::string valueText(const std::optional<std::string>& value);
// A file size in kilobytes below one mebibyte, else in megabytes with one decimal.
std::string readableBytes(std::int64_t n);
// `format` (one "%lld") with `n`.
std::string formatted(const char* format, std::int64_t n);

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

// `text` broken into lines no wider than `width`, as drawing it at `style` breaks them. With
// `maxLines` above 0, the lines after that many are left out and the last kept ends in "…" (with
// 1, a text cut to one line).
std::string wrapText(const TextStyle& style, std::string_view text, float width, int maxLines = 0);
// The same in `font` at `size`, for fields that draw with a font of their own.
std::string wrapTextIn(ImFont* font, float size, std::string_view text, float width,
                       int maxLines = 0);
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
