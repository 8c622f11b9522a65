#include "text.hpp"

#include "dicomcore/text.hpp"
#include "fonts.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <imgui_internal.h>
#include <locale.h>

namespace tagwright {

// ---- Text in the program's fonts -------------------------------------------------------------

namespace {

std::function<void(std::string_view)> g_textObserver;

// The toolkit reads a null end as "up to the NUL": an empty view must still point somewhere.
std::string_view nonNull(std::string_view text) {
    return text.empty() ? std::string_view("") : text;
}

// Drawing with a font of another atlas needs that atlas's texture on the draw list.
struct FontTexture {
    FontTexture(ImDrawList* list, ImFont* font) : m_list(list) {
        list->PushTextureID(font->ContainerAtlas->TexID);
    }
    ~FontTexture() { m_list->PopTextureID(); }
    FontTexture(const FontTexture&) = delete;
    FontTexture& operator=(const FontTexture&) = delete;

private:
    ImDrawList* m_list;
};

} // namespace

void observeDrawnText(std::function<void(std::string_view)> observer) {
    g_textObserver = std::move(observer);
}

void reportDrawnText(std::string_view text) {
    if (g_textObserver && !text.empty())
        g_textObserver(text);
}

FontChoice textFont(float size, std::string_view text, bool mono) {
    text = nonNull(text);
    if (const auto* lib = platform::activeFonts()) {
        const auto c = mono ? lib->pickMono(size, text) : lib->pick(size, text);
        if (c.font)
            return {c.font, c.size};
    }
    return {ImGui::GetFont(), size};
}

FontChoice inputFont(float size) {
    if (const auto* lib = platform::activeFonts()) {
        const auto c = lib->pickFull(size);
        if (c.font)
            return {c.font, c.size};
    }
    return {ImGui::GetFont(), ImGui::GetFontSize()};
}

ImVec2 measureText(const TextStyle& style, std::string_view text, float wrapWidth) {
    text = nonNull(text);
    const FontChoice f = textFont(style.size, text, style.mono);
    const char* begin = text.data();
    const char* end = begin + text.size();
    ImVec2 size;
    if (style.letterSpacing != 0) {
        int chars = 0;
        for (const char* p = begin; p < end; ++chars) {
            unsigned int c = 0;
            p += std::max(1, ImTextCharFromUtf8(&c, p, end));
        }
        size = f.font->CalcTextSizeA(f.size, FLT_MAX, 0, begin, end);
        size.x += style.letterSpacing * static_cast<float>(std::max(0, chars - 1));
    } else {
        size = f.font->CalcTextSizeA(f.size, FLT_MAX, wrapWidth, begin, end);
    }
    if (style.bold)
        size.x += 1;
    return size;
}

void drawText(ImDrawList* list, ImVec2 pos, const TextStyle& style, std::string_view text,
              float wrapWidth) {
    text = nonNull(text);
    if (text.empty())
        return;
    reportDrawnText(text);
    const FontChoice f = textFont(style.size, text, style.mono);
    FontTexture texture(list, f.font);
    const ImU32 colour = ImGui::GetColorU32(style.colour);
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto once = [&](ImVec2 at) {
        if (style.letterSpacing == 0) {
            list->AddText(f.font, f.size, at, colour, begin, end, wrapWidth);
            return;
        }
        float x = at.x;
        for (const char* p = begin; p < end;) {
            unsigned int c = 0;
            const int n = std::max(1, ImTextCharFromUtf8(&c, p, end));
            list->AddText(f.font, f.size, ImVec2(x, at.y), colour, p, p + n);
            x += f.font->CalcTextSizeA(f.size, FLT_MAX, 0, p, p + n).x + style.letterSpacing;
            p += n;
        }
    };
    once(pos);
    if (style.bold)
        once(ImVec2(pos.x + 1, pos.y));
}

ImVec2 textAt(ImVec2 pos, const TextStyle& style, std::string_view text) {
    drawText(ImGui::GetWindowDrawList(), pos, style, text);
    return measureText(style, text);
}

void textItem(const TextStyle& style, std::string_view text, float wrapWidth) {
    const ImVec2 size = measureText(style, text, wrapWidth);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(ImRect(pos, ImVec2(pos.x + size.x, pos.y + size.y)), 0))
        return;
    drawText(ImGui::GetWindowDrawList(), pos, style, text, wrapWidth);
}

float lineHeight(float size) {
    return measureText({size, {}}, "Ag").y;
}

