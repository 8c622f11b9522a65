// The application's main roads end to end: the real View drawn in headless frames at the window's
// size, the open and save dialogs drawn above it, background tasks reporting through the UI queue
// as the shell runs them, and the real engine over copies of pydicom's test files.
#include "background.hpp"
#include "chrome.hpp"
#include "core/import_sources.hpp"
#include "core/output_preferences.hpp"
#include "file_dialogs.hpp"
#include "file_drop.hpp"
#include "headless_frame.hpp"
#include "inspector_fakes.hpp"
#include "rules_page.hpp"
#include "single_file_ui.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "ui_queue.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace tagwright {
namespace {

using testing::HeadlessFrame;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kSidebar = "sidebar";
constexpr const char* kColumn = "main-column";
constexpr const char* kEditor = "##single-file-editor";

std::string pageWindow(std::int64_t page, bool single = false) {
    return "workspace-page-" + std::to_string(page) + "-single-" + (single ? "true" : "false");
}

std::optional<std::string> valueOf(const dicomcore::TagPreview& preview, const std::string& path) {
    for (const auto& row : preview.Rows)
        if (row.Path == path)
            return row.Value;
    return std::nullopt;
}

class Roads : public ::testing::Test {
protected:
    Roads() {
        queue.bindToCurrentThread();
        ImGui::GetIO().DisplaySize = ImVec2(1440, 920);
        observeDrawnText([this](std::string_view text) { m_shown.emplace_back(text); });
        ct = copy("CT_small.dcm", "src/ct.dcm");
        mr = copy("MR_small.dcm", "src/sub/mr.dcm");
        fs::create_directories(dir / "out");
    }
    ~Roads() override {
        observeDrawnText(nullptr);
        platform::forgetDrop();
        dialogs.closeAll(); // a task still waiting for a dialog ends
        tasks.joinAll();
        queue.drain();
    }

    fs::path copy(const std::string& name, const std::string& to) {
        const fs::path target = dir / to;
        fs::create_directories(target.parent_path());
        fs::copy_file(testing::pydicomFiles() / name, target);
        return target;
    }

    // A workspace as `main` makes one: its remembered output folder restored, then its window.
    std::unique_ptr<Workspace> launch() {
        auto made = NewWorkspace({&queue, &tasks, nullptr, nullptr, &dialogs});
        restoreOutputDirectory(*made);
        SetWindow(*made, &window);
        return made;
    }

    // One turn of the event loop as the shell runs it: what was posted, then the content, a drop
    // that the content did not take forgotten, then the dialogs above it.
    std::function<void()> view() {
        return [this] {
            View(*w);
            platform::forgetDrop();
            dialogs.draw();
        };
    }
    std::vector<std::string> frame(float deltaTime = 1.0f / 60.0f) {
        queue.drain();
        m_shown.clear();
        ui.frame(view(), deltaTime);
        return m_shown;
    }
    // Turns the loop until no job runs and a frame starts nothing that answers; then lets every
    // entrance run its course and answers what the last frame showed.
    std::vector<std::string> settle() {
        for (int turn = 0; turn < 100000; ++turn) {
            frame();
            if (dialogs.waiting()) {
                ADD_FAILURE() << "a dialog waits for an answer";
                break;
            }
            if (!w->busy.empty()) {
                std::this_thread::yield();
                continue;
            }
            tasks.joinAll();
            if (queue.drain() == 0)
                break;
        }
        for (int i = 0; i < 4; ++i)
            frame(0.1f);
        return frame();
    }
    // Turns the loop until a dialog is shown, and lets it settle.
    void waitForDialog() {
        for (int turn = 0; turn < 100000 && !dialogs.shown(); ++turn) {
            frame();
            std::this_thread::yield();
        }
        ASSERT_TRUE(dialogs.shown());
        frame();
        frame();
    }

