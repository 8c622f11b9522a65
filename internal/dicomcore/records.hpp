// The engine's public records: what the workspace reads back from it.
#pragma once

#include <cstdint>
#include <vector>

namespace tagwright::dicomcore {

// The first frame of a file as a picture: Width x Height pixels in row-major order from the
// top-left, gray with one byte per pixel (0 black, 255 white) or RGBA with four bytes per pixel
// (red, green, blue, alpha; alpha always 255). At most 8192 per side and 16,777,216 pixels.
enum class PreviewImageKind { Gray, RGBA };

struct PreviewImage {
    PreviewImageKind Kind = PreviewImageKind::Gray;
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Pixels;
};

} // namespace tagwright::dicomcore
