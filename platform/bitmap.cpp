#include "bitmap.hpp"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace tagwright::platform {

namespace {

// Bitmaps are dropped wherever their last owner lets go; the maker is used on the UI thread.
std::mutex g_mutex;
TextureMaker* g_maker = nullptr;
std::uint64_t g_installation = 1; // 0 marks a bitmap that never met a maker
std::vector<TextureId> g_dropped;

} // namespace

void installTextureMaker(TextureMaker* maker) {
    std::lock_guard lock(g_mutex);
    g_maker = maker;
    ++g_installation;
    g_dropped.clear();
}

void freeDroppedTextures() {
    std::lock_guard lock(g_mutex);
    if (g_maker)
        for (TextureId texture : g_dropped)
            g_maker->destroy(texture);
    g_dropped.clear();
}

Bitmap::Bitmap(RgbaImage image)
    : m_width(image.width), m_height(image.height), m_image(std::move(image)) {}

Bitmap::~Bitmap() {
    if (!m_texture)
        return;
    std::lock_guard lock(g_mutex);
    if (m_maker == g_installation)
        g_dropped.push_back(m_texture);
}

TextureId Bitmap::texture() const {
    TextureMaker* maker = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (m_maker != 0) // made (or tried) once: the pixels are gone
            return m_maker == g_installation ? m_texture : nullptr;
        maker = g_maker;
        if (!maker)
            return nullptr;
        m_maker = g_installation;
    }
    // Trying once is enough: a maker that cannot take the picture now will not later, and the
    // pixels (up to 64 MiB) should not stay for another try.
    m_texture = maker->create(m_image);
    m_image = {};
    return m_texture;
}

} // namespace tagwright::platform