    // Activates the control `path` of the drawn window `in`, as a keyboard user does.
    void press(std::string_view in, std::initializer_list<std::string_view> path) {
        ImGuiWindow* drawn = HeadlessFrame::window(in);
        ASSERT_NE(drawn, nullptr) << in;
        ui.press(HeadlessFrame::itemId(drawn, path), view());
    }
    void pressInDialog(std::string_view label) { press(platform::kFileDialogWindow, {label}); }
    // Replaces the text of a field of the file dialog, and presses Enter in it.
    void typeInDialog(std::string_view label, const std::string& text) {
        GImGui->NavInputSource = ImGuiInputSource_Keyboard; // as by Tab: the field takes the keys
        press(platform::kFileDialogWindow, {label});
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        ui.frame(view());
        ui.tap(HeadlessFrame::kEnter, view());
    }

    // Opens the editor by the edit button drawn in `in`, types `value` for `tag` and saves it
    // over the file; the editor is left on its saved page.
    void saveOverTheFile(std::string_view in, const std::string& tag, const std::string& value) {
        press(in, {"修改此文件"});
        settle();
        singleFileEditState& e = w->singleEdit;
        ASSERT_TRUE(e.snapshot) << e.err;
        selectSingleFileField(*w, tag);
        ASSERT_EQ(e.selected, tag);
        e.value = value;
        settle();
        press(kEditor, {"保存修改"});
        ASSERT_EQ(e.mode, SingleFileMode::SaveChoice) << e.err;
        settle();
        press(kEditor, {"保存到当前路径"});
        settle();
        ASSERT_EQ(e.mode, SingleFileMode::Saved) << e.err;
        EXPECT_TRUE(e.verified);
        ASSERT_TRUE(e.saved);
        ASSERT_FALSE(e.saved->BackupPath.empty());
        EXPECT_EQ(w->busy, "");
    }

