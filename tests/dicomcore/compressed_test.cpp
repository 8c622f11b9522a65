#include "color.hpp"
#include "compressed.hpp"
#include "compressed_jpeg2000.hpp"
#include "dicomcore/image_support.hpp"
#include "document_reading.hpp"
#include "image.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tagwright::dicomcore;
using namespace tagwright::testing;

namespace {

const std::string kFixtures = TAGWRIGHT_IMAGE_FIXTURES;
const std::string kPydicom = std::string(TAGWRIGHT_PYDICOM_DATA) + "/test_files/";

constexpr std::uint32_t kPhotometric = 0x00280004u;
constexpr std::uint32_t kFrames = 0x00280008u;
constexpr std::uint32_t kRows = 0x00280010u;
constexpr std::uint32_t kColumns = 0x00280011u;
constexpr std::uint32_t kAllocated = 0x00280100u;
constexpr std::uint32_t kStored = 0x00280101u;
constexpr std::uint32_t kSyntax = 0x00020010u;
constexpr std::uint32_t kPixelData = 0x7FE00010u;
constexpr std::uint32_t kOffsets = 0x7FE00001u;
constexpr std::uint32_t kLengths = 0x7FE00002u;

const char* kUnplanned = "无法确定压缩图像帧边界或偏移表无效；仍可查看 Tag";
const char* kMismatch = "压缩图像解码未通过：像素编码或图像结构不匹配；仍可查看和修改 Tag";

document readOrFail(const std::string& path) {
    auto read = readDocument(path);
    EXPECT_TRUE(read.doc) << path << ": " << (read.error ? read.error->message : "");
    return read.doc ? std::move(*read.doc) : document{};
}

Result<document> parsed(Bytes bytes) {
    return parseDocument(shared(std::move(bytes)));
}

Result<PreviewImage> preview(Bytes bytes) {
    auto doc = parsed(std::move(bytes));
    if (!doc)
        return Error{"(the test file did not parse: " + doc.error().message + ")"};
    return previewDocument(*doc);
}

Bytes u64s(const std::vector<std::uint64_t>& values) {
    Bytes b;
    for (std::uint64_t v : values) {
        putU32(b, static_cast<std::uint32_t>(v));
        putU32(b, static_cast<std::uint32_t>(v >> 32));
    }
    return b;
}

Bytes u32s(const std::vector<std::uint32_t>& values) {
    Bytes b;
    for (std::uint32_t v : values)
        putU32(b, v);
    return b;
}

Bytes bytesOf(ByteView v) {
    return Bytes(v.begin(), v.end());
}

// The one codestream of a single-fragment fixture.
Bytes codestreamOf(const document& doc) {
    auto pixel = pixelFragments(doc.rawValue(kPixelDataTag).value_or(ByteView{}));
    EXPECT_TRUE(pixel);
    EXPECT_EQ(pixel->fragments.size(), 1u);
    return bytesOf(pixel->fragments.front());
}

} // namespace

