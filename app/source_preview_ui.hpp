// The complete tag list of a scanned source file as drawn (in the file inspector and the
// single-file viewer), the link that opens a long value whole and the read-only full-value
// dialog. What the list holds and how it loads is the core's (core/source_tags.hpp).
#pragma once

#include "core/source_tags.hpp"

#include <imgui.h>
#include <string>

namespace tagwright {

// Binds `copyText` to the clipboard of the UI toolkit; `main` calls it once the workspace is made.
void bindCopyText(Workspace& w);

// ---- Drawing -----------------------------------------------------------------------------------

// How far the entry of a list row keyed by `row` has come, 0 to 1, easing out over 180 ms; a
// row that was not drawn in the frame before enters anew. Tag lists rise their rows by 6 while
// they fade in.
float entryProgress(ImGuiID row);

// The list of the file with its states and footer, in the current container (the editor's
// button above it is the caller's).
void sourceTagList(Workspace& w, const workspaceFile& file);
// The full-value link of one row, when it needs one.
void tagValueButton(Workspace& w, const std::string& fileName, const dicomcore::TagValue& row);
// The height of that link, for lists that place their rows themselves.
float tagValueButtonHeight();
// The full-value dialog; the root view calls it on every frame.
void fullTagDialog(Workspace& w);

} // namespace tagwright
