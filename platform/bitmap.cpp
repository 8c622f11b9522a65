#include "bitmap.hpp"

#include "gl_prototypes.h"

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
std::vector<ImTextureID> g_dropped;

class OpenGlTextures final : public TextureMaker {
public:
    ImTextureID create(const RgbaImage& image) override {
        GLint largest = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
        if (image.width <= 0 || image.height <= 0 || image.width > largest ||
            image.height > largest ||
            image.pixels.size() !=
                static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
            return nullptr;
        while (glGetError() != GL_NO_ERROR) {
        }
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, image.pixels.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        if (glGetError() != GL_NO_ERROR) { // out of memory on the renderer's side
            glDeleteTextures(1, &texture);
            return nullptr;
        }
        return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture));
    }

    void destroy(ImTextureID texture) override {
        const auto name = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(texture));
        glDeleteTextures(1, &name);
    }
};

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
        for (ImTextureID texture : g_dropped)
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

ImTextureID Bitmap::texture() const {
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

TextureMaker& openGlTextures() {
    static OpenGlTextures maker;
    return maker;
}

} // namespace tagwright::platform
