// The import of sources: the open dialog for files and folders, the step that takes paths on the
// UI thread (from the dialog, a drop or a file opened with the application), the queue of files
// opened with the application, and the scan that turns paths into local paths and asks the
// engine for a recursive scan and its tag statistics.
#pragma once

#include "core/workspace_state.hpp"

#include <string>
#include <vector>

namespace tagwright {

// ---- On the UI thread -------------------------------------------------------------------------

// Asks for DICOM files, or for folders when `folder` is set, in the open dialog (a job under the
// busy label "选择要导入的文件") and imports what was chosen; refused unless the workspace is free.
void importSources(Workspace& w, bool folder);
// Imports `paths` as they come from the dialog, a drop (the window system's list, unfiltered) or
// the open-file queue: empty and repeated entries are dropped, everything derived from the last
// scan is reset, and the scan runs under the busy label "正在扫描 DICOM 文件"; its answer becomes
// the scan or the strip's message. Refused unless the workspace is free.
void importPaths(Workspace& w, std::vector<std::string> paths);

// Queues a file opened with the application (shows and focuses the window when there is one)
// and imports what the queue allows.
void openAssociatedFile(Workspace& w, std::string path);
// Imports the next queued file into the single-file viewer, once there is a window, an inspector
// and a free workspace; each import's answer drains the queue again.
void drainAssociatedFiles(Workspace& w);

// ---- The scan of sources ------------------------------------------------------------------------

// What one import reads: the scan and its tag statistics.
struct sourceScan {
    workspaceScan scan;
    std::vector<workspaceTag> tags;
};

// What the strip says of a scan that left files or folders out: the engine's sentences, each
// once, in the order first met, each ended as a sentence; empty when it read everything. The files
// it did read are taken all the same (by an import, and by the scan again after a save over a
// source), and without this a scan that lost some of its sources would look complete.
std::string scanWarningText(const std::vector<std::string>& warnings);

// The workspace's `inspectSources`: runs `readSourcePaths` on a background task of its own and
// answers on the UI thread. Without a window it answers at once, on the caller's thread, with
// "导入窗口尚未就绪".
void inspectSourcePaths(
    Workspace& w, std::vector<std::string> paths,
    std::function<void(std::optional<workspaceScan>, std::vector<workspaceTag>, Failure)> answer);

// Binds `inspectSources` to `inspectSourcePaths`.
void bindSourceInspector(Workspace& w);

// On a background task: normalises every entry (the first that cannot be is reported by its
// position), drops repeats, scans the rest recursively and reads the scan's tag statistics.
dicomcore::Result<sourceScan> readSourcePaths(dicomcore::Engine& engine,
                                              const std::vector<std::string>& paths);

// One entry as a clean absolute local path: a plain path (relative ones against the current
// folder), a "~" form, a path between quotes that names nothing with them, or a local "file:"
// address. A path that does not exist is no error here: the scan reports it.
dicomcore::Result<std::string> normalizeSourcePath(const std::string& text);

// "~" as the home folder and "~/rest" in it; every other text unchanged.
dicomcore::Result<std::string> expandSourceHome(const std::string& text);

} // namespace tagwright
