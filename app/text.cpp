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

// ---- Characters ------------------------------------------------------------------------------

Utf8Char decodeUtf8Char(std::string_view s) {
    if (s.empty())
        return {};
    std::size_t length = 0;
    const auto code = dicomcore::decodeUtf8(s, length);
    return {code.value_or(U'\uFFFD'), length};
}

std::u32string decodeUtf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const Utf8Char c = decodeUtf8Char(s);
        out.push_back(c.code);
        s.remove_prefix(c.length);
    }
    return out;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// ---- Search ----------------------------------------------------------------------------------

std::u32string searchableText(std::string_view text) {
    static const locale_t utf8 =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::u32string s = decodeUtf8(text);
    for (auto& c : s) {
        if (c < 0x80) { // most of what is searched: no need to ask the locale
            if (c >= 'A' && c <= 'Z')
                c = c - 'A' + 'a';
        } else if (utf8) {
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
        }
    }
    return s;
}

std::u32string searchQuery(std::string_view query) {
    // Lowering neither makes nor removes white space: trimming first is the same.
    return searchableText(dicomcore::trimUnicodeSpace(query));
}

bool matches(std::string_view query, const std::vector<std::string>& fields) {
    const std::u32string q = searchQuery(query);
    if (q.empty())
        return true;
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            joined.push_back(' ');
        joined += fields[i];
    }
    return searchableText(joined).find(q) != std::u32string::npos;
}

// ---- Small texts -----------------------------------------------------------------------------

std::string_view trimBlanks(std::string_view text) {
    return dicomcore::trimWhiteSpace(text);
}

std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos || path.size() == 1)
        return std::string(path);
    return std::string(path.substr(slash + 1));
}

std::string shortValue(const std::string& text) {
    return text.empty() ? "空值" : text;
}

std::string_view shownValue(std::string_view text) {
    return text.empty() ? std::string_view("空值") : text;
}

std::string valueText(const std::optional<std::string>& value) {
    return value ? shortValue(*value) : "不存在";
}

std::string readableBytes(std::int64_t n) {
    char buf[64];
    if (n < 1048576)
        std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
    return buf;
}

std::string formatted(const char* format, std::int64_t n) {
    char buf[96];
    std::snprintf(buf, sizeof buf, format, static_cast<long long>(n));
    return buf;
}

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

// Breaks `text` into lines no wider than `width`, as the toolkit's word wrap does; the read-only
// field that makes a text selectable cannot wrap by itself.
std::string wrapTextIn(ImFont* font, float size, std::string_view text, float width, int maxLines) {
    const float scale = size / font->FontSize;
    const auto limit = static_cast<std::size_t>(std::max(0, maxLines));
    std::vector<std::string_view> lines;
    bool more = false;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && !more) {
        const char* lineEnd =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!lineEnd)
            lineEnd = end;
        const char* q = p;
        do {
            if (limit > 0 && lines.size() == limit) {
                more = true;
                break;
            }
            const char* brk = q;
            if (q < lineEnd) {
                brk = font->CalcWordWrapPositionA(scale, q, lineEnd, width);
                if (brk <= q) { // not even one character fits: take one anyway
                    unsigned int c = 0;
                    brk = q + std::max(1, ImTextCharFromUtf8(&c, q, lineEnd));
                }
            }
            lines.emplace_back(q, static_cast<std::size_t>(brk - q));
            q = brk;
            while (q < lineEnd && (*q == ' ' || *q == '\t'))
                ++q;
        } while (q < lineEnd);
        p = lineEnd < end ? lineEnd + 1 : end;
    }
    std::string last;
    if (more && !lines.empty()) {
        std::string_view kept = lines.back();
        auto fits = [&](std::string_view head) {
            last.assign(head);
            last += "…";
            return font->CalcTextSizeA(size, FLT_MAX, 0, last.data(), last.data() + last.size())
                       .x <= width;
        };
        while (!kept.empty() && !fits(kept)) {
            std::size_t cut = kept.size() - 1; // drop the last character, not a byte of it
            while (cut > 0 && isUtf8Continuation(kept[cut]))
                --cut;
            kept = kept.substr(0, cut);
        }
        if (kept.empty())
            last = "…";
        lines.back() = last;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

std::string wrapText(const TextStyle& style, std::string_view text, float width, int maxLines) {
    const FontChoice f = textFont(style.size, text, style.mono);
    return wrapTextIn(f.font, f.size, text, width, maxLines);
}

int wrappedLineCount(const TextStyle& style, std::string_view text, float width, int maxLines) {
    if (text.find_first_of("\r\n\t") == std::string_view::npos &&
        static_cast<float>(text.size()) * style.size <= width)
        return 1;
    const std::string lines = wrapText(style, text, width, maxLines);
    return 1 + static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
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
