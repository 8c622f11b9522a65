// The JPEG 2000 first-frame path: the image is checked, the frame located, and a per-platform
// hook decodes it: on OpenJPEG (compressed_jpeg2000_openjpeg.cpp), or, in builds without it, a
// hook that refuses every frame (compressed_jpeg2000_other.cpp).
#pragma once

#include "compressed.hpp"
#include "dicomcore/result.hpp"
#include "document.hpp"

#include <cstdint>
#include <span>
#include <string>

class DcmItem;

namespace tagwright::dicomcore {

// The image structure handed to the hook, each number the unsigned 16-bit value of the file.
struct jpeg2000Layout {
    int Rows = 0;
    int Columns = 0;
    int SamplesPerPixel = 0;
    int BitsAllocated = 0;
    int BitsStored = 0;
    int HighBit = 0;
    int PixelRepresentation = 0;
    std::string PhotometricInterpretation;
};

// One sample per pixel, MONOCHROME1 or MONOCHROME2, a preview size and a plain bit layout.
Result<jpeg2000Layout> jpeg2000DocumentLayout(const document* doc);

Result<FileBytes> firstJPEG2000Frame(ByteView basicOffsetTable, std::span<const ByteView> fragments,
                                     DcmItem& metadata, std::int64_t frames,
                                     const locatorLimits& limits);

Result<document> decodedJPEG2000PreviewDocument(const document& doc, const jpeg2000Decoder& hook);

// The per-platform hook. Given the encoded first frame (at most 128 MiB) and a layout checked
// as above, it answers exactly Rows x Columns x BitsAllocated / 8 bytes of native pixel data
// (row-major, 16-bit samples little-endian, bits placed as the layout says) or one sentence.
Result<FileBytes> decodeJPEG2000Frame(ByteView frame, const jpeg2000Layout& layout);

} // namespace tagwright::dicomcore
