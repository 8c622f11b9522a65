/*
 * Turns a DICOM file into a flat list of display rows, one per element, with nested sequence items
 * following their sequence. The bytes are read twice: our own walk supplies file order, repeated
 * elements and value bytes, and the DCMTK parser supplies the type of each element. inspectChecked
 * runs the walk and its limit checks first, then the parser, and hands both results to RowBuilder,
 * which pairs them dataset by dataset and stops with an error where they disagree. appendTagRows
 * and appendOne call each other to descend into sequences, handing character set and pixel sign
 * down to the items. Long values are cut and marked.
 */
#include "inspect.hpp"

#include "charset.hpp"
#include "dataset_parser.hpp"
#include "dicomcore/text.hpp"
#include "dictionary.hpp"
#include "document_reading.hpp"
#include "preflight.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvrat.h>
#include <dcmtk/dcmdata/dcvrfd.h>
#include <dcmtk/dcmdata/dcvrfl.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrsl.h>
#include <dcmtk/dcmdata/dcvrss.h>
#include <dcmtk/dcmdata/dcvrsv.h>
#include <dcmtk/dcmdata/dcvrul.h>
#include <dcmtk/dcmdata/dcvrus.h>
#include <dcmtk/dcmdata/dcvruv.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

namespace tagwright::dicomcore {
namespace {

constexpr std::string_view kCutMarker = "…（值过长，已截断）";
constexpr std::size_t kSummaryBytes = 32;
constexpr Tag kPixelRepresentationTag = 0x00280103u;
constexpr Tag kLutDescriptorTag = 0x00283002u;
constexpr Tag kFloatPixelDataTag = 0x7FE00008u;
constexpr Tag kDoublePixelDataTag = 0x7FE00009u;

// Takes at most kSummaryBytes bytes, so at most 64 digits; the callers add the ellipsis or the
// truncated flag for a longer value.
std::string hexOfFirstBytes(ByteView value) {
    return hexText(value.first(std::min(value.size(), kSummaryBytes)), HexDigits::upper);
}

std::string pixelDataText(std::uint64_t length) {
    return "像素数据 · " + std::to_string(length) + " 字节（不展开）";
}

std::string opaqueText(std::string_view vr, std::uint64_t length) {
    return std::string(vr) + " · " + std::to_string(length) + " 字节（不展开）";
}

// A value of 40 bytes shows its size, the first 32 bytes as 64 digits and an ellipsis, and counts
// as truncated; an empty value shows the size alone.
DisplayText byteStringSummary(ByteView value) {
    std::string text = "二进制 · " + std::to_string(value.size()) + " 字节";
    if (!value.empty())
        text += " · " + hexOfFirstBytes(value);
    if (value.size() > kSummaryBytes)
        text += "…";
    return {std::move(text), value.size() > kSummaryBytes};
}

// Number lists are ASCII, so characters are bytes: stop formatting once the limit is passed,
// and a list of millions of numbers costs no more than its first sixteen thousand characters.
class NumberList {
public:
    // Strictly greater on purpose: the list must run past the limit before formatting stops, so
    // that finish() sees an overlong text, cuts it and reports the truncation. Stopping exactly at
    // the limit would pass a partial list off as complete.
    bool full() const { return m_text.size() > kPreviewCharacters; }
    void add(std::string_view number) {
        // The backslash is DICOM's separator between values: 1, 2 and 3 become 1\2\3. m_any tells
        // the first number from the rest.
        if (m_any)
            m_text.push_back('\\');
        m_text.append(number);
        m_any = true;
    }
    DisplayText finish() && { return limitPreviewValue(std::move(m_text)); }

private:
    std::string m_text;
    bool m_any = false;
};

// The shortest decimal that reads back to the same value, laid out as C's %g lays it out:
// exponent form (at least two exponent digits) below 1e-4 and from 1e6 on.
template <class Float> std::string shortestG(Float value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buffer{};
    // Without a precision argument to_chars yields the shortest digits that read back to the same
    // Float, so a float must not be widened to double first: 0.1f would then show many more
    // digits.
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::scientific);
    if (ec != std::errc())
        return "nan";
    const std::string_view sci(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    // sci is "[-]d[.ddd]e[+-]XX"
    const std::size_t e = sci.find('e');
    int exponent = 0;
    // from_chars takes a minus sign but no plus sign, so a plus is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    if (exponent < -4 || exponent >= 6)
        return std::string(sci);
    const bool negative = sci[0] == '-';
    // The digits without sign and point; the exponent then decides where the point goes back in.
    std::string digits;
    for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.')
            digits.push_back(c);
    }
    std::string out = negative ? "-" : "";
    // 2.5e-04 has digits 25 and exponent -4: "0." is followed by three zeros and the digits,
    // giving 0.00025.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        // The number of digits before the point. 1.5e+03 needs four and has two, so two zeros are
        // added: 1500. 1.2345e+03 has five, so the point goes after the fourth: 1234.5.
        const auto intDigits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= intDigits) {
            out += digits;
            out.append(intDigits - digits.size(), '0');
        } else {
            out += digits.substr(0, intDigits);
            out += '.';
            out += digits.substr(intDigits);
        }
    }
    return out;
}

