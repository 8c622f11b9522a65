/*
 * Looks the viewer's file up by path on each call, so a path the current scan does not hold falls
 * back to the first file; leaving clears that path with the mode flags.
 */
#include "core/single_viewer.hpp"

namespace tagwright {

const workspaceFile* singleViewerFile(const Workspace& w) {
    if (!w.scan || w.scan->Files.empty())
        return nullptr;
    if (!w.singleViewerPath.empty())
        for (const workspaceFile& file : w.scan->Files)
            if (file.Path == w.singleViewerPath)
                return &file;
    return &w.scan->Files.front();
}

void leaveSingleViewer(Workspace& w) {
    assertUiThread(w);
    w.singleViewer = false;
    w.singleViewerAllTags = false;
    w.singleImageOpen = false;
    w.singleViewerPath.clear();
    showPage(w, Page::Files);
}

} // namespace tagwright
