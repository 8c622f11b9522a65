/*
 * Draws the immediate-mode widgets, text and dialogs of the workspace over the toolkit, in the
 * colours and sizes of one shared theme. Before main it decodes the application icon, then the
 * palette, then the stroke icons, and a bad asset ends the process. A frame starts from
 * installTheme, whose copy of the theme the controls read back through installedTheme. Text takes
 * one path: a font is picked for its size and characters, measured, laid out as an item, then
 * drawn and reported to an observer. Larger controls place their parts by hand and finish by
 * declaring one item of their full size.
 */
#include "ui_components.hpp"

#include "app_icon.hpp"
#include "redraw.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <locale.h>
#include <numbers>
#include <vector>

namespace tagwright {

// The list ends in a zero, which is how workspaceFontPlan finds its end.
extern const ImWchar kProgramGlyphs[]; // generated from the program's own texts

namespace {

// Used while globals are being built, where a thrown exception would have no handler. _Exit skips
// destructors and exit handlers, so half-built globals are not torn down, and the flush comes
// first because _Exit need not flush streams.
[[noreturn]] void stop(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// Shared assets, made once before main in this order: the application icon's bitmap, the
// palette, the stroke icons, the page icons. Everything lives in this one file so the order
// holds.
const platform::RgbaImage g_appIconImage = [] {
    auto image = platform::decodePng(appIcon());
    if (!image)
        stop("embedded application icon is invalid");
    // Moved out of the optional, so the pixels are not copied a second time.
    return std::move(*image);
}();

// The strict counterpart of hex: a malformed palette entry ends the program at start-up instead of
// drawing in a wrong colour.
ImVec4 paletteColor(std::string_view text) {
    ImVec4 c;
    if (!parseHexColor(text, c))
        stop("invalid palette colour " + std::string(text));
    return c;
}

// `index` is a position in iconSources(). An index past the end makes at() throw during start-up,
// which terminates the program, and a document that does not parse stops it with the icon's name
// in the message.
Icon makeIcon(std::size_t index) {
    const auto& source = iconSources().at(index);
    auto parsed = platform::parseSvgIcon(source.document);
    if (!parsed.error.empty())
        stop(std::string("icon ") + source.name + " does not parse: " + parsed.error);
    return std::move(parsed.icon);
}

// For literals written in this file. The result of the parse is ignored, so text in another form
// gives the zeroed colour, a fully transparent black.
ImVec4 hex(std::string_view text) {
    ImVec4 c;
    parseHexColor(text, c);
    return c;
}

// Until the first installTheme this holds a default Theme, with zeroed colours and a font size of
// 0; actionLabelStyle tests for that zero.
Theme g_installed;

// A font collection with several faces: workspaceFontPlan picks the monospaced one by its index,
// so another file here may need another index there.
constexpr const char* kFontFile = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Every size the pages draw text at; the value sizes also carry the full CJK range.
const std::vector<float> kTextSizes = {9,  10, 11, 12, 13, 14, 15, 16, 17,
                                       18, 20, 22, 23, 27, 30, 31, 38};
// inputFont is asked for 13 and 14, which are both listed here. A field whose user may type any
// character needs one of these sizes.
const std::vector<float> kValueSizes = {12, 13, 14};
// Tag texts and element paths.
const std::vector<float> kMonoSizes = {10, 11, 12};

// A font together with the size to draw it at. That size may differ from the one asked for, so
// measuring and drawing must both use this one or the text will not fit its box.
struct FontUse {
    ImFont* font;
    float size;
};

// Lets the font library choose by size and by the characters of the text. Without a library, or
// when it offers no font, the toolkit's current font is used at the size asked for.
FontUse fontFor(float size, std::string_view text, bool mono = false) {
    if (const auto* lib = platform::activeFonts()) {
        const auto c = mono ? lib->pickMono(size, text) : lib->pick(size, text);
        if (c.font)
            return {c.font, c.size};
    }
    return {ImGui::GetFont(), size};
}

// For editable fields, whose text is not known beforehand, so the choice goes by size alone among
// the fonts with the full range. The fallback gives the current font size instead of `size`,
// because a field draws at the size of the font in force.
FontUse inputFont(float size) {
    if (const auto* lib = platform::activeFonts()) {
        const auto c = lib->pickFull(size);
        if (c.font)
            return {c.font, c.size};
    }
    return {ImGui::GetFont(), ImGui::GetFontSize()};
}

// GetColorU32 multiplies in the style's alpha. Controls therefore convert their colours between
// BeginDisabled and EndDisabled, and that is what makes a disabled control look faded.
ImU32 u32(const ImVec4& c) {
    return ImGui::GetColorU32(c);
}

// An empty view may hold a null pointer, and the toolkit takes a null end as a NUL-terminated
// text, so it gets a real empty string instead. Equal texts under the same ID stack give equal
// IDs: two controls with one label in one window need a PushID around them.
ImGuiID idOf(ImGuiWindow* window, std::string_view text) {
    if (text.empty())
        return window->GetID("");
    return window->GetID(text.data(), text.data() + text.size());
}

// Drawing with a font of another atlas needs that atlas's texture on the draw list.
struct FontTexture {
    // The draw list must have the font's own atlas texture bound when its glyphs are added. The
    // push lasts as long as this object, so the object has to live until the last AddText with
    // that font.
    FontTexture(ImDrawList* list, ImFont* font) : m_list(list) {
        list->PushTextureID(font->ContainerAtlas->TexID);
    }
    ~FontTexture() { m_list->PopTextureID(); }
    // A copy would pop the texture a second time and unbalance the draw list's stack.
    FontTexture(const FontTexture&) = delete;
    FontTexture& operator=(const FontTexture&) = delete;

private:
    // Borrowed, not owned; the list must outlive this object.
    ImDrawList* m_list;
};

// The toolkit keeps each key's phase in the window's state storage.
float spinRadians(std::string_view key, bool active) {
    // The plain buttons pass no key and no spin, and leave here without touching the state
    // storage.
    if (key.empty() && !active)
        return 0;
    // The toolkit's hash reads an empty text as a C string: never hand it an empty view.
    const ImGuiID id = key.empty() ? ImHashStr("tagwright-spin")
                                   : ImHashStr(key.data(), key.size(), ImHashStr("tagwright-spin"));
    // Holds the time at which the spin began; -1 means it is not spinning. The storage belongs to
    // the current window, so one key used in two windows has two independent phases.
    float& start = *ImGui::GetStateStorage()->GetFloatRef(id, -1.0f);
    if (!active) {
        // Forgetting the start time makes the next spin begin upright instead of at whatever angle
        // the old clock would give.
        start = -1.0f;
        return 0;
    }
    const float now = static_cast<float>(ImGui::GetTime());
    if (start < 0)
        start = now;
    // Asks for a further frame on every frame of the spin; without it the icon would stand still
    // until something else caused a redraw.
    platform::requestRedraw();
    // One turn takes 0.9 seconds. At 1.125 seconds after the start the remainder is 0.225, the
    // phase 0.25 and the angle a quarter turn.
    const float phase = std::fmod(now - start, 0.9f) / 0.9f;
    return phase * 2 * std::numbers::pi_v<float>;
}

// Gives one element per character, so that searching and trimming work on characters and not on
// bytes. The bytes C3 A9, for instance, give 3 from the first byte, then 3 * 64 + 0x29 = 0xE9.
std::u32string decodeUtf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The leading bits of the first byte tell the length of the sequence. A continuation byte
        // or another impossible lead byte gives 0 and is treated as invalid.
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        // A sequence cut off by the end of the text is refused here, before its missing bytes
        // could be read.
        bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto n = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            ok = (n & 0xC0) == 0x80;
            c = (c << 6) | (n & 0x3F);
        }
        // Refuses overlong forms, values above U+10FFFF and surrogates, so that a character has
        // just one accepted spelling and cannot slip past a comparison in another.
        if (ok && ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
                   c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            ok = false;
        if (!ok) { // an invalid byte stands for itself as U+FFFD, as a search should not fail
            out.push_back(0xFFFD);
            // Only one byte is skipped, so reading picks up again at the next valid character. E4
            // BD 41 gives two U+FFFD and then "A", not one mark that swallows the letter.
            ++i;
            continue;
        }
        out.push_back(c);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Covers the blanks outside ASCII too, among them the no-break space U+00A0 and the ideographic
// space U+3000 that East Asian input methods produce.
bool isUnicodeSpace(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::u32string lowered(std::u32string s) {
    // Made once and kept for the whole run. Naming the locale keeps the result independent of the
    // process's current one. If it cannot be made the value is null, and characters outside ASCII
    // then keep their case.
    static const locale_t utf8 =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    for (auto& c : s) {
        if (c < 0x80) { // most of what is searched: no need to ask the locale
            if (c >= 'A' && c <= 'Z')
                c = c - 'A' + 'a';
        } else if (utf8) {
            // Maps one character to one character, so the text keeps its length and positions
            // found in it also hold for the original.
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
        }
    }
    return s;
}

// Breaks `text` into lines no wider than `width`, as the toolkit's word wrap does; the read-only
// field that makes a text selectable cannot wrap by itself. With `maxLines` above 0 the lines
// after that many are left out, and the last line kept ends in "…".
std::string wrapped(ImFont* font, float size, std::string_view text, float width,
                    int maxLines = 0) {
    // The toolkit's wrap function takes a scale relative to the size the font was built at, not a
    // size in pixels.
    const float scale = size / font->FontSize;
    // Zero and negative values both become 0, which means no limit.
    const auto limit = static_cast<std::size_t>(std::max(0, maxLines));
    // These are views into `text`, and the last may later point into `last`; both must live until
    // the lines are joined at the end.
    std::vector<std::string_view> lines;
    bool more = false;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && !more) {
        // The search is bounded by the view's length, as the text need not end in a NUL.
        const char* lineEnd =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!lineEnd)
            lineEnd = end;
        const char* q = p;
        // The body runs at least once for each paragraph, so an empty line between two newlines is
        // kept as an empty line.
        do {
            // Tested before a line is added, so text that fills the limit exactly is not marked as
            // cut. With a limit of 2, "a\nb" stays as it is and "a\nb\nc" becomes "a" and "b…".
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
            // The blanks at a break belong to neither line; left in, they would indent the line
            // that follows.
            while (q < lineEnd && (*q == ' ' || *q == '\t'))
                ++q;
        } while (q < lineEnd);
        // Steps over the newline. One at the very end of the text leaves nothing to read, so it
        // adds no empty last line.
        p = lineEnd < end ? lineEnd + 1 : end;
    }
    std::string last;
    if (more && !lines.empty()) {
        std::string_view kept = lines.back();
        // Besides answering, this leaves the candidate with its "…" in `last`. When the loop below
        // stops on a fit, `last` already holds the finished line.
        auto fits = [&](std::string_view head) {
            last.assign(head);
            last += "…";
            return font->CalcTextSizeA(size, FLT_MAX, 0, last.data(), last.data() + last.size())
                       .x <= width;
        };
        while (!kept.empty() && !fits(kept)) {
            // For a three-byte character the last byte is a continuation byte, so `cut` steps back
            // twice to reach the lead byte.
            std::size_t cut = kept.size() - 1; // drop the last character, not a byte of it
            while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80)
                --cut;
            kept = kept.substr(0, cut);
        }
        // Reached when the line was blank or when no part of it fits with the mark. The mark is
        // then shown alone, even if it is wider than `width`.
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

} // namespace

const platform::RgbaImage& appIconImage() {
    return g_appIconImage;
}

// The bitmap is built from the decoded icon at the first call, not before main.
const platform::Bitmap& appIconBitmap() {
    // Never destroyed: its texture may be drawn until the very end of the process.
    static const auto* bitmap = new platform::Bitmap(g_appIconImage);
    return *bitmap;
}

// These depend on start-up order: workspaceTheme copies four of them, and a call from a global
// built before this point would read zeroed colours.
const ImVec4 inkColor = paletteColor("#20242b");
const ImVec4 mutedColor = paletteColor("#858b95");
const ImVec4 accentColor = paletteColor("#3974de");
const ImVec4 lineColor = paletteColor("#eceef2");
const ImVec4 sidebarColor = paletteColor("#f3f5f9");
const ImVec4 successColor = paletteColor("#36856c");

// Wraps bare shapes in a document with a 24 by 24 view box, round strokes and no fill, so that the
// entries below share one drawing style. The body goes in as it is and has to be well-formed
// markup.
std::string outlineIcon(std::string_view body) {
    std::string doc = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" "
                      "fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.6\" "
                      "stroke-linecap=\"round\" stroke-linejoin=\"round\">";
    doc.append(body);
    doc.append("</svg>");
    return doc;
}

// The order of the entries is a contract, because makeIcon takes positions in this list. Being a
// static inside a function, the list is ready at the first call even while other globals are still
// being built.
const std::vector<IconSource>& iconSources() {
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

// Each number must match the entry's position in iconSources(). An entry inserted in the middle
// moves the ones after it: closeIcon is 11, the twelfth entry, and would otherwise silently show
// its neighbour's drawing. New icons go at the end of both lists.
const Icon folderIcon = makeIcon(0);
const Icon documentIcon = makeIcon(1);
const Icon slidersIcon = makeIcon(2);
const Icon tableIcon = makeIcon(3);
const Icon checkIcon = makeIcon(4);
const Icon shieldCheckIcon = makeIcon(5);
const Icon plusIcon = makeIcon(6);
const Icon arrowRightIcon = makeIcon(7);
const Icon downloadIcon = makeIcon(8);
const Icon pencilIcon = makeIcon(9);
const Icon trashIcon = makeIcon(10);
const Icon closeIcon = makeIcon(11);
const Icon warningIcon = makeIcon(12);
const Icon checkCircleIcon = makeIcon(13);
const Icon sidebarIcon = makeIcon(14);
const Icon searchIcon = makeIcon(15);
const Icon refreshIcon = makeIcon(16);

// Holds addresses only, so the icons themselves are not copied.
const std::array<const Icon*, 4> pageIcons = {&documentIcon, &slidersIcon, &tableIcon,
                                              &checkCircleIcon};

bool parseHexColor(std::string_view text, ImVec4& out) {
    // The exact length is required here, which lets the loops below index the text without further
    // checks.
    if (text.size() != 7 || text[0] != '#')
        return false;
    int v[3];
    for (int i = 0; i < 3; ++i) {
        int byte = 0;
        for (int k = 0; k < 2; ++k) {
            // Channel i takes positions 1 + 2i and 2 + 2i, so green is read from positions 3 and
            // 4.
            const char c = text[static_cast<std::size_t>(1 + 2 * i + k)];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            // Puts the first digit in the high half: "39" gives 3 * 16 + 9 = 57.
            byte = byte * 16 + d;
        }
        v[i] = byte;
    }
    // `out` is written only once all six digits have been read, so a failed parse leaves the
    // caller's colour as it was. Alpha is set to opaque.
    out = ImVec4(static_cast<float>(v[0]) / 255.0f, static_cast<float>(v[1]) / 255.0f,
                 static_cast<float>(v[2]) / 255.0f, 1.0f);
    return true;
}

// Complete by itself: every colour is set here, so a theme derived from it may override just a
// part.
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
    // The accent at an alpha of 51 / 255, or 0.2, so selected text remains readable under the
    // highlight.
    t.textSelection = ImVec4(t.accent.x, t.accent.y, t.accent.z, 0x33 / 255.0f);
    t.cornerRadius = 6;
    t.spacingUnit = 4;
    t.fontSize = 14;
    return t;
}

// Overrides the light theme field by field. What is not set here, such as danger, warning, focus
// and scrollBar, keeps the light theme's value.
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
    // The channels 57, 116 and 222 are those of accentColor, #3974de, written out by hand; a
    // change of the accent has to be repeated here. The alpha is 33 / 255, about 0.13.
    t.textSelection = ImVec4(57 / 255.0f, 116 / 255.0f, 222 / 255.0f, 0x21 / 255.0f);
    t.cornerRadius = 8;
    t.spacingUnit = 4.5f;
    t.fontSize = 15;
    return t;
}

// Has to run before the controls of a frame are drawn, since they read both the toolkit's style
// and the copy kept here.
void installTheme(const Theme& theme) {
    g_installed = theme;
    ImGuiStyle& s = ImGui::GetStyle();
    // Resets the whole colour table first, so entries not listed below have known values. It also
    // undoes the backdrop colour that a Dialog writes straight into the style.
    ImGui::StyleColorsLight(&s);
    ImVec4* c = s.Colors;
    c[ImGuiCol_WindowBg] = theme.background;
    // Child areas stay transparent and show whatever their parent has drawn beneath them.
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
    // The gaps are multiples of one unit, so the density changes in one place. With the
    // workspace's 4.5 the items are 9 apart and a window has a padding of 18.
    s.ItemSpacing = ImVec2(theme.spacingUnit * 2, theme.spacingUnit * 2);
    s.ItemInnerSpacing = ImVec2(theme.spacingUnit * 2, theme.spacingUnit);
    s.FramePadding = ImVec2(theme.spacingUnit * 2, theme.spacingUnit);
    s.WindowPadding = ImVec2(theme.spacingUnit * 4, theme.spacingUnit * 4);
    // With no fonts active, or none offered for this size, the default font stays as it was.
    if (const auto* lib = platform::activeFonts())
        if (ImFont* f = lib->pick(theme.fontSize, {}).font)
            ImGui::GetIO().FontDefault = f;
}

// Returns a reference to the shared copy, so a reference kept across an installTheme shows the new
// theme.
const Theme& installedTheme() {
    return g_installed;
}

platform::FontPlan workspaceFontPlan() {
    platform::FontPlan plan;
    plan.file = kFontFile;
    plan.textSizes = kTextSizes;
    plan.fullSizes = kValueSizes;
    // Stops at the zero without copying it; the one pushed after the loop ends the new list.
    for (const ImWchar* p = kProgramGlyphs; *p; ++p)
        plan.textGlyphs.push_back(*p);
    plan.textGlyphs.push_back(0);
    // Taken from the theme so that the two cannot drift apart. The size, 15, has to be in
    // kTextSizes as well.
    plan.defaultSize = workspaceTheme().fontSize;
    // An index into the faces of the collection named by kFontFile.
    plan.monoFace = 1; // "WenQuanYi Micro Hei Mono"
    plan.monoSizes = kMonoSizes;
    return plan;
}

// The toolkit reads a null end as "up to the NUL": an empty view must still point somewhere.
std::string_view nonNull(std::string_view text) {
    return text.empty() ? std::string_view("") : text;
}

// Must mirror drawText, because callers place and centre text by this size: same font choice, same
// letter spacing, same extra pixel for bold.
ImVec2 measureText(const TextStyle& style, std::string_view text, float wrapWidth) {
    text = nonNull(text);
    const FontUse f = fontFor(style.size, text, style.mono);
    const char* begin = text.data();
    const char* end = begin + text.size();
    ImVec2 size;
    if (style.letterSpacing != 0) {
        int chars = 0;
        for (const char* p = begin; p < end; ++chars) {
            unsigned int c = 0;
            // Stepping by at least one byte makes the loop end even when the decoder reports no
            // length.
            p += std::max(1, ImTextCharFromUtf8(&c, p, end));
        }
        // Letter-spaced text is measured as unwrapped, and `wrapWidth` has no effect on it.
        // Spacing falls between characters only, so three characters at 1.6 add 3.2.
        size = f.font->CalcTextSizeA(f.size, FLT_MAX, 0, begin, end);
        size.x += style.letterSpacing * static_cast<float>(std::max(0, chars - 1));
    } else {
        size = f.font->CalcTextSizeA(f.size, FLT_MAX, wrapWidth, begin, end);
    }
    // Room for the second copy that drawText sets one pixel to the right.
    if (style.bold)
        size.x += 1;
    return size;
}

namespace {
// Empty when nobody listens. There is one observer at a time.
std::function<void(std::string_view)> g_textObserver;

// Called for text as it is about to be shown. Paths that bypass drawText, such as tooltips and the
// selectable fields, have to call it themselves.
void observed(std::string_view text) {
    if (g_textObserver && !text.empty())
        g_textObserver(text);
}
} // namespace

// Replaces the previous observer; an empty function turns the reports off. What the observer
// captures must stay alive until then.
void observeDrawnText(std::function<void(std::string_view)> observer) {
    g_textObserver = std::move(observer);
}

// Draws at a fixed place and leaves the layout cursor alone. Callers that need the text to take up
// space use textItem or declare an item themselves.
void drawText(ImDrawList* list, ImVec2 pos, const TextStyle& style, std::string_view text,
              float wrapWidth) {
    text = nonNull(text);
    if (text.empty())
        return;
    // Reported here and not inside `once`, so bold text, which is drawn twice, is still reported
    // once.
    observed(text);
    const FontUse f = fontFor(style.size, text, style.mono);
    FontTexture texture(list, f.font);
    const ImU32 colour = u32(style.colour);
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto once = [&](ImVec2 at) {
        if (style.letterSpacing == 0) {
            list->AddText(f.font, f.size, at, colour, begin, end, wrapWidth);
            return;
        }
        float x = at.x;
        // The toolkit has no letter spacing, so each character is drawn on its own and `x` moves
        // on by its width plus the spacing.
        for (const char* p = begin; p < end;) {
            unsigned int c = 0;
            const int n = std::max(1, ImTextCharFromUtf8(&c, p, end));
            list->AddText(f.font, f.size, ImVec2(x, at.y), colour, p, p + n);
            x += f.font->CalcTextSizeA(f.size, FLT_MAX, 0, p, p + n).x + style.letterSpacing;
            p += n;
        }
    };
    once(pos);
    // The font has no bold weight; a second copy one pixel to the right thickens the strokes.
    if (style.bold)
        once(ImVec2(pos.x + 1, pos.y));
}

void textItem(const TextStyle& style, std::string_view text, float wrapWidth) {
    const ImVec2 size = measureText(style, text, wrapWidth);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The space is claimed before the visibility test, so the layout and the scroll range stay the
    // same when the text is out of view. Such text is neither drawn nor reported.
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(ImRect(pos, ImVec2(pos.x + size.x, pos.y + size.y)), 0))
        return;
    drawText(ImGui::GetWindowDrawList(), pos, style, text, wrapWidth);
}