// ---- Values as the parser types them -----------------------------------------------------------

enum class ValueKind { text, bytes, integers, floats, sequence, pixel, other };

// size divides the value length in tagDisplayValue, so a shape of kind integers or floats must
// carry a size that is not zero. The sign flag is read for integers alone.
struct ValueShape {
    ValueKind kind = ValueKind::other;
    std::size_t size = 0; // bytes per number
    bool isSigned = false;
};

// The parser's type for an element decides its display; the numbers themselves are read from
// our own buffer, which holds the same bytes (the two walks agree on every boundary).
ValueShape shapeOfParsed(DcmObject* object) {
    if (dynamic_cast<DcmSequenceOfItems*>(object) != nullptr)
        return {ValueKind::sequence};
    // Must come before the test for DcmOtherByteOtherWord, from which DCMTK derives its pixel data
    // class; otherwise pixel data would be typed as plain bytes.
    if (object->ident() == EVR_PixelData)
        return {ValueKind::pixel};
    if (dynamic_cast<DcmByteString*>(object) != nullptr)
        return {ValueKind::text};
    if (dynamic_cast<DcmOtherByteOtherWord*>(object) != nullptr)
        return {ValueKind::bytes};
    if (dynamic_cast<DcmUnsignedShort*>(object) != nullptr)
        return {ValueKind::integers, 2, false};
    if (dynamic_cast<DcmSignedShort*>(object) != nullptr)
        return {ValueKind::integers, 2, true};
    if (dynamic_cast<DcmUnsignedLong*>(object) != nullptr) // OL too
        return {ValueKind::integers, 4, false};
    if (dynamic_cast<DcmSignedLong*>(object) != nullptr)
        return {ValueKind::integers, 4, true};
    if (dynamic_cast<DcmUnsigned64bitVeryLong*>(object) != nullptr) // OV too
        return {ValueKind::integers, 8, false};
    if (dynamic_cast<DcmSigned64bitVeryLong*>(object) != nullptr)
        return {ValueKind::integers, 8, true};
    if (dynamic_cast<DcmFloatingPointSingle*>(object) != nullptr) // OF too
        return {ValueKind::floats, 4, true};
    if (dynamic_cast<DcmFloatingPointDouble*>(object) != nullptr) // OD too
        return {ValueKind::floats, 8, true};
    // AT ends here as well; appendOne recognises it by its VR and formats it there.
    return {ValueKind::other};
}

// The same typing from the VR alone, for a repeated element that the parser keeps only once.
ValueShape shapeOfVR(std::string_view vr) {
    if (textVR(vr))
        return {ValueKind::text};
    if (vr == "OB" || vr == "OW" || vr == "UN")
        return {ValueKind::bytes};
    if (vr == "US")
        return {ValueKind::integers, 2, false};
    if (vr == "SS")
        return {ValueKind::integers, 2, true};
    if (vr == "UL" || vr == "OL")
        return {ValueKind::integers, 4, false};
    if (vr == "SL")
        return {ValueKind::integers, 4, true};
    if (vr == "UV" || vr == "OV")
        return {ValueKind::integers, 8, false};
    if (vr == "SV")
        return {ValueKind::integers, 8, true};
    if (vr == "FL" || vr == "OF")
        return {ValueKind::floats, 4, true};
    if (vr == "FD" || vr == "OD")
        return {ValueKind::floats, 8, true};
    return {ValueKind::other};
}

