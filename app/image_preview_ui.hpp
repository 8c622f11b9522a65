// The first frame of a DICOM file as a quick look beside its tags: the image panel. The reader
// and the loading of the selected file's image are the core's (core/image_reader.hpp).
#pragma once

#include "controls.hpp"
#include "core/image_reader.hpp"

#include <string_view>

namespace tagwright {

// Where a picture of `width` x `height` stands inside `box`: as large as fits with its aspect
// ratio kept, centred.
ElementRect fittedPicture(int width, int height, ElementRect box);
// Draws the bitmap fitted inside `box`; a picture that fills the box takes `rounding` at its
// corners.
void drawFittedBitmap(ImDrawList* list, const Bitmap& bitmap, ElementRect box, float rounding);

// One image panel at the cursor, `width` wide (0: the rest of the line) and `height` high (0: the
// rest of the container): the bitmap fitted inside and centred, or the state's text.
ElementRect dicomImageView(const imagePreviewState& state, std::string_view name, float height,
                           float width = 0);

} // namespace tagwright
