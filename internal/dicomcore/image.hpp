// First-frame preview images: the monochrome renderer and the operation that reads a file,
// decodes a compressed first frame and renders it. A quick look, not a diagnostic viewer:
// whatever it does not support is refused with one sentence.
#pragma once

#include "dicomcore/records.hpp"
#include "dicomcore/result.hpp"
#include "document.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tagwright::dicomcore {

constexpr Tag kSamplesPerPixelTag = 0x00280002u;
constexpr Tag kPhotometricInterpretationTag = 0x00280004u;
constexpr Tag kPlanarConfigurationTag = 0x00280006u;
constexpr Tag kNumberOfFramesTag = 0x00280008u;
constexpr Tag kRowsTag = 0x00280010u;
constexpr Tag kColumnsTag = 0x00280011u;
constexpr Tag kBitsAllocatedTag = 0x00280100u;
constexpr Tag kBitsStoredTag = 0x00280101u;
constexpr Tag kHighBitTag = 0x00280102u;
constexpr Tag kPixelRepresentationTag = 0x00280103u;
constexpr Tag kExtendedOffsetTableTag = 0x7FE00001u;
constexpr Tag kExtendedOffsetTableLengthsTag = 0x7FE00002u;

constexpr std::uint32_t kMaxPreviewSide = 8192;
constexpr std::uint64_t kMaxPreviewPixels = 16777216;

// 1..8192 rows and columns and at most 16,777,216 pixels.
constexpr bool previewSizeFits(std::uint32_t rows, std::uint32_t columns) {
    return rows >= 1 && columns >= 1 && rows <= kMaxPreviewSide && columns <= kMaxPreviewSide &&
           static_cast<std::uint64_t>(rows) * columns <= kMaxPreviewPixels;
}

// The image structure both renderers read; every one of these elements must hold exactly two
// bytes, else "缺少有效的图像结构标签".
struct PixelLayout {
    std::uint16_t rows = 0;
    std::uint16_t columns = 0;
    std::uint16_t samplesPerPixel = 0;
    std::uint16_t bitsAllocated = 0;
    std::uint16_t bitsStored = 0;
    std::uint16_t highBit = 0;
    std::uint16_t pixelRepresentation = 0;
};
Result<PixelLayout> pixelLayout(const document& doc);

// The first frame of the file at path, as gray or RGBA. Reads the whole file through the
// structural gate; takes no lock and writes nothing. A fault inside compressed decoding comes
// back as that file's error; the native renderers raise none beyond running out of memory.
Result<PreviewImage> previewImageFile(const std::filesystem::path& path);

// The same for a document already read: a compressed first frame is decoded first.
Result<PreviewImage> previewDocument(const document& doc);

// MONOCHROME1 and MONOCHROME2 native pixel data: modality rescale, pixel padding, a given or
// computed VOI window, inversion and quantisation to 0..255.
Result<PreviewImage> renderMonochrome(const document& doc);

// The first of the backslash-separated numbers of a decimal text; fallback when it is empty.
Result<double> firstDecimal(std::string_view text, double fallback);

// One modality value through the VOI function ("SIGMOID", "LINEAR_EXACT", anything else
// LINEAR), clamped to 0..255 and rounded half away from zero.
std::uint8_t windowValue(std::string_view function, double x, double centre, double width);

} // namespace tagwright::dicomcore
