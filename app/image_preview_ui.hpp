// The first frame of a DICOM file as a quick look beside its tags: the background reader that
// renders it through the engine and makes it a bitmap, the loading of the selected source file's
// image under a key and a request number, and the image panel.
#pragma once

#include "controls.hpp"
#include "workspace_state.hpp"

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

// Where a picture of `width` x `height` stands inside `box`: as large as fits with its aspect
// ratio kept, centred.
ElementRect fittedPicture(int width, int height, ElementRect box);
// Draws the bitmap fitted inside `box`; a picture that fills the box takes `rounding` at its
// corners.
void drawFittedBitmap(ImDrawList* list, const Bitmap& bitmap, ElementRect box, float rounding);

// What a panel without a bitmap says: loading, the error, or that there is no image.
std::string_view imagePanelText(const imagePreviewState& state);

// One image panel at the cursor, `width` wide (0: the rest of the line) and `height` high (0: the
// rest of the container): the bitmap fitted inside and centred, or the state's text.
ElementRect dicomImageView(const imagePreviewState& state, std::string_view name, float height,
                           float width = 0);

} // namespace tagwright
