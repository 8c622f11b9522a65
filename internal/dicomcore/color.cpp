#include "color.hpp"

#include "image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace tagwright::dicomcore {
namespace {

std::uint8_t clampToByte(double v) {
    if (!(v > 0))
        return 0;
    if (v >= 255)
        return 255;
    return static_cast<std::uint8_t>(std::round(v));
}

// The JFIF full-range equations, one table per chroma term so the pixel loop only adds.
struct YbrTables {
    std::array<double, 256> redFromCr{};
    std::array<double, 256> greenFromCb{};
    std::array<double, 256> greenFromCr{};
    std::array<double, 256> blueFromCb{};

    YbrTables() {
        for (int v = 0; v < 256; ++v) {
            const double d = v - 128.0;
            const auto i = static_cast<std::size_t>(v);
            redFromCr[i] = 1.402 * d;
            greenFromCb[i] = -0.344136 * d;
            greenFromCr[i] = -0.714136 * d;
            blueFromCb[i] = 1.772 * d;
        }
    }
};

} // namespace

Result<PreviewImage> renderColor(const document& doc) {
    TW_TRY_ASSIGN(const PixelLayout l, pixelLayout(doc));
    TW_TRY_ASSIGN(const std::uint16_t planarConfiguration,
                  doc.unsignedShort(kPlanarConfigurationTag));
    if (!previewSizeFits(l.rows, l.columns))
        return Error{"图像尺寸超出快速预览范围"};
    if (l.samplesPerPixel != 3 || (l.bitsAllocated != 8 && l.bitsAllocated != 16) ||
        l.bitsStored < 1 || l.bitsStored > l.bitsAllocated || l.highBit + 1 < l.bitsStored ||
        l.highBit >= l.bitsAllocated || l.pixelRepresentation != 0 || planarConfiguration > 1)
        return Error{"快速预览暂不支持此彩色像素编码；仍可查看 Tag"};

    const std::size_t count = static_cast<std::size_t>(l.rows) * l.columns;
    const std::size_t bytesPerSample = l.bitsAllocated / 8u;
    const ByteView pixels = doc.rawValue(kPixelDataTag).value_or(ByteView{});
    if (pixels.size() / bytesPerSample / 3 < count)
        return Error{"彩色像素数据不完整"};

    // Every sample is reduced to 8 bits through one table over its stored values.
    const unsigned shift = static_cast<unsigned>(l.highBit + 1 - l.bitsStored);
    const std::uint32_t maxValue = (1u << l.bitsStored) - 1u;
    std::vector<std::uint8_t> reduce(std::size_t{maxValue} + 1);
    for (std::uint32_t v = 0; v <= maxValue; ++v)
        reduce[v] = static_cast<std::uint8_t>((v * 255u + maxValue / 2u) / maxValue);
    const auto channel = [&](std::size_t sampleIndex) -> std::uint8_t {
        const std::uint32_t sample =
            bytesPerSample == 1 ? pixels[sampleIndex] : loadU16(pixels, 2 * sampleIndex);
        return reduce[(sample >> shift) & maxValue];
    };
    const bool planar = planarConfiguration == 1;
    const bool ybr = doc.value(kPhotometricInterpretationTag) == "YBR_FULL";
    static const YbrTables kYbr;

    PreviewImage image;
    image.Kind = PreviewImageKind::RGBA;
    image.Width = l.columns;
    image.Height = l.rows;
    image.Pixels.resize(count * 4);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t a = channel(planar ? k : 3 * k);
        const std::uint8_t b = channel(planar ? count + k : 3 * k + 1);
        const std::uint8_t c = channel(planar ? 2 * count + k : 3 * k + 2);
        std::uint8_t* out = image.Pixels.data() + 4 * k;
        if (ybr) {
            const double y = a;
            out[0] = clampToByte(y + kYbr.redFromCr[c]);
            out[1] = clampToByte(y + kYbr.greenFromCb[b] + kYbr.greenFromCr[c]);
            out[2] = clampToByte(y + kYbr.blueFromCb[b]);
        } else {
            out[0] = a;
            out[1] = b;
            out[2] = c;
        }
        out[3] = 255;
    }
    return image;
}

} // namespace tagwright::dicomcore
