// The single-file editor over a real file, drawn by the real renderer with the real fonts: its
// editor page, save choice and discard question. The pictures are left in the build folder for a
// look.
#include "image_file.hpp"
#include "inspector_fakes.hpp"
#include "shell.hpp"
#include "single_file_ui.hpp"
#include "support/temp_dir.hpp"
#include "window_picture.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace tagwright {
namespace {

namespace fs = std::filesystem;

// The width of the white panel on the row `y`: from its first white pixel to its last.
int panelWidth(const testing::Picture& picture, int y) {
    int left = 0, right = picture.image.width - 1;
    while (left < right &&
           picture.pixel(static_cast<float>(left), static_cast<float>(y)) != "#ffffff")
        ++left;
    while (right > left &&
           picture.pixel(static_cast<float>(right), static_cast<float>(y)) != "#ffffff")
        --right;
    return right - left + 1;
}

TEST(SingleFileWindow, TheEditorItsSaveChoiceAndItsQuestionOverARealFile) {
    testing::TempDir dir;
    fs::copy_file(testing::pydicomFiles() / "CT_small.dcm", dir / "CT_small.dcm");

    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr});
    std::atomic<bool> opened{false};
    auto content = [&] {
        installTheme(workspaceTheme());
        platform::beginContentArea("page", ImGui::GetColorU32(installedTheme().background));
        singleFileEditButton(*w, (dir / "CT_small.dcm").string());
        platform::endContentArea();
        singleFileDialog(*w);
        if (w->singleEdit.snapshot)
            opened = true;
    };

    std::vector<testing::Picture> pictures;
    std::string error;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "single file";
        options.width = 1200;
        options.height = 860;
        options.content = content;
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        beginSingleFileEdit(*w, (dir / "CT_small.dcm").string());
        shell.tasks().start([&, win] {
            auto capture = [&](const char* name) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                if (auto failed = testing::capturePicture(win, name, pictures); !failed.empty())
                    error = failed;
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!opened && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            shell.post([&] {
                selectSingleFileField(*w, "00100010");
                w->singleEdit.value = "Roe^Richard";
                w->singleEdit.stageValue(*w->engine);
                selectSingleFileField(*w, "00080020");
                w->singleEdit.value = "2004-01-19";
                w->singleEdit.query = "patient";
                shell.requestFrames(3);
            });
            capture("single_file_editor.png");
            shell.post([&] {
                w->singleEdit.value = "20040119";
                toSingleFileSaveChoice(*w);
                shell.requestFrames(3);
            });
            capture("single_file_save_choice.png");
            shell.post([&] {
                closeSingleFileEdit(*w);
                shell.requestFrames(3);
            });
            capture("single_file_discard.png");
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(opened) << w->singleEdit.err;
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(w->singleEdit.mode, "discard");

    // The panels are white and as wide as asked, over a darkened window.
    EXPECT_EQ(panelWidth(pictures[0], 430), 980);
    EXPECT_EQ(panelWidth(pictures[1], 430), 680);
    EXPECT_EQ(panelWidth(pictures[2], 430), 420);
    for (const auto& picture : pictures)
        EXPECT_NE(picture.pixel(10, 10), "#ffffff");
}

} // namespace
} // namespace tagwright
