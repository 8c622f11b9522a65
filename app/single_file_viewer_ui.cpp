/*
 * Draws the single-file viewer: a top bar, a page and a large-image dialog, all working on the
 * shared `Workspace`. The page fetches the shown file, asks for its tags and first image, then
 * lays out a header over an image column and a tag area. Positions are computed by hand: a part is
 * drawn at explicit screen coordinates, then the cursor goes back to its corner and a `Dummy` of
 * the full size reserves the space. Controls talk through flags in the workspace; the image card
 * sets `singleImageOpen`, which the dialog reads and clears. Heights are measured before drawing,
 * so the measuring and drawing functions must change together.
 */
#include "single_file_viewer_ui.hpp"

#include "controls.hpp"
#include "icons.hpp"
#include "image_preview_ui.hpp"
#include "single_file_ui.hpp"
#include "source_preview_ui.hpp"

#include <algorithm>
#include <filesystem>

namespace tagwright {

namespace {

// The paddings and gaps below serve both measuring and drawing, so a change here keeps the two in
// step. The text sizes (10, 13 and 14 in the summary) are literals repeated in both places and
// have to be changed by hand.
constexpr float kTopbarHeight = 54, kTopbarGap = 13, kAppIconSide = 27;
constexpr float kPageGap = 14, kHeaderGap = 16, kNamePathGap = 4, kButtonHeight = 40;
constexpr float kBodyGap = 18, kLeftMin = 360, kRightMin = 480;
constexpr float kCardRadius = 10, kCardPad = 14, kImageCardGap = 10, kSummaryGap = 12;
constexpr float kCellGap = 18, kCellLineGap = 4;
constexpr float kTagAreaPad = 16, kTagAreaGap = 12, kTagHeaderGap = 10, kModeButtonHeight = 30;

// Text cut to one line of `width`, with its whole self as tooltip.
void oneLine(const TextStyle& style, std::string_view text, float width) {
    textItem(style, wrapText(style, text, std::max(1.0f, width), 1));
    // The tooltip belongs to the item drawn just before it, so nothing may come between these two
    // calls.
    itemTooltip(text);
}

// A card: a child region with rounded corners and its own padding and gap; `name` is what it is
// called, to the user and to the toolkit.
class Card {
public:
    // The three variables and two colours must be pushed before `BeginChild`, which reads them as
    // it creates the region.
    Card(const char* name, ImVec2 size, float padding, float gap, bool border,
         const ImVec4& background) {
        ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, kCardRadius);
        ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, border ? 1.0f : 0.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
        ImGui::PushStyleColor(ImGuiCol_Border, lineColor);
        ImGui::PushStyleColor(ImGuiCol_ChildBg, background);
        // Sizes are raised to at least 1 because the toolkit reads 0 as "the remaining space" and
        // a negative size as a distance from the far edge. `AlwaysUseWindowPadding` is needed for
        // the borderless summary card, since a child without a border otherwise gets no padding.
        ImGui::BeginChild(name, ImVec2(std::max(1.0f, size.x), std::max(1.0f, size.y)), border,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                              ImGuiWindowFlags_AlwaysUseWindowPadding);
        // Pushed inside the child, so that the gap applies to the card's contents and not to the
        // region around it.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                            ImVec2(ImGui::GetStyle().ItemSpacing.x, gap));
    }
    // Undoes the constructor in reverse: the spacing goes while the child is still current, then
    // the child ends, then the colours and the other variables are popped. `EndChild` is due
    // whatever `BeginChild` returned.
    ~Card() {
        ImGui::PopStyleVar();
        ImGui::EndChild();
        ImGui::PopStyleColor(2);
        ImGui::PopStyleVar(3);
    }
    // A copy would end the child and pop the style stacks a second time.
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;
};

// The toolkit's standard button in its secondary look, 30 high, with a 12-pixel label.
bool modeButton(std::string_view label) {
    const Theme& theme = installedTheme();
    const TextStyle style{12, theme.text};
    const ImVec2 text = measureText(style, label);
    // The label is the identity, so the button in `tagArea` becomes a new item when its text
    // switches. The end pointer is passed because a `string_view` need not end in a null
    // character.
    const ImGuiID id = ImGui::GetID(label.data(), label.data() + label.size());
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The 20 is 10 of padding on either side of the label. `tagArea` repeats this sum to place the
    // button, so both must change together.
    const ElementRect bb{pos, ImVec2(pos.x + text.x + 20, pos.y + kModeButtonHeight)};
    const ItemPress press = pressableItem(bb, id);
    if (!press.visible)
        return false;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec4 bg = press.held      ? theme.surfacePressed
                      : press.hovered ? theme.surfaceHovered
                                      : theme.surface;
    list->AddRectFilled(bb.min, bb.max, ImGui::GetColorU32(bg), theme.cornerRadius);
    list->AddRect(bb.min, bb.max, ImGui::GetColorU32(theme.border), theme.cornerRadius, 0, 1);
    drawText(list, ImVec2(bb.min.x + 10, bb.min.y + (kModeButtonHeight - text.y) / 2), style,
             label);
    return press.pressed;
}

// Measures what `singleViewerMetadata` draws: a label of size 10, the gap of 4, and one line of
// value at size 13. An empty value is measured by its replacement text, as it is drawn.
float metadataHeight(std::string_view value, float width) {
    return lineHeight(10) + kCellLineGap + selectableTextHeight({13}, shownValue(value), width, 1);
}

void headerRow(Workspace& w, const workspaceFile& file, float width) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float button = actionButtonWidth("打开所在位置", &folderIcon);
    const float textWidth = std::max(1.0f, width - button - kHeaderGap);
    const TextStyle name{20, inkColor, 0, true};
    const TextStyle path{11, mutedColor};
    const float column = lineHeight(name.size) + kNamePathGap + lineHeight(path.size);
    // The row is as high as the taller of the text column and the button, and each is centred in
    // it. The 40 is taken as the height `actionButton` draws.
    const float height = std::max(column, kButtonHeight);

    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + (height - column) / 2));
    ImGui::BeginGroup();
    // Replaces the page's gap of 14 with 4 between name and path, and is popped before the button
    // is drawn.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                        ImVec2(ImGui::GetStyle().ItemSpacing.x, kNamePathGap));
    oneLine(name, file.FileName, textWidth);
    oneLine(path, file.Path, textWidth);
    ImGui::PopStyleVar();
    ImGui::EndGroup();

    ImGui::SetCursorScreenPos(ImVec2(top.x + width - button, top.y + (height - kButtonHeight) / 2));
    // The button waits while the workspace is busy. The callback may be unset, and then a press
    // does nothing.
    if (actionButton("打开所在位置", &folderIcon, false, !w.busy.empty()) && w.openOutputPath) {
        const std::string folder = std::filesystem::path(file.Path).parent_path().string();
        // The callback answers with an error text on failure; on success `w.err` keeps what it
        // held.
        if (const auto error = w.openOutputPath(folder))
            w.err = "无法打开文件位置：" + *error;
    }
    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(width, height));
}

