// PLACEHOLDERS for engine records that the workspace's state already names but the engine does
// not define yet: the single-file edit and save records. Each is the least shape of the record
// as its engine part names it. When the engine's own record lands in records.hpp, delete its
// placeholder here (the compiler's redefinition error points at it); the workspace uses them only
// as dicomcore::<name>, so nothing else changes.
#pragma once

#include "records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tagwright::dicomcore {

// ---- Single-file edit and save -------------------------------------------------------------

struct SingleFileEditField {
    std::string Tag;
    std::string Keyword;
    std::string VR;
    std::string VM;
    std::string Value;
    bool Editable = false;
    std::string ReadOnlyReason;
};

struct SingleFileEditSnapshot {
    std::string Path;
    std::string SourceHash;
    std::vector<SingleFileEditField> Fields;
};

struct SingleFileSaveRequest {
    std::string SourcePath;
    std::string SourceHash;
    std::map<std::string, std::string> Values;
    std::string DestinationPath;
    bool OverwriteSource = false;
};

struct SingleFileSaveResult {
    std::string Path;
    std::string BackupPath;
    std::int64_t ChangedTags = 0;
    std::optional<TagPreview> Preview;
};

} // namespace tagwright::dicomcore