// The caller guarantees that size bytes are present at the offset. The cast reinterprets the same
// bits: the 16-bit pattern FFFF reads as 65535 unsigned and as -1 signed. Any size other than 2 or
// 4 is read as 8 bytes.
std::string numberAt(ByteView value, std::size_t at, std::size_t size, bool isSigned) {
    switch (size) {
    case 2: {
        const std::uint16_t u = loadU16(value, at);
        return isSigned ? std::to_string(static_cast<std::int16_t>(u)) : std::to_string(u);
    }
    case 4: {
        const std::uint32_t u = loadU32(value, at);
        return isSigned ? std::to_string(static_cast<std::int32_t>(u)) : std::to_string(u);
    }
    default: {
        const std::uint64_t u = loadU64(value, at);
        return isSigned ? std::to_string(static_cast<std::int64_t>(u)) : std::to_string(u);
    }
    }
}

std::string floatAt(ByteView value, std::size_t at, std::size_t size) {
    if (size == 4) {
        const std::uint32_t bits = loadU32(value, at);
        float f = 0;
        // Copies the bit pattern; a pointer cast would break C++'s aliasing rules.
        std::memcpy(&f, &bits, sizeof f);
        return shortestG(f);
    }
    const std::uint64_t bits = loadU64(value, at);
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    return shortestG(d);
}

// Element of a dataset as displayed: what the parser typed, with the bytes from our own walk.
struct Shown {
    Tag tag = 0;
    std::string vr;
    ValueShape shape;
    ByteView value;
    // The length as the element's header states it, which can be kUndefinedLength; value.size() is
    // the count of bytes our walk found.
    std::uint32_t lengthField = 0;
};

DisplayText tagDisplayValue(const Shown& e) {
    if (e.tag == kPixelDataTag || e.tag == kFloatPixelDataTag || e.tag == kDoublePixelDataTag)
        return {pixelDataText(e.lengthField), false};
    switch (e.shape.kind) {
    // appendOne sends text VRs to inspectDecodedTextValue, so this case is met when the parser
    // typed the element as text although the row's VR is not a text VR. No character set is
    // applied here: the bytes are either valid UTF-8 or shown as hex.
    case ValueKind::text: {
        const std::string_view text = trimTrailingBlanksAndNuls(asText(e.value));
        if (validUtf8(text))
            return limitPreviewValue(std::string(text));
        return {"非 UTF-8 文本 · " + std::to_string(text.size()) + " 字节 · " +
                    hexOfFirstBytes(asBytes(text)),
                text.size() > kSummaryBytes};
    }
    case ValueKind::bytes:
        return byteStringSummary(e.value);
    case ValueKind::integers:
    case ValueKind::floats: {
        const std::size_t size = e.shape.size;
        // Three bytes under US, for example, cannot be split into 2-byte numbers; leaving the
        // switch shows the VR and the length. An empty value passes this test and gives an empty
        // text.
        if (e.value.size() % size != 0)
            break; // not a whole number of values: shown by size only
        NumberList list;
        for (std::size_t at = 0; at < e.value.size() && !list.full(); at += size) {
            list.add(e.shape.kind == ValueKind::integers
                         ? numberAt(e.value, at, size, e.shape.isSigned)
                         : floatAt(e.value, at, size));
        }
        return std::move(list).finish();
    }
    case ValueKind::pixel:
        return {pixelDataText(e.lengthField), false};
    case ValueKind::sequence:
    case ValueKind::other:
        break;
    }
    return {opaqueText(e.vr, e.lengthField), false};
}

// ---- The two walks, side by side ---------------------------------------------------------------

using ParsedList = std::vector<DcmObject*>;

// The list borrows the parser's objects, so it is valid only while the parsed file lives. A null
// item gives an empty list.
ParsedList parsedElements(DcmItem* item) {
    ParsedList out;
    if (item == nullptr)
        return out;
    for (DcmObject* o = item->nextInContainer(nullptr); o != nullptr; o = item->nextInContainer(o))
        out.push_back(o);
    return out;
}

Tag tagOf(const DcmObject* object) {
    const DcmTag& tag = object->getTag();
    return (static_cast<Tag>(tag.getGTag()) << 16) | tag.getETag();
}

