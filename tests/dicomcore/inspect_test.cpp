/*
 * Runs the DICOM tag preview over byte strings built in memory, temporary files and the pydicom
 * sample files, and compares the rows or the refusal sentence with what is expected. Most
 * byte-level tests build elements with the helpers, wrap them with part10 and pass them through
 * inspect, which returns either a TagPreview or an error. The rows form one flat list in file
 * order, where Path and Depth carry the nesting; datasetRows and rowAt pick from it. Sentences and
 * limits are compared exactly, so changing a message or a constant in the inspector means changing
 * the expectation here. The sample files tie the preview to two other readers, readDocument and
 * the external dcmdump program.
 */
#include "charset.hpp"
#include "document_reading.hpp"
#include "inspect.hpp"
#include "preflight.hpp"
#include "support/dicom_bytes.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tagwright::dicomcore {
namespace {

using namespace tagwright::testing;

// The length value that DICOM reserves for "undefined": the content then runs until a delimiter
// instead of for a counted number of bytes.
constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;
// This mark comes on top of the character limit: a cut value holds kPreviewCharacters characters
// of its own and then this text.
const std::string kCut = "…（值过长，已截断）";

// Goes straight to inspectBytes, so malformed bytes can be tried without a temporary file. The
// path is a fixed label that no test here creates on disk.
Result<TagPreview> inspect(const Bytes& file) {
    return inspectBytes(ByteView(file), "/data/file.dcm");
}

// The rows of the dataset, without the meta group every test file starts with.
std::vector<TagValue> datasetRows(const TagPreview& preview) {
    // Only top-level rows of group 0002 are dropped. A row with such a tag inside an item has a
    // Depth above 0 and is kept, so a misplaced element would still show up in a comparison.
    std::vector<TagValue> out;
    for (const TagValue& row : preview.Rows) {
        if (row.Tag.rfind("0002", 0) != 0 || row.Depth != 0)
            out.push_back(row);
    }
    return out;
}

// Finds a row by its full path, such as "00081115[2]/00280106". Repeated top-level tags share one
// path, and the first of them wins. The pointer refers into the preview's own rows, so the preview
// must outlive it; null means that no row has the path.
const TagValue* rowAt(const TagPreview& preview, const std::string& path) {
    for (const TagValue& row : preview.Rows) {
        if (row.Path == path)
            return &row;
    }
    return nullptr;
}

// The data folder is a macro that the build must define as a string literal; names are given
// relative to it, with their subfolder.
std::string pydicomFile(const std::string& name) {
    return std::string(TAGWRIGHT_PYDICOM_DATA) + "/" + name;
}

// Two bytes per value, so four values make 8 bytes: four US numbers, or two AT tags of group and
// element.
Bytes u16s(std::initializer_list<std::uint16_t> values) {
    Bytes b;
    for (std::uint16_t v : values)
        putU16(b, v);
    return b;
}

// Copies the values in the byte order of the machine. The files built here declare little-endian
// syntaxes, so the expected texts hold on a little-endian host.
template <class T> Bytes numbers(std::initializer_list<T> values) {
    Bytes b(values.size() * sizeof(T));
    std::size_t at = 0;
    for (T v : values) {
        // Copying by memcpy avoids writing a T through a byte pointer, which alignment and
        // aliasing rules would not allow.
        std::memcpy(b.data() + at, &v, sizeof v);
        at += sizeof v;
    }
    return b;
}

// Both the sequence and its items have undefined length, so every item needs its own end delimiter
// and the whole needs a sequence delimiter. With no items, the sequence delimiter follows the
// header directly and the reader must report 0 items.
Bytes undefinedSequence(std::uint32_t tag, std::string_view vr,
                        std::initializer_list<Bytes> items) {
    Bytes out = tagAndLength(tag, vr, kUndefined);
    for (const Bytes& it : items)
        out = cat({out, item(kUndefined), it, itemEnd()});
    return cat({out, sequenceEnd()});
}

// The defined-length counterpart without VR letters. The body is built first because the header in
// front of it states its size: an item's length counts only its content, while the sequence's
// length also counts the item headers.
Bytes implicitSequence(std::uint32_t tag, std::initializer_list<Bytes> items) {
    Bytes body;
    for (const Bytes& it : items)
        body = cat({body, item(static_cast<std::uint32_t>(it.size())), it});
    return cat({implicitHeader(tag, static_cast<std::uint32_t>(body.size())), body});
}

// Sequences nested `levels` deep with defined lengths, innermost item holding one element.
Bytes nestedDefined(int levels) {
    // Built from the inside out: each pass wraps everything so far in one more single-item
    // sequence, so `levels` passes put this element at Depth `levels`.
    Bytes inner = explicitElement(0x00100020u, "LO", "ID");
    for (int i = 0; i < levels; ++i)
        inner = sequence(0x00081115u, {inner});
    return inner;
}

// Distinct private tags of zero length, in ascending or descending order.
Bytes manyElements(int count, bool descending = false, bool implicit = false) {
    Bytes body;
    // An element without a value takes 8 bytes in either encoding: tag, two VR letters and a
    // 2-byte length, or tag and a 4-byte length.
    body.reserve(static_cast<std::size_t>(count) * 8);
    for (int k = 0; k < count; ++k) {
        const int i = descending ? count - 1 - k : k;
        // Each group holds 0xF000 elements, from 1000 to FFFF, and the group then rises by 2 so
        // that it stays odd and therefore private. Index 61439 gives (0011,FFFF) and index 61440
        // gives (0013,1000), so tags neither repeat nor fall as the index grows.
        const std::uint32_t tag = ((0x0011u + 2u * static_cast<std::uint32_t>(i / 0xF000)) << 16) |
                                  (0x1000u + static_cast<std::uint32_t>(i % 0xF000));
        const Bytes one = implicit ? implicitHeader(tag, 0) : tagAndLength(tag, "LO", 0);
        body.insert(body.end(), one.begin(), one.end());
    }
    return body;
}

// Covers the refusals that depend on the path or the file itself: a blank path, a missing file,
// something that is not a regular file, one byte too many, and a file too short for its header. A
// folder, a FIFO and an oversized file share one sentence.
TEST(InspectFile, RefusesWhatItCannotReadWithItsSentence) {
    TempDir dir;
    const auto fifo = dir / "pipe.dcm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto over = dir / "over.dcm";
    const int fd = ::open(over.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending the file by ftruncate sets its size without writing the data, so a file one byte
    // over the limit costs almost no time or disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxFileSize + 1)), 0);
    ::close(fd);
    // The preamble of 128 bytes and the four letters DICM need 132 bytes; 131 is the longest file
    // that cannot hold them.
    const auto headless = dir.write("short.dcm", Bytes(131, 0));

    struct Case {
        std::filesystem::path path;
        const char* error;
    };
    const char* sizeOrKind = "DICOM 文件不可读取或超过 512 MiB 预览限制";
    const Case cases[] = {
        {"", "DICOM 文件路径无效"},
        {" \t ", "DICOM 文件路径无效"},
        {dir / "missing.dcm",
         "无法读取 DICOM 文件，请确认文件仍存在且可访问，并使用受支持的 DICOM 格式"},
        {dir.path(), sizeOrKind},
        {fifo, sizeOrKind}, // a FIFO without a writer must not block the read
        {over, sizeOrKind},
        {headless, "DICOM 文件缺少标准 DICM 文件头"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The read runs on its own thread so that the wait can have a time limit. The async policy
        // matters: a deferred call would make wait_for report "deferred" and never "ready".
        auto pending = std::async(std::launch::async, [&] { return inspectFile(c.path); });
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto preview = pending.get();
        ASSERT_FALSE(preview);
        EXPECT_EQ(preview.error().message, c.error);
    }
}

// A relative path must come back absolute, and reading must change neither the bytes, the
// modification time nor the mode of a file that its owner may only read.
TEST(InspectFile, ResolvesThePathAndLeavesTheFileUntouched) {
    TempDir dir;
    const Bytes file = part10(kExplicitLE, explicitElement(0x00100010u, "PN", "Doe^Jane"));
    const auto path = dir.write("sub/one.dcm", file);
    ::chmod(path.c_str(), 0400);
    // Taken after the chmod, so the mode compared at the end is the read-only one.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    const auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is put back before the first
    // assertion on the result, because a failed ASSERT leaves the test at once and would let later
    // tests run in a folder that TempDir cleans up.
    std::filesystem::current_path(dir.path());
    const auto preview = inspectFile("sub/one.dcm");
    std::filesystem::current_path(cwd);

    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(preview->Path, (dir.path() / "sub/one.dcm").string());
    EXPECT_EQ(preview->FileName, "one.dcm");
    EXPECT_EQ(readFile(path), file);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST(InspectBytes, RefusesMalformedOrDisagreeingFilesWithTheirSentence) {
    // "ZZ" is read by our walk with a 2-byte length and by the parser with a 4-byte one, so
    // the two walks part ways: the file must be refused, not shown misaligned.
    const Bytes zz = tagAndLength(0x00100010u, "ZZ", 0);
    // Our walk sees two elements: ZZ, and an OB whose 16 bytes are the rest (2 + 2 + 4 + 8). The
    // parser takes the tag bytes 04 00 00 00 as the length of ZZ, skips 4 bytes, and reads the OB
    // length 16 as the tag (0010,0000) with VR UL. It then finds (0010,0020) as well: three
    // elements against two, so the counts differ.
    const Bytes moreParsed = cat({zz, tagAndLength(0x00040000u, "OB", 16), text("UL"), u16s({4}),
                                  Bytes(4, 0), tagAndLength(0x00100020u, "LO", 0)});
    // The same shift with an OB of 8 bytes. Our walk ends with (0004,0000), while the parser reads
    // the length 8 as the tag (0008,0000). Both count two elements, so only comparing the tags
    // themselves reveals the difference.
    const Bytes otherTags =
        cat({zz, tagAndLength(0x00040000u, "OB", 8), text("UL"), u16s({4}), Bytes(4, 0)});
    struct Case {
        const char* name;
        Bytes file;
        const char* error;
    };
    // Each file breaks one rule, so the sentence shows which check caught it. "DICM misplaced" has
    // the marker at offset 127 instead of 128. In "unknown VR letters" the parser takes the next
    // tag, bytes 10 00 20 00, as a length of 2097168, far past the end, and fails outright. The
    // count case subtracts 6 because the meta group brings six elements of its own, making 100001
    // in total.
    const Case cases[] = {
        {"DICM misplaced", cat({Bytes(127, 0), text("DICM"), metaGroup(kExplicitLE)}),
         "DICOM 文件缺少标准 DICM 文件头"},
        {"big endian", part10("1.2.840.10008.1.2.2", {}), "标签预览暂不支持此 DICOM 传输语法"},
        {"no transfer syntax",
         cat({preamble(), explicitElement(0x00020000u, "UL", Bytes(4, 0)),
              explicitElement(0x00100010u, "PN", "A")}),
         "DICOM 文件缺少传输语法"},
        {"truncated element", cat({part10(kExplicitLE, {}), Bytes{0x10, 0, 0x10, 0}}),
         "原始标签被截断"},
        {"length past end", cat({part10(kExplicitLE, {}), tagAndLength(0x00100010u, "PN", 10)}),
         "原始标签长度无效"},
        {"stray delimiter", part10(kExplicitLE, sequenceEnd()), "原始标签包含意外序列分隔符"},
        {"65 nested sequences", part10(kExplicitLE, nestedDefined(65)), "DICOM 序列嵌套超过 64 层"},
        {"33 nested undefined-length sequences",
         part10(kExplicitLE,
                [] {
                    Bytes inner = explicitElement(0x00100020u, "LO", "ID");
                    // Undefined lengths meet a lower nesting limit with its own sentence: 33
                    // levels are refused here, while HoldsTheLimitsOfOneFile accepts 64 levels of
                    // defined length.
                    for (int i = 0; i < 33; ++i)
                        inner = undefinedSequence(0x00081115u, "SQ", {inner});
                    return inner;
                }()),
         "DICOM 序列嵌套过深"},
        {"100001 elements", part10(kExplicitLE, manyElements(100001 - 6)),
         "DICOM 标签数量超过 100000 个"},
        {"unknown VR letters",
         part10(kExplicitLE, cat({zz, explicitElement(0x00100020u, "LO", "ID")})),
         "DICOM 文件的标签解析失败"},
        {"parser reads more elements", part10(kExplicitLE, moreParsed),
         "原始标签与解析结果不一致，停止预览"},
        {"parser reads other tags", part10(kExplicitLE, otherTags),
         "原始标签顺序与解析结果不一致，停止预览"},
        {"AT of 6 bytes", part10(kExplicitLE, explicitElement(0x00209165u, "AT", Bytes(6, 0))),
         "AT 标签值长度无效"},
        {"odd US/SS in implicit VR",
         part10(kImplicitLE, cat({implicitHeader(0x00280106u, 3), Bytes{1, 2, 3}})),
         "US/SS 标签值长度无效"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto preview = inspect(c.file);
        // Stops here on an unexpected success, since reading the error of a result that holds a
        // preview would make no sense.
        ASSERT_FALSE(preview);
        EXPECT_EQ(preview.error().message, c.error);
    }
}

// A sequence row comes first, then the rows of its items in order. Items are numbered from 1 in
// the path and get no row of their own; an element's Depth is the number of items around it.
TEST(InspectBytes, ListsSequencesDepthFirstWithItemPaths) {
    // The second item holds a sequence with the same tag as the outer one, so a path that left out
    // the item numbers or the parent could not tell the two apart.
    const Bytes twoItems = sequence(
        0x0040A730u, {cat({explicitElement(0x0040A010u, "CS", "HAS"),
                           explicitElement(0x0040A040u, "CS", "TEXT")}),
                      cat({explicitElement(0x0040A010u, "CS", "CONTAINS"),
                           sequence(0x0040A730u, {explicitElement(0x0040A040u, "CS", "CODE")})})});
    const auto preview = inspect(part10(kExplicitLE, twoItems));
    ASSERT_TRUE(preview) << preview.error().message;
    struct Expected {
        const char* path;
        const char* value;
        int depth;
    };
    const Expected expected[] = {
        {"0040A730", "Sequence · 2 项", 0},
        {"0040A730[1]/0040A010", "HAS", 1},
        {"0040A730[1]/0040A040", "TEXT", 1},
        {"0040A730[2]/0040A010", "CONTAINS", 1},
        {"0040A730[2]/0040A730", "Sequence · 1 项", 1},
        {"0040A730[2]/0040A730[1]/0040A040", "CODE", 2},
    };
    const auto rows = datasetRows(*preview);
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(rows[i].Path, expected[i].path);
        // The tag is the last eight characters of the path: "0040A730[1]/0040A010" has 20
        // characters, so the text from position 12 is "0040A010".
        EXPECT_EQ(rows[i].Tag, std::string(expected[i].path).substr(rows[i].Path.size() - 8));
        EXPECT_EQ(rows[i].Value, expected[i].value);
        EXPECT_EQ(rows[i].Depth, expected[i].depth);
        EXPECT_FALSE(rows[i].Truncated);
    }
    EXPECT_EQ(rows[0].Keyword, "ContentSequence");
    EXPECT_EQ(rows[0].VR, "SQ");

    // Undefined lengths everywhere, and a UN of undefined length whose items are implicit VR
    // inside explicit data; the character set of the top level holds inside the items.
    const Bytes nested =
        part10(kExplicitLE, cat({explicitElement(kSpecificCharacterSetTag, "CS", "ISO_IR 192"),
                                 undefinedSequence(0x00081115u, "SQ",
                                                   {explicitElement(0x00100010u, "PN", "王^小东"),
                                                    undefinedSequence(0x00081199u, "SQ", {})}),
                                 tagAndLength(0x00091010u, "UN", kUndefined), item(kUndefined),
                                 implicitElement(0x00100010u, "李", "PN"),
                                 implicitSequence(0x00081199u, {}), itemEnd(), sequenceEnd()}));
    const auto deep = inspect(nested);
    ASSERT_TRUE(deep) << deep.error().message;
    const auto deepRows = datasetRows(*deep);
    std::vector<std::string> seen;
    // Path, VR, value and depth are joined into one string per row, so a single comparison covers
    // count, order and content, and a failure prints the whole list.
    for (const TagValue& row : deepRows)
        seen.push_back(row.Path + " " + row.VR + " " + row.Value + " " + std::to_string(row.Depth));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "00080005 CS ISO_IR 192 0",
                        "00081115 SQ Sequence · 2 项 0",
                        "00081115[1]/00100010 PN 王^小东 1",
                        "00081115[2]/00081199 SQ Sequence · 0 项 1",
                        "00091010 UN Sequence · 1 项 0",
                        "00091010[1]/00100010 PN 李 1",
                        "00091010[1]/00081199 SQ Sequence · 0 项 1",
                    }));
}

// Pins the exact text for each family of VRs. Binary values give their size and at most 32 bytes
// in hex, numbers are joined by backslashes, and pixel data gives only its size.
TEST(InspectBytes, ShowsEachKindOfValue) {
    Bytes fortyBytes(40);
    for (std::size_t i = 0; i < fortyBytes.size(); ++i)
        fortyBytes[i] = static_cast<std::uint8_t>(i);
    // The first 32 of the forty bytes, 00 to 1F, as 64 hex digits; the ellipsis and the truncated
    // flag stand for the other eight.
    const std::string fortyHex = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
    std::string manyNumbers;
    // Five digits and a separator per number give 29999 characters. The cut after 16384 falls
    // inside a number: 62730 keeps only its first four digits, since the limit counts characters
    // and not values.
    for (int i = 0; i < 5000; ++i)
        manyNumbers += (i ? "\\" : "") + std::to_string(60000 + i);

    struct Case {
        const char* name;
        Bytes element;
        std::uint32_t tag;
        std::string value;
        // Defaults to false, so only the cases whose value is cut need to state it.
        bool truncated = false;
    };
    // Floats appear in their shortest exact form for their own width: the float 0.1f gives "0.1"
    // and the double 1.0 / 3 gives sixteen digits. The exponent form starts at 1e+06 and at 1e-05,
    // while 123456.5 and 0.0001 stay plain. An FL of 6 bytes is no multiple of 4 and is summarised
    // by size, whereas an AT of 6 bytes makes the whole file refused. UI loses its closing NUL; LO
    // loses trailing blanks but keeps a leading blank or a NUL.
    const Case cases[] = {
        {"OB", explicitElement(0x00091001u, "OB", Bytes{0x01, 0x02, 0x0A, 0xFF}), 0x00091001u,
         "二进制 · 4 字节 · 01020AFF"},
        {"empty OB", explicitElement(0x00091001u, "OB", Bytes{}), 0x00091001u, "二进制 · 0 字节"},
        {"40-byte OW", explicitElement(0x00091001u, "OW", fortyBytes), 0x00091001u,
         "二进制 · 40 字节 · " + fortyHex + "…", true},
        {"UN of defined length", explicitElement(0x00091001u, "UN", Bytes{0xAB, 0xCD}), 0x00091001u,
         "二进制 · 2 字节 · ABCD"},
        {"AT", explicitElement(0x00209165u, "AT", u16s({0x0010, 0x0010, 0x7FE0, 0x0010})),
         0x00209165u, "(0010,0010)\\(7FE0,0010)"},
        {"US", explicitElement(0x00280010u, "US", u16s({512})), 0x00280010u, "512"},
        {"US/SS in explicit VR keeps its VR", explicitElement(0x00280106u, "SS", u16s({0xFFFF})),
         0x00280106u, "-1"},
        {"UL", explicitElement(0x00081161u, "UL", numbers<std::uint32_t>({4000000000u, 7})),
         0x00081161u, "4000000000\\7"},
        {"SL", explicitElement(0x00186020u, "SL", numbers<std::int32_t>({-5})), 0x00186020u, "-5"},
        {"SV", explicitElement(0x00720082u, "SV", numbers<std::int64_t>({-9000000000})),
         0x00720082u, "-9000000000"},
        {"UV", explicitElement(0x00720083u, "UV", numbers<std::uint64_t>({18446744073709551615u})),
         0x00720083u, "18446744073709551615"},
        {"FL", explicitElement(0x00189087u, "FD", numbers<double>({0.1, 1e6, 0.0001, 1e-5})),
         0x00189087u, "0.1\\1e+06\\0.0001\\1e-05"},
        {"FL 0.1", explicitElement(0x00186028u, "FL", numbers<float>({0.1f, 100.0f, -2.5f})),
         0x00186028u, "0.1\\100\\-2.5"},
        {"FD", explicitElement(0x00189087u, "FD", numbers<double>({123456.5, 1234567.0, 1.0 / 3})),
         0x00189087u, "123456.5\\1.234567e+06\\0.3333333333333333"},
        {"OF", explicitElement(0x00640009u, "OF", numbers<float>({1.5f, -0.25f})), 0x00640009u,
         "1.5\\-0.25"},
        {"OD", explicitElement(0x00720067u, "OD", numbers<double>({2.5})), 0x00720067u, "2.5"},
        {"FL of 6 bytes", explicitElement(0x00186028u, "FL", Bytes(6, 0)), 0x00186028u,
         "FL · 6 字节（不展开）"},
        {"5000 US values",
         explicitElement(0x00283006u, "US",
                         [] {
                             Bytes b;
                             // Writes the same numbers as manyNumbers above, 60000 to 64999, which
                             // all fit into 16 bits.
                             for (int i = 0; i < 5000; ++i)
                                 putU16(b, static_cast<std::uint32_t>(60000 + i));
                             return b;
                         }()),
         0x00283006u, manyNumbers.substr(0, kPreviewCharacters) + kCut, true},
        {"native pixel data", explicitElement(kPixelDataTag, "OW", Bytes(1024, 7)), kPixelDataTag,
         "像素数据 · 1024 字节（不展开）"},
        {"float pixel data", explicitElement(0x7FE00008u, "OF", Bytes(16, 0)), 0x7FE00008u,
         "像素数据 · 16 字节（不展开）"},
        {"UI with its NUL", explicitElement(0x00080016u, "UI", std::string("1.2.3\0", 6)),
         0x00080016u, "1.2.3"},
        {"text keeps its leading blank", explicitElement(0x00081030u, "LO", " Head  "), 0x00081030u,
         " Head"},
        {"text keeps a NUL it ends with",
         explicitElement(0x00081030u, "LO", std::string("AB\0", 3)), 0x00081030u,
         std::string("AB\0", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto preview = inspect(part10(kExplicitLE, c.element));
        ASSERT_TRUE(preview) << preview.error().message;
        // For a top-level element the path is just its tag in eight hex digits, so tagText yields
        // the key to look up.
        const TagValue* row = rowAt(*preview, tagText(c.tag));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->Value, c.value);
        EXPECT_EQ(row->Truncated, c.truncated);
    }

    // Encapsulated pixel data: every item and the closing delimiter; so inside an icon item.
    const Bytes encapsulated = cat({tagAndLength(kPixelDataTag, "OB", kUndefined), item(0), item(4),
                                    Bytes(4, 9), sequenceEnd()});
    // The size covers everything after the element's header: 8 bytes for the empty item, 8 + 4 for
    // the fragment and 8 for the closing delimiter, 28 in all. The icon's copy must count the
    // same, although it sits inside an item of defined length.
    const auto compressed = inspect(part10(
        "1.2.840.10008.1.2.4.50", cat({sequence(0x00880200u, {encapsulated}), encapsulated})));
    ASSERT_TRUE(compressed) << compressed.error().message;
    for (const char* path : {"00880200[1]/7FE00010", "7FE00010"}) {
        SCOPED_TRACE(path);
        const TagValue* row = rowAt(*compressed, path);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->Value, "像素数据 · 28 字节（不展开）");
        EXPECT_EQ(row->VR, "OB");
    }
}

// A text counts as decoded only if encoding it again would give the same bytes. Anything else is
// shown as a reason, the byte count and the raw hex, with decoded set to false, so that nobody
// mistakes a damaged reading for the value.
TEST(InspectDecodedTextValue, DecodesOnlyWhereTheTextIsLossless) {
    // Seven bytes: two for each of the three Chinese characters and a plain 5E for the caret.
    const Bytes gb18030 = {0xCD, 0xF5, 0x5E, 0xD0, 0xA1, 0xB6, 0xAB}; // 王^小东
    // GBK characters whose second byte is a backslash or a caret: 乗 815C, 誠 D55C, 坁 885E.
    const Bytes gbk = {0x81, 0x5C, 0x5C, 0xD5, 0x5C, 0x5E, 0x88, 0x5E};
    struct Case {
        const char* name;
        Bytes value;
        const char* vr;
        const char* charset;
        std::string text;
        // Independent of truncated: a readable text that was cut is still decoded, as the last
        // part of this test shows.
        bool decoded;
    };
    // The reason names the first obstacle. An unsupported or multi-valued character set is
    // reported as such even for plain "ABC", and a wrong byte under UTF-8 has its own sentence. CS
    // ignores the character set and accepts only ASCII. In the GBK case only the lone 5C and 5E
    // become a backslash and a caret; the trail bytes stay part of their characters. Raw summaries
    // use the untrimmed value, so FF 20 shows both bytes. An empty value is decoded to an empty
    // text.
    const Case cases[] = {
        {"GB18030", gb18030, "PN", "GB18030", "王^小东", true},
        {"GB18030 bytes under ISO_IR 192", gb18030, "PN", "ISO_IR 192",
         "无效 UTF-8 原始文本 · 7 字节 · CDF55ED0A1B6AB", false},
        {"GB18030 bytes under ISO 2022 IR 100", gb18030, "PN", "ISO 2022 IR 100",
         "未支持字符集的原始文本 · 7 字节 · CDF55ED0A1B6AB", false},
        {"GB18030 four-byte form that encodes back shorter",
         {0x95, 0x32, 0x90, 0x31},
         "LO",
         "GB18030",
         "无法无损解码的原始文本 · 4 字节 · 95329031",
         false},
        {"GB18030 cut inside a character",
         {0x41, 0xCD},
         "LO",
         "GB18030",
         "无法解码的原始文本 · 2 字节 · 41CD",
         false},
        {"GBK with 5C and 5E trail bytes", gbk, "LO", "GBK", "乗\\誠^坁", true},
        {"GBK undecodable",
         {0x41, 0xFF, 0xFF, 0x20},
         "SH",
         "GBK",
         "无法解码的原始文本 · 4 字节 · 41FFFF20",
         false},
        {"ISO 8859-1", {0x4D, 0xFC, 0x6C, 0x6C, 0x65, 0x72}, "PN", "ISO_IR 100", "Müller", true},
        {"UTF-8", text("Wang^XiaoDong=王^小東="), "PN", "ISO_IR 192",
         "Wang^XiaoDong=王^小東=", true},
        {"overlong UTF-8",
         {0xC0, 0x80},
         "LO",
         "ISO_IR 192",
         "无效 UTF-8 原始文本 · 2 字节 · C080",
         false},
        {"UTF-8 surrogate",
         {0xED, 0xA0, 0x80},
         "LO",
         "ISO_IR 192",
         "无效 UTF-8 原始文本 · 3 字节 · EDA080",
         false},
        {"UTF-8 past U+10FFFF",
         {0xF4, 0x90, 0x80, 0x80},
         "LO",
         "ISO_IR 192",
         "无效 UTF-8 原始文本 · 4 字节 · F4908080",
         false},
        {"CS does not use the character set", text("É"), "CS", "ISO_IR 192",
         "非 ASCII 原始文本 · 2 字节 · C389", false},
        {"no character set", {0x41, 0xE9}, "LO", "", "非 ASCII 原始文本 · 2 字节 · 41E9", false},
        {"ISO 2022 IR 6", text("ABC"), "LO", "ISO 2022 IR 6", "ABC", true},
        {"several values are never decoded", text("ABC"), "LO", "\\ISO 2022 IR 87",
         "未支持字符集的原始文本 · 3 字节 · 414243", false},
        {"UI trims NULs", text(std::string("1.2.840\0", 8)), "UI", "", "1.2.840", true},
        {"summary of the untrimmed value",
         {0xFF, 0x20},
         "LO",
         "ISO_IR 192",
         "无效 UTF-8 原始文本 · 2 字节 · FF20",
         false},
        {"empty", {}, "LO", "GB18030", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shown = inspectDecodedTextValue(ByteView(c.value), c.vr, c.charset);
        EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(shown.decoded, c.decoded);
        EXPECT_FALSE(shown.truncated);
    }

    // The raw summary shows 32 bytes at most; only a longer value is marked as cut.
    for (std::size_t size : {32u, 40u}) {
        SCOPED_TRACE(size);
        // 0xFF can never be decoded as GBK, which forces the raw summary for any size. The buffer
        // is gone once this statement ends, so the result must not refer into it.
        const auto shown = inspectDecodedTextValue(ByteView(Bytes(size, 0xFF)), "LT", "GBK");
        EXPECT_EQ(shown.text, "无法解码的原始文本 · " + std::to_string(size) + " 字节 · " +
                                  std::string(64, 'F') + (size > 32 ? "…" : ""));
        EXPECT_EQ(shown.truncated, size > 32);
        EXPECT_FALSE(shown.decoded);
    }

    // Cut by characters, not bytes: 16384 are shown whole, 16385 are cut and marked. A cut
    // text is decoded but not whole, which the single-file editor must treat as read-only.
    for (const char* charset : {"ISO_IR 192", "GB18030"}) {
        // Tests both sides of the limit. The character takes 2 bytes in GB18030 and 3 in UTF-8, so
        // 16384 of them are 32768 or 49152 bytes; a limit counted in bytes would cut even the
        // shorter text.
        for (std::size_t count : {kPreviewCharacters, kPreviewCharacters + 1}) {
            SCOPED_TRACE(std::string(charset) + " " + std::to_string(count));
            Bytes value;
            std::string expected;
            for (std::size_t i = 0; i < count; ++i) {
                const Bytes one =
                    std::string(charset) == "GB18030" ? Bytes{0xCD, 0xF5} : text("王");
                value.insert(value.end(), one.begin(), one.end());
                // Expected text stops growing at the limit, while the input gets one character
                // more in the second round.
                if (i < kPreviewCharacters)
                    expected += "王";
            }
            const auto shown = inspectDecodedTextValue(ByteView(value), "LT", charset);
            EXPECT_TRUE(shown.decoded);
            EXPECT_EQ(shown.truncated, count > kPreviewCharacters);
            EXPECT_EQ(shown.text, count > kPreviewCharacters ? expected + kCut : expected);
        }
    }
}

// Some elements may be US or SS, and implicit VR does not say which. The Pixel Representation
// (0028,0103) settles it: 0 means unsigned and 1 signed. Without a usable value the raw bytes are
// shown instead of a guess.
TEST(InspectBytes, DecidesTheSignOfAmbiguousValuesByPixelRepresentation) {
    const Bytes smallest = implicitElement(0x00280106u, u16s({0xFFFF}), "US");
    // Three numbers under a single VR, chosen so that the sign of the first two is visible: FFFF
    // reads as 65535 or as -1.
    const Bytes lut = implicitElement(0x00283002u, u16s({0xFFFF, 0xFFFF, 16}), "US");
    // An absent optional leaves the element out altogether, which is a different case from a
    // representation of 0.
    auto withRepresentation = [&](std::optional<std::uint16_t> pr) {
        Bytes body = pr ? implicitElement(0x00280103u, u16s({*pr}), "US") : Bytes{};
        return part10(kImplicitLE, cat({body, smallest, lut}));
    };
    struct Case {
        std::optional<std::uint16_t> representation;
        const char* vr;
        const char* smallestValue;
        const char* lutValue;
    };
    // With representation 1 the descriptor's VR becomes SS, yet only its second number is read as
    // signed; the first stays 65535. A representation of 2 is treated like a missing one: the VR
    // falls back to US and the bytes appear in file order, so 16 shows as 1000.
    const Case cases[] = {
        {0, "US", "65535", "65535\\65535\\16"},
        {1, "SS", "-1", "65535\\-1\\16"},
        {std::nullopt, "US", "无法确定数值符号 · 2 字节 · FFFF",
         "无法确定数值符号 · 6 字节 · FFFFFFFF1000"},
        {2, "US", "无法确定数值符号 · 2 字节 · FFFF", "无法确定数值符号 · 6 字节 · FFFFFFFF1000"},
    };
    for (const Case& c : cases) {
        // -1 stands for "no representation" in the trace, as no 16-bit unsigned value can equal
        // it.
        SCOPED_TRACE(c.representation ? *c.representation : -1);
        const auto preview = inspect(withRepresentation(c.representation));
        ASSERT_TRUE(preview) << preview.error().message;
        const TagValue* s = rowAt(*preview, "00280106");
        const TagValue* l = rowAt(*preview, "00283002");
        ASSERT_TRUE(s && l);
        EXPECT_EQ(s->VR, c.vr);
        EXPECT_EQ(s->Value, c.smallestValue);
        EXPECT_EQ(l->VR, c.vr);
        EXPECT_EQ(l->Value, c.lutValue);
        EXPECT_FALSE(s->Truncated);
    }

    // Items inherit the representation; one set inside an item holds for the whole item,
    // elements before it included, and not for the items beside it.
    const auto items = inspect(part10(
        kImplicitLE,
        cat({implicitElement(0x00280103u, u16s({0}), "US"),
             implicitSequence(
                 0x00081115u,
                 {smallest, cat({smallest, implicitElement(0x00280103u, u16s({1}), "US")})})})));
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_EQ(rowAt(*items, "00081115[1]/00280106")->Value, "65535");
    // The representation follows this element in its item, so it has to be looked up across the
    // item before any value is formatted; deciding row by row would give 65535 here.
    EXPECT_EQ(rowAt(*items, "00081115[2]/00280106")->Value, "-1");
    EXPECT_EQ(rowAt(*items, "00081115[2]/00280106")->VR, "SS");
}

// The preview is wider than the editor: files with repeated tags, odd groups or unknown character
// sets are still listed, as long as both walks agree on them.
TEST(InspectBytes, ListsFilesThatCannotBeEdited) {
    // Repeated top-level tags in file order, both shown, with the same path; the second
    // sequence's items come from our own walk alone.
    const auto repeated = inspect(part10(
        kExplicitLE,
        cat({explicitElement(0x00100020u, "LO", "ID"), explicitElement(0x00100010u, "PN", "B"),
             explicitElement(0x00100010u, "PN", "A"),
             sequence(0x00081115u, {explicitElement(0x00100010u, "PN", "X")}),
             sequence(0x00081115u, {explicitElement(0x00100010u, "PN", "Y"),
                                    explicitElement(0x00280010u, "US", u16s({3}))})})));
    ASSERT_TRUE(repeated) << repeated.error().message;
    std::vector<std::string> seen;
    // Repeated paths cannot be told apart by rowAt, so the whole list is compared in order. It
    // also shows that the file's order is kept: (0010,0020) stands before (0010,0010).
    for (const TagValue& row : datasetRows(*repeated))
        seen.push_back(row.Path + " " + row.Value);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "00100020 ID",
                        "00100010 B",
                        "00100010 A",
                        "00081115 Sequence · 1 项",
                        "00081115[1]/00100010 X",
                        "00081115 Sequence · 2 项",
                        "00081115[1]/00100010 Y",
                        "00081115[2]/00280010 3",
                    }));

    // Before (0002,0010) our walk reads explicit VR even in an implicit VR file; two bytes
    // that are not letters are no VR, so the dictionary's stands in.
    const Bytes meta = metaGroup(kImplicitLE);
    // The length of the group length element: tag 4, VR 2, length 2 and value 4 bytes. The extra
    // element goes in right behind it, ahead of the transfer syntax.
    const std::size_t groupLengthEnd = 12;
    // The inserted 8 bytes are tag (0000,0000), the two non-letters 80 00 in the place of the VR,
    // and a 2-byte length of 0. Read as implicit VR, the same bytes would announce 128 bytes of
    // value and swallow the elements behind them.
    const Bytes early =
        cat({preamble(), Bytes(meta.begin(), meta.begin() + groupLengthEnd),
             Bytes{0, 0, 0, 0, 0x80, 0, 0, 0}, Bytes(meta.begin() + groupLengthEnd, meta.end()),
             implicitElement(0x00100010u, "Doe", "PN")});
    const auto earlyFile = inspect(early);
    ASSERT_TRUE(earlyFile) << earlyFile.error().message;
    ASSERT_NE(rowAt(*earlyFile, "00000000"), nullptr);
    EXPECT_EQ(rowAt(*earlyFile, "00000000")->VR, "UL");
    EXPECT_EQ(rowAt(*earlyFile, "00100010")->Value, "Doe");

    // Command and reserved group elements at the top level: listed, although no edit could
    // write them back as read.
    const auto command =
        inspect(part10(kExplicitLE, cat({explicitElement(0x00000902u, "LO", "Added"),
                                         explicitElement(0x00100010u, "PN", "A")})));
    ASSERT_TRUE(command) << command.error().message;
    EXPECT_EQ(rowAt(*command, "00000902")->Value, "Added");
    const auto reserved = inspectFile(pydicomFile("test_files/nested_priv_SQ.dcm"));
    ASSERT_TRUE(reserved) << reserved.error().message;
    // The meta group stays in front although group 0001 sorts below 0002, because rows follow the
    // file and not the tag numbers.
    EXPECT_EQ(reserved->Rows.front().Path, "00020000");
    // The path repeats one tag at three levels, so it is found only if both inner sequences were
    // entered.
    EXPECT_NE(rowAt(*reserved, "00010001[1]/00010001[1]/00010001"), nullptr);

    // A character set that the parser does not know: listed, its texts shown as raw bytes.
    const auto unknownCharset = inspect(
        part10(kExplicitLE, cat({explicitElement(kSpecificCharacterSetTag, "CS", "ISO_IR 999"),
                                 explicitElement(0x00100010u, "PN", "AB")})));
    ASSERT_TRUE(unknownCharset) << unknownCharset.error().message;
    EXPECT_EQ(rowAt(*unknownCharset, "00080005")->Value, "ISO_IR 999");
    EXPECT_EQ(rowAt(*unknownCharset, "00100010")->Value, "未支持字符集的原始文本 · 2 字节 · 4142");

    // Implicit VR: the dictionary's VRs, OW for pixel and overlay data, UN for what it lacks.
    const auto implicitFile =
        inspect(part10(kImplicitLE, cat({implicitElement(0x00100010u, "Doe", "PN"),
                                         implicitElement(0x00291010u, Bytes{1, 2}, "UN"),
                                         implicitElement(0x60003000u, Bytes{1, 2}, "OW"),
                                         implicitElement(kPixelDataTag, Bytes(4, 0), "OW")})));
    ASSERT_TRUE(implicitFile) << implicitFile.error().message;
    std::vector<std::string> vrs;
    // The keyword is part of the comparison: a private tag that the dictionary lacks is named
    // "Unknown", and the overlay element gets its name although the dictionary covers a whole
    // range of groups.
    for (const TagValue& row : datasetRows(*implicitFile))
        vrs.push_back(row.Keyword + " " + row.VR + " " + row.Value);
    EXPECT_EQ(vrs, (std::vector<std::string>{
                       "PatientName PN Doe",
                       "Unknown UN 二进制 · 2 字节 · 0102",
                       "OverlayData OW 二进制 · 2 字节 · 0102",
                       "PixelData OW 像素数据 · 4 字节（不展开）",
                   }));
}

