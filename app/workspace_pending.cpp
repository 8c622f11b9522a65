// STAND-INS for operations of parts of the workspace that are not built yet. Each does the
// least that keeps its callers honest; delete each one when its own part lands.
#include "workspace_ui.hpp"

#include <utility>

namespace tagwright {

std::function<void(Workspace&, std::vector<std::string>)> importPathsStandIn;

// The import of sources. Until it lands no scan of sources is bound (inspectSources is none),
// so the open-file queue keeps its files and this is reached only from tests.
void importPaths(Workspace& w, std::vector<std::string> paths) {
    if (importPathsStandIn)
        importPathsStandIn(w, std::move(paths));
}

// The window chrome. Until it lands no window reports the room its own buttons take.
TitleBarInsets titleBarInsets(const Workspace&) {
    return {};
}

} // namespace tagwright
