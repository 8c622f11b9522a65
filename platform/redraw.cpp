/*
 * Passes redraw requests to the hook last set; with none they are dropped.
 */
#include "redraw.hpp"

#include <utility>

namespace tagwright::platform {

namespace {
// Built on first use, whatever the static initialisation order.
std::function<void(int)>& hook() {
    static std::function<void(int)> h;
    return h;
}
} // namespace

void setRedrawHook(std::function<void(int)> h) {
    hook() = std::move(h);
}

void requestRedraw(int frames) {
    if (hook())
        hook()(frames);
}

} // namespace tagwright::platform