    static bool has(const std::vector<std::string>& shown, std::string_view text) {
        return std::find(shown.begin(), shown.end(), text) != shown.end();
    }

    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    fs::path ct, mr;
    HeadlessFrame ui;
    platform::UiQueue queue;
    platform::FileDialogs dialogs{queue};
    testing::FakeWindow window;
    testing::FakeTextures textures;
    std::unique_ptr<Workspace> w = launch();
    // The tasks are joined before the workspace they report to goes away.
    platform::TaskGroup tasks;

private:
    std::vector<std::string> m_shown;
};

// a. A folder chosen in the open dialog is scanned and listed; a rule, its preview and the batch
// write follow, and the output tags page reads a written file back from disk.
TEST_F(Roads, ImportRuleBatchWriteAndTheWrittenFileReadBack) {
    const Bytes ctBefore = readFile(ct), mrBefore = readFile(mr);
    const std::string src = (dir / "src").string(), out = (dir / "out").string();
    settle();
    press(kSidebar, {"导入文件夹"});
    EXPECT_EQ(w->busy, "选择要导入的文件");
    waitForDialog();
    EXPECT_EQ(dialogs.shown()->title, "选择 DICOM 文件夹");
    typeInDialog("##path", src);
    pressInDialog("导入");
    auto shown = settle();
    ASSERT_TRUE(w->scan) << w->err;
    EXPECT_EQ(w->err, "");
    EXPECT_EQ(w->scan->Sources, std::vector<std::string>{src});
    ASSERT_EQ(w->scan->Files.size(), 2u);
    EXPECT_EQ(w->scan->Valid, 2);
    EXPECT_EQ(w->page, Page::Files);
    EXPECT_EQ(w->fileIndex, 0);
    for (const char* text : {"文件工作区", "ct.dcm", "mr.dcm", "2 个可处理", "src"})
        EXPECT_TRUE(has(shown, text)) << text;
    // The inspector of the first file: its tags and first frame, read through the engine.
    ASSERT_TRUE(w->sourceTags.preview) << w->sourceTags.err;
    EXPECT_EQ(valueOf(*w->sourceTags.preview, "00100020"), "1CT1");
    EXPECT_TRUE(w->sourceImage.bitmap) << w->sourceImage.err;

    // The output folder, chosen in the folder dialog.
    press(kColumn, {"选择输出目录"});
    waitForDialog();
    typeInDialog("##path", out);
    pressInDialog("保存到这里");
    shown = settle();
    EXPECT_EQ(w->output, out);
    EXPECT_TRUE(has(shown, out));

    // A rule that sets PatientID.
    press(pageWindow(0), {"设置编辑规则"});
    EXPECT_EQ(w->page, Page::Rules);
    settle();
    press(pageWindow(1), {"添加规则"});
    ASSERT_TRUE(w->ruleOpen);
    settle();
    const workspaceTag* patientId = tagByID(*w, "00100020");
    ASSERT_NE(patientId, nullptr);
    w->draft.tag = tagChoice(*patientId);
    w->draft.value = "ANON-7";
    press("##rule-editor", {"保存规则"});
    ASSERT_EQ(w->rules.size(), 1u) << w->ruleError;
    EXPECT_FALSE(w->ruleOpen);

    // The preview, then the batch write.
    settle();
    press(kColumn, {"修改预览 · Dry Run"});
    EXPECT_EQ(w->busy, "正在验证并预览修改");
    shown = settle();
    ASSERT_TRUE(w->preview) << w->err;
    EXPECT_EQ(w->page, Page::ChangePreview);
    EXPECT_EQ(w->preview->ChangeCount, 2);
    EXPECT_EQ(w->preview->FailedFiles, 0);
    EXPECT_TRUE(has(shown, "预览已就绪"));
    EXPECT_TRUE(has(shown, "ANON-7"));
    press(kColumn, {"安全写入"});
    EXPECT_EQ(w->busy, "正在写入并校验输出文件");
    shown = settle();
    ASSERT_TRUE(w->result) << w->err;
    EXPECT_EQ(w->page, Page::Result);
    EXPECT_EQ(w->result->Succeeded, 2);
    EXPECT_TRUE(has(shown, "YOUR OUTPUT"));
    EXPECT_TRUE(fs::is_regular_file(dir / "out/ct.dcm"));
    EXPECT_TRUE(fs::is_regular_file(dir / "out/sub/mr.dcm"));
    EXPECT_EQ(readFile(ct), ctBefore) << "a batch never touches its sources";
    EXPECT_EQ(readFile(mr), mrBefore);

    // The output tags page reads the first written file back: its tags and its first frame.
    press(pageWindow(3), {"查看输出文件 Tag"});
    shown = settle();
    ASSERT_TRUE(w->outputTags.visible);
    EXPECT_EQ(fs::path(w->outputTags.path), dir / "out/ct.dcm");
    ASSERT_TRUE(w->outputTags.preview) << w->outputTags.err;
    EXPECT_EQ(valueOf(*w->outputTags.preview, "00100020"), "ANON-7");
    EXPECT_EQ(valueOf(*w->outputTags.preview, "00100010"), "CompressedSamples^CT1");
    EXPECT_TRUE(w->outputTags.image.bitmap) << w->outputTags.image.err;
    w->outputTags.query = "0010,0020";
    shown = settle();
    EXPECT_TRUE(has(shown, "ANON-7"));
    // The rule set the top-level element; the two in OtherPatientIDsSequence keep theirs.
    EXPECT_TRUE(has(shown, "ABCD1234"));
    EXPECT_TRUE(has(shown, "3 / 270 个 Tag · 从输出文件读取 · 二进制值以摘要显示"));

    // The written file, edited from that page and saved over itself: the batch's records go,
    // the files page shows, and the sources are scanned again; no source lists that file.
    const Bytes written = readFile(dir / "out/ct.dcm");
    ASSERT_NO_FATAL_FAILURE(saveOverTheFile("output-tags", "00100020", "ANON-8"));
    EXPECT_EQ(readFile(w->singleEdit.saved->BackupPath), written);
    EXPECT_FALSE(w->preview);
    EXPECT_FALSE(w->result);
    EXPECT_FALSE(w->outputTags.visible);
    EXPECT_EQ(w->page, Page::Files);
    ASSERT_TRUE(w->scan) << w->err;
    EXPECT_EQ(w->scan->Sources, std::vector<std::string>{src});
    EXPECT_EQ(w->fileIndex, 0);
    EXPECT_EQ(readFile(ct), ctBefore);
    press(kEditor, {"完成单文件修改"});
    settle();

    // The second source, edited from the file inspector and saved over itself: the rescan
    // selects it again.
    w->fileIndex = 1;
    settle();
    ASSERT_EQ(fs::path(w->scan->Files[1].Path), mr);
    ASSERT_NO_FATAL_FAILURE(saveOverTheFile("file-inspector", "00100010", "Roe^Richard"));
    ASSERT_TRUE(w->scan) << w->err;
    EXPECT_EQ(w->fileIndex, 1);
    EXPECT_EQ(readFile(w->singleEdit.saved->BackupPath), mrBefore);
    press(kEditor, {"完成单文件修改"});
    settle();
    ASSERT_TRUE(w->sourceTags.preview) << w->sourceTags.err;
    EXPECT_EQ(w->sourceTags.preview->Path, mr.string());
    EXPECT_EQ(valueOf(*w->sourceTags.preview, "00100010"), "Roe^Richard");
}

// b. A file opened with the application shows in the single-file viewer; its edit button opens the
// editor, a value saved over the file keeps a backup and rescans, and a second edit is saved as a
// new file beside it.
TEST_F(Roads, AFileOpenedWithTheApplicationIsEditedInPlaceAndSavedAsANewFile) {
    const Bytes original = readFile(ct);
    settle();
    openAssociatedFile(*w, ct.string());
    auto shown = settle();
    ASSERT_TRUE(w->scan) << w->err;
    ASSERT_TRUE(w->singleViewer);
    EXPECT_EQ(fs::path(w->singleViewerPath), ct);
    EXPECT_TRUE(w->associatedFiles.empty());
    EXPECT_TRUE(has(shown, "单文件查看"));
    EXPECT_TRUE(has(shown, "CompressedSamples^CT1"));
    EXPECT_TRUE(w->sourceImage.bitmap) << w->sourceImage.err;
    const std::string scanBefore = w->scan->ScanID;

    // Edit, stage a value, save over the file.
    press(kColumn, {"修改此文件"});
    ASSERT_TRUE(w->singleEdit.active());
    settle();
    singleFileEditState& e = w->singleEdit;
    ASSERT_TRUE(e.snapshot) << e.err;
    selectSingleFileField(*w, "00100010");
    e.value = "Roe^Richard";
    settle();
    press(kEditor, {"保存修改"});
    EXPECT_EQ(e.mode, SingleFileMode::SaveChoice);
    settle();
    press(kEditor, {"保存到当前路径"});
    shown = settle();
    ASSERT_EQ(e.mode, SingleFileMode::Saved) << e.err;
    EXPECT_TRUE(e.verified);
    ASSERT_TRUE(e.saved);
    EXPECT_EQ(fs::path(e.saved->Path), ct);
    ASSERT_FALSE(e.saved->BackupPath.empty());
    EXPECT_EQ(readFile(e.saved->BackupPath), original) << "the backup holds the file as it was";
    EXPECT_NE(readFile(ct), original);
    // The rescan found the saved file again and shows it, on page 0.
    ASSERT_TRUE(w->scan) << w->err;
    EXPECT_NE(w->scan->ScanID, scanBefore);
    EXPECT_EQ(w->err, "");
    EXPECT_EQ(w->page, Page::Files);
    ASSERT_GE(w->fileIndex, 0);
    EXPECT_EQ(fs::path(w->scan->Files[static_cast<std::size_t>(w->fileIndex)].Path), ct);
    EXPECT_TRUE(w->singleViewer);
    press(kEditor, {"完成单文件修改"});
    EXPECT_FALSE(e.active());
    shown = settle();
    ASSERT_TRUE(w->sourceTags.preview) << w->sourceTags.err;
    EXPECT_EQ(valueOf(*w->sourceTags.preview, "00100010"), "Roe^Richard");
    EXPECT_TRUE(has(shown, "Roe^Richard"));

    // Again, saved as a new file beside it through the save dialog.
    const Bytes edited = readFile(ct);
    press(kColumn, {"修改此文件"});
    settle();
    ASSERT_TRUE(e.snapshot) << e.err;
    selectSingleFileField(*w, "00100020");
    e.value = "P-9";
    settle();
    press(kEditor, {"保存修改"});
    settle();
    // Escape cancels the save dialog alone: the save choice stays, ready for another try.
    press(kEditor, {"另存为…"});
    waitForDialog();
    ui.tap(HeadlessFrame::kEscape, view());
    settle();
    EXPECT_EQ(e.mode, SingleFileMode::SaveChoice);
    EXPECT_FALSE(e.saving);
    EXPECT_EQ(e.stagedCount(), 1u);
    press(kEditor, {"另存为…"});
    waitForDialog();
    EXPECT_EQ(dialogs.shown()->title, "另存 DICOM 文件");
    EXPECT_EQ(dialogs.shown()->folder, ct.parent_path().string());
    EXPECT_EQ(dialogs.shown()->nameField, "ct-edited.dcm");
    pressInDialog("保存副本");
    shown = settle();
    ASSERT_EQ(e.mode, SingleFileMode::Saved) << e.err;
    EXPECT_EQ(fs::path(e.saved->Path), dir / "src/ct-edited.dcm");
    EXPECT_TRUE(e.saved->BackupPath.empty());
    EXPECT_EQ(readFile(ct), edited) << "a new file leaves the source as it is";
    ASSERT_TRUE(e.saved->Preview);
    EXPECT_EQ(valueOf(*e.saved->Preview, "00100020"), "P-9");
    EXPECT_EQ(valueOf(*e.saved->Preview, "00100010"), "Roe^Richard");
    EXPECT_EQ(w->busy, "");
    EXPECT_EQ(w->scan->Files.size(), 1u) << "the new file is not added to the scan";
}

// c. The output folder chosen in the folder dialog is remembered and a new launch restores it.
TEST_F(Roads, TheChosenOutputFolderIsRestoredByTheNextLaunch) {
    const std::string out = (dir / "out").string();
    settle();
    EXPECT_EQ(w->output, "");
    press(kColumn, {"选择输出目录"});
    EXPECT_EQ(w->busy, "选择输出目录");
    waitForDialog();
    typeInDialog("##path", out);
    pressInDialog("保存到这里");
    settle();
    EXPECT_EQ(w->output, out);
    EXPECT_EQ(w->err, "");
    EXPECT_EQ(*readOutputPreferences((dir / "config/tag-wright/preferences.json").string()), out);

    w = launch();
    EXPECT_EQ(w->output, out);
    EXPECT_EQ(w->err, "");
    EXPECT_TRUE(has(settle(), out));
}

// Files opened with the application wait in the queue while the workspace is not free, and are
// imported one after another in the order they came; the viewer ends on the last, and leaving
// it shows the batch workspace's files page with that file.
TEST_F(Roads, FilesOpenedWithTheApplicationWaitUntilTheWorkspaceIsFree) {
    settle();
    platform::deliverDrop({(dir / "src").string()});
    settle();
    ASSERT_TRUE(w->scan) << w->err;

    press(kColumn, {"编辑规则"});
    settle();
    press(pageWindow(1), {"添加规则"});
    ASSERT_TRUE(w->ruleOpen);
    openAssociatedFile(*w, mr.string());
    settle();
    EXPECT_EQ(w->associatedFiles, std::deque<std::string>{mr.string()});
    EXPECT_FALSE(w->singleViewer);
    press("##rule-editor", {"取消"});
    settle();
    EXPECT_TRUE(w->associatedFiles.empty());
    ASSERT_TRUE(w->singleViewer);
    EXPECT_EQ(fs::path(w->singleViewerPath), mr);
    EXPECT_EQ(w->scan->Sources, std::vector<std::string>{mr.string()});

    press("单文件图像区域", {"打开大图"});
    ASSERT_TRUE(w->singleImageOpen);
    openAssociatedFile(*w, ct.string());
    openAssociatedFile(*w, mr.string());
    openAssociatedFile(*w, ct.string());
    settle();
    EXPECT_EQ(w->associatedFiles.size(), 3u);
    press("##single-image", {"关闭图像预览"});
    auto shown = settle();
    EXPECT_TRUE(w->associatedFiles.empty());
    ASSERT_TRUE(w->singleViewer);
    EXPECT_EQ(fs::path(w->singleViewerPath), ct);
    EXPECT_TRUE(has(shown, "ct.dcm"));

    press(kColumn, {"进入批量工作台"});
    shown = settle();
    EXPECT_FALSE(w->singleViewer);
    EXPECT_EQ(w->page, Page::Files);
    EXPECT_EQ(w->fileIndex, 0);
    EXPECT_TRUE(has(shown, "文件工作区"));
    EXPECT_TRUE(has(shown, "270 / 270 个 Tag · 实际文件 · 含数值与 Sequence"))
        << "the inspector lists the file's tags";
}

// d. Dropped files are imported only while the workspace is free: not while a job runs, nor while
// a dialog is open, and a refused drop is not kept for later.
TEST_F(Roads, ADropIsImportedOnlyWhileTheWorkspaceIsFree) {
    const std::string src = (dir / "src").string();
    settle();
    platform::deliverDrop({src, "", src});
    settle();
    ASSERT_TRUE(w->scan) << w->err;
    EXPECT_EQ(w->scan->Sources, std::vector<std::string>{src}) << "scanned once";
    EXPECT_EQ(w->scan->Files.size(), 2u);
    const std::string scanned = w->scan->ScanID;

    struct Blocker {
        const char* name;
        std::function<void()> open, close;
    };
    const Blocker blockers[] = {
        {"the open dialog's job",
         [this] {
             press(kSidebar, {"导入文件夹"});
             waitForDialog();
         },
         [this] { pressInDialog("取消"); }},
        {"the output folder dialog's job",
         [this] {
             press(kColumn, {"选择输出目录"});
             waitForDialog();
         },
         [this] { pressInDialog("取消"); }},
        {"the release notes", [this] { press(kColumn, {"更新说明"}); },
         [this] { press("##release-notes", {"关闭更新说明"}); }},
        {"the rule editor",
         [this] {
             press(kColumn, {"编辑规则"});
             settle();
             press(pageWindow(1), {"添加规则"});
         },
         [this] {
             press("##rule-editor", {"取消"});
             press(kColumn, {"文件"});
         }},
        {"the single-file editor", [this] { press("file-inspector", {"修改此文件"}); },
         [this] {
             settle();
             press(kEditor, {"取消编辑"});
         }},
        {"the save dialog above the single-file editor",
         [this] {
             press("file-inspector", {"修改此文件"});
             settle();
             selectSingleFileField(*w, "00100020");
             w->singleEdit.value = "P-9";
             settle();
             press(kEditor, {"保存修改"});
             settle();
             press(kEditor, {"另存为…"});
             waitForDialog();
         },
         [this] {
             pressInDialog("取消");
             settle();
             press(kEditor, {"返回编辑"});
             press(kEditor, {"取消编辑"});
             settle();
             press("##alert-single-file-discard", {"放弃修改"});
         }},
    };
    for (const Blocker& blocker : blockers) {
        SCOPED_TRACE(blocker.name);
        blocker.open();
        EXPECT_FALSE(canImportSources(*w));
        platform::deliverDrop({mr.string()});
        frame();
        frame();
        EXPECT_TRUE(w->busy.empty() || w->busy.rfind("选择", 0) == 0) << w->busy;
        blocker.close();
        settle();
        EXPECT_TRUE(canImportSources(*w));
        ASSERT_TRUE(w->scan) << w->err;
        EXPECT_EQ(w->scan->ScanID, scanned) << "a refused drop is not kept for later";
    }

    // Free again: the drop is imported.
    platform::deliverDrop({mr.string()});
    settle();
    ASSERT_TRUE(w->scan) << w->err;
    EXPECT_EQ(w->scan->Sources, std::vector<std::string>{mr.string()});
    EXPECT_EQ(w->fileIndex, 0);
    EXPECT_EQ(w->page, Page::Files);
}

} // namespace
} // namespace tagwright
