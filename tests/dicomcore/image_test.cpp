/*
 * Checks image previews at two levels. Small images are put together with ImageBuilder, written as
 * a complete file, parsed and rendered, which lets a case change one attribute and predict the
 * exact bytes or the exact refusal. Real files then go through previewImageFile and are compared
 * with stored reference images or with their native counterparts. The helpers firstDecimal and
 * windowValue are tested on their own first, since the grey-scale results rest on them. A final
 * round trip checks the Netpbm writer against the reader that loads the references.
 */
#include "color.hpp"
#include "dicomcore/image_support.hpp"
#include "document_gate.hpp"
#include "image.hpp"
#include "support/netpbm.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

using namespace tagwright::dicomcore;
using namespace tagwright::testing;

namespace {

const std::string kFixtures = TAGWRIGHT_IMAGE_FIXTURES;
// This root ends in a slash while kFixtures does not, so paths below kFixtures must add their own.
const std::string kPydicom = std::string(TAGWRIGHT_PYDICOM_DATA) + "/test_files/";

// A tag holds its group in the upper 16 bits and its element in the lower 16, so (0028,0004) is
// 0x00280004. Numeric order is thus dataset order, which ImageBuilder's map relies on when it
// writes the file.
constexpr std::uint32_t kPhotometric = 0x00280004u;
constexpr std::uint32_t kPlanar = 0x00280006u;
constexpr std::uint32_t kFrames = 0x00280008u;
constexpr std::uint32_t kRows = 0x00280010u;
constexpr std::uint32_t kColumns = 0x00280011u;
constexpr std::uint32_t kSamples = 0x00280002u;
constexpr std::uint32_t kAllocated = 0x00280100u;
constexpr std::uint32_t kStored = 0x00280101u;
constexpr std::uint32_t kHigh = 0x00280102u;
constexpr std::uint32_t kRepresentation = 0x00280103u;
constexpr std::uint32_t kPaddingValue = 0x00280120u;
constexpr std::uint32_t kPaddingLimit = 0x00280121u;
constexpr std::uint32_t kCentre = 0x00281050u;
constexpr std::uint32_t kWidth = 0x00281051u;
constexpr std::uint32_t kIntercept = 0x00281052u;
constexpr std::uint32_t kSlope = 0x00281053u;
constexpr std::uint32_t kFunction = 0x00281056u;
constexpr std::uint32_t kShape = 0x20500020u;

Result<PreviewImage> render(const ImageBuilder& b) {
    auto doc = parseDocument(shared(b.file()));
    // The wrapped text cannot equal one of the expected sentences, so a builder mistake that
    // breaks parsing is not taken for the refusal a case is waiting for.
    if (!doc)
        return Error{"(the test file did not parse: " + doc.error().message + ")"};
    return previewDocument(*doc);
}

std::vector<int> pixelsOf(const PreviewImage& image) {
    return std::vector<int>(image.Pixels.begin(), image.Pixels.end());
}

// The largest difference of two images of the same kind and size; -1 when they differ in those.
PreviewImage expectedImage(const std::string& name) {
    // A reference that cannot be read fails the test here and yields an empty image. Compared with
    // a rendered one, that gives -1 from maxDifference, which is why callers also check for a
    // difference of at least 0.
    auto image = readNetpbm(kFixtures + "/expected/" + name);
    EXPECT_TRUE(image) << name;
    return image.value_or(PreviewImage{});
}

ImageBuilder colour(std::uint32_t rows, std::uint32_t columns, const Bytes& pixels,
                    std::string_view photometric = "RGB") {
    // A later setter call for the same tag replaces the element, so a case starts from this valid
    // 8-bit unsigned image and overrides only what it is about, for example us(kPlanar, 1).
    ImageBuilder b;
    b.us(kSamples, 3)
        .text(kPhotometric, "CS", photometric)
        .us(kPlanar, 0)
        .us(kRows, rows)
        .us(kColumns, columns)
        .us(kAllocated, 8)
        .us(kStored, 8)
        .us(kHigh, 7)
        .us(kRepresentation, 0)
        .pixels(pixels);
    return b;
}

} // namespace

