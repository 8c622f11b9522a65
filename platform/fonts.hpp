// Fonts of the UI toolkit. The program's own texts need a few hundred glyphs at many sizes;
// DICOM values, paths and names can hold any CJK character, so a few value sizes carry the full
// CJK range, each in an atlas of its own. Text that a small font lacks is drawn with the nearest
// full font. Characters above U+FFFF cannot be drawn: the toolkit's glyph index is 16 bits wide.
//
// Every font knows every glyph of its ranges from the start (so text is measured and laid out
// exactly), but only ASCII and the program's own characters are rasterised before the first
// frame; any other glyph is rasterised into its atlas the first time a frame draws it, the very
// bitmap the toolkit would have made, and the atlases stay on the GPU as one channel only.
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
    // Rasterised before the first frame beside ASCII, where a font knows them (ranges as pairs,
    // zero-terminated; none when empty); any other glyph is rasterised when first shown.
    std::vector<ImWchar> earlyGlyphs;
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
    // The atlas of the text fonts, to hand to the UI context.
    ImFontAtlas* textAtlas();
    ImFont* defaultFont() const { return m_default; }
    // GL, once the renderer backend is set up: uploads every atlas as one channel in place of
    // the backend's own upload of the text atlas, and frees the pixel copies. Releases them again.
    void uploadAtlases();
    void releaseAtlases();
    // GL, on the UI thread between rendering a frame into draw lists and drawing them:
    // rasterises the glyphs that this frame shows for the first time and points the frame's
    // vertices at them.
    void makeShownGlyphs(ImDrawData* frame);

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
    struct FontFile;
    struct Atlas;

    std::unique_ptr<FontFile> m_file;
    std::vector<std::vector<ImWchar>> m_ranges;    // the fonts' ranges point into them
    std::vector<std::unique_ptr<Atlas>> m_atlases; // the text atlas first
    std::vector<std::pair<float, ImFont*>> m_text;
    std::vector<std::pair<float, ImFont*>> m_full;
    std::vector<std::pair<float, ImFont*>> m_mono;
    ImFont* m_default = nullptr;
};

// The library the running shell drew its fonts from; none in headless use, where the
// toolkit's own default font serves.
void setActiveFonts(const FontLibrary* fonts);
const FontLibrary* activeFonts();

// Whether `font` has a glyph for every character of `text`.
bool fontCovers(const ImFont& font, std::string_view text);

} // namespace tagwright::platform
