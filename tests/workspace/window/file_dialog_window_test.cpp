// The save dialog asked for by a background task while the content shows a modal dialog of its
// own, in the real shell: the shell draws it after the content, above that dialog, and its answer
// reaches the waiting task. The picture is left in the build folder for a look.
#include "controls.hpp"
#include "file_dialogs.hpp"
#include "headless_frame.hpp"
#include "image_file.hpp"
#include "shell.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <optional>
#include <thread>

namespace tagwright {
namespace {

namespace fs = std::filesystem;

// Three threads of control meet here: the shell's loop draws the content, one background task
// blocks in showSave, and a second one waits for the dialog, captures it, inspects the popup stack
// and cancels it. Results land in locals captured by reference and are checked only after run()
// has returned.
TEST(FileDialogWindow, TheSaveDialogShowsAboveTheContentsModalAndAnswersTheTask) {
    testing::TempDir dir;
    dir.write("study/IM0001.dcm", {1});

    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    bool editorOpen = true;
    auto content = [&] {
        installTheme(workspaceTheme());
        platform::beginContentArea("content", ImGui::GetColorU32(installedTheme().background));
        textItem({22, inkColor}, "工作区");
        platform::endContentArea();
        DialogLook look;
        look.width = 900;
        Dialog editor("##editor", editorOpen, look);
        if (editor)
            textItem({22, inkColor}, "单文件编辑");
    };

    std::optional<platform::DialogAnswer> answer;
    // Set after `answer` is assigned, so a task that sees it true knows the answer is complete.
    std::atomic<bool> answered{false};
    std::string captureError;
    int popups = 0;
    bool dialogOnTop = false;
    bool editorStillOpen = false;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "dialog";
        options.width = 1200;
        options.height = 800;
        options.content = content;
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        shell.tasks().start([&] {
            platform::SaveDialogOptions o;
            o.title = "另存 DICOM 文件";
            o.buttonLabel = "保存副本";
            o.message = "选择新的文件名；已有文件不会被覆盖。";
            o.defaultPath = (dir / "study/IM0001-edited.dcm").string();
            o.createFolders = true;
            // Holds this task until the dialog is answered, which is why the steps that answer it
            // run in a separate task.
            answer = shell.dialogs().showSave(o);
            answered = true;
        });
        shell.tasks().start([&, win] {
            bool waiting = false;
            while (!waiting) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // The dialog's state is read on the UI thread; runAndWait returns only afterwards,
                // so the loop condition sees the fresh value.
                shell.runAndWait([&] { waiting = shell.dialogs().waiting(); });
            }
            // The capture waits for the window to settle: the dialog has opened and faded in.
            auto capture = win->capturePng();
            // A failed capture is only noted: the steps below still have to cancel the dialog and
            // quit, or run() would not return.
            captureError = capture.error;
            if (captureError.empty())
                platform::writeFileReplacing(std::string(TAGWRIGHT_ARTIFACTS) +
                                                 "/save_dialog_over_editor.png",
                                             capture.png, 0600);
            shell.runAndWait([&] {
                const ImGuiContext& g = *GImGui;
                popups = g.OpenPopupStack.Size;
                // The stack's last entry is the popup opened on top; with an empty stack `top`
                // stays null and dialogOnTop becomes false.
                ImGuiWindow* top = popups ? g.OpenPopupStack.back().Window : nullptr;
                dialogOnTop = top && std::string(top->Name) == platform::kFileDialogWindow &&
                              top->WasActive && ImGui::GetTopMostPopupModal() == top;
                // The activation is queued for a later frame, so the answer is not there yet when
                // this call returns.
                ImGui::ActivateItem(testing::HeadlessFrame::itemId(top, {"取消"}));
            });
            while (!answered)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Read only after the answer, to show that cancelling the upper dialog left the editor
            // beneath it open.
            shell.runAndWait([&] { editorStillOpen = editorOpen; });
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    EXPECT_EQ(captureError, "");
    EXPECT_EQ(popups, 2) << "the editor, and the save dialog above it";
    EXPECT_TRUE(dialogOnTop);
    // Stops here when no answer came, since the checks below dereference it.
    ASSERT_TRUE(answer);
    // A cancel is told from a failure by both parts: no paths, and no error text either.
    EXPECT_TRUE(answer->paths.empty()) << "cancelled";
    EXPECT_EQ(answer->error, "");
    EXPECT_TRUE(editorStillOpen);
}

} // namespace
} // namespace tagwright
