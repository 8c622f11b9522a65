/*
 * Renders the first frame of a document as a preview, or refuses it with an error.
 * previewImageFile reads the file and hands it to previewDocument, which decodes encapsulated
 * pixel data first; renderNative then picks the colour or the monochrome renderer. The monochrome
 * renderer checks all the layout and display values before it touches a pixel, because its shifts,
 * table sizes and reads depend on them. It then works out one grey level per distinct raw value
 * and maps the pixels through that table.
 */
#include "image.hpp"

#include "color.hpp"
#include "compressed.hpp"
#include "dicomcore/text.hpp"
#include "document_reading.hpp"
#include "preflight.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tagwright::dicomcore {
namespace {

constexpr Tag kPixelPaddingValueTag = 0x00280120u;
constexpr Tag kPixelPaddingRangeLimitTag = 0x00280121u;
constexpr Tag kWindowCenterTag = 0x00281050u;
constexpr Tag kWindowWidthTag = 0x00281051u;
constexpr Tag kRescaleInterceptTag = 0x00281052u;
constexpr Tag kRescaleSlopeTag = 0x00281053u;
constexpr Tag kVOILUTFunctionTag = 0x00281056u;
constexpr Tag kPresentationLUTShapeTag = 0x20500020u;

// Lookup tables and enhanced functional groups: their transforms are not a rescale and a window,
// so a preview that ignored them would show plainly wrong grey levels.
constexpr std::array<Tag, 5> kRefusingTags = {0x00283000u, 0x00283010u, 0x20500010u, 0x52009229u,
                                              0x52009230u};

// Both ends are inclusive and are stored values, before the rescale.
struct PaddingRange {
    std::int32_t low = 0;
    std::int32_t high = 0;
};

// Answers an empty optional when the document names no padding, and an error when only the limit
// is there. The values are read with the signedness of the pixels: raw 0xF830 is -2000 when signed
// and 63536 when not. The limit may lie below the start, so the two are put in order.
Result<std::optional<PaddingRange>> paddingRange(const document& doc, bool isSigned) {
    const auto value = doc.rawValue(kPixelPaddingValueTag);
    const auto limit = doc.rawValue(kPixelPaddingRangeLimitTag);
    if (!value) {
        if (limit)
            return Error{"像素填充值范围缺少起始值"};
        return std::optional<PaddingRange>{};
    }
    if (value->size() != 2 || (limit && limit->size() != 2))
        return Error{"像素填充值无效"};
    const auto read = [isSigned](ByteView b) -> std::int32_t {
        const std::uint16_t raw = loadU16(b, 0);
        return isSigned ? static_cast<std::int16_t>(raw) : raw;
    };
    const std::int32_t start = read(*value);
    const std::int32_t end = limit ? read(*limit) : start;
    return std::optional<PaddingRange>{PaddingRange{std::min(start, end), std::max(start, end)}};
}

} // namespace

// Only a wholly empty text gives the fallback. "40\400" gives 40, while "\400" has an empty first
// number and is an error.
Result<double> firstDecimal(std::string_view text, double fallback) {
    if (text.empty())
        return fallback;
    std::string_view part = trimWhiteSpace(text.substr(0, text.find('\\')));
    // from_chars takes no leading plus; a decimal string may carry one.
    if (part.size() > 1 && part[0] == '+' && part[1] != '+' && part[1] != '-')
        part.remove_prefix(1);
    double number = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), number);
    // The number must use up the whole part, so "40x" is refused. from_chars also reads "inf" and
    // "nan", which the finite check turns away.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
        !std::isfinite(number))
        return Error{"图像显示参数无效"};
    return number;
}

// LINEAR shifts the centre by half and takes one off the width. With centre 40 and width 400, c is
// 39.5 and w is 399: x up to -160 gives 0, x above 239 gives 255, and x = 40 gives 127.8, rounded
// to 128. At width 1, w is 0, but one of the two comparisons then catches every finite x, so the
// division is not reached. The other two functions rely on the clamp at the end.
std::uint8_t windowValue(std::string_view function, double x, double centre, double width) {
    double y = 0;
    if (function == "SIGMOID") {
        y = 255.0 / (1.0 + std::exp(-4.0 * (x - centre) / width));
    } else if (function == "LINEAR_EXACT") {
        y = ((x - centre) / width + 0.5) * 255.0;
    } else {
        const double c = centre - 0.5;
        const double w = width - 1.0;
        if (x <= c - w / 2)
            y = 0;
        else if (x > c + w / 2)
            y = 255;
        else
            y = ((x - c) / w + 0.5) * 255.0;
    }
    if (!(y > 0)) // also NaN
        return 0;
    if (y >= 255)
        return 255;
    return static_cast<std::uint8_t>(std::round(y));
}

