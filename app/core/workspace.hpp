// The workspace as the application runs it: how it is made (its one engine, and the readers,
// dialogs and file manager it calls bound to the real ones), the window handed to it, the update
// check, and the batch road from the change preview to the written result. The state and the
// rules every operation keeps are in workspace_state.hpp.
#pragma once

#include "core/workspace_state.hpp"

#include <memory>

namespace tagwright {

// A new workspace with its one engine, idle on page 0 with no scan; the calling thread becomes
// the thread that owns its fields. Its injected operations are bound to the real readers.
std::unique_ptr<Workspace> NewWorkspace(WorkspaceHost host);

// Hands the main window to the workspace; files opened with the application before it are
// imported from now on.
void SetWindow(Workspace& w, platform::MainWindow* win);
// Asks the update client on a background task whether a newer release exists; one check at a
// time, and a failed check keeps the last answer.
void checkForUpdate(Workspace& w);
// The available update's button: the update client's own interactive check, when there is one.
void openUpdate(Workspace& w);

// ---- The batch road --------------------------------------------------------------------------

// The request that a preview and the following batch write send.
dicomcore::JobRequest job(const Workspace& w);
// The change preview: a job under "正在验证并预览修改", or at once for demonstration data.
void runPreview(Workspace& w);
// The batch write of the previewed request, under "正在写入并校验输出文件".
void runExecute(Workspace& w);
// The result page's "清空结果": back to the rules page without preview or result.
void clearResults(Workspace& w);

} // namespace tagwright
