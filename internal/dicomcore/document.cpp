#include "document.hpp"

#include "dicomcore/text.hpp"
#include "dictionary.hpp"
#include "filesystem.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tagwright::dicomcore {
namespace {

// A VR's two letters as one number, so that a VR is classified by one switch: every element
// read asks what its VR is, and comparing it with each name of a list in turn cost a scan a
// sixth of its time. Anything but two characters is 0, which no list below holds.
constexpr std::uint16_t vrCode(std::string_view vr) {
    return vr.size() == 2 ? static_cast<std::uint16_t>(static_cast<unsigned char>(vr[0]) << 8 |
                                                       static_cast<unsigned char>(vr[1]))
                          : 0;
}

constexpr std::uint16_t operator""_vr(const char* letters, std::size_t size) {
    return vrCode(std::string_view(letters, size));
}

} // namespace

std::string tagText(Tag tag) {
    std::array<char, 9> text{};
    std::snprintf(text.data(), text.size(), "%08X", tag);
    return std::string(text.data(), 8);
}

Result<Tag> parseTag(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c != '(' && c != ')' && c != ',' && c != ' ')
            digits.push_back(c);
    }
    if (digits.size() != 8)
        return Error{"标签格式必须为 8 位十六进制"};
    Tag tag = 0;
    for (char c : digits) {
        const int d = hexDigitValue(c);
        if (d < 0)
            return Error{"标签格式必须为 8 位十六进制"};
        tag = (tag << 4) | static_cast<Tag>(d);
    }
    return tag;
}

TagInfo tagInfo(Tag tag) {
    const auto entry = lookupTag(tag);
    if (!entry || entry->vrs.empty())
        return {"Unknown", "UN"};
    return {std::string(entry->keyword), std::string(entry->vrs.substr(0, 2))};
}

std::string tagVM(Tag tag) {
    const auto entry = lookupTag(tag);
    return entry ? std::string(entry->vm) : std::string("unknown");
}

bool textVR(std::string_view vr) {
    switch (vrCode(vr)) {
    case "AE"_vr:
    case "AS"_vr:
    case "CS"_vr:
    case "DA"_vr:
    case "DS"_vr:
    case "DT"_vr:
    case "IS"_vr:
    case "LO"_vr:
    case "LT"_vr:
    case "PN"_vr:
    case "SH"_vr:
    case "ST"_vr:
    case "TM"_vr:
    case "UC"_vr:
    case "UI"_vr:
    case "UR"_vr:
    case "UT"_vr:
        return true;
    default:
        return false;
    }
}

bool longVR(std::string_view vr) {
    switch (vrCode(vr)) {
    case "OB"_vr:
    case "OD"_vr:
    case "OF"_vr:
    case "OL"_vr:
    case "OV"_vr:
    case "OW"_vr:
    case "SQ"_vr:
    case "UC"_vr:
    case "UR"_vr:
    case "UT"_vr:
    case "UN"_vr:
    case "SV"_vr:
    case "UV"_vr:
        return true;
    default:
        return false;
    }
}

bool charsetVR(std::string_view vr) {
    switch (vrCode(vr)) {
    case "LO"_vr:
    case "LT"_vr:
    case "PN"_vr:
    case "SH"_vr:
    case "ST"_vr:
    case "UC"_vr:
    case "UT"_vr:
        return true;
    default:
        return false;
    }
}

Result<ElementHeader> header(ByteView buffer, std::size_t offset, bool implicit) {
    if (!fits(buffer.size(), offset, 8))
        return Error{"DICOM 元素头被截断"};
    const std::uint16_t group = loadU16(buffer, offset);
    const std::uint16_t number = loadU16(buffer, offset + 2);
    const Tag tag = (static_cast<Tag>(group) << 16) | number;
    if (implicit || group == 0xFFFE)
        return ElementHeader{tagInfo(tag).vr, offset + 8, loadU32(buffer, offset + 4)};

    std::string vr(reinterpret_cast<const char*>(buffer.data() + offset + 4), 2);
    if (!longVR(vr))
        return ElementHeader{std::move(vr), offset + 8, loadU16(buffer, offset + 6)};
    if (!fits(buffer.size(), offset, 12))
        return Error{"DICOM 元素头被截断"};
    return ElementHeader{std::move(vr), offset + 12, loadU32(buffer, offset + 8)};
}

