// Pictures the UI toolkit can draw. The pixels are made anywhere (a background task converts an
// engine image); the texture the renderer draws is made from them on the UI thread, where the
// renderer's context is current, and freed there again once the picture is dropped. Nothing here
// names the toolkit, so the workspace's state can hold pictures and still build without it.
#pragma once

#include "image_file.hpp"

#include <cstdint>

namespace tagwright::platform {

// A texture as the renderer names it and the toolkit draws it: the toolkit's TextureId, which
// is an opaque pointer in this build (the views check that the two agree).
using TextureId = void*;

// Makes and frees the renderer's textures; called on the UI thread only. The shell installs its
// OpenGL one while its window exists; tests install a fake.
class TextureMaker {
public:
    virtual ~TextureMaker() = default;
    // A texture of `image`, or null when none can be made.
    virtual TextureId create(const RgbaImage& image) = 0;
    virtual void destroy(TextureId texture) = 0;
};

// Makes `maker` the one that textures come from; null removes it. Textures of the maker before
// are forgotten, not freed: a renderer that goes away takes its textures with it.
void installTextureMaker(TextureMaker* maker);

// Frees the textures of the bitmaps dropped since the last call. The shell calls it on the UI
// thread at the start of every frame, when no draw list refers to them any more.
void freeDroppedTextures();

class Bitmap {
public:
    explicit Bitmap(RgbaImage image);
    // May run on any thread: the texture is handed to the next `freeDroppedTextures`.
    ~Bitmap();
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }

    // UI thread. The picture's texture, made on the first call; the pixels are released once
    // they are on the renderer's side. Null when no maker is installed or it made none.
    TextureId texture() const;

private:
    int m_width;
    int m_height;
    mutable RgbaImage m_image;
    mutable TextureId m_texture = nullptr;
    mutable std::uint64_t m_maker = 0; // the installation the texture belongs to
};

// The OpenGL texture maker of the shell's window; its context must be current when it is used.
// Part of the shell (gl_textures.cpp), not of the toolkit-free pictures above.
TextureMaker& openGlTextures();

} // namespace tagwright::platform
