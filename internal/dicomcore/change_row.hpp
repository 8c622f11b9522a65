// A change row: one element that a rule changed. The preview keeps the rows of every planned file
// and the batch write must reproduce them exactly, so a row holds only what differs from row to
// row, as raw bytes; the file and the rule it belongs to give the rest of its JSON form, which
// exists only in the preview's answer.
#pragma once

#include "document.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tagwright::dicomcore {

class JsonWriter;
struct Rule;

struct ChangeRow {
    Tag tag = 0;
    std::uint32_t rule = 0;            // the rule's position in the request's list
    std::optional<std::string> before; // the value() before; none: the element was absent
    std::optional<std::string> after;  // none: the element was removed

    bool operator==(const ChangeRow&) const = default;
};

// What a row's JSON form takes from its file.
struct changeRowFile {
    std::string_view id;
    std::string_view path;
    std::string_view charset; // the file's Specific Character Set, which "before" is shown by
};

// Writes the row's JSON object, every member, an absent "before" or "after" as null. "before" is
// the whole value as answerValueText shows it; "after" is what the rules wrote, valid UTF-8 by
// their checks.
void writeChangeRow(JsonWriter& out, const ChangeRow& row, const changeRowFile& file,
                    const Rule& rule);

} // namespace tagwright::dicomcore
