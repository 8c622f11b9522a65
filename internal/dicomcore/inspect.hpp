// The complete tag list of one file, for display. The file is walked twice, by our own raw walk
// and by the platform parser, and the two must agree on every element and item before a row is
// shown; values are shown from the file's own bytes.
#pragma once

#include "bytes.hpp"
#include "dicomcore/records.hpp"
#include "dicomcore/result.hpp"
#include "document.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

namespace tagwright::dicomcore {

constexpr std::size_t kPreviewCharacters = 16384;
constexpr std::size_t kMaxPreviewRows = 100000;

struct DisplayText {
    std::string text;
    bool truncated = false;
};

struct InspectedText {
    std::string text;
    bool truncated = false;
    // False when the raw-byte summary stands in for the value. The single-file editor must not
    // offer such a value, nor a truncated one, for saving: it would overwrite the real value.
    bool decoded = false;
};

// The display of a stored text value: decoded by the character set where that is lossless (only
// for LO, LT, PN, SH, ST, UC and UT; every other text VR is read as ASCII), else a summary of the
// raw bytes that names why.
InspectedText inspectDecodedTextValue(ByteView value, std::string_view vr,
                                      std::string_view charset);

// "<label> · <n> 字节 · <hex of the first 32 bytes>[…]", truncated when longer than 32 bytes.
DisplayText rawTextFallback(ByteView value, std::string_view label);

// Cuts well-formed UTF-8 text longer than 16384 code points and marks it.
DisplayText limitPreviewValue(std::string text);

// Whether the dictionary lists both US and SS for the tag.
bool ambiguousSignedVR(Tag tag);

// Reads and lists the file at path (resolved to an absolute path). Never writes; takes no lock;
// any fault inside becomes this file's error.
Result<TagPreview> inspectFile(const std::filesystem::path& path);

// The same over a whole file already in memory; path is only recorded in the preview.
Result<TagPreview> inspectBytes(ByteView file, const std::filesystem::path& absolutePath);

// JSON form with the record's own field names:
// {"Path","FileName","Rows":[{"Path","Tag","Keyword","VR","Value","Depth","Truncated"}]}.
void to_json(nlohmann::json& json, const TagValue& row);
void to_json(nlohmann::json& json, const TagPreview& preview);

} // namespace tagwright::dicomcore
