/*
 * Turns JSON trees into text, streams JSON without a tree, and reads text back into a tree. Tree
 * output recurses through appendValue, while JsonWriter takes calls in document order; both send
 * their strings through escapeJson, which hands on unescaped runs in one piece. JsonWriter works
 * out commas from a stack of open containers, so begin and end calls must pair up and a key must
 * come before its value. Reader is a recursive descent parser whose methods share one offset,
 * m_at; a false from one ends the parse, and document() turns that offset into the error.
 */
#include "json_text.hpp"

#include <cassert>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tagwright::dicomcore {
namespace {

using json = nlohmann::json;

// \u and four lower-case hexadecimal digits, as the JSON library writes them.
std::string_view hex4(unsigned value, char (&buffer)[8]) {
    // Six characters and the terminator fit the buffer as long as value is at most 0xFFFF. The
    // returned view points into the caller's buffer, so it must be used before the next call
    // overwrites it.
    std::snprintf(buffer, sizeof buffer, "\\u%04x", value);
    return {buffer, 6};
}

// The escaped form of text, handed to put in pieces (runs of bytes that need no escape go in
// one piece).
template <class Put> void escapeJson(std::string_view text, StringEscapes escapes, Put&& put) {
    const bool safe = escapes == StringEscapes::safe;
    char buffer[8];
    std::size_t run = 0; // start of the bytes not yet handed over
    auto flush = [&](std::size_t at) {
        if (at > run)
            put(text.substr(run, at - run));
    };
    // The header has no increment because the branches advance by different amounts: one byte for
    // ASCII, a whole sequence after decodeUtf8.
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            if (!safe) {
                ++at;
                continue;
            }
            // decodeUtf8 moves at past what it read, so the start is kept to flush the bytes that
            // came before this sequence.
            const std::size_t start = at;
            const auto code = decodeUtf8(text, at);
            // An ordinary character just stays in the pending run. The two excluded ones are line
            // and paragraph separators, which older JavaScript does not accept raw inside a string
            // literal.
            if (code && *code != 0x2028 && *code != 0x2029)
                continue;
            flush(start);
            // Restarting the run behind the sequence drops its original bytes, so the replacement
            // or escape put below stands in their place.
            run = at;
            if (!code) {
                put("\xEF\xBF\xBD"); // U+FFFD
            } else {
                put(hex4(static_cast<unsigned>(*code), buffer));
            }
            continue;
        }
        std::string_view escaped;
        switch (c) {
        case '"':
            escaped = "\\\"";
            break;
        case '\\':
            escaped = "\\\\";
            break;
        case '\b':
            escaped = "\\b";
            break;
        case '\f':
            escaped = "\\f";
            break;
        case '\n':
            escaped = "\\n";
            break;
        case '\r':
            escaped = "\\r";
            break;
        case '\t':
            escaped = "\\t";
            break;
        default:
            if (c < 0x20 || (safe && (c == '<' || c == '>' || c == '&')))
                escaped = hex4(c, buffer);
        }
        // An empty view means no case asked for an escape, so the byte joins the pending run.
        if (escaped.empty()) {
            ++at;
            continue;
        }
        flush(at);
        put(escaped);
        run = ++at;
    }
    // Hands over the tail after the last escape, or the whole text when nothing was escaped.
    flush(text.size());
}

// Appends value without blanks, recursing into objects and arrays with the same escapes. Strings
// and member names go through appendJsonString instead of the library's dump, which throws on
// ill-formed UTF-8 by default and knows nothing of the safe escapes.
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
        // Numbers, booleans and null hold no text to escape, so the library's own form serves.
        out += value.dump();
    }
}

// A recursive reader of one JSON value; nesting is bounded, so no text can exhaust the stack.
class Reader {
public:
    // Keeps a view, not a copy: the text must outlive the reader.
    explicit Reader(std::string_view text) : m_text(text) {}

    // Accepts one value with blanks around it; anything else left after it is an error, so "1 2"
    // fails.
    Result<json> document() {
        json value;
        if (!readValue(value, 0))
            return failure();
        skipBlanks();
        if (m_at != m_text.size())
            return failure();
        return value;
    }

private:
    // The outermost value has depth 0 and a value at depth 64 is still read, so a number inside 64
    // nested arrays passes and one inside 65 does not.
    static constexpr int kMaxDepth = 64;

