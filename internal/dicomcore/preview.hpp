// The preview of a batch and the approval it leaves: the digest of the exact request, one plan per
// file to be written, and the UIDs generated on the way, which the batch write reuses.
#pragma once

#include "change_row.hpp"
#include "dicomcore/records.hpp"
#include "dicomcore/result.hpp"
#include "digest.hpp"
#include "identifiers.hpp"
#include "scan.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tagwright::dicomcore {

// One file that the batch write will write. It refers to its file's record in the scan rather
// than copying it: an approval never outlives its scan, since every scan drops the approval
// before it replaces the scans it holds.
struct plan {
    const scanned& source;
    std::string output;             // the final output path, after conflict resolution
    std::string sourceHash;         // of the bytes the preview read
    std::uint64_t sourceLength = 0; // of the bytes the preview read
    std::string pixelHash;          // empty when the file has no pixel data
    std::string charset;            // the file's Specific Character Set as the preview read it
    std::string outputHash;         // of the output the preview serialised and parsed again
    std::vector<ChangeRow> changes;
};

struct approval {
    Digest fingerprint{};
    std::vector<plan> plans; // in the scan's walk order
    UIDMap uids;
};

struct previewOutcome {
    std::string answer; // its JSON text
    approval approved;
};

// Checks the request, plans every valid file of its scan and applies the rules in memory, the
// files on up to `workers` threads; nothing is written to disk.
Result<previewOutcome> previewJob(const sessionMap& sessions, const JobRequest& request,
                                  unsigned workers);

// The size of the file at path as it is now, 0 when it cannot be examined: what reading it will
// hold, for the pool's byte budget until the file is opened.
std::uint64_t sizeOnDisk(const std::string& path);

} // namespace tagwright::dicomcore
