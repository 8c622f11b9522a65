// Text as the application handles it, without drawing it: UTF-8 characters, the search over
// shown texts (Unicode lowering and white space) and small text helpers.
#pragma once

#include "dicomcore/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright {

// ---- Characters ------------------------------------------------------------------------------

// Characters are read by the engine's decoder, and white space is the engine's table
// (dicomcore/text.hpp), so the application and the engine agree on both.

// One character read from the front of a UTF-8 text.
struct Utf8Char {
    char32_t code = 0;
    std::size_t length = 0; // bytes it takes; 0 only for an empty text
};
// The first character of `text`. A byte that starts no valid sequence (a stray continuation
// byte, a sequence cut short, an overlong form, a surrogate or a code beyond U+10FFFF) reads as
// U+FFFD and takes that one byte, so a text of any bytes reads through to its end.
Utf8Char decodeUtf8Char(std::string_view text);
// Every character of `text`, as `decodeUtf8Char` reads them.
std::u32string decodeUtf8(std::string_view text);
// Whether `c` continues a UTF-8 sequence (a byte no character starts at).
inline bool isUtf8Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The value of a hexadecimal digit, either case; -1 for any other character.
using dicomcore::hexDigitValue;
// Whether the texts are equal when ASCII letters are taken without their case.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// ---- Search ----------------------------------------------------------------------------------

// A text as searches compare it: its characters, lowered in every script that has case.
std::u32string searchableText(std::string_view text);
// A query as it is looked for: as `searchableText`, without the white space around it.
std::u32string searchQuery(std::string_view query);
// Whether the query, blanks around it ignored, is found in the fields joined by single blanks,
// letter case ignored in every script; a blank query is found everywhere.
bool matches(std::string_view query, const std::vector<std::string>& fields);

// ---- Small texts -----------------------------------------------------------------------------

// The text without the blanks around it (space, tab, line feed, vertical tab, form feed,
// carriage return); a view into `text`.
std::string_view trimBlanks(std::string_view text);
// The last element of a path, trailing separators aside: "/data/study/" gives "study".
std::string baseName(std::string_view path);
// "空值" for an empty text, else the text.
std::string shortValue(const std::string& text);
// As `shortValue`, without a copy, for lists that show many values: "空值" for an empty text, else
// a view of `text` itself (which must outlive it).
std::string_view shownValue(std::string_view text);
// "不存在" for an absent value, "空值" for an empty one, else the value.
std::string valueText(const std::optional<std::string>& value);
// A file size in kilobytes below one mebibyte, else in megabytes with one decimal.
std::string readableBytes(std::int64_t n);
// `format` (one "%lld") with `n`.
std::string formatted(const char* format, std::int64_t n);

} // namespace tagwright
