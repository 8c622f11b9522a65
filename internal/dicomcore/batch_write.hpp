// The batch write: it accepts only the request whose preview it approved, re-examines every
// source and output path before writing anything, writes each planned file through a verified
// temporary file committed by a hard link, and stores the report of the batch.
#pragma once

#include "dicomcore/records.hpp"
#include "dicomcore/result.hpp"
#include "filesystem.hpp"
#include "preview.hpp"
#include "scan.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tagwright::dicomcore {

// Runs the batch of the approval taken from the engine (none: no preview to repeat), the files
// on up to `workers` threads, fewer when the descriptors they would hold come near the limit.
Result<nlohmann::json> executeJob(const sessionMap& sessions, std::optional<approval> taken,
                                  const JobRequest& request, unsigned workers);

// The output root as the batch write holds it: its canonical path, a handle opened once without
// following links, from which every output below it is reached, and the identity of that folder,
// which its path must still lead to whenever an output is answered for.
struct outputFolder {
    std::filesystem::path path;
    int fd = -1;
    FileIdentity identity;
};

// One file written and verified: whether its pixel digest was compared, and the file's identity,
// which its path must lead to when the answer lists it.
struct writtenOutput {
    bool pixels = false;
    FileIdentity identity;
};

// Writes and verifies one planned file. Shares nothing with other calls but what it is given: the
// root's handle is only read, and the UID map is safe to share between threads.
Result<writtenOutput> writeOne(const std::vector<Rule>& rules, UIDMap& uids,
                               const outputFolder& root, const plan& p);

} // namespace tagwright::dicomcore
