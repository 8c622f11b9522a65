#include "fonts.hpp"

#include "gl_prototypes.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <imgui_internal.h>
#include <thread>

namespace tagwright::platform {

namespace {

const FontLibrary* g_active = nullptr;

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

} // namespace

FontLibrary::FontLibrary() = default;
FontLibrary::~FontLibrary() = default;

std::optional<std::string> FontLibrary::build(const FontPlan& plan) {
    m_textAtlas = std::make_unique<ImFontAtlas>();
    // Probe the file once so a missing font is a clear error, not a toolkit assertion.
    if (std::FILE* f = std::fopen(plan.file.c_str(), "rb"))
        std::fclose(f);
    else
        return "font file " + plan.file + " cannot be opened";

    m_ranges.push_back(mergedRanges({kWesternRanges, plan.textGlyphs.data()}));
    m_ranges.push_back(mergedRanges(
        {kWesternRanges, plan.textGlyphs.data(), m_textAtlas->GetGlyphRangesChineseFull()}));
    const ImWchar* textRanges = m_ranges[0].data();
    const ImWchar* fullRanges = m_ranges[1].data();

    ImFontConfig textConfig;
    textConfig.OversampleH = 2;
    textConfig.OversampleV = 1;
    for (float size : plan.textSizes) {
        ImFont* font =
            m_textAtlas->AddFontFromFileTTF(plan.file.c_str(), size, &textConfig, textRanges);
        if (!font)
            return "font file " + plan.file + " cannot be read";
        m_text.emplace_back(size, font);
        if (size == plan.defaultSize)
            m_default = font;
    }
    if (plan.monoFace >= 0) {
        ImFontConfig monoConfig = textConfig;
        monoConfig.FontNo = plan.monoFace;
        for (float size : plan.monoSizes) {
            ImFont* font = m_textAtlas->AddFontFromFileTTF(plan.file.c_str(), size, &monoConfig,
                                                           kWesternRanges);
            if (!font)
                return "font file " + plan.file + " cannot be read";
            m_mono.emplace_back(size, font);
        }
    }
    ImFontConfig fullConfig;
    fullConfig.OversampleH = 1;
    fullConfig.OversampleV = 1;
    fullConfig.PixelSnapH = true;
    for (float size : plan.fullSizes) {
        auto atlas = std::make_unique<ImFontAtlas>();
        atlas->Flags |= ImFontAtlasFlags_NoMouseCursors;
        ImFont* font = atlas->AddFontFromFileTTF(plan.file.c_str(), size, &fullConfig, fullRanges);
        if (!font)
            return "font file " + plan.file + " cannot be read";
        m_full.emplace_back(size, font);
        m_fullAtlases.push_back(std::move(atlas));
    }

    // Rasterising twenty thousand glyphs takes a while per size: build the atlases side by
    // side. No UI context exists yet, so the toolkit's allocation counters are not shared.
    std::vector<ImFontAtlas*> atlases{m_textAtlas.get()};
    for (auto& a : m_fullAtlases)
        atlases.push_back(a.get());
    std::vector<char> built(atlases.size(), 0);
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < atlases.size(); ++i)
            workers.emplace_back([&, i] { built[i] = atlases[i]->Build() ? 1 : 0; });
    }
    for (char ok : built)
        if (!ok)
            return "the font atlas could not be built from " + plan.file;
    if (!m_default && !m_text.empty())
        m_default = m_text.front().second;
    return std::nullopt;
}

void FontLibrary::uploadFullAtlases() {
    for (auto& atlas : m_fullAtlases) {
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
        // The renderer multiplies vertex colour by the texel: white with the glyph as alpha.
        const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
        glBindTexture(GL_TEXTURE_2D, 0);
        atlas->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture)));
        atlas->ClearTexData();
        m_textures.push_back(texture);
    }
}

void FontLibrary::releaseFullAtlases() {
    if (!m_textures.empty())
        glDeleteTextures(static_cast<GLsizei>(m_textures.size()), m_textures.data());
    m_textures.clear();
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