void imageCard(Workspace& w, ImVec2 size) {
    Card card("单文件图像区域", size, kCardPad, kImageCardGap, true, ImVec4(0, 0, 0, 0));
    const float inner = ImGui::GetContentRegionAvail().x;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const TextStyle title{16, inkColor, 0, true};
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + (kButtonHeight - lineHeight(title.size)) / 2));
    textItem(title, "图像预览");
    const float button = actionButtonWidth("打开大图", &arrowRightIcon);
    ImGui::SetCursorScreenPos(ImVec2(top.x + inner - button, top.y));
    // Disabled until there is a bitmap. The press only sets the flag; `singleImageDialog` draws
    // the same `sourceImage`.
    if (actionButton("打开大图", &arrowRightIcon, false, !w.sourceImage.bitmap))
        w.singleImageOpen = true;
    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(inner, kButtonHeight));

    const TextStyle note{10, mutedColor};
    // The image takes what is left once the note's line and the gap above it are set aside, so the
    // note ends at the bottom of the card.
    const float image =
        ImGui::GetContentRegionAvail().y - lineHeight(note.size) - ImGui::GetStyle().ItemSpacing.y;
    dicomImageView(w.sourceImage, "DICOM 首帧图像", std::max(1.0f, image));
    textItem(note, "首帧 · 仅供快速查看，非诊断用途");
}

