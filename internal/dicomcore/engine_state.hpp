// The engine's private state, for the engine's own files and its tests.
#pragma once

#include "batch_write.hpp"
#include "dicomcore/engine.hpp"
#include "preview.hpp"
#include "scan.hpp"
#include "worker_pool.hpp"

#include <mutex>
#include <optional>

namespace tagwright::dicomcore {

struct engineState {
    // Held for the whole of Scan, CommonTags, InvalidatePreview, Preview and Execute; never
    // re-entered (no method calls another).
    std::mutex mu;
    sessionMap sessions;
    // Its plans refer to the records of their scan in sessions: every Scan drops it first.
    std::optional<approval> approved;
    // Threads for the per-file work of one operation, read once when the engine is made: those
    // of Scan and Preview, and the files a batch write keeps in flight.
    unsigned workers = configuredWorkers();
    unsigned writers = configuredWriters();
    // Told of each file of a batch write as it counts as written; tests only, none otherwise.
    WrittenHook writtenHook = nullptr;

    // Held for the whole of every SaveSingleFile; not `mu`, so a save may overlap the batch
    // operations and tag reads.
    std::mutex saveMu;
};

engineState& stateOf(Engine& engine);

} // namespace tagwright::dicomcore
