// Any bytes as a JPEG 2000 first frame with a valid layout: the hook answers exactly
// Rows x Columns x BitsAllocated / 8 bytes whose samples hold no bit outside BitsStored below
// HighBit, or one of its own sentences (all name JPEG 2000, none is the decoder's); never a
// crash, a hang or unbounded memory.
#include "compressed_jpeg2000.hpp"
#include "image.hpp"

#include <cstdlib>
#include <string>

using namespace tagwright::dicomcore;

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 7;
    if (size < kHeader)
        return 0;
    // Byte 0: BitsAllocated 16 (bit 0), signed (bit 1), size from bytes 3 to 6 rather than from
    // the codestream's SIZ (bit 2), MONOCHROME1 (bit 3); bytes 1 and 2 choose BitsStored and
    // HighBit among the valid ones.
    const std::uint8_t flags = data[0];
    jpeg2000Layout layout;
    layout.SamplesPerPixel = 1;
    layout.BitsAllocated = (flags & 1) ? 16 : 8;
    layout.BitsStored = 1 + data[1] % layout.BitsAllocated;
    layout.HighBit =
        layout.BitsStored - 1 + data[2] % (layout.BitsAllocated - layout.BitsStored + 1);
    layout.PixelRepresentation = (flags & 2) ? 1 : 0;
    layout.PhotometricInterpretation = (flags & 8) ? "MONOCHROME1" : "MONOCHROME2";
    layout.Rows = 1 + (data[3] | data[4] << 8) % 8192;
    layout.Columns = 1 + (data[5] | data[6] << 8) % 8192;
    const ByteView frame(data + kHeader, size - kHeader);
    if (!(flags & 4) && frame.size() >= 24 && frame[0] == 0xFF && frame[1] == 0x4F) {
        const std::uint32_t x = be32(&frame[8]), y = be32(&frame[12]);
        const std::uint32_t x0 = be32(&frame[16]), y0 = be32(&frame[20]);
        if (x > x0 && y > y0 && previewSizeFits(y - y0, x - x0)) {
            layout.Rows = static_cast<int>(y - y0);
            layout.Columns = static_cast<int>(x - x0);
        }
    }
    if (!previewSizeFits(static_cast<std::uint32_t>(layout.Rows),
                         static_cast<std::uint32_t>(layout.Columns)))
        layout.Rows = 1 + layout.Rows % 2048;

    const auto pixels = decodeJPEG2000Frame(frame, layout);
    if (!pixels) {
        if (pixels.error().message.find("JPEG 2000 ") == std::string::npos)
            std::abort();
        return 0;
    }
    const std::size_t width = static_cast<std::size_t>(layout.BitsAllocated / 8);
    const std::size_t count =
        static_cast<std::size_t>(layout.Rows) * static_cast<std::size_t>(layout.Columns);
    if (pixels->size() != count * width)
        std::abort();
    const unsigned field = ((1u << layout.BitsStored) - 1)
                           << (layout.HighBit + 1 - layout.BitsStored);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned sample = width == 2 ? loadU16(*pixels, 2 * i) : (*pixels)[i];
        if ((sample & ~field) != 0)
            std::abort();
    }
    return 0;
}
