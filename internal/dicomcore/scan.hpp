// The scan of the user's sources and the tag statistics of a scan. A scan's records are never
// changed after the scan: answers and later previews only read them.
#pragma once

#include "dicomcore/result.hpp"
#include "document.hpp"
#include "worker_pool.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright::dicomcore {

// One top-level element of a valid file, as the file's summary shows it.
struct summaryTag {
    Tag tag = 0;
    std::uint32_t offset = 0; // where its shown text lies in the file's texts
    std::uint32_t length = 0;
    bool text = false; // of a text VR: the shown text also stands for the element's value
};

// One candidate file of a scan with its summary, held compactly: no JSON value, and the shown
// texts of all its elements in one buffer. The scan's answer, its tag statistics and the
// preview's plans read it.
struct scanned {
    std::string id;
    std::string path;      // the resolved source joined with the names below it
    std::string relative;  // below the scan's base folder of that source
    std::int64_t size = 0; // from the folder listing
    bool valid = false;
    std::string error; // unreadable only: why, as reading said it

    // Valid only.
    std::string transferSyntax;
    bool hasSequence = false;
    std::vector<summaryTag> tags; // every top-level element, in ascending tag order
    // Each element's shown text, one after another: a text value whole, as answerValueText
    // gives it, "[Sequence]", or "[VR · n bytes]".
    std::string texts;

    std::string_view shown(const summaryTag& entry) const {
        return std::string_view(texts).substr(entry.offset, entry.length);
    }
    // The summary's text for the element with the tag: its shown text when it is of a text VR,
    // the empty text when it is absent or of another VR.
    std::string_view value(Tag tag) const;
};

// Reads one candidate whole and summarises it. It depends on nothing but the file (and a new
// random id), so candidates may be read on any thread and gathered in walk order; it holds the
// size of the file it opened, which may no longer be the size listed.
scanned scanCandidate(std::string path, std::string relative, std::int64_t size, TaskBytes& bytes);

// The summary of a document that reads correctly: a pure function of the document.
void summarise(const document& doc, scanned& into);

// One scan.
struct session {
    std::vector<std::string> sources;   // resolved, in the order given
    std::vector<scanned> files;         // the valid files, in walk order
    std::vector<scanned> unreadable;    // the candidates that failed to read, in walk order
    std::vector<bool> validInWalkOrder; // per candidate in walk order: in files, or unreadable

    // Appends the next candidate in walk order.
    void add(scanned candidate);
    std::size_t candidates() const { return validInWalkOrder.size(); }
};

// The engine's scans by scan id: after the first successful scan, only the newest.
using sessionMap = std::map<std::string, session>;

// Walks the sources and answers the scan, reading the files found on up to `workers` threads; a
// successful scan replaces every earlier one in sessions, a failing one leaves them.
Result<std::string> scanSources(sessionMap& sessions, const std::vector<std::string>& paths,
                                bool recursive, unsigned workers);

// The tag statistics of a held scan, filtered by the query.
Result<std::string> commonTags(const sessionMap& sessions, const std::string& scanId,
                               const std::string& query);

// Whole milliseconds since start, as the answers count them.
inline std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

} // namespace tagwright::dicomcore
