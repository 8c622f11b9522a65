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

// The output tags page. Until it lands the result page lists the written files as that page
// will (none without a result, with nothing written, or in demonstration mode; else the files
// whose output path is not blank), shows the view empty and opens no folder.
std::vector<workspaceOutputFile> outputFiles(const Workspace& w) {
    std::vector<workspaceOutputFile> files;
    if (!w.result || w.result->Succeeded == 0 || w.demo)
        return files;
    for (const auto& file : w.result->Files)
        if (file.OutputPath.find_first_not_of(" \t\n\v\f\r") != std::string::npos)
            files.push_back(file);
    return files;
}

void showOutputTags(Workspace& w) {
    if (!outputFiles(w).empty())
        w.outputTags.visible = true;
}

void openResultDirectory(Workspace&) {}

void outputTagsPage(Workspace&) {}

// The single-file editor. Until it lands there is no editor to open.
void singleFileEditButton(Workspace&, const std::string&) {}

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

// The single-file viewer and the single-file editor dialog. Until they land nothing enters the
// viewer (no scan of sources is bound) and no editor opens, so there is nothing to draw.
void singleViewerTopbar(Workspace&) {}
void singleViewerPage(Workspace&) {}
void singleImageDialog(Workspace&) {}
void singleFileDialog(Workspace&) {}

} // namespace tagwright
