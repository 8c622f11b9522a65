/*
 * Draws the window's frame around the pages and turns clicks into workspace calls. View makes one
 * frame: it installs the theme, takes in files handed to the program, draws the sidebar and then
 * the main column from top bar to bottom bar, and ends with the dialogs so that they lie above.
 * The parts place their contents by screen coordinates and then claim their space, mostly through
 * endRow, so that the next part starts below. What lasts between frames is in the Workspace,
 * except the page transition, which is kept in ImGui's state storage. The single-file viewer does
 * without sidebar, tabs and bottom bar.
 */
#include "chrome.hpp"

#include "change_pages.hpp"
#include "controls.hpp"
#include "core/demo.hpp"
#include "core/import_sources.hpp"
#include "core/output_preferences.hpp"
#include "core/workspace.hpp"
#include "file_drop.hpp"
#include "files_page.hpp"
#include "keyboard_order.hpp"
#include "redraw.hpp"
#include "release_notes_ui.hpp"
#include "rules_page.hpp"
#include "shell.hpp"
#include "single_file_ui.hpp"
#include "single_file_viewer_ui.hpp"
#include "source_preview_ui.hpp"

#include <algorithm>
#include <cstdio>
#include <imgui.h>
#include <optional>

namespace tagwright {

// The order has to match the values of Page: w.page indexes this table to find the body to draw,
// and the sidebar and the tabs cast their loop index back to Page. The sidebar also ties its
// counts to positions 0 and 1.
const std::array<workspacePage, kPageCount> workspacePages = {{
    {"文件", &documentIcon, filesPage},
    {"编辑规则", &slidersIcon, rulesPage},
    {"修改预览", &tableIcon, previewPage},
    {"处理结果", &checkCircleIcon, resultPage},
}};

namespace {

constexpr float kSidebarWidth = 248;
constexpr float kBarHeight = 54; // the top bar, and the sidebar's row beside it
constexpr float kTabsHeight = 39;
// View reserves the sum of these two, 107, below the page area and bottomBar claims the same sum,
// so a change of either moves both.
constexpr float kActionRowHeight = 82, kStatusRowHeight = 25;
constexpr float kPageTransitionSeconds = 0.22f;
constexpr float kPageRise = 10;

constexpr const char* kDemoNotice = "合成演示：未读取患者文件，安全写入已停用。";

// A clickable area without a look of its own; `name` is its accessible name.
struct Pressed {
    bool clicked = false;
    bool hovered = false;
    bool held = false;
};

// The name is also the ImGui ID, so two areas in the same window and ID scope need different
// names. A click by mouse and a press by keyboard come back through the same clicked flag, so
// callers need not tell them apart.
Pressed pressable(std::string_view name, ImVec2 pos, ImVec2 size) {
    ImGui::SetCursorScreenPos(pos);
    const std::string id(name);
    Pressed p;
    // InvisibleButton asserts on a size of zero, and a caller can pass one: the output folder's
    // area shrinks to 0 when the bottom bar has no room left. Hence the floor of 1.
    p.clicked =
        ImGui::InvisibleButton(id.c_str(), ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    p.hovered = ImGui::IsItemHovered();
    p.held = ImGui::IsItemActive();
    // Rows, tabs and links take the keyboard in their drawing order, as the controls do.
    const ImRect box(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    if (keyboardStop(ImGui::GetItemID(), box, StopKind::Button, !itemsEnabledHere(), 6))
        p.clicked = true;
    // Masks both sources at once, so neither mouse nor keyboard can press an area inside a
    // disabled block.
    p.clicked = p.clicked && itemsEnabledHere();
    return p;
}

// GetColorU32 multiplies in the style's current alpha, so shapes drawn by hand fade with the page
// entrance and dim inside BeginDisabled, as ImGui's own controls do.
ImU32 colour(const ImVec4& c) {
    return ImGui::GetColorU32(c);
}

// The rows of the chrome follow each other without a gap.
struct NoGap {
    // Only the vertical spacing becomes 0; the horizontal one is kept. The push lasts as long as
    // the object, and a copy would pop the style stack twice, which is why copying is deleted.
    NoGap() {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    }
    ~NoGap() { ImGui::PopStyleVar(); }
    NoGap(const NoGap&) = delete;
    NoGap& operator=(const NoGap&) = delete;
};

// How far the page area is into its entrance (0 to 1, easing out). Every new key (another page,
// or into or out of the single-file viewer) starts it again.
float pageEntrance(const char* key) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const auto keyId = static_cast<int>(ImGui::GetID(key));
    const ImGuiID shownId = ImGui::GetID("page-area-key");
    const ImGuiID sinceId = ImGui::GetID("page-area-since");
    const float now = static_cast<float>(ImGui::GetTime());
    // An entry never set reads as 0, so the very first frame starts an entrance too. The key and
    // its start time are written together, which keeps the time below from belonging to another
    // page.
    if (storage->GetInt(shownId, 0) != keyId) {
        storage->SetInt(shownId, keyId);
        storage->SetFloat(sinceId, now);
    }
    const float t =
        std::clamp((now - storage->GetFloat(sinceId, now)) / kPageTransitionSeconds, 0.0f, 1.0f);
    // Asks for another frame only while the entrance is running; without this the page could stand
    // still half faded until some input arrives.
    if (t < 1)
        platform::requestRedraw();
    // Cubic ease-out: after 0.11 of the 0.22 seconds t is 0.5 and the result is 1 - 0.125 = 0.875,
    // so most of the movement happens early.
    return 1 - (1 - t) * (1 - t) * (1 - t);
}

// The page body below the chrome, `height` high: a new element for every page and for the
// single-file viewer, which enters from below.
void pageArea(Workspace& w, float height) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // Serves twice, as the key of the entrance and as the name of the child window, so every page
    // keeps its own scroll position. The viewer flag is part of it because entering the viewer
    // need not change w.page.
    char key[64];
    std::snprintf(key, sizeof key, "workspace-page-%lld-single-%s", static_cast<long long>(w.page),
                  w.singleViewer ? "true" : "false");
    const float shown = pageEntrance(key);
    const float rise = kPageRise * (1 - shown);
    ImGui::SetCursorScreenPos(ImVec2(top.x + 26, top.y + 20 + rise));
    // Multiplied with the current alpha rather than set, so a page that enters while the window is
    // disabled stays dimmed.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * shown);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // The child starts 20 + rise down and is shorter by the same rise, so its lower edge stays 16
    // above the end of the area while the content moves up.
    ImGui::BeginChild(key,
                      ImVec2(std::max(1.0f, width - 52), std::max(1.0f, height - 20 - 16 - rise)));
    // Takes off the padding alone, the last one pushed. The alpha beneath it has to last until the
    // child is closed, or the page would not fade.
    ImGui::PopStyleVar();
    // Without a scan the welcome page is drawn whichever page or viewer is chosen, so the other
    // bodies can count on w.scan. The table lookup is unchecked and needs w.page to be a valid
    // index.
    if (!w.scan)
        welcome(w);
    else if (w.singleViewer)
        singleViewerPage(w);
    else
        workspacePages[static_cast<std::size_t>(w.page)].body(w);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    // Holds the spacing at 0 while endRow claims the area, so the bottom bar follows directly and
    // the heights computed in View add up.
    NoGap row;
    endRow(top, width, height);
}

} // namespace

void View(Workspace& w) {
    assertUiThread(w);
    const Theme theme = workspaceTheme();
    installTheme(theme);
    keyboardFrame();
    drainAssociatedFiles(w);

    platform::beginContentArea("DICOM 拖入区域", colour(theme.background));
    // The whole window takes dropped files and folders, unfiltered and in their order, while
    // the workspace is free. A drop is taken either way: one that is refused is gone.
    if (std::vector<std::string> dropped = platform::takeDrop();
        !dropped.empty() && canImportSources(w))
        importPaths(w, std::move(dropped));

    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::GetContentRegionAvail();
    // While the single-file editor is open no control below it answers.
    ImGui::BeginDisabled(w.singleEdit.active());
    float x = origin.x;
    // Decided before the sidebar is drawn. When its button sets w.collapsed, the main column still
    // starts beside it in this frame and moves to the left edge in the next.
    if (!w.singleViewer && !w.collapsed) {
        sidebar(w);
        x += kSidebarWidth;
    }
    ImGui::SetCursorScreenPos(ImVec2(x, origin.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("main-column",
                      ImVec2(std::max(1.0f, origin.x + size.x - x), std::max(1.0f, size.y)), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    {
        const ImVec2 column = ImGui::GetCursorScreenPos();
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        ImGui::GetWindowDrawList()->AddRectFilled(
            column, ImVec2(column.x + avail.x, column.y + avail.y), colour(rgba(255, 255, 255)));
        if (w.singleViewer) {
            singleViewerTopbar(w);
        } else {
            NoGap rows;
            topbar(w);
            tabs(w);
        }
        {
            NoGap rows;
            if (!w.err.empty())
                messageStrip(w.err, true);
            if (w.demo)
                messageStrip(kDemoNotice, false);
        }
        // The bars at the bottom are drawn after the page area, so their height has to be kept
        // free beforehand; otherwise the page would take all that is left and push them out of the
        // column.
        const float bars = w.singleViewer ? 0 : kActionRowHeight + kStatusRowHeight;
        pageArea(w, std::max(0.0f, ImGui::GetContentRegionAvail().y - bars));
        if (!w.singleViewer) {
            NoGap rows;
            bottomBar(w);
        }
    }
    ImGui::EndChild();
    // Closed before the dialogs are drawn, since a single-file editor inside the disabled block
    // would not answer either.
    ImGui::EndDisabled();
    platform::endContentArea();

    // Above everything, in this order.
    ruleDialog(w);
    releaseNotesDialog(w);
    fullTagDialog(w);
    singleFileDialog(w);
    singleImageDialog(w);
}

void sidebar(Workspace& w) {
    constexpr float kSide = 16, kBottom = 14;
    const Theme& theme = installedTheme();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float height = std::max(1.0f, ImGui::GetContentRegionAvail().y);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, sidebarColor);
    ImGui::BeginChild("sidebar", ImVec2(kSidebarWidth, height));
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ImDrawList* list = ImGui::GetWindowDrawList();
    // pos stays where the sidebar stands in the window, while this one moves as the sidebar
    // scrolls. Contents are placed from at, the border on the right from pos.
    const ImVec2 at = ImGui::GetCursorScreenPos(); // scrolled with the sidebar
    const float left = at.x + kSide, right = at.x + kSidebarWidth - kSide;
    const float inner = right - left;
    const bool busy = !w.busy.empty();
    float y = at.y;

    // The row beside the top bar.
    ImGui::SetCursorScreenPos(ImVec2(right - 30, y + (kBarHeight - 30) / 2));
    if (smallIconButton("收起侧栏", sidebarIcon, false))
        w.collapsed = true;
    y += kBarHeight;

    // The brand.
    {
        constexpr float kIcon = 36;
        const float top = y + 9;
        const ImVec2 iconPos(left + 5, top);
        // With no texture the icon's place stays empty and the name beside it does not move.
        if (ImTextureID texture = appIconBitmap().texture())
            list->AddImage(texture, iconPos, ImVec2(iconPos.x + kIcon, iconPos.y + kIcon));
        const TextStyle brand{23, inkColor, 0, true};
        textAt(ImVec2(iconPos.x + kIcon + 10, top + (kIcon - lineHeight(23)) / 2), brand,
               "Tagwright");
        y = top + kIcon + 26;
    }

    // Import.
    ImGui::BeginDisabled(busy);
    {
        constexpr float kHeight = 42, kIcon = 17, kGap = 8;
        const Pressed p = pressable("导入文件夹", ImVec2(left, y), ImVec2(inner, kHeight));
        const ImVec2 max(right, y + kHeight);
        // Held is tested before hovered, because a pressed area is normally hovered as well and
        // would never show its pressed colour in the other order.
        list->AddRectFilled(ImVec2(left, y), max,
                            colour(p.held      ? theme.surfacePressed
                                   : p.hovered ? theme.surfaceHovered
                                               : theme.surface),
                            11);
        list->AddRect(ImVec2(left, y), max, colour(theme.border), 11, 0, 1);
        const TextStyle label{theme.fontSize, theme.text};
        const ImVec2 text = measureText(label, "导入文件夹");
        // Icon, gap and text are centred as one piece. The inner width is 248 - 2 * 16 = 216; with
        // a text of 75 the piece is 17 + 8 + 75 = 100 wide and starts 58 from the left.
        const float x = left + (inner - (kIcon + kGap + text.x)) / 2;
        drawIcon(plusIcon, ImVec2(x, y + (kHeight - kIcon) / 2), kIcon, theme.text);
        textAt(ImVec2(x + kIcon + kGap, y + (kHeight - text.y) / 2), label, "导入文件夹");
        if (p.clicked)
            importSources(w, true);
        y += kHeight + 10;
    }
    {
        const TextStyle link{11, mutedColor};
        const char* text = "或选择单个 / 多个文件";
        const ImVec2 s = measureText(link, text);
        const ImVec2 linkPos(left + (inner - s.x) / 2, y);
        const Pressed p = pressable("选择 DICOM 文件", linkPos, s);
        textAt(linkPos, {11, p.hovered ? inkColor : mutedColor}, text);
        if (p.clicked)
            importSources(w, false);
        y += s.y;
    }
    // Only the two import controls are held back while work is running; the navigation below still
    // answers.
    ImGui::EndDisabled();

    // The workspace.
    {
        y += 26;
        const float h = std::max(lineHeight(13), 15.0f);
        textAt(ImVec2(left + 4, y + (h - lineHeight(13)) / 2), {13, mutedColor}, "工作区");
        drawIcon(folderIcon, ImVec2(right - 4 - 15, y + (h - 15) / 2), 15, mutedColor);
        y += h + 13;
    }
    {
        constexpr float kPad = 7, kIcon = 18, kGap = 8;
        const float h = std::max(kIcon, lineHeight(15));
        const float top = y + kPad;
        float x = left + kPad;
        drawIcon(folderIcon, ImVec2(x, top + (h - kIcon) / 2), kIcon, accentColor);
        x += kIcon + kGap;
        // The free space is used up from the right: the badge, if there is one, moves end to the
        // left, and the name is then cut to what remains between x and end.
        float end = right - kPad;
        if (w.demo) {
            const TextStyle badge{10, mutedColor};
            const float bw = measureText(badge, "演示").x;
            textAt(ImVec2(end - bw, top + (h - lineHeight(10)) / 2), badge, "演示");
            end -= bw + kGap;
        }
        const TextStyle name{theme.fontSize, inkColor};
        textAt(ImVec2(x, top + (h - lineHeight(name.size)) / 2), name,
               fitted(name, title(w), std::max(0.0f, end - x)));
        y = top + h + kPad;
    }

    // Navigation.
    y += 3;
    for (std::size_t i = 0; i < workspacePages.size(); ++i) {
        constexpr float kHeight = 39, kPadX = 12, kIcon = 16, kGap = 10;
        const workspacePage& page = workspacePages[i];
        const bool current = w.page == static_cast<Page>(i);
        // The prefix gives the entry another accessible name than the tab that leads to the same
        // page.
        const Pressed p =
            pressable(std::string("导航：") + page.name, ImVec2(left, y), ImVec2(inner, kHeight));
        if (current || p.hovered)
            list->AddRectFilled(ImVec2(left, y), ImVec2(right, y + kHeight),
                                colour(current ? rgba(0xe6, 0xea, 0xf1) : rgba(0xed, 0xf0, 0xf5)),
                                8);
        float x = left + kPadX;
        drawIcon(*page.icon, ImVec2(x, y + (kHeight - kIcon) / 2), kIcon, mutedColor);
        x += kIcon + kGap;
        float end = right - kPadX;
        std::optional<std::int64_t> count;
        // The number of files shows as soon as there is a scan, even when it is 0, while an empty
        // list of rules shows no number.
        if (i == 0 && w.scan)
            count = w.scan->Total;
        if (i == 1 && !w.rules.empty())
            count = static_cast<std::int64_t>(w.rules.size());
        if (count) {
            const TextStyle number{12, mutedColor};
            const std::string text = std::to_string(*count);
            const float cw = measureText(number, text).x;
            textAt(ImVec2(end - cw, y + (kHeight - lineHeight(12)) / 2), number, text);
            end -= cw + kGap;
        }
        const TextStyle name{14, inkColor};
        textAt(ImVec2(x, y + (kHeight - lineHeight(14)) / 2), name,
               fitted(name, page.name, std::max(0.0f, end - x)));
        if (p.clicked)
            selectPage(w, static_cast<Page>(i));
        y += kHeight + 3;
    }

    // The reassurance at the foot, below a spacer.
    {
        constexpr float kIcon = 17;
        const float lines = lineHeight(12) + 4 + lineHeight(11);
        const float block = 20 + std::max(kIcon, lines) + 20;
        const float foot = at.y + height - kBottom - 1; // the divider
        // In a tall window the block stands at the bottom; in a short one it follows the
        // navigation instead of covering it. With foot at 685 and a block of 80 it starts at 605,
        // but at 640 if the navigation ends there.
        const float top = std::max(y, foot - block);
        const float mid = top + 20 + std::max(kIcon, lines) / 2;
        drawIcon(shieldCheckIcon, ImVec2(left + 9, mid - kIcon / 2), kIcon, mutedColor);
        const float x = left + 9 + kIcon + 9;
        textAt(ImVec2(x, mid - lines / 2), {12, mutedColor}, "数据留在本机");
        textAt(ImVec2(x, mid - lines / 2 + lineHeight(12) + 4), {11, mutedColor},
               "原路径保存前自动备份");
        horizontalLine(left, right, top + block, lineColor);
        y = top + block + 1 + kBottom;
    }
    ImGui::SetCursorScreenPos(at);
    // Claims the full height that was drawn, as drawing by coordinates alone gives the child
    // nothing to scroll. When the foot block stands at the bottom, y - at.y equals height exactly
    // and no scrollbar appears.
    ImGui::Dummy(ImVec2(kSidebarWidth, y - at.y));
    // The border at its right edge, where it stays while the sidebar scrolls.
    list->AddRectFilled(ImVec2(pos.x + kSidebarWidth - 1, pos.y),
                        ImVec2(pos.x + kSidebarWidth, pos.y + height), colour(lineColor));
    ImGui::EndChild();
}

// The left inset of the title bar matters only while the sidebar is collapsed, since the column
// otherwise starts to the right of it. An inset of 78 gives 93 and is raised to 100; one of 90
// gives 105.
sideMargins topbarMargins(const Workspace& w) {
    const TitleBarInsets insets = titleBarInsets(w);
    return {w.collapsed ? std::max(insets.left + 15, 100.0f) : 30.0f,
            std::max(insets.right + 12, 28.0f)};
}

void topbar(Workspace& w) {
    constexpr float kGap = 13, kButton = 30;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const sideMargins margins = topbarMargins(w);
    const float middle = top.y + kBarHeight / 2;
    float x = top.x + margins.left;
    // From here on x and right close in on each other: what is drawn at either side moves its own
    // edge, and the title takes the space between them. A new item has to move the edge in the
    // same way or the title will run under it.
    float right = top.x + width - margins.right;

    if (w.collapsed) {
        ImGui::SetCursorScreenPos(ImVec2(x, middle - kButton / 2));
        if (smallIconButton("展开侧栏", sidebarIcon, false))
            w.collapsed = false;
        x += kButton + kGap;
    }

    // From the right: the release notes, then the update.
    {
        const TextStyle style{11, mutedColor};
        const char* text = "v0.3.7 · 更新说明";
        const ImVec2 s = measureText(style, text);
        // The 18 and 10 are twice the offsets of 9 and 5 at which the text is drawn inside the
        // box, and have to change together with them.
        const ImVec2 box(s.x + 18, s.y + 10);
        const ImVec2 at(right - box.x, middle - box.y / 2);
        const Pressed p = pressable("更新说明", at, box);
        if (p.hovered)
            ImGui::GetWindowDrawList()->AddRectFilled(
                at, ImVec2(at.x + box.x, at.y + box.y),
                colour(p.held ? installedTheme().surfacePressed : installedTheme().surfaceHovered),
                6);
        itemTooltip("查看版本更新说明");
        textAt(ImVec2(at.x + 9, at.y + 5), style, text);
        if (p.clicked)
            w.releaseNotesOpen = true;
        right = at.x - kGap;
    }
    if (w.updateAvailable) {
        std::string tooltip = "发现新版本";
        if (!w.updateVersion.empty())
            tooltip += " v" + w.updateVersion;
        ImGui::SetCursorScreenPos(ImVec2(right - kButton, middle - kButton / 2));
        if (smallIconButtonAnimated(tooltip, downloadIcon, false, true, "available-update"))
            openUpdate(w);
        right -= kButton + kGap;
    }

    // The title and the badge, in what is left.
    const TextStyle titleStyle{15, inkColor, 0, true};
    const TextStyle badgeStyle{12, mutedColor};
    const char* badge = "批量处理保留原文件";
    const float badgeWidth = 13 + 5 + measureText(badgeStyle, badge).x;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Only the title is shortened; the badge keeps its full width. In a narrow window the title's
    // space falls to 0 and the clip cuts the badge off before the update and release note buttons.
    // The maximum keeps the rectangle from turning inside out when right lies left of x.
    list->PushClipRect(ImVec2(x, top.y), ImVec2(std::max(x, right), top.y + kBarHeight), true);
    const ImVec2 t =
        textAt(ImVec2(x, middle - lineHeight(15) / 2), titleStyle,
               fitted(titleStyle, title(w), std::max(0.0f, right - x - kGap - badgeWidth)));
    x += t.x + kGap;
    drawIcon(shieldCheckIcon, ImVec2(x, middle - 13.0f / 2), 13, mutedColor);
    textAt(ImVec2(x + 13 + 5, middle - lineHeight(12) / 2), badgeStyle, badge);
    list->PopClipRect();
    endRow(top, width, kBarHeight);
}

void tabs(Workspace& w) {
    constexpr float kGap = 26, kSide = 30, kBorder = 2, kBottom = 3;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // Drawn before the tabs, so that the marker of the current tab, 2 high and ending at the same
    // edge, lies over the line.
    horizontalLine(top.x, top.x + width, top.y + kTabsHeight - 1, lineColor);
    float x = top.x + kSide;
    for (std::size_t i = 0; i < workspacePages.size(); ++i) {
        const char* name = workspacePages[i].name;
        const bool current = w.page == static_cast<Page>(i);
        // Has to use the size the name is drawn with, as this width sets the clickable area, the
        // marker and the start of the next tab. The gaps of 26 between the tabs do not react.
        const ImVec2 s = measureText({14}, name);
        const Pressed p = pressable(name, ImVec2(x, top.y), ImVec2(s.x, kTabsHeight));
        const ImVec4 ink = current ? accentColor : p.hovered ? inkColor : mutedColor;
        textAt(ImVec2(x, top.y + (kTabsHeight - kBottom - lineHeight(14)) / 2), {14, ink}, name);
        if (current)
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(x, top.y + kTabsHeight - kBorder),
                                                      ImVec2(x + s.x, top.y + kTabsHeight),
                                                      colour(accentColor));
        if (p.clicked)
            selectPage(w, static_cast<Page>(i));
        x += s.x + kGap;
    }
    endRow(top, width, kTabsHeight);
}

void welcome(Workspace& w) {
    constexpr float kGap = 18, kTileWidth = 96, kTileHeight = 112, kTileIcon = 46;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float width = std::max(1.0f, avail.x);
    const float centre = pos.x + width / 2;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const bool busy = !w.busy.empty();

    const TextStyle eyebrow{12, mutedColor, 2};
    const TextStyle headline{31, inkColor, 0, true};
    const TextStyle body{15, mutedColor};
    const std::array<const char*, 2> bodyLines = {"拖入 DICOM 文件或文件夹，设置编辑规则。",
                                                  "先核对原值与新值，再将结果安全写入新目录。"};
    const float bodyLine = 15 * 1.7f;
    std::array<std::string, 3> steps;
    const std::array<const char*, 3> stepNames = {"导入文件", "定义规则", "预览并写入"};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%d  %s", static_cast<int>(i) + 1, stepNames[i]);
        steps[i] = buf;
    }
    // Adds up beforehand every step by which y advances below, to centre the whole column. Whoever
    // changes a height or gap further down has to change it here too, or the column sits too high
    // or too low.
    const float total = kTileHeight + 18 + kGap + lineHeight(12) + kGap + lineHeight(31) + kGap +
                        bodyLine * static_cast<float>(bodyLines.size()) + kGap + 14 + 40 + kGap +
                        36 + lineHeight(12);
    // When the content is taller than the area it starts at the top instead of above it, and the
    // endRow at the end claims the larger height so the page can scroll.
    float y = pos.y + std::max(0.0f, (avail.y - total) / 2);

    const ImVec2 tile(centre - kTileWidth / 2, y);
    list->AddRectFilled(tile, ImVec2(tile.x + kTileWidth, tile.y + kTileHeight),
                        colour(rgba(0xf9, 0xfb, 0xfe)), 15);
    list->AddRect(tile, ImVec2(tile.x + kTileWidth, tile.y + kTileHeight),
                  colour(rgba(0xdc, 0xe4, 0xee)), 15, 0, 1);
    drawIcon(documentIcon, ImVec2(centre - kTileIcon / 2, y + (kTileHeight - kTileIcon) / 2),
             kTileIcon, accentColor);
    y += kTileHeight + 18 + kGap;

    // Captures y by reference and moves it on by lineBox, so the order of the calls is the order
    // on the page. The box may be taller than the text: the body lines use 15 * 1.7 = 25.5 and the
    // text stands in its middle.
    auto centred = [&](const TextStyle& style, std::string_view text, float lineBox) {
        const ImVec2 s = measureText(style, text);
        textAt(ImVec2(centre - s.x / 2, y + (lineBox - s.y) / 2), style, text);
        y += lineBox;
    };
    centred(eyebrow, "DICOM，井然有序", lineHeight(12));
    y += kGap;
    centred(headline, "每一次修改，都清晰可见。", lineHeight(31));
    y += kGap;
    for (const char* line : bodyLines)
        centred(body, line, bodyLine);
    y += kGap + 14;

    {
        const float primary = actionButtonWidth("选择 DICOM 文件夹", &folderIcon);
        const float secondary = actionButtonWidth("体验合成演示", &arrowRightIcon);
        const float x = centre - (primary + 12 + secondary) / 2;
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        if (actionButton("选择 DICOM 文件夹", &folderIcon, true, busy))
            importSources(w, true);
        ImGui::SetCursorScreenPos(ImVec2(x + primary + 12, y));
        if (actionButton("体验合成演示", &arrowRightIcon, false, busy))
            LoadDemo(w);
        y += 40 + kGap + 36;
    }

    {
        constexpr float kLine = 34, kStepGap = 18;
        const TextStyle style{12, mutedColor};
        float row = 0;
        for (const auto& step : steps)
            row += measureText(style, step).x;
        // Three steps have two connectors of 18 + 34 + 18 = 70 each, which adds 140 to the widths
        // of the texts. The loop below has to advance x by the same amounts for the row to be
        // centred.
        row += static_cast<float>(steps.size() - 1) * (kStepGap + kLine + kStepGap);
        float x = centre - row / 2;
        const float h = lineHeight(12);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (i > 0) {
                x += kStepGap;
                horizontalLine(x, x + kLine, y + h / 2, lineColor);
                x += kLine + kStepGap;
            }
            x += textAt(ImVec2(x, y), style, steps[i]).x;
        }
        y += h;
    }
    endRow(pos, width, std::max(avail.y, y - pos.y));
}