namespace {

bool isBlank(unsigned int c) {
    return c == ' ' || c == '\t';
}

// One character of `text` at `at`, as the toolkit reads it when it measures and draws: its code
// and the bytes it takes (at least one).
unsigned int characterAt(std::string_view text, std::size_t at, std::size_t& length) {
    unsigned int c = static_cast<unsigned char>(text[at]);
    length = 1;
    if (c >= 0x80)
        length = static_cast<std::size_t>(
            std::max(1, ImTextCharFromUtf8(&c, text.data() + at, text.data() + text.size())));
    return c;
}

// How far a character moves the pen, as the toolkit adds it up when it measures a line.
float advanceOf(const ImFont* font, unsigned int c, float scale) {
    if (c == '\r')
        return 0;
    const float a = static_cast<int>(c) < font->IndexAdvanceX.Size
                        ? font->IndexAdvanceX[static_cast<int>(c)]
                        : font->FallbackAdvanceX;
    return a * scale;
}

// A text laid out in lines: each line a part of the text, the last one cut before an ellipsis
// when the text needed more lines than it was given.
struct TextLines {
    struct Line {
        std::size_t begin, end; // the line's bytes in the text
    };
    std::vector<Line> lines;
    bool cut = false;
};

// Where a line that starts at `from` and may run to `end` ends when it is at most `width` wide:
// at the last run of blanks inside the width, else after the last character that fits (at
// least one). A value without blanks (a UID, a path) so fills the width: breaking at its
// punctuation would leave most of the line empty.
std::size_t lineBreak(const ImFont* font, float scale, std::string_view text, std::size_t from,
                      std::size_t end, float width) {
    constexpr std::size_t kNone = std::string_view::npos;
    float used = 0;
    std::size_t blanks = kNone; // where the last run of blanks after the line's start begins
    bool afterBlank = false;
    for (std::size_t at = from; at < end;) {
        std::size_t length = 1;
        const unsigned int c = characterAt(text.substr(0, end), at, length);
        const float advance = advanceOf(font, c, scale);
        const bool blank = isBlank(c);
        if (used + advance > width) {
            if (blank)
                return afterBlank && blanks != kNone ? blanks : at;
            if (blanks != kNone)
                return blanks;
            return at > from ? at : at + length;
        }
        if (blank && !afterBlank && at > from)
            blanks = at;
        afterBlank = blank;
        used += advance;
        at += length;
    }
    return end;
}

// The end of the longest start of `text` from `from` to `end` that is at most `width` wide with
// `tail` (the ellipsis's width) after it, blanks at its end left out; `from` when none fits.
std::size_t cutBefore(const ImFont* font, float scale, std::string_view text, std::size_t from,
                      std::size_t end, float width, float tail) {
    float used = 0;
    std::size_t fits = from;
    for (std::size_t at = from; at < end;) {
        std::size_t length = 1;
        const unsigned int c = characterAt(text.substr(0, end), at, length);
        used += advanceOf(font, c, scale);
        if (used + tail > width)
            break;
        at += length;
        fits = at;
    }
    while (fits > from && isBlank(static_cast<unsigned char>(text[fits - 1])))
        --fits;
    return fits;
}

constexpr std::string_view kEllipsis = "…";

// Breaks `text` into lines no wider than `width`, as the toolkit's word wrap does, breaking at
// blanks only (see `lineBreak`); the read-only field that makes a text selectable cannot wrap by
// itself. With `maxLines` above 0 the lines after that many are left out and the last kept is
// cut to fill the width before an ellipsis.
TextLines layOut(ImFont* font, float size, std::string_view text, float width, int maxLines) {
    const float scale = size / font->FontSize;
    const auto limit = static_cast<std::size_t>(std::max(0, maxLines));
    TextLines out;
    std::size_t lastEnd = 0; // where the hard line of the last line kept ends
    std::size_t p = 0;
    while (p < text.size() && !out.cut) {
        const std::size_t found = text.find('\n', p);
        const std::size_t lineEnd = found == std::string_view::npos ? text.size() : found;
        std::size_t q = p;
        do {
            if (limit > 0 && out.lines.size() == limit) {
                out.cut = true;
                break;
            }
            const std::size_t brk =
                q < lineEnd ? lineBreak(font, scale, text, q, lineEnd, width) : q;
            out.lines.push_back({q, brk});
            lastEnd = lineEnd;
            q = brk;
            while (q < lineEnd && isBlank(static_cast<unsigned char>(text[q])))
                ++q;
        } while (q < lineEnd);
        p = lineEnd < text.size() ? lineEnd + 1 : text.size();
    }
    if (out.cut && !out.lines.empty()) {
        TextLines::Line& last = out.lines.back();
        float tail = 0;
        for (std::size_t at = 0; at < kEllipsis.size();) {
            std::size_t length = 1;
            tail += advanceOf(font, characterAt(kEllipsis, at, length), scale);
            at += length;
        }
        last.end = cutBefore(font, scale, text, last.begin, lastEnd, width, tail);
    }
    return out;
}

} // namespace

