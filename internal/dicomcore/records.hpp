// The engine's public records: plain data that the workspace reads directly. Field names are
// the contract with the workspace and its JSON forms, so they are spelled exactly as given.
#pragma once

#include <string>
#include <vector>

namespace tagwright::dicomcore {

// One displayed element of a tag list.
struct TagValue {
    std::string Path; // "%08X" at the top level; "<sequence path>[<item from 1>]/%08X" below
    std::string Tag;
    std::string Keyword;
    std::string VR;
    std::string Value;
    int Depth = 0;          // 0 at the top level, one more per sequence level
    bool Truncated = false; // Value shows only part of the element's value

    bool operator==(const TagValue&) const = default;
};

// The complete tag list of one file, rows depth first in file order.
struct TagPreview {
    std::string Path; // absolute
    std::string FileName;
    std::vector<TagValue> Rows;

    bool operator==(const TagPreview&) const = default;
};

} // namespace tagwright::dicomcore
