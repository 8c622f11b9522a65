// The single-file viewer of a real file and its large-image dialog, drawn by the real renderer;
// the pictures are left in the build folder for a look.
#include "chrome.hpp"
#include "image_file.hpp"
#include "inspector_fakes.hpp"
#include "shell.hpp"
#include "single_file_viewer_ui.hpp"
#include "support/temp_dir.hpp"
#include "window_picture.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace tagwright {
namespace {

namespace fs = std::filesystem;

TEST(ViewerWindow, ShowsARealFileAndItsFirstFrameLargeOnADarkPanel) {
    testing::TempDir dir;
    fs::copy_file(testing::pydicomFiles() / "CT_small.dcm", dir / "CT_small.dcm");

    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr});
    const auto scanned = w->engine->Scan({dir.path().string()}, true);
    ASSERT_TRUE(scanned) << scanned.error().message;
    workspaceScan scan;
    ASSERT_TRUE(decodeModel(*scanned, scan));
    ASSERT_EQ(scan.Files.size(), 1u);
    w->scan = scan;
    w->singleViewer = true;
    w->singleViewerPath = scan.Files[0].Path;

    // The window's own content: the viewer's top bar, then its page in the page area.
    constexpr int kWidth = 1440, kHeight = 920;
    std::atomic<bool> loaded{false};
    auto content = [&] {
        View(*w);
        if (w->sourceTags.preview && w->sourceImage.bitmap)
            loaded = true;
    };

    std::vector<testing::Picture> shots;
    std::string error;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "viewer";
        options.width = kWidth;
        options.height = kHeight;
        options.content = content;
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        shell.tasks().start([&, win] {
            auto capture = [&](const char* name) {
                if (auto failed = testing::capturePicture(win, name, shots); !failed.empty())
                    error = failed;
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!loaded && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The capture waits for the window to settle: the rows have entered.
            capture("single_file_viewer.png");
            shell.post([&] {
                w->singleImageOpen = true;
                shell.requestFrames(3);
            });
            capture("single_image_dialog.png");
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(loaded) << w->sourceTags.err << w->sourceImage.err;
    ASSERT_EQ(shots.size(), 2u);

    // The viewer: the summary card's light background under the image card, and text in the tag
    // area at the right.
    const testing::Picture& viewer = shots[0];
    EXPECT_EQ(viewer.pixel(40, kHeight - 30), "#f7f9fc");
    EXPECT_GT(viewer.differing(800, 200, kWidth - 40, 700, "#ffffff", 2), 1000);

    // The dialog: a 920 x 700 panel in the middle, its dark image box with the 128 x 128 frame
    // fitted in it (bars at the sides), in many shades of gray.
    const testing::Picture& dialog = shots[1];
    const int left = (kWidth - 920) / 2, top = (kHeight - 700) / 2;
    EXPECT_EQ(dialog.pixel(left + 300, top + 8), "#10151e");
    EXPECT_EQ(dialog.pixel(left + 30, top + 400), "#05070b");
    EXPECT_EQ(dialog.pixel(left + 920 - 30, top + 400), "#05070b");
    EXPECT_GT(dialog.shades(kWidth / 2 - 200, top + 150, kWidth / 2 + 200, top + 650, 5), 40u);
    EXPECT_NE(dialog.pixel(10, 10), "#ffffff") << "the window is darkened behind the dialog";
}

} // namespace
} // namespace tagwright
