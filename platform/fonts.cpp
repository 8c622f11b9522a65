#include "fonts.hpp"

#include "gl_prototypes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>
#include <malloc.h>
#include <stb_truetype.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tagwright::platform {

namespace {

const FontLibrary* g_active = nullptr;

constexpr ImWchar kAsciiRanges[] = {0x0020, 0x007E, 0};
// Latin, Greek and Cyrillic beside CJK: patient and institution names come in any of them.
constexpr ImWchar kWesternRanges[] = {0x0020, 0x024F, 0x0370, 0x052F, 0x2000, 0x206F, 0};

std::vector<ImWchar> mergedRanges(std::initializer_list<const ImWchar*> lists) {
    ImFontGlyphRangesBuilder builder;
    for (const ImWchar* r : lists)
        builder.AddRanges(r);
    ImVector<ImWchar> out;
    builder.BuildRanges(&out);
    return std::vector<ImWchar>(out.begin(), out.end());
}

ImFont* nearest(const std::vector<std::pair<float, ImFont*>>& fonts, float size) {
    ImFont* best = nullptr;
    float bestDistance = 0;
    for (const auto& [s, f] : fonts) {
        const float d = std::fabs(s - size);
        if (!best || d < bestDistance) {
            best = f;
            bestDistance = d;
        }
    }
    return best;
}

// The characters of both range lists (ranges as pairs, zero-terminated).
std::vector<ImWchar> intersection(const ImWchar* a, const ImWchar* b) {
    ImFontGlyphRangesBuilder inA, both;
    inA.AddRanges(a);
    for (; b[0] && b[1]; b += 2)
        for (unsigned c = b[0]; c <= b[1]; ++c)
            if (inA.GetBit(c))
                both.AddChar(static_cast<ImWchar>(c));
    ImVector<ImWchar> out;
    both.BuildRanges(&out);
    return std::vector<ImWchar>(out.begin(), out.end());
}

// stb_truetype's offset of an oversampled glyph, as its packer applies it.
float oversampleShift(int oversample) {
    return static_cast<float>(-(oversample - 1)) / (2.0f * static_cast<float>(oversample));
}

// A glyph not yet rasterised draws from texture coordinates that nothing else uses (both
// negative). They name the glyph's slot, split in two so that each stays small and exact, and
// they keep their meaning when the toolkit clips a quad, which interpolates between corners.
struct PlaceholderUv {
    float u0, v0, u1, v1;
};

PlaceholderUv placeholderUv(std::size_t slot) {
    const auto lo = static_cast<float>(slot % 1024), hi = static_cast<float>(slot / 1024);
    return {-(4 * lo + 1), -(4 * hi + 1), -(4 * lo + 2), -(4 * hi + 2)};
}

struct Placeholder {
    std::size_t slot = 0;
    float tu = 0, tv = 0; // where between the corners: 0 at the first, 1 at the second
};

std::optional<Placeholder> placeholderAt(ImVec2 uv) {
    if (!(uv.x <= -1 && uv.y <= -1))
        return std::nullopt;
    const float a = -uv.x - 1, b = -uv.y - 1;
    const float lo = std::floor(a / 4), hi = std::floor(b / 4);
    return Placeholder{static_cast<std::size_t>(hi) * 1024 + static_cast<std::size_t>(lo),
                       std::clamp(a - 4 * lo, 0.0f, 1.0f), std::clamp(b - 4 * hi, 0.0f, 1.0f)};
}

float between(float from, float to, float t) {
    return t <= 0 ? from : t >= 1 ? to : from + (to - from) * t;
}

// GL state that making glyphs changes, put back afterwards: it runs between the toolkit's
// rendering of a frame and the backend's drawing of it.
class SavedGlState {
public:
    SavedGlState() {
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &m_texture);
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &m_unpackAlignment);
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &m_unpackRowLength);
        glGetIntegerv(GL_PACK_ALIGNMENT, &m_packAlignment);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
    }
    ~SavedGlState() {
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(m_texture));
        glPixelStorei(GL_UNPACK_ALIGNMENT, m_unpackAlignment);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, m_unpackRowLength);
        glPixelStorei(GL_PACK_ALIGNMENT, m_packAlignment);
    }
    SavedGlState(const SavedGlState&) = delete;
    SavedGlState& operator=(const SavedGlState&) = delete;