// Adds up `summaryCard` from top to bottom without drawing it, because the page must know this
// height before it can size the image above. For a width of 570 a cell is (570 - 28 - 18) / 2 =
// 262 wide, the same as the card gets from its padded inner width.
float summaryHeight(const workspaceFile& file, float width) {
    const float cell = std::max(1.0f, (width - 2 * kCardPad - kCellGap) / 2);
    const float first = std::max(metadataHeight(file.Modality, cell),
                                 metadataHeight(readableBytes(file.Size), cell));
    const float second = std::max(metadataHeight(file.PatientID, cell),
                                  metadataHeight(file.SeriesDescription, cell));
    return kCardPad + lineHeight(14) + kSummaryGap + first + kSummaryGap + second + kCardPad;
}

void summaryCard(const workspaceFile& file, ImVec2 size) {
    Card card("单文件文件摘要", size, kCardPad, kSummaryGap, false, rgba(0xf7, 0xf9, 0xfc));
    textItem({14, inkColor, 0, true}, "文件信息");
    const float inner = ImGui::GetContentRegionAvail().x;
    const float cell = std::max(1.0f, (inner - kCellGap) / 2);
    // A named string, because `rows` holds only views: a temporary would be gone before the loop
    // reads it.
    const std::string size_ = readableBytes(file.Size);
    const std::pair<std::pair<const char*, std::string_view>,
                    std::pair<const char*, std::string_view>>
        rows[] = {{{"影像类型", file.Modality}, {"文件大小", size_}},
                  {{"患者编号", file.PatientID}, {"序列描述", file.SeriesDescription}}};
    for (const auto& [left, right] : rows) {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const float height =
            std::max(metadataHeight(left.second, cell), metadataHeight(right.second, cell));
        ImGui::PushID(left.first);
        singleViewerMetadata(left.first, left.second, cell);
        ImGui::SetCursorScreenPos(ImVec2(top.x + cell + kCellGap, top.y));
        singleViewerMetadata(right.first, right.second, cell);
        ImGui::PopID();
        // The right cell was placed by hand, so the row is reserved at the height of its taller
        // cell; the next row then starts below both.
        ImGui::SetCursorScreenPos(top);
        ImGui::Dummy(ImVec2(inner, height));
    }
}

void tagArea(Workspace& w, const workspaceFile& file, ImVec2 size) {
    Card card("单文件 Tag 区域", size, kTagAreaPad, kTagAreaGap, true, ImVec4(0, 0, 0, 0));
    const float inner = ImGui::GetContentRegionAvail().x;
    // Read once, so the title, button and search hint agree within a frame. After a press they
    // change in the next frame, while `sourceTagList` reads the flag itself and switches at once.
    const bool all = w.singleViewerAllTags;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const TextStyle title{16, inkColor, 0, true};
    ImGui::SetCursorScreenPos(
        ImVec2(top.x, top.y + (kModeButtonHeight - lineHeight(title.size)) / 2));
    textItem(title, all ? "全部标签" : "常用标签");

    const char* mode = all ? "仅显示常用标签" : "显示全部标签";
    const float modeWidth = measureText({12}, mode).x + 20;
    constexpr float kIconButton = 30;
    // Outside demonstration mode this leaves 10 + 30 for the refresh button, which sits flush
    // right. In demonstration mode there is none and the mode button takes the edge.
    const float trailing = modeWidth + (w.demo ? 0 : kTagHeaderGap + kIconButton);
    ImGui::SetCursorScreenPos(ImVec2(top.x + inner - trailing, top.y));
    if (modeButton(mode)) {
        w.singleViewerAllTags = !w.singleViewerAllTags;
        // The list changes its rows, so the old scroll position and row heights no longer fit.
        // With the heights empty, the list sets its scroll from the fresh state.
        w.tagsList = {};
    }
    if (!w.demo) {
        ImGui::SetCursorScreenPos(ImVec2(top.x + inner - kIconButton, top.y));
        const bool loading = w.sourceTags.loading;
        // Blocked during a load, so a second cannot be started here, and while an edit is active.
        if (smallIconButtonAnimated("重新读取 Tag", refreshIcon, loading || w.singleEdit.active(),
                                    loading, "single-viewer-refresh"))
            loadSourceTags(w, file);
    }
    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(inner, kModeButtonHeight));

    searchInput(w.tagQuery, "搜索 Tag 或值",
                all ? "搜索全部标签的编号、关键词或值" : "搜索常用标签的编号、关键词或值");
    sourceTagList(w, file);
}

} // namespace

