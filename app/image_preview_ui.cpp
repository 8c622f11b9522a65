#include "image_preview_ui.hpp"

#include "source_preview_ui.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <imgui_internal.h>
#include <limits>
#include <utility>

namespace tagwright {

namespace {

constexpr float kPanelRadius = 8, kTextPad = 12, kTextSize = 11;
constexpr int kTextLines = 5;

ImU32 hexColour(std::uint32_t rgb) {
    return ImGui::GetColorU32(ImVec4(static_cast<float>((rgb >> 16) & 0xFF) / 255.0f,
                                     static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                                     static_cast<float>(rgb & 0xFF) / 255.0f, 1));
}

auto sourceImageAnswerKey(const Workspace& w) {
    return std::make_pair(w.sourceImageKey, w.sourceImageRequest);
}

void drawPicture(ImDrawList* list, const Bitmap& bitmap, const ImRect& box) {
    drawFittedBitmap(list, bitmap, {box.Min, box.Max}, kPanelRadius);
}

void drawPanelText(ImDrawList* list, std::string_view text, const ImRect& box) {
    const TextStyle style{kTextSize, mutedColor};
    const float width = std::max(1.0f, box.GetWidth() - 2 * kTextPad);
    const std::string lines = wrapText(style, text, width, kTextLines);
    const auto count = 1 + std::count(lines.begin(), lines.end(), '\n');
    float y = box.Min.y + (box.GetHeight() - kTextSize * static_cast<float>(count)) / 2;
    std::string_view rest = lines;
    for (;;) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        const float x = box.Min.x + (box.GetWidth() - measureText(style, line).x) / 2;
        drawText(list, ImVec2(x, y), style, line);
        y += kTextSize;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
}

} // namespace

void inspectImageFile(Workspace& w, const std::string& path,
                      std::function<void(std::shared_ptr<const Bitmap>, Failure)> answer) {
    using Rendered = Answered<std::shared_ptr<const Bitmap>>;
    callInBackground(
        w, "图像预览窗口尚未就绪",
        [engine = w.engine.get(), path]() -> Rendered {
            auto image = engine->PreviewImageFile(path);
            if (!image)
                return {nullptr, image.error()};
            if (auto pixels = rgbaImage(std::move(*image)))
                return {std::make_shared<const Bitmap>(std::move(*pixels)), std::nullopt};
            return {};
        },
        [answer = std::move(answer)](Rendered rendered) {
            // The renderer's context is current on the UI thread only.
            if (rendered.value)
                rendered.value->texture();
            answer(std::move(rendered.value), std::move(rendered.error));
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
    if (key == w.sourceImageKey)
        return;
    const std::string path = file.Path;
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

ElementRect fittedPicture(int width, int height, ElementRect box) {
    const ImVec2 room(box.max.x - box.min.x, box.max.y - box.min.y);
    if (width <= 0 || height <= 0)
        return {box.min, box.min};
    const float scale =
        std::min(room.x / static_cast<float>(width), room.y / static_cast<float>(height));
    const ImVec2 size(static_cast<float>(width) * scale, static_cast<float>(height) * scale);
    const ImVec2 min(box.min.x + (room.x - size.x) / 2, box.min.y + (room.y - size.y) / 2);
    return {min, ImVec2(min.x + size.x, min.y + size.y)};
}

void drawFittedBitmap(ImDrawList* list, const Bitmap& bitmap, ElementRect box, float rounding) {
    const ImTextureID texture = bitmap.texture();
    if (!texture || bitmap.width() <= 0 || bitmap.height() <= 0)
        return;
    const ElementRect fitted = fittedPicture(bitmap.width(), bitmap.height(), box);
    // A picture that fills the box takes its rounded corners; a letterboxed one meets none.
    if (rounding > 0 && (box.max.x - box.min.x) - (fitted.max.x - fitted.min.x) < 1 &&
        (box.max.y - box.min.y) - (fitted.max.y - fitted.min.y) < 1)
        list->AddImageRounded(texture, fitted.min, fitted.max, ImVec2(0, 0), ImVec2(1, 1),
                              IM_COL32_WHITE, rounding);
    else
        list->AddImage(texture, fitted.min, fitted.max);
}

std::string_view imagePanelText(const imagePreviewState& state) {
    if (state.loading)
        return "正在加载图像…";
    if (!state.err.empty())
        return state.err;
    return "当前文件没有图像预览；仍可查看 Tag";
}

ElementRect dicomImageView(const imagePreviewState& state, std::string_view name, float height,
                           float width) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    if (width <= 0)
        width = avail.x;
    if (height <= 0)
        height = avail.y;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect box(pos, ImVec2(pos.x + std::max(0.0f, width), pos.y + std::max(0.0f, height)));
    ImGui::ItemSize(box.GetSize());
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID id = name.empty() ? window->GetID("image")
                                    : window->GetID(name.data(), name.data() + name.size());
    if (!ImGui::ItemAdd(box, id))
        return {box.Min, box.Max};
    ImDrawList* list = window->DrawList;
    list->AddRectFilled(box.Min, box.Max, hexColour(state.bitmap ? 0x121722 : 0xf6f8fb),
                        kPanelRadius);
    list->PushClipRect(box.Min, box.Max, true);
    if (state.bitmap) {
        drawPicture(list, *state.bitmap, box);
    } else {
        drawPanelText(list, imagePanelText(state), box);
    }
    list->PopClipRect();
    if (!state.bitmap)
        itemTooltip(imagePanelText(state));
    return {box.Min, box.Max};
}

} // namespace tagwright
