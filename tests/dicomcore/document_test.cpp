/*
 * Exercises the DICOM element layer from tag text up to a whole dataset. The early tests cover
 * pure lookups and the header reader; skipUndefined then walks nested values whose end is known
 * only from a delimiter, and encodeElement writes what the header reader takes in. The last two
 * tests build a document with makeElement and check how it answers text queries and serialises
 * itself. Inputs are mostly tables of hand-built bytes, and failures are compared by their full
 * message, so rewording a sentence in the library means changing it here too.
 */
#include "document.hpp"
#include "support/dicom_bytes.hpp"
#include "support/serialised.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace tagwright::dicomcore {
namespace {

using testing::Bytes;
using testing::cat;
using testing::implicitHeader;
using testing::item;
using testing::itemEnd;
using testing::sequenceEnd;
using testing::tagAndLength;

// Output is eight upper-case digits; input may use either case, with optional parentheses, comma
// and blanks. Signs, a 0x prefix and any digit count other than eight in these cases are refused,
// although a general number parser would accept several of them.
TEST(TagText, FormatsAndParsesEveryWrittenForm) {
    EXPECT_EQ(tagText(0x7FE00010u), "7FE00010");
    EXPECT_EQ(tagText(0x00100010u), "00100010");
    struct Case {
        const char* text;
        std::optional<Tag> tag;
    };
    const Case cases[] = {
        {"(0010,0010)", 0x00100010u}, {"0010,0010", 0x00100010u},
        {"0010 0010", 0x00100010u},   {"00100010", 0x00100010u},
        {"(7fe0,0010)", 0x7FE00010u}, {"( 7FE0 , 0010 )", 0x7FE00010u},
        {"7FE0001", std::nullopt},    {"(0x7FE0,0010)", std::nullopt},
        {"+0100010", std::nullopt},   {"0010001G", std::nullopt},
        {"", std::nullopt},           {"001000100", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseTag(c.text);
        if (c.tag) {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(*parsed, *c.tag);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message, "标签格式必须为 8 位十六进制");
        }
    }
}

TEST(Dictionary, AnswersKeywordFirstVrAndVm) {
    struct Case {
        Tag tag;
        const char* keyword;
        const char* vr;
        const char* vm;
    };
    // 6000 and 601E are the two ends of the repeating overlay groups, and both must find the one
    // OverlayData entry. An even group without its own length entry falls back to
    // GenericGroupLength. FFFEE000 is known to the registry, so it keeps a multiplicity of 1
    // although its VR reads as UN.
    const Case cases[] = {
        {0x00100010u, "PatientName", "PN", "1"},
        {0x00280106u, "SmallestImagePixelValue", "US", "1"}, // "US or SS"
        {0x7FE00010u, "PixelData", "OB", "1"},               // "OB or OW"
        {0x00280011u, "Columns", "US", "1"},
        {0x00080008u, "ImageType", "CS", "2-n"},
        {0x00020000u, "FileMetaInformationGroupLength", "UL", "1"},
        {0x00000000u, "CommandGroupLength", "UL", "1"},
        {0x00080000u, "GenericGroupLength", "UL", "1"},
        {0x00090000u, "Unknown", "UN", "unknown"}, // odd group: no generic answer
        {0x00090010u, "Unknown", "UN", "unknown"},
        {0xFFFEE000u, "Unknown", "UN", "1"}, // the registry lists no VR for items
        {0x60003000u, "OverlayData", "OB", "1"},
        {0x601E3000u, "OverlayData", "OB", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tagText(c.tag));
        const TagInfo info = tagInfo(c.tag);
        EXPECT_EQ(info.keyword, c.keyword);
        EXPECT_EQ(info.vr, c.vr);
        EXPECT_EQ(tagVM(c.tag), c.vm);
    }
}

TEST(VrClasses, HaveTheirExactMembers) {
    int text = 0, lng = 0, charset = 0;
    // Runs through the 26 x 26 upper-case pairs and adds 1 for a match. The totals catch an
    // unwanted extra member, which a list of expected names could not; a VR added to a class
    // changes its total below.
    for (int a = 'A'; a <= 'Z'; ++a) {
        for (int b = 'A'; b <= 'Z'; ++b) {
            const std::string vr{static_cast<char>(a), static_cast<char>(b)};
            text += textVR(vr);
            lng += longVR(vr);
            charset += charsetVR(vr);
        }
    }
    EXPECT_EQ(text, 17);
    EXPECT_EQ(lng, 13);
    EXPECT_EQ(charset, 7);
    for (const char* vr : {"OV", "SV", "UV", "UC", "UR", "UT", "UN", "SQ"})
        EXPECT_TRUE(longVR(vr)) << vr;
    // Letters are compared as they stand. A lower-case "ob" therefore gets the short header form,
    // just as "zz" does in the header test.
    EXPECT_FALSE(textVR("ob"));
    EXPECT_FALSE(longVR("ob"));
}

TEST(Header, ReadsBothFormsAndRefusesTruncation) {
    struct Case {
        const char* name;
        Bytes input;
        std::size_t offset;
        bool implicit;
        const char* vr;
        std::size_t valueOffset;
        std::uint32_t length;
        // Null means the header must be read. When a sentence is given, vr, valueOffset and length
        // are only fillers and are not compared.
        const char* error;
    };
    // An explicit header takes 8 bytes, or 12 for a long VR: tag 4, VR 2, reserved 2, length 4.
    // Implicit headers and items have no VR and take 8. valueOffset counts from the start of the
    // input, so an 8-byte header at offset 3 gives 11. Offset 9 in 8 bytes matters because an
    // unsigned size minus offset would wrap to a huge remainder. The ten-byte OB input would
    // satisfy the short form but not the long one.
    const Case cases[] = {
        {"explicit short", tagAndLength(0x00100010u, "PN", 6), 0, false, "PN", 8, 6, nullptr},
        {"explicit long OB", tagAndLength(0x7FE00010u, "OB", 10), 0, false, "OB", 12, 10, nullptr},
        {"explicit OV", tagAndLength(0x00101234u, "OV", 16), 0, false, "OV", 12, 16, nullptr},
        {"explicit SV", tagAndLength(0x00101234u, "SV", 8), 0, false, "SV", 12, 8, nullptr},
        {"explicit UV", tagAndLength(0x00101234u, "UV", 8), 0, false, "UV", 12, 8, nullptr},
        {"letters as they stand", tagAndLength(0x00100010u, "zz", 2), 0, false, "zz", 8, 2,
         nullptr},
        {"undefined long", tagAndLength(0x00081111u, "SQ", 0xFFFFFFFFu), 0, false, "SQ", 12,
         0xFFFFFFFFu, nullptr},
        {"implicit uses dictionary", implicitHeader(0x00100010u, 4), 0, true, "PN", 8, 4, nullptr},
        {"implicit unknown is UN", implicitHeader(0x00091001u, 4), 0, true, "UN", 8, 4, nullptr},
        {"item in explicit data", item(0xFFFFFFFFu), 0, false, "UN", 8, 0xFFFFFFFFu, nullptr},
        {"at an offset", cat({Bytes(3, 0), tagAndLength(0x00100020u, "LO", 2)}), 3, false, "LO", 11,
         2, nullptr},
        {"seven bytes", Bytes(7, 0), 0, false, nullptr, 0, 0, "DICOM 元素头被截断"},
        {"offset past end", Bytes(8, 0), 9, false, nullptr, 0, 0, "DICOM 元素头被截断"},
        {"long VR needs 12", Bytes{0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0, 0}, 0, false, nullptr,
         0, 0, "DICOM 元素头被截断"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto h = header(c.input, c.offset, c.implicit);
        if (c.error) {
            ASSERT_FALSE(h);
            EXPECT_EQ(h.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(h) << h.error().message;
        EXPECT_EQ(h->vr, c.vr);
        EXPECT_EQ(h->valueOffset, c.valueOffset);
        EXPECT_EQ(h->length, c.length);
    }
}

// Sequence and item levels alternating, all undefined length: `levels` undefined-length values.
Bytes nestedUndefined(int levels) {
    // Headers are appended and delimiters prepended, so they close in reverse order: three levels
    // give sequence, item, sequence, then sequence end, item end, sequence end.
    Bytes open, close;
    for (int i = 0; i < levels; ++i) {
        if (i % 2 == 0) {
            open = cat({open, tagAndLength(0x00081115u, "SQ", 0xFFFFFFFFu)});
            close = cat({sequenceEnd(), close});
        } else {
            open = cat({open, item(0xFFFFFFFFu)});
            close = cat({itemEnd(), close});
        }
    }
    return cat({open, close});
}

TEST(SkipUndefined, FindsTheClosingDelimiterOrNamesTheFault) {
    const Bytes oneItem = cat({item(0xFFFFFFFFu), tagAndLength(0x00100010u, "PN", 2),
                               testing::text("AB"), itemEnd(), sequenceEnd()});
    // A UN value in explicit data: its items hold implicit VR elements.
    const Bytes unContents =
        cat({item(0xFFFFFFFFu), implicitHeader(0x00100010u, 2), testing::text("AB"),
             implicitHeader(0x00091010u, 0xFFFFFFFFu), item(4), testing::text("WXYZ"),
             sequenceEnd(), itemEnd(), sequenceEnd()});
    struct Case {
        const char* name;
        Bytes input;
        bool implicit;
        Tag delimiter;
        // The level of the value being skipped itself. At 65 the call is refused even though the
        // input is a well-formed delimiter.
        int depth;
        // Offset just behind the closing delimiter, not of the delimiter itself.
        std::size_t end;
        const char* error;
    };
    // The item of defined length gives 8 + 4 + 8 = 20; its 0xEE bytes are jumped over, not parsed,
    // or they would fail as elements. Running out exactly at an element boundary reports a missing
    // delimiter, while 5 leftover bytes, too few for a header, report truncation. A delimiter must
    // match the kind of value being skipped: an item end cannot close a sequence, nor a sequence
    // end an item.
    const Case cases[] = {
        {"items and delimiter", oneItem, false, kSequenceDelimitationTag, 0, oneItem.size(),
         nullptr},
        {"UN contents are implicit", unContents, true, kSequenceDelimitationTag, 0,
         unContents.size(), nullptr},
        {"defined item stepped over", cat({item(4), Bytes(4, 0xEE), sequenceEnd()}), false,
         kSequenceDelimitationTag, 0, 20, nullptr},
        {"depth above 64", sequenceEnd(), false, kSequenceDelimitationTag, 65, 0,
         "DICOM 序列嵌套过深"},
        {"empty", Bytes{}, false, kSequenceDelimitationTag, 0, 0, "DICOM 缺少序列结束符"},
        {"no delimiter", item(0), false, kSequenceDelimitationTag, 0, 0, "DICOM 缺少序列结束符"},
        {"few bytes left", Bytes(5, 0), false, kSequenceDelimitationTag, 0, 0, "DICOM 序列被截断"},
        {"delimiter with length", implicitHeader(0xFFFEE0DDu, 4), false, kSequenceDelimitationTag,
         0, 0, "DICOM 分隔符长度错误"},
        {"item end closes sequence", cat({itemEnd(), sequenceEnd()}), false,
         kSequenceDelimitationTag, 0, 0, "DICOM 序列分隔符不匹配"},
        {"sequence end closes item", sequenceEnd(), false, kItemDelimitationTag, 0, 0,
         "DICOM 序列分隔符不匹配"},
        {"defined length overruns", cat({item(100), Bytes(4, 0)}), false, kSequenceDelimitationTag,
         0, 0, "DICOM 序列长度错误"},
        {"truncated long header inside", Bytes{0x10, 0x00, 0x10, 0x00, 'O', 'B', 0, 0, 0}, false,
         kSequenceDelimitationTag, 0, 0, "DICOM 元素头被截断"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto end = skipUndefined(c.input, 0, c.implicit, c.delimiter, c.depth);
        if (c.error) {
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().message, c.error);
        } else {
            ASSERT_TRUE(end) << end.error().message;
            EXPECT_EQ(*end, c.end);
        }
    }
}

TEST(SkipUndefined, AllowsLevelsZeroToSixtyFour) {
    // The outermost level is the value being skipped: its header is not part of the input.
    const Bytes ok = nestedUndefined(65);
    // An explicit SQ header is 12 bytes, so the skip begins at the first item, as it would after
    // reading that header. With 65 levels the outermost is level 0 and the innermost level 64, the
    // deepest one allowed.
    const std::size_t skipFirstHeader = 12;
    const auto passed = skipUndefined(ok, skipFirstHeader, false, kSequenceDelimitationTag, 0);
    ASSERT_TRUE(passed) << passed.error().message;
    EXPECT_EQ(*passed, ok.size());

    // One more level puts an item at level 65. The refusal must travel up from there through the
    // enclosing levels.
    const Bytes tooDeep = nestedUndefined(66);
    const auto refused =
        skipUndefined(tooDeep, skipFirstHeader, false, kSequenceDelimitationTag, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "DICOM 序列嵌套过深");
}

TEST(EncodeElement, PadsAndChoosesTheHeaderForm) {
    struct Case {
        const char* name;
        Tag tag;
        const char* vr;
        std::string value;
        bool implicit;
        Bytes expected;
    };
    // Odd values gain one byte, and the length field counts it: "ABC" is written with length 4. UI
    // is filled with NUL and the CS and PN values with a blank. An empty value stays a bare header
    // of length 0.
    const Case cases[] = {
        {"CS padded with blank", 0x00080060u, "CS", "ABC", false,
         cat({tagAndLength(0x00080060u, "CS", 4), testing::text("ABC ")})},
        {"UI padded with NUL", 0x0020000Du, "UI", "1.2.3", false,
         cat({tagAndLength(0x0020000Du, "UI", 6), testing::text("1.2.3"), Bytes{0}})},
        {"implicit", 0x00100010u, "PN", "A^B", true,
         cat({implicitHeader(0x00100010u, 4), testing::text("A^B ")})},
        {"long VR explicit", 0x00081030u, "UT", "xy", false,
         cat({tagAndLength(0x00081030u, "UT", 2), testing::text("xy")})},
        {"empty", 0x00100010u, "PN", "", false, tagAndLength(0x00100010u, "PN", 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto encoded = encodeElement(c.tag, c.vr, c.value, c.implicit);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, c.expected);
    }
}

TEST(EncodeElement, RefusesValuesItsLengthFieldCannotHold) {
    // LO has a 16-bit length in explicit VR. 65534 is the largest even length it can hold; 65535
    // would fit the field, but padding makes it 65536. Implicit VR and the long-form UT have
    // 32-bit lengths, so the same 65535 bytes pass there.
    const std::string fits(65534, 'a'), tooLong(65535, 'a');
    EXPECT_TRUE(encodeElement(0x00100020u, "LO", fits, false));
    const auto refused = encodeElement(0x00100020u, "LO", tooLong, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "标签值过长");
    EXPECT_TRUE(encodeElement(0x00100020u, "LO", tooLong, true));
    EXPECT_TRUE(encodeElement(0x00081030u, "UT", tooLong, false));

    // 0xFFFFFFFF bytes and more would read back as "undefined" or be cut to 32 bits. The span
    // covers reserved address space that is never touched: the length is refused first.
    const std::size_t huge = 0x100000000ull;
    // PROT_NONE makes any read of the range fault, so an encoder that copied the value before
    // checking its size would crash the test.
    void* reserved =
        mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    for (std::size_t size : {std::size_t{0xFFFFFFFFu}, huge}) {
        const ByteView value(static_cast<const std::uint8_t*>(reserved), size);
        // OB carries a 32-bit length in both forms, so the limit is the same for both.
        for (bool implicit : {false, true}) {
            const auto r = encodeElement(0x7FE00010u, "OB", value, implicit);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "标签值过长");
        }
    }
    munmap(reserved, huge);
}

TEST(Document, ValueReadsTheFirstTopLevelTextElement) {
    document doc;
    // ASSERT_TRUE returns from the lambda only, not from the test, and needs a function returning
    // void.
    auto add = [&](Tag tag, const char* vr, std::string_view v) {
        auto e = doc.makeElement(tag, vr, v);
        ASSERT_TRUE(e);
        doc.elements.push_back(*e);
    };
    // The first element with this tag is binary, so the lookup gives an empty string and does not
    // go on to the later LO.
    add(0x00100020u, "OB", "binary");
    add(0x00100020u, "LO", "later text");
    // The explicit size of 6 keeps the NUL in the view; built from the literal alone, it would
    // stop at 5 characters.
    add(0x0020000Du, "UI", std::string_view("1.2.3\0", 6));
    add(0x00100010u, "PN", " Doe^John  ");
    EXPECT_EQ(doc.value(0x00100020u), "");
    EXPECT_EQ(doc.value(0x0020000Du), "1.2.3");
    // Padding is removed from the end only; the leading blank belongs to the answer. A tag that is
    // not there also gives an empty string, so callers cannot tell it from an empty value.
    EXPECT_EQ(doc.value(0x00100010u), " Doe^John");
    EXPECT_EQ(doc.value(0x00100030u), "");
}

TEST(Document, BytesSortsAndRecomputesOnlyExistingGroupLengths) {
    document doc;
    doc.prefix = testing::preamble();
    auto add = [&](Tag tag, const char* vr, std::string_view v) {
        auto e = doc.makeElement(tag, vr, v);
        ASSERT_TRUE(e);
        doc.elements.push_back(*e);
    };
    Bytes zero;
    testing::putU32(zero, 0);
    const std::string zeroText(zero.begin(), zero.end());
    add(0x00020000u, "UL", zeroText); // never recomputed
    add(0x00100020u, "LO", "ID");
    add(0x00100000u, "UL", zeroText);
    add(0x00100010u, "PN", "A^B");
    // Group 0008 has no length element here, and none may appear in the output.
    add(0x00080060u, "CS", "CT");
    add(0x00080060u, "CS", "MR"); // equal tags keep their order

    const auto out = testing::serialised(doc);
    ASSERT_TRUE(out);
    Bytes groupLength;
    // The PN takes 8 header bytes plus "A^B" padded to 4, the LO 8 plus 2: 22 in total. The group
    // length element does not count itself.
    testing::putU32(groupLength, 8 + 4 + 8 + 2); // (0010,0010) and (0010,0020) as encoded
    const Bytes expected = cat({
        testing::preamble(),
        testing::explicitElement(0x00020000u, "UL", zero),
        testing::explicitElement(0x00080060u, "CS", "CT"),
        testing::explicitElement(0x00080060u, "CS", "MR"),
        testing::explicitElement(0x00100000u, "UL", groupLength),
        testing::explicitElement(0x00100010u, "PN", "A^B"),
        testing::explicitElement(0x00100020u, "LO", "ID"),
    });
    EXPECT_EQ(*out, expected);
}

} // namespace
} // namespace tagwright::dicomcore
