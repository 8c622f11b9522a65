/*
 * Decodes UTF-8, compares texts for the search, and words small values for display. Query and
 * fields pass through the same decoding and lowering, so the search itself is a plain substring
 * test on code points. Loops over a text rely on `decodeUtf8Char` taking at least one byte from
 * any text that is not empty.
 */
#include "core/strings.hpp"

#include "dicomcore/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <locale.h>

namespace tagwright {

// ---- Characters ------------------------------------------------------------------------------

Utf8Char decodeUtf8Char(std::string_view s) {
    if (s.empty())
        return {};
    std::size_t length = 0;
    const auto code = dicomcore::decodeUtf8(s, length);
    return {code.value_or(U'\uFFFD'), length};
}

std::u32string decodeUtf8(std::string_view s) {
    std::u32string out;
    // A character takes at least one byte, so the byte count is enough room for all of them.
    out.reserve(s.size());
    while (!s.empty()) {
        const Utf8Char c = decodeUtf8Char(s);
        out.push_back(c.code);
        s.remove_prefix(c.length);
    }
    return out;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The size test must come first: `std::equal` is given no end for `b` and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// ---- Search ----------------------------------------------------------------------------------

std::u32string searchableText(std::string_view text) {
    // Created once and kept for the life of the process. Naming a fixed locale makes lowering
    // independent of the user's settings; if it cannot be created, letters beyond ASCII keep their
    // case.
    static const locale_t utf8 =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::u32string s = decodeUtf8(text);
    for (auto& c : s) {
        if (c < 0x80) { // most of what is searched: no need to ask the locale
            if (c >= 'A' && c <= 'Z')
                c = c - 'A' + 'a';
        } else if (utf8) {
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
        }
    }
    return s;
}

std::u32string searchQuery(std::string_view query) {
    // Lowering neither makes nor removes white space: trimming first is the same.
    return searchableText(dicomcore::trimUnicodeSpace(query));
}

bool matches(std::string_view query, const std::vector<std::string>& fields) {
    const std::u32string q = searchQuery(query);
    if (q.empty())
        return true;
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            joined.push_back(' ');
        joined += fields[i];
    }
    // Since the fields are joined, a query can run across a border: "name pn" finds the
    // neighbouring fields "PatientName" and "PN".
    return searchableText(joined).find(q) != std::u32string::npos;
}

// ---- Small texts -----------------------------------------------------------------------------

std::string_view trimBlanks(std::string_view text) {
    return dicomcore::trimWhiteSpace(text);
}

std::string baseName(std::string_view path) {
    // Stopping at one character keeps the root: "///" shrinks to "/", which is then returned as it
    // is instead of as an empty name.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos || path.size() == 1)
        return std::string(path);
    return std::string(path.substr(slash + 1));
}

std::string shortValue(const std::string& text) {
    return text.empty() ? "空值" : text;
}

std::string_view shownValue(std::string_view text) {
    return text.empty() ? std::string_view("空值") : text;
}

std::string valueText(const std::optional<std::string>& value) {
    return value ? shortValue(*value) : "不存在";
}

std::string readableBytes(std::int64_t n) {
    char buf[64];
    // The unit is chosen before rounding, so 1048575 bytes read "1024 KB", while 1572864 read "1.5
    // MB".
    if (n < 1048576)
        std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
    return buf;
}

std::string formatted(const char* format, std::int64_t n) {
    char buf[96];
    // The cast gives "%lld" exactly the type it expects, whatever `std::int64_t` is on the
    // platform. A result over 95 bytes is cut to fit the buffer.
    std::snprintf(buf, sizeof buf, format, static_cast<long long>(n));
    return buf;
}

} // namespace tagwright
