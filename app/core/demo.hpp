// Demonstration mode: twelve invented CT files and one rule, shown without reading or writing
// anything, and their change preview computed on the spot.
#pragma once

#include "core/workspace_state.hpp"

namespace tagwright {

// Fills the workspace with twelve invented CT files and one rule, or loads them afresh; nothing
// is read or written while the mode is on, and the next import ends it.
void LoadDemo(Workspace& w);
// The change preview of the demonstration data, computed on the spot in place of the engine's.
workspacePreview demoPreview(const Workspace& w);

} // namespace tagwright