// The reading mode of each element of a dataset, as our own walk read it: inside items the
// dataset's mode throughout; at the top level explicit VR until a (0002,0010) names the implicit
// syntax, and explicit VR for group 0002 whatever the syntax.

// Repeating overlay data (60xx,3000) of the even groups 6000 to 601E.
bool overlayData(Tag tag) {
    const std::uint16_t group = groupOf(tag);
    // Group 6002 qualifies; 6001 is odd and 6020 lies beyond the range, so neither does.
    return elementOf(tag) == 0x3000 && group >= 0x6000 && group <= 0x601E && group % 2 == 0;
}

// What the elements of a dataset need to know from their siblings or from the enclosing dataset.
// pixelRepresentation is 0 for unsigned and 1 for signed; none means the sign is unknown.
struct DatasetScope {
    std::string charset;
    std::optional<int> pixelRepresentation;
};

// Holds a reference to the preview it fills, so the preview must outlive it. After an error the
// rows added so far remain there, and the caller has to drop the whole preview.
class RowBuilder {
public:
    explicit RowBuilder(TagPreview& preview) : m_preview(preview) {}

    // parsed is null for a dataset that only our own walk holds (inside a repeated element
    // whose first occurrence is the one the parser kept).
    Status appendTagRows(const ParsedList* parsed, std::span<const element> raw, bool implicit,
                         bool topLevel, int depth, const DatasetScope& inherited,
                         const std::string& parentPath);

private:
    Status appendOne(const element& e, DcmObject* parsed, bool rawOnly, bool readImplicit,
                     bool contentsMode, int depth, const DatasetScope& scope,
                     const std::string& parentPath);

    TagPreview& m_preview;
};

// The parser's element for each of our elements, found by tag: the parser orders each dataset
// by tag and keeps only the first of a repeated tag, while our walk keeps the file's order and
// every occurrence. A later occurrence of a tag is marked as ours alone.
struct Pairing {
    std::vector<DcmObject*> parsed; // per raw element; null for a later occurrence
};

// For file order A, B, A the parser holds A and B: two distinct tags on both sides, and the result
// is A's object, B's object, null. The null makes the caller read the second A from our own bytes.
Result<Pairing> pairElements(const ParsedList& parsed, std::span<const element> raw) {
    std::vector<std::pair<Tag, DcmObject*>> byTag;
    byTag.reserve(parsed.size());
    for (DcmObject* o : parsed) {
        if (o == nullptr)
            return Error{"DICOM 文件包含无效标签"};
        byTag.emplace_back(tagOf(o), o);
    }
    std::stable_sort(byTag.begin(), byTag.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<Tag> rawTags;
    rawTags.reserve(raw.size());
    for (const element& e : raw)
        rawTags.push_back(e.tag);
    std::sort(rawTags.begin(), rawTags.end());
    const auto distinct =
        static_cast<std::size_t>(std::unique(rawTags.begin(), rawTags.end()) - rawTags.begin());
    // Equal counts here, together with every raw tag being found below, prove that both sides hold
    // the same set of tags and that the parser's list has no duplicates. Neither test is enough
    // alone.
    if (distinct != byTag.size())
        return Error{"原始标签与解析结果不一致，停止预览"};

    Pairing out;
    out.parsed.reserve(raw.size());
    std::vector<bool> used(byTag.size(), false);
    for (const element& e : raw) {
        const auto it =
            std::lower_bound(byTag.begin(), byTag.end(), e.tag,
                             [](const auto& entry, Tag tag) { return entry.first < tag; });
        if (it == byTag.end() || it->first != e.tag)
            return Error{"原始标签顺序与解析结果不一致，停止预览"};
        const auto index = static_cast<std::size_t>(it - byTag.begin());
        // The first occurrence in file order takes the parser's object, because that is the one
        // the parser kept.
        out.parsed.push_back(used[index] ? nullptr : it->second);
        used[index] = true;
    }
    return out;
}

// Scans the whole dataset before its first row is built, so an element may depend on one that
// comes later in the file. The first occurrence of each tag counts, matching the one the parser
// keeps; a dataset that lacks the tag keeps the inherited setting.
DatasetScope scopeOf(std::span<const element> raw, const DatasetScope& inherited) {
    DatasetScope scope = inherited;
    bool sawCharset = false;
    bool sawPixelRepresentation = false;
    for (const element& e : raw) {
        if (e.tag == kSpecificCharacterSetTag && !sawCharset) {
            scope.charset = std::string(trimTrailingBlanksAndNuls(asText(e.value)));
            sawCharset = true;
        } else if (e.tag == kPixelRepresentationTag && !sawPixelRepresentation) {
            // A present but unusable value, such as a wrong size or the number 2, hides the
            // inherited one and leaves the sign unknown rather than applying the outer dataset's
            // sign.
            scope.pixelRepresentation.reset();
            if (e.value.size() == 2 && loadU16(e.value, 0) <= 1)
                scope.pixelRepresentation = loadU16(e.value, 0);
            sawPixelRepresentation = true;
        }
    }
    return scope;
}

Status RowBuilder::appendTagRows(const ParsedList* parsed, std::span<const element> raw,
                                 bool implicit, bool topLevel, int depth,
                                 const DatasetScope& inherited, const std::string& parentPath) {
    // Bounds the mutual recursion with appendOne, and with it the stack.
    if (depth > kMaxDepth)
        return Error{"标签序列嵌套过深，无法预览"};
    Pairing pairing;
    if (parsed != nullptr) {
        TW_TRY_ASSIGN(pairing, pairElements(*parsed, raw));
    } else {
        // With no parser dataset every element is marked as ours alone, and this carries on to all
        // sequences nested inside it.
        pairing.parsed.assign(raw.size(), nullptr);
    }
    const DatasetScope scope = scopeOf(raw, inherited);
    ReadingMode mode(implicit, topLevel);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        TW_TRY(appendOne(raw[i], pairing.parsed[i], pairing.parsed[i] == nullptr,
                         mode.headerImplicit(raw[i]), mode.inForce(), depth, scope, parentPath));
        // Must follow the element's own row: what an element changes about the reading mode
        // applies to those after it, not to its own header.
        mode.after(raw[i]);
    }
    return {};
}

