// Where the single-file editor saves a new file: the proposed path beside the file and the save
// dialog that lets the user confirm or change it.
#pragma once

#include "core/workspace_state.hpp"

#include <functional>
#include <string>

namespace tagwright {

// The workspace's `chooseSingleDestination`: on a background task of its own, shows the save
// dialog at the proposed path (`proposedSingleFileDestination`) and waits; answers on the UI thread
// with the chosen path (empty when cancelled) or the dialog's error. Without a window it answers at
// once, on the caller's thread, with an empty path and "保存窗口尚未就绪".
void pickSingleDestination(Workspace& w, const std::string& path,
                           std::function<void(std::string, Failure)> answer);

// Binds `chooseSingleDestination` to `pickSingleDestination`.
void bindSingleDestination(Workspace& w);

} // namespace tagwright