private:
    GLint m_texture = 0, m_unpackAlignment = 4, m_unpackRowLength = 0, m_packAlignment = 4;
};

} // namespace

// The font file, mapped read-only: the fonts rasterise from it, before the first frame and
// whenever a glyph is first shown.
struct FontLibrary::FontFile {
    unsigned char* data = nullptr;
    std::size_t size = 0;

    ~FontFile() {
        if (data)
            ::munmap(data, size);
    }
    // The pages are read from the file again when a glyph needs them: the pass over every
    // glyph's metrics at start-up need not keep the whole file resident.
    void releasePages() const { ::madvise(data, size, MADV_DONTNEED); }
};

// One atlas: the toolkit's, with the glyphs rasterised before the first frame at the top of its
// texture, and shelves below them for the glyphs made later.
struct FontLibrary::Atlas {
    struct Source {
        ImFont* font = nullptr;
        ImFontConfig config;             // as the font was built: oversampling, snapping
        const ImWchar* ranges = nullptr; // every glyph the font knows
        stbtt_fontinfo info{};
        float scale = 0;
    };
    struct Slot {
        std::size_t source = 0;
        int glyph = 0; // in the font's glyph list
        bool made = false;
        bool refused = false; // no room for it: not tried again
    };
    struct Shelf {
        int x = 0, y = 0, height = 0;
    };

    ImFontAtlas atlas;
    std::vector<Source> sources;
    std::vector<Slot> slots; // the glyphs known but not rasterised before the first frame
    std::vector<Shelf> shelves;
    int top = 0; // rows taken: the toolkit's glyphs, then the shelves
    GLuint texture = 0;

    ~Atlas() { disown(); }

    // Adds a font that rasterises the glyphs of `made` with the atlas and knows those of `all`.
    void addFont(FontFile& file, float size, ImFontConfig config, const ImWchar* made,
                 const ImWchar* all);
    // The font data is the library's mapping: no font of the toolkit may free it.
    void disown() {
        for (ImFontConfig& c : atlas.ConfigData) {
            c.FontData = nullptr;
            c.FontDataOwnedByAtlas = false;
        }
    }
    // Worker thread: the toolkit's build, then every other glyph of each font's ranges, known
    // by its metrics and drawn from a placeholder.
    bool build();
    void knowGlyphs(std::size_t source);
    // UI thread, GL: rasterises a glyph into the texture; answers false when it finds no room.
    bool make(Slot& slot);
    bool place(int width, int height, int& x, int& y);
    bool enlarge(int rows);
    // The factor by which enlarging the texture moved the rows drawn in this frame so far.
    double moved = 1.0;
};

void FontLibrary::Atlas::addFont(FontFile& file, float size, ImFontConfig config,
                                 const ImWchar* made, const ImWchar* all) {
    // The toolkit copies font data it does not own, once per font: each font is handed the one
    // mapping as its own instead, and disowns it before anything could free it.
    config.FontDataOwnedByAtlas = true;
    Source source;
    source.font =
        atlas.AddFontFromMemoryTTF(file.data, static_cast<int>(file.size), size, &config, made);
    source.config = config;
    source.config.FontData = nullptr;
    source.config.FontDataOwnedByAtlas = false;
    source.config.SizePixels = size;
    source.ranges = all;
    const int offset = stbtt_GetFontOffsetForIndex(file.data, config.FontNo);
    if (source.font && offset >= 0 && stbtt_InitFont(&source.info, file.data, offset))
        source.scale = stbtt_ScaleForPixelHeight(&source.info, size);
    else
        source.font = nullptr;
    sources.push_back(source);
}

bool FontLibrary::Atlas::build() {
    for (const Source& s : sources)
        if (!s.font)
            return false;
    if (!atlas.Build())
        return false;
    top = atlas.TexHeight;
    for (std::size_t i = 0; i < sources.size(); ++i)
        knowGlyphs(i);
    return true;
}

