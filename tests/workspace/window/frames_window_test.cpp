// When the real window draws: an animation asks for frames until it has ended, with no input, a
// window at rest draws nothing, and a picture shows the window once its animations have ended.
// The real View over the demonstration workspace, in the real shell.
#include "chrome.hpp"
#include "demo.hpp"
#include "inspector_fakes.hpp"
#include "shell.hpp"
#include "window_picture.hpp"
#include "window_steps.hpp"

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
                selectPage(*w, 1);
                entranceStarted = ImGui::GetTime();
            });
            afterEntrance = framesAtRest();
            lastFrameOfEntrance = restedAfter;

            // A picture asked for as a page starts to enter shows the page entered.
            shell.runAndWait([&] { selectPage(*w, 0); });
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

} // namespace
} // namespace tagwright