TEST(PixelFragments, SplitsACompleteItemSequenceIntoViews) {
    const Bytes value =
        cat({item(4), u32s({0}), item(4), Bytes{1, 2, 3, 4}, item(2), Bytes{5, 6}, sequenceEnd()});
    const auto pixel = pixelFragments(value);
    ASSERT_TRUE(pixel) << pixel.error().message;
    EXPECT_EQ(pixel->offsetTable.data(), value.data() + 8);
    EXPECT_EQ(pixel->offsetTable.size(), 4u);
    ASSERT_EQ(pixel->fragments.size(), 2u);
    EXPECT_EQ(bytesOf(pixel->fragments[0]), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(bytesOf(pixel->fragments[1]), (Bytes{5, 6}));

    const Bytes incomplete[] = {
        {},
        cat({item(0), item(2), Bytes{1, 2}}),                             // no delimiter
        cat({item(0), item(2), Bytes{1, 2}, sequenceEnd(), Bytes{0, 0}}), // bytes after it
        cat({item(0), sequenceEnd()}),                                    // no fragment
        cat({item(0), item(0), sequenceEnd()}),                           // an empty fragment
    };
    for (const Bytes& b : incomplete) {
        const auto r = pixelFragments(b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "封装 PixelData 无效");
    }
}

TEST(PreviewFrameCount, AcceptsOnlyASignedDecimalFrom1To100000) {
    struct Case {
        const char* text; // nullptr: no NumberOfFrames
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {nullptr, 1}, {"", 1},
        {"1", 1},     {"+2", 2},
        {"2 ", 2},    {"100000", 100000},
        {"0", {}},    {"100001", {}},
        {"2.0", {}},  {" 2", {}},
        {"-1", {}},   {"+", {}},
        {"1e3", {}},  {"99999999999999999999", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        ImageBuilder b = monochrome(1, 1, 8, {0});
        if (c.text)
            b.text(kFrames, "IS", c.text);
        const auto doc = parsed(b.file());
        ASSERT_TRUE(doc) << doc.error().message;
        EXPECT_EQ(previewFrameCount(*doc), c.expected);
    }
}

// The frame locator over plain fragments: offset tables, the extended table with its lengths,
// the fallbacks without tables, and every way a plan is refused.
TEST(PlanFrames, LocatesFramesFromTablesOrCodestreamsAndRefusesInconsistentPlans) {
    const Bytes soi = {0xFF, 0xD8, 0xFF, 0xE0};
    const Bytes rest = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        offsetTables tables;
        std::vector<Bytes> fragments;
        std::int64_t frames;
        std::vector<std::vector<std::size_t>> expected; // fragments of each frame; empty: refused
        std::size_t maxFrameBytes = kMaxEncodedFrameBytes;
    };
    const std::vector<std::uint64_t> none;
    const std::vector<Case> cases = {
        {"basic table", {{0, 12}, {}, {}}, {soi, rest, soi}, 2, {{0}, {1, 2}}},
        {"no table, one frame", {none, {}, {}}, {soi, rest, rest}, 1, {{0, 1, 2}}},
        {"no table, one fragment per frame", {none, {}, {}}, {soi, soi, soi}, 3, {{0}, {1}, {2}}},
        {"no table, codestream scan", {none, {}, {}}, {soi, rest, soi, rest}, 2, {{0, 1}, {2, 3}}},
        {"scan finds too few frames", {none, {}, {}}, {soi, rest, rest}, 2, {}},
        {"scan does not start at a codestream", {none, {}, {}}, {rest, soi, soi}, 2, {}},
        {"fewer fragments than frames", {none, {}, {}}, {soi}, 2, {}},
        {"extended table wins over the basic one",
         {{0}, {{0, 12}}, {}},
         {soi, rest},
         2,
         {{0}, {1}}},
        {"first offset not 0", {{12}, {}, {}}, {soi, soi}, 1, {}},
        {"offsets not increasing", {{0, 0}, {}, {}}, {soi, soi}, 2, {}},
        {"offset between items", {{0, 4}, {}, {}}, {soi, soi}, 2, {}},
        {"offset outside", {{0, 4096}, {}, {}}, {soi, soi}, 2, {}},
        {"fewer offsets than frames", {{0}, {}, {}}, {soi, soi}, 2, {}},
        {"more offsets than frames", {{0, 12}, {}, {}}, {soi, soi}, 1, {}},
        {"no fragments", {none, {}, {}}, {}, 1, {}},
        {"no frames", {none, {}, {}}, {soi}, 0, {}},
        {"frame at the size limit", {none, {}, {}}, {soi, rest}, 1, {{0, 1}}, 10},
        {"frame over the size limit", {none, {}, {}}, {soi, rest}, 1, {}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ByteView> fragments(c.fragments.begin(), c.fragments.end());
        locatorLimits limits;
        limits.maxFrameBytes = c.maxFrameBytes;
        const auto plan = planFrames(c.tables, fragments, c.frames, codecFamily::jpeg, limits);
        if (c.expected.empty()) {
            EXPECT_FALSE(plan);
            continue;
        }
        ASSERT_TRUE(plan);
        ASSERT_EQ(plan->frames.size(), c.expected.size());
        for (std::size_t k = 0; k < c.expected.size(); ++k) {
            Bytes joined;
            for (std::size_t i : c.expected[k])
                joined = cat({joined, c.fragments[i]});
            const auto frame = readFrame(*plan, fragments, k);
            ASSERT_TRUE(frame);
            EXPECT_EQ(*frame, joined) << "frame " << k;
        }
        EXPECT_FALSE(readFrame(*plan, fragments, c.expected.size()));
    }
}

TEST(PlanFrames, TakesExactlyTheLengthsOfTheExtendedTable) {
    const Bytes a = {0xFF, 0xD8, 0xFF, 0xD9, 0, 0};
    const Bytes b = {0xFF, 0xD8, 0xFF, 0xD9};
    const std::vector<ByteView> fragments = {a, b};
    offsetTables tables;
    tables.extended = std::vector<std::uint64_t>{0, 14};
    tables.extendedLengths = std::vector<std::uint64_t>{4, 4};
    const auto plan = planFrames(tables, fragments, 2, codecFamily::jpegLS, {});
    ASSERT_TRUE(plan);
    EXPECT_EQ(*readFrame(*plan, fragments, 0), (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
    for (const std::vector<std::uint64_t>& lengths :
         {std::vector<std::uint64_t>{0, 4}, std::vector<std::uint64_t>{7, 4}}) {
        tables.extendedLengths = lengths;
        EXPECT_FALSE(planFrames(tables, fragments, 2, codecFamily::jpegLS, {}));
    }
}

TEST(ReadOffsetTables, ReadsTheExtendedTableFromTheMetadataRecord) {
    const auto metadataOf = [](const ImageBuilder& b) {
        auto doc = parsed(b.file());
        EXPECT_TRUE(doc) << doc.error().message;
        return previewMetadata(*doc);
    };
    const Bytes table = u32s({0, 16});
    {
        ImageBuilder b = monochrome(1, 1, 8, {0});
        b.raw(kOffsets, explicitElement(kOffsets, "OV", u64s({0, 100})))
            .raw(kLengths, explicitElement(kLengths, "OV", u64s({90, 80})));
        const auto tables = readOffsetTables(table, *metadataOf(b));
        ASSERT_TRUE(tables);
        EXPECT_EQ(tables->basic, (std::vector<std::uint64_t>{0, 16}));
        EXPECT_EQ(tables->extended, (std::vector<std::uint64_t>{0, 100}));
        EXPECT_EQ(tables->extendedLengths, (std::vector<std::uint64_t>{90, 80}));
    }
    const ImageBuilder refused[] = {
        // lengths without offsets
        monochrome(1, 1, 8, {0}).raw(kLengths, explicitElement(kLengths, "OV", u64s({90}))),
        // a different number of lengths
        monochrome(1, 1, 8, {0})
            .raw(kOffsets, explicitElement(kOffsets, "OV", u64s({0, 100})))
            .raw(kLengths, explicitElement(kLengths, "OV", u64s({90}))),
        // not a whole number of 64-bit offsets
        monochrome(1, 1, 8, {0}).raw(kOffsets, explicitElement(kOffsets, "OV", Bytes(12, 0))),
    };
    for (const ImageBuilder& b : refused)
        EXPECT_FALSE(readOffsetTables({}, *metadataOf(b)));
    EXPECT_FALSE(readOffsetTables(Bytes{0, 0}, *metadataOf(monochrome(1, 1, 8, {0}))));
}

TEST(JpegFrameSize, ReadsTheFrameHeaderOfJpegAndJpegLsCodestreams) {
    const auto sof = [](std::uint8_t marker, std::uint16_t rows, std::uint16_t columns) {
        return Bytes{0xFF,
                     marker,
                     0,
                     11,
                     8,
                     static_cast<std::uint8_t>(rows >> 8),
                     static_cast<std::uint8_t>(rows),
                     static_cast<std::uint8_t>(columns >> 8),
                     static_cast<std::uint8_t>(columns),
                     1,
                     1,
                     0x11,
                     0};
    };
    const Bytes soi = {0xFF, 0xD8};
    const Bytes app = {0xFF, 0xE0, 0, 4, 'J', 'F'};
    struct Case {
        const char* name;
        Bytes codestream;
        std::optional<std::pair<int, int>> expected;
    };
    const Case cases[] = {
        {"baseline after APP0", cat({soi, app, sof(0xC0, 512, 256)}), {{512, 256}}},
        {"lossless", cat({soi, sof(0xC3, 3, 4)}), {{3, 4}}},
        {"JPEG-LS", cat({soi, sof(0xF7, 64, 64)}), {{64, 64}}},
        {"fill bytes", cat({soi, Bytes{0xFF, 0xFF}, sof(0xC1, 2, 2)}), {{2, 2}}},
        {"DHT is no frame header", cat({soi, Bytes{0xFF, 0xC4, 0, 2}, sof(0xC0, 1, 1)}), {{1, 1}}},
        {"scan before a frame header", cat({soi, Bytes{0xFF, 0xDA, 0, 2}}), {}},
        {"no SOI", sof(0xC0, 1, 1), {}},
        {"truncated header", cat({soi, Bytes{0xFF, 0xC0, 0, 11, 8, 0}}), {}},
        {"segment length past the end", cat({soi, Bytes{0xFF, 0xE0, 0x7F, 0xFF}}), {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = jpegFrameSize(c.codestream);
        ASSERT_EQ(size.has_value(), c.expected.has_value());
        if (size) {
            EXPECT_EQ(size->rows, c.expected->first);
            EXPECT_EQ(size->columns, c.expected->second);
        }
    }
}

// Real codestreams re-packed into new structures: multi-frame, split fragments, offset tables
// that hold and that point outside, patched image attributes.
TEST(DecodedPreviewDocument, LocatesTheFirstFrameOfRealCodestreamsOrRefusesTheStructure) {
    const document jpeg = readOrFail(kFixtures + "/compressed/ct_jpeg70.dcm");
    const Bytes frame = codestreamOf(jpeg);
    ASSERT_EQ(frame.size() % 2, 0u);
    const Bytes head(frame.begin(), frame.begin() + 100);
    const Bytes tail(frame.begin() + 100, frame.end());
    const std::uint32_t item = static_cast<std::uint32_t>(8 + frame.size());
    const auto native = previewImageFile(kFixtures + "/native/ct.dcm");
    ASSERT_TRUE(native);

    struct Case {
        const char* name;
        std::map<std::uint32_t, std::optional<Bytes>> changes;
        const char* error; // nullptr: renders as the native file
    };
    const auto frames = [](const char* n) { return explicitElement(kFrames, "IS", n); };
    const std::vector<Case> cases = {
        {"as made", {}, nullptr},
        {"two frames, one fragment each, no table",
         {{kFrames, frames("2")}, {kPixelData, encapsulated({}, {frame, frame})}},
         nullptr},
        {"two frames of two fragments each, found by their codestreams",
         {{kFrames, frames("+2")}, {kPixelData, encapsulated({}, {head, tail, head, tail})}},
         nullptr},
        {"one frame of two fragments, no table",
         {{kPixelData, encapsulated({}, {head, tail})}},
         nullptr},
        {"basic table for two frames",
         {{kFrames, frames("2")}, {kPixelData, encapsulated(u32s({0, item}), {frame, frame})}},
         nullptr},
        {"extended table with lengths",
         {{kFrames, frames("2")},
          {kOffsets, explicitElement(kOffsets, "OV", u64s({0, item}))},
          {kLengths, explicitElement(kLengths, "OV", u64s({frame.size(), frame.size()}))},
          {kPixelData, encapsulated({}, {frame, frame})}},
         nullptr},
        {"basic table pointing outside",
         {{kPixelData, encapsulated(u32s({8}), {frame})}},
         kUnplanned},
        {"basic table for two frames of one",
         {{kPixelData, encapsulated(u32s({0, item}), {frame})}},
         kUnplanned},
        {"extended table pointing outside",
         {{kFrames, frames("2")},
          {kOffsets, explicitElement(kOffsets, "OV", u64s({0, 1u << 20}))},
          {kPixelData, encapsulated({}, {frame, frame})}},
         kUnplanned},
        {"three frames, two fragments",
         {{kFrames, frames("3")}, {kPixelData, encapsulated({}, {frame, frame})}},
         kUnplanned},
        {"NumberOfFrames 0", {{kFrames, frames("0")}}, "DICOM 帧数无效或超出快速预览范围"},
        {"NumberOfFrames 2.0", {{kFrames, frames("2.0")}}, "DICOM 帧数无效或超出快速预览范围"},
        {"NumberOfFrames with a leading blank",
         {{kFrames, frames(" 2")}},
         "DICOM 帧数无效或超出快速预览范围"},
        {"NumberOfFrames 100001",
         {{kFrames, frames("100001")}},
         "DICOM 帧数无效或超出快速预览范围"},
        {"rows patched smaller", {{kRows, explicitElement(kRows, "US", u16(64))}}, kMismatch},
        {"rows patched larger", {{kRows, explicitElement(kRows, "US", u16(256))}}, kMismatch},
        {"columns patched", {{kColumns, explicitElement(kColumns, "US", u16(127))}}, kMismatch},
        {"not a JPEG codestream", {{kPixelData, encapsulated({}, {Bytes(64, 0x55)})}}, kMismatch},
        {"truncated codestream", {{kPixelData, encapsulated({}, {head})}}, kMismatch},
        {"no rows", {{kRows, std::nullopt}}, "缺少有效的图像结构标签"},
        {"8193 rows",
         {{kRows, explicitElement(kRows, "US", u16(8193))}},
         "图像尺寸超出快速预览范围；仍可查看和修改 Tag"},
        {"JPEG 2000 Part 2",
         {{kSyntax, explicitElement(kSyntax, "UI", "1.2.840.10008.1.2.4.92")}},
         "此压缩格式暂不支持图像预览；仍可查看和修改 Tag，导出保留原像素"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = preview(rebuilt(jpeg, c.changes));
        if (c.error) {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_TRUE(image->Pixels == native->Pixels);
    }
}

TEST(DecodedPreviewDocument, ChecksJpegLsAndRleStructuresToo) {
    const document jpegLS = readOrFail(kFixtures + "/compressed/ct_jpegls.dcm");
    const document rle = readOrFail(kFixtures + "/compressed/ct_rle.dcm");
    const Bytes rleFrame = codestreamOf(rle);
    const auto native = previewImageFile(kFixtures + "/native/ct.dcm");
    ASSERT_TRUE(native);
    // The toolkit's RLE decoder reads wherever the header's offsets point: such headers must
    // be refused before it sees them, or the process would crash.
    const auto patchedHeader = [&](std::size_t at, std::uint32_t value) {
        Bytes frame = rleFrame;
        frame[at] = static_cast<std::uint8_t>(value);
        frame[at + 1] = static_cast<std::uint8_t>(value >> 8);
        frame[at + 2] = static_cast<std::uint8_t>(value >> 16);
        frame[at + 3] = static_cast<std::uint8_t>(value >> 24);
        return encapsulated({}, {frame});
    };
    struct Case {
        const char* name;
        const document* doc;
        std::map<std::uint32_t, std::optional<Bytes>> changes;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"JPEG-LS rows patched",
         &jpegLS,
         {{kRows, explicitElement(kRows, "US", u16(64))}},
         kMismatch},
        {"JPEG-LS columns patched",
         &jpegLS,
         {{kColumns, explicitElement(kColumns, "US", u16(256))}},
         kMismatch},
        {"RLE rows patched larger",
         &rle,
         {{kRows, explicitElement(kRows, "US", u16(256))}},
         kMismatch},
        {"RLE, three frames and two fragments",
         &rle,
         {{kFrames, explicitElement(kFrames, "IS", "3")},
          {kPixelData, encapsulated({}, {rleFrame, rleFrame})}},
         "RLE 帧数与像素片段不一致"},
        {"RLE, two frames and two fragments",
         &rle,
         {{kFrames, explicitElement(kFrames, "IS", "2")},
          {kPixelData, encapsulated({}, {rleFrame, rleFrame})}},
         nullptr},
        {"RLE, one fragment that is no RLE header",
         &rle,
         {{kPixelData, encapsulated({}, {Bytes(64, 0)})}},
         kMismatch},
        {"RLE segment offset outside the fragment",
         &rle,
         {{kPixelData, patchedHeader(8, 0xFEFFFF3Fu)}},
         kMismatch},
        {"RLE first segment not after the header",
         &rle,
         {{kPixelData, patchedHeader(4, 60)}},
         kMismatch},
        {"RLE without segments", &rle, {{kPixelData, patchedHeader(0, 0)}}, kMismatch},
        {"RLE with 16 segments", &rle, {{kPixelData, patchedHeader(0, 16)}}, kMismatch},
        {"RLE, 12 bits allocated",
         &rle,
         {{kAllocated, explicitElement(kAllocated, "US", u16(12))}},
         kMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = preview(rebuilt(*c.doc, c.changes));
        if (c.error) {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_TRUE(image->Pixels == native->Pixels);
    }
}

// Only JPEG Baseline and Extended turn YBR into "RGB": the same photometric value under JPEG
// Lossless reaches the gray renderer and is refused there.
TEST(DecodedPreviewDocument, LeavesLosslessYbrFull422ToTheRenderers) {
    const document lossless = readOrFail(kFixtures + "/compressed/rgb100_jpeg70.dcm");
    const auto image = preview(
        rebuilt(lossless, {{kPhotometric, explicitElement(kPhotometric, "CS", "YBR_FULL_422")}}));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, "快速图像预览暂只支持 MONOCHROME 灰度图像；仍可查看标签");
}

// Lossy JPEG colour is the Photometric Interpretation's, whatever markers the codestream
// carries: one frame marked RGB (Adobe, no transform) and one marked YCbCr (JFIF), each labelled
// "RGB" shows its samples as stored, and labelled YBR_FULL shows them converted as the renderer
// converts stored YBR_FULL samples.
TEST(DecodedPreviewDocument, TakesLossyJpegColourFromThePhotometricInterpretation) {
    for (const char* file : {"SC_rgb_dcmtk_+eb+cr.dcm", "SC_rgb_jpeg_dcmtk.dcm"}) {
        SCOPED_TRACE(file);
        const document doc = readOrFail(kPydicom + file);
        const auto labelled = [&](const char* photometric) {
            return parsed(
                rebuilt(doc, {{kPhotometric, explicitElement(kPhotometric, "CS", photometric)}}));
        };
        const auto asRGB = labelled("RGB");
        const auto asYBR = labelled("YBR_FULL");
        ASSERT_TRUE(asRGB && asYBR);
        const auto stored = decodedPreviewDocument(*asRGB);
        const auto converted = decodedPreviewDocument(*asYBR);
        ASSERT_TRUE(stored) << stored.error().message;
        ASSERT_TRUE(converted) << converted.error().message;
        EXPECT_EQ(converted->value(kPhotometricInterpretationTag), "RGB");

        const auto shown = renderColor(*converted);
        const auto storedAsYBR =
            renderColor(decodedDocument(*asYBR, bytesOf(*stored->rawValue(kPixelDataTag)), false));
        const auto storedAsRGB = renderColor(*stored);
        ASSERT_TRUE(shown && storedAsYBR && storedAsRGB);
        EXPECT_GE(maxDifference(*shown, *storedAsYBR), 0);
        EXPECT_LE(maxDifference(*shown, *storedAsYBR), 1);
        EXPECT_GT(maxDifference(*shown, *storedAsRGB), 64) << "the label changes the colours";
    }
}

TEST(DecodedPreviewDocument, ReturnsACopyAndLeavesTheDocumentAsRead) {
    const document baseline = readOrFail(kPydicom + "SC_rgb_dcmtk_+eb+cy+np.dcm");
    const ByteView before = *baseline.rawValue(kPixelDataTag);
    const auto decoded = decodedPreviewDocument(baseline);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->value(kPhotometricInterpretationTag), "RGB");
    EXPECT_EQ(baseline.value(kPhotometricInterpretationTag), "YBR_FULL_422");
    EXPECT_EQ(baseline.rawValue(kPixelDataTag)->data(), before.data());
    EXPECT_EQ(decoded->rawValue(kPixelDataTag)->size(), 100u * 100u * 3u);
    EXPECT_EQ(decoded->syntax, baseline.syntax);
    EXPECT_EQ(decoded->prefix, baseline.prefix);
    EXPECT_EQ(decoded->elements.size(), baseline.elements.size());
    // The raw header bytes stay those of the file.
    EXPECT_EQ(decoded->find(kPixelDataTag)->raw.data(), baseline.find(kPixelDataTag)->raw.data());

    // The copy outlives the document it was made from.
    std::optional<document> source = readOrFail(kFixtures + "/compressed/ybr100_jpeg57.dcm");
    auto copy = decodedPreviewDocument(*source);
    ASSERT_TRUE(copy) << copy.error().message;
    source.reset();
    EXPECT_EQ(copy->value(kPhotometricInterpretationTag), "YBR_FULL"); // lossless: kept
    const auto image = renderColor(*copy);
    const auto native = previewImageFile(kFixtures + "/native/ybr100.dcm");
    ASSERT_TRUE(image && native);
    EXPECT_TRUE(image->Pixels == native->Pixels);
}

// The JPEG 2000 path up to the hook, with hooks that stand in for a real decoder.
TEST(DecodedJPEG2000PreviewDocument, ChecksTheImageLocatesTheFrameAndWrapsTheHook) {
    const document j2k = readOrFail(kPydicom + "MR_small_jp2klossless.dcm");
    const Bytes codestream = codestreamOf(j2k);
    const document mr = readOrFail(kFixtures + "/native/mr.dcm");
    const Bytes nativePixels = bytesOf(*mr.rawValue(kPixelDataTag));
    const auto nativeImage = renderMonochrome(mr);
    ASSERT_TRUE(nativeImage);

    Bytes seen;
    const jpeg2000Decoder decoder = [&](ByteView frame, const jpeg2000Layout& layout) {
        seen = bytesOf(frame);
        EXPECT_EQ(layout.Rows, 64);
        EXPECT_EQ(layout.PhotometricInterpretation, "MONOCHROME2");
        return Result<FileBytes>(nativePixels);
    };
    {
        const auto decoded = decodedPreviewDocument(j2k, decoder);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(seen, codestream);
        const auto image = renderMonochrome(*decoded);
        ASSERT_TRUE(image);
        EXPECT_TRUE(image->Pixels == nativeImage->Pixels);
    }
    {
        // One frame without a table: all fragments, joined, are the frame.
        const Bytes head(codestream.begin(), codestream.begin() + 64);
        const Bytes tail(codestream.begin() + 64, codestream.end());
        auto split = parsed(rebuilt(j2k, {{kPixelData, encapsulated({}, {head, tail})}}));
        ASSERT_TRUE(split) << split.error().message;
        seen.clear();
        EXPECT_TRUE(decodedPreviewDocument(*split, decoder));
        EXPECT_EQ(seen, codestream);
    }

    const auto failing = [](std::string sentence) {
        return [sentence](ByteView, const jpeg2000Layout&) {
            return Result<FileBytes>(Error{sentence});
        };
    };
    const std::uint32_t item = static_cast<std::uint32_t>(8 + codestream.size());
    struct Case {
        const char* name;
        std::map<std::uint32_t, std::optional<Bytes>> changes;
        jpeg2000Decoder hook;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"another hook's sentence is wrapped",
         {},
         failing("解码器拒绝"),
         "解码器拒绝；仍可查看和修改 Tag，导出保留原像素"},
        {"one byte too many",
         {},
         [&](ByteView, const jpeg2000Layout&) {
             FileBytes more = nativePixels;
             more.push_back(0);
             return Result<FileBytes>(more);
         },
         "JPEG 2000 解码像素长度与图像结构不匹配；仍可查看和修改 Tag"},
        {"a hook that faults",
         {},
         [](ByteView, const jpeg2000Layout&) -> Result<FileBytes> {
             throw std::runtime_error("decoder fault");
         },
         "压缩图像解析失败；仍可查看 Tag，文件未被修改"},
        {"two frames without a table",
         {{kFrames, explicitElement(kFrames, "IS", "2")},
          {kPixelData, encapsulated({}, {codestream, codestream})}},
         decoder,
         "多帧 JPEG 2000 缺少可靠偏移表，暂不支持图像预览；仍可查看和修改 Tag"},
        {"two frames with a table",
         {{kFrames, explicitElement(kFrames, "IS", "2")},
          {kPixelData, encapsulated(u32s({0, item}), {codestream, codestream})}},
         failing("已定位"),
         "已定位；仍可查看和修改 Tag，导出保留原像素"},
        {"table pointing outside",
         {{kPixelData, encapsulated(u32s({8}), {codestream})}},
         decoder,
         "JPEG 2000 帧边界、偏移表或首帧大小无效；仍可查看和修改 Tag"},
        {"extended table of VR OB",
         {{kOffsets, explicitElement(kOffsets, "OB", u64s({0}))}},
         decoder,
         "JPEG 2000 扩展偏移表格式无效；仍可查看和修改 Tag"},
        {"extended table of 12 bytes",
         {{kOffsets, explicitElement(kOffsets, "OV", Bytes(12, 0))}},
         decoder,
         "JPEG 2000 偏移表无效；仍可查看和修改 Tag"},
        {"NumberOfFrames 0",
         {{kFrames, explicitElement(kFrames, "IS", "0")}},
         decoder,
         "JPEG 2000 帧数无效或超出快速预览范围"},
        {"no bits stored",
         {{kStored, std::nullopt}},
         decoder,
         "JPEG 2000 图像结构标签缺失或无效；仍可查看和修改 Tag"},
        {"12 bits allocated",
         {{kAllocated, explicitElement(kAllocated, "US", u16(12))}},
         decoder,
         "JPEG 2000 像素位深或 High Bit 无效；仍可查看和修改 Tag"},
        {"RGB",
         {{kPhotometric, explicitElement(kPhotometric, "CS", "RGB")}},
         decoder,
         "JPEG 2000 快速预览暂只支持 MONOCHROME 灰度图像；仍可查看和修改 Tag"},
        {"too large",
         {{kColumns, explicitElement(kColumns, "US", u16(9000))}},
         decoder,
         "图像尺寸超出快速预览范围；仍可查看和修改 Tag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parsed(rebuilt(j2k, c.changes));
        ASSERT_TRUE(doc) << doc.error().message;
        const auto decoded = decodedPreviewDocument(*doc, c.hook);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, c.error);
    }
    // After a fault, previews go on working.
    EXPECT_TRUE(previewImageFile(kFixtures + "/compressed/ct_jpeg70.dcm"));

    const auto none = jpeg2000DocumentLayout(nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "JPEG 2000 图像结构无效；仍可查看和修改 Tag");
}

// The reader's gate runs first: an empty fragment never reaches the decoders.
TEST(PreviewImageFile, PassesTheReadersRefusalOfAnEmptyFragmentUnchanged) {
    const document jpeg = readOrFail(kFixtures + "/compressed/ct_jpeg70.dcm");
    TempDir dir;
    const auto path =
        dir.write("empty.dcm",
                  rebuilt(jpeg, {{kPixelData, encapsulated({}, {codestreamOf(jpeg), Bytes{}})}}));
    const auto image = previewImageFile(path);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, "封装 PixelData 偏移表或片段为空或无效");
}