TEST(FirstDecimal, ReadsTheFirstNumberOrRefusesIt) {
    struct Case {
        const char* text;
        double fallback;
        std::optional<double> expected; // none: "图像显示参数无效"
    };
    // Only the part before the first backslash counts, so "40\400" gives 40, and "\5" is refused
    // because its first part is empty. The fallback stands in for an empty text alone; a single
    // blank is already an error. One leading plus is accepted, but not a second sign after it.
    // 1e400 exceeds a double, and "nan" and "inf" are refused although C's own number parsing
    // takes them.
    const Case cases[] = {
        {"", 7, 7},       {"40\\400", 0, 40}, {" -12.5 ", 0, -12.5}, {"+2", 0, 2},
        {"1e3", 0, 1000}, {".5", 0, 0.5},     {"abc", 0, {}},        {"1.5x", 0, {}},
        {"1e400", 0, {}}, {"nan", 0, {}},     {"inf", 0, {}},        {" ", 0, {}},
        {"\\5", 0, {}},   {"+-1", 0, {}},     {"++1", 0, {}},        {"1 2", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = firstDecimal(c.text, c.fallback);
        if (c.expected) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "图像显示参数无效");
        }
    }
}

TEST(WindowValue, FollowsTheThreeVoiFunctionsAndRoundsHalvesUp) {
    struct Case {
        const char* function;
        double x, centre, width;
        int expected;
    };
    // Comparisons with NaN are false, so clamping by them lets it through, and converting it to an
    // integer is undefined behaviour.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // LINEAR divides by width - 1, which is 0 at width 1, so values at or below centre - 0.5 and
    // those above it must be settled before the division. LINEAR_EXACT spans centre - width / 2 to
    // centre + width / 2: with 100 and 50 it starts at 75. In the second SIGMOID case the
    // difference x - centre already overflows to infinity, and the curve must still end at 255.
    const Case cases[] = {
        {"LINEAR", 99.5, 100, 1, 0},         // width 1: the bounds meet at centre - 0.5
        {"LINEAR", 99.6, 100, 1, 255},       //
        {"LINEAR", 40, 40, 400, 128},        // ((0.5 / 399) + 0.5) x 255 = 127.8
        {"LINEAR", -1e308, 0, 1e308, 0},     // far outside: clamped, no overflow
        {"OTHER", 99.6, 100, 1, 255},        // any other text is LINEAR
        {"LINEAR_EXACT", 100, 100, 50, 128}, // exactly 127.5
        {"LINEAR_EXACT", 75, 100, 50, 0},    //
        {"SIGMOID", 100, 100, 50, 128},      // 255 / 2
        {"SIGMOID", 1e308, -1e308, 1, 255},  // exp(-inf)
        {"LINEAR_EXACT", nan, 0, 1, 0},      // a NaN never reaches the byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.x));
        EXPECT_EQ(windowValue(c.function, c.x, c.centre, c.width), c.expected);
    }
}

