// Files and folders dropped on the main window. The window system reports a drop once, between
// two frames; the content of the next frame takes it, or it is gone: nothing is kept for later.
#pragma once

#include <string>
#include <vector>

namespace tagwright::platform {

// UI thread: the shell hands over one drop, its paths in the order the window system gave them.
// A second drop before the next frame is added after the first.
void deliverDrop(std::vector<std::string> paths);

// UI thread, inside a frame: the paths dropped since the last frame. Taking them consumes the
// drop, so nothing else sees it.
std::vector<std::string> takeDrop();

// UI thread: the shell after each frame's content. A drop that the content did not take is
// forgotten.
void forgetDrop();

} // namespace tagwright::platform
