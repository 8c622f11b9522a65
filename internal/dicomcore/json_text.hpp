// JSON texts that the engine writes itself rather than through the JSON library: the answers of
// the batch operations, the report file, which other programs read, and the texts that the engine
// only compares or digests; and the one reader of the answers' texts.
#pragma once

#include "dicomcore/result.hpp"
#include "dicomcore/text.hpp"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright::dicomcore {

enum class StringEscapes {
    // The standard escapes for quotes, backslashes and control characters and nothing else:
    // every other byte stands as it is, which keeps the text a faithful (injective) encoding of
    // arbitrary bytes. For the answers, and for texts that only the engine compares or digests.
    exact,
    // As appendJsonString of dicomcore/text.hpp: safe for any reader, always valid UTF-8.
    safe,
};

void appendJsonString(std::string& out, std::string_view text, StringEscapes escapes);

// One compact JSON text (no white space) with the members of every object sorted by name.
std::string compactJsonText(const nlohmann::json& value, StringEscapes escapes);

// The report's JSON text: compact, members sorted, strings escaped safely, one line feed at the
// end.
std::string reportText(const nlohmann::json& answer);

// Writes one compact JSON text as it goes, strings escaped exactly, numbers as the JSON library
// writes them; or, without a target, only counts the bytes it would write. The caller gives the
// members of an object in ascending order of their names, as the library orders them (checked in
// debug builds), so an answer reads the same whichever of the two wrote it.
class JsonWriter {
public:
    explicit JsonWriter(std::string* out) : m_out(out) {}

    // The bytes written (or counted) so far.
    std::size_t size() const { return m_size; }

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);

    void string(std::string_view text);
    void optionalString(const std::optional<std::string_view>& text); // none: null
    void number(std::int64_t value);
    void number(std::uint64_t value);
    void number(double value);
    void boolean(bool value);

private:
    void put(std::string_view text);
    void quoted(std::string_view text);
    void beforeValue();
    void begin(char bracket);

    std::string* m_out;
    std::size_t m_size = 0;
    // Per open object or list: whether it holds an entry yet.
    std::vector<bool> m_filled;
    bool m_afterKey = false;
    // Per open object: the last member's name, for the order check of debug builds.
    std::vector<std::string> m_lastKey;
};

// Writes a text twice through `write` (a callable taking JsonWriter&): once to count it, once
// into a string reserved at that size, so even an answer of hundreds of megabytes is allocated
// once and never copied while it grows. `write` must write the same both times.
template <class Write> std::string writeJsonText(Write&& write) {
    JsonWriter counter(nullptr);
    write(counter);
    std::string text;
    text.reserve(counter.size());
    JsonWriter writer(&text);
    write(writer);
    return text;
}

// Reads a JSON text into a value with every text byte for byte, also bytes that are not UTF-8
// (which the JSON library's own reader refuses): an answer's paths are the file system's.
Result<nlohmann::json> readJsonText(std::string_view text);

} // namespace tagwright::dicomcore