// The order of steps is what these cases pin down. Sample bits are extracted and sign-extended,
// padding is recognised on that stored value, slope and intercept are applied, then the window and
// finally the inversion. Padding ends as 0 whatever the inversion does. Without a window in the
// file, one is computed from the remaining values, so that the smallest becomes 0 and the largest
// 255.
TEST(RenderMonochrome, MapsStoredValuesThroughRescalePaddingWindowAndInversion) {
    struct Case {
        const char* name;
        ImageBuilder image;
        // One grey byte per pixel, row by row, after the inversion where there is one.
        std::vector<int> expected;
    };
    // Computed window: 20 within 10 to 40 gives 10 / 30 x 255 = 85. Inverted with padding 0: 15
    // lies midway between 10 and 20, 127.5 rounds to 128, and 255 - 128 = 127. A padding range may
    // be given in either order, so 20 with limit 10 covers 10, 15 and 20. 0xF830 is -2000 as a
    // signed sample. With 12 bits ending at bit 15, 0x0800 is shifted down by 4 to 128, which the
    // window maps to 8. A second frame's 255 must not widen the first frame's window, or 10 would
    // come out as 10.
    const std::vector<Case> cases = {
        {"8-bit without window: smallest 0, largest 255",
         monochrome(1, 4, 8, {10, 20, 30, 40}),
         {0, 85, 170, 255}},
        {"all equal", monochrome(1, 3, 8, {7, 7, 7}), {0, 0, 0}},
        {"all equal, MONOCHROME1",
         monochrome(1, 3, 8, {7, 7, 7}).text(kPhotometric, "CS", "MONOCHROME1"),
         {255, 255, 255}},
        {"padding stays black when inverted and takes no part in the window",
         monochrome(1, 4, 8, {0, 10, 15, 20})
             .text(kPhotometric, "CS", "MONOCHROME1")
             .raw(kPaddingValue, explicitElement(kPaddingValue, "US", u16(0))),
         {0, 255, 127, 0}},
        {"padding only",
         monochrome(1, 2, 8, {0, 0})
             .text(kPhotometric, "CS", "MONOCHROME1")
             .raw(kPaddingValue, explicitElement(kPaddingValue, "US", u16(0))),
         {0, 0}},
        {"padding range limit below the value",
         monochrome(1, 5, 16, {5, 10, 15, 20, 25})
             .text(kPhotometric, "CS", "MONOCHROME1")
             .raw(kPaddingValue, explicitElement(kPaddingValue, "US", u16(20)))
             .raw(kPaddingLimit, explicitElement(kPaddingLimit, "US", u16(10))),
         {255, 0, 0, 0, 0}},
        {"signed padding compares the stored value",
         monochrome(1, 3, 16, {-2000, 0, 100}, true)
             .raw(kPaddingValue, explicitElement(kPaddingValue, "SS", u16(0xF830))),
         {0, 0, 255}},
        {"first of several windows",
         monochrome(1, 4, 16, {0, 40, 240, 500})
             .text(kCentre, "DS", "40\\400")
             .text(kWidth, "DS", "400\\1500"),
         {102, 128, 255, 255}},
        {"rescale before the window",
         monochrome(1, 2, 16, {50, 100})
             .text(kSlope, "DS", "2")
             .text(kIntercept, "DS", "-100")
             .text(kCentre, "DS", "50")
             .text(kWidth, "DS", "101"),
         {1, 255}},
        {"signed 12 of 16 bits: 0x0800 is -2048, bits above 11 ignored",
         monochrome(1, 3, 16, {0x0800, 0xF7FF, 0}, true)
             .us(kStored, 12)
             .us(kHigh, 11)
             .text(kCentre, "DS", "0")
             .text(kWidth, "DS", "4096"),
         {0, 255, 128}},
        {"12 bits stored at the top of 16",
         monochrome(1, 2, 16, {0x0800, 0})
             .us(kStored, 12)
             .us(kHigh, 15)
             .text(kCentre, "DS", "2048")
             .text(kWidth, "DS", "4096"),
         {8, 0}},
        {"LINEAR, centre 100, width 1",
         monochrome(1, 2, 8, {99, 100}).text(kCentre, "DS", "100").text(kWidth, "DS", "1"),
         {0, 255}},
        {"LINEAR_EXACT takes a width below 1",
         monochrome(1, 3, 8, {0, 1, 2})
             .text(kCentre, "DS", "1")
             .text(kWidth, "DS", "0.5")
             .text(kFunction, "CS", "LINEAR_EXACT"),
         {0, 128, 255}},
        {"SIGMOID",
         monochrome(1, 1, 8, {100})
             .text(kCentre, "DS", "100")
             .text(kWidth, "DS", "50")
             .text(kFunction, "CS", "SIGMOID"),
         {128}},
        {"a computed window is LINEAR whatever the function says",
         monochrome(1, 4, 8, {10, 20, 30, 40}).text(kFunction, "CS", "SIGMOID"),
         {0, 85, 170, 255}},
        {"MONOCHROME1 with IDENTITY is not inverted",
         monochrome(1, 2, 8, {0, 255})
             .text(kPhotometric, "CS", "MONOCHROME1")
             .text(kShape, "CS", "IDENTITY"),
         {0, 255}},
        {"MONOCHROME2 with INVERSE is inverted",
         monochrome(1, 2, 8, {0, 255}).text(kShape, "CS", "INVERSE"),
         {255, 0}},
        {"native multi-frame: only the first frame",
         monochrome(1, 2, 8, {0, 10, 255, 255}).text(kFrames, "IS", "2"),
         {0, 255}},
        {"longer pixel data is fine", monochrome(1, 1, 16, {5, 6, 7}), {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = render(c.image);
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_EQ(image->Kind, PreviewImageKind::Gray);
        // Checked apart from the pixels, since a matching pixel list does not show that the
        // reported dimensions agree with it.
        EXPECT_EQ(image->Width * image->Height, static_cast<int>(c.expected.size()));
        EXPECT_EQ(pixelsOf(*image), c.expected);
    }
}

// Where a file has several faults, the sentence shown depends on the order of the checks. The case
// with zero rows and a modality LUT fixes part of it: the LUT is reported, not the size.
TEST(RenderMonochrome, RefusesWithTheSentenceOfTheFirstFailingCheck) {
    const char* notMonochrome = "快速图像预览暂只支持 MONOCHROME 灰度图像；仍可查看标签";
    // The mere presence of such a sequence is enough; the cases use empty ones. Ignoring it would
    // show grey values the file does not intend.
    const char* lut = "此图像含 LUT 或增强功能组，暂不支持图像预览；仍可查看标签";
    // For structure elements that are absent or not stored as a two-byte number: Rows written as a
    // four-byte UL is refused even though its value is 1.
    const char* structure = "缺少有效的图像结构标签";
    // The stored bits must fit the sample: with 12 bits stored in 16, the high bit may be 11 to
    // 15. High bit 10 leaves too few bits below it, and 16 lies outside the sample.
    const char* encoding = "快速预览暂不支持此像素编码";
    // A side must be 1 to 8192, and the area at most 8192 x 2048 = 16777216 pixels. 8192 x 2049
    // keeps both sides within bounds and fails on the area alone.
    const char* size = "图像尺寸超出快速预览范围";
    const char* parameter = "图像显示参数无效";
    // A fresh valid image per call, so what a case changes is the only reason for its refusal.
    const auto ok = [] { return monochrome(1, 2, 16, {1, 2}); };
    // Just the header with length 0, which is already a complete element.
    const auto emptySequence = [](std::uint32_t tag) { return tagAndLength(tag, "SQ", 0); };
    struct Case {
        const char* name;
        ImageBuilder image;
        const char* error;
    };
    // The overflow cases fail at different points. 65535 x 1e308 is itself beyond a double. With
    // slope 5e303 both ends are finite, about 1.64e308 either side of zero, but the distance
    // between them is not, so only the computed window fails. LINEAR needs a width of at least 1,
    // while LINEAR_EXACT and SIGMOID need one above 0. An unknown VOI function is refused even
    // without a window, unlike SIGMOID, which is then simply not used.
    const std::vector<Case> cases = {
        {"PALETTE COLOR", ok().text(kPhotometric, "CS", "PALETTE COLOR"), notMonochrome},
        {"native YBR_FULL_422", ok().text(kPhotometric, "CS", "YBR_FULL_422"), notMonochrome},
        {"no photometric interpretation", ok().remove(kPhotometric), notMonochrome},
        {"empty modality LUT before any size check",
         ok().us(kRows, 0).raw(0x00283000u, emptySequence(0x00283000u)), lut},
        {"VOI LUT", ok().raw(0x00283010u, emptySequence(0x00283010u)), lut},
        {"presentation LUT", ok().raw(0x20500010u, emptySequence(0x20500010u)), lut},
        {"shared functional groups", ok().raw(0x52009229u, emptySequence(0x52009229u)), lut},
        {"per-frame functional groups", ok().raw(0x52009230u, emptySequence(0x52009230u)), lut},
        {"no rows", ok().remove(kRows), structure},
        {"rows of four bytes", ok().raw(kRows, explicitElement(kRows, "UL", Bytes{1, 0, 0, 0})),
         structure},
        {"no pixel representation", ok().remove(kRepresentation), structure},
        {"three samples", ok().us(kSamples, 3), encoding},
        {"12 bits allocated", ok().us(kAllocated, 12), encoding},
        {"no bits stored", ok().us(kStored, 0), encoding},
        {"more bits stored than allocated", ok().us(kStored, 17), encoding},
        {"high bit below bits stored", ok().us(kStored, 12).us(kHigh, 10), encoding},
        {"high bit outside the sample", ok().us(kStored, 12).us(kHigh, 16), encoding},
        {"pixel representation 2", ok().us(kRepresentation, 2), encoding},
        {"no rows of pixels", ok().us(kRows, 0), size},
        {"8193 columns", ok().us(kColumns, 8193), size},
        {"8192 x 2049", ok().us(kRows, 8192).us(kColumns, 2049), size},
        {"one sample short", ok().pixels(Bytes{1, 0}), "像素数据不完整"},
        {"no pixel data", ok().remove(0x7FE00010u), "像素数据不完整"},
        {"slope 0", ok().text(kSlope, "DS", "0"), "Rescale Slope 无效"},
        {"slope no number", ok().text(kSlope, "DS", "x"), "Rescale Slope 无效"},
        {"intercept no number", ok().text(kIntercept, "DS", "x"), parameter},
        {"padding of four bytes",
         ok().raw(kPaddingValue, explicitElement(kPaddingValue, "UL", Bytes{0, 0, 0, 0})),
         "像素填充值无效"},
        {"padding limit of four bytes",
         ok().raw(kPaddingValue, explicitElement(kPaddingValue, "US", u16(0)))
             .raw(kPaddingLimit, explicitElement(kPaddingLimit, "UL", Bytes{0, 0, 0, 0})),
         "像素填充值无效"},
        {"padding limit alone",
         ok().raw(kPaddingLimit, explicitElement(kPaddingLimit, "US", u16(0))),
         "像素填充值范围缺少起始值"},
        {"centre without width", ok().text(kCentre, "DS", "40"), "窗宽与窗位必须成对存在"},
        {"width without centre", ok().text(kWidth, "DS", "40"), "窗宽与窗位必须成对存在"},
        {"centre no number", ok().text(kCentre, "DS", "x").text(kWidth, "DS", "4"), parameter},
        {"unknown VOI function, no window", ok().text(kFunction, "CS", "LOG"),
         "暂不支持此 VOI LUT 显示函数"},
        {"LINEAR width 0.5", ok().text(kCentre, "DS", "1").text(kWidth, "DS", "0.5"), "窗宽无效"},
        {"LINEAR_EXACT width 0",
         ok().text(kCentre, "DS", "1")
             .text(kWidth, "DS", "0")
             .text(kFunction, "CS", "LINEAR_EXACT"),
         "窗宽无效"},
        {"SIGMOID width -1",
         ok().text(kCentre, "DS", "1").text(kWidth, "DS", "-1").text(kFunction, "CS", "SIGMOID"),
         "窗宽无效"},
        {"modality value overflows", monochrome(1, 1, 16, {65535}).text(kSlope, "DS", "1e308"),
         "像素显示变换超出有效范围"},
        {"computed window overflows",
         monochrome(1, 2, 16, {-32768, 32767}, true).text(kSlope, "DS", "5e303"),
         "自动窗宽窗位超出有效范围"},
        {"LOG presentation shape", ok().text(kShape, "CS", "LOG"),
         "暂不支持此 Presentation LUT 显示方式"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = render(c.image);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().message, c.error);
    }
}

TEST(RenderMonochrome, RendersTheLargestImageAndNoLarger) {
    const std::vector<int> none;
    ImageBuilder largest = monochrome(8192, 2048, 8, none);
    // Replaces the empty pixel element with raw bytes, which avoids a vector of 16777216 ints just
    // to fill in one value.
    largest.pixels(Bytes(8192u * 2048u, 0x40));
    const auto image = render(largest);
    ASSERT_TRUE(image) << image.error().message;
    // Columns give the width and rows the height; the unequal sides would reveal a swap.
    EXPECT_EQ(image->Width, 2048);
    EXPECT_EQ(image->Height, 8192);
    EXPECT_EQ(image->Pixels.size(), 16777216u);
    // The pixels are equal, so the computed window has no extent and they become 0, not 0x40.
    EXPECT_TRUE(std::all_of(image->Pixels.begin(), image->Pixels.end(),
                            [](std::uint8_t v) { return v == 0; }));
}

TEST(RenderColor, ReducesSamplesToBytesInEitherPlanarConfigurationAndConvertsYbr) {
    struct Case {
        const char* name;
        ImageBuilder image;
        // Four bytes per pixel; alpha is 255 in these cases because the source has none.
        std::vector<int> expected; // RGBA
    };
    // By plane, the bytes 1 4, 2 5, 3 6 are the reds, greens and blues of two pixels. Samples
    // scale by their largest stored value: 2048 x 255 / 4095 = 127.5 and a little more, so 128.
    // 0xF000 is 0 because its set bits lie above the 12 stored ones. For Y 0, Cb 255, Cr 0 the
    // green is -0.344 x 127 + 0.714 x 128 = 47.7, so 48, while red would be negative and is
    // clamped to 0.
    const std::vector<Case> cases = {
        {"RGB by pixel", colour(1, 2, Bytes{1, 2, 3, 4, 5, 6}), {1, 2, 3, 255, 4, 5, 6, 255}},
        {"RGB by plane",
         colour(1, 2, Bytes{1, 4, 2, 5, 3, 6}).us(kPlanar, 1),
         {1, 2, 3, 255, 4, 5, 6, 255}},
        {"16-bit: 65535 is 255, 32768 is 128",
         colour(1, 1, samples16({65535, 32768, 0}))
             .us(kAllocated, 16)
             .us(kStored, 16)
             .us(kHigh, 15),
         {255, 128, 0, 255}},
        {"12 bits stored: 4095 is 255",
         colour(1, 1, samples16({4095, 2048, 0xF000}))
             .us(kAllocated, 16)
             .us(kStored, 12)
             .us(kHigh, 11),
         {255, 128, 0, 255}},
        {"YBR_FULL neutral grey",
         colour(1, 1, Bytes{128, 128, 128, 0}, "YBR_FULL"),
         {128, 128, 128, 255}},
        {"YBR_FULL clamped to 0..255",
         colour(1, 2, Bytes{255, 128, 255, 0, 255, 0}, "YBR_FULL"),
         {255, 164, 255, 255, 0, 48, 225, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = render(c.image);
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_EQ(image->Kind, PreviewImageKind::RGBA);
        EXPECT_EQ(pixelsOf(*image), c.expected);
    }
}

TEST(RenderColor, RefusesWithTheSentenceOfTheFirstFailingCheck) {
    const char* encoding = "快速预览暂不支持此彩色像素编码；仍可查看 Tag";
    // Three samples and a fourth byte that makes the length even. Asking for two columns needs 6
    // bytes, so these 4 are then too few.
    const auto ok = [] { return colour(1, 1, Bytes{1, 2, 3, 0}); };
    struct Case {
        const char* name;
        ImageBuilder image;
        const char* error;
    };
    // Rows 0 together with one sample shows that the size is judged before the encoding. High bit
    // 8 is the first one outside an 8-bit sample, whose bits run from 0 to 7.
    const std::vector<Case> cases = {
        {"no planar configuration", ok().remove(kPlanar), "缺少有效的图像结构标签"},
        {"size before encoding", ok().us(kRows, 0).us(kSamples, 1), "图像尺寸超出快速预览范围"},
        {"signed", ok().us(kRepresentation, 1), encoding},
        {"one sample", ok().us(kSamples, 1), encoding},
        {"planar configuration 2", ok().us(kPlanar, 2), encoding},
        {"12 bits allocated", ok().us(kAllocated, 12), encoding},
        {"high bit outside", ok().us(kHigh, 8), encoding},
        {"short", ok().us(kColumns, 2), "彩色像素数据不完整"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = render(c.image);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().message, c.error);
    }
}

// Real files against references made without our code: numpy following PS3.3 and DCMTK's
// dcm2pnm with the same window, both within one grey level.
TEST(PreviewImageFile, RendersRealMonochromeFilesAsIndependentReferencesDo) {
    struct Case {
        const char* file;
        const char* reference;
    };
    // The implicit VR file is held against the same reference as mr.dcm, so the transfer syntax
    // must make no visible difference.
    const Case cases[] = {
        {"native/ct.dcm", "ct_numpy.pgm"},          {"native/ct.dcm", "ct_dcm2pnm.pgm"},
        {"native/mr.dcm", "mr_numpy.pgm"},          {"native/mr.dcm", "mr_dcm2pnm.pgm"},
        {"native/mono1.dcm", "mono1_numpy.pgm"},    {"native/mono1.dcm", "mono1_dcm2pnm.pgm"},
        {"native/mono8.dcm", "mono8_numpy.pgm"},    {"native/mono8.dcm", "mono8_dcm2pnm.pgm"},
        {"native/mr_implicit.dcm", "mr_numpy.pgm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " vs " + c.reference);
        const auto image = previewImageFile(kFixtures + "/" + c.file);
        ASSERT_TRUE(image) << image.error().message;
        // An upper bound alone would accept the -1 that maxDifference returns for images of
        // different shape; the lower bound below rules it out.
        EXPECT_LE(maxDifference(*image, expectedImage(c.reference)), 1);
        EXPECT_GE(maxDifference(*image, expectedImage(c.reference)), 0);
    }
    // JPEG Extended, 12 bits: decoded by us against dcmdjpeg's frame through numpy.
    const auto extended = previewImageFile(kPydicom + "JPGExtended.dcm");
    ASSERT_TRUE(extended) << extended.error().message;
    const int difference = maxDifference(*extended, expectedImage("jpgext_numpy.pgm"));
    EXPECT_GE(difference, 0);
    EXPECT_LE(difference, 1);
}

// JPEG 2000 through OpenJPEG against the same numpy rendering of pixels that Pillow and GDCM
// decoded (and agreed on), within one grey level. 693_J2KI's codestream is 16 bits wide for
// BitsStored 14; J2K_pixelrep_mismatch's is unsigned for signed data, whose 13 bits are read as
// PixelRepresentation says (its corner is -2000, as Pillow and GDCM read it, not 6192). Files
// encoded by Pillow: 8-bit in one tile, in 32 x 32 tiles inside a JP2 wrapper, 16-bit unsigned.
TEST(PreviewImageFile, RendersJPEG2000FilesAsIndependentDecodersDo) {
    struct Case {
        // Owns its text: the paths are joined at run time, so a pointer into the temporary string
        // would dangle.
        std::string file;
        const char* reference;
    };
    // Both mono8 files share the reference of the native mono8.dcm, so neither the tiles nor the
    // JP2 wrapper may show in the result.
    const Case cases[] = {
        {kPydicom + "MR_small_jp2klossless.dcm", "MR_small_jp2klossless_numpy.pgm"},
        {kPydicom + "JPEG2000.dcm", "JPEG2000_numpy.pgm"},
        {kPydicom + "693_J2KI.dcm", "693_J2KI_numpy.pgm"},
        {kPydicom + "J2K_pixelrep_mismatch.dcm", "J2K_pixelrep_mismatch_numpy.pgm"},
        {kFixtures + "/jpeg2000/mono8.dcm", "mono8_numpy.pgm"},
        {kFixtures + "/jpeg2000/mono8_tiles_jp2.dcm", "mono8_numpy.pgm"},
        {kFixtures + "/jpeg2000/ct_unsigned.dcm", "ct_unsigned_numpy.pgm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto image = previewImageFile(c.file);
        ASSERT_TRUE(image) << image.error().message;
        const int difference = maxDifference(*image, expectedImage(c.reference));
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, 1);
    }
}

// Every lossless copy made by DCMTK's command-line codecs renders byte for byte as the native
// file it was made from: RLE, JPEG Lossless (processes 14 and 14 SV1) and JPEG-LS lossless, for
// signed and unsigned monochrome, 8- and 16-bit RGB in both planar configurations and YBR_FULL.
TEST(PreviewImageFile, RendersLosslessCopiesExactlyAsTheirNativeFiles) {
    // Counts the comparisons, since a loop over an empty directory would otherwise pass without
    // testing anything.
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures + "/native")) {
        const auto native = previewImageFile(entry.path());
        ASSERT_TRUE(native) << entry.path() << ": " << native.error().message;
        for (const char* codec : {"rle", "jpeg57", "jpeg70", "jpegls"}) {
            // The copy's name is the native stem, an underscore and the codec, as in ct_rle.dcm. A
            // file added to the native directory therefore needs its four copies, or the test
            // stops at the first one it cannot render.
            const std::string copy =
                kFixtures + "/compressed/" + entry.path().stem().string() + "_" + codec + ".dcm";
            SCOPED_TRACE(copy);
            const auto image = previewImageFile(copy);
            ASSERT_TRUE(image) << image.error().message;
            // Kind and sides are compared as well because equal pixel bytes do not prove an equal
            // shape: 2 x 3 and 3 x 2 hold the same number.
            EXPECT_EQ(image->Kind, native->Kind);
            EXPECT_EQ(image->Width, native->Width);
            EXPECT_EQ(image->Height, native->Height);
            EXPECT_TRUE(image->Pixels == native->Pixels);
            ++compared;
        }
    }
    // 11 native files with 4 copies of each. The number has to follow when a native file or a
    // codec is added.
    EXPECT_EQ(compared, 44);
}

// Colour files against pydicom's own decoding (native, RLE and lossy JPEG) and its YBR
// conversion. Lossy JPEG colour follows the Photometric Interpretation, not the codestream's
// markers: SC_jpeg_no_color_transform is "RGB" without an Adobe marker and near-white, and the
// mislabelled SC_rgb_jpeg_lossy_gdcm ("RGB" holding YCbCr) shows its samples unconverted, as
// pydicom and DCMTK's dcmdjpeg show them.
TEST(PreviewImageFile, RendersRealColourFilesAsTheirReferences) {
    struct Case {
        std::string file;
        const char* reference;
        // 0 where RGB samples are only unpacked, from native, RLE or lossless data; 1 where a YBR
        // conversion or lossy JPEG decoding may round differently from the reference.
        int tolerance;
    };
    // Several sources share rgb100.pam: by pixel, by plane, RLE and JPEG Lossless must all lead to
    // the same picture. The same holds for the native and the RLE file behind rgb16.pam.
    const std::vector<Case> cases = {
        {kFixtures + "/native/rgb100.dcm", "rgb100.pam", 0},
        {kFixtures + "/native/rgb100_planar.dcm", "rgb100.pam", 0},
        {kPydicom + "SC_rgb_rle.dcm", "rgb100.pam", 0},
        {kPydicom + "SC_rgb_jpeg_gdcm.dcm", "rgb100.pam", 0}, // JPEG Lossless, RGB
        {kPydicom + "SC_rgb_rle_2frame.dcm", "rgb_rle_2frame.pam", 0},
        {kPydicom + "SC_rgb_rle_16bit.dcm", "rgb16.pam", 0},
        {kFixtures + "/native/rgb16.dcm", "rgb16.pam", 0},
        {kFixtures + "/native/ybr100.dcm", "ybr100.pam", 1},
        {kFixtures + "/compressed/ybr100_jpeg70.dcm", "ybr100.pam", 1},
        {kPydicom + "SC_jpeg_no_color_transform.dcm", "SC_jpeg_no_color_transform.pam", 1},
        {kPydicom + "SC_jpeg_no_color_transform_2.dcm", "SC_jpeg_no_color_transform_2.pam", 1},
        {kPydicom + "SC_rgb_dcmtk_+eb+cr.dcm", "SC_rgb_dcmtk_+eb+cr.pam", 1},
        {kPydicom + "SC_rgb_dcmtk_+eb+cy+n1.dcm", "SC_rgb_dcmtk_+eb+cy+n1.pam", 1},
        {kPydicom + "SC_rgb_dcmtk_+eb+cy+n2.dcm", "SC_rgb_dcmtk_+eb+cy+n2.pam", 1},
        {kPydicom + "SC_rgb_dcmtk_+eb+cy+np.dcm", "SC_rgb_dcmtk_+eb+cy+np.pam", 1},
        {kPydicom + "SC_rgb_dcmtk_+eb+cy+s2.dcm", "SC_rgb_dcmtk_+eb+cy+s2.pam", 1},
        {kPydicom + "SC_rgb_dcmtk_+eb+cy+s4.dcm", "SC_rgb_dcmtk_+eb+cy+s4.pam", 1},
        {kPydicom + "SC_rgb_jpeg_app14_dcmd.dcm", "SC_rgb_jpeg_app14_dcmd.pam", 1},
        {kPydicom + "SC_rgb_jpeg_dcmtk.dcm", "SC_rgb_jpeg_dcmtk.pam", 1},
        {kPydicom + "SC_rgb_jpeg_lossy_gdcm.dcm", "SC_rgb_jpeg_lossy_gdcm.pam", 1},
        {kPydicom + "SC_rgb_small_odd_jpeg.dcm", "SC_rgb_small_odd_jpeg.pam", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto image = previewImageFile(c.file);
        ASSERT_TRUE(image) << image.error().message;
        const int difference = maxDifference(*image, expectedImage(c.reference));
        // Together with the upper bound this demands identical pixels when the tolerance is 0, and
        // it rejects the -1 for a different shape.
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, c.tolerance);
    }
}

TEST(PreviewImageFile, RefusesRealFilesItCannotShowWithTheirSentence) {
    // The two colour JPEG 2000 files share this sentence, which is not the one given for other
    // photometric interpretations.
    const std::string jpeg2000Colour =
        "JPEG 2000 快速预览暂只支持 MONOCHROME 灰度图像；仍可查看和修改 Tag";
    struct Case {
        const char* file;
        std::string error;
    };
    // The refusals come from different stages: the reader for the truncated file and the
    // big-endian syntax, the photometric and encoding checks for most others, and the comparison
    // of the codestream's own size with Rows and Columns for the overwritten file.
    const Case cases[] = {
        {"SC_ybr_full_422_uncompressed.dcm",
         "快速图像预览暂只支持 MONOCHROME 灰度图像；仍可查看标签"},
        // Four bytes of its codestream overwritten: it declares an image 3,722,445,056 wide.
        {"JPEG2000-embedded-sequence-delimiter.dcm",
         "JPEG 2000 码流的图像尺寸与 Rows、Columns 不一致；仍可查看和修改 Tag，导出保留原像素"},
        {"GDCMJ2K_TextGBR.dcm", jpeg2000Colour},
        {"SC_rgb_gdcm_KY.dcm", jpeg2000Colour},
        {"SC_rgb_rle_32bit.dcm", "快速预览暂不支持此彩色像素编码；仍可查看 Tag"},
        {"rtdose_rle.dcm", "快速预览暂不支持此像素编码"},
        {"MR_truncated.dcm", "DICOM 元素长度不正确"}, // the reader's sentence, unchanged
        {"ExplVR_BigEnd.dcm", "暂不支持此 DICOM 传输语法；文件保持不变"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto image = previewImageFile(kPydicom + c.file);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().message, c.error);
    }
    // A file that is not there comes back as an ordinary error with its own sentence, through the
    // same Result as a file that cannot be shown.
    const auto missing = previewImageFile(kPydicom + "no-such-file.dcm");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "无法读取文件");
}

TEST(WriteNetpbm, WritesWhatReadNetpbmReadsBack) {
    TempDir dir;
    for (const auto kind : {PreviewImageKind::Gray, PreviewImageKind::RGBA}) {
        PreviewImage image;
        image.Kind = kind;
        // Unequal sides, so that a width and height swapped by the writer or the reader are
        // noticed.
        image.Width = 3;
        image.Height = 2;
        // 3 x 2 pixels at one byte for grey and four for RGBA.
        image.Pixels.resize(kind == PreviewImageKind::Gray ? 6 : 24);
        // The last value is 23 x 10 = 230, which still fits a byte. No two bytes are equal, so a
        // lost or exchanged one shows up.
        for (std::size_t i = 0; i < image.Pixels.size(); ++i)
            image.Pixels[i] = static_cast<std::uint8_t>(i * 10);
        // The name has no extension, so the reader must learn the kind from the content. Both
        // rounds use the same path, and the second write has to replace the first file.
        const auto path = dir / "image";
        ASSERT_TRUE(writeNetpbm(image, path));
        const auto back = readNetpbm(path);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->Kind, kind);
        // 0 also proves equal dimensions, because a different shape would give -1.
        EXPECT_EQ(maxDifference(*back, image), 0);
    }
}