void FontLibrary::Atlas::knowGlyphs(std::size_t index) {
    // The metrics are worked out as the toolkit's build does (stb_truetype's packer, then the
    // font's ascent), so a glyph made later stands exactly where a built one would.
    Source& s = sources[index];
    ImFont& font = *s.font;
    const int oh = s.config.OversampleH, ov = s.config.OversampleV;
    const float recipH = 1.0f / static_cast<float>(oh), recipV = 1.0f / static_cast<float>(ov);
    const float subX = oversampleShift(oh), subY = oversampleShift(ov);
    const float offX = s.config.GlyphOffset.x;
    const float offY = s.config.GlyphOffset.y + IM_ROUND(font.Ascent);
    for (const ImWchar* r = s.ranges; r[0] && r[1]; r += 2)
        for (unsigned c = r[0]; c <= r[1]; ++c) {
            if (font.FindGlyphNoFallback(static_cast<ImWchar>(c)))
                continue; // built with the atlas
            const int glyph = stbtt_FindGlyphIndex(&s.info, static_cast<int>(c));
            if (glyph == 0)
                continue; // not in the file: the toolkit leaves it out too
            int advance = 0, lsb = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            stbtt_GetGlyphHMetrics(&s.info, glyph, &advance, &lsb);
            stbtt_GetGlyphBitmapBoxSubpixel(&s.info, glyph, s.scale * static_cast<float>(oh),
                                            s.scale * static_cast<float>(ov), 0, 0, &x0, &y0, &x1,
                                            &y1);
            const int w = x1 - x0 + oh - 1, h = y1 - y0 + ov - 1;
            const PlaceholderUv uv = placeholderUv(slots.size());
            font.AddGlyph(&s.config, static_cast<ImWchar>(c),
                          static_cast<float>(x0) * recipH + subX + offX,
                          static_cast<float>(y0) * recipV + subY + offY,
                          static_cast<float>(x0 + w) * recipH + subX + offX,
                          static_cast<float>(y0 + h) * recipV + subY + offY, uv.u0, uv.v0, uv.u1,
                          uv.v1, s.scale * static_cast<float>(advance));
            slots.push_back({index, font.Glyphs.Size - 1, false});
        }
    // The toolkit chose the fallback (U+FFFD where the font has it) and the ellipsis among the
    // glyphs it built: they are chosen again among all the font knows, as with all of them built.
    font.FallbackChar = static_cast<ImWchar>(-1);
    font.BuildLookupTable();
    for (const ImWchar c : {static_cast<ImWchar>(0x2026), static_cast<ImWchar>(0x0085)})
        if (font.FindGlyphNoFallback(c)) {
            font.EllipsisChar = c;
            break;
        }
}

