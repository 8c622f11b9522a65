#include "json_text.hpp"

#include "change_row.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace tagwright::dicomcore {
namespace {

using json = nlohmann::json;

void appendHex4(std::string& out, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", value);
    out += buffer;
}

void appendValue(std::string& out, const json& value, StringEscapes escapes) {
    switch (value.type()) {
    case json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items()) { // std::map: sorted by name
            if (!first)
                out.push_back(',');
            first = false;
            appendJsonString(out, key, escapes);
            out.push_back(':');
            appendValue(out, member, escapes);
        }
        out.push_back('}');
        break;
    }
    case json::value_t::array: {
        out.push_back('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0)
                out.push_back(',');
            appendValue(out, value[i], escapes);
        }
        out.push_back(']');
        break;
    }
    case json::value_t::string:
        appendJsonString(out, value.get_ref<const std::string&>(), escapes);
        break;
    default:
        out += value.dump();
    }
}

} // namespace

void appendJsonString(std::string& out, std::string_view text, StringEscapes escapes) {
    const bool safe = escapes == StringEscapes::safe;
    out.push_back('"');
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            if (!safe) {
                out.push_back(static_cast<char>(c));
                ++at;
                continue;
            }
            const auto code = decodeUtf8(text, at);
            if (!code)
                appendUtf8(out, 0xFFFD);
            else if (*code == 0x2028 || *code == 0x2029)
                appendHex4(out, static_cast<unsigned>(*code));
            else
                appendUtf8(out, *code);
            continue;
        }
        ++at;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || (safe && (c == '<' || c == '>' || c == '&')))
                appendHex4(out, c);
            else
                out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

void appendJsonString(std::string& out, std::string_view text) {
    appendJsonString(out, text, StringEscapes::safe);
}

std::string compactJsonText(const json& value, StringEscapes escapes) {
    std::string out;
    appendValue(out, value, escapes);
    return out;
}

std::string changeRowsText(const std::vector<ChangeRow>& rows) {
    return compactJsonText(json(rows), StringEscapes::exact);
}

std::string reportText(const json& answer) {
    std::string out = compactJsonText(answer, StringEscapes::safe);
    out.push_back('\n');
    return out;
}

} // namespace tagwright::dicomcore
