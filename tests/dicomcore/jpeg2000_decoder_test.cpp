// The JPEG 2000 hook on OpenJPEG: samples placed as the layout says, every refusal one sentence
// of its own with nothing written to the console, headers that would have the decoder allocate
// without bound refused before it runs, and several first frames decoded at once.
#include "compressed.hpp"
#include "compressed_jpeg2000.hpp"
#include "dicomcore/image_support.hpp"
#include "document_reading.hpp"
#include "image.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace tagwright::dicomcore;
using namespace tagwright::testing;

namespace {

const std::string kFixtures = TAGWRIGHT_IMAGE_FIXTURES;
const std::string kPydicom = std::string(TAGWRIGHT_PYDICOM_DATA) + "/test_files/";

constexpr std::uint32_t kColumns = 0x00280011u;
constexpr std::uint32_t kPixelData = 0x7FE00010u;

const char* kWrap = "；仍可查看和修改 Tag，导出保留原像素";

document readOrFail(const std::string& path) {
    auto read = readDocument(path);
    EXPECT_TRUE(read.doc) << path << ": " << (read.error ? read.error->message : "");
    return read.doc ? std::move(*read.doc) : document{};
}

Bytes firstFragment(const document& doc) {
    auto pixel = pixelFragments(doc.rawValue(kPixelDataTag).value_or(ByteView{}));
    EXPECT_TRUE(pixel && pixel->fragments.size() == 1u);
    return pixel ? Bytes(pixel->fragments.front().begin(), pixel->fragments.front().end())
                 : Bytes{};
}

Bytes pixelBytes(const document& doc) {
    const ByteView v = doc.rawValue(kPixelDataTag).value_or(ByteView{});
    return Bytes(v.begin(), v.end());
}

jpeg2000Layout layoutOf(int rows, int columns, int allocated, int stored, int high,
                        int representation) {
    return {rows, columns, 1, allocated, stored, high, representation, "MONOCHROME2"};
}

void putBE16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void putBE32(Bytes& b, std::uint32_t v) {
    putBE16(b, v >> 16);
    putBE16(b, v & 0xFFFF);
}

// A codestream made of headers only: SIZ, COD and QCD in the main header, then one empty
// tile-part for tile 0 and the end marker.
struct Header {
    std::uint32_t width = 64, height = 64;
    std::uint32_t tileWidth = 64, tileHeight = 64;
    std::uint32_t origin = 0; // of the image and of the tiles, both ways
    std::uint16_t components = 1;
    std::uint8_t sampleBits = 7; // Ssiz: 8-bit unsigned
    std::uint8_t levels = 5;
    std::uint16_t layers = 1;
    std::uint8_t blockExp = 4; // 64 x 64 code-blocks
    std::vector<std::uint8_t> precincts;
    bool withCOD = true;
    bool plainCOC = false; // a COC after the COD: one precinct, 64 x 64 code-blocks
};

Bytes codestream(const Header& h) {
    Bytes b;
    putBE16(b, 0xFF4F);
    putBE16(b, 0xFF51);
    putBE16(b, 38u + 3u * h.components);
    putBE16(b, 0);
    for (std::uint32_t v : {h.origin + h.width, h.origin + h.height, h.origin, h.origin,
                            h.tileWidth, h.tileHeight, h.origin, h.origin})
        putBE32(b, v);
    putBE16(b, h.components);
    for (int c = 0; c < h.components; ++c)
        b.insert(b.end(), {h.sampleBits, 1, 1});
    if (h.withCOD) {
        putBE16(b, 0xFF52);
        putBE16(b, static_cast<std::uint32_t>(12 + h.precincts.size()));
        b.push_back(h.precincts.empty() ? 0 : 1);
        b.push_back(0); // LRCP
        putBE16(b, h.layers);
        b.push_back(0);
        b.insert(b.end(), {h.levels, h.blockExp, h.blockExp, 0, 1});
        b.insert(b.end(), h.precincts.begin(), h.precincts.end());
    }
    if (h.plainCOC) {
        putBE16(b, 0xFF53);
        putBE16(b, 9);
        b.insert(b.end(), {0, 0, h.levels, 4, 4, 0, 1});
    }
    putBE16(b, 0xFF5C); // QCD: no quantisation, one exponent per band
    const std::uint32_t bands = 1u + 3u * h.levels;
    putBE16(b, 3 + bands);
    b.push_back(0x40);
    for (std::uint32_t i = 0; i < bands; ++i)
        b.push_back(0x48);
    putBE16(b, 0xFF90);
    putBE16(b, 10);
    putBE16(b, 0);
    putBE32(b, 14);
    b.insert(b.end(), {0, 1});
    putBE16(b, 0xFF93);
    putBE16(b, 0xFFD9);
    return b;
}

std::string decodeError(const Bytes& frame, const jpeg2000Layout& layout) {
    const auto decoded = decodeJPEG2000Frame(frame, layout);
    return decoded ? std::string("(decoded)") : decoded.error().message;
}

// The decoded samples, as read from the file's own 16-bit data, then placed as asked.
TEST(DecodeJPEG2000Frame, PlacesTheDecodedBitsAsTheLayoutSays) {
    const Bytes mr = firstFragment(readOrFail(kPydicom + "MR_small_jp2klossless.dcm"));
    const Bytes mrNative = pixelBytes(readOrFail(kFixtures + "/native/mr.dcm"));
    const Bytes mono8 = firstFragment(readOrFail(kFixtures + "/jpeg2000/mono8.dcm"));
    const Bytes mono8Native = pixelBytes(readOrFail(kFixtures + "/native/mono8.dcm"));
    struct Case {
        const Bytes* frame;
        const Bytes* native;
        jpeg2000Layout layout;
    };
    const Case cases[] = {
        {&mr, &mrNative, layoutOf(64, 64, 16, 16, 15, 1)},
        {&mr, &mrNative, layoutOf(64, 64, 16, 13, 15, 1)}, // 13 bits at the top
        {&mr, &mrNative, layoutOf(64, 64, 16, 12, 11, 0)}, // higher bits dropped
        {&mono8, &mono8Native, layoutOf(128, 128, 8, 8, 7, 0)},
        {&mono8, &mono8Native, layoutOf(128, 128, 8, 6, 6, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("BitsAllocated " + std::to_string(c.layout.BitsAllocated) + ", BitsStored " +
                     std::to_string(c.layout.BitsStored) + ", HighBit " +
                     std::to_string(c.layout.HighBit));
        const auto decoded = decodeJPEG2000Frame(*c.frame, c.layout);
        ASSERT_TRUE(decoded) << decoded.error().message;
        const std::size_t width = static_cast<std::size_t>(c.layout.BitsAllocated / 8);
        const std::size_t pixels = static_cast<std::size_t>(c.layout.Rows * c.layout.Columns);
        ASSERT_EQ(decoded->size(), pixels * width);
        const unsigned mask = (1u << c.layout.BitsStored) - 1;
        const int shift = c.layout.HighBit + 1 - c.layout.BitsStored;
        int wrong = 0;
        for (std::size_t i = 0; i < pixels; ++i) {
            const unsigned native = width == 2 ? loadU16(*c.native, 2 * i) : (*c.native)[i];
            const unsigned got = width == 2 ? loadU16(*decoded, 2 * i) : (*decoded)[i];
            wrong += got != ((native & mask) << shift);
        }
        EXPECT_EQ(wrong, 0);
    }

    // An unsigned codestream in a file that says its data is signed: the 13 bits as they are,
    // which PixelRepresentation then reads as -2000.
    const Bytes mismatch = firstFragment(readOrFail(kPydicom + "J2K_pixelrep_mismatch.dcm"));
    const auto decoded = decodeJPEG2000Frame(mismatch, layoutOf(512, 512, 16, 13, 12, 1));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(loadU16(*decoded, 0), 8192 - 2000);
}

TEST(DecodeJPEG2000Frame, RefusesWhatItCannotDecodeWithItsSentenceAndSaysNothingElse) {
    const Bytes mr = firstFragment(readOrFail(kPydicom + "MR_small_jp2klossless.dcm"));
    const jpeg2000Layout mrLayout = layoutOf(64, 64, 16, 16, 15, 1);
    const auto headerOnly = [](Header h) { return codestream(h); };
    const auto cut = [&](std::size_t size) { return Bytes(mr.begin(), mr.begin() + size); };
    // The tile-part runs to the end of a codestream cut short: OpenJPEG finds it too short.
    Bytes lastPartCut = cut(mr.size() / 2);
    const Bytes sot = {0xFF, 0x90};
    const auto psot =
        std::search(lastPartCut.begin(), lastPartCut.end(), sot.begin(), sot.end()) + 6;
    std::fill(psot, psot + 4, 0);
    Bytes damaged = mr;
    std::fill(damaged.begin() + 200, damaged.end() - 2, 0xFF);

    const Bytes jp2WithoutCodestream = {0,    0,    0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A,
                                        0x87, 0x0A, 0, 0,    0,    8,    'f',  't',  'y',  'p'};
    Header threeComponents;
    threeComponents.components = 3;
    Header twelveBits;
    twelveBits.sampleBits = 11;
    Header noCOD;
    noCOD.withCOD = false;
    Header tinyTiles; // 8,192 tiles of one pixel
    tinyTiles.width = 128;
    tinyTiles.tileWidth = tinyTiles.tileHeight = 1;
    Header tinyPrecincts; // 2 x 2 precincts, so one-sample code-blocks, over 16 M pixels
    tinyPrecincts.width = tinyPrecincts.tileWidth = 8192;
    tinyPrecincts.height = tinyPrecincts.tileHeight = 2048;
    tinyPrecincts.levels = 1;
    tinyPrecincts.precincts = {0xFF, 0x11};
    Header tinyPrecinctsPlainCOC = tinyPrecincts; // which of the two wins is the decoder's call
    tinyPrecinctsPlainCOC.plainCOC = true;
    Header manyLayers; // 65,535 layers over 5,461 precincts of 16 x 16
    manyLayers.width = manyLayers.height = manyLayers.tileWidth = manyLayers.tileHeight = 1024;
    manyLayers.layers = 65535;
    manyLayers.precincts = std::vector<std::uint8_t>(6, 0x44);

    Header farOrigin; // the image placed beyond 2^31 on the grid
    farOrigin.origin = 0x80000000u;

    struct Case {
        const char* name;
        Bytes frame;
        jpeg2000Layout layout;
        std::string error;
    };
    const Case cases[] = {
        {"not JPEG 2000", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, mrLayout,
         "JPEG 2000 首帧不是可识别的码流"},
        {"JP2 without a codestream", jp2WithoutCodestream, mrLayout,
         "JPEG 2000 首帧不是可识别的码流"},
        {"cut inside SIZ", cut(20), mrLayout, "JPEG 2000 码流不完整"},
        {"cut inside the tile-part", cut(mr.size() / 2), mrLayout, "JPEG 2000 码流不完整"},
        {"last tile-part cut", lastPartCut, mrLayout, "JPEG 2000 码流解码失败"},
        {"damaged data", damaged, mrLayout, "JPEG 2000 码流解码失败"},
        {"Columns 32 for 64", mr, layoutOf(64, 32, 16, 16, 15, 1),
         "JPEG 2000 码流的图像尺寸与 Rows、Columns 不一致"},
        {"three components", headerOnly(threeComponents), layoutOf(64, 64, 8, 8, 7, 0),
         "JPEG 2000 码流不是单分量灰度图像"},
        {"12 bits for 8", headerOnly(twelveBits), layoutOf(64, 64, 8, 8, 7, 0),
         "JPEG 2000 码流的位深超过 Bits Allocated"},
        {"no COD", headerOnly(noCOD), layoutOf(64, 64, 8, 8, 7, 0), "JPEG 2000 码流头无效"},
        {"8,192 tiles", headerOnly(tinyTiles), layoutOf(64, 128, 8, 8, 7, 0),
         "JPEG 2000 码流的图像坐标、分块、分辨率层级或码块数量超出快速预览范围"},
        {"tiny precincts", headerOnly(tinyPrecincts), layoutOf(2048, 8192, 8, 8, 7, 0),
         "JPEG 2000 码流的图像坐标、分块、分辨率层级或码块数量超出快速预览范围"},
        {"tiny precincts, plain COC", headerOnly(tinyPrecinctsPlainCOC),
         layoutOf(2048, 8192, 8, 8, 7, 0),
         "JPEG 2000 码流的图像坐标、分块、分辨率层级或码块数量超出快速预览范围"},
        {"origin at 2^31", headerOnly(farOrigin), layoutOf(64, 64, 8, 8, 7, 0),
         "JPEG 2000 码流的图像坐标、分块、分辨率层级或码块数量超出快速预览范围"},
        {"65,535 layers", headerOnly(manyLayers), layoutOf(1024, 1024, 8, 8, 7, 0),
         "JPEG 2000 码流的图像坐标、分块、分辨率层级或码块数量超出快速预览范围"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const std::string error = decodeError(c.frame, c.layout);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out + err, "");
    }
}

// Through the whole preview: the hook's sentence inside the wrap, colour refused before it.
TEST(DecodeJPEG2000Frame, AnswersThroughThePreviewWithTheWrappedSentence) {
    const document mr = readOrFail(kPydicom + "MR_small_jp2klossless.dcm");
    const Bytes frame = firstFragment(mr);
    const Bytes truncated(frame.begin(),
                          frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 4 * 2));
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
    };
    const Case cases[] = {
        {"truncated codestream", rebuilt(mr, {{kPixelData, encapsulated({}, {truncated})}}),
         std::string("JPEG 2000 码流不完整") + kWrap},
        {"Columns 63", rebuilt(mr, {{kColumns, explicitElement(kColumns, "US", u16(63))}}),
         std::string("JPEG 2000 码流的图像尺寸与 Rows、Columns 不一致") + kWrap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parseDocument(shared(c.file));
        ASSERT_TRUE(doc) << doc.error().message;
        const auto image = previewDocument(*doc);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().message, c.error);
    }
    for (const char* colour : {"GDCMJ2K_TextGBR.dcm", "SC_rgb_gdcm_KY.dcm"}) {
        const auto image = previewImageFile(kPydicom + colour);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().message,
                  "JPEG 2000 快速预览暂只支持 MONOCHROME 灰度图像；仍可查看和修改 Tag");
    }
}

// Each thread previews every JPEG 2000 file, in its own order, while the others do the same.
TEST(DecodeJPEG2000Frame, DecodesSeveralFirstFramesAtOnce) {
    const std::vector<std::string> files = {
        kPydicom + "MR_small_jp2klossless.dcm",
        kPydicom + "JPEG2000.dcm",
        kPydicom + "693_J2KI.dcm",
        kPydicom + "J2K_pixelrep_mismatch.dcm",
        kFixtures + "/jpeg2000/mono8.dcm",
        kFixtures + "/jpeg2000/mono8_tiles_jp2.dcm",
    };
    std::vector<FileBytes> alone;
    for (const std::string& f : files) {
        const auto image = previewImageFile(f);
        ASSERT_TRUE(image) << f << ": " << image.error().message;
        alone.push_back(image->Pixels);
    }
    constexpr std::size_t kThreads = 6;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < files.size(); ++k) {
                const std::size_t i = (k + t) % files.size();
                const auto image = previewImageFile(files[i]);
                mismatches[t] += !image || image->Pixels != alone[i];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

} // namespace
