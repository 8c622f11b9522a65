// Page 0: the scanned files with their summary, search and status, and the inspector beside the
// selected file (its first frame and its complete tag list).
#pragma once

#include "controls.hpp"
#include "core/page_lists.hpp"
#include "core/workspace_state.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace tagwright {

// What the file table's status column says of a file.
statusLabel fileStatusLabel(const workspaceFile& file);
// The height of the inspector's first-frame image in a window whose content is `height` high.
float inspectorImageHeight(float height);

// Page 0, and the side panel of its selected file.
void filesPage(Workspace& w);
void fileInspector(Workspace& w, workspaceFile file);

} // namespace tagwright