// A width of 1218 leaves 1200, shared 570 to 630. At 918 the right share of 472.5 is raised to 480
// and the left gets 420. Below 858 both minimums hold and the columns together are wider than the
// row.
std::pair<float, float> singleViewerColumns(float width) {
    const float room = std::max(0.0f, width - kBodyGap);
    float left = room * 0.95f / 2;
    float right = room - left;
    if (left < kLeftMin) {
        left = kLeftMin;
        right = std::max(kRightMin, room - kLeftMin);
    } else if (right < kRightMin) {
        right = kRightMin;
        left = std::max(kLeftMin, room - kRightMin);
    }
    return {left, right};
}

void singleViewerTopbar(Workspace& w) {
    assertUiThread(w);
    const TitleBarInsets insets = titleBarInsets(w);
    // The larger of inset plus margin and a fixed minimum: an inset of 70 gives 100, one of 90
    // gives 105.
    const float left = std::max(insets.left + 15, 100.0f);
    const float right = std::max(insets.right + 12, 28.0f);
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    auto centred = [&](float height) { return top.y + (kTopbarHeight - height) / 2; };

    float x = top.x + left;
    {
        const ElementRect box{ImVec2(x, centred(kAppIconSide)),
                              ImVec2(x + kAppIconSide, centred(kAppIconSide) + kAppIconSide)};
        ImGui::SetCursorScreenPos(box.min);
        if (placeItem(box, ImGui::GetID("Tagwright 图标")))
            drawFittedBitmap(ImGui::GetWindowDrawList(), appIconBitmap(), box, 0);
        x += kAppIconSide + kTopbarGap;
    }
    for (const auto& [style, text] : {std::pair{TextStyle{15, inkColor, 0, true}, "Tagwright"},
                                      std::pair{TextStyle{12, mutedColor}, "单文件查看"}}) {
        const ImVec2 size = measureText(style, text);
        ImGui::SetCursorScreenPos(ImVec2(x, centred(size.y)));
        textItem(style, text);
        x += size.x + kTopbarGap;
    }

    // At the right: the editor's button for the shown file, then the way to the batch workspace.
    TrailingGroup actions("single-viewer-actions");
    const float leave = actionButtonWidth("进入批量工作台", &tableIcon);
    // The group's width is asked for before its buttons are drawn, so it cannot count this
    // frame's. The leave button, which is always drawn, sets the lower bound.
    ImGui::SetCursorScreenPos(
        ImVec2(top.x + width - right - std::max(actions.width(), leave), centred(kButtonHeight)));
    actions.begin();
    if (const workspaceFile* file = singleViewerFile(w)) {
        const ImVec2 before = ImGui::GetCursorScreenPos();
        singleFileEditButton(w, std::string(file->Path));
        // A drawn item moves the cursor to the next line, and `SameLine` brings it back. Called
        // when no button was drawn, it would attach the next one to an unrelated earlier item.
        if (ImGui::GetCursorScreenPos().y != before.y) // it drew a button
            ImGui::SameLine(0, kTopbarGap);
    }
    if (actionButton("进入批量工作台", &tableIcon, false, !w.busy.empty() || w.singleEdit.active()))
        leaveSingleViewer(w);
    actions.end();

    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(width, kTopbarHeight));
}

