// The one batch engine of the process: it remembers the newest scan and at most one approved
// preview, and serialises every batch operation under one lock, file work included.
#pragma once

#include "document.hpp"
#include "records.hpp"
#include "result.hpp"
#include "rules.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright::dicomcore {

struct scanned {
    std::string id;
    std::string path;
    std::string relative;
    nlohmann::json summary;
};

struct session {
    std::vector<std::string> sources;
    std::vector<scanned> files;
    std::vector<nlohmann::json> summaries;
};

struct plan {
    scanned source;
    std::string output;
    std::string sourceHash;
    std::string pixelHash;
    std::vector<ChangeRow> changes;
};

using Digest = std::array<std::uint8_t, 32>;

struct approval {
    Digest fingerprint{};
    std::vector<plan> plans;
    UIDMap uids;
};

class Engine {
public:
    // Held for the whole of Scan, CommonTags, InvalidatePreview, Preview and Execute; never
    // re-entered (no method calls another).
    std::mutex mu;
    std::map<std::string, session> sessions;
    std::optional<approval> approved;

    Result<nlohmann::json> Scan(const std::vector<std::string>& paths, bool recursive);
    Result<nlohmann::json> CommonTags(const std::string& scanId, const std::string& query);
    void InvalidatePreview();
    Result<nlohmann::json> Preview(JobRequest request);
    Result<nlohmann::json> Execute(JobRequest request);

    // These take no lock: they may run beside any of the methods above.
    Result<TagPreview> InspectFile(const std::string& path);
    Result<PreviewImage> PreviewImageFile(const std::string& path);

    // Held for the whole of every SaveSingleFile; not `mu`, so a save may overlap the batch
    // operations and tag reads.
    std::mutex saveMu;

    // Reads one file into an editable snapshot; takes no lock and keeps nothing.
    Result<SingleFileEditSnapshot> OpenSingleFileEdit(const std::string& path) const;
    // Checks one proposed value against a snapshot (none: null); no file access, no lock, no
    // state, so the editor may call it on every frame.
    Status ValidateSingleFileValue(const SingleFileEditSnapshot* snapshot, std::string_view tag,
                                   std::string_view value) const;
    // Writes, verifies and commits an edited copy as a new file or over the source (keeping a
    // verified backup). No result: nothing was committed. A result with an error: committed,
    // but the final read-back failed.
    SingleFileSaveAnswer SaveSingleFile(SingleFileSaveRequest request);
};

std::unique_ptr<Engine> New();

// ---- Digests and output paths, shared by the batch and the single-file save ------------------

std::string hashBytes(ByteView bytes);
Result<std::string> fileHash(const std::filesystem::path& path);
// The digest of what is left to read from an open descriptor; the descriptor stays open.
Result<std::string> descriptorHash(int fd);
std::string pixelHash(const document& doc);
Digest fingerprint(const JobRequest& request);

Result<std::filesystem::path> canonicalOutput(const std::string& text);
bool within(const std::filesystem::path& path, const std::filesystem::path& folder);
Result<std::filesystem::path> outputRoot(const session& scan, const std::string& requested);

// Lower case in the full Unicode sense (a search for "müller" finds "MÜLLER"); bytes that are not
// UTF-8 stay as they are.
std::string lowerText(std::string_view text);
// Text without leading and trailing white space.
std::string trimWhiteSpace(std::string_view text);

// The report's JSON text: compact, members sorted, "<", ">", "&", U+2028 and U+2029 escaped,
// one line feed at the end.
std::string reportText(const nlohmann::json& answer);

} // namespace tagwright::dicomcore
