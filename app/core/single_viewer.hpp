// The single-file viewer's state: the file it shows and the way back to the batch workspace.
#pragma once

#include "core/workspace_state.hpp"

namespace tagwright {

// The file the viewer shows: the scan's file at `singleViewerPath`, else the scan's first file;
// none without a scan or without files.
const workspaceFile* singleViewerFile(const Workspace& w);
// Back to the batch workspace's file list; the scan, its tags and its image stay loaded.
void leaveSingleViewer(Workspace& w);

} // namespace tagwright
