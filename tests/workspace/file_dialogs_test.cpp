// The open and save dialogs drawn with the toolkit, without a window: what each way of leaving
// them answers, where Enter in the path field goes, and that they stay above the content's own
// modal dialogs.
#include "controls.hpp"
#include "file_dialogs.hpp"
#include "focus_order.hpp"
#include "headless_frame.hpp"
#include "support/temp_dir.hpp"
#include "ui_queue.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace tagwright {
namespace {

using platform::DialogAnswer;
using platform::FileDialogs;
using platform::kFileDialogWindow;
using testing::HeadlessFrame;
using testing::TempDir;
namespace fs = std::filesystem;

class FileDialogTest : public ::testing::Test {
public: // the cases of a table reach in
    FileDialogTest() {
        queue.bindToCurrentThread();
        for (const char* folder : {"study/CT", "study/MR", "out"})
            fs::create_directories(dir / folder);
        for (const char* file : {"study/b.dcm", "study/A.dcm", "study/c.txt", "study/.hidden"})
            dir.write(file, {1});
    }

    std::string at(const std::string& relative) const { return (dir / relative).string(); }

    void openDialog(platform::OpenDialogOptions options) {
        dialogs.open(std::move(options), [this](DialogAnswer a) { answer = std::move(a); });
        ui.frame(draw);
        ui.frame(draw);
    }

    static ImGuiWindow* dialogWindow() { return HeadlessFrame::window(kFileDialogWindow); }
    static ImGuiID item(std::string_view label) {
        return HeadlessFrame::itemId(dialogWindow(), {label});
    }
    // The row of the entry at `index` of the folder's sorted list (folders first).
    static ImGuiID entry(int index) {
        ImGuiWindow* list = HeadlessFrame::window("entries");
        return ImHashStr("###entry", 0, ImHashData(&index, sizeof index, list ? list->ID : 0));
    }

    void press(std::string_view label) { ui.press(item(label), draw); }

    // Replaces the text of the field `label` with `text` (the field selects all of its text when
    // it takes the keyboard) and, with `enter`, presses Enter in it.
    void type(std::string_view label, const std::string& text, bool enter) {
        GImGui->NavInputSource = ImGuiInputSource_Keyboard; // as by Tab: the field takes the keys
        // The path field keeps the keyboard after Enter; coming back to it by Tab selects its
        // text, which the typing replaces.
        ImGui::ClearActiveID();
        ui.press(item(label), draw);
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        ui.frame(draw);
        if (enter)
            ui.tap(HeadlessFrame::kEnter, draw);
        else
            ui.frame(draw);
    }

    HeadlessFrame ui;
    platform::UiQueue queue;
    // Before the dialogs: a dialog still open when a test ends is answered as closed while they
    // are destroyed, into this.
    std::optional<DialogAnswer> answer;
    FileDialogs dialogs{queue};
    TempDir dir;
    std::function<void()> draw = [this] { dialogs.draw(); };
};

platform::OpenDialogOptions folderDialog(std::string start) {
    platform::OpenDialogOptions o;
    o.title = "选择输出目录";
    o.buttonLabel = "保存到这里";
    o.defaultPath = std::move(start);
    o.folders = true;
    o.createFolders = true;
    return o;
}

TEST_F(FileDialogTest, EnterInThePathFieldOnlyGoesToTheTypedFolder) {
    openDialog(folderDialog(at("study")));
    ASSERT_NE(dialogWindow(), nullptr);
    EXPECT_EQ(dialogs.shown()->folder, at("study"));

    type("##path", at("out"), true);
    EXPECT_FALSE(answer) << "Enter answers nothing";
    EXPECT_EQ(dialogs.shown()->folder, at("out"));
    EXPECT_EQ(dialogs.shown()->note, "");

    // A mistyped folder is said so; the folder shown stays and is never answered in its place.
    type("##path", at("ouy"), true);
    EXPECT_FALSE(answer);
    EXPECT_EQ(dialogs.shown()->folder, at("out"));
    EXPECT_EQ(dialogs.shown()->note, "文件夹不存在：" + at("ouy"));
    press("保存到这里");
    EXPECT_FALSE(answer) << "the confirm button tries the typed folder too";
    EXPECT_EQ(dialogs.shown()->note, "文件夹不存在：" + at("ouy"));

    // Typed and confirmed without Enter: the typed folder, relative to the one shown, is meant.
    type("##path", "../study/CT/", false);
    EXPECT_FALSE(answer);
    press("保存到这里");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->paths, std::vector<std::string>{at("study/CT")});
    EXPECT_EQ(answer->error, "");
    EXPECT_FALSE(dialogs.waiting());
    ui.frame(draw);
    EXPECT_EQ(dialogWindow()->Active, false) << "the dialog closes with its answer";
}

