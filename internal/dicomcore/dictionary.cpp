/*
 * Finds a tag's entry by binary search in a compiled-in table, with a computed fallback for group
 * lengths.
 */
#include "dictionary.hpp"

#include <algorithm>
#include <iterator>

namespace tagwright::dicomcore {
namespace {

constexpr DictionaryEntry kEntries[] = {
#include "dictionary_table.inc"
};

// The binary search needs ascending tags, so a misplaced row stops the build; equal neighbours
// would pass.
static_assert(std::is_sorted(std::begin(kEntries), std::end(kEntries),
                             [](const auto& a, const auto& b) { return a.tag < b.tag; }));

} // namespace

std::optional<DictionaryEntry> lookupTag(std::uint32_t tag) {
    const auto* it =
        std::lower_bound(std::begin(kEntries), std::end(kEntries), tag,
                         [](const DictionaryEntry& e, std::uint32_t t) { return e.tag < t; });
    if (it != std::end(kEntries) && it->tag == tag)
        return *it;
    const std::uint16_t group = static_cast<std::uint16_t>(tag >> 16);
    // Only even groups qualify: 0x00080000 without a row yields UL, 0x00090000 yields nothing.
    if ((tag & 0xFFFFu) == 0 && group % 2 == 0)
        return DictionaryEntry{tag, "GenericGroupLength", "UL", "1", false};
    return std::nullopt;
}

} // namespace tagwright::dicomcore
