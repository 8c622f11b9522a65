/*
 * Trims a stored value, picks a decoding from its VR and character set, and returns the text if
 * that reading succeeds; both branches otherwise fall through to the tag list's summary.
 */
#include "value_text.hpp"

#include "charset.hpp"
#include "document.hpp"
#include "inspect.hpp"

#include <algorithm>
#include <limits>

namespace tagwright::dicomcore {
namespace {

constexpr char kEscape = 0x1B;

bool asciiWithoutEscape(std::string_view text) {
    // Where char is signed, byte 0xE9 is -23 and would pass as below 0x80 without the cast; empty
    // text passes.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != kEscape; });
}

} // namespace

std::string answerValueText(ByteView stored, std::string_view vr, std::string_view charset) {
    const std::string_view value = trimTrailingBlanksAndNuls(asText(stored));
    const TextCharset decoding = charsetVR(vr) ? textCharsetFor(charset) : TextCharset::ascii;
    if (decoding == TextCharset::unsupported) {
        if (asciiWithoutEscape(value))
            return std::string(value);
    } else {
        DecodedText decoded =
            decodeText(asBytes(value), decoding, std::numeric_limits<std::size_t>::max());
        if (decoded.status == DecodeStatus::decoded)
            return std::move(decoded.text);
    }
    // Takes the untrimmed `stored`, not `value`, so the summary matches the tag list's own.
    return inspectDecodedTextValue(stored, vr, charset).text;
}

} // namespace tagwright::dicomcore
