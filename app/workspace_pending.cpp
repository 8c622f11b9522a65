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

std::function<void(Workspace&, bool)> importSourcesStandIn;

// The import by the native open dialog. Until it lands no dialog exists to ask.
void importSources(Workspace& w, bool folder) {
    if (importSourcesStandIn)
        importSourcesStandIn(w, folder);
}

// The output-folder job. Until it lands it answers as a cancelled dialog.
Job chooseOutput(Workspace&) {
    return [] { return JobOutcome{}; };
}

} // namespace tagwright