TEST_F(FileDialogTest, EachWayOutAnswersOnce) {
    struct Case {
        const char* name;
        std::function<void(FileDialogTest&)> leave;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"cancel", [](FileDialogTest& t) { t.press("取消"); }, {}},
        {"Escape", [](FileDialogTest& t) { t.ui.tap(HeadlessFrame::kEscape, t.draw); }, {}},
        {"confirm with nothing chosen: the folder shown",
         [](FileDialogTest& t) { t.press("保存到这里"); },
         {"study"}},
        {"confirm with a folder chosen",
         [](FileDialogTest& t) {
             t.ui.press(entry(1), t.draw); // MR
             t.press("保存到这里");
         },
         {"study/MR"}},
        {"a typed file is not a folder",
         [](FileDialogTest& t) {
             t.type("##path", "b.dcm", true);
             EXPECT_EQ(t.dialogs.shown()->note, "不是文件夹：" + t.at("study/b.dcm"));
             t.press("取消");
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer.reset();
        int answers = 0;
        dialogs.open(folderDialog(at("study")), [&](DialogAnswer a) {
            ++answers;
            answer = std::move(a);
        });
        ui.frame(draw);
        ui.frame(draw);
        c.leave(*this);
        ui.frame(draw);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(answer->error, "");
        std::vector<std::string> expected;
        for (const auto& p : c.paths)
            expected.push_back(at(p));
        EXPECT_EQ(answer->paths, expected);
        EXPECT_FALSE(dialogs.waiting());
    }
}

TEST_F(FileDialogTest, FilesAreChosenSeveralInListOrderAndHiddenOnesOnRequest) {
    platform::OpenDialogOptions o;
    o.title = "选择 DICOM 文件";
    o.buttonLabel = "导入";
    o.defaultPath = at("study");
    o.multiple = true;
    openDialog(o);
    EXPECT_EQ(dialogs.shown()->entries,
              (std::vector<std::string>{"CT/", "MR/", "A.dcm", "b.dcm", "c.txt"}));
    ImGui::GetIO().KeyCtrl = false;
    ui.press(entry(5), draw); // c.txt (entry 2 is .hidden)
    ImGui::GetIO().KeyCtrl = true;
    ui.press(entry(3), draw); // A.dcm
    ui.press(entry(0), draw); // a folder is not a file: not chosen
    ImGui::GetIO().KeyCtrl = false;
    press("导入");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->paths, (std::vector<std::string>{at("study/A.dcm"), at("study/c.txt")}));

    o.showHidden = true;
    o.multiple = false;
    answer.reset();
    openDialog(o);
    EXPECT_EQ(dialogs.shown()->entries,
              (std::vector<std::string>{"CT/", "MR/", ".hidden", "A.dcm", "b.dcm", "c.txt"}));
    // A typed file is shown in its folder and chosen; it is answered only on confirm.
    type("##path", at("study/CT/../b.dcm"), true);
    EXPECT_FALSE(answer);
    press("导入");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->paths, std::vector<std::string>{at("study/b.dcm")});
}

