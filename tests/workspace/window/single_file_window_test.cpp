// The single-file editor over a real file, drawn by the real renderer with the real fonts: its
// editor page, save choice and discard question. The pictures are left in the build folder for a
// look.
#include "image_file.hpp"
#include "inspector_fakes.hpp"
#include "shell.hpp"
#include "single_file_ui.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace tagwright {
namespace {

namespace fs = std::filesystem;

std::string pixel(const platform::RgbaImage& image, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                           static_cast<std::size_t>(x)) *
                          4;
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", image.pixels[i], image.pixels[i + 1],
                  image.pixels[i + 2]);
    return buf;
}

// The width of the white panel on the row `y`: from its first white pixel to its last.
int panelWidth(const platform::RgbaImage& image, int y) {
    int left = 0, right = image.width - 1;
    while (left < right && pixel(image, left, y) != "#ffffff")
        ++left;
    while (right > left && pixel(image, right, y) != "#ffffff")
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

    std::vector<platform::RgbaImage> pictures;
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
                auto shot = win->capturePng();
                if (!shot.error.empty()) {
                    error = shot.error;
                    return;
                }
                platform::writeFileReplacing(std::string(TAGWRIGHT_ARTIFACTS) + "/" + name,
                                             shot.png, 0600);
                pictures.push_back(*platform::decodePng(shot.png));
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
        EXPECT_NE(pixel(picture, 10, 10), "#ffffff");
}

} // namespace
} // namespace tagwright
