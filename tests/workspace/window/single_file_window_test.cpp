// The single-file editor over a real file, drawn by the real renderer with the real fonts: its
// editor page, save choice and discard question (the pictures are left in the build folder for a
// look), and its value field edited with the keyboard and the Edit menu of a real X server.
#include "headless_frame.hpp"
#include "image_file.hpp"
#include "inspector_fakes.hpp"
#include "shell.hpp"
#include "single_file_ui.hpp"
#include "support/temp_dir.hpp"
#include "window_picture.hpp"
#include "x_input.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
            // The capture waits for the window to settle after what was posted before it.
            auto capture = [&](const char* name) {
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

using testing::xdotool;

// The Edit menu's Cut, Copy, Paste and Select All and their shortcuts in the editor's value
// field, by the pointer and keys of a real X server: quick key taps each count, Cut and Copy take
// the selection and nothing without one, Paste goes in at the caret, and no key stays pressed
// for the field afterwards.
TEST(SingleFileWindow, TheValueFieldTakesTheEditMenuAndItsShortcuts) {
    testing::TempDir dir;
    fs::copy_file(testing::pydicomFiles() / "CT_small.dcm", dir / "CT_small.dcm");

    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    platform::MenuItem editMenu;
    editMenu.role = "editMenu";
    shell.setMenu({editMenu});
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr});
    std::atomic<bool> opened{false};
    auto content = [&] {
        installTheme(workspaceTheme());
        platform::beginContentArea("page", ImGui::GetColorU32(installedTheme().background));
        platform::endContentArea();
        singleFileDialog(*w);
        if (w->singleEdit.snapshot)
            opened = true;
    };

    std::vector<std::string> failures;
    std::string original, keysLeft;
    std::function<void()> steps;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "edit menu";
        options.width = 1200;
        options.height = 860;
        options.content = content;
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        beginSingleFileEdit(*w, (dir / "CT_small.dcm").string());
        shell.tasks().start([&] {
            steps();
            shell.post([&] { shell.quit(); });
        });
    });
    auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
    // On a background task, as a user at the window.
    steps = [&] {
        auto waitFor = [&](const std::function<bool()>& done) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            bool reached = false;
            while (!reached && std::chrono::steady_clock::now() < deadline) {
                shell.runAndWait([&] { reached = done(); });
                if (!reached)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return reached;
        };
        // The window lies at the origin of the screen: the pointer is moved in its
        // coordinates, and the toolkit's own view of the pointer confirms each move.
        auto pointAt = [&](ImVec2 p) {
            xdotool({"mousemove", std::to_string(static_cast<int>(p.x)),
                     std::to_string(static_cast<int>(p.y))});
            return waitFor([&] {
                const ImVec2 seen = ImGui::GetIO().MousePos;
                return seen.x == static_cast<int>(p.x) && seen.y == static_cast<int>(p.y);
            });
        };
        // Finds where the item `path` of the window `name` is, once the window is shown and has
        // stopped moving, by moving the pointer along it (across a bar, down a menu) until the
        // toolkit reports that item under it; every item met on the way is noted, and found
        // again without moving.
        std::map<ImGuiID, ImVec2> items;
        std::set<ImGuiID> missing;
        auto itemAt = [&](const char* name, std::initializer_list<std::string_view> path,
                          bool across) -> std::optional<ImVec2> {
            ImGuiID window = ImHashStr(name);
            ImGuiID wanted = window;
            for (std::string_view part : path)
                wanted = ImHashStr(part.data(), part.size(), wanted);
            // Found once it has stopped moving: a menu is placed over its first frames.
            std::optional<ImRect> area, before;
            waitFor([&] {
                before = area;
                area.reset();
                if (ImGuiWindow* shown = ImGui::FindWindowByID(window); shown && shown->WasActive)
                    area = shown->Rect();
                return area && before && area->Min.x == before->Min.x &&
                       area->Min.y == before->Min.y && area->Max.x == before->Max.x &&
                       area->Max.y == before->Max.y;
            });
            if (!area)
                return std::nullopt;
            if (auto it = items.find(wanted); it != items.end())
                return it->second;
            if (missing.count(wanted))
                return std::nullopt;
            const float length = across ? area->GetWidth() : area->GetHeight();
            for (float t = 3; t < length; t += 6) {
                const ImVec2 p = across ? ImVec2(area->Min.x + t, area->GetCenter().y)
                                        : ImVec2(area->Min.x + 24, area->Min.y + t);
                if (!pointAt(p))
                    return std::nullopt;
                ImGuiID hovered = 0;
                shell.runAndWait([] {});
                shell.runAndWait([&] { hovered = GImGui->HoveredIdPreviousFrame; });
                if (hovered != 0 && !items.count(hovered))
                    items[hovered] = p;
                if (hovered == wanted)
                    return p;
            }
            missing.insert(wanted);
            return std::nullopt;
        };
        auto click = [&](ImVec2 p) {
            pointAt(p);
            xdotool({"click", "1"});
        };
        // Edit > `item` as a user chooses it: Alt shows the menu bar, a click opens the
        // menu, another chooses the item.
        auto menu = [&](const char* item) {
            xdotool({"key", "alt"});
            const auto edit = itemAt("##tagwright-menu-bar", {"##menubar", "Edit"}, true);
            if (!edit)
                return fail("no Edit menu in the menu bar");
            click(*edit);
            const auto at = itemAt("##Menu_00", {item}, false);
            if (!at)
                return fail(std::string("no ") + item + " in the Edit menu");
            click(*at);
            // The menu closes and the field has the keyboard again.
            if (!waitFor([&] {
                    return !ImGui::FindWindowByName("##tagwright-menu-bar")->WasActive &&
                           GImGui->ActiveId == GImGui->InputTextState.ID;
                }))
                fail(std::string(item) + " did not give the field the keyboard back");
        };
        auto value = [&] {
            std::string v;
            shell.runAndWait([&] { v = w->singleEdit.value; });
            return v;
        };
        auto expectValue = [&](const std::string& expected, const char* step) {
            if (!waitFor([&] { return w->singleEdit.value == expected; }))
                fail(std::string(step) + ": the value is \"" + value() + "\", not \"" + expected +
                     "\"");
        };
        auto keys = [&](std::vector<std::string> chords) {
            chords.insert(chords.begin(), "key");
            xdotool(chords);
        };

        if (!waitFor([&] { return opened.load(); }))
            return fail("the editor did not open");
        shell.runAndWait([&] {
            selectSingleFileField(*w, "00100010");
            original = w->singleEdit.value;
        });
        std::optional<ImRect> field;
        waitFor([&] {
            if (ImGuiWindow* window = testing::HeadlessFrame::window("##单文件新值"))
                field = window->Rect();
            return field.has_value();
        });
        if (!field)
            return fail("no value field");
        click(field->GetCenter());
        if (!waitFor([] {
                return GImGui->ActiveId != 0 && GImGui->ActiveId == GImGui->InputTextState.ID;
            }))
            return fail("the value field did not take the keyboard");

        // The shortcuts, each chord typed as quickly as the X server takes it.
        keys({"ctrl+a", "ctrl+x"});
        expectValue("", "Ctrl+A, Ctrl+X");
        keys({"ctrl+v", "ctrl+v"});
        expectValue(original + original, "Ctrl+V twice");
        keys({"ctrl+a"});
        xdotool({"type", "Roe"});
        expectValue("Roe", "Ctrl+A, then typed text");
        keys({"ctrl+x"});
        keys({"Home", "ctrl+v"});
        expectValue(original + "Roe", "Ctrl+X with nothing selected, Home, Ctrl+V");

        // The Edit menu.
        const std::string x = original + "Roe";
        menu("Select All");
        menu("Copy");
        keys({"End"});
        menu("Paste");
        expectValue(x + x, "Select All, Copy, End, Paste");
        menu("Select All");
        menu("Cut");
        expectValue("", "Select All, Cut");
        xdotool({"type", "ab"});
        keys({"Left"});
        menu("Paste");
        expectValue("a" + x + x + "b", "Paste at the caret");

        // Nothing stays pressed: text is typed, and a real Ctrl+A selects all again.
        xdotool({"type", "z"});
        expectValue("a" + x + x + "zb", "typed after the menu");
        keys({"ctrl+a"});
        xdotool({"type", "Q"});
        expectValue("Q", "Ctrl+A after the menu, then typed text");
        waitFor([&] {
            keysLeft.clear();
            const ImGuiIO& io = ImGui::GetIO();
            for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k)
                if (io.KeysDown[k])
                    keysLeft += std::to_string(k) + " ";
            if (io.KeyCtrl || io.KeyShift || io.KeyAlt || io.KeySuper)
                keysLeft += "a modifier";
            return keysLeft.empty();
        });
    };
    ASSERT_EQ(shell.run(), std::nullopt);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_EQ(keysLeft, "") << "keys still pressed for the field";
    EXPECT_FALSE(original.empty());
}

} // namespace
} // namespace tagwright
