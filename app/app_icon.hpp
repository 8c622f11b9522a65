// The application icon, a 1024 x 1024 PNG held inside the program. The same bytes are the
// window's icon and, decoded once before main, the picture of the sidebar brand and the
// single-file viewer.
#pragma once

#include "bitmap.hpp"
#include "image_file.hpp"

#include <cstdint>
#include <span>

namespace tagwright {

std::span<const std::uint8_t> appIcon();
// Decoded before main; the process stops with "embedded application icon is invalid" when the
// bytes do not decode.
const platform::RgbaImage& appIconImage();
// The icon as a picture the UI toolkit draws (the sidebar brand, the single-file viewer), made on
// first use and kept for the life of the process.
const platform::Bitmap& appIconBitmap();

} // namespace tagwright