// Checks the largest file that is still accepted beside those that are refused, so a limit that is
// off by one shows on one side or the other.
TEST(InspectBytes, HoldsTheLimitsOfOneFile) {
    // 99994 elements plus the six of the meta group make exactly 100000 rows; the case with one
    // more is among the refusals above.
    const auto full = inspect(part10(kExplicitLE, manyElements(100000 - 6)));
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->Rows.size(), kMaxPreviewRows);

    const auto deepest = inspect(part10(kExplicitLE, nestedDefined(64)));
    ASSERT_TRUE(deepest) << deepest.error().message;
    EXPECT_EQ(deepest->Rows.back().Depth, 64);
    // Each level adds "00081115[1]/", 12 characters, and the innermost tag adds 8: 64 × 12 + 8 =
    // 776. Paths are never shortened.
    EXPECT_EQ(deepest->Rows.back().Path.size(), 64 * std::string("00081115[1]/").size() + 8);

    // The parser files every element in tag order by stepping back over the larger ones: a
    // few thousand elements out of order are listed in file order, a reversed file of 100000
    // would keep it busy for half a minute and is refused before it starts.
    const auto reversed = inspect(part10(kExplicitLE, manyElements(2000, true)));
    ASSERT_TRUE(reversed) << reversed.error().message;
    EXPECT_EQ(reversed->Rows.size(), 2006u);
    // Rows 0 to 5 are the meta group, so these are the first two dataset rows. Tags are hex texts
    // of equal length in capitals, so comparing them as strings orders them like numbers.
    EXPECT_GT(reversed->Rows[6].Tag, reversed->Rows[7].Tag);
    // The same number of elements as the accepted file above; only their order differs, which
    // shows that the refusal comes from the disorder and not from the count.
    const auto refused = inspect(part10(kExplicitLE, manyElements(100000 - 6, true)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "DICOM 标签顺序严重错乱，无法解析");

    // (0006,0001) is a sequence only in the parser's dictionary: in implicit VR the parser
    // reads its items, so they count against the limits before it runs, and they are listed.
    auto hidden = [](const Bytes& itemBody) {
        // One item of defined length around the given body. The outer header carries no VR
        // letters, so a reader must look up (0006,0001) to learn that there are items inside.
        const Bytes items = cat({item(static_cast<std::uint32_t>(itemBody.size())), itemBody});
        return part10(
            kImplicitLE,
            cat({implicitHeader(0x00060001u, static_cast<std::uint32_t>(items.size())), items}));
    };
    const auto listed = inspect(hidden(implicitElement(0x00100010u, "Doe", "PN")));
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_NE(rowAt(*listed, "00060001"), nullptr);
    EXPECT_EQ(rowAt(*listed, "00060001")->Value, "Sequence · 1 项");
    ASSERT_NE(rowAt(*listed, "00060001[1]/00100010"), nullptr);
    EXPECT_EQ(rowAt(*listed, "00060001[1]/00100010")->Value, "Doe");
    // The elements are in ascending order and in implicit form, so neither the order check nor the
    // nesting can refuse this file first. Six meta elements, the sequence and its 100000 children
    // exceed the limit only if the children are counted.
    const auto tooMany = inspect(hidden(manyElements(100000, false, true)));
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().message, "DICOM 标签数量超过 100000 个");

    // A 64 MiB UT is shown by its first 16384 characters without copying the rest.
    const Bytes huge = cat({tagAndLength(0x00420010u, "UT", 64u << 20), Bytes(64u << 20, 'x')});
    // One byte per character, so the 16384 characters kept are a tiny part of the 67108864 bytes.
    const auto cut = inspect(part10(kExplicitLE, huge));
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_EQ(cut->Rows.back().Value, std::string(kPreviewCharacters, 'x') + kCut);
    EXPECT_TRUE(cut->Rows.back().Truncated);
}