bool FontLibrary::Atlas::make(Slot& slot) {
    Source& s = sources[slot.source];
    const int oh = s.config.OversampleH, ov = s.config.OversampleV;
    const int glyph = stbtt_FindGlyphIndex(&s.info, s.font->Glyphs[slot.glyph].Codepoint);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBoxSubpixel(&s.info, glyph, s.scale * static_cast<float>(oh),
                                    s.scale * static_cast<float>(ov), 0, 0, &x0, &y0, &x1, &y1);
    const int w = x1 - x0 + oh - 1, h = y1 - y0 + ov - 1;
    if (w <= 0 || h <= 0)
        return false; // nothing to draw: never shown
    // The bitmap of stb_truetype's packer: the glyph at the oversampled scale, then its box
    // filter over the oversampled columns.
    std::vector<unsigned char> bitmap(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    float subX = 0, subY = 0;
    stbtt_MakeGlyphBitmapSubpixelPrefilter(
        &s.info, bitmap.data(), w, h, w, s.scale * static_cast<float>(oh),
        s.scale * static_cast<float>(ov), 0, 0, oh, ov, &subX, &subY, glyph);
    int x = 0, y = 0;
    if (!place(w, h, x, y)) {
        slot.refused = true;
        return false;
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_RED, GL_UNSIGNED_BYTE, bitmap.data());
    const float iw = 1.0f / static_cast<float>(atlas.TexWidth);
    const float ih = 1.0f / static_cast<float>(atlas.TexHeight);
    ImFontGlyph& g = s.font->Glyphs[slot.glyph];
    g.U0 = static_cast<float>(x) * iw;
    g.V0 = static_cast<float>(y) * ih;
    g.U1 = static_cast<float>(x + w) * iw;
    g.V1 = static_cast<float>(y + h) * ih;
    slot.made = true;
    return true;
}

bool FontLibrary::Atlas::place(int width, int height, int& x, int& y) {
    // Each cell keeps the toolkit's padding above and left of its glyph; neighbours to the
    // right and below bring their own.
    const int pad = atlas.TexGlyphPadding;
    const int cellWidth = width + pad, cellHeight = height + pad;
    if (cellWidth > atlas.TexWidth)
        return false;
    for (Shelf& shelf : shelves)
        if (cellHeight <= shelf.height && shelf.height <= cellHeight + cellHeight / 4 + 2 &&
            shelf.x + cellWidth <= atlas.TexWidth) {
            x = shelf.x + pad;
            y = shelf.y + pad;
            shelf.x += cellWidth;
            return true;
        }
    if (top + cellHeight > atlas.TexHeight && !enlarge(top + cellHeight))
        return false;
    shelves.push_back({cellWidth, top, cellHeight});
    x = pad;
    y = top + pad;
    top += cellHeight;
    return true;
}

bool FontLibrary::Atlas::enlarge(int rows) {
    GLint largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    const int width = atlas.TexWidth, before = atlas.TexHeight;
    const int after = std::min(std::max(rows, before + std::max(before / 2, 256)), largest);
    if (after < rows)
        return false;
    // The texture is given its new size with the rows it held; a GL texture keeps no copy of
    // its own to grow from.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) *
                                      static_cast<std::size_t>(after));
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, after, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
    // Every coordinate into the texture moves: the rows keep their place, the height changes.
    const float ih = 1.0f / static_cast<float>(after);
    auto shifted = [&](float v) {
        const float row = std::round(v * static_cast<float>(before) * 2) / 2; // texel or centre
        return row * ih;
    };
    for (Source& s : sources)
        for (ImFontGlyph& g : s.font->Glyphs)
            if (g.U0 >= 0 && g.V0 >= 0) { // placeholders stay as they are
                g.V0 = shifted(g.V0);
                g.V1 = shifted(g.V1);
            }
    atlas.TexUvWhitePixel.y = shifted(atlas.TexUvWhitePixel.y);
    for (ImVec4& line : atlas.TexUvLines) {
        line.y = shifted(line.y);
        line.w = shifted(line.w);
    }
    atlas.TexHeight = after;
    atlas.TexUvScale.y = ih;
    moved *= static_cast<double>(before) / static_cast<double>(after);
    return true;
}

FontLibrary::FontLibrary() = default;
FontLibrary::~FontLibrary() = default;

ImFontAtlas* FontLibrary::textAtlas() {
    return m_atlases.empty() ? nullptr : &m_atlases.front()->atlas;
}