TEST_F(FileDialogTest, ANewFolderIsPrivateAndShownAndAnswered) {
    openDialog(folderDialog(at("out")));
    press("新建文件夹");
    type("##new-folder", "a/b", false);
    press("创建");
    EXPECT_EQ(dialogs.shown()->note, "名称不能包含“/”");
    type("##new-folder", "..", false);
    press("创建");
    EXPECT_EQ(dialogs.shown()->note, "名称不能是“.”或“..”");
    fs::create_directories(dir / "out/taken");
    type("##new-folder", "taken", false);
    press("创建");
    EXPECT_EQ(dialogs.shown()->note, "已有同名的文件或文件夹：taken");

    type("##new-folder", "批次 1", true);
    EXPECT_EQ(dialogs.shown()->folder, at("out/批次 1"));
    struct stat st {};
    ASSERT_EQ(::stat(at("out/批次 1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    press("保存到这里");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->paths, std::vector<std::string>{at("out/批次 1")});
}

// "新建文件夹" pressed by the pointer, as by the keys, gives the name's field the keyboard: the
// name typed next goes into it and Enter makes the folder (the keyboard left on the button would
// lose the name and press the button again).
TEST_F(FileDialogTest, TheNameOfANewFolderIsTypedRightAfterItsButton) {
    openDialog(folderDialog(at("out")));
    press("新建文件夹");
    ui.type("批次 2", draw);
    ui.tap(HeadlessFrame::kEnter, draw);
    EXPECT_FALSE(answer);
    EXPECT_EQ(dialogs.shown()->folder, at("out/批次 2"));
    EXPECT_TRUE(fs::is_directory(dir / "out/批次 2"));
}

TEST_F(FileDialogTest, TheSaveDialogProposesANameAndAnswersTheChosenPath) {
    platform::SaveDialogOptions o;
    o.title = "另存 DICOM 文件";
    o.buttonLabel = "保存副本";
    o.defaultPath = at("study/b-edited.dcm");
    o.createFolders = true;
    dialogs.save(o, [this](DialogAnswer a) { answer = std::move(a); });
    ui.frame(draw);
    ui.frame(draw);
    ui.frame(draw); // the name field takes the keyboard
    EXPECT_EQ(dialogs.shown()->folder, at("study"));
    EXPECT_EQ(GImGui->ActiveId, item("##name"));
    // And wears the ring, as the open dialog's path field does: the keyboard is seen to be there.
    {
        const ImU32 ring = ImGui::GetColorU32(platform::FocusOrder{}.ringColour);
        int ringed = 0;
        for (const ImDrawVert& v : dialogWindow()->DrawList->VtxBuffer)
            ringed += v.col == ring;
        EXPECT_GT(ringed, 0) << "the name field wears the focus ring";
    }

    ImGui::GetIO().AddInputCharactersUTF8("/x");
    ui.tap(HeadlessFrame::kEnter, draw);
    EXPECT_FALSE(answer);
    EXPECT_EQ(dialogs.shown()->note, "名称不能包含“/”");

    // Escape while a new folder's name is typed ends only that.
    press("新建文件夹");
    ui.tap(HeadlessFrame::kEscape, draw);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(dialogs.waiting());

    type("##name", "复制.dcm", true); // Enter in the name field saves
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->paths, std::vector<std::string>{at("study/复制.dcm")});
    EXPECT_FALSE(fs::exists(dir / "study/复制.dcm")) << "the dialog only names the file";

    // A proposed folder that no longer exists is said so; the dialog starts elsewhere.
    answer.reset();
    o.defaultPath = at("gone/x.dcm");
    dialogs.save(o, [this](DialogAnswer a) { answer = std::move(a); });
    ui.frame(draw);
    EXPECT_EQ(dialogs.shown()->note, "文件夹不存在：" + at("gone"));
    EXPECT_EQ(dialogs.shown()->folder, at("study")) << "the folder the last dialog showed";
    ui.frame(draw); // the name field takes the keyboard first
    press("保存副本");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->paths, std::vector<std::string>{at("study/x.dcm")});
}

// The single-file editor is a modal dialog of the content; the save dialog it asks for must stay
// above it, take the input, and leave it open.
TEST_F(FileDialogTest, TheDialogStaysAboveTheContentsOwnModalDialog) {
    bool editorOpen = true;
    int editorFrames = 0;
    const auto frame = [&] {
        installTheme(workspaceTheme());
        {
            DialogLook look;
            Dialog editor("##editor", editorOpen, look);
            if (editor) {
                ++editorFrames;
                textItem({}, "单文件编辑");
            }
        }
        dialogs.draw();
    };
    ui.frame(frame);
    dialogs.open(folderDialog(at("study")), [this](DialogAnswer a) { answer = std::move(a); });
    for (int i = 0; i < 4; ++i)
        ui.frame(frame);
    ImGuiContext& g = *GImGui;
    ASSERT_EQ(g.OpenPopupStack.Size, 2);
    EXPECT_EQ(g.OpenPopupStack[1].Window, dialogWindow()) << "above the editor";

    // A click inside the dialog and on the backdrop closes neither; Escape leaves only ours.
    const ImVec2 inside(dialogWindow()->Pos.x + 30, dialogWindow()->Pos.y + 10);
    ui.click(inside, frame);
    ui.click(ImVec2(3, 3), frame);
    EXPECT_TRUE(editorOpen);
    EXPECT_TRUE(dialogs.waiting());
    const int before = editorFrames;
    ui.tap(HeadlessFrame::kEscape, frame);
    ui.frame(frame);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->paths.empty());
    EXPECT_TRUE(editorOpen);
    EXPECT_GT(editorFrames, before);
    EXPECT_EQ(g.OpenPopupStack.Size, 1);
}

