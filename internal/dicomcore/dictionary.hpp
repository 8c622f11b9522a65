// The PS3.6 data dictionary, generated at build time from the registry table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tagwright::dicomcore {

struct DictionaryEntry {
    std::uint32_t tag;
    std::string_view keyword;
    std::string_view vrs; // registry order, e.g. "US or SS"; empty for the item tags
    std::string_view vm;  // exact registry text, e.g. "2-2n"
    bool retired;
};

// The registry's entry, or the generic group length for an even group's element 0000 that the
// registry does not otherwise hold; nothing for a tag it does not know.
std::optional<DictionaryEntry> lookupTag(std::uint32_t tag);

} // namespace tagwright::dicomcore
