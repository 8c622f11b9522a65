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
};

std::unique_ptr<Engine> New();

// ---- Digests and output paths, shared by the batch and the single-file save ------------------

std::string hashBytes(ByteView bytes);
Result<std::string> fileHash(const std::filesystem::path& path);
std::string pixelHash(const document& doc);
Digest fingerprint(const JobRequest& request);

Result<std::filesystem::path> canonicalOutput(const std::string& text);
bool within(const std::filesystem::path& path, const std::filesystem::path& folder);
Result<std::filesystem::path> outputRoot(const session& scan, const std::string& requested);

// The report's JSON text: compact, members sorted, "<", ">", "&", U+2028 and U+2029 escaped,
// one line feed at the end.
std::string reportText(const nlohmann::json& answer);

} // namespace tagwright::dicomcore