// The height comes from the font's metrics, so any short text would do.
float lineHeight(float size) {
    return measureText({size, {}}, "Ag").y;
}

// Closes a row whose parts were placed by hand. The cursor goes back to the top first, since those
// parts have moved it, and then one item of the full size puts what follows below the row.
void endRow(ImVec2 top, float width, float height) {
    ImGui::SetCursorScreenPos(top);
    ImGui::ItemSize(ImVec2(width, height));
    ImGui::ItemAdd(ImRect(top, ImVec2(top.x + width, top.y + height)), 0);
}

// Values are not clamped: 255 becomes 1.0 and anything outside 0 to 255 ends up outside 0 to 1.
ImVec4 rgba(int r, int g, int b, int a) {
    return ImVec4(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                  static_cast<float>(b) / 255.0f, static_cast<float>(a) / 255.0f);
}

void itemTooltip(std::string_view text) {
    // The question is about the last item submitted, so this has to follow its control directly.
    // Disabled items count too, which lets a tooltip show on a button that cannot be pressed.
    if (text.empty() || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        return;
    observed(text);
    const FontUse f = fontFor(13, text);
    // Pushed before the tooltip's window begins and popped after it ends, so that the push and the
    // pop happen in the same window.
    ImGui::PushFont(f.font);
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(420);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    ImGui::PopFont();
}

// Without an icon this draws nothing, so an empty element can be passed around freely.
void IconElement::draw(ImDrawList* list, ImVec2 topLeft, float size, ImU32 colour) const {
    if (icon)
        platform::drawVectorIcon(list, *icon, topLeft, size, colour, radians);
}

void IconElement::item(float size, const ImVec4& colour) const {
    // The same order as in textItem: claim the space, then draw only if it is visible.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::ItemSize(ImVec2(size, size));
    if (!ImGui::ItemAdd(ImRect(pos, ImVec2(pos.x + size, pos.y + size)), 0))
        return;
    draw(ImGui::GetWindowDrawList(), pos, size, u32(colour));
}

// Has to be called on each frame while the icon spins, because the angle is worked out from the
// current time. The element keeps the icon's address, so the icon must outlive it.
IconElement animatedIcon(const Icon& icon, std::string_view key, bool active) {
    return {&icon, spinRadians(key, active)};
}

// With no spin and an empty key, the animated version keeps no state.
bool actionButton(std::string_view label, const Icon* icon, bool primary, bool disabled) {
    return actionButtonAnimated(label, icon, primary, disabled, false, {});
}

namespace {
// Shared by the width calculation and the drawing, so a layout that reserves actionButtonWidth
// gets exactly the width drawn.
constexpr float kActionHeight = 40, kActionPadX = 16, kActionGap = 8, kActionIcon = 17;

TextStyle actionLabelStyle() {
    const Theme& theme = installedTheme();
    // Falls back to 15 while no theme is installed. The colour is left blank because the button
    // sets it later, and measuring does not need it.
    return {theme.fontSize > 0 ? theme.fontSize : 15, {}, 0, false};
}
} // namespace

// A label 60 wide gives 16 + 60 + 16 = 92, and with an icon 17 + 8 more, 117.
float actionButtonWidth(std::string_view label, const Icon* icon) {
    return kActionPadX + (icon ? kActionIcon + kActionGap : 0) +
           measureText(actionLabelStyle(), label).x + kActionPadX;
}

bool actionButtonAnimated(std::string_view label, const Icon* icon, bool primary, bool disabled,
                          bool spin, std::string_view key) {
    constexpr float kHeight = kActionHeight, kPadX = kActionPadX, kGap = kActionGap,
                    kIcon = kActionIcon;
    const Theme& theme = installedTheme();
    const TextStyle text = actionLabelStyle();
    const ImVec2 textSize = measureText(text, label);
    const float width = actionButtonWidth(label, icon);

    // Pushed even when `disabled` is false, so that the EndDisabled below has its partner either
    // way.
    ImGui::BeginDisabled(disabled);
    // Disabled here or by a container: the toolkit still activates an item asked for by its ID.
    const bool inert = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The identity comes from the label and not from `key`. A button whose label changes counts as
    // a different button, and a press under way on the old one does not carry over.
    const ImGuiID id = idOf(window, label);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + kHeight));
    ImGui::ItemSize(bb.GetSize());
    bool pressed = false;
    if (ImGui::ItemAdd(bb, id)) {
        bool hovered = false, held = false;
        pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
        ImDrawList* list = window->DrawList;
        // `held` is tested before `hovered` because both are true while the mouse is down over the
        // button.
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
            // Called whether or not the icon spins, since the call with `spin` off is what clears
            // the stored start time.
            animatedIcon(*icon, key, spin)
                .draw(list, ImVec2(x, bb.Min.y + (kHeight - kIcon) / 2), kIcon, u32(fg));
            x += kIcon + kGap;
        }
        TextStyle label1 = text;
        label1.colour = fg;
        // Keeps the label inside the button and inside any clip already in force.
        list->PushClipRect(bb.Min, bb.Max, true);
        drawText(list, ImVec2(x, bb.Min.y + (kHeight - textSize.y) / 2), label1, label);
        list->PopClipRect();
    }
    ImGui::EndDisabled();
    // Without `inert`, a disabled button activated through its ID would report a press.
    return pressed && !inert;
}

