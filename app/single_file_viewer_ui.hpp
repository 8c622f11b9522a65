// The single-file viewer: a DICOM file opened with the application, shown on a page of its own
// instead of the batch workspace, with its name and path, its first frame and a large-image
// dialog, a short summary, and its tags (the common ones, or all of them on request).
#pragma once

#include "core/single_viewer.hpp"

#include <string_view>
#include <utility>

namespace tagwright {

// The widths of the image column and the tag area in a body row `width` wide: what is left
// after the gap between them, shared 0.95 to 1.05, the first never below 360 and the second
// never below 480.
std::pair<float, float> singleViewerColumns(float width);

// The top bar drawn in place of the workspace's top bar and tabs while the viewer is shown.
void singleViewerTopbar(Workspace& w);
// The page; leaves the viewer when there is no file to show.
void singleViewerPage(Workspace& w);
// One cell of the file summary, `width` wide (0: the rest of the line): the label over the value
// ("空值" when it is empty).
void singleViewerMetadata(std::string_view label, std::string_view value, float width = 0);
// The large-image dialog; drawn on every frame, it shows only while it is open and a first frame
// is there to show.
void singleImageDialog(Workspace& w);

} // namespace tagwright
