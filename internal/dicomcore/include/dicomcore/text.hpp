// The engine's text helpers that the application shares: UTF-8, Unicode lowering, trimming, hex
// digits, base names, and the JSON string writer of the files that other programs read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tagwright::dicomcore {

// One code point at `at`, advancing past it; none for a sequence that is not well-formed UTF-8,
// which then counts as one byte.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at);
void appendUtf8(std::string& out, char32_t code);
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view text);

// Lower case in the full Unicode sense (a search for "müller" finds "MÜLLER"); bytes that are not
// UTF-8 stay as they are.
std::string lowerText(std::string_view text);

// Text without leading and trailing white space (blanks, tabs, line breaks, form and line feeds).
std::string_view trimWhiteSpace(std::string_view text);

// Unicode white space (the characters of White_Space): besides the ASCII blanks also U+0085,
// the no-break spaces, the ideographic space U+3000 that Chinese input methods type, and the
// line and paragraph separators.
bool isUnicodeSpace(char32_t code);
// Text without leading and trailing Unicode white space, for what a user typed; bytes that are
// not UTF-8 are not white space.
std::string_view trimUnicodeSpace(std::string_view text);

// The value of a hexadecimal digit, either case; -1 for any other character.
int hexDigitValue(char c);

enum class HexDigits { lower, upper };
// Two hexadecimal digits per byte.
std::string hexText(std::span<const std::uint8_t> bytes, HexDigits digits);

// The part after the last "/" (the whole text when there is none).
std::string baseName(std::string_view path);
// Where the extension of a path text begins: at its last "." after the last "/" or "\"; npos
// when there is none.
std::size_t extensionStart(std::string_view path);

// Appends text as a JSON string for a file that other programs read: the standard escapes, "<",
// ">", "&", U+2028 and U+2029 as \u escapes, and U+FFFD in place of every byte that is not part
// of well-formed UTF-8 (a caller that must store the exact bytes checks validUtf8 first).
void appendJsonString(std::string& out, std::string_view text);

} // namespace tagwright::dicomcore