bool smallIconButton(std::string_view tooltip, const Icon& icon, bool disabled) {
    return smallIconButtonAnimated(tooltip, icon, disabled, false, {});
}

// The tooltip text is also the button's identity, so two icon buttons in one ID scope need
// different tooltips.
bool smallIconButtonAnimated(std::string_view tooltip, const Icon& icon, bool disabled, bool spin,
                             std::string_view key) {
    constexpr float kSide = 30, kIcon = 16, kRadius = 6;
    ImGui::BeginDisabled(disabled);
    // Disabled here or by a container: the toolkit still activates an item asked for by its ID.
    const bool inert = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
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
            window->DrawList->AddRectFilled(bb.Min, bb.Max, u32(hex("#e9edf4")), kRadius);
        animatedIcon(icon, key, spin)
            .draw(window->DrawList,
                  ImVec2(bb.Min.x + (kSide - kIcon) / 2, bb.Min.y + (kSide - kIcon) / 2), kIcon,
                  u32(mutedColor));
        // Nothing since ItemAdd has submitted another item, so the hover test is still about this
        // button.
        itemTooltip(tooltip);
    }
    ImGui::EndDisabled();
    return pressed && !inert;
}

void sectionTitle(std::string_view eyebrow, std::string_view title, std::string_view subtitle) {
    // The group makes the three lines one item for the code that follows.
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 7));
    textItem({10, mutedColor, 1.6f, false}, eyebrow);
    textItem({27, inkColor, 0, true}, title);
    textItem({14, mutedColor, 0, false}, subtitle);
    // Popped before the group ends, so the gap of 7 applies between the three lines and the usual
    // spacing applies below them.
    ImGui::PopStyleVar();
    ImGui::EndGroup();
}

