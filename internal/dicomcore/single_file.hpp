// Single-file editing: a snapshot of one file's top-level elements with what may be edited, the
// check of one proposed value, and the verified save, behind Engine::OpenSingleFileEdit,
// ValidateSingleFileValue and SaveSingleFile; and the records' JSON forms, whose member names
// are the records' own field names.
#pragma once

#include "dicomcore/records.hpp"
#include "dicomcore/result.hpp"

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tagwright::dicomcore {

// The staged copy beside the destination, and the backups beside an overwritten source.
constexpr const char* kStagedPrefix = ".tagwright-edit-";
constexpr const char* kStagedSuffix = ".partial";
constexpr const char* kBackupsFolder = ".tagwright-backups";
constexpr const char* kBackupPrefix = "original-";
constexpr const char* kBackupSuffix = ".dcm.bak";

// No exception leaves these three; a fault inside becomes the file's error.
Result<SingleFileEditSnapshot> openSingleFileEdit(const std::string& path);
Status validateSingleFileValue(const SingleFileEditSnapshot* snapshot, std::string_view tag,
                               std::string_view value);
// The caller holds the engine's save lock.
SingleFileSaveAnswer saveSingleFile(const SingleFileSaveRequest& request);

// {"Tag","Keyword","VR","VM","Value","Editable","ReadOnlyReason"}
void to_json(nlohmann::json& json, const SingleFileEditField& field);
// {"Path","SourceHash","Fields"}; the character set stays inside the engine.
void to_json(nlohmann::json& json, const SingleFileEditSnapshot& snapshot);
// {"Path","BackupPath","ChangedTags","Preview"}, Preview null when none.
void to_json(nlohmann::json& json, const SingleFileSaveResult& result);
// {"SourcePath","SourceHash","Values":{tag:value},"DestinationPath","OverwriteSource"}; a missing
// or null member keeps its default. A member of the wrong kind throws nlohmann::json::type_error.
void from_json(const nlohmann::json& json, SingleFileSaveRequest& request);

} // namespace tagwright::dicomcore