Status RowBuilder::appendOne(const element& e, DcmObject* parsed, bool rawOnly, bool readImplicit,
                             bool contentsMode, int depth, const DatasetScope& scope,
                             const std::string& parentPath) {
    // Rows is shared by all depths, so the limit covers the whole file, nested elements included.
    if (m_preview.Rows.size() >= kMaxPreviewRows)
        return Error{"标签数量超过快速预览范围"};

    // The header is read again because the element's value alone does not tell whether its length
    // was defined or undefined. readImplicit must be the mode of this very header, or its length
    // would be read from the wrong bytes.
    TW_TRY_ASSIGN(const ElementHeader h, header(e.raw, 0, readImplicit));
    const bool undefinedLength = h.length == kUndefinedLength;

    TagValue row;
    row.Tag = tagText(e.tag);
    row.Path = parentPath + row.Tag;
    const TagInfo info = tagInfo(e.tag);
    row.Keyword = info.keyword;
    // The VR as the parser reads it: the file's letters in explicit VR (none when they are not
    // letters), the dictionary's in implicit VR, where pixel and overlay data read as OW.
    if (readImplicit) {
        row.VR = (e.tag == kPixelDataTag || overlayData(e.tag)) ? std::string("OW") : e.vr;
    } else {
        const bool letters = e.vr.size() == 2 && std::all_of(e.vr.begin(), e.vr.end(), [](char c) {
                                 return c >= 'A' && c <= 'Z';
                             });
        row.VR = letters ? e.vr : info.vr;
    }
    row.Depth = depth;

    ValueShape shape;
    if (rawOnly) {
        // Decided by the file's own VR. UN with an undefined length counts as a sequence too,
        // since DICOM allows that form for a sequence whose VR the writer did not know.
        shape = (e.vr == "SQ" || (e.vr == "UN" && undefinedLength))
                    ? ValueShape{ValueKind::sequence}
                    : shapeOfVR(row.VR);
    } else {
        shape = shapeOfParsed(parsed);
        // Both walks must see the same value: a defined length that differs is a disagreement
        // about where the element ends (the parser rounds an odd length up once it reads it).
        if (!undefinedLength && shape.kind != ValueKind::sequence) {
            const Uint32 length = parsed->getLengthField();
            // A header length of 5 agrees with a parser length of 5 or 6; 7 is an error, and so is
            // 7 for a header length of 6.
            if (length != h.length && !(h.length % 2 == 1 && length == h.length + 1))
                return Error{"原始标签与解析结果不一致，停止预览"};
        }
    }

    if (shape.kind == ValueKind::sequence) {
        // The items may be encoded differently from the sequence's own header, so their mode is
        // worked out from the mode in force and the VR, and then used for every level below.
        const bool itemsImplicit = contentsImplicit(contentsMode, e.vr);
        TW_TRY_ASSIGN(const auto items, inspectSequenceItems(e.value, itemsImplicit, depth + 1));
        std::vector<DcmItem*> parsedItems;
        if (!rawOnly) {
            // The cast holds because shapeOfParsed reports a sequence only after a dynamic_cast to
            // this class has succeeded.
            auto* sequence = static_cast<DcmSequenceOfItems*>(parsed);
            if (sequence->card() != items.size())
                return Error{"原始序列项与解析结果不一致"};
            DcmObject* item = nullptr;
            // Every item is checked before the sequence's row is added; a null or an object that
            // is not a dataset ends the preview.
            for (std::size_t j = 0; j < items.size(); ++j) {
                item = sequence->nextInContainer(item);
                auto* asItem = dynamic_cast<DcmItem*>(item);
                if (asItem == nullptr)
                    return Error{"DICOM 文件包含无效序列项"};
                parsedItems.push_back(asItem);
            }
        }
        row.Value = "Sequence · " + std::to_string(items.size()) + " 项";
        // Copied because the row is moved away on the next line. A reference into Rows would not
        // do either, since the recursion appends to that vector and may relocate it.
        const std::string path = row.Path;
        // Added before its items, which puts the parent row ahead of its children.
        m_preview.Rows.push_back(std::move(row));
        for (std::size_t j = 0; j < items.size(); ++j) {
            // Items count from 1: the second item of 00081140 gives the prefix 00081140[2]/, to
            // which each element in it adds its own tag.
            const std::string itemPath = path + "[" + std::to_string(j + 1) + "]/";
            if (rawOnly) {
                TW_TRY(appendTagRows(nullptr, items[j], itemsImplicit, false, depth + 1, scope,
                                     itemPath));
            } else {
                const ParsedList itemElements = parsedElements(parsedItems[j]);
                TW_TRY(appendTagRows(&itemElements, items[j], itemsImplicit, false, depth + 1,
                                     scope, itemPath));
            }
        }
        return {};
    }

    DisplayText shown;
    if (e.tag == kPixelDataTag) {
        // Uses the bytes found by our walk, because the header of encapsulated pixel data has an
        // undefined length, which is no byte count.
        shown = {pixelDataText(e.value.size()), false};
    } else if (!textVR(row.VR)) {
        if (row.VR == "AT") {
            if (e.value.size() % 4 != 0)
                return Error{"AT 标签值长度无效"};
            NumberList list;
            // Each value is a group and an element number of two bytes each, hence steps of four;
            // one prints as (0028,0010).
            for (std::size_t at = 0; at < e.value.size() && !list.full(); at += 4) {
                std::array<char, 16> text{};
                std::snprintf(text.data(), text.size(), "(%04X,%04X)", loadU16(e.value, at),
                              loadU16(e.value, at + 2));
                list.add(text.data());
            }
            shown = std::move(list).finish();
        } else if (readImplicit && ambiguousSignedVR(e.tag)) {
            if (e.value.size() % 2 != 0)
                return Error{"US/SS 标签值长度无效"};
            // Without a known sign a number could be wrong, so the bytes are shown as hex instead.
            if (!scope.pixelRepresentation) {
                shown = rawTextFallback(e.value, "无法确定数值符号");
            } else {
                const bool isSigned = *scope.pixelRepresentation == 1;
                row.VR = isSigned ? "SS" : "US";
                NumberList list;
                for (std::size_t at = 0; at < e.value.size() && !list.full(); at += 2) {
                    // A LUT Descriptor's first and third values are counts and stay unsigned.
                    const bool signedHere = isSigned && (e.tag != kLutDescriptorTag || at == 2);
                    list.add(numberAt(e.value, at, 2, signedHere));
                }
                shown = std::move(list).finish();
            }
        } else {
            shown = tagDisplayValue(Shown{e.tag, row.VR, shape, e.value, h.length});
        }
    } else {
        InspectedText text = inspectDecodedTextValue(e.value, row.VR, scope.charset);
        shown = {std::move(text.text), text.truncated};
    }
    row.Value = std::move(shown.text);
    row.Truncated = shown.truncated;
    m_preview.Rows.push_back(std::move(row));
    return {};
}