void singleViewerPage(Workspace& w) {
    assertUiThread(w);
    const workspaceFile* shown = singleViewerFile(w);
    if (!shown) {
        leaveSingleViewer(w);
        return;
    }
    // A copy: what a control does in this frame must not pull the file from under the page.
    const workspaceFile file = *shown;
    // Both are called on every frame the page is drawn, ahead of the cards that read `sourceTags`
    // and `sourceImage`.
    ensureSourceTags(w, file);
    loadFileImage(w, file);

    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                        ImVec2(ImGui::GetStyle().ItemSpacing.x, kPageGap));
    const float width = ImGui::GetContentRegionAvail().x;
    headerRow(w, file, width);

    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float height = std::max(0.0f, ImGui::GetContentRegionAvail().y);
    const auto [leftWidth, rightWidth] = singleViewerColumns(width);
    const float summary = summaryHeight(file, leftWidth);
    // The summary is pinned to the bottom and the image gets the rest: with a height of 600 and a
    // summary of 120, the image is 466 high and the summary starts at 480. When there is too
    // little room the image shrinks to the card's minimum of 1.
    imageCard(w, ImVec2(leftWidth, std::max(0.0f, height - kPageGap - summary)));
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + std::max(0.0f, height - summary)));
    summaryCard(file, ImVec2(leftWidth, summary));
    ImGui::SetCursorScreenPos(ImVec2(top.x + leftWidth + kBodyGap, top.y));
    tagArea(w, file, ImVec2(rightWidth, height));
    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(width, height));
    ImGui::PopStyleVar();
}

// The label is also the identity of the selectable value, so two cells in one scope need different
// labels. Any change in layout here must be matched in `metadataHeight`.
void singleViewerMetadata(std::string_view label, std::string_view value, float width) {
    if (width <= 0)
        width = ImGui::GetContentRegionAvail().x;
    // The group holds the left edge: without it the value in a right-hand cell would start back at
    // the window's edge instead of under its label.
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                        ImVec2(ImGui::GetStyle().ItemSpacing.x, kCellLineGap));
    textItem({10, mutedColor}, label);
    const std::string_view shown = shownValue(value);
    selectableText(label, {13, installedTheme().text}, shown, std::max(1.0f, width), 1);
    itemTooltip(shown);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
}

void singleImageDialog(Workspace& w) {
    assertUiThread(w);
    const imagePreviewState& image = w.sourceImage;
    // A render that ended without a picture leaves the dialog nothing to show: it closes instead
    // of staying open unseen, which would keep the workspace from taking files.
    if (w.singleImageOpen && !image.bitmap && !image.loading)
        w.singleImageOpen = false;
    // While the picture renders again the dialog is not drawn; it returns with the new picture.
    bool open = w.singleImageOpen && image.bitmap;
    // Remembered because `open` is also false while a picture is loading. Only a change from open
    // to closed during this call clears the flag below, so a dialog hidden by a new render keeps
    // its wish to be shown.
    const bool wasOpen = open;
    {
        DialogLook look;
        look.width = 920;
        look.height = 700;
        look.padding = 18;
        look.radius = 16;
        look.gap = 12;
        look.panel = rgba(0x10, 0x15, 0x1e);
        look.backdrop = rgba(0x0c, 0x12, 0x1c, 0x8c);
        Dialog dialog("##single-image", open, look);
        if (dialog) {
            const float inner = look.width - 2 * look.padding;
            const ImVec2 top = ImGui::GetCursorScreenPos();
            constexpr float kClose = 30;
            const TextStyle title{17, rgba(0xff, 0xff, 0xff), 0, true};
            ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + (kClose - lineHeight(title.size)) / 2));
            textItem(title, "DICOM 首帧图像");
            ImGui::SetCursorScreenPos(ImVec2(top.x + inner - kClose, top.y));
            if (smallIconButton("关闭图像预览", closeIcon, false))
                open = false;
            ImGui::SetCursorScreenPos(top);
            ImGui::Dummy(ImVec2(inner, kClose));

            const ImVec2 pos = ImGui::GetCursorScreenPos();
            // Reaches down to the panel's bottom padding: a picture starting 60 below the panel's
            // top gets 700 - 18 - 60 = 622.
            const float boxHeight =
                std::max(1.0f, ImGui::GetWindowPos().y + look.height - look.padding - pos.y);
            const ElementRect box{pos, ImVec2(pos.x + inner, pos.y + boxHeight)};
            if (placeItem(box, ImGui::GetID("DICOM 首帧图像"))) {
                ImDrawList* list = ImGui::GetWindowDrawList();
                list->AddRectFilled(box.min, box.max, ImGui::GetColorU32(rgba(0x05, 0x07, 0x0b)));
                list->PushClipRect(box.min, box.max, true);
                drawFittedBitmap(list, *image.bitmap, box, 0);
                list->PopClipRect();
            }
        }
    }
    if (wasOpen && !open)
        w.singleImageOpen = false;
}

} // namespace tagwright