void messageStrip(std::string_view text, bool error) {
    constexpr float kPadY = 10, kPadX = 16, kGap = 10, kIcon = 16, kTextSize = 13;
    const ImVec4 bg = error ? hex("#fff4f3") : hex("#f2f6fc");
    const ImVec4 fg = error ? hex("#b3473c") : hex("#647a9c");
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The minimum of 32 + 16 + 10 + 1 = 59 leaves the text a width of at least 1, even in a very
    // narrow area.
    const float width = std::max(ImGui::GetContentRegionAvail().x, kPadX * 2 + kIcon + kGap + 1);
    const float textWidth = width - kPadX * 2 - kIcon - kGap;
    // The text goes through an input field and not through drawText, so it is reported here,
    // before it is wrapped.
    observed(text);
    const FontUse f = fontFor(kTextSize, text);
    std::string lines = wrapped(f.font, f.size, text, textWidth);
    const float textHeight = f.font->CalcTextSizeA(f.size, FLT_MAX, 0, lines.c_str()).y;
    // The taller of icon and text sets the height, and the other is centred in it. A text 13 high
    // gives a strip of 16 + 20 = 36 with the text 1.5 below the padding.
    const float inner = std::max(kIcon, textHeight);
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + inner + kPadY * 2));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(bb.Min, bb.Max, u32(bg));
    platform::drawVectorIcon(list, warningIcon,
                             ImVec2(pos.x + kPadX, pos.y + kPadY + (inner - kIcon) / 2), kIcon,
                             u32(fg));

    // Selectable, so the user can select and copy the message.
    ImGui::PushID("message-strip");
    // Keeps an error strip and a plain strip in one window apart. Two strips of the same kind
    // there would need an ID of their own around them.
    ImGui::PushID(error ? 1 : 0);
    ImGui::SetCursorScreenPos(
        ImVec2(pos.x + kPadX + kIcon + kGap, pos.y + kPadY + (inner - textHeight) / 2));
    ImGui::PushFont(f.font);
    ImGui::PushStyleColor(ImGuiCol_Text, fg);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    // With no padding the text starts at the field's corner, and the width it was wrapped to is
    // the width it gets.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    // `lines` is built anew on each frame and the field is read-only, so nothing flows back to the
    // caller.
    ImGui::InputTextMultiline("##message", &lines, ImVec2(textWidth, textHeight + 1),
                              ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_NoUndoRedo);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
    ImGui::PopID();
    ImGui::PopID();
    // The field has moved the cursor; going back and declaring the whole strip puts the next item
    // below its lower padding.
    ImGui::SetCursorScreenPos(pos);
    ImGui::ItemSize(bb.GetSize());
    ImGui::ItemAdd(bb, 0);
}

