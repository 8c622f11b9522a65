/*
 * Decodes and encodes UTF-8, lowers and trims text, and handles hex digits and path texts. The
 * Unicode-aware functions rest on decodeUtf8, which moves an index past one whole character or, on
 * malformed input, past a single byte, so a loop over it ends on any bytes. The trimming functions
 * return views into the caller's text, which must outlive them. The one thing kept between calls
 * is the locale in lowerText.
 */
#include "dicomcore/text.hpp"

#include <cctype>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace tagwright::dicomcore {

// ---- UTF-8 ---------------------------------------------------------------------------------

std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at) {
    // The index must be below text.size(): this first read is unchecked, so callers test for the
    // end themselves.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t width = 0;
    char32_t code = 0, smallest = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0)
        width = 2, code = lead & 0x1Fu, smallest = 0x80;
    else if ((lead & 0xF0) == 0xE0)
        width = 3, code = lead & 0x0Fu, smallest = 0x800;
    else if ((lead & 0xF8) == 0xF0)
        width = 4, code = lead & 0x07u, smallest = 0x10000;
    // Width is still 0 for a stray continuation byte or a lead of 0xF8 and above. The second test
    // catches a sequence cut off by the end of the text before the loop reads past it.
    if (width == 0 || text.size() - at < width) {
        ++at;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < width; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            ++at;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E4 B8 AD starts with 4, becomes 0x138, then
        // 0x4E2D.
        code = (code << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not well-formed.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        // C0 80 ends up here, since its code 0 is below the 0x80 that two bytes must reach.
        // Skipping one byte lets decoding resume at the next.
        ++at;
        return std::nullopt;
    }
    at += width;
    return code;
}

// The code is not checked for surrogates or the upper limit, so the caller must pass a valid one.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool validUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (!decodeUtf8(text, at))
            return false;
    }
    return true;
}

// ---- Lowering and trimming -------------------------------------------------------------------

std::string lowerText(std::string_view text) {
    // Made once, on the first call, and kept for the life of the process, so lowering does not
    // depend on the program's current locale. If it cannot be created, only ASCII letters are
    // lowered.
    static const locale_t utf8 =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const auto code = decodeUtf8(text, at);
        if (!code) {
            // A malformed byte is copied as it stands, so nothing of the input is dropped.
            out.push_back(text[start]);
            continue;
        }
        char32_t lower = *code;
        if (utf8 != static_cast<locale_t>(nullptr))
            lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(*code), utf8));
        else if (*code < 0x80)
            lower = static_cast<char32_t>(std::tolower(static_cast<int>(*code)));
        appendUtf8(out, lower);
    }
    return out;
}

std::string_view trimWhiteSpace(std::string_view text) {
    constexpr std::string_view kWhite = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kWhite);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

bool isUnicodeSpace(char32_t code) {
    return code == ' ' || (code >= 0x09 && code <= 0x0D) || code == 0x85 || code == 0xA0 ||
           code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
           code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

std::string_view trimUnicodeSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        const auto code = decodeUtf8(text, next);
        if (!code || !isUnicodeSpace(*code))
            break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The last character starts at the nearest byte before `end` that no sequence continues.
        std::size_t start = end - 1;
        // Stepping back stops after four bytes, the longest UTF-8 sequence.
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t next = start;
        const auto code = decodeUtf8(text, next);
        // The character must end exactly at the end: in "a" + space + 0x80 the step back reaches
        // the space, which decodes to one byte and leaves 0x80 over, so nothing is trimmed.
        if (!code || next != end || !isUnicodeSpace(*code))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// ---- Hex digits and path texts ---------------------------------------------------------------

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string hexText(std::span<const std::uint8_t> bytes, HexDigits digits) {
    const char* kDigits = digits == HexDigits::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// A path that ends in a slash gives an empty name.
std::string baseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::size_t extensionStart(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    const auto dot = path.find_last_of('.');
    // A dot inside a folder name does not count: "a.b/c" has its dot at 1 and its slash at 3, so
    // there is no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return std::string_view::npos;
    return dot;
}

} // namespace tagwright::dicomcore
