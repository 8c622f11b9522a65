// The single-file viewer: which file it shows, how it is left, its top bar, its page (summary,
// image, common and all tags) and its large-image dialog, drawn in headless frames.
#include "background.hpp"
#include "core/demo.hpp"
#include "headless_frame.hpp"
#include "inspector_fakes.hpp"
#include "single_file_viewer_ui.hpp"
#include "support/temp_dir.hpp"
#include "ui_queue.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <imgui_internal.h>

namespace tagwright {
namespace {

using dicomcore::Error;
using dicomcore::TagPreview;
using testing::HeadlessFrame;
namespace fs = std::filesystem;

// One byte short of 1 MiB: 1048575 / 1024 is 1023.999, which the page shows rounded as "1024 KB".
// The empty PatientID is there to bring up the placeholder "空值" in the summary.
const workspaceFile kFileA{.ID = "f1",
                           .Path = "/scans/ct/a.dcm",
                           .FileName = "a.dcm",
                           .Size = 1048575,
                           .Valid = true,
                           .Modality = "CT",
                           .PatientID = "",
                           .SeriesDescription = "Axial 5mm"};
// At 1048576 bytes the size reaches the next unit and reads "1.0 MB", so the two files stand on
// either side of the change from KB to MB.
const workspaceFile kFileB{.ID = "f2",
                           .Path = "/scans/ct/b.dcm",
                           .FileName = "b.dcm",
                           .Size = 1048576,
                           .Valid = true,
                           .Modality = "MR",
                           .PatientID = "P-2",
                           .SeriesDescription = "T1"};

// Builds a tag list whose counts the tests rely on: five rows with the common tags, three without.
// Two of the five are common tags at the top level. The remaining three are a sequence, a row
// inside it and a private tag, so the page counts "2 / 2" common of 5, or "0 / 0" of 3. Adding a
// row here changes those expected texts.
TagPreview listOf(const workspaceFile& file, bool commonTags = true) {
    TagPreview list{.Path = file.Path, .FileName = file.FileName};
    if (commonTags) {
        list.Rows.push_back({.Path = "00080060",
                             .Tag = "00080060",
                             .Keyword = "Modality",
                             .VR = "CS",
                             .Value = file.Modality});
        list.Rows.push_back({.Path = "00100010",
                             .Tag = "00100010",
                             .Keyword = "PatientName",
                             .VR = "PN",
                             .Value = "Doe^Jane"});
    }
    list.Rows.push_back({.Path = "00081111",
                         .Tag = "00081111",
                         .Keyword = "ReferencedSequence",
                         .VR = "SQ",
                         .Value = "Sequence · 1 项"});
    // PatientID is a common tag, but this one lies at depth 1. It tells a filter that looks at the
    // tag alone from one that also asks for the top level.
    list.Rows.push_back({.Path = "00081111[1]/00100020",
                         .Tag = "00100020",
                         .Keyword = "PatientID",
                         .VR = "LO",
                         .Value = "INNER",
                         .Depth = 1});
    list.Rows.push_back({.Path = "00091001",
                         .Tag = "00091001",
                         .Keyword = "Unknown",
                         .VR = "LO",
                         .Value = "private"});
    return list;
}

// A uniform RGBA picture, four bytes to the pixel; the tests depend on its proportions and its
// texture, not on its content.
std::shared_ptr<const Bitmap> picture(int width, int height) {
    return std::make_shared<const Bitmap>(platform::RgbaImage{
        width, height,
        std::vector<std::uint8_t>(static_cast<std::size_t>(width * height) * 4, 0x80)});
}

// Runs the viewer against a workspace whose two loaders are replaced by recorders. A load stores
// its path and its callback and finishes when the test calls that callback, so a test can stop in
// the loading state for as many frames as it needs. Drawn strings are collected through a global
// observer, and state is checked on the workspace directly.
class SingleViewer : public ::testing::Test {
protected:
    using TagAnswer = std::function<void(std::optional<TagPreview>, Failure)>;
    using ImageAnswer = std::function<void(std::shared_ptr<const Bitmap>, Failure)>;

