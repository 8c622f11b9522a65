// The import of sources: the open dialog for files and folders, the step that takes paths on the
// UI thread (from the dialog, a drop or a file opened with the application), and the scan that
// turns them into local paths and asks the engine for a recursive scan and its tag statistics.
//
// `importSources` and `importPaths` are declared with the workspace (workspace_ui.hpp).
#pragma once

#include "workspace_ui.hpp"

#include <string>
#include <vector>

namespace tagwright {

// What one import reads: the scan and its tag statistics.
struct sourceScan {
    workspaceScan scan;
    std::vector<workspaceTag> tags;
};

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