void bottomBar(Workspace& w) {
    constexpr float kPadY = 15, kSide = 28, kGap = 16, kFolder = 21;
    const Theme& theme = installedTheme();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawList* list = ImGui::GetWindowDrawList();
    horizontalLine(top.x, top.x + width, top.y, lineColor);

    const float inner = kActionRowHeight - 2 * kPadY;
    const float middle = top.y + kPadY + inner / 2;
    float x = top.x + kSide;
    float right = top.x + width - kSide;
    drawIcon(folderIcon, ImVec2(x, middle - kFolder / 2), kFolder, mutedColor);
    x += kFolder + kGap;

    // From the right: the batch write, the preview, the status.
    const float write = actionButtonWidth("安全写入", &downloadIcon);
    ImGui::SetCursorScreenPos(ImVec2(right - write, middle - 20));
    // The click is only remembered here and carried out near the end, so the whole bar is drawn
    // from one state of the workspace even if the write or the preview changes it at once.
    const bool execute = actionButton("安全写入", &downloadIcon, true, !canExecute(w));
    right -= write + kGap;
    const float dry = actionButtonWidth("修改预览 · Dry Run", &tableIcon);
    ImGui::SetCursorScreenPos(ImVec2(right - dry, middle - 20));
    const bool preview = actionButton("修改预览 · Dry Run", &tableIcon, false, !canPreview(w));
    right -= dry + kGap;
    // Running work takes precedence over a finished preview, and its text is cut to 180 so that it
    // cannot use up the output folder's space. With neither, the folder gets that space as well.
    if (!w.busy.empty() || w.preview) {
        const TextStyle style{12, w.busy.empty() ? successColor : mutedColor};
        const std::string text =
            w.busy.empty() ? std::string("预览已就绪") : fitted(style, w.busy, 180);
        const float tw = measureText(style, text).x;
        textAt(ImVec2(right - tw, middle - lineHeight(12) / 2), style, text);
        right -= tw + kGap;
    }

    // The output folder takes the rest.
    ImGui::BeginDisabled(!w.busy.empty() || w.demo);
    {
        const ImVec2 at(x, top.y + kPadY);
        // Can reach 0 in a narrow window. The clip below then hides both texts, while pressable
        // still makes an area one unit wide.
        const float bw = std::max(0.0f, right - x);
        const Pressed p = pressable("选择输出目录", at, ImVec2(bw, inner));
        if (p.hovered)
            list->AddRectFilled(at, ImVec2(at.x + bw, at.y + inner),
                                colour(p.held ? theme.surfacePressed : theme.surfaceHovered), 8);
        const TextStyle caption{11, mutedColor};
        const TextStyle value{13, inkColor};
        const float lines = lineHeight(11) + 4 + lineHeight(13);
        const float y = middle - lines / 2;
        list->PushClipRect(at, ImVec2(at.x + bw, at.y + inner), true);
        textAt(ImVec2(x, y), caption, "输出目录 · 自动记住");
        textAt(ImVec2(x, y + lineHeight(11) + 4), value,
               fitted(value, w.output.empty() ? std::string("选择保存位置") : w.output, bw));
        list->PopClipRect();
        if (p.clicked)
            chooseOutput(w);
    }
    ImGui::EndDisabled();
    // Runs after EndDisabled and outside the folder's block, so neither call depends on the
    // disabled state that was set for the folder.
    if (preview)
        runPreview(w);
    if (execute)
        runExecute(w);

    // The status row.
    {
        // Leaves 5 free under the text by centring it in 25 - 5 = 20 rather than in the full row.
        const float y = top.y + kActionRowHeight + (kStatusRowHeight - 5 - lineHeight(10)) / 2;
        const TextStyle style{10, mutedColor};
        textAt(ImVec2(top.x + kSide, y), style,
               w.demo ? "合成演示 · 写入已停用" : "本地处理 · 不上传数据");
        const char* version = "Tagwright 0.3.7";
        textAt(ImVec2(top.x + width - kSide - measureText(style, version).x, y), style, version);
    }
    endRow(top, width, kActionRowHeight + kStatusRowHeight);
}

} // namespace tagwright
