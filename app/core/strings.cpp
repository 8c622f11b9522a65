#include "core/strings.hpp"

#include "dicomcore/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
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
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// ---- Search ----------------------------------------------------------------------------------

void appendSearchableText(std::string& out, std::string_view text) {
    static const locale_t utf8 =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    out.reserve(out.size() + text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) { // most of what is searched: no need to decode or to ask the locale
            out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte));
            ++at;
            continue;
        }
        char32_t c = dicomcore::decodeUtf8(text, at).value_or(U'\uFFFD');
        if (utf8)
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
        dicomcore::appendUtf8(out, c);
    }
}

std::string searchableText(std::string_view text) {
    std::string out;
    appendSearchableText(out, text);
    return out;
}

std::string searchQuery(std::string_view query) {
    // Lowering neither makes nor removes white space: trimming first is the same.
    return searchableText(dicomcore::trimUnicodeSpace(query));
}

bool matches(std::string_view query, const std::vector<std::string>& fields) {
    const std::string q = searchQuery(query);
    if (q.empty())
        return true;
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            joined.push_back(' ');
        appendSearchableText(joined, fields[i]);
    }
    return joined.find(q) != std::string::npos;
}

void SearchTexts::addRow(std::span<const std::string_view> fields) {
    bool first = true;
    for (std::string_view field : fields) {
        if (!first)
            m_text.push_back(' ');
        first = false;
        appendSearchableText(m_text, field);
    }
    m_ends.push_back(m_text.size());
}

std::vector<std::size_t> SearchTexts::find(std::string_view query) const {
    std::vector<std::size_t> found;
    if (query.empty()) {
        found.resize(m_ends.size());
        for (std::size_t i = 0; i < found.size(); ++i)
            found[i] = i;
        return found;
    }
    const char* text = m_text.data();
    std::size_t from = 0, row = 0;
    while (row < m_ends.size()) {
        const void* hit = memmem(text + from, m_text.size() - from, query.data(), query.size());
        if (!hit)
            break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text);
        while (m_ends[row] <= at) // the row the match starts in
            ++row;
        if (at + query.size() <= m_ends[row]) {
            found.push_back(row);
            from = m_ends[row]; // one match is enough: on with the next row
            ++row;
        } else {
            from = at + 1; // runs into the next row: look further from the next byte
        }
    }
    return found;
}

// ---- Small texts -----------------------------------------------------------------------------

std::string_view trimBlanks(std::string_view text) {
    return dicomcore::trimWhiteSpace(text);
}

std::string baseName(std::string_view path) {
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
    if (n < 1048576)
        std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
    return buf;
}

std::string formatted(const char* format, std::int64_t n) {
    char buf[96];
    std::snprintf(buf, sizeof buf, format, static_cast<long long>(n));
    return buf;
}

} // namespace tagwright