WrappedText wrapTextMapped(ImFont* font, float size, std::string_view text, float width,
                           int maxLines) {
    const TextLines laid = layOut(font, size, text, width, maxLines);
    WrappedText out;
    for (std::size_t i = 0; i < laid.lines.size(); ++i) {
        const TextLines::Line& line = laid.lines[i];
        if (i > 0) { // stands for what lies between the lines: a line break, the blanks broken at
            out.lines.push_back('\n');
            out.from.push_back(laid.lines[i - 1].end);
        }
        out.lines.append(text.substr(line.begin, line.end - line.begin));
        for (std::size_t at = line.begin; at < line.end; ++at)
            out.from.push_back(at);
    }
    if (laid.cut) { // stands for all that was left out
        out.lines.append(kEllipsis);
        out.from.insert(out.from.end(), kEllipsis.size(), laid.lines.back().end);
    }
    out.from.push_back(text.size());
    return out;
}

std::string_view WrappedText::source(std::string_view text, std::size_t begin,
                                     std::size_t end) const {
    begin = std::min(begin, lines.size());
    end = std::clamp(end, begin, lines.size());
    const std::size_t first = std::min(from[begin], text.size());
    return text.substr(first, std::max(from[end], first) - first);
}

void copySelectedSource(ImGuiID field, const WrappedText& shown, std::string_view text) {
    ImGuiContext& g = *GImGui;
    const ImGuiIO& io = g.IO;
    const ImGuiInputTextState& state = g.InputTextState;
    if (g.ActiveId != field || state.ID != field || !state.HasSelection())
        return;
    // The field's own test for its copy keys.
    const bool shortcut =
        (io.ConfigMacOSXBehaviors ? io.KeySuper && !io.KeyCtrl : io.KeyCtrl && !io.KeySuper) &&
        !io.KeyAlt && !io.KeyShift;
    const bool ctrlOnly = io.KeyCtrl && !io.KeyShift && !io.KeyAlt && !io.KeySuper;
    if (!(shortcut && ImGui::IsKeyPressedMap(ImGuiKey_C)) &&
        !(ctrlOnly && ImGui::IsKeyPressedMap(ImGuiKey_Insert)))
        return;
    // The selection counts characters, as the field reads them from the shown lines.
    const auto byteOf = [&](int index) {
        std::size_t at = 0;
        for (int i = 0; i < index && at < shown.lines.size(); ++i) {
            std::size_t length = 1;
            characterAt(shown.lines, at, length);
            at += length;
        }
        return at;
    };
    const int first = std::min(state.Stb.select_start, state.Stb.select_end);
    const int last = std::max(state.Stb.select_start, state.Stb.select_end);
    ImGui::SetClipboardText(std::string(shown.source(text, byteOf(first), byteOf(last))).c_str());
}

std::string wrapTextIn(ImFont* font, float size, std::string_view text, float width, int maxLines) {
    const TextLines laid = layOut(font, size, text, width, maxLines);
    std::string out;
    for (std::size_t i = 0; i < laid.lines.size(); ++i) {
        if (i > 0)
            out.push_back('\n');
        out.append(text.substr(laid.lines[i].begin, laid.lines[i].end - laid.lines[i].begin));
    }
    if (laid.cut)
        out.append(kEllipsis);
    return out;
}

int wrappedLineCountIn(ImFont* font, float size, std::string_view text, float width, int maxLines) {
    return std::max<int>(1,
                         static_cast<int>(layOut(font, size, text, width, maxLines).lines.size()));
}

std::string wrapText(const TextStyle& style, std::string_view text, float width, int maxLines) {
    const FontChoice f = textFont(style.size, text, style.mono);
    return wrapTextIn(f.font, f.size, text, width, maxLines);
}

int wrappedLineCount(const TextStyle& style, std::string_view text, float width, int maxLines) {
    if (text.find_first_of("\r\n\t") == std::string_view::npos &&
        static_cast<float>(text.size()) * style.size <= width)
        return 1;
    const FontChoice f = textFont(style.size, text, style.mono);
    return wrappedLineCountIn(f.font, f.size, text, width, maxLines);
}

std::string fitted(const TextStyle& style, const std::string& text, float width) {
    // Values are shown whole, some of megabytes, and this runs every frame: no line of the
    // window holds this many characters, so only so many are measured.
    constexpr std::size_t kMostShown = 8192;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < text.size() && cuts.size() <= kMostShown; ++i)
        if (!isUtf8Continuation(text[i]))
            cuts.push_back(i);
    const bool longer = cuts.size() > kMostShown; // cuts.back() then ends the measured prefix
    if (text.empty() || (!longer && measureText(style, text).x <= width))
        return text;
    const std::string ellipsis = "…";
    std::size_t lo = 0, hi = cuts.size() - 1; // the longest cut that fits lies in [lo, hi]
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (measureText(style, text.substr(0, cuts[mid]) + ellipsis).x <= width)
            lo = mid;
        else
            hi = mid - 1;
    }
    return text.substr(0, cuts[lo]) + ellipsis;
}

} // namespace tagwright