ElementRect searchInput(std::string& text, std::string_view label, std::string_view placeholder,
                        float width) {
    constexpr float kHeight = 36, kPadY = 7, kPadX = 10, kGap = 8, kIcon = 15, kButton = 30;
    const Theme& theme = installedTheme();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    if (width <= 0)
        width = ImGui::GetContentRegionAvail().x;
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + kHeight));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(bb.Min, bb.Max, u32(hex("#ffffff")), 8);
    list->AddRect(bb.Min, bb.Max, u32(theme.border), 8, 0, 1);
    platform::drawVectorIcon(list, searchIcon, ImVec2(pos.x + kPadX, pos.y + (kHeight - kIcon) / 2),
                             kIcon, u32(mutedColor));

    // Read before the field runs, so the field's width and the button agree within a frame. After
    // the first character is typed the button appears on the next frame.
    const bool clearable = !text.empty();
    const float inputX = pos.x + kPadX + kIcon + kGap;
    const float inputRight = bb.Max.x - kPadX - (clearable ? kButton + kGap : 0);
    const FontUse f = inputFont(13);
    const float inner = kHeight - kPadY * 2;
    ImGui::PushID("search-input");
    ImGui::SetCursorScreenPos(ImVec2(inputX, pos.y + kPadY));
    ImGui::PushFont(f.font);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
    // Centres the text vertically by the font just pushed, which is why this comes after PushFont.
    // With 22 of inner height and a font of 13 the padding is 4.5.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(0, std::max(0.0f, (inner - ImGui::GetFontSize()) / 2)));
    ImGui::SetNextItemWidth(std::max(0.0f, inputRight - inputX));
    // The "##" hides the label from view while it still counts towards the field's identity.
    const std::string id = "##" + std::string(label);
    // The copy supplies the terminating NUL that a view does not promise.
    const std::string hint(placeholder);
    ImGui::InputTextWithHint(id.c_str(), hint.c_str(), &text);
    // Escape empties the field (the toolkit alone would restore the text it started with).
    if (ImGui::IsItemDeactivated() &&
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
        text.clear();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    ImGui::PopFont();
    if (clearable) {
        ImGui::SetCursorScreenPos(
            ImVec2(bb.Max.x - kPadX - kButton, pos.y + (kHeight - kButton) / 2));
        // The button's tooltip names the field it clears, and it is its ID as well.
        if (smallIconButton("清除" + std::string(label), closeIcon, false))
            text.clear();
    }
    ImGui::PopID();
    ImGui::SetCursorScreenPos(pos);
    ImGui::ItemSize(bb.GetSize());
    ImGui::ItemAdd(bb, 0);
    // Screen coordinates of the whole frame, icon and button included.
    return {bb.Min, bb.Max};
}

