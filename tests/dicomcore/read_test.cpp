#include "document.hpp"
#include "document_reading.hpp"
#include "preflight.hpp"
#include "support/dicom_bytes.hpp"
#include "support/serialised.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tagwright::dicomcore {
namespace {

using namespace tagwright::testing;

constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;
const std::string kJpegBaseline = "1.2.840.10008.1.2.4.50";

Result<document> parse(const Bytes& file) {
    return parseDocument(std::make_shared<const FileBytes>(file));
}

Bytes joined(const document& doc) {
    Bytes out = doc.prefix;
    for (const element& e : doc.elements)
        out.insert(out.end(), e.raw.begin(), e.raw.end());
    return out;
}

Bytes u16(std::uint16_t v) {
    Bytes b;
    putU16(b, v);
    return b;
}

// A small valid image dataset (explicit VR), with the given pixel data element appended.
Bytes imageDataset(const Bytes& pixelData) {
    return cat(
        {explicitElement(0x00080016u, "UI", kCTImageStorage),
         explicitElement(0x00080018u, "UI", "1.2.826.0.1.3680043.2.1125.1"),
         explicitElement(0x00100010u, "PN", "Doe^Jane"), explicitElement(0x00280002u, "US", u16(1)),
         explicitElement(0x00280004u, "CS", "MONOCHROME2"),
         explicitElement(0x00280010u, "US", u16(2)), explicitElement(0x00280011u, "US", u16(2)),
         explicitElement(0x00280100u, "US", u16(8)), explicitElement(0x00280101u, "US", u16(8)),
         explicitElement(0x00280102u, "US", u16(7)), explicitElement(0x00280103u, "US", u16(0)),
         pixelData});
}

Bytes encapsulated(std::initializer_list<Bytes> items, std::string_view vr = "OB") {
    Bytes body = tagAndLength(kPixelDataTag, vr, kUndefined);
    for (const Bytes& it : items)
        body = cat({body, it});
    return cat({body, sequenceEnd()});
}

Bytes fragment(std::size_t n) {
    return cat({item(static_cast<std::uint32_t>(n)), Bytes(n, 0xAB)});
}

// Sequences nested `levels` deep with defined lengths, innermost item holding one element.
Bytes nestedDefined(int levels) {
    Bytes inner = explicitElement(0x00100020u, "LO", "ID");
    for (int i = 0; i < levels; ++i)
        inner = sequence(0x00081115u, {inner});
    return inner;
}

// An explicit VR element whose two letters name no VR, with a 2-byte length covering four zero
// bytes and then a whole (0010,0010). Our walk takes the name as part of the element's value;
// the platform parser reads a 4-byte length field for letters such as "ZZ", so to it (and to
// readers like it) the element is empty and the name stands beside it, where no edit of ours
// would ever reach it.
Bytes unknownVRHiding(std::string_view vr, const Bytes& hidden) {
    Bytes b;
    putTag(b, 0x00091010u);
    b.push_back(static_cast<std::uint8_t>(vr[0]));
    b.push_back(static_cast<std::uint8_t>(vr[1]));
    putU16(b, static_cast<std::uint32_t>(4 + hidden.size()));
    putU32(b, 0);
    return cat({b, hidden});
}

// A file meta group whose group length claims `extra` bytes more than its elements hold.
Bytes metaGroupClaiming(std::string_view transferSyntax, std::int64_t extra) {
    const Bytes group = metaGroup(transferSyntax);
    const Bytes body(group.begin() + 12, group.end());
    Bytes length;
    putU32(length, static_cast<std::uint32_t>(static_cast<std::int64_t>(body.size()) + extra));
    return cat({explicitElement(0x00020000u, "UL", length), body});
}

// Implicit VR data whose first element's length field reads "OB\0\0" (16975 bytes), holding
// four zero bytes, an explicit VR (0010,0010) and a filler element up to its end. The platform
// parser reads in explicit VR up to the end that the meta group length claims, so a length
// running over these first bytes shows it an empty OB and then the name; our walk sees one
// private element and no name at all.
Bytes implicitHidingBehindTheMetaGroup(const Bytes& hidden) {
    constexpr std::uint32_t kOB = 0x0000424Fu;
    const Bytes inner = cat({Bytes(4, 0), hidden});
    const auto filler = static_cast<std::uint32_t>(kOB - inner.size() - 8);
    return cat({implicitHeader(0x00091010u, kOB), inner, implicitHeader(0x00091011u, filler),
                Bytes(filler, 'x'), implicitElement(0x00100020u, "ID")});
}

TEST(ParseDocument, RefusesMalformedFilesWithTheirSentence) {
    const Bytes validPixels = explicitElement(kPixelDataTag, "OB", Bytes(4, 0x10));
    const Bytes hiddenName = explicitElement(0x00100010u, "PN", "Real^Name");
    struct Case {
        const char* name;
        Bytes file;
        const char* error; // nullptr: accepted
    };
    const Case cases[] = {
        {"minimal explicit", part10(kExplicitLE, imageDataset(validPixels)), nullptr},
        {"131 bytes", Bytes(131, 0), "需要带 DICM 文件头的标准 DICOM 文件"},
        {"DICM misplaced", cat({Bytes(127, 0), text("DICM"), metaGroup(kExplicitLE)}),
         "需要带 DICM 文件头的标准 DICOM 文件"},
        {"big endian",
         cat({preamble(), metaGroup("1.2.840.10008.1.2.2"), imageDataset(validPixels)}),
         "暂不支持此 DICOM 传输语法；文件保持不变"},
        {"deflated", cat({preamble(), metaGroup("1.2.840.10008.1.2.1.99")}),
         "暂不支持此 DICOM 传输语法；文件保持不变"},
        {"syntax padded with NUL",
         part10(std::string("1.2.840.10008.1.2.1\0", 20), imageDataset(validPixels)), nullptr},
        {"no transfer syntax",
         cat({preamble(), explicitElement(0x00020000u, "UL", Bytes{0, 0, 0, 0}),
              explicitElement(0x00100010u, "PN", "A")}),
         "缺少 TransferSyntaxUID"},
        {"truncated element", cat({part10(kExplicitLE, {}), Bytes{0x10, 0x00, 0x10, 0x00}}),
         "DICOM 元素被截断"},
        {"truncated header",
         cat({part10(kExplicitLE, {}), Bytes{0x10, 0, 0x10, 0, 'O', 'B', 0, 0}}),
         "DICOM 元素头被截断"},
        {"length past end", cat({part10(kExplicitLE, {}), tagAndLength(0x00100010u, "PN", 10)}),
         "DICOM 元素长度不正确"},
        {"unclosed sequence",
         cat({part10(kExplicitLE, {}), tagAndLength(0x00081115u, "SQ", kUndefined), item(0)}),
         "DICOM 缺少序列结束符"},
        {"repeated top-level tag",
         part10(kExplicitLE, cat({explicitElement(0x00100010u, "PN", "A"),
                                  explicitElement(0x00100010u, "PN", "B")})),
         "存在重复顶层标签，拒绝修改"},
        {"command group element at the top level",
         part10(kExplicitLE, cat({explicitElement(0x00000902u, "LO", "Added"),
                                  explicitElement(0x00100010u, "PN", "A")})),
         "DICOM 文件包含非法的命令组或保留组标签 00000902"},
        {"reserved group elements at the top level of implicit VR data",
         part10(kImplicitLE,
                cat({implicitElement(0x00010010u, "B"), implicitElement(0x00010001u, "A"),
                     implicitElement(0x00100010u, "A", "PN")})),
         "DICOM 文件包含非法的命令组或保留组标签 00010001"},
        {"command and reserved groups inside an item",
         part10(kExplicitLE, sequence(0x00081115u, {explicitElement(0x00000902u, "LO", "Added"),
                                                    explicitElement(0x00010010u, "LO", "B")})),
         nullptr},
        {"same tag in two items",
         part10(kExplicitLE, sequence(0x00081115u, {explicitElement(0x00100010u, "PN", "A"),
                                                    explicitElement(0x00100010u, "PN", "B")})),
         nullptr},
        {"stray delimiter at top level",
         part10(kExplicitLE, cat({explicitElement(0x00100010u, "PN", "A"), sequenceEnd()})),
         "DICOM 数据集中存在意外序列分隔符"},
        {"encapsulated in native syntax",
         part10(kExplicitLE, imageDataset(encapsulated({item(0), fragment(4)}))),
         "未压缩语法中的 PixelData 不能使用封装编码"},
        {"defined length in encapsulated syntax", part10(kJpegBaseline, imageDataset(validPixels)),
         "压缩 PixelData 必须使用 OB/OW 封装编码"},
        {"defined length past the end in encapsulated syntax",
         part10(kJpegBaseline, imageDataset(tagAndLength(kPixelDataTag, "OB", 64))),
         "压缩 PixelData 必须使用 OB/OW 封装编码"},
        {"encapsulated with wrong VR",
         part10(kJpegBaseline, imageDataset(encapsulated({item(0), fragment(4)}, "UN"))),
         "压缩 PixelData 必须使用 OB/OW 封装编码"},
        {"empty table and one fragment",
         part10(kJpegBaseline, imageDataset(encapsulated({item(0), fragment(4)}))), nullptr},
        {"offset table only", part10(kJpegBaseline, imageDataset(encapsulated({item(0)}))),
         "封装 PixelData 缺少偏移表或像素片段"},
        {"6-byte offset table",
         part10(kJpegBaseline, imageDataset(encapsulated({fragment(6), fragment(4)}))),
         "封装 PixelData 偏移表或片段为空或无效"},
        {"empty fragment", part10(kJpegBaseline, imageDataset(encapsulated({item(0), item(0)}))),
         "封装 PixelData 偏移表或片段为空或无效"},
        {"odd fragment",
         part10(kJpegBaseline, imageDataset(encapsulated({item(0), cat({item(3), Bytes(3, 1)})}))),
         "封装 PixelData 片段长度或边界无效"},
        {"fragment without delimiter",
         part10(kJpegBaseline,
                imageDataset(cat({tagAndLength(kPixelDataTag, "OB", kUndefined), item(0)}))),
         "封装 PixelData 被截断或缺少结束符"},
        {"64 nested sequences", part10(kExplicitLE, nestedDefined(64)), nullptr},
        {"65 nested sequences", part10(kExplicitLE, nestedDefined(65)), "DICOM 序列嵌套超过 64 层"},
        {"unknown character set",
         part10(kExplicitLE, explicitElement(kSpecificCharacterSetTag, "CS", "ISO_IR 999")),
         "DICOM 标准解析未通过，拒绝修改"},
        {"empty first character set value",
         part10(kExplicitLE, explicitElement(kSpecificCharacterSetTag, "CS", "\\ISO 2022 IR 87")),
         nullptr},
        {"unknown character set stored as UN",
         part10(kExplicitLE, explicitElement(kSpecificCharacterSetTag, "UN", "ISO_IR 999")),
         "DICOM 标准解析未通过，拒绝修改"},
        {"unknown character set stored as OB",
         part10(kExplicitLE, explicitElement(kSpecificCharacterSetTag, "OB", "ISO_IR 999")),
         "DICOM 标准解析未通过，拒绝修改"},
        {"known character set stored as LO",
         part10(kExplicitLE, explicitElement(kSpecificCharacterSetTag, "LO", "ISO_IR 100")),
         "DICOM 标准解析未通过，拒绝修改"},
        {"known character set in implicit VR",
         part10(kImplicitLE, implicitElement(kSpecificCharacterSetTag, "ISO_IR 100", "CS")),
         nullptr},
        {"unknown character set in implicit VR",
         part10(kImplicitLE, implicitElement(kSpecificCharacterSetTag, "ISO_IR 999", "CS")),
         "DICOM 标准解析未通过，拒绝修改"},
        {"one unknown value among several",
         part10(kExplicitLE,
                explicitElement(kSpecificCharacterSetTag, "CS", "ISO 2022 IR 6\\ISO 2022 IR 7")),
         "DICOM 标准解析未通过，拒绝修改"},
        {"no meta group length",
         cat({preamble(), explicitElement(0x00020010u, "UI", kExplicitLE),
              explicitElement(0x00100010u, "PN", "A")}),
         "DICOM 标准解析未通过，拒绝修改"},
        {"unknown VR read with another length field",
         part10(kExplicitLE,
                cat({unknownVRHiding("ZZ", hiddenName), explicitElement(0x00100020u, "LO", "ID")})),
         "DICOM 标准解析未通过，拒绝修改"},
        {"unknown VR inside an item",
         part10(kExplicitLE, sequence(0x00081115u, {unknownVRHiding("ox", hiddenName)})),
         "DICOM 标准解析未通过，拒绝修改"},
        // Where the parser happens to guess a 2-byte field the boundaries agree, but what it
        // makes of letters it does not know is its own: such a file is refused all the same.
        {"unknown VR read with a 2-byte length field",
         part10(kExplicitLE, unknownVRHiding("??", hiddenName)), "DICOM 标准解析未通过，拒绝修改"},
        {"unknown letters in implicit VR data are never read",
         part10(kImplicitLE, implicitElement(0x00091010u, "ZZ")), nullptr},
        {"every standard VR",
         part10(kExplicitLE,
                [] {
                    Bytes all;
                    std::uint32_t element = 0x1010u;
                    for (std::string_view vr :
                         {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
                          "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
                          "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"})
                        all = cat({all, explicitElement(0x00090000u | element++, vr,
                                                        vr == "SQ" ? Bytes{} : Bytes(8, '1'))});
                    return all;
                }()),
         nullptr},
        {"implicit VR data read in explicit VR under a meta group length too long",
         cat({preamble(),
              metaGroupClaiming(kImplicitLE, static_cast<std::int64_t>(12 + hiddenName.size())),
              implicitHidingBehindTheMetaGroup(hiddenName)}),
         "DICOM 标准解析未通过，拒绝修改"},
        {"implicit VR file whose meta group length falls short",
         cat({preamble(), metaGroupClaiming(kImplicitLE, -40), implicitElement(0x00100020u, "ID")}),
         "DICOM 标准解析未通过，拒绝修改"},
        {"implicit VR file whose meta group length is right",
         cat({preamble(), metaGroupClaiming(kImplicitLE, 0),
              implicitHidingBehindTheMetaGroup(hiddenName)}),
         nullptr},
        // Explicit VR throughout: wherever the parser ends the meta group, it cuts the same
        // elements.
        {"explicit VR file whose meta group length runs into the dataset",
         cat({preamble(), metaGroupClaiming(kExplicitLE, 18),
              explicitElement(0x00100010u, "PN", "A^B"), explicitElement(0x00100020u, "LO", "ID")}),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = parse(c.file);
        if (c.error) {
            ASSERT_FALSE(doc);
            EXPECT_EQ(doc.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(doc) << doc.error().message;
        EXPECT_EQ(joined(*doc), c.file);
    }
}

TEST(ParseDocument, ReadsEachDatasetInItsOwnMode) {
    // Implicit VR: the meta group stays explicit, the rest is read with the dictionary's VRs.
    const Bytes implicitFile = part10(
        kImplicitLE,
        cat({implicitElement(0x00100010u, "Doe^Jane", "PN"), implicitElement(0x00100020u, "ID1")}));
    const auto implicitDoc = parse(implicitFile);
    ASSERT_TRUE(implicitDoc) << implicitDoc.error().message;
    EXPECT_TRUE(implicitDoc->implicit);
    EXPECT_EQ(implicitDoc->syntax, kImplicitLE);
    EXPECT_EQ(implicitDoc->elements.front().vr, "UL");
    EXPECT_EQ(implicitDoc->find(0x00100010u)->vr, "PN");
    EXPECT_EQ(implicitDoc->value(0x00100010u), "Doe^Jane");

    // A UN value of undefined length in explicit data holds implicit VR items.
    const Bytes unFile =
        part10(kExplicitLE, cat({explicitElement(kSpecificCharacterSetTag, "CS", "ISO_IR 192"),
                                 tagAndLength(0x00091010u, "UN", kUndefined), item(kUndefined),
                                 implicitElement(0x00100010u, "A^B", "PN"),
                                 implicitHeader(0x00081115u, kUndefined), item(kUndefined),
                                 implicitElement(0x00100020u, "X"), itemEnd(), sequenceEnd(),
                                 itemEnd(), sequenceEnd()}));
    const auto unDoc = parse(unFile);
    ASSERT_TRUE(unDoc) << unDoc.error().message;
    EXPECT_FALSE(unDoc->implicit);
    EXPECT_EQ(unDoc->charset, "ISO_IR 192");
    EXPECT_EQ(joined(*unDoc), unFile);
}

TEST(ParseDocument, CountsElementsAndItemsAcrossTheWholeFile) {
    // Distinct private tags of zero length: 100000 elements at the top level in all.
    auto topLevel = [](int count) {
        Bytes body;
        for (int i = 0; i < count; ++i) {
            const std::uint32_t tag =
                ((0x0011u + 2u * static_cast<std::uint32_t>(i / 0xF000)) << 16) |
                (0x1000u + static_cast<std::uint32_t>(i % 0xF000));
            const Bytes one = tagAndLength(tag, "LO", 0);
            body.insert(body.end(), one.begin(), one.end());
        }
        return body;
    };
    const int metaElements = 6;
    const auto full = parse(part10(kExplicitLE, topLevel(100000 - metaElements)));
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->elements.size(), 100000u);

    const auto over = parse(part10(kExplicitLE, topLevel(100001 - metaElements)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "DICOM 标签数量超过 100000 个");

    // 60000 at the top level and 40001 inside items: refused by the structural check.
    Bytes itemBody;
    for (int i = 0; i < 40001; ++i) {
        const Bytes one =
            tagAndLength(0x00110000u | static_cast<std::uint32_t>(0x1000 + i), "LO", 0);
        itemBody.insert(itemBody.end(), one.begin(), one.end());
    }
    const Bytes mixed = part10(
        kExplicitLE, cat({topLevel(60000 - metaElements - 1), sequence(0x7FD01000u, {itemBody})}));
    const auto refused = parse(mixed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "DICOM 标签数量超过 100000 个");
}

// The platform parser files each element into tag order by stepping back over the larger ones:
// a reversed dataset would keep it busy for tens of seconds, so it never gets to see one.
TEST(ParseDocument, RefusesADatasetTheParserWouldSpendAgesSorting) {
    Bytes reversed;
    for (int i = 90000; i > 0; --i) {
        const Bytes one =
            tagAndLength(0x00110000u | static_cast<std::uint32_t>(0x1000 + i % 0xE000) |
                             (static_cast<std::uint32_t>(i / 0xE000) << 17),
                         "LO", 0);
        reversed.insert(reversed.end(), one.begin(), one.end());
    }
    const auto refused = parse(part10(kExplicitLE, reversed));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "DICOM 标准解析未通过，拒绝修改");
}

TEST(ParseDocument, LimitsFragmentsToOneHundredThousand) {
    auto withFragments = [](int count) {
        Bytes body = cat({tagAndLength(kPixelDataTag, "OB", kUndefined), item(0)});
        body.reserve(body.size() + static_cast<std::size_t>(count) * 10 + 8);
        const Bytes one = fragment(2);
        for (int i = 0; i < count; ++i)
            body.insert(body.end(), one.begin(), one.end());
        return part10(kJpegBaseline, imageDataset(cat({body, sequenceEnd()})));
    };
    const auto passed = parse(withFragments(100000));
    EXPECT_TRUE(passed) << passed.error().message;
    const auto refused = parse(withFragments(100001));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "封装 PixelData 片段数量超过 100000 个");
}

TEST(ReadDocument, RefusesWhatIsNotARegularFileOfAtMost512MiB) {
    TempDir dir;
    const auto missing = readDocument(dir / "missing.dcm");
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->message, "无法读取文件");
    EXPECT_FALSE(missing.bytes);

    const auto folder = readDocument(dir.path());
    ASSERT_TRUE(folder.error);
    EXPECT_EQ(folder.error->message, "文件不可读取或超过 512 MiB 限制");

    // A FIFO with no writer would block a plain open for ever.
    const auto fifo = dir / "pipe.dcm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto pending = std::async(std::launch::async, [&] { return readDocument(fifo); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto fifoRead = pending.get();
    ASSERT_TRUE(fifoRead.error);
    EXPECT_EQ(fifoRead.error->message, "文件不可读取或超过 512 MiB 限制");

    // Sparse files: exactly the limit is read (and then refused for its content), one more
    // byte is refused before reading.
    const auto atLimit = dir / "limit.dcm";
    const auto overLimit = dir / "over.dcm";
    for (const auto& [path, size] :
         {std::pair{atLimit, kMaxFileSize}, {overLimit, kMaxFileSize + 1}}) {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    const auto read = readDocument(atLimit);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->message, "需要带 DICM 文件头的标准 DICOM 文件");
    ASSERT_TRUE(read.bytes);
    EXPECT_EQ(read.bytes->size(), kMaxFileSize);
    const auto over = readDocument(overLimit);
    ASSERT_TRUE(over.error);
    EXPECT_EQ(over.error->message, "文件不可读取或超过 512 MiB 限制");

    const Bytes good = part10(kExplicitLE, explicitElement(0x00100010u, "PN", "A"));
    const auto ok = readDocument(dir.write("good.dcm", good));
    ASSERT_TRUE(ok.doc) << ok.error->message;
    EXPECT_EQ(*ok.bytes, good);
}

// Real files made by other tools: every Part 10 file that pydicom ships, with what we expect.
TEST(ReadDocument, ReadsRealFilesOrRefusesThemWithTheirSentence) {
    const std::string data = TAGWRIGHT_PYDICOM_DATA;
    struct Case {
        const char* file;
        const char* error;
    };
    const char* unsupported = "暂不支持此 DICOM 传输语法；文件保持不变";
    const char* noHeader = "需要带 DICM 文件头的标准 DICOM 文件";
    const char* badLength = "DICOM 元素长度不正确";
    const Case cases[] = {
        {"test_files/CT_small.dcm", nullptr},
        {"test_files/MR_small.dcm", nullptr},
        {"test_files/MR_small_implicit.dcm", nullptr},
        {"test_files/MR_small_padded.dcm", nullptr},
        {"test_files/MR_small_RLE.dcm", nullptr},
        {"test_files/MR_small_jp2klossless.dcm", nullptr},
        {"test_files/MR_small_jpeg_ls_lossless.dcm", nullptr},
        {"test_files/JPEG-lossy.dcm", nullptr},
        {"test_files/JPGExtended.dcm", nullptr},
        {"test_files/JPEG2000.dcm", nullptr},
        {"test_files/SC_rgb_jpeg_gdcm.dcm", nullptr},
        {"test_files/SC_rgb_rle_32bit_2frame.dcm", nullptr},
        {"test_files/UN_sequence.dcm", nullptr},
        // Its reserved group 0001 would sort before the meta group in every rewritten file.
        {"test_files/nested_priv_SQ.dcm", "DICOM 文件包含非法的命令组或保留组标签 00010001"},
        {"test_files/priv_SQ.dcm", nullptr},
        {"test_files/empty_charset_LEI.dcm", nullptr},
        {"test_files/rtplan.dcm", nullptr},
        {"test_files/test-SR.dcm", nullptr},
        {"test_files/waveform_ecg.dcm", nullptr},
        {"charset_files/chrX1.dcm", nullptr},
        {"charset_files/chrX2.dcm", nullptr},
        {"charset_files/chrH31.dcm", nullptr},
        {"charset_files/chrSQEncoding.dcm", nullptr},
        {"test_files/ExplVR_BigEnd.dcm", unsupported},
        {"test_files/MR_small_bigendian.dcm", unsupported},
        {"test_files/image_dfl.dcm", unsupported},
        {"test_files/no_meta.dcm", noHeader},
        {"test_files/rtstruct.dcm", noHeader},
        {"test_files/MR_truncated.dcm", badLength},
        {"test_files/rtplan_truncated.dcm", badLength},
        // The meta group says explicit VR, the dataset is implicit.
        {"test_files/SC_rgb_jpeg.dcm", badLength},
        {"test_files/no_meta_group_length.dcm", "DICOM 标准解析未通过，拒绝修改"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto read = readDocument(data + "/" + c.file);
        if (c.error) {
            ASSERT_TRUE(read.error);
            EXPECT_EQ(read.error->message, c.error);
            EXPECT_FALSE(read.doc);
            continue;
        }
        ASSERT_TRUE(read.doc) << read.error->message;
        EXPECT_EQ(joined(*read.doc), *read.bytes);

        // Re-serialised and read again: the same elements, untouched ones byte for byte.
        std::vector<std::pair<Tag, Bytes>> before;
        for (const element& e : read.doc->elements)
            before.emplace_back(e.tag, Bytes(e.raw.begin(), e.raw.end()));
        std::stable_sort(before.begin(), before.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        auto written = serialised(*read.doc);
        ASSERT_TRUE(written);
        const auto again = parse(*written);
        ASSERT_TRUE(again) << again.error().message;
        ASSERT_EQ(again->elements.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(again->elements[i].tag, before[i].first);
            if (groupOf(before[i].first) <= 2 || elementOf(before[i].first) != 0) {
                EXPECT_TRUE(std::equal(before[i].second.begin(), before[i].second.end(),
                                       again->elements[i].raw.begin(),
                                       again->elements[i].raw.end()));
            }
        }
    }
}

TEST(Bytes, ReproducesAFileThatIsAlreadyInOrderAndRecomputesGroupLengths) {
    auto groupLength = [](std::uint32_t n) {
        Bytes b;
        putU32(b, n);
        return explicitElement(0x00100000u, "UL", b);
    };
    const Bytes name = explicitElement(0x00100010u, "PN", "Doe^Jane");
    const Bytes id = explicitElement(0x00100020u, "LO", "ID");
    const Bytes file =
        part10(kExplicitLE,
               cat({groupLength(static_cast<std::uint32_t>(name.size() + id.size())), name, id}));
    auto doc = parse(file);
    ASSERT_TRUE(doc);
    auto same = serialised(*doc);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, file);

    // An edit that lengthens a group-0010 value by 2 bytes grows (0010,0000) by 2, nothing else.
    auto doc2 = parse(file);
    ASSERT_TRUE(doc2);
    auto edited = doc2->makeElement(0x00100010u, "PN", "Doe^Janet");
    ASSERT_TRUE(edited);
    *doc2->find(0x00100010u) = *edited;
    const Bytes longer = explicitElement(0x00100010u, "PN", "Doe^Janet");
    auto out = serialised(*doc2);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, part10(kExplicitLE,
                           cat({groupLength(static_cast<std::uint32_t>(longer.size() + id.size())),
                                longer, id})));

    // Out of order in, sorted out; no group length where there was none.
    const Bytes unordered = part10(kExplicitLE, cat({id, name}));
    auto doc3 = parse(unordered);
    ASSERT_TRUE(doc3);
    auto sorted = serialised(*doc3);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(*sorted, part10(kExplicitLE, cat({name, id})));
}

} // namespace
} // namespace tagwright::dicomcore
