// The batch write: it accepts only the request whose preview it approved, re-examines every
// source and output path before writing anything, writes each planned file through a verified
// temporary file committed by a hard link, and stores the report of the batch.
#pragma once

#include "dicomcore/records.hpp"
#include "dicomcore/result.hpp"
#include "preview.hpp"
#include "scan.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tagwright::dicomcore {

// Runs the batch of the approval taken from the engine (none: no preview to repeat).
Result<nlohmann::json> executeJob(const sessionMap& sessions, std::optional<approval> taken,
                                  const JobRequest& request);

// Writes and verifies one planned file; true when its pixel digest was compared.
Result<bool> writeOne(const std::vector<Rule>& rules, UIDMap& uids,
                      const std::filesystem::path& root, const plan& p);

} // namespace tagwright::dicomcore