    SingleViewer() {
        queue.bindToCurrentThread();
        // The observer holds a pointer to the fixture and appends to m_shown on all frames, not
        // just those drawn by texts().
        observeDrawnText([this](std::string_view text) { m_shown.emplace_back(text); });
        w->scan =
            workspaceScan{.ScanID = "scan-1", .Total = 2, .Valid = 2, .Files = {kFileA, kFileB}};
        w->singleViewer = true;
        w->singleViewerPath = kFileA.Path;
        // The callback is kept instead of run, so the tags stay loading until the test answers.
        // Path and callback are pushed together and share an index.
        w->inspectSource = [this](const std::string& path, TagAnswer answer) {
            tagPaths.push_back(path);
            tagAnswers.push_back(std::move(answer));
        };
        w->inspectImage = [this](const std::string& path, ImageAnswer answer) {
            imagePaths.push_back(path);
            imageAnswers.push_back(std::move(answer));
        };
    }
    // The observer must go first, as it would otherwise write into a destroyed fixture. Joining in
    // the body ends the tasks while the members are still alive.
    ~SingleViewer() override {
        observeDrawnText(nullptr);
        tasks.joinAll();
    }

    // The viewer as the chrome draws it: its top bar, its page, then the dialogs.
    std::function<void()> view() {
        // The condition for the page is read after the top bar has been drawn, so a click there
        // that ends the viewer already keeps the page out of the same frame.
        return [this] {
            installTheme(workspaceTheme());
            singleViewerTopbar(*w);
            if (w->singleViewer && w->scan)
                singleViewerPage(*w);
            fullTagDialog(*w);
            singleImageDialog(*w);
        };
    }
    // Clears what earlier frames collected, then draws exactly one frame, so the result holds the
    // strings of that frame alone. The call also advances the interface: it can start a load, as
    // the first frame of a file does.
    std::vector<std::string> texts() {
        m_shown.clear();
        ui.frame(view());
        return m_shown;
    }
    // Compares whole strings. A text drawn as part of a longer one is not found, so counters have
    // to be given in full.
    static bool has(const std::vector<std::string>& shown, const std::string& text) {
        return std::find(shown.begin(), shown.end(), text) != shown.end();
    }
    // The window is looked up by name, so a frame that draws it has to come before this call. The
    // ID can then be kept and pressed on later frames.
    static ImGuiID item(const char* window, const char* label) {
        return HeadlessFrame::itemId(HeadlessFrame::window(window), {label});
    }
    // Answers the newest tag and image loads.
    void answer(const TagPreview& list, std::shared_ptr<const Bitmap> bitmap) {
        // The callbacks stay in their vectors after use, and back() needs at least one, so a frame
        // must have requested the load first. After a reload, another frame or a new request has
        // to precede the next answer, or the old callback would be called again.
        tagAnswers.back()(list, std::nullopt);
        imageAnswers.back()(std::move(bitmap), std::nullopt);
    }
    // Gives an empty rectangle when no modal is open, which lets the tests read a width of 0 as
    // "closed".
    static ImRect dialogPanel() {
        ImGuiWindow* modal = ImGui::GetTopMostPopupModal();
        if (!modal)
            return {};
        return {modal->Pos, ImVec2(modal->Pos.x + modal->Size.x, modal->Pos.y + modal->Size.y)};
    }

