// Fonts of the UI toolkit. The program's own texts need a few hundred glyphs at many sizes;
// DICOM values, paths and names can hold any CJK character, so a few value sizes carry the full
// CJK range, each in an atlas of its own (built in parallel before the first frame and kept on
// the GPU as one channel). Text that a small font lacks is drawn with the nearest full font.
// Characters above U+FFFF cannot be drawn: the toolkit's glyph index is 16 bits wide.
#pragma once

#include <imgui.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright::platform {

struct FontPlan {
    std::string file;
    std::vector<float> textSizes;
    std::vector<ImWchar> textGlyphs; // ranges as pairs, zero-terminated
    std::vector<float> fullSizes;
    float defaultSize = 15;
    // The file's monospaced face (its face number in the collection), Western characters only:
    // tag texts and element paths.
    int monoFace = -1;
    std::vector<float> monoSizes;
};

class FontLibrary {
public:
    FontLibrary();
    ~FontLibrary();
    FontLibrary(const FontLibrary&) = delete;
    FontLibrary& operator=(const FontLibrary&) = delete;

    // Builds every atlas; needs no UI context and no GL. Answers the error text, or none.
    std::optional<std::string> build(const FontPlan& plan);
    // The atlas of the text fonts, to hand to the UI context (its backend uploads it).
    ImFontAtlas* textAtlas() { return m_textAtlas.get(); }
    ImFont* defaultFont() const { return m_default; }
    // GL: uploads the full atlases and frees their pixel copies; releases them again.
    void uploadFullAtlases();
    void releaseFullAtlases();

    struct Choice {
        ImFont* font = nullptr;
        float size = 0;
    };
    // The font to draw `text` at `size`: the text font of that size when it holds every
    // character, else the full font nearest in size.
    Choice pick(float size, std::string_view text) const;
    // The full font nearest in size, for inputs whose text the user types.
    Choice pickFull(float size) const;
    // The monospaced font of `size` when it holds every character of `text`, else `pick`.
    Choice pickMono(float size, std::string_view text) const;

private:
    std::unique_ptr<ImFontAtlas> m_textAtlas;
    std::vector<std::unique_ptr<ImFontAtlas>> m_fullAtlases;
    std::vector<std::pair<float, ImFont*>> m_text;
    std::vector<std::pair<float, ImFont*>> m_full;
    std::vector<std::pair<float, ImFont*>> m_mono;
    std::vector<unsigned> m_textures;
    std::vector<std::vector<ImWchar>> m_ranges; // kept alive: atlases point into them
    ImFont* m_default = nullptr;
};

// The library the running shell drew its fonts from; none in headless use, where the
// toolkit's own default font serves.
void setActiveFonts(const FontLibrary* fonts);
const FontLibrary* activeFonts();

// Whether `font` has a glyph for every character of `text`.
bool fontCovers(const ImFont& font, std::string_view text);

} // namespace tagwright::platform
