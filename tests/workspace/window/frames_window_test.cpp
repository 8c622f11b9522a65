// When the real window draws: an animation asks for frames until it has ended, with no input, a
// window at rest draws nothing, a picture shows the window once its animations have ended, and a
// dialog whose content grew in the last frame asked for is drawn at its new size. The real View
// over the demonstration workspace, and the workspace dialog, in the real shell.
#include "chrome.hpp"
#include "controls.hpp"
#include "core/demo.hpp"
#include "inspector_fakes.hpp"
#include "redraw.hpp"
#include "shell.hpp"
#include "window_picture.hpp"
#include "window_steps.hpp"
#include "x_screen.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace tagwright {
namespace {

TEST(FramesWindow, AnimationsRunToTheirEndAndAWindowAtRestDrawsNothing) {
    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr, nullptr, &shell.dialogs()});
    LoadDemo(*w);

    std::atomic<int> frames{0};
    std::atomic<double> lastFrame{0};
    std::vector<testing::Picture> pictures;
    std::string error;
    int atRest = -1, afterEntrance = -1;
    double entranceStarted = 0, lastFrameOfEntrance = 0;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "frames";
        options.width = 1440;
        options.height = 920;
        options.content = [&] {
            ++frames;
            lastFrame = ImGui::GetTime();
            View(*w);
        };
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        shell.tasks().start([&, win] {
            const pid_t ui = testing::uiThread(shell);
            // Once the loop has gone to rest, two seconds of watching must see no frame.
            double restedAfter = 0; // the time of the last frame before the rest
            auto framesAtRest = [&] {
                if (!testing::waitUntilAtRest(ui))
                    return -1;
                restedAfter = lastFrame;
                const int before = frames;
                std::this_thread::sleep_for(std::chrono::seconds(2));
                return frames - before;
            };
            atRest = framesAtRest(); // after the first entrance

            // Another page, as one click would give it: nothing but its own entrance asks for
            // the frames after the first.
            shell.runAndWait([&] {
                selectPage(*w, Page::Rules);
                entranceStarted = ImGui::GetTime();
            });
            afterEntrance = framesAtRest();
            lastFrameOfEntrance = restedAfter;

            // A picture asked for as a page starts to enter shows the page entered.
            shell.runAndWait([&] { selectPage(*w, Page::Files); });
            if (auto failed = testing::capturePicture(win, "frames_entered_page.png", pictures);
                !failed.empty())
                error = failed;
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    ASSERT_EQ(error, "");

    EXPECT_EQ(atRest, 0) << "frames drawn by a window at rest in two seconds (-1: never at rest)";
    // The page entrance lasts 220 ms; its frames come without any input until it has ended.
    EXPECT_GE(lastFrameOfEntrance - entranceStarted, 0.219);
    EXPECT_EQ(afterEntrance, 0) << "frames drawn in the two seconds after the entrance";

    ASSERT_EQ(pictures.size(), 1u);
    // The files page of the demonstration: its head and the table's rows in full ink.
    EXPECT_GT(pictures[0].inked(260, 140, 1430, 800), 1000);
}

// The workspace dialog fits its panel to its content, and the toolkit sizes it from what it drew in
// the frame before: content that grows in the last frame an animation asks for is cut off at the
// old size unless the shell draws one frame more. Read at rest from the X server, which wakes
// nothing, the dialog shows all its lines, as it does when drawn afresh.
TEST(FramesWindow, ADialogThatGrewInTheLastFrameIsDrawnAtItsNewSize) {
    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    constexpr int kWidth = 1100, kHeight = 760, kLines = 6;
    int lines = 1, target = 1; // UI thread
    bool open = true;
    auto content = [&] {
        installTheme(workspaceTheme());
        platform::beginContentArea("page", ImGui::GetColorU32(installedTheme().background));
        platform::endContentArea();
        // A line more in every frame until all are there, each frame asking for the next one
        // while more are to come, as an animation does.
        if (lines < target) {
            ++lines;
            if (lines < target)
                platform::requestRedraw();
        }
        DialogLook look;
        look.width = 500;
        if (Dialog dialog{"##growing", open, look})
            for (int i = 0; i < lines; ++i)
                textItem({22, inkColor}, "第 " + std::to_string(i + 1) + " 行");
    };

    testing::RestingScreen screen;
    std::vector<int> restingLines; // the height of each line of ink
    std::string error;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "growing dialog";
        options.width = kWidth;
        options.height = kHeight;
        options.content = content;
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        shell.tasks().start([&, win] {
            const pid_t ui = testing::uiThread(shell);
            if (!testing::waitUntilAtRest(ui))
                error = "the window never came to rest with its first line";
            shell.runAndWait([&] { target = kLines; });
            screen = testing::restingScreen(win, ui, kWidth, kHeight, "frames_grown_dialog.png");
            // The lines of ink across the panel's middle, read from the screen at rest: the
            // rows each line's glyphs take, from its first inked row to its last.
            if (screen.error.empty()) {
                const testing::Picture* shown = &screen.resting;
                bool inLine = false;
                for (int y = 0; y < kHeight; ++y) {
                    const bool inked =
                        shown->inked(kWidth / 2.0f - 220, static_cast<float>(y),
                                     kWidth / 2.0f + 220, static_cast<float>(y + 1)) > 0;
                    if (inked && !inLine)
                        restingLines.push_back(0);
                    if (inked)
                        ++restingLines.back();
                    inLine = inked;
                }
            }
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    ASSERT_EQ(error, "");
    ASSERT_EQ(screen.error, "");
    EXPECT_EQ(lines, kLines);
    ASSERT_EQ(restingLines.size(), static_cast<std::size_t>(kLines))
        << "lines of the dialog shown at rest";
    EXPECT_EQ(restingLines.back(), restingLines.front()) << "the last line, cut off at rest";
    EXPECT_EQ(screen.stale.pixels, 0)
        << "the window at rest differs from the window drawn afresh: " << screen.stale.where();
}

} // namespace
} // namespace tagwright