    // The offset counts bytes and marks where reading stopped, which may be just past the
    // offending byte, since several checks advance before they compare.
    Error failure() const { return Error{"JSON 文本在偏移 " + std::to_string(m_at) + " 处无效"}; }

    void skipBlanks() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' ||
                                        m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }

    // Moves on only when the whole word matches. Near the end substr returns a shorter view, which
    // then compares unequal. What follows the word is left to the caller: in "truex" the x fails
    // as trailing text.
    bool literal(std::string_view word) {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    bool readValue(json& out, int depth) {
        if (depth > kMaxDepth)
            return false;
        skipBlanks();
        if (m_at == m_text.size())
            return false;
        switch (m_text[m_at]) {
        case '{':
            return readObject(out, depth);
        case '[':
            return readArray(out, depth);
        case '"': {
            std::string text;
            if (!readString(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't':
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case 'n':
            out = nullptr;
            return literal("null");
        default:
            return readNumber(out);
        }
    }

    // Expects m_at on the opening brace. The empty object is handled ahead of the loop, so inside
    // it a name is required after each comma and {"a":1,} is refused.
    bool readObject(json& out, int depth) {
        ++m_at;
        out = json::object();
        skipBlanks();
        if (m_at < m_text.size() && m_text[m_at] == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            skipBlanks();
            std::string name;
            if (m_at == m_text.size() || m_text[m_at] != '"' || !readString(name))
                return false;
            skipBlanks();
            if (m_at == m_text.size() || m_text[m_at] != ':')
                return false;
            ++m_at;
            json member;
            if (!readValue(member, depth + 1))
                return false;
            // Assignment by name lets a later member replace an earlier one of the same name.
            out[name] = std::move(member);
            skipBlanks();
            if (m_at == m_text.size())
                return false;
            // The byte is consumed before it is known to be a brace, so the comma test below looks
            // one back.
            if (m_text[m_at++] == '}')
                return true;
            if (m_text[m_at - 1] != ',')
                return false;
        }
    }

    bool readArray(json& out, int depth) {
        ++m_at;
        out = json::array();
        skipBlanks();
        if (m_at < m_text.size() && m_text[m_at] == ']') {
            ++m_at;
            return true;
        }
        for (;;) {
            json entry;
            // After a comma a closing bracket is no value: it falls through to readNumber, which
            // finds no characters, so [1,] is refused.
            if (!readValue(entry, depth + 1))
                return false;
            out.push_back(std::move(entry));
            skipBlanks();
            if (m_at == m_text.size())
                return false;
            if (m_text[m_at++] == ']')
                return true;
            if (m_text[m_at - 1] != ',')
                return false;
        }
    }

    std::optional<unsigned> readHex4() {
        // m_at never passes the end of the text, so the subtraction cannot wrap around.
        if (m_text.size() - m_at < 4)
            return std::nullopt;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return value;
    }

    // Expects m_at on the opening quote and appends the unescaped text to out, leaving m_at behind
    // the closing quote. Raw control characters below 0x20 are refused, as are unknown escapes.
    bool readString(std::string& out) {
        ++m_at; // the opening quote
        for (;;) {
            const std::size_t run = m_at;
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and end the run as if they were control characters.
            while (m_at < m_text.size() && m_text[m_at] != '"' && m_text[m_at] != '\\' &&
                   static_cast<unsigned char>(m_text[m_at]) >= 0x20)
                ++m_at;
            out.append(m_text.substr(run, m_at - run));
            if (m_at == m_text.size() || static_cast<unsigned char>(m_text[m_at]) < 0x20)
                return false;
            if (m_text[m_at++] == '"')
                return true;
            if (m_at == m_text.size())
                return false;
            switch (m_text[m_at++]) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                auto code = readHex4();
                if (!code)
                    return false;
                // A high surrogate needs a low one in the very next escape; either one alone is
                // refused.
                if (*code >= 0xD800 && *code <= 0xDBFF) {
                    if (!literal("\\u"))
                        return false;
                    const auto low = readHex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return false;
                    code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                } else if (*code >= 0xDC00 && *code <= 0xDFFF) {
                    return false;
                }
                appendUtf8(out, static_cast<char32_t>(*code));
                break;
            }
            default:
                return false;
            }
        }
    }

    // A number's characters are ASCII, so the library reads them with its own types and rules.
    bool readNumber(json& out) {
        // Collects the longest run of characters a number may use and leaves its grammar to the
        // library, so "1-2" is taken whole and then rejected.
        const std::size_t start = m_at;
        while (m_at < m_text.size() &&
               (std::isdigit(static_cast<unsigned char>(m_text[m_at])) || m_text[m_at] == '-' ||
                m_text[m_at] == '+' || m_text[m_at] == '.' || m_text[m_at] == 'e' ||
                m_text[m_at] == 'E'))
            ++m_at;
        if (m_at == start)
            return false;
        // The false argument turns off exceptions: a malformed number comes back as a discarded
        // value, tested below.
        out = json::parse(m_text.substr(start, m_at - start), nullptr, false);
        return !out.is_discarded();
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

} // namespace

void appendJsonString(std::string& out, std::string_view text, StringEscapes escapes) {
    out.push_back('"');
    escapeJson(text, escapes, [&out](std::string_view piece) { out.append(piece); });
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

std::string reportText(const json& answer) {
    std::string out = compactJsonText(answer, StringEscapes::safe);
    out.push_back('\n');
    return out;
}

// ---- JsonWriter ---------------------------------------------------------------------------------

void JsonWriter::put(std::string_view text) {
    // The size grows even without an output string, so a pass with a null target measures exactly
    // what a writing pass would append.
    m_size += text.size();
    if (m_out != nullptr)
        m_out->append(text);
}

// Puts the comma a new value or key needs. A value right after its key takes none, since key()
// already placed it; otherwise the innermost container's flag tells whether something came before.
// At top level there is no container and no comma.
void JsonWriter::beforeValue() {
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_filled.empty()) {
        if (m_filled.back())
            put(",");
        m_filled.back() = true;
    }
}

void JsonWriter::begin(char bracket) {
    // Must run before the push: the comma belongs to the enclosing container, whose flag is still
    // on top.
    beforeValue();
    put(std::string_view(&bracket, 1));
    m_filled.push_back(false);
    // m_lastKey has one entry per open object and none for arrays, which is why endArray leaves it
    // alone.
    if (bracket == '{')
        m_lastKey.emplace_back();
}

void JsonWriter::beginObject() {
    begin('{');
}

void JsonWriter::endObject() {
    m_filled.pop_back();
    m_lastKey.pop_back();
    put("}");
}

void JsonWriter::beginArray() {
    begin('[');
}

void JsonWriter::endArray() {
    m_filled.pop_back();
    put("]");
}

void JsonWriter::key(std::string_view name) {
#ifndef NDEBUG
    // The order is strict, so a repeated name fails too. It is the byte order in which the
    // library's std::map keeps members, so streamed and tree output list them alike.
    assert(!m_lastKey.empty() && (m_lastKey.back().empty() || m_lastKey.back() < name) &&
           "members in ascending order of their names");
    m_lastKey.back() = std::string(name);
#endif
    beforeValue();
    quoted(name);
    put(":");
    // Set after beforeValue, which would otherwise clear it at once; the next value then follows
    // the colon without a comma.
    m_afterKey = true;
}

void JsonWriter::quoted(std::string_view text) {
    put("\"");
    escapeJson(text, StringEscapes::exact, [this](std::string_view piece) { put(piece); });
    put("\"");
}

void JsonWriter::string(std::string_view text) {
    beforeValue();
    quoted(text);
}

// The null branch places its own comma; string() does so for the other, so calling beforeValue
// ahead of the test would count the value twice.
void JsonWriter::optionalString(const std::optional<std::string_view>& text) {
    if (text) {
        string(*text);
        return;
    }
    beforeValue();
    put("null");
}

void JsonWriter::number(std::int64_t value) {
    beforeValue();
    put(std::to_string(value));
}

void JsonWriter::number(std::uint64_t value) {
    beforeValue();
    put(std::to_string(value));
}

void JsonWriter::number(double value) {
    beforeValue();
    // The library's form keeps a fraction on whole values, 1.0 rather than 1, and writes null for
    // NaN and infinities.
    put(json(value).dump());
}

void JsonWriter::boolean(bool value) {
    beforeValue();
    put(value ? "true" : "false");
}

Result<json> readJsonText(std::string_view text) {
    return Reader(text).document();
}

} // namespace tagwright::dicomcore
