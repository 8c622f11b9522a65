// The single-file editor as drawn: the button that opens it and the modal dialog with its three
// pages. How its state moves between its modes, and the open and save operations, are the
// core's (core/single_file_edit.hpp).
#pragma once

#include "core/single_file_edit.hpp"

#include <string>
#include <vector>

namespace tagwright {

// ---- Drawing ------------------------------------------------------------------------------------

// The button "修改此文件" that opens the editor for `path`; nothing in demonstration mode.
void singleFileEditButton(Workspace& w, const std::string& path);
// The editor's modal dialog; the root view calls it on every frame (nothing while it is closed).
void singleFileDialog(Workspace& w);
// The dialog's three pages, drawn inside its panel.
void singleFileEditor(Workspace& w);
void singleFileSaveChoice(Workspace& w);
void singleFileSaved(Workspace& w);

} // namespace tagwright
