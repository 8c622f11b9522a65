// The element codec: every element is kept as the exact bytes it was read from, and only the
// elements that an edit touches are encoded anew.
#pragma once

#include "bytes.hpp"
#include "dicomcore/result.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright::dicomcore {

using Tag = std::uint32_t;

constexpr Tag kItemTag = 0xFFFEE000u;
constexpr Tag kItemDelimitationTag = 0xFFFEE00Du;
constexpr Tag kSequenceDelimitationTag = 0xFFFEE0DDu;
constexpr Tag kTransferSyntaxTag = 0x00020010u;
constexpr Tag kSpecificCharacterSetTag = 0x00080005u;
constexpr Tag kPixelDataTag = 0x7FE00010u;
constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFFu;
constexpr std::size_t kPrefixLength = 132;

constexpr std::uint16_t groupOf(Tag tag) {
    return static_cast<std::uint16_t>(tag >> 16);
}
constexpr std::uint16_t elementOf(Tag tag) {
    return static_cast<std::uint16_t>(tag & 0xFFFFu);
}
// The tag of the element header at `at`; its four bytes must be there.
inline Tag tagAt(ByteView b, std::size_t at) {
    return (static_cast<Tag>(loadU16(b, at)) << 16) | loadU16(b, at + 2);
}

std::string tagText(Tag tag);
Result<Tag> parseTag(std::string_view text);

struct TagInfo {
    std::string keyword;
    std::string vr;
};
TagInfo tagInfo(Tag tag);
std::string tagVM(Tag tag);

bool textVR(std::string_view vr);
bool longVR(std::string_view vr);
bool charsetVR(std::string_view vr);

struct element {
    Tag tag = 0;
    std::string vr;
    ByteView raw;   // header and value; an undefined-length value up to its closing delimiter
    ByteView value; // after the header up to the end of raw
};

struct ElementHeader {
    std::string vr;
    std::size_t valueOffset = 0;
    std::uint32_t length = 0; // kUndefinedLength for an undefined length
};

Result<ElementHeader> header(ByteView buffer, std::size_t offset, bool implicit);

// Offset just past the delimiter that closes the undefined-length value starting at offset.
Result<std::size_t> skipUndefined(ByteView buffer, std::size_t offset, bool implicit, Tag delimiter,
                                  int depth);

// The reading mode of an undefined-length value's contents: a UN value of undefined length is
// implicit VR whatever holds it.
constexpr bool contentsImplicit(bool implicit, std::string_view vr) {
    return implicit || vr == "UN";
}

Result<FileBytes> encodeElement(Tag tag, std::string_view vr, ByteView value, bool implicit);
inline Result<FileBytes> encodeElement(Tag tag, std::string_view vr, std::string_view value,
                                       bool implicit) {
    return encodeElement(tag, vr, asBytes(value), implicit);
}

// A document owns its file buffer and the bytes of every element encoded for it; element views
// point into those, so a document moves but never copies.
class document {
public:
    document() = default;
    document(document&&) = default;
    document& operator=(document&&) = default;
    document(const document&) = delete;
    document& operator=(const document&) = delete;

    SharedBytes buffer;
    FileBytes prefix;
    std::vector<element> elements;
    bool implicit = false;
    std::string syntax;
    std::string charset;

    std::string value(Tag tag) const;

    // The value bytes of the first top-level element with the tag; none when it is absent (an
    // element of length 0 is present, with no bytes).
    std::optional<ByteView> rawValue(Tag tag) const TW_LIFETIMEBOUND;
    // The value as one unsigned 16-bit little-endian number; it must be exactly 2 bytes long.
    Result<std::uint16_t> unsignedShort(Tag tag) const;

    // Finds the first top-level element with the tag.
    const element* find(Tag tag) const TW_LIFETIMEBOUND;
    element* find(Tag tag) TW_LIFETIMEBOUND;

    // Encodes value under the document's VR mode; the element's value is the unpadded text.
    Result<element> makeElement(Tag tag, std::string_view vr, std::string_view value);

    // Keeps bytes alive as long as the document, for element views made outside the buffer.
    ByteView keep(FileBytes bytes) TW_LIFETIMEBOUND;

private:
    std::deque<FileBytes> m_owned; // never std::vector: reallocation would move views' targets
};

// Text with trailing blanks and NULs removed, as value() reads it.
std::string_view trimTrailingBlanksAndNuls(std::string_view text);

} // namespace tagwright::dicomcore