    // Declared before the workspace and therefore destroyed after it, along with the bitmaps it
    // still holds.
    testing::FakeTextures textures;
    platform::UiQueue queue;
    HeadlessFrame ui;
    std::unique_ptr<Workspace> w = NewWorkspace({&queue, &tasks, nullptr});
    platform::TaskGroup tasks;
    // One entry for each load requested, so the sizes of these vectors count the reads.
    std::vector<std::string> tagPaths, imagePaths;
    std::vector<TagAnswer> tagAnswers;
    std::vector<ImageAnswer> imageAnswers;

private:
    std::vector<std::string> m_shown;
};

TEST_F(SingleViewer, TheFileShownIsTheOneAtItsPathElseTheScansFirst) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> change;
        const char* path; // null: none
    };
    const Case cases[] = {
        {"its path", [](Workspace& ws) { ws.singleViewerPath = kFileB.Path; }, "/scans/ct/b.dcm"},
        {"no path", [](Workspace& ws) { ws.singleViewerPath.clear(); }, "/scans/ct/a.dcm"},
        {"a path the scan does not list",
         [](Workspace& ws) { ws.singleViewerPath = "/scans/ct/gone.dcm"; }, "/scans/ct/a.dcm"},
        {"a scan without files", [](Workspace& ws) { ws.scan->Files.clear(); }, nullptr},
        {"no scan", [](Workspace& ws) { ws.scan.reset(); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, because the last two empty the scan or remove it.
        w->scan = workspaceScan{.ScanID = "scan-1", .Files = {kFileA, kFileB}};
        c.change(*w);
        const workspaceFile* file = singleViewerFile(*w);
        if (c.path) {
            ASSERT_TRUE(file);
            EXPECT_EQ(file->Path, c.path);
        } else {
            EXPECT_EQ(file, nullptr);
        }
    }
}

TEST_F(SingleViewer, TheColumnsShareTheWidthButKeepTheirMinimums) {
    struct Case {
        float width, left, right;
    };
    // The widths are what remains after a gap of 18, split 0.95 to 1.05. For 1028 that is 1010,
    // half of it 505, giving 479.75 and 530.25. For 918 the right share would be 472.5, so it is
    // raised to 480 and the left column gets the remaining 420. For 700 the left would be 202 and
    // is raised to 360; 360 + 18 + 480 = 858 no longer fits.
    const Case cases[] = {
        {2018, 950, 1050},        // shared 0.95 to 1.05
        {1028, 479.75f, 530.25f}, // still shared
        {918, 420, 480},          // the tag area at its minimum
        {700, 360, 480},          // both at their minimums: the row overflows
        {0, 360, 480},
        {1600, 751.45f, 830.55f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const auto [left, right] = singleViewerColumns(c.width);
        EXPECT_NEAR(left, c.left, 0.01);
        EXPECT_NEAR(right, c.right, 0.01);
    }
}

TEST_F(SingleViewer, ThePageShowsTheFileItsSummaryImageAndCommonTagsFirst) {
    // The first frame requests both loads by itself, and nothing has been answered yet, so the
    // loading texts stand beside the summary, which comes from the scan.
    auto shown = texts();
    EXPECT_EQ(tagPaths, std::vector<std::string>{"/scans/ct/a.dcm"});
    EXPECT_EQ(imagePaths, std::vector<std::string>{"/scans/ct/a.dcm"});
    for (const char* text : {"Tagwright",
                             "单文件查看",
                             "进入批量工作台",
                             "a.dcm",
                             "/scans/ct/a.dcm",
                             "打开所在位置",
                             "图像预览",
                             "打开大图",
                             "正在加载图像…",
                             "首帧 · 仅供快速查看，非诊断用途",
                             "文件信息",
                             "影像类型",
                             "CT",
                             "文件大小",
                             "1024 KB",
                             "患者编号",
                             "空值",
                             "序列描述",
                             "Axial 5mm",
                             "常用标签",
                             "显示全部标签",
                             "正在读取全部 Tag…"})
        EXPECT_TRUE(has(shown, text)) << text;
    for (const char* card : {"单文件图像区域", "单文件文件摘要", "单文件 Tag 区域"})
        EXPECT_NE(HeadlessFrame::window(card), nullptr) << card;

    answer(listOf(kFileA), picture(4, 4));
    shown = texts();
    EXPECT_TRUE(has(shown, "常用标签 2 / 2 · 全部 5 个 Tag"));
    EXPECT_TRUE(has(shown, "Doe^Jane"));
    EXPECT_FALSE(has(shown, "INNER")) << "rows inside sequences are not common tags";
    EXPECT_FALSE(has(shown, "正在加载图像…"));
    EXPECT_EQ(tagPaths.size(), 1u) << "the arrival of the tags reads nothing again";
    EXPECT_EQ(imagePaths.size(), 1u);

    // The second file, with its size in MB.
    w->singleViewerPath = kFileB.Path;
    // Changing the path is enough: the next frame sees another file and requests its tags and
    // image.
    shown = texts();
    EXPECT_TRUE(has(shown, "1.0 MB"));
    EXPECT_TRUE(has(shown, "P-2"));
    EXPECT_EQ(tagPaths.back(), "/scans/ct/b.dcm");
    EXPECT_EQ(imagePaths.back(), "/scans/ct/b.dcm");
}

TEST_F(SingleViewer, TheModeSwitchShowsAllTagsAndBackAndStartsTheListAfresh) {
    ui.frame(view());
    answer(listOf(kFileA), picture(4, 4));
    ui.frame(view());
    // A leftover offset and row heights that do not belong to this list, planted so that the check
    // for 0 after the switches has something to clear.
    w->tagsList = {.scrollY = 120, .rowHeights = {50, 50}};
    ui.press(item("单文件 Tag 区域", "显示全部标签"), view());
    EXPECT_TRUE(w->singleViewerAllTags);
    auto shown = texts();
    for (const char* text : {"全部标签", "仅显示常用标签", "INNER", "private",
                             "5 / 5 个 Tag · 实际文件 · 含数值与 Sequence"})
        EXPECT_TRUE(has(shown, text)) << text;
    EXPECT_EQ(tagPaths.size(), 1u) << "the loaded list is kept";

    ui.press(item("单文件 Tag 区域", "仅显示常用标签"), view());
    EXPECT_FALSE(w->singleViewerAllTags);
    EXPECT_EQ(w->tagsList.scrollY, 0);
    shown = texts();
    EXPECT_TRUE(has(shown, "常用标签"));
    EXPECT_TRUE(has(shown, "显示全部标签"));

    // A file without any of the common tags at its top level.
    resetSourceTags(*w);
    // With the loaded list dropped, this frame requests it again. Without the frame, answer()
    // would call the callback of the first load.
    ui.frame(view());
    answer(listOf(kFileA, false), nullptr);
    shown = texts();
    EXPECT_TRUE(has(shown, "常用标签中没有匹配项，可点击「显示全部标签」继续查找。"));
    // The nested PatientID does not count as a match, although its tag is a common one.
    EXPECT_TRUE(has(shown, "常用标签 0 / 0 · 全部 3 个 Tag"));
}

// Read by the keys alone: the viewer's tag list holds no control that Tab reaches (but a long
// value's link), so Up and Down scroll it a row at a time, in the frame after the key.
TEST_F(SingleViewer, UpAndDownScrollTheTagListARowAtATime) {
    w->singleViewerAllTags = true;
    ui.frame(view());
    TagPreview many = listOf(kFileA);
    for (int i = 0; i < 80; ++i) {
        char tag[9];
        // Eight hexadecimal digits and the terminator fill the nine bytes; the tags run from
        // 00090100 to 0009014F.
        std::snprintf(tag, sizeof tag, "%08X", 0x00090100 + i);
        many.Rows.push_back({.Path = tag,
                             .Tag = tag,
                             .Keyword = "Unknown",
                             .VR = "LO",
                             .Value = i % 2 == 0 ? std::string(300, 'v') : "value"});
    }
    answer(many, picture(4, 4));
    // Two frames, because ImGui derives the scroll range from the content size measured on the
    // frame before.
    ui.frame(view());
    ui.frame(view());
    ImGuiWindow* list = HeadlessFrame::window("Tag 原始值");
    ASSERT_NE(list, nullptr);
    const float end = list->ScrollMax.y;
    // Makes sure the list is long enough that the single steps below are not cut short by its end.
    ASSERT_GT(end, 500);
    // The offset of each row's top, summed from the measured heights: heights 30 and 50 would give
    // 0, 30, 80. Row heights need not be equal, so the steps are checked against these sums and
    // not against a fixed distance.
    std::vector<float> tops{0};
    for (const float height : w->tagsList.rowHeights)
        tops.push_back(tops.back() + height);

    for (std::size_t row = 1; row <= 2; ++row) {
        ui.tap(HeadlessFrame::kDown, view());
        EXPECT_EQ(list->Scroll.y, tops[row]) << row;
    }
    ui.tap(HeadlessFrame::kUp, view());
    EXPECT_EQ(list->Scroll.y, tops[1]);
    // The list has 85 rows, so 100 presses go past the last one and test the limit.
    for (int i = 0; i < 100; ++i)
        ui.tap(HeadlessFrame::kDown, view());
    EXPECT_EQ(list->Scroll.y, end) << "to the end and no further";
    // The workspace keeps its own copy of the offset, which must agree with the one ImGui holds
    // after the limit is applied.
    EXPECT_EQ(w->tagsList.scrollY, end);
}

TEST_F(SingleViewer, TheReloadReadsTheTagsAndTheImageAgainButNotWhileTheyLoad) {
    ui.frame(view());
    const ImGuiID reload = item("单文件 Tag 区域", "重新读取 Tag");
    ui.press(reload, view());
    EXPECT_EQ(tagPaths.size(), 1u) << "disabled while the tags load";
    answer(listOf(kFileA), picture(4, 4));
    // The tags have arrived by now, so the open editor is the one thing left that can hold the
    // button back.
    w->singleEdit.mode = SingleFileMode::Edit;
    ui.press(reload, view());
    EXPECT_EQ(tagPaths.size(), 1u) << "disabled while the editor is open";
    w->singleEdit.mode = SingleFileMode::Closed;
    ui.press(reload, view());
    EXPECT_EQ(tagPaths.size(), 2u);
    EXPECT_EQ(imagePaths.size(), 2u) << "a reload renders the image again";

    // In demonstration mode there is no reload.
    LoadDemo(*w);
    // Set after LoadDemo, so that the viewer is open whatever state the demonstration leaves
    // behind.
    w->singleViewer = true;
    const auto shown = texts();
    EXPECT_TRUE(has(shown, "CT_0001.dcm"));
    EXPECT_TRUE(has(shown, "常用标签"));
    EXPECT_FALSE(has(shown, "重新读取 Tag"));
}

TEST_F(SingleViewer, LeavingReturnsToTheFileListAndIsRefusedWhileBusyOrEditing) {
    w->singleViewerAllTags = true;
    // The image has not been answered, so the dialog is not drawn and does not cover the button;
    // the flag alone is set, to see that leaving clears it.
    w->singleImageOpen = true;
    // Any page but the file list would do: the return to Page::Files has to be a visible change.
    showPage(*w, Page::ChangePreview);
    w->query = "q";
    w->tagQuery = "t";
    ui.frame(view());
    const ImGuiID leave = item("test", "进入批量工作台");
    // Each function switches one obstacle on and off, so the refusal is shown for a running job
    // and for an open editor separately.
    for (auto block : std::vector<std::function<void(bool)>>{
             [&](bool on) { w->busy = on ? "正在扫描 DICOM 文件" : ""; },
             [&](bool on) {
                 w->singleEdit.mode = on ? SingleFileMode::Edit : SingleFileMode::Closed;
             }}) {
        block(true);
        ui.press(leave, view());
        EXPECT_TRUE(w->singleViewer);
        block(false);
    }
    // The button stands at the right end of the top bar, 28 inside its edge.
    const ImVec2 origin = HeadlessFrame::window("test")->DC.CursorStartPos;
    // origin.x is the padding at the left edge and is taken off on both sides. With a padding of 8
    // and a display 1000 wide, the button would end at 8 + 1000 - 16 - 28 = 964. The click is
    // aimed by position, 10 inside that edge, so it also checks where the button stands.
    const float right = origin.x + ImGui::GetIO().DisplaySize.x - 2 * origin.x - 28;
    ui.click(ImVec2(right - 10, origin.y + 27), view());
    EXPECT_FALSE(w->singleViewer);
    EXPECT_FALSE(w->singleViewerAllTags);
    EXPECT_FALSE(w->singleImageOpen);
    EXPECT_EQ(w->singleViewerPath, "");
    EXPECT_EQ(w->page, Page::Files);
    EXPECT_EQ(w->query, "q");
    EXPECT_EQ(w->tagQuery, "t");
    EXPECT_TRUE(w->scan) << "the scan stays";

    // A scan without files: the viewer closes itself on its next frame.
    w->singleViewer = true;
    showPage(*w, Page::Rules);
    // The scan itself remains, just without files, so the page is still called and there is no
    // file for it to show.
    w->scan->Files.clear();
    ui.frame(view());
    EXPECT_FALSE(w->singleViewer);
    EXPECT_EQ(w->page, Page::Files);
}

TEST_F(SingleViewer, OpeningTheFilesFolderShowsItsErrorOnlyWhenThereIsOne) {
    std::vector<std::string> opened;
    std::optional<std::string> error;
    // Captures error by reference, so the assignment further down changes what the next opening
    // returns.
    w->openOutputPath = [&](const std::string& path) {
        opened.push_back(path);
        return error;
    };
    ui.frame(view());
    const ImGuiID open = item("test", "打开所在位置");
    // An older message, planted to show that a successful opening neither clears nor replaces it.
    w->err = "旧的错误";
    ui.press(open, view());
    // The folder is passed on, not the file's own path.
    EXPECT_EQ(opened, std::vector<std::string>{"/scans/ct"});
    EXPECT_EQ(w->err, "旧的错误") << "a successful opening leaves the strip as it was";

    error = "找不到可用的文件管理器";
    ui.press(open, view());
    EXPECT_EQ(w->err, "无法打开文件位置：找不到可用的文件管理器");

    w->busy = "正在扫描 DICOM 文件";
    ui.press(open, view());
    EXPECT_EQ(opened.size(), 2u) << "disabled while a job runs";
}

TEST_F(SingleViewer, TheLargeImageShowsTheFirstFrameFittedAndClosesLikeEveryDialog) {
    ui.frame(view());
    const ImGuiID large = item("单文件图像区域", "打开大图");
    ui.press(large, view());
    EXPECT_FALSE(w->singleImageOpen) << "no picture yet";
    // Four times as tall as wide, so the height is what limits the fit in the dialog.
    answer(listOf(kFileA), picture(50, 200));

    struct Case {
        const char* name;
        std::function<void(const ImRect& panel)> act;
    };
    // The close icon is hit 33 in from the right and top edges: the margin of 18 plus 15 into the
    // icon. The last case clicks 20 to the left of the panel, outside it.
    const Case cases[] = {
        {"the close icon",
         [&](const ImRect& p) { ui.click(ImVec2(p.Max.x - 18 - 15, p.Min.y + 18 + 15), view()); }},
        {"Escape", [&](const ImRect&) { ui.tap(HeadlessFrame::kEscape, view()); }},
        {"a click beside the panel",
         [&](const ImRect& p) { ui.click(ImVec2(p.Min.x - 20, p.Min.y + 40), view()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui.press(large, view());
        EXPECT_TRUE(w->singleImageOpen);
        // While the flag is set the workspace takes no new sources, which is why each way of
        // closing has to clear it.
        EXPECT_FALSE(canImportSources(*w));
        // Gives the popup a few frames to open and settle before it is measured.
        for (int i = 0; i < 3; ++i)
            ui.frame(view());
        const ImRect panel = dialogPanel();
        EXPECT_EQ(panel.GetWidth(), 920);
        EXPECT_EQ(panel.GetHeight(), 700);
        EXPECT_TRUE(has(texts(), "DICOM 首帧图像"));

        // The picture stands inside the image box, as tall as it and a quarter as wide.
        const ImTextureID texture = w->sourceImage.bitmap->texture();
        // Starts inside out, so the first vertex added sets all four bounds. The loop then follows
        // the indices of the matching commands to their vertices, and the result is the rectangle
        // the picture really covers on screen.
        ImRect drawn(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
        const ImDrawList* list = ImGui::GetTopMostPopupModal()->DrawList;
        for (const ImDrawCmd& cmd : list->CmdBuffer)
            if (cmd.TextureId == texture)
                for (unsigned i = 0; i < cmd.ElemCount; ++i)
                    drawn.Add(
                        list->VtxBuffer[list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)]].pos);
        // 50 to 200 must stay 1 to 4. The two checks below place the picture's bottom at the
        // panel's margin of 18 and its middle on the panel's middle.
        EXPECT_NEAR(drawn.GetWidth() * 4, drawn.GetHeight(), 0.5);
        EXPECT_NEAR(drawn.Max.y, panel.Max.y - 18, 0.5);
        EXPECT_NEAR((drawn.Min.x + drawn.Max.x) / 2, (panel.Min.x + panel.Max.x) / 2, 0.5);

        c.act(panel);
        EXPECT_FALSE(w->singleImageOpen);
        // The action clears the flag at once; ImGui's own popup goes away on a following frame.
        ui.frame(view());
        EXPECT_EQ(dialogPanel().GetWidth(), 0) << "the toolkit's dialog follows the flag";
    }
}

TEST_F(SingleViewer, TheLargeImageWaitsForARenderAndClosesWhenTheRenderFails) {
    ui.frame(view());
    answer(listOf(kFileA), picture(8, 8));
    w->singleImageOpen = true;
    for (int i = 0; i < 3; ++i)
        ui.frame(view());
    EXPECT_GT(dialogPanel().GetWidth(), 0);

    // Rendered again: not drawn meanwhile, back with the new picture.
    loadSourceTags(*w, kFileA);
    ui.frame(view());
    ui.frame(view());
    EXPECT_TRUE(w->sourceImage.loading);
    EXPECT_EQ(dialogPanel().GetWidth(), 0);
    // The dialog is hidden by the loading state and not by its flag, so it comes back without
    // another click once the picture arrives.
    EXPECT_TRUE(w->singleImageOpen);
    answer(listOf(kFileA), picture(8, 8));
    for (int i = 0; i < 3; ++i)
        ui.frame(view());
    EXPECT_GT(dialogPanel().GetWidth(), 0);

    // A render that fails leaves nothing to show: the dialog does not stay open unseen, keeping
    // the workspace from taking files.
    loadSourceTags(*w, kFileA);
    ui.frame(view());
    // Tags and image are answered separately here, so that the image fails alone while the tags
    // load normally.
    tagAnswers.back()(listOf(kFileA), std::nullopt);
    imageAnswers.back()(nullptr, Error{"像素数据不完整"});
    // The flag is cleared while drawing, so one frame has to pass after the failure.
    ui.frame(view());
    EXPECT_FALSE(w->singleImageOpen);
    EXPECT_TRUE(canImportSources(*w));
}

} // namespace
} // namespace tagwright
