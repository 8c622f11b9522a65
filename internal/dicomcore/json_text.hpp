// JSON texts that the engine writes itself rather than through the JSON library: the report
// file, which other programs read, and the texts that the engine only compares or digests.
#pragma once

#include "dicomcore/text.hpp"

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tagwright::dicomcore {

enum class StringEscapes {
    // The standard escapes for quotes, backslashes and control characters and nothing else:
    // every other byte stands as it is, which keeps the text a faithful (injective) encoding of
    // arbitrary bytes. For texts that only the engine compares or digests.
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

} // namespace tagwright::dicomcore
