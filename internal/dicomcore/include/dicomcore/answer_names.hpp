// The member names of the engine's JSON answers that the workspace reads back (Scan, CommonTags,
// Preview, Execute). The engine's writers and the workspace's decoder both name a member through
// these constants, so a name misspelt on either side fails to compile instead of decoding as an
// empty field. Members that only the engine's own callers read (statistics, digests) keep their
// literal in the writer.
#pragma once

namespace tagwright::dicomcore::answer {

// One file of a scan's "files".
namespace file {
inline constexpr const char* id = "id";
inline constexpr const char* path = "path";
inline constexpr const char* fileName = "fileName";
inline constexpr const char* relativePath = "relativePath";
inline constexpr const char* size = "size";
inline constexpr const char* valid = "valid";
inline constexpr const char* status = "status";
inline constexpr const char* error = "error";
inline constexpr const char* warning = "warning"; // read by the workspace; not answered today
inline constexpr const char* modality = "modality";
inline constexpr const char* patientName = "patientName";
inline constexpr const char* patientId = "patientId";
inline constexpr const char* seriesDescription = "seriesDescription";
inline constexpr const char* tags = "tags";
} // namespace file

// The answer of Scan.
namespace scan {
inline constexpr const char* scanId = "scanId";
inline constexpr const char* sources = "sources";
inline constexpr const char* total = "total";
inline constexpr const char* valid = "valid";
inline constexpr const char* unreadable = "unreadable";
inline constexpr const char* warningCount = "warningCount";
inline constexpr const char* studies = "studies";
inline constexpr const char* series = "series";
inline constexpr const char* files = "files";
inline constexpr const char* warnings = "warnings";
} // namespace scan

// One row of CommonTags.
namespace tag {
inline constexpr const char* tag = "tag";
inline constexpr const char* keyword = "keyword";
inline constexpr const char* name = "name";
inline constexpr const char* vr = "vr";
inline constexpr const char* editable = "editable";
inline constexpr const char* sample = "sample";
} // namespace tag

// One change of a preview's "changes".
namespace change {
inline constexpr const char* id = "id";
inline constexpr const char* fileId = "fileId";
inline constexpr const char* fileName = "fileName";
inline constexpr const char* tag = "tag";
inline constexpr const char* keyword = "keyword";
inline constexpr const char* before = "before";
inline constexpr const char* after = "after";
inline constexpr const char* status = "status";
inline constexpr const char* message = "message";
} // namespace change

// The answer of Preview.
namespace preview {
inline constexpr const char* changedFiles = "changedFiles";
inline constexpr const char* skippedFiles = "skippedFiles";
inline constexpr const char* failedFiles = "failedFiles";
inline constexpr const char* changeCount = "changeCount";
inline constexpr const char* changes = "changes";
inline constexpr const char* warnings = "warnings";
} // namespace preview

// One written file of a result's "files".
namespace outputFile {
inline constexpr const char* fileId = "fileId";
inline constexpr const char* relativePath = "relativePath";
inline constexpr const char* outputPath = "outputPath";
} // namespace outputFile

// One failed file of a result's "failures".
namespace failure {
inline constexpr const char* fileName = "fileName";
inline constexpr const char* reason = "reason";
} // namespace failure

// The answer of Execute.
namespace result {
inline constexpr const char* outputDir = "outputDir";
inline constexpr const char* succeeded = "succeeded";
inline constexpr const char* skipped = "skipped";
inline constexpr const char* failed = "failed";
inline constexpr const char* cancelled = "cancelled";
inline constexpr const char* elapsedMs = "elapsedMs";
inline constexpr const char* pixelDataVerified = "pixelDataVerified";
inline constexpr const char* sourceIntegrityVerified = "sourceIntegrityVerified";
inline constexpr const char* reportPath = "reportPath";
inline constexpr const char* warnings = "warnings";
inline constexpr const char* files = "files";
inline constexpr const char* failures = "failures";
} // namespace result

} // namespace tagwright::dicomcore::answer
