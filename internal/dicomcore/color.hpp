// Colour first frames: RGB and full-range YBR native pixel data as RGBA.
#pragma once

#include "dicomcore/records.hpp"
#include "dicomcore/result.hpp"
#include "document.hpp"

namespace tagwright::dicomcore {

// "RGB" and "YBR_FULL" data, 8 or 16 bits allocated, either planar configuration.
Result<PreviewImage> renderColor(const document& doc);

} // namespace tagwright::dicomcore
