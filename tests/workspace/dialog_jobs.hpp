// What the tests of the import, the output folder and the save destination share: a workspace with
// a window, background tasks and the open and save dialogs, whose UI thread is the test's thread.
// Each frame drains the queue and draws the dialogs, as the shell does.
#pragma once

#include "background.hpp"
#include "core/workspace.hpp"
#include "file_dialogs.hpp"
#include "headless_frame.hpp"
#include "inspector_fakes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "ui_queue.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tagwright::testing {

class DialogJobTest : public ::testing::Test {
protected:
    DialogJobTest() { queue.bindToCurrentThread(); }
    ~DialogJobTest() override {
        dialogs.closeAll(); // a job still waiting for a dialog ends
        tasks.joinAll();
    }

    // One frame of the event loop: posted functions, then the dialogs.
    void frame() {
        queue.drain();
        ui.frame([this] { dialogs.draw(); });
    }

    // Runs frames until a dialog is shown, then lets it settle.
    void waitForDialog() {
        while (!dialogs.waiting()) {
            frame();
            std::this_thread::yield();
        }
        frame();
        frame();
    }

    // Runs frames until no job runs and nothing is left to post.
    void settle() {
        while (!w->busy.empty()) {
            frame();
            std::this_thread::yield();
        }
        do
            tasks.joinAll();
        while (queue.drain() > 0);
    }

    static ImGuiID dialogItem(std::string_view label) {
        return HeadlessFrame::itemId(HeadlessFrame::window(platform::kFileDialogWindow), {label});
    }
    void press(std::string_view label) {
        ui.press(dialogItem(label), [this] { dialogs.draw(); });
    }
    // Replaces the text of a field of the dialog, and presses Enter in it.
    void typeAndEnter(std::string_view label, const std::string& text) {
        GImGui->NavInputSource = ImGuiInputSource_Keyboard; // as by Tab: the field takes the keys
        ui.press(dialogItem(label), [this] { dialogs.draw(); });
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        ui.frame([this] { dialogs.draw(); });
        ui.tap(HeadlessFrame::kEnter, [this] { dialogs.draw(); });
    }

    HeadlessFrame ui;
    TempDir dir;
    platform::UiQueue queue;
    platform::FileDialogs dialogs{queue};
    FakeWindow window;
    std::unique_ptr<Workspace> w =
        NewWorkspace({.ui = &queue, .tasks = &tasks, .dialogs = &dialogs});
    // The tasks are joined before the workspace they report to goes away.
    platform::TaskGroup tasks;
};

} // namespace tagwright::testing
