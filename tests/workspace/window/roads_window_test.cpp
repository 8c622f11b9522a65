// The application's main road in the real shell and window, drawn by the real renderer: the real
// View over real files, from the files page with its inspector through a batch write to the
// output tags page, and a save as a new file whose save dialog stands above the editor. The
// pictures are left in the build folder for a look.
#include "chrome.hpp"
#include "file_dialogs.hpp"
#include "headless_frame.hpp"
#include "image_file.hpp"
#include "import_ui.hpp"
#include "inspector_fakes.hpp"
#include "output_preview_ui.hpp"
#include "rules_page.hpp"
#include "shell.hpp"
#include "single_file_ui.hpp"
#include "support/temp_dir.hpp"
#include "window_picture.hpp"
#include "window_steps.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <set>
#include <thread>

namespace tagwright {
namespace {

namespace fs = std::filesystem;

TEST(RoadsWindow, TheWholeRoadInTheRealWindow) {
    testing::TempDir dir;
    fs::create_directories(dir / "src/sub");
    fs::create_directories(dir / "out");
    fs::copy_file(testing::pydicomFiles() / "CT_small.dcm", dir / "src/ct.dcm");
    fs::copy_file(testing::pydicomFiles() / "MR_small.dcm", dir / "src/sub/mr.dcm");

    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr, nullptr, &shell.dialogs()});

    constexpr int kWidth = 1440, kHeight = 920;
    std::vector<testing::Picture> pictures;
    std::string error;
    int popups = 0;
    bool saveDialogOnTop = false;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "roads";
        options.width = kWidth;
        options.height = kHeight;
        options.content = [&] { View(*w); };
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        shell.tasks().start([&, win] {
            // Runs `step` on the UI thread, then waits there until `done` holds; a capture after
            // it waits for the window to settle (entrances ended).
            auto until = [&](const std::function<void()>& step, const std::function<bool()>& done) {
                if (!testing::stepUntil(shell, step, done) && error.empty())
                    error = "a step did not finish";
            };
            auto capture = [&](const char* name) {
                if (auto failed = testing::capturePicture(win, name, pictures); !failed.empty())
                    error = failed;
            };

            until([&] { importPaths(*w, {(dir / "src").string()}); },
                  [&] { return w->sourceTags.preview && w->sourceImage.bitmap; });
            capture("road_files_page.png");

            until(
                [&] {
                    w->output = (dir / "out").string();
                    openRule(*w, -1);
                    if (const workspaceTag* id = tagByID(*w, "00100020"))
                        w->draft.tag = tagChoice(*id);
                    w->draft.value = "ANON-7";
                    saveRule(*w);
                    runPreview(*w);
                },
                [&] { return w->busy.empty(); });
            until([&] { runExecute(*w); }, [&] { return w->busy.empty(); });
            until([&] { showOutputTags(*w); },
                  [&] { return w->outputTags.preview && w->outputTags.image.bitmap; });
            capture("road_output_tags.png");

            // The written file, saved as a new file: the save dialog stands above the editor.
            until([&] { beginSingleFileEdit(*w, w->outputTags.path); },
                  [&] { return w->singleEdit.snapshot.has_value(); });
            until(
                [&] {
                    selectSingleFileField(*w, "00100010");
                    w->singleEdit.value = "Roe^Richard";
                    toSingleFileSaveChoice(*w);
                    saveSingleEdits(*w, false);
                },
                [&] { return shell.dialogs().waiting(); });
            capture("road_save_dialog.png");
            shell.runAndWait([&] {
                const ImGuiContext& g = *GImGui;
                popups = g.OpenPopupStack.Size;
                ImGuiWindow* top = popups ? g.OpenPopupStack.back().Window : nullptr;
                saveDialogOnTop = top && std::string(top->Name) == platform::kFileDialogWindow &&
                                  top->WasActive && ImGui::GetTopMostPopupModal() == top;
            });
            until(
                [&] {
                    ImGui::ActivateItem(testing::HeadlessFrame::itemId(
                        testing::HeadlessFrame::window(platform::kFileDialogWindow), {"保存副本"}));
                },
                [&] { return w->singleEdit.mode == "saved"; });
            capture("road_saved.png");
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    ASSERT_EQ(error, "") << w->err << w->singleEdit.err;
    ASSERT_EQ(pictures.size(), 4u);
    // The files page: the sidebar, and the first frame in the inspector at the right.
    EXPECT_EQ(pictures[0].pixel(8, 700), "#f3f5f9");
    EXPECT_GT(pictures[0].shades(1200, 290, 1310, 410, 3), 40u);
    // The output tags page: the written file's first frame under the chooser.
    EXPECT_GT(pictures[1].shades(330, 330, 460, 460, 3), 40u);
    // The save dialog above the editor, both above a darkened window.
    EXPECT_NE(pictures[2].pixel(8, 700), "#f3f5f9");
    EXPECT_EQ(popups, 2) << "the editor, and the save dialog above it";
    EXPECT_TRUE(saveDialogOnTop);
    EXPECT_TRUE(fs::is_regular_file(dir / "out/ct-edited.dcm"));
    EXPECT_FALSE(w->result) << "a committed save drops the batch's records";
}

} // namespace
} // namespace tagwright