// Returns a copy of its own, for callers that keep the text.
std::string shortValue(const std::string& text) {
    return text.empty() ? "空值" : text;
}

// The variant without a copy: the result may point into `text` and must not outlive it.
std::string_view shownValue(std::string_view text) {
    return text.empty() ? std::string_view("空值") : text;
}

// Below 1048576 the size is shown in whole KB, from there on in MB with one decimal. 500 bytes
// give "0 KB", 1048575 give "1024 KB" and 1572864 give "1.5 MB".
std::string readableBytes(std::int64_t n) {
    char buf[64];
    if (n < 1048576)
        std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
    return buf;
}

bool matches(std::string_view query, const std::vector<std::string>& fields) {
    std::u32string q = decodeUtf8(query);
    std::size_t b = 0, e = q.size();
    while (b < e && isUnicodeSpace(q[b]))
        ++b;
    while (e > b && isUnicodeSpace(q[e - 1]))
        --e;
    // An empty or blank query matches everything, so a cleared search field shows the full list.
    if (b == e)
        return true;
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The blank between fields lets a query run across them: "dose 12" matches the fields
        // "Dose" and "12". Blanks inside the query must match exactly; only those at its ends are
        // dropped.
        if (i > 0)
            joined.push_back(' ');
        joined += fields[i];
    }
    return lowered(decodeUtf8(joined)).find(lowered(q.substr(b, e - b))) != std::u32string::npos;
}

// Breaks the text at the size the font library really offers for this style, which is also the
// size drawText uses.
std::string wrapText(const TextStyle& style, std::string_view text, float width, int maxLines) {
    text = nonNull(text);
    const FontUse f = fontFor(style.size, text, style.mono);
    return wrapped(f.font, f.size, text, width, maxLines);
}

