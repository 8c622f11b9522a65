// STAND-INS for operations of parts of the workspace that are not built yet. Each does the
// least that keeps its callers honest; delete each one when its own part lands.
#include "workspace_ui.hpp"

#include <utility>

namespace tagwright {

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

} // namespace tagwright
