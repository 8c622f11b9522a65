// The window chrome around the pages: the sidebar (brand, import, workspace, navigation), the top
// bar with the release notes and the update, the page tabs, the strips, the page area with its
// entrance, the welcome before the first import, the bottom bar with the output folder, preview
// and batch write, and the root view that draws them, the dialogs above them and takes drops.
#pragma once

#include "core/workspace_state.hpp"
#include "icons.hpp"

#include <array>

namespace tagwright {

// One page of the workspace: its name, its icon and what draws its body.
struct workspacePage {
    const char* name;
    const Icon* icon;
    void (*body)(Workspace&);
};
// The four pages in order; the index is the value of `page`.
extern const std::array<workspacePage, kPageCount> workspacePages;

// The window's content, rebuilt from the workspace on every frame: the chrome around the page,
// the page, the dialogs above everything, and the whole window as the drop target for DICOM
// files and folders.
void View(Workspace& w);
// The parts of the chrome; View calls them.
void sidebar(Workspace& w);
void topbar(Workspace& w);
void tabs(Workspace& w);
void welcome(Workspace& w);
void bottomBar(Workspace& w);

// The top bar's inner margins: clear of the window's own buttons on a hidden title bar.
struct sideMargins {
    float left;
    float right;
};
sideMargins topbarMargins(const Workspace& w);

} // namespace tagwright
