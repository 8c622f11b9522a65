// The first frame of a DICOM file as data: the background reader that renders it through the
// engine and makes it a bitmap, and the loading of the selected source file's image under a key
// and a request number.
#pragma once

#include "core/workspace_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tagwright {

// Renders the first frame of the file at `path` on a background task of its own and answers on
// the UI thread with the bitmap (its texture made there) or the engine's error. Without a window
// it answers at once, on the caller's thread, with "图像预览窗口尚未就绪".
void inspectImageFile(Workspace& w, const std::string& path,
                      std::function<void(std::shared_ptr<const Bitmap>, Failure)> answer);

// Binds `inspectImage` to `inspectImageFile`.
void bindImageReader(Workspace& w);

// The engine's gray or RGBA picture as RGBA pixels; none when its size and its pixels disagree.
std::optional<platform::RgbaImage> rgbaImage(dicomcore::PreviewImage image);

// Ends a render: the bitmap, or the error's text and no bitmap.
void setResult(imagePreviewState& state, std::shared_ptr<const Bitmap> bitmap, Failure error);

// The file's tag-list key, ":" and the tag list's request number: a new file, a new scan and
// every reload of the tag list give a new key.
std::string fileImageKey(const Workspace& w, const workspaceFile& file);

// Called on every frame right after `ensureSourceTags`: renders the file's first frame into
// `sourceImage` when its image key changed.
void loadFileImage(Workspace& w, const workspaceFile& file);

// What a panel without a bitmap says: loading, the error, or that there is no image.
std::string_view imagePanelText(const imagePreviewState& state);

} // namespace tagwright
