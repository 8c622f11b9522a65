// The shell's texture maker: pictures become OpenGL textures of the window's context.
#include "bitmap.hpp"
#include "gl_prototypes.h"

#include <cstdint>

namespace tagwright::platform {

namespace {

// The handle is the GL texture name itself cast to a pointer, so the class keeps no state; both
// methods need the window's context to be current.
class OpenGlTextures final : public TextureMaker {
public:
    TextureId create(const RgbaImage& image) override {
        GLint largest = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
        // glTexImage2D gets a bare pointer and no length, so the buffer must match exactly: a 2 by
        // 3 picture needs 24 bytes.
        if (image.width <= 0 || image.height <= 0 || image.width > largest ||
            image.height > largest ||
            image.pixels.size() !=
                static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
            return nullptr;
        // Clears errors left by earlier GL calls, so that the check after the upload answers for
        // this texture alone.
        while (glGetError() != GL_NO_ERROR) {
        }
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        // Only level 0 is uploaded; the default minifying filter wants mipmaps and would leave the
        // texture incomplete.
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
        return reinterpret_cast<TextureId>(static_cast<std::intptr_t>(texture));
    }

    // A null handle becomes name 0, which glDeleteTextures ignores.
    void destroy(TextureId texture) override {
        const auto name = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(texture));
        glDeleteTextures(1, &name);
    }
};

} // namespace

TextureMaker& openGlTextures() {
    static OpenGlTextures maker;
    return maker;
}

} // namespace tagwright::platform
