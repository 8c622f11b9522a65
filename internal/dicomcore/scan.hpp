// The scan of the user's sources and the tag statistics of a scan. A scan's records are never
// changed after the scan: answers and later previews only read them.
#pragma once

#include "dicomcore/result.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tagwright::dicomcore {

// One valid file of a scan.
struct scanned {
    std::string id;
    std::string path;     // the resolved source joined with the names below it
    std::string relative; // below the scan's base folder of that source
    nlohmann::json summary;
};

// One scan.
struct session {
    std::vector<std::string> sources;      // resolved, in the order given
    std::vector<scanned> files;            // the valid files, in walk order
    std::vector<nlohmann::json> summaries; // every candidate, valid or not, in walk order
};

// The engine's scans by scan id: after the first successful scan, only the newest.
using sessionMap = std::map<std::string, session>;

// Walks the sources and answers the scan, reading the files found on up to `workers` threads; a
// successful scan replaces every earlier one in sessions, a failing one leaves them.
Result<nlohmann::json> scanSources(sessionMap& sessions, const std::vector<std::string>& paths,
                                   bool recursive, unsigned workers);

// The tag statistics of a held scan, filtered by the query.
Result<nlohmann::json> commonTags(const sessionMap& sessions, const std::string& scanId,
                                  const std::string& query);

// Whole milliseconds since start, as the answers count them.
inline std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

} // namespace tagwright::dicomcore
