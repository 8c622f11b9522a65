/*
 * Loads a preview picture for the selected file and holds its state for the panel. A load goes
 * from loadFileImage through the workspace's inspectImage hook to inspectImageFile, whose
 * background half has the engine render the file and rgbaImage widen the result to four channels.
 * The answer returns on the UI thread, where setResult stores it for imagePanelText to describe.
 * The image key and request number in the workspace tie an answer to the load that asked for it.
 */
#include "core/image_reader.hpp"

#include "core/source_tags.hpp"

#include <cstdint>
#include <limits>
#include <utility>

namespace tagwright {

namespace {

auto sourceImageAnswerKey(const Workspace& w) {
    return std::make_pair(w.sourceImageKey, w.sourceImageRequest);
}

} // namespace

void inspectImageFile(Workspace& w, const std::string& path,
                      std::function<void(std::shared_ptr<const Bitmap>, Failure)> answer) {
    using Rendered = Answered<std::shared_ptr<const Bitmap>>;
    // The background half works from the engine pointer and its own copy of the path, so it reads
    // no workspace state while the UI thread may be changing it.
    callInBackground(
        w, "图像预览窗口尚未就绪",
        [engine = w.engine.get(), path]() -> Rendered {
            auto image = engine->PreviewImageFile(path);
            if (!image)
                return {nullptr, image.error()};
            if (auto pixels = rgbaImage(std::move(*image)))
                return {std::make_shared<const Bitmap>(std::move(*pixels)), std::nullopt};
            // Neither bitmap nor error: the picture's size and bytes disagreed. setResult then
            // leaves both fields empty, and the panel says there is no preview.
            return {};
        },
        [answer = std::move(answer)](std::shared_ptr<const Bitmap> bitmap, Failure error) {
            // The renderer's context is current on the UI thread only.
            if (bitmap)
                bitmap->texture();
            answer(std::move(bitmap), std::move(error));
        });
}

void bindImageReader(Workspace& w) {
    w.inspectImage = [ws = &w](const std::string& path, auto answer) {
        inspectImageFile(*ws, path, std::move(answer));
    };
}

std::optional<platform::RgbaImage> rgbaImage(dicomcore::PreviewImage image) {
    if (image.Width <= 0 || image.Height <= 0)
        return std::nullopt;
    // Both sides are widened before multiplying, and the division below keeps the later `pixels *
    // 4` from wrapping round to a small size.
    const std::size_t pixels =
        static_cast<std::size_t>(image.Width) * static_cast<std::size_t>(image.Height);
    if (pixels > std::numeric_limits<std::size_t>::max() / 4)
        return std::nullopt;
    platform::RgbaImage out{image.Width, image.Height, {}};
    if (image.Kind == dicomcore::PreviewImageKind::RGBA) {
        if (image.Pixels.size() != pixels * 4)
            return std::nullopt;
        out.pixels = std::move(image.Pixels);
        return out;
    }
    if (image.Pixels.size() != pixels)
        return std::nullopt;
    out.pixels.resize(pixels * 4);
    // Gray is repeated into three channels with full opacity: pixel 2 with value 128 fills bytes 8
    // to 11 as 128, 128, 128, 255.
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t v = image.Pixels[i];
        out.pixels[4 * i] = v;
        out.pixels[4 * i + 1] = v;
        out.pixels[4 * i + 2] = v;
        out.pixels[4 * i + 3] = 255;
    }
    return out;
}

void setResult(imagePreviewState& state, std::shared_ptr<const Bitmap> bitmap, Failure error) {
    state.loading = false;
    state.bitmap = std::move(bitmap);
    state.err.clear();
    if (error) {
        state.bitmap.reset();
        state.err = error->message;
    }
}

std::string fileImageKey(const Workspace& w, const workspaceFile& file) {
    return sourceTagKey(w.scan, file) + ":" + std::to_string(w.sourceTags.request);
}

void loadFileImage(Workspace& w, const workspaceFile& file) {
    assertUiThread(w);
    if (w.demo || !w.inspectImage || !w.scan)
        return;
    std::string key = fileImageKey(w, file);
    // An unchanged key ends the call on later frames, also after a failed load, so a broken file
    // is not rendered again each frame.
    if (key == w.sourceImageKey)
        return;
    const std::string path = file.Path;
    // Key, number and loading state are set before the request because the reader can answer at
    // once; set afterwards, they would overwrite that answer.
    w.sourceImageKey = std::move(key);
    ++w.sourceImageRequest;
    w.sourceImage = imagePreviewState{.loading = true};
    w.inspectImage(
        path,
        unlessSuperseded(w, sourceImageAnswerKey,
                         [](Workspace& ws, std::shared_ptr<const Bitmap> bitmap, Failure error) {
                             setResult(ws.sourceImage, std::move(bitmap), std::move(error));
                         }));
}

std::string_view imagePanelText(const imagePreviewState& state) {
    if (state.loading)
        return "正在加载图像…";
    if (!state.err.empty())
        return state.err;
    return "当前文件没有图像预览；仍可查看 Tag";
}

} // namespace tagwright