Result<TagPreview> inspectChecked(ByteView file, const std::filesystem::path& absolutePath) {
    // The letters follow a preamble of 128 bytes. The size is tested first, so a short file is
    // rejected before it is indexed.
    if (file.size() < kPrefixLength || file[128] != 'D' || file[129] != 'I' || file[130] != 'C' ||
        file[131] != 'M')
        return Error{"DICOM 文件缺少标准 DICM 文件头"};
    // Our walk and the two checks after it come before the parser, so that a file they refuse
    // never reaches it.
    TW_TRY_ASSIGN(const RawElements raw,
                  inspectRawElements(file.subspan(kPrefixLength), false, true, 0));
    TW_TRY(preflightElements(raw.elements, raw.implicit));
    TW_TRY_ASSIGN(const std::int64_t elementCount, boundParserWork(raw.elements, raw.implicit));

    ParseOptions options;
    // The pixel row needs a byte count alone, and that comes from our own walk.
    options.skipPixelData = true;
    options.tolerateUnknownCharset = true;
    auto parsed = parseWithPlatform(file, options);
    if (!parsed)
        return Error{"DICOM 文件的标签解析失败"};
    DcmFileFormat& format = **parsed;

    // The parser splits the top level into the file meta group and the dataset; ours is one list.
    ParsedList top = parsedElements(format.getMetaInfo());
    const ParsedList dataset = parsedElements(format.getDataset());
    // The order of the joined list does not matter, since pairElements sorts it by tag.
    top.insert(top.end(), dataset.begin(), dataset.end());

    TagPreview preview;
    preview.Path = absolutePath.string();
    preview.FileName = absolutePath.filename().string();
    preview.Rows.reserve(static_cast<std::size_t>(elementCount));
    RowBuilder builder(preview);
    // The top level starts at depth 0 with no character set, an unknown pixel sign and an empty
    // path prefix.
    TW_TRY(builder.appendTagRows(&top, raw.elements, raw.implicit, true, 0, DatasetScope{}, ""));
    return preview;
}

