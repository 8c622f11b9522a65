// The file inspector of a real file (its first frame and tag list) and the full-value dialog,
// drawn by the real renderer; the pictures are left in the build folder for a look.
#include "files_page.hpp"
#include "image_file.hpp"
#include "inspector_fakes.hpp"
#include "shell.hpp"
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

TEST(InspectorWindow, ShowsTheTagsAndFirstFrameOfARealFileAndAValueWhole) {
    testing::TempDir dir;
    fs::copy_file(testing::pydicomFiles() / "CT_small.dcm", dir / "CT_small.dcm");

    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr});
    const auto scanned = w->engine->Scan({dir.path().string()}, true);
    ASSERT_TRUE(scanned) << scanned.error().message;
    workspaceScan scan;
    ASSERT_TRUE(decodeModel(*scanned, scan));
    const auto common = w->engine->CommonTags(scan.ScanID, "");
    ASSERT_TRUE(common);
    ASSERT_TRUE(decodeModel(*common, w->tags));
    ASSERT_EQ(scan.Files.size(), 1u);
    w->scan = scan;

    // The inspector's panel: 340 wide from its border line at 678, its content 318 wide from 700.
    const ImVec2 inspector(700, 24);
    std::atomic<bool> loaded{false};
    auto content = [&] {
        installTheme(workspaceTheme());
        platform::beginContentArea("inspector", ImGui::GetColorU32(installedTheme().background));
        ImGui::SetCursorScreenPos(ImVec2(inspector.x - 22, inspector.y));
        ImGui::BeginChild("column", ImVec2(340, 850), false);
        fileInspector(*w, w->scan->Files[0]);
        ImGui::EndChild();
        platform::endContentArea();
        fullTagDialog(*w);
        if (w->sourceTags.preview && w->sourceImage.bitmap)
            loaded = true;
    };

    std::vector<testing::Picture> pictures;
    std::string error;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "inspector";
        options.width = 1100;
        options.height = 900;
        options.content = content;
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        shell.tasks().start([&, win] {
            auto capture = [&](const char* name) {
                if (auto failed = testing::capturePicture(win, name, pictures); !failed.empty())
                    error = failed;
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!loaded && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The capture waits for the window to settle: the rows have entered.
            capture("inspector_ct_small.png");
            shell.post([&] {
                std::string text;
                for (int i = 0; i < 12; ++i)
                    text += "第 " + std::to_string(i + 1) +
                            " 行：Reconstruction kernel STANDARD, slice 5.0 mm, pitch 1.375:1\n";
                w->fullTag = {.open = true,
                              .fileName = "CT_small.dcm",
                              .row = {.Path = "00204000",
                                      .Tag = "00204000",
                                      .Keyword = "ImageComments",
                                      .VR = "LT",
                                      .Value = text,
                                      .Truncated = true}};
                shell.requestFrames(3);
            });
            capture("full_value_dialog.png");
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(loaded) << w->sourceTags.err << w->sourceImage.err;
    ASSERT_EQ(pictures.size(), 2u);

    // Under the header the 128 x 128 frame is fitted into the 318 x 128 panel of a window 900
    // high: dark bars beside it, and the picture itself in many shades of gray.
    const testing::Picture& inspectorShot = pictures[0];
    float top = inspector.y;
    while (top < inspector.y + 200 && inspectorShot.pixel(inspector.x + 20, top) != "#121722")
        ++top;
    EXPECT_GT(top, inspector.y + 30) << "the file's name and buttons stand above the image";
    EXPECT_LT(top, inspector.y + 60);
    EXPECT_EQ(inspectorShot.pixel(inspector.x + 20, top + 64), "#121722");
    EXPECT_EQ(inspectorShot.pixel(inspector.x + 300, top + 64), "#121722");
    EXPECT_NE(inspectorShot.pixel(inspector.x + 20, top + 140), "#121722");
    EXPECT_GT(inspectorShot.shades(inspector.x + 100, top + 5, inspector.x + 218, top + 123, 3),
              40u);
    // The rows of the list below the search field carry text.
    EXPECT_GT(inspectorShot.differing(inspector.x, top + 260, inspector.x + 318, inspector.y + 800,
                                      "#ffffff"),
              2000);
    // Nothing is drawn left of the inspector's border line before the dialog opens.
    EXPECT_EQ(inspectorShot.differing(0, 0, inspector.x - 22, 900, "#ffffff"), 0);
    EXPECT_NE(inspectorShot.pixel(inspector.x - 22, 400), "#ffffff");

    // The dialog: a white panel 690 wide in the middle over a darkened window.
    const testing::Picture& dialogShot = pictures[1];
    EXPECT_EQ(dialogShot.pixel(550 - 345 + 4, 450), "#ffffff");
    EXPECT_NE(dialogShot.pixel(550 - 345 - 4, 450), "#ffffff");
    EXPECT_NE(dialogShot.pixel(10, 10), "#ffffff");
}

} // namespace
} // namespace tagwright
