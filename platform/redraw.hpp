// Lets drawing code ask the event loop for more frames without input (animations), without
// depending on the window system.
#pragma once

#include <functional>

namespace tagwright::platform {

void setRedrawHook(std::function<void(int)> hook);
void requestRedraw(int frames = 1);

} // namespace tagwright::platform