Result<std::size_t> skipUndefined(ByteView buffer, std::size_t offset, bool implicit, Tag delimiter,
                                  int depth) {
    if (depth > 64)
        return Error{"DICOM 序列嵌套过深"};
    const Tag other =
        delimiter == kSequenceDelimitationTag ? kItemDelimitationTag : kSequenceDelimitationTag;
    std::size_t p = offset;
    for (;;) {
        if (p >= buffer.size())
            return Error{"DICOM 缺少序列结束符"};
        if (buffer.size() - p < 8)
            return Error{"DICOM 序列被截断"};
        TW_TRY_ASSIGN(const ElementHeader h, header(buffer, p, implicit));
        const Tag tag = tagAt(buffer, p);
        if (tag == delimiter) {
            if (h.length != 0)
                return Error{"DICOM 分隔符长度错误"};
            return p + 8;
        }
        if (tag == other)
            return Error{"DICOM 序列分隔符不匹配"};
        if (h.length == kUndefinedLength) {
            const bool isItem = tag == kItemTag;
            TW_TRY_ASSIGN(p, skipUndefined(buffer, h.valueOffset,
                                           isItem ? implicit : contentsImplicit(implicit, h.vr),
                                           isItem ? kItemDelimitationTag : kSequenceDelimitationTag,
                                           depth + 1));
            continue;
        }
        if (!fits(buffer.size(), h.valueOffset, h.length))
            return Error{"DICOM 序列长度错误"};
        p = h.valueOffset + h.length;
    }
}

Result<FileBytes> encodeElement(Tag tag, std::string_view vr, ByteView value, bool implicit) {
    const std::size_t padded = value.size() + value.size() % 2;
    const bool shortForm = !implicit && !longVR(vr);
    if (shortForm && padded > 0xFFFE)
        return Error{"标签值过长"};
    // A length of 0xFFFFFFFF means "undefined" and anything larger would be cut to 32 bits:
    // either way the file would be corrupt, so such a value cannot be encoded at all.
    if (padded >= kUndefinedLength)
        return Error{"标签值过长"};

    FileBytes out;
    out.reserve(12 + padded);
    appendU16(out, groupOf(tag));
    appendU16(out, elementOf(tag));
    if (implicit) {
        appendU32(out, static_cast<std::uint32_t>(padded));
    } else {
        out.push_back(vr.size() > 0 ? static_cast<std::uint8_t>(vr[0]) : ' ');
        out.push_back(vr.size() > 1 ? static_cast<std::uint8_t>(vr[1]) : ' ');
        if (shortForm) {
            appendU16(out, static_cast<std::uint16_t>(padded));
        } else {
            appendU16(out, 0);
            appendU32(out, static_cast<std::uint32_t>(padded));
        }
    }
    out.insert(out.end(), value.begin(), value.end());
    if (padded != value.size())
        out.push_back(vr == "UI" ? 0x00 : 0x20);
    return out;
}

std::string_view trimTrailingBlanksAndNuls(std::string_view text) {
    const auto end = text.find_last_not_of(std::string_view(" \0", 2));
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

const element* document::find(Tag tag) const {
    for (const element& e : elements) {
        if (e.tag == tag)
            return &e;
    }
    return nullptr;
}

element* document::find(Tag tag) {
    return const_cast<element*>(std::as_const(*this).find(tag));
}

std::string document::value(Tag tag) const {
    const element* e = find(tag);
    if (e == nullptr || !textVR(e->vr))
        return {};
    return std::string(trimTrailingBlanksAndNuls(asText(e->value)));
}

std::optional<ByteView> document::rawValue(Tag tag) const {
    const element* e = find(tag);
    if (e == nullptr)
        return std::nullopt;
    return e->value;
}

Result<std::uint16_t> document::unsignedShort(Tag tag) const {
    const element* e = find(tag);
    if (e == nullptr || e->value.size() != 2)
        return Error{"缺少有效的图像结构标签"};
    return loadU16(e->value, 0);
}

ByteView document::keep(FileBytes bytes) {
    return ByteView(m_owned.emplace_back(std::move(bytes)));
}

Result<element> document::makeElement(Tag tag, std::string_view vr, std::string_view value) {
    TW_TRY_ASSIGN(FileBytes encoded, encodeElement(tag, vr, value, implicit));
    const std::size_t padded = value.size() + value.size() % 2;
    const std::size_t headerLength = encoded.size() - padded;
    const FileBytes& stored = m_owned.emplace_back(std::move(encoded));
    const ByteView raw(stored);
    return element{tag, std::string(vr), raw, raw.subspan(headerLength, value.size())};
}

} // namespace tagwright::dicomcore
