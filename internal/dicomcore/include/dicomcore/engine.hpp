// The one batch engine of the process: it remembers the newest scan and at most one approved
// preview, and serialises every batch operation under one lock, file work included. Its state is
// private; what the application may call is below.
#pragma once

#include "dicomcore/records.hpp"
#include "dicomcore/result.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright::dicomcore {

struct engineState;

// The answer of a batch operation: one compact JSON text (no white space, every object's members
// in ascending order of their names), written once by the engine. Its texts are the engine's own,
// in UTF-8, except the paths and file names, which stay the file system's bytes, so that a name
// that is not UTF-8 still reaches its file.
struct JsonAnswer {
    std::string text;
};

class Engine {
public:
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // These hold the engine's lock for their whole run and never overlap one another. Every
    // scan drops the approval; a successful one replaces all earlier scans.
    Result<JsonAnswer> Scan(const std::vector<std::string>& paths, bool recursive);
    Result<JsonAnswer> CommonTags(const std::string& scanId, const std::string& query);
    void InvalidatePreview();
    // A successful preview leaves the approval that a batch write of the identical request
    // takes; every batch write takes it away, successful or not.
    Result<JsonAnswer> Preview(JobRequest request);
    Result<JsonAnswer> Execute(JobRequest request);

    // These take no lock: they may run beside any of the methods above.
    Result<TagPreview> InspectFile(const std::string& path);
    Result<PreviewImage> PreviewImageFile(const std::string& path);

    // Reads one file into an editable snapshot; takes no lock and keeps nothing.
    Result<SingleFileEditSnapshot> OpenSingleFileEdit(const std::string& path) const;
    // Checks one proposed value against a snapshot (none: null); no file access, no lock, no
    // state, so the editor may call it on every frame.
    Status ValidateSingleFileValue(const SingleFileEditSnapshot* snapshot, std::string_view tag,
                                   std::string_view value) const;
    // Writes, verifies and commits an edited copy as a new file or over the source (keeping a
    // verified backup), under a lock of its own, so a save may overlap the batch operations and
    // tag reads. No result: nothing was committed. A result with an error: committed, but the
    // final read-back failed.
    SingleFileSaveAnswer SaveSingleFile(SingleFileSaveRequest request);

private:
    Engine();
    friend std::unique_ptr<Engine> New();
    // The engine's own files reach the state through this; nothing outside the engine can.
    friend engineState& stateOf(Engine& engine);

    std::unique_ptr<engineState> m_state;
};

std::unique_ptr<Engine> New();

} // namespace tagwright::dicomcore
