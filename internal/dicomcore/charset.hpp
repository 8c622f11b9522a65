// Text of element values in the character sets that can be shown without loss. Conversions go
// through glibc's iconv, which is strict: it fails on bytes that its table does not map, and a
// value counts as decoded only when encoding the text again gives back the very same bytes.
#pragma once

#include "bytes.hpp"
#include "dicomcore/text.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tagwright::dicomcore {

// Byte length of the first n code points of well-formed UTF-8 (the whole text when shorter).
std::size_t utf8PrefixLength(std::string_view text, std::size_t n);

enum class TextCharset { ascii, utf8, gb18030, gbk, latin1, unsupported };

// The decoding that a Specific Character Set's exact text (trailing blanks and NULs removed)
// selects; several values and every ISO 2022 form but IR 6 are unsupported.
TextCharset textCharsetFor(std::string_view specificCharacterSet);

enum class DecodeStatus {
    decoded,
    nonAscii,    // a byte of 0x80 or above where only ASCII is allowed
    invalidUtf8, // malformed UTF-8 under ISO_IR 192
    undecodable, // the converter refused the bytes
    lossy,       // the text does not encode back to the same bytes
    unsupported, // a character set that is never decoded
};

struct DecodedText {
    DecodeStatus status = DecodeStatus::unsupported;
    std::string text;  // UTF-8, at most keepCodePoints code points; empty unless decoded
    bool more = false; // the decoded text had more code points than were kept
};

// Decodes the whole value and checks all of it, but keeps only the first keepCodePoints code
// points of the text, so a huge value costs bounded memory.
DecodedText decodeText(ByteView bytes, TextCharset charset, std::size_t keepCodePoints);

} // namespace tagwright::dicomcore