float selectableText(std::string_view id, const TextStyle& style, std::string_view text,
                     float width, int maxLines) {
    text = nonNull(text);
    // The observer gets the whole text, without line breaks and also without any cut made for
    // `maxLines`.
    observed(text);
    const FontUse f = fontFor(style.size, text, style.mono);
    // The field draws at its font's own size: wrap and measure at that size too.
    const float size = f.font->FontSize;
    std::string lines = wrapped(f.font, size, text, width, maxLines);
    // Each newline in the wrapped text starts another line, so the count is one more than the
    // newlines.
    const auto count = 1 + std::count(lines.begin(), lines.end(), '\n');
    // Three lines at 14 give 43. selectableTextHeight repeats this sum, and the two have to be
    // changed together.
    const float height = size * static_cast<float>(count) + 1;
    ImGui::PushID(id.data(), id.data() + id.size());
    ImGui::PushFont(f.font);
    ImGui::PushStyleColor(ImGuiCol_Text, style.colour);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    // Taken before the field moves the cursor, as the bold copy needs the field's own corner.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::InputTextMultiline("##text", &lines, ImVec2(width, height),
                              ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_NoUndoRedo);
    if (style.bold) { // the single font has one weight: a second copy a pixel to the right
        ImDrawList* list = ImGui::GetWindowDrawList();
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

// Tells a layout the height before anything is drawn. It matches selectableText only for the same
// style, text, width and `maxLines`.
float selectableTextHeight(const TextStyle& style, std::string_view text, float width,
                           int maxLines) {
    text = nonNull(text);
    const FontUse f = fontFor(style.size, text, style.mono);
    const float size = f.font->FontSize;
    const std::string lines = wrapped(f.font, size, text, width, maxLines);
    return size * static_cast<float>(1 + std::count(lines.begin(), lines.end(), '\n')) + 1;
}

// The width is the one measured when this group last ended, kept in the window's storage, so it
// can be used for placement before the content is drawn. It is 0 until a first measurement exists.
TrailingGroup::TrailingGroup(std::string_view key)
    : m_key(idOf(ImGui::GetCurrentWindow(), key)),
      m_width(ImGui::GetStateStorage()->GetFloat(m_key, 0)) {}

void TrailingGroup::begin() {
    ImGui::BeginGroup();
}

// Must be called in the window the object was made in, since the storage belongs to the current
// window.
void TrailingGroup::end() {
    ImGui::EndGroup();
    const float drawn = ImGui::GetItemRectSize().x;
    // On a change the new width is stored and another frame requested, so a group placed by the
    // old width is put right at once. When the width holds, no redraw is asked for and the frames
    // can stop.
    if (drawn != m_width) {
        ImGui::GetStateStorage()->SetFloat(m_key, drawn);
        platform::requestRedraw();
    }
}

// ---- Controls ----------------------------------------------------------------------------------

namespace {

// A soft shadow made of a few widening, fainter copies of the panel's shape.
void drawShadow(ImDrawList* list, ImVec2 min, ImVec2 max, float radius, const DialogLook& look) {
    constexpr int kLayers = 10;
    ImVec4 colour = look.shadowColour;
    // The layers overlap under the panel's edge and add up, so each gets a tenth of the alpha and
    // the shadow fades outwards.
    colour.w /= kLayers;
    const ImU32 layer = u32(colour);
    for (int i = kLayers; i >= 1; --i) {
        // With a blur of 40 the outermost layer spreads by 20 and the innermost by 2.
        const float spread = look.shadowBlur * 0.5f * static_cast<float>(i) / kLayers;
        list->AddRectFilled(
            ImVec2(min.x + look.shadowOffset.x - spread, min.y + look.shadowOffset.y - spread),
            ImVec2(max.x + look.shadowOffset.x + spread, max.y + look.shadowOffset.y + spread),
            layer, radius + spread);
    }
}

// Whether a popup of the current one (a select's or combobox's list) is open above it.
bool popupAbove() {
    const ImGuiContext& g = *GImGui;
    // The first stack holds the open popups and the second those being drawn at this moment. The
    // comparison therefore makes sense only between a popup's begin and end.
    return g.OpenPopupStack.Size > g.BeginPopupStack.Size;
}

bool escapePressed() {
    // The false turns key repeat off, so holding the key closes one thing and not a whole series.
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

} // namespace

// The object spans the dialog's content: the constructor begins the window, the caller draws while
// it is alive, and the destructor paints the panel and ends the window. `open` is held by
// reference, so the caller's flag must outlive the object.
Dialog::Dialog(const char* name, bool& open, const DialogLook& look) : m_open(open), m_look(look) {
    ImGuiContext& g = *GImGui;
    if (!m_open) {
        // The flag was cleared elsewhere (a button, a reset): close the toolkit's dialog too.
        const ImGuiID id = ImGui::GetID(name);
        for (int i = 0; i < g.OpenPopupStack.Size; ++i)
            if (g.OpenPopupStack[i].PopupId == id) {
                // Closes this dialog along with popups open above it; the false leaves the focus
                // where it is.
                ImGui::ClosePopupToLevel(i, false);
                break;
            }
        return;
    }
    // Opened only when it is not open yet, so the call is not repeated on each frame.
    if (!ImGui::IsPopupOpen(name))
        ImGui::OpenPopup(name);
    // The toolkit draws its own backdrop behind the dialog at the end of the frame.
    ImGui::GetStyle().Colors[ImGuiCol_ModalWindowDimBg] = look.backdrop;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // Equal minimum and maximum fix the width. The height is fixed in the same way when the look
    // gives one, and otherwise follows the content.
    ImGui::SetNextWindowSizeConstraints(
        ImVec2(look.width, look.height > 0 ? look.height : 0),
        ImVec2(look.width, look.height > 0 ? look.height : FLT_MAX));
    // The window takes these up as it begins, so they are popped right after and do not reach the
    // content.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(look.padding, look.padding));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, look.radius);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    m_shown =
        ImGui::BeginPopupModal(name, nullptr,
                               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoBackground);
    ImGui::PopStyleVar(3);
    if (!m_shown)
        return;
    // Decided before the content: a list of the dialog open above it takes this click or key.
    if (!popupAbove()) {
        // A click in the dialog or in one of its child areas is inside; the second flag keeps that
        // true while an item of the dialog is being held.
        const bool outside =
            ImGui::IsMouseClicked(0) &&
            !ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows |
                                    ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
        if (outside || escapePressed())
            m_open = false;
    }
    if (!m_open) {
        // The window has already begun, so it must be ended here. Clearing m_shown keeps the
        // destructor from ending it again.
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        m_shown = false;
        return;
    }
    // The content goes to channel 1 and is drawn first. The panel follows in channel 0, because
    // its height may be known only once the content has been laid out.
    m_splitter.Split(ImGui::GetWindowDrawList(), 2);
    m_splitter.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
    // Stays in force for the content; the destructor pops it.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                        ImVec2(ImGui::GetStyle().ItemSpacing.x, look.gap));
}

Dialog::~Dialog() {
    if (!m_shown)
        return;
    // Undoes the item spacing pushed at the end of the constructor.
    ImGui::PopStyleVar();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList* list = window->DrawList;
    const ImVec2 min = window->Pos;
    // Without a fixed height the panel reaches to the lowest point of the content plus the
    // padding, so it fits in the same frame in which the content changed.
    const ImVec2 max(min.x + m_look.width, m_look.height > 0
                                               ? min.y + m_look.height
                                               : window->DC.CursorMaxPos.y + m_look.padding);
    m_splitter.SetCurrentChannel(list, 0);
    // The shadow lies outside the window and would be cut off by the window's own clip rectangle.
    list->PushClipRectFullScreen();
    if (m_look.shadow)
        drawShadow(list, min, max, m_look.radius, m_look);
    list->AddRectFilled(min, max, u32(m_look.panel), m_look.radius);
    list->PopClipRect();
    // Puts channel 0 before channel 1, so the panel ends up beneath the content drawn earlier.
    m_splitter.Merge(list);
    // The content may have cleared the flag, for instance through a button; the popup has to be
    // closed while it is still the current one.
    if (!m_open)
        ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// Edits `text` in place and returns whether it changed in this frame. The label is not drawn; it
// only gives the field its identity.
bool textInput(std::string_view label, std::string& text, std::string_view placeholder,
               float width) {
    constexpr float kHeight = 36, kPadX = 10;
    const Theme& theme = installedTheme();
    if (width <= 0)
        width = ImGui::GetContentRegionAvail().x;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + kHeight));
    ImDrawList* list = ImGui::GetWindowDrawList();
    const FontUse f = inputFont(14);
    ImGui::PushID(label.data(), label.data() + label.size());
    ImGui::SetCursorScreenPos(ImVec2(pos.x + kPadX, pos.y));
    ImGui::PushFont(f.font);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
    // Computed after PushFont so that the pushed font counts. A font of 14 in a frame of 36 gets a
    // padding of 11 above and below.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(0, std::max(0.0f, (kHeight - ImGui::GetFontSize()) / 2)));
    ImGui::SetNextItemWidth(std::max(1.0f, width - kPadX * 2));
    const std::string hint(placeholder);
    const bool changed = ImGui::InputTextWithHint("##input", hint.c_str(), &text);
    // Asked at once, because the ItemAdd further down makes the whole frame the last item.
    const bool active = ImGui::IsItemActive();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    ImGui::PopFont();
    ImGui::PopID();
    // Drawn after the field, since its colour depends on whether the field is being edited.
    list->AddRect(bb.Min, bb.Max, u32(active ? theme.accent : theme.border), 8, 0, 1);
    ImGui::SetCursorScreenPos(pos);
    ImGui::ItemSize(bb.GetSize());
    ImGui::ItemAdd(bb, 0);
    return changed;
}

// Returns indices into `entries`, with those that begin with the typed text ahead of those that
// merely contain it, each part in its original order. Typing "ct" over "PCT", "CT", "MR", "ctdi"
// gives 1, 3, 0.
std::vector<std::size_t> comboEntries(std::string_view typed,
                                      const std::vector<std::string>& entries) {
    std::u32string q = decodeUtf8(typed);
    std::size_t b = 0, e = q.size();
    while (b < e && isUnicodeSpace(q[b]))
        ++b;
    while (e > b && isUnicodeSpace(q[e - 1]))
        --e;
    q = lowered(q.substr(b, e - b));
    std::vector<std::size_t> first, then;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::u32string entry = lowered(decodeUtf8(entries[i]));
        // An empty search text is found at position 0 in every entry, so nothing typed yields the
        // whole list in its own order.
        const std::size_t at = entry.find(q);
        if (at == 0)
            first.push_back(i);
        else if (at != std::u32string::npos)
            then.push_back(i);
    }
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

namespace {

// The select and the combobox: a frame that shows the bound text and opens a list below it.
bool choiceBox(std::string_view label, std::string& bound, const std::vector<std::string>& entries,
               float width, bool searchable) {
    constexpr float kHeight = 36, kPadX = 12, kChevron = 8, kMaxRows = 8;
    const Theme& theme = installedTheme();
    if (width <= 0)
        width = ImGui::GetContentRegionAvail().x;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID id = idOf(window, label);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + kHeight));
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, id))
        return false;
    bool hovered = false, held = false;
    const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);

    // Makes the box's own ID the seed for what follows, so the popup names below can be the same
    // in every box.
    ImGui::PushOverrideID(id);
    // Read before the popup is opened, so the border takes the accent colour one frame after the
    // press.
    const bool open = ImGui::IsPopupOpen("##entries");
    ImDrawList* list = window->DrawList;
    list->AddRectFilled(bb.Min, bb.Max, u32(hovered ? theme.surfaceHovered : hex("#ffffff")), 8);
    list->AddRect(bb.Min, bb.Max, u32(open ? theme.accent : theme.border), 8, 0, 1);
    const TextStyle text{14, theme.text, 0, false};
    const float textHeight = measureText(text, bound).y;
    // A long value is cut off 26 before the right edge and does not run under the arrow.
    list->PushClipRect(bb.Min, ImVec2(bb.Max.x - kPadX - kChevron - 6, bb.Max.y), true);
    drawText(list, ImVec2(bb.Min.x + kPadX, bb.Min.y + (kHeight - textHeight) / 2), text, bound);
    list->PopClipRect();
    const ImVec2 c(bb.Max.x - kPadX - kChevron / 2, bb.Min.y + kHeight / 2);
    const ImVec2 chevron[] = {ImVec2(c.x - kChevron / 2, c.y - 2), ImVec2(c.x, c.y + 2),
                              ImVec2(c.x + kChevron / 2, c.y - 2)};
    list->AddPolyline(chevron, 3, u32(mutedColor), 0, 1.6f);
    // A press while the list is already open does not open it a second time.
    if (pressed && !open)
        ImGui::OpenPopup("##entries");

    bool chosen = false;
    ImGui::SetNextWindowPos(ImVec2(bb.Min.x, bb.Max.y + 4));
    // The list is exactly as wide as the box and as high as its content needs.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 8);
    const bool listOpen =
        ImGui::BeginPopup("##entries", ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                           ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar(3);
    if (listOpen) {
        const FontUse f = inputFont(14);
        ImGui::PushFont(f.font);
        std::string typed; // while the field is active the toolkit writes its text here
        bool enter = false;
        if (searchable) {
            // Only in the frame in which the list appears, so the user can type at once and the
            // focus is not taken back later.
            if (ImGui::IsWindowAppearing())
                ImGui::SetKeyboardFocusHere();
            ImGui::SetNextItemWidth(width - 12);
            ImGui::PushStyleColor(ImGuiCol_FrameBg, theme.surfaceHovered);
            ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
            // With this flag the call returns true on Enter and not on each edit.
            enter = ImGui::InputText("##typed", &typed, ImGuiInputTextFlags_EnterReturnsTrue);
            ImGui::PopStyleVar(2);
            ImGui::PopStyleColor();
        }
        std::vector<std::size_t> shown;
        if (searchable) {
            shown = comboEntries(typed, entries);
        } else {
            for (std::size_t i = 0; i < entries.size(); ++i)
                shown.push_back(i);
        }
        const float row = ImGui::GetTextLineHeightWithSpacing();
        // Between one and eight rows are visible. With no match the area keeps the height of one
        // row, and with 20 matches it shows 8 and scrolls.
        const float rows = std::min(static_cast<float>(shown.size()), kMaxRows);
        ImGui::BeginChild("##list", ImVec2(width - 12, std::max(rows, 1.0f) * row));
        // Only the rows in view are submitted, which keeps long lists cheap. It relies on all rows
        // having the height `row`.
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(shown.size()), row);
        while (clipper.Step())
            for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k) {
                const std::string& entry = entries[shown[static_cast<std::size_t>(k)]];
                // The row number in the ID lets two entries with the same text be told apart.
                ImGui::PushID(k);
                // Chosen on the press: the search field's text still holds in that frame.
                if (ImGui::Selectable(entry.c_str(), entry == bound,
                                      ImGuiSelectableFlags_SelectOnClick)) {
                    bound = entry;
                    chosen = true;
                }
                ImGui::PopID();
            }
        ImGui::EndChild();
        // Enter takes the best match, the first row. With no match it does nothing and the list
        // stays open.
        if (enter && !shown.empty()) {
            bound = entries[shown.front()];
            chosen = true;
        }
        ImGui::PopFont();
        if (chosen || escapePressed())
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::PopID();
    return chosen;
}

} // namespace