Result<PreviewImage> renderMonochrome(const document& doc) {
    const std::string photometric = doc.value(kPhotometricInterpretationTag);
    if (photometric != "MONOCHROME1" && photometric != "MONOCHROME2")
        return Error{"快速图像预览暂只支持 MONOCHROME 灰度图像；仍可查看标签"};
    for (Tag tag : kRefusingTags) {
        if (doc.rawValue(tag))
            return Error{"此图像含 LUT 或增强功能组，暂不支持图像预览；仍可查看标签"};
    }
    TW_TRY_ASSIGN(const PixelLayout l, pixelLayout(doc));
    // These bounds keep the later bit work defined: the shift cannot go negative, the mask covers
    // 1 to 16 bits, and the stored bits lie inside the allocated ones.
    if (l.samplesPerPixel != 1 || (l.bitsAllocated != 8 && l.bitsAllocated != 16) ||
        l.bitsStored < 1 || l.bitsStored > l.bitsAllocated || l.highBit + 1 < l.bitsStored ||
        l.highBit >= l.bitsAllocated || l.pixelRepresentation > 1)
        return Error{"快速预览暂不支持此像素编码"};
    if (!previewSizeFits(l.rows, l.columns))
        return Error{"图像尺寸超出快速预览范围"};

    const std::size_t count = static_cast<std::size_t>(l.rows) * l.columns;
    const std::size_t bytesPerSample = l.bitsAllocated / 8u;
    const ByteView pixels = doc.rawValue(kPixelDataTag).value_or(ByteView{});
    // Longer data is accepted and only the first count samples are read, which is the first frame.
    if (pixels.size() / bytesPerSample < count)
        return Error{"像素数据不完整"};

    // A missing slope counts as 1. A slope of 0 would give every pixel the same value, so it is
    // refused.
    const auto slope = firstDecimal(doc.value(kRescaleSlopeTag), 1);
    if (!slope || *slope == 0)
        return Error{"Rescale Slope 无效"};
    TW_TRY_ASSIGN(const double intercept, firstDecimal(doc.value(kRescaleInterceptTag), 0));
    const bool isSigned = l.pixelRepresentation == 1;
    TW_TRY_ASSIGN(const std::optional<PaddingRange> padding, paddingRange(doc, isSigned));

    const std::string centreText = doc.value(kWindowCenterTag);
    const std::string widthText = doc.value(kWindowWidthTag);
    if (centreText.empty() != widthText.empty())
        return Error{"窗宽与窗位必须成对存在"};
    // With no window in the document, 0 and 1 only stand in to pass the checks below; the computed
    // window replaces them later.
    TW_TRY_ASSIGN(double centre, firstDecimal(centreText, 0));
    TW_TRY_ASSIGN(double width, firstDecimal(widthText, 1));
    std::string function = doc.value(kVOILUTFunctionTag);
    if (function.empty())
        function = "LINEAR";
    // windowValue treats any name it does not know as LINEAR, so unknown functions have to be
    // stopped here.
    if (function != "LINEAR" && function != "LINEAR_EXACT" && function != "SIGMOID")
        return Error{"暂不支持此 VOI LUT 显示函数"};
    // LINEAR divides by the width less one, so it needs at least 1; the other functions take any
    // width above 0.
    if (width <= 0 || (function == "LINEAR" && width < 1))
        return Error{"窗宽无效"};

    // A stored value has at most 16 bits, so every step after the bit extraction works on the
    // distinct raw values that occur, and the pixels are mapped through one table at the end.
    const unsigned shift = static_cast<unsigned>(l.highBit + 1 - l.bitsStored);
    // With 12 bits stored and high bit 11, the shift is 0 and the mask 4095; with high bit 15 the
    // shift is 4, and sample 0xABC0 becomes 0xABC.
    const std::uint32_t mask = (1u << l.bitsStored) - 1u;
    const auto rawAt = [&](std::size_t j) -> std::uint32_t {
        const std::uint32_t sample = bytesPerSample == 1 ? pixels[j] : loadU16(pixels, 2 * j);
        return (sample >> shift) & mask;
    };
    // Extends the sign from the top stored bit: with 12 bits, raw 0xFFF is 4095 - 4095 - 1 = -1
    // and raw 0x800 is -2048.
    const auto storedOf = [&](std::uint32_t raw) -> std::int32_t {
        const std::uint32_t sign = 1u << (l.bitsStored - 1);
        if (isSigned && (raw & sign) != 0)
            return static_cast<std::int32_t>(raw) - static_cast<std::int32_t>(mask) - 1;
        return static_cast<std::int32_t>(raw);
    };

    // Marking the raw values that occur keeps absent ones from widening the computed window or
    // failing the range check.
    std::vector<std::uint8_t> seen(std::size_t{mask} + 1, 0);
    for (std::size_t j = 0; j < count; ++j)
        seen[rawAt(j)] = 1;

    std::vector<std::uint8_t> isPadding(seen.size(), 0);
    std::vector<double> modality(seen.size(), 0.0);
    double lowest = 0;
    double highest = 0;
    bool any = false;
    for (std::uint32_t raw = 0; raw <= mask; ++raw) {
        if (!seen[raw])
            continue;
        const std::int32_t stored = storedOf(raw);
        // Padding is left out before the minimum and maximum are taken, so a background far
        // outside the image's values does not stretch the computed window.
        if (padding && padding->low <= stored && stored <= padding->high) {
            isPadding[raw] = 1;
            continue;
        }
        const double m = stored * *slope + intercept;
        if (!std::isfinite(m))
            return Error{"像素显示变换超出有效范围"};
        lowest = any ? std::min(lowest, m) : m;
        highest = any ? std::max(highest, m) : m;
        any = true;
    }
    // The computed window maps the lowest value to 0 and the highest to 255. For 0 to 100, the
    // width is 101 and the centre 50.5, which LINEAR turns into c = 50 and w = 100. It is built
    // for that formula, so a function named in the document is dropped. An image of one single
    // value gets width 1 and level 0 before inversion.
    if (centreText.empty()) {
        width = highest - lowest + 1;
        centre = lowest + width / 2;
        function = "LINEAR";
        if (!std::isfinite(width) || !std::isfinite(centre))
            return Error{"自动窗宽窗位超出有效范围"};
    }

    // A presentation shape, when present, overrides the photometric interpretation: MONOCHROME1
    // with IDENTITY is not inverted.
    bool inverted = photometric == "MONOCHROME1";
    const std::string shape = doc.value(kPresentationLUTShapeTag);
    if (shape == "INVERSE")
        inverted = true;
    else if (shape == "IDENTITY")
        inverted = false;
    else if (!shape.empty())
        return Error{"暂不支持此 Presentation LUT 显示方式"};

    // Padding keeps the initial 0 and so stays black, in an inverted image too.
    std::vector<std::uint8_t> table(seen.size(), 0);
    for (std::uint32_t raw = 0; raw <= mask; ++raw) {
        if (!seen[raw] || isPadding[raw])
            continue;
        const std::uint8_t v =
            windowValue(function, storedOf(raw) * *slope + intercept, centre, width);
        table[raw] = inverted ? static_cast<std::uint8_t>(255 - v) : v;
    }

    PreviewImage image;
    image.Kind = PreviewImageKind::Gray;
    image.Width = l.columns;
    image.Height = l.rows;
    image.Pixels.resize(count);
    for (std::size_t j = 0; j < count; ++j)
        image.Pixels[j] = table[rawAt(j)];
    return image;
}