// A task waits for the answer, which the UI thread gives.
TEST_F(FileDialogTest, ABackgroundTaskWaitsForTheAnswer) {
    EXPECT_EQ(dialogs.showOpen(folderDialog(at("study"))).error, "文件窗口只能从后台任务打开");

    std::optional<DialogAnswer> waited;
    std::thread task([&] { waited = dialogs.showOpen(folderDialog(at("study"))); });
    while (!dialogs.waiting()) {
        queue.drain();
        std::this_thread::yield();
    }
    ui.frame(draw);
    ui.frame(draw);
    press("保存到这里");
    task.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->paths, std::vector<std::string>{at("study")});

    // The window closes while a task waits: the task is answered, never left waiting.
    waited.reset();
    std::thread closing([&] { waited = dialogs.showOpen(folderDialog(at("study"))); });
    while (!dialogs.waiting()) {
        queue.drain();
        std::this_thread::yield();
    }
    queue.close();
    dialogs.closeAll();
    closing.join();
    ASSERT_TRUE(waited);
    EXPECT_TRUE(waited->paths.empty());
    EXPECT_EQ(waited->error, "窗口已关闭，文件窗口无法给出选择");
    std::thread late([&] { waited = dialogs.showOpen(folderDialog(at("study"))); });
    late.join();
    EXPECT_EQ(waited->error, "窗口已关闭，文件窗口无法给出选择") << "asked after the window closed";
}

// The path field has the keyboard when a dialog opens and keeps Up and Down; Tab takes the
// keyboard to the list, whose cursor the arrows move over what can be opened or chosen, and Enter
// opens a folder, answers a file, and with no cursor confirms as the dialog's button does.
TEST_F(FileDialogTest, TheListTakesUpDownAndEnterOnceTabReachesIt) {
    platform::OpenDialogOptions files;
    files.defaultPath = at("study");
    openDialog(files);
    ui.frame(draw);
    EXPECT_EQ(GImGui->ActiveId, item("##path")) << "the path field has the keyboard";
    ui.tap(HeadlessFrame::kDown, draw);
    EXPECT_EQ(dialogs.shown()->pathField, at("study"));

    ui.tap(HeadlessFrame::kTab, draw);
    EXPECT_NE(GImGui->ActiveId, item("##path"));
    // CT/, MR/, A.dcm, b.dcm, c.txt: folders are passed through, files chosen one at a time.
    for (int step = 0; step < 4; ++step)
        ui.tap(HeadlessFrame::kDown, draw);
    ui.tap(HeadlessFrame::kUp, draw);
    EXPECT_FALSE(answer);
    ui.tap(HeadlessFrame::kEnter, draw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->paths, std::vector<std::string>{at("study/A.dcm")});

    answer.reset();
    openDialog(folderDialog(at("study")));
    ui.frame(draw);
    ui.tap(HeadlessFrame::kTab, draw);
    ui.tap(HeadlessFrame::kDown, draw); // CT/
    ui.tap(HeadlessFrame::kDown, draw); // MR/
    ui.tap(HeadlessFrame::kEnter, draw);
    EXPECT_FALSE(answer) << "Enter on a folder opens it";
    EXPECT_EQ(dialogs.shown()->folder, at("study/MR"));
    ui.tap(HeadlessFrame::kEnter, draw);
    ASSERT_TRUE(answer) << "with no cursor, Enter confirms";
    EXPECT_EQ(answer->paths, std::vector<std::string>{at("study/MR")});
}

} // namespace
} // namespace tagwright
