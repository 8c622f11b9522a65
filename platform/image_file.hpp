// PNG decoding and encoding for the window (icon, capture) and writing a file whole, so a
// reader never sees half of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tagwright::platform {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // row-major from the top-left, 4 bytes per pixel
};

std::optional<RgbaImage> decodePng(std::span<const std::uint8_t> png);
std::vector<std::uint8_t> encodePng(const RgbaImage& image);

// A smaller copy by averaging boxes of pixels (for icon sizes); `size` is the new side length.
RgbaImage scaledSquare(const RgbaImage& image, int size);

// Writes `bytes` to a new file beside `path` with permission `mode`, flushes it and renames it
// over `path` (an existing file is replaced, a failure leaves it as it was). Answers the error
// text, or none.
std::optional<std::string> writeFileReplacing(const std::string& path,
                                              std::span<const std::uint8_t> bytes, mode_t mode);

} // namespace tagwright::platform