// Real files from the pydicom data check that the character set named in a file reaches its texts.
// The expected values include the name groups separated by "=", even when the last one is empty.
TEST(InspectFile, ShowsRealFilesInTheirCharacterSets) {
    struct Case {
        const char* file;
        const char* patientName;
    };
    // The chrH31 file switches character sets by escape sequences, visible as 1B in the hex. That
    // is not decoded, so the first 32 of its 60 bytes are shown raw.
    const Case cases[] = {
        {"charset_files/chrX1.dcm", "Wang^XiaoDong=王^小東="},
        {"charset_files/chrX2.dcm", "Wang^XiaoDong=王^小东="},
        {"charset_files/chrH31.dcm", "未支持字符集的原始文本 · 60 字节 · "
                                     "59616D6164615E5461726F753D1B24423B3345441B28425E1B2442"
                                     "42404F3A1B…"},
        {"charset_files/chrFren.dcm", "Buc^Jérôme"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto preview = inspectFile(pydicomFile(c.file));
        ASSERT_TRUE(preview) << preview.error().message;
        const TagValue* name = rowAt(*preview, "00100010");
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->Value, c.patientName);
    }
    const auto h32 = inspectFile(pydicomFile("charset_files/chrH32.dcm"));
    ASSERT_TRUE(h32) << h32.error().message;
    // rfind with position 0 can match only at the start, so this tests the prefix alone and leaves
    // size and bytes open.
    EXPECT_EQ(rowAt(*h32, "00100010")->Value.rfind("未支持字符集的原始文本 · ", 0), 0u);

    // A UN of undefined length holding implicit VR items inside explicit data.
    const auto un = inspectFile(pydicomFile("test_files/UN_sequence.dcm"));
    ASSERT_TRUE(un) << un.error().message;
    const TagValue* outer = rowAt(*un, "4453100C");
    ASSERT_NE(outer, nullptr);
    // The VR stays UN as written in the file, even though the value shows that the content was
    // read as a sequence.
    EXPECT_EQ(outer->VR, "UN");
    EXPECT_EQ(outer->Value, "Sequence · 1 项");
    // Three sequences deep; the UI comes from the dictionary, because the items inside the UN
    // carry no VR letters.
    const TagValue* inner = rowAt(*un, "4453100C[1]/00081115[1]/00081199[1]/00081150");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->VR, "UI");
    EXPECT_EQ(inner->Depth, 3);
    EXPECT_EQ(inner->Value, "1.2.840.10008.5.1.4.1.1.2");
}