std::optional<std::string> FontLibrary::build(const FontPlan& plan) {
    const int fd = ::open(plan.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "font file " + plan.file + " cannot be opened";
    struct stat st {};
    auto file = std::make_unique<FontFile>();
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (1 << 30)) {
        file->size = static_cast<std::size_t>(st.st_size);
        void* mapped = ::mmap(nullptr, file->size, PROT_READ, MAP_PRIVATE, fd, 0);
        file->data = mapped == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapped);
    }
    ::close(fd);
    if (!file->data)
        return "font file " + plan.file + " cannot be read";
    m_file = std::move(file);

    auto text = std::make_unique<Atlas>();
    // Textures as high as their glyphs need, not rounded up to a power of two.
    text->atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    // Known: the text fonts hold Western scripts beside the program's own characters, the full
    // fonts CJK too. Rasterised before the first frame: ASCII, unless the plan asks for more; a
    // session shows few of the others, at few of the sizes. (The toolkit rasterises whatever a
    // font is given, so each font gets the early glyphs it knows.)
    const ImWchar none[] = {0};
    const std::vector<ImWchar> early =
        mergedRanges({kAsciiRanges, plan.earlyGlyphs.empty() ? none : plan.earlyGlyphs.data()});
    std::vector<ImWchar> textKnown = mergedRanges({kWesternRanges, plan.textGlyphs.data()});
    std::vector<ImWchar> fullKnown = mergedRanges(
        {kWesternRanges, plan.textGlyphs.data(), text->atlas.GetGlyphRangesChineseFull()});
    m_ranges = {
        intersection(early.data(), textKnown.data()),
        intersection(early.data(), kWesternRanges),
        intersection(early.data(), fullKnown.data()),
        std::move(textKnown),
        std::move(fullKnown),
    };
    const ImWchar* textMade = m_ranges[0].data();
    const ImWchar* monoMade = m_ranges[1].data();
    const ImWchar* fullMade = m_ranges[2].data();
    const ImWchar* textAll = m_ranges[3].data();
    const ImWchar* fullAll = m_ranges[4].data();

    ImFontConfig textConfig;
    textConfig.OversampleH = 2;
    textConfig.OversampleV = 1;
    for (float size : plan.textSizes) {
        text->addFont(*m_file, size, textConfig, textMade, textAll);
        m_text.emplace_back(size, text->sources.back().font);
        if (size == plan.defaultSize)
            m_default = text->sources.back().font;
    }
    if (plan.monoFace >= 0) {
        ImFontConfig monoConfig = textConfig;
        monoConfig.FontNo = plan.monoFace;
        for (float size : plan.monoSizes) {
            text->addFont(*m_file, size, monoConfig, monoMade, kWesternRanges);
            m_mono.emplace_back(size, text->sources.back().font);
        }
    }
    m_atlases.push_back(std::move(text));
    ImFontConfig fullConfig;
    fullConfig.OversampleH = 1;
    fullConfig.OversampleV = 1;
    fullConfig.PixelSnapH = true;
    for (float size : plan.fullSizes) {
        auto full = std::make_unique<Atlas>();
        full->atlas.Flags |= ImFontAtlasFlags_NoMouseCursors | ImFontAtlasFlags_NoPowerOfTwoHeight;
        full->atlas.TexDesiredWidth = 1024; // room for the CJK glyphs shown later
        full->addFont(*m_file, size, fullConfig, fullMade, fullAll);
        m_full.emplace_back(size, full->sources.back().font);
        m_atlases.push_back(std::move(full));
    }

    // The atlases are built side by side. No UI context exists yet, so the toolkit's
    // allocation counters are not shared.
    std::vector<char> built(m_atlases.size(), 0);
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < m_atlases.size(); ++i)
            workers.emplace_back([&, i] { built[i] = m_atlases[i]->build() ? 1 : 0; });
    }
    for (auto& atlas : m_atlases) {
        atlas->disown();
        atlas->atlas.ClearInputData(); // the fonts keep their glyphs
    }
    m_file->releasePages();
    // The build's scratch memory, freed on the worker threads, goes back to the system rather
    // than staying in their idle arenas.
    ::malloc_trim(0);
    for (char ok : built)
        if (!ok)
            return "the font atlas could not be built from " + plan.file;
    if (!m_default && !m_text.empty())
        m_default = m_text.front().second;
    return std::nullopt;
}

void FontLibrary::uploadAtlases() {
    if (m_atlases.empty())
        return;
    // The renderer backend would upload the text atlas at four bytes a texel and keep that copy
    // beside the atlas's own: it makes its objects with a stand-in atlas of the toolkit's small
    // default font instead, and every atlas goes up here as one channel.
    ImGuiIO& io = ImGui::GetIO();
    {
        ImFontAtlas standIn;
        io.Fonts = &standIn;
        ImGui_ImplOpenGL3_CreateDeviceObjects();
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        io.Fonts = textAtlas();
    }
    SavedGlState saved;
    for (auto& a : m_atlases) {
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        a->atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
        glGenTextures(1, &a->texture);
        glBindTexture(GL_TEXTURE_2D, a->texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
        // The renderer multiplies vertex colour by the texel: white with the glyph as alpha,
        // the very texels of the backend's four-channel upload.
        const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
        a->atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(a->texture)));
        a->atlas.ClearTexData();
    }
}

void FontLibrary::releaseAtlases() {
    for (auto& a : m_atlases)
        if (a->texture) {
            glDeleteTextures(1, &a->texture);
            a->texture = 0;
        }
}