constexpr std::string_view kInspectionFault = "无法解析 DICOM 文件的标签；文件未被修改";

// True for an empty text as well, so one test refuses both an empty path and one made of blanks.
bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

} // namespace

// Cuts between characters, never inside one, so the result stays valid UTF-8 if the input was. The
// marker comes on top of the limit, so a cut text is longer than the limit itself.
DisplayText limitPreviewValue(std::string text) {
    const std::size_t cut = utf8PrefixLength(text, kPreviewCharacters);
    if (cut == text.size())
        return {std::move(text), false};
    text.resize(cut);
    text += kCutMarker;
    return {std::move(text), true};
}

// The label says why the value could not be read; size and leading bytes let the user still
// recognise it. The flag is set under the same condition as the ellipsis.
DisplayText rawTextFallback(ByteView value, std::string_view label) {
    std::string text = std::string(label) + " · " + std::to_string(value.size()) + " 字节 · " +
                       hexOfFirstBytes(value);
    if (value.size() > kSummaryBytes)
        text += "…";
    return {std::move(text), value.size() > kSummaryBytes};
}

InspectedText inspectDecodedTextValue(ByteView value, std::string_view vr,
                                      std::string_view charset) {
    std::string_view trimmed = asText(value);
    // UI values may be padded with NUL, other text with blanks. The length 2 is spelled out
    // because a plain C string would end at the NUL. Leading blanks are kept.
    const std::string_view padding = vr == "UI" ? std::string_view(" \0", 2) : " ";
    const std::size_t last = trimmed.find_last_not_of(padding);
    // A value that is empty or nothing but padding finds no last character and becomes an empty
    // text.
    trimmed = last == std::string_view::npos ? std::string_view{} : trimmed.substr(0, last + 1);

    // The file's character set governs only certain VRs; the rest are read as ASCII, and bytes
    // outside it lead to the labelled fallback.
    const TextCharset decoding = charsetVR(vr) ? textCharsetFor(charset) : TextCharset::ascii;
    DecodedText decoded = decodeText(asBytes(trimmed), decoding, kPreviewCharacters);
    std::string_view label;
    switch (decoded.status) {
    case DecodeStatus::decoded: {
        // The decoder stops at the limit itself, so the marker is added here rather than by
        // limitPreviewValue. The last member is true for decoded text and false for the fallback.
        InspectedText out{std::move(decoded.text), decoded.more, true};
        if (decoded.more)
            out.text += kCutMarker;
        return out;
    }
    case DecodeStatus::nonAscii:
        label = "非 ASCII 原始文本";
        break;
    case DecodeStatus::invalidUtf8:
        label = "无效 UTF-8 原始文本";
        break;
    case DecodeStatus::undecodable:
        label = "无法解码的原始文本";
        break;
    case DecodeStatus::lossy:
        label = "无法无损解码的原始文本";
        break;
    case DecodeStatus::unsupported:
        label = "未支持字符集的原始文本";
        break;
    }
    // Gets the untrimmed value, so the size shown is the stored one, padding included.
    DisplayText fallback = rawTextFallback(value, label);
    return {std::move(fallback.text), fallback.truncated, false};
}

