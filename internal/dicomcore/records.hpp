// The engine's public records: what the workspace sends and reads back.
#pragma once

#include "rules.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tagwright::dicomcore {

// What a preview and a batch write are asked to do. An absent list differs from an empty one.
struct JobRequest {
    std::string ScanID;
    std::optional<std::vector<std::string>> Sources;
    std::optional<std::vector<Rule>> Rules;
    std::string OutputDir;
    bool PreserveStructure = false;
    std::string ConflictStrategy;
};

// The JSON member names of a request, in field order; the one place that spells them.
template <class R, class F> void visitJobRequestMembers(R& request, F&& visit) {
    visit("scanId", request.ScanID);
    visit("sources", request.Sources);
    visit("rules", request.Rules);
    visit("outputDir", request.OutputDir);
    visit("preserveStructure", request.PreserveStructure);
    visit("conflictStrategy", request.ConflictStrategy);
}

// The first frame of a file as a picture: Width x Height pixels in row-major order from the
// top-left, gray with one byte per pixel (0 black, 255 white) or RGBA with four bytes per pixel
// (red, green, blue, alpha; alpha always 255). At most 8192 per side and 16,777,216 pixels.
enum class PreviewImageKind { Gray, RGBA };

struct PreviewImage {
    PreviewImageKind Kind = PreviewImageKind::Gray;
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Pixels;
};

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