namespace {

// Anything but the two colour forms goes to the monochrome renderer, which refuses what is not
// MONOCHROME1 or MONOCHROME2.
Result<PreviewImage> renderNative(const document& doc) {
    const std::string photometric = doc.value(kPhotometricInterpretationTag);
    if (photometric == "RGB" || photometric == "YBR_FULL")
        return renderColor(doc);
    return renderMonochrome(doc);
}

} // namespace

// After decoding, layout and display values are all read from the decoded document, not from the
// one passed in.
Result<PreviewImage> previewDocument(const document& doc) {
    if (!encapsulatedSyntax(doc.syntax))
        return renderNative(doc);
    TW_TRY_ASSIGN(const document decoded, decodedPreviewDocument(doc));
    return renderNative(decoded);
}

Result<PreviewImage> previewImageFile(const std::filesystem::path& path) {
    ReadOutcome read = readDocument(path);
    // Relies on readDocument setting an error whenever it returns no document.
    if (!read.doc)
        return *read.error;
    return previewDocument(*read.doc);
}

// Stops at the first element that cannot be read. It checks no ranges or combinations; a renderer
// must do that before using the numbers.
Result<PixelLayout> pixelLayout(const document& doc) {
    PixelLayout l;
    TW_TRY_ASSIGN(l.rows, doc.unsignedShort(kRowsTag));
    TW_TRY_ASSIGN(l.columns, doc.unsignedShort(kColumnsTag));
    TW_TRY_ASSIGN(l.samplesPerPixel, doc.unsignedShort(kSamplesPerPixelTag));
    TW_TRY_ASSIGN(l.bitsAllocated, doc.unsignedShort(kBitsAllocatedTag));
    TW_TRY_ASSIGN(l.bitsStored, doc.unsignedShort(kBitsStoredTag));
    TW_TRY_ASSIGN(l.highBit, doc.unsignedShort(kHighBitTag));
    TW_TRY_ASSIGN(l.pixelRepresentation, doc.unsignedShort(kPixelRepresentationTag));
    return l;
}

} // namespace tagwright::dicomcore