// Every file that can be read for editing can be listed, its top-level rows in file order.
TEST(InspectFile, ListsEveryRealFileThatCanBeRead) {
    for (const char* folder : {"test_files", "charset_files"}) {
        for (const auto& entry : std::filesystem::directory_iterator(pydicomFile(folder))) {
            if (entry.path().extension() != ".dcm")
                continue;
            SCOPED_TRACE(entry.path().string());
            // Decides which samples count: a file that readDocument cannot open may also be
            // refused by the preview and is passed over.
            const auto read = readDocument(entry.path());
            if (!read.doc)
                continue;
            const auto preview = inspectFile(entry.path());
            ASSERT_TRUE(preview) << preview.error().message;
            std::vector<std::string> top;
            for (const TagValue& row : preview->Rows) {
                // Rows of the meta group are kept, unlike in datasetRows, since the document's
                // element list is compared with all top-level rows.
                if (row.Depth == 0)
                    top.push_back(row.Tag);
            }
            std::vector<std::string> expected;
            for (const element& e : read.doc->elements)
                expected.push_back(tagText(e.tag));
            EXPECT_EQ(top, expected);
        }
    }
}

// dcmdump, the parser's own dump, lists the same elements at the same nesting levels.
TEST(InspectFile, AgreesWithDcmdumpOnTagOrderAndNesting) {
    for (const char* file : {"test_files/test-SR.dcm", "test_files/rtplan.dcm",
                             "test_files/UN_sequence.dcm", "test_files/waveform_ecg.dcm"}) {
        SCOPED_TRACE(file);
        const std::string path = pydicomFile(file);
        // Needs dcmdump on the search path. Its error output is dropped so that warnings do not
        // reach the test log; the exit status is checked below instead.
        FILE* pipe = ::popen(("dcmdump -q +L " + path + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string dump;
        std::array<char, 4096> chunk{};
        // fgets returns a long line in pieces of at most 4095 characters. Appending them restores
        // the line, so the pattern below sees whole lines.
        while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr)
            dump += chunk.data();
        // pclose waits for the program and returns its status. If the shell cannot find dcmdump
        // the status is not 0, and the test fails here instead of comparing with an empty list.
        ASSERT_EQ(::pclose(pipe), 0);

        // Captures indentation, group, element and VR. Headings and blank lines do not match.
        // Being static, the pattern is compiled once for all files.
        static const std::regex line(R"(^( *)\(([0-9a-f]{4}),([0-9a-f]{4})\) (\w\w|\?\?) )");
        std::vector<std::string> expected;
        std::istringstream lines(dump);
        for (std::string text; std::getline(lines, text);) {
            std::smatch m;
            // Lines of group fffe are item starts and delimiters, for which the preview has no
            // rows.
            if (!std::regex_search(text, m, line) || m[2] == "fffe")
                continue;
            std::string tag = m[2].str() + m[3].str();
            std::transform(tag.begin(), tag.end(), tag.begin(), ::toupper);
            // An element is indented by four spaces for each level, so 8 spaces mean depth 2.
            expected.push_back(tag + " " + std::to_string(m[1].length() / 4) + " " + m[4].str());
        }
        const auto preview = inspectFile(path);
        ASSERT_TRUE(preview) << preview.error().message;
        std::vector<std::string> actual;
        for (const TagValue& row : preview->Rows) {
            // dcmdump calls an undefined-length UN what it reads it as: a sequence.
            const bool unSequence = row.VR == "UN" && row.Value.rfind("Sequence", 0) == 0;
            actual.push_back(row.Tag + " " + std::to_string(row.Depth) + " " +
                             (unSequence ? "SQ" : row.VR));
        }
        EXPECT_EQ(actual, expected);
    }
}

// Four threads read the same file twenty times each and must get exactly the result of a single
// read beforehand, which would fail if the inspector kept shared state between calls that they
// could disturb.
TEST(InspectFile, RunsOnSeveralThreadsAtOnce) {
    const std::string path = pydicomFile("charset_files/chrX2.dcm");
    const auto reference = inspectFile(path);
    ASSERT_TRUE(reference);
    std::vector<std::future<bool>> runs;
    for (int t = 0; t < 4; ++t) {
        // Capturing by reference is fine because path and reference are declared before the
        // futures and the test waits for every thread below. The threads report by return value,
        // since ASSERT macros work only in functions that return void.
        runs.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < 20; ++i) {
                const auto again = inspectFile(path);
                // A failed read is tested first, so the comparison never looks into a result
                // without a preview.
                if (!again || *again != *reference)
                    return false;
            }
            return true;
        }));
    }
    for (auto& run : runs)
        EXPECT_TRUE(run.get());
}

// Whoever reads the JSON depends on these exact key names, so renaming a field must fail here.
TEST(TagPreview, EncodesAsJsonWithItsFieldNames) {
    // Filled by position: path, file name and rows, and within a row path, tag, keyword, VR,
    // value, depth and truncated. Reordering the fields of either struct would put values under
    // the wrong keys.
    TagPreview preview{"/data/a.dcm",
                       "a.dcm",
                       {TagValue{"00100010", "00100010", "PatientName", "PN", "王", 0, false}}};
    const nlohmann::json json = preview;
    // Compares parsed values and not text, so blanks and the order of keys do not matter, while
    // names, types and nesting do: Depth must be a number and Truncated a boolean.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"Path":"/data/a.dcm","FileName":"a.dcm","Rows":[
        {"Path":"00100010","Tag":"00100010","Keyword":"PatientName","VR":"PN","Value":"王",
         "Depth":0,"Truncated":false}]})"));
}

} // namespace
} // namespace tagwright::dicomcore