// `bound` may hold a text that is not among the options; it is shown as it is, and no row is
// highlighted.
bool selectBox(std::string_view label, std::string& bound, const std::vector<std::string>& options,
               float width) {
    return choiceBox(label, bound, options, width, false);
}

// What is typed only filters the list. `bound` changes to one of the entries and never to the
// typed text itself.
bool comboBox(std::string_view label, std::string& bound, const std::vector<std::string>& entries,
              float width) {
    return choiceBox(label, bound, entries, width, true);
}

bool switchToggle(std::string_view label, bool& on, bool disabled) {
    constexpr float kWidth = 36, kHeight = 20, kKnob = 8;
    const Theme& theme = installedTheme();
    ImGui::BeginDisabled(disabled);
    // Disabled here or by a container: the toolkit still activates an item asked for by its ID.
    const bool inert = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID id = idOf(window, label);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect bb(pos, ImVec2(pos.x + kWidth, pos.y + kHeight));
    ImGui::ItemSize(bb.GetSize());
    bool flipped = false;
    if (ImGui::ItemAdd(bb, id)) {
        bool hovered = false, held = false;
        if (ImGui::ButtonBehavior(bb, id, &hovered, &held) && !inert) {
            // Flipped before the drawing below, so the new state is visible in the same frame.
            on = !on;
            flipped = true;
        }
        ImDrawList* list = window->DrawList;
        list->AddRectFilled(bb.Min, bb.Max,
                            u32(on ? (hovered ? theme.accentHovered : theme.accent)
                                   : (hovered ? hex("#c9d0da") : hex("#d5dae2"))),
                            kHeight / 2);
        // The knob's centre lies half the height, 10, from the end. With a radius of 8 that leaves
        // a rim of 2 around it.
        const float x = on ? bb.Max.x - kHeight / 2 : bb.Min.x + kHeight / 2;
        list->AddCircleFilled(ImVec2(x, bb.Min.y + kHeight / 2), kKnob, u32(hex("#ffffff")));
    }
    ImGui::EndDisabled();
    return flipped;
}

void fieldLabel(std::string_view label) {
    textItem({13, inkColor, 0, false}, label);
}

void fieldDescription(std::string_view text) {
    // An empty description takes up no space, not even a blank line.
    if (!text.empty())
        textItem({12, mutedColor, 0, false}, text, ImGui::GetContentRegionAvail().x);
}

} // namespace tagwright