void FontLibrary::makeShownGlyphs(ImDrawData* frame) {
    if (!frame || m_atlases.empty() || !m_atlases.front()->texture)
        return;
    // Most frames show no glyph for the first time: one look at the vertices says so.
    std::vector<bool> shows(static_cast<std::size_t>(std::max(frame->CmdListsCount, 0)), false);
    bool any = false;
    for (int i = 0; i < frame->CmdListsCount; ++i)
        for (const ImDrawVert& v : frame->CmdLists[i]->VtxBuffer)
            if (v.uv.x <= -1 && v.uv.y <= -1) {
                shows[static_cast<std::size_t>(i)] = any = true;
                break;
            }
    if (!any)
        return;

    auto atlasOf = [&](ImTextureID id) -> Atlas* {
        for (auto& a : m_atlases)
            if (a->atlas.TexID == id)
                return a.get();
        return nullptr;
    };
    // Calls `visit` once for each vertex of the commands that draw from an atlas.
    auto eachVertex = [&](ImDrawList& list, auto&& visit) {
        std::vector<bool> seen(static_cast<std::size_t>(list.VtxBuffer.Size), false);
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            Atlas* atlas = cmd.UserCallback ? nullptr : atlasOf(cmd.TextureId);
            if (!atlas)
                continue;
            for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                const std::size_t v =
                    cmd.VtxOffset + list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
                if (v < seen.size() && !seen[v]) {
                    seen[v] = true;
                    visit(*atlas, list.VtxBuffer[static_cast<int>(v)]);
                }
            }
        }
    };

    SavedGlState saved;
    for (auto& a : m_atlases)
        a->moved = 1.0;
    for (int i = 0; i < frame->CmdListsCount; ++i)
        if (shows[static_cast<std::size_t>(i)])
            eachVertex(*frame->CmdLists[i], [&](Atlas& atlas, ImDrawVert& v) {
                const auto p = placeholderAt(v.uv);
                if (!p || p->slot >= atlas.slots.size())
                    return;
                if (Atlas::Slot& slot = atlas.slots[p->slot]; !slot.made && !slot.refused)
                    atlas.make(slot);
            });

    // Point the vertices at the glyphs; where a texture grew, every vertex drawn from it moves.
    bool grew = false;
    for (auto& a : m_atlases)
        grew = grew || a->moved != 1.0;
    for (int i = 0; i < frame->CmdListsCount; ++i) {
        if (!grew && !shows[static_cast<std::size_t>(i)])
            continue;
        eachVertex(*frame->CmdLists[i], [&](Atlas& atlas, ImDrawVert& v) {
            const auto p = placeholderAt(v.uv);
            if (!p) {
                if (atlas.moved != 1.0)
                    v.uv.y = static_cast<float>(static_cast<double>(v.uv.y) * atlas.moved);
                return;
            }
            if (p->slot >= atlas.slots.size() || !atlas.slots[p->slot].made) {
                v.col &= ~IM_COL32_A_MASK; // no room for it: drawn as nothing, not as noise
                return;
            }
            const Atlas::Slot& slot = atlas.slots[p->slot];
            const ImFontGlyph& g = atlas.sources[slot.source].font->Glyphs[slot.glyph];
            v.uv = ImVec2(between(g.U0, g.U1, p->tu), between(g.V0, g.V1, p->tv));
        });
    }
}

FontLibrary::Choice FontLibrary::pick(float size, std::string_view text) const {
    ImFont* font = nearest(m_text, size);
    if (font && font->FontSize == size && fontCovers(*font, text))
        return {font, size};
    if (ImFont* full = nearest(m_full, size))
        return {full, size};
    return {font, size};
}

FontLibrary::Choice FontLibrary::pickFull(float size) const {
    if (ImFont* full = nearest(m_full, size))
        return {full, size};
    return {nearest(m_text, size), size};
}

FontLibrary::Choice FontLibrary::pickMono(float size, std::string_view text) const {
    for (const auto& [s, font] : m_mono)
        if (s == size && fontCovers(*font, text))
            return {font, size};
    return pick(size, text);
}

void setActiveFonts(const FontLibrary* fonts) {
    g_active = fonts;
}
const FontLibrary* activeFonts() {
    return g_active;
}

bool fontCovers(const ImFont& font, std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, p, end);
        if (n <= 0)
            return false;
        p += n;
        if (c == '\n' || c == '\r' || c == '\t')
            continue;
        if (c > 0xFFFF || !font.FindGlyphNoFallback(static_cast<ImWchar>(c)))
            return false;
    }
    return true;
}

} // namespace tagwright::platform