bool ambiguousSignedVR(Tag tag) {
    const auto entry = lookupTag(tag);
    if (!entry)
        return false;
    bool us = false;
    bool ss = false;
    // Steps of six skip two letters and " or ": "US or SS or OW" is read at 0, 6 and 12. Both US
    // and SS must occur, so "US or OW" is not ambiguous, nor is a tag the dictionary lacks.
    for (std::size_t at = 0; at + 2 <= entry->vrs.size(); at += 6) { // "US or SS or ..."
        us = us || entry->vrs.substr(at, 2) == "US";
        ss = ss || entry->vrs.substr(at, 2) == "SS";
    }
    return us && ss;
}

// For bytes already in memory: the path is not opened, it only fills the preview's Path and
// FileName. The rows own their texts, so the buffer may go once this returns.
Result<TagPreview> inspectBytes(ByteView file, const std::filesystem::path& absolutePath) {
    try {
        return inspectChecked(file, absolutePath);
    } catch (...) {
        // Whatever was thrown, running out of memory included, becomes the one general sentence;
        // specific errors are returned as values and pass through unchanged.
        return Error{std::string(kInspectionFault)};
    }
}

Result<TagPreview> inspectFile(const std::filesystem::path& path) {
    try {
        if (blank(path.string()))
            return Error{"DICOM 文件路径无效"};
        // The error-code form reports a failure to resolve the path here, as a path error, instead
        // of throwing into the general handler below.
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        if (ec || absolute.empty())
            return Error{"DICOM 文件路径无效"};

        const WholeFile file = readWholeFile(absolute);
        // Each kind of read failure gets its own sentence, since the user can act on them
        // differently; bytes is used only when there is none.
        if (file.failure) {
            switch (*file.failure) {
            case WholeFile::Failure::open:
                return Error{"无法读取 DICOM 文件，请确认文件仍存在且可访问，并使用受支持的 DICOM "
                             "格式"};
            case WholeFile::Failure::sizeOrKind:
                return Error{"DICOM 文件不可读取或超过 512 MiB 预览限制"};
            case WholeFile::Failure::read:
                return Error{"无法完整读取 DICOM 文件"};
            }
        }
        // The parser's deferred values point into this buffer, which outlives the parse here.
        return inspectChecked(ByteView(*file.bytes), absolute);
    } catch (...) {
        return Error{std::string(kInspectionFault)};
    }
}

// The JSON library finds these two functions by argument type. The preview's Rows are converted
// through this one, element by element, so a member renamed here changes both outputs.
void to_json(nlohmann::json& json, const TagValue& row) {
    json = nlohmann::json{
        {"Path", row.Path},   {"Tag", row.Tag},     {"Keyword", row.Keyword},    {"VR", row.VR},
        {"Value", row.Value}, {"Depth", row.Depth}, {"Truncated", row.Truncated}};
}

void to_json(nlohmann::json& json, const TagPreview& preview) {
    json = nlohmann::json{
        {"Path", preview.Path}, {"FileName", preview.FileName}, {"Rows", preview.Rows}};
}

} // namespace tagwright::dicomcore
