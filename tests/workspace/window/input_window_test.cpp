// Input as a user gives it, by the pointer and keyboard of a real X server, with nothing else
// to wake the window afterwards: text typed quickly all reaches its field, a click made after it
// acts on all of it, and what a click or key changed is drawn without another event (a dialog
// that closes is gone from the window, a value staged shows as staged, a dialog that grows is
// drawn whole). What the window drew is watched from its own frames, and what it shows at rest
// is read from the X server, so that watching it wakes nothing.
#include "chrome.hpp"
#include "controls.hpp"
#include "core/demo.hpp"
#include "core/import_sources.hpp"
#include "core/rule_editing.hpp"
#include "core/single_file_edit.hpp"
#include "core/workspace.hpp"
#include "file_dialogs.hpp"
#include "headless_frame.hpp"
#include "inspector_fakes.hpp"
#include "rules_page.hpp"
#include "shell.hpp"
#include "single_file_ui.hpp"
#include "support/temp_dir.hpp"
#include "text.hpp"
#include "window_picture.hpp"
#include "window_steps.hpp"
#include "x_input.hpp"
#include "x_screen.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tagwright {
namespace {

namespace fs = std::filesystem;
using testing::xdotool;
using Clock = std::chrono::steady_clock;

// What the last frame drew, noted by the frame itself.
struct Drawn {
    int frames = 0;
    std::string field;       // the text of the field that has the keyboard
    bool ruleEditor = false; // the rule editor was drawn
    std::size_t rules = 0;
    bool ruleRefused = false;   // the rule editor holds an error
    std::size_t stagedTags = 0; // values staged in the single-file editor
};

class Watch {
public:
    void note(const Workspace& w) {
        const ImGuiContext& g = *GImGui;
        std::lock_guard lock(m_mutex);
        ++m_drawn.frames;
        m_drawn.field.clear();
        if (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) {
            const auto& text = g.InputTextState.TextW;
            std::string utf8(static_cast<std::size_t>(text.Size) * 4 + 1, '\0');
            const int n = ImTextStrToUtf8(utf8.data(), static_cast<int>(utf8.size()), text.Data,
                                          text.Data + g.InputTextState.CurLenW);
            utf8.resize(static_cast<std::size_t>(n));
            m_drawn.field = utf8;
        }
        const ImGuiWindow* editor = ImGui::FindWindowByName("##rule-editor");
        m_drawn.ruleEditor = editor && editor->Active;
        m_drawn.rules = w.rules.size();
        m_drawn.ruleRefused = !w.ruleError.empty();
        m_drawn.stagedTags = w.singleEdit.stagedCount();
    }
    Drawn drawn() const {
        std::lock_guard lock(m_mutex);
        return m_drawn;
    }
    // Waits for the frames to show `done`, without waking the window.
    bool shows(const std::function<bool(const Drawn&)>& done, int seconds = 60) const {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            if (done(drawn()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done(drawn());
    }

private:
    mutable std::mutex m_mutex;
    Drawn m_drawn;
};

// The pointer and the window's items, from a background task. The window lies at the origin of
// the screen.
class User {
public:
    explicit User(platform::Shell& shell) : m_shell(shell) {}

    // Waits for `done`, asked on the UI thread (which wakes the window: only for setting up).
    bool waitFor(const std::function<bool()>& done, int seconds = 60) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        bool reached = false;
        while (!reached && Clock::now() < deadline) {
            m_shell.runAndWait([&] { reached = done(); });
            if (!reached)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return reached;
    }
    static std::vector<std::string> moveTo(ImVec2 p) {
        return {"mousemove", std::to_string(static_cast<int>(p.x)),
                std::to_string(static_cast<int>(p.y))};
    }
    bool pointAt(ImVec2 p) {
        xdotool(moveTo(p));
        return waitFor([&] {
            const ImVec2 seen = ImGui::GetIO().MousePos;
            return seen.x == static_cast<int>(p.x) && seen.y == static_cast<int>(p.y);
        });
    }
    // The window `name` once it is shown and has stopped moving.
    std::optional<ImRect> windowRect(const char* name) {
        std::optional<ImRect> area, before;
        waitFor([&] {
            before = area;
            area.reset();
            if (ImGuiWindow* shown = ImGui::FindWindowByName(name);
                shown && shown->WasActive && shown->HiddenFramesCannotSkipItems == 0)
                area = shown->Rect();
            return area && before && area->Min.x == before->Min.x && area->Min.y == before->Min.y &&
                   area->Max.x == before->Max.x && area->Max.y == before->Max.y;
        });
        return area;
    }
    // Where the item `label` of the window `name` is, along the vertical line `x` from `from`
    // to `to` (either way), found by the pointer.
    std::optional<ImVec2> itemOnLine(const char* name, const char* label, float x, float from,
                                     float to) {
        return itemOnLine(ImHashStr(label, 0, ImHashStr(name)), x, from, to);
    }
    // The same for the item whose ID is `wanted`.
    std::optional<ImVec2> itemOnLine(ImGuiID wanted, float x, float from, float to) {
        return itemBetween(wanted, ImVec2(x, from), ImVec2(x, to));
    }
    // Where the item whose ID is `wanted` is, on the straight line from `from` to `to`, found by
    // the pointer in steps of 4 pixels.
    std::optional<ImVec2> itemBetween(ImGuiID wanted, ImVec2 from, ImVec2 to) {
        const float length = std::hypot(to.x - from.x, to.y - from.y);
        for (float t = 0; t < length; t += 4) {
            const ImVec2 p(from.x + (to.x - from.x) * t / length,
                           from.y + (to.y - from.y) * t / length);
            if (!pointAt(p))
                return std::nullopt;
            ImGuiID hovered = 0;
            m_shell.runAndWait([] {});
            m_shell.runAndWait([&] { hovered = GImGui->HoveredIdPreviousFrame; });
            if (hovered == wanted)
                return p;
        }
        return std::nullopt;
    }
    // Edit > `item` as a user chooses it: Alt shows the menu bar, a click opens the menu, another
    // chooses the item; answers why that failed, or nothing once the menu has closed and the
    // field has the keyboard again.
    std::optional<std::string> menu(const char* item) {
        constexpr const char* kBar = "##tagwright-menu-bar";
        constexpr const char* kMenu = "##Menu_00";
        xdotool({"key", "alt"});
        const auto bar = windowRect(kBar);
        if (!bar)
            return "the menu bar did not show";
        const auto edit = itemBetween(
            ImHashStr("Edit", 0, ImHashStr("##menubar", 0, ImHashStr(kBar))),
            ImVec2(bar->Min.x + 3, bar->GetCenter().y), ImVec2(bar->Max.x, bar->GetCenter().y));
        if (!edit)
            return "no Edit menu in the menu bar";
        click(*edit);
        const auto list = windowRect(kMenu);
        if (!list)
            return "the Edit menu did not open";
        const auto at = itemBetween(ImHashStr(item, 0, ImHashStr(kMenu)),
                                    ImVec2(list->Min.x + 24, list->Min.y + 3),
                                    ImVec2(list->Min.x + 24, list->Max.y));
        if (!at) {
            xdotool({"key", "Escape"});
            return std::string(item) + " is not offered in the Edit menu";
        }
        click(*at);
        // A disabled item is found under the pointer too, but a click leaves its menu open.
        if (!waitFor([&] {
                const ImGuiWindow* shown = ImGui::FindWindowByName(kBar);
                return !(shown && shown->WasActive);
            })) {
            xdotool({"key", "Escape"});
            return std::string(item) + " is offered disabled: the menu stayed open";
        }
        if (!fieldActive())
            return std::string(item) + " did not give the field the keyboard back";
        return std::nullopt;
    }
    // The rectangle and ID of the window or child window `name` once it is shown (asked on the UI
    // thread).
    std::optional<std::pair<ImRect, ImGuiID>> childWindow(const char* name) {
        std::optional<std::pair<ImRect, ImGuiID>> found;
        waitFor([&] {
            if (ImGuiWindow* shown = testing::HeadlessFrame::window(name);
                shown && shown->WasActive)
                found = std::pair{shown->Rect(), shown->ID};
            return found.has_value();
        });
        return found;
    }
    void click(ImVec2 p) {
        pointAt(p);
        xdotool({"click", "1"});
    }
    // Whether a text field has the keyboard (asked on the UI thread).
    bool fieldActive() {
        return waitFor(
            [] { return GImGui->ActiveId != 0 && GImGui->ActiveId == GImGui->InputTextState.ID; });
    }

private:
    platform::Shell& m_shell;
};

// A field of the rule editor typed into quickly, then the rule saved with a quick click after a
// move of the pointer: each event is followed only by the frames it asks for.
TEST(InputWindow, TheRuleEditorTakesQuickTypingAndIsGoneOnceItsRuleIsSaved) {
    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr, nullptr, &shell.dialogs()});
    LoadDemo(*w);
    Watch watch;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
    std::size_t rulesBefore = 0;
    Drawn atEnd;
    int framesAtRest = -1;

    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "input";
        options.width = 1440;
        options.height = 920;
        options.content = [&] {
            View(*w);
            watch.note(*w);
        };
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        shell.tasks().start([&] {
            User user(shell);
            const pid_t ui = testing::uiThread(shell);
            [&] {
                user.waitFor([&] {
                    selectPage(*w, Page::Rules);
                    openRule(*w, -1);
                    rulesBefore = w->rules.size();
                    return true;
                });
                const auto editor = user.windowRect("##rule-editor");
                if (!editor)
                    return fail("the rule editor did not open");
                const auto tag =
                    user.itemOnLine("##rule-editor", "选择并搜索 Tag", editor->GetCenter().x,
                                    editor->Min.y, editor->Max.y);
                if (!tag)
                    return fail("no DICOM Tag field in the rule editor");
                xdotool({"click", "1"});
                if (!user.waitFor([] {
                        return GImGui->ActiveId != 0 &&
                               GImGui->ActiveId == GImGui->InputTextState.ID;
                    }))
                    return fail("the DICOM Tag field's search did not take the keyboard");

                // Typed quickly, with capitals; nothing else happens afterwards.
                xdotool({"type", "--delay", "15", "StudyInstanceUID"});
                if (!watch.shows([](const Drawn& d) { return d.field == "StudyInstanceUID"; }))
                    fail("the search field shows \"" + watch.drawn().field +
                         "\" after the typing, not \"StudyInstanceUID\"");
                xdotool({"key", "Return"});
                const auto save =
                    user.itemOnLine("##rule-editor", "保存规则", editor->Max.x - 28 - 30,
                                    editor->Max.y - 30, editor->Max.y - 70);
                if (!save)
                    return fail("no 保存规则 button in the rule editor");
                // A move onto the button and a quick click, as a hand makes them.
                auto chain = User::moveTo(ImVec2(save->x - 3, save->y));
                for (const char* a :
                     {"sleep", "0.05", "mousedown", "1", "sleep", "0.03", "mouseup", "1"})
                    chain.push_back(a);
                xdotool(chain);
                if (!watch.shows([&](const Drawn& d) {
                        return !d.ruleEditor && d.rules == rulesBefore + 1;
                    }))
                    fail("the window still shows the rule editor after its rule was saved");
                atEnd = watch.drawn();
                // Settled, the window draws nothing more.
                if (!testing::waitUntilAtRest(ui))
                    return fail("the window never came to rest after the rule was saved");
                const int before = watch.drawn().frames;
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                framesAtRest = watch.drawn().frames - before;
            }();
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    for (const auto& f : failures)
        ADD_FAILURE() << f;
    EXPECT_EQ(w->rules.size(), rulesBefore + 1);
    if (w->rules.size() == rulesBefore + 1) {
        EXPECT_EQ(w->rules.back().TargetKeyword, "StudyInstanceUID");
    }
    EXPECT_EQ(framesAtRest, 0) << "frames drawn by the window at rest";
}

// What a folder dialog answered to the steps a user took in it, and what went wrong on the way.
struct FolderDialogRun {
    std::vector<std::string> failures;
    bool answered = false;
    platform::DialogAnswer answer;
};

using Fail = std::function<void(std::string)>;

// A dialog choosing an output folder, opened at `dir` over an empty page, and the user's `steps`
// in it (they say what went wrong through `fail`, and wait for `answered` as they need); the
// window closes when the steps end.
FolderDialogRun runFolderDialog(const fs::path& dir, const char* title,
                                const std::function<void(platform::Shell&, User&, const Fail&,
                                                         const std::atomic<bool>&)>& steps) {
    FolderDialogRun run;
    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    const Fail fail = [&](std::string what) { run.failures.push_back(std::move(what)); };
    std::atomic<bool> answered{false};
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = title;
        options.width = 1100;
        options.height = 760;
        options.content = [] {
            platform::beginContentArea("page", IM_COL32(240, 243, 247, 255));
            platform::endContentArea();
        };
        ASSERT_NE(shell.createWindow(options), nullptr);
        shell.tasks().start([&] {
            platform::OpenDialogOptions o;
            o.title = "选择输出目录";
            o.buttonLabel = "保存到这里";
            o.folders = true;
            o.createFolders = true;
            o.defaultPath = dir.string();
            run.answer = shell.dialogs().showOpen(o);
            answered = true;
        });
        shell.tasks().start([&] {
            User user(shell);
            steps(shell, user, fail, answered);
            shell.post([&] { shell.quit(); });
        });
    });
    EXPECT_EQ(shell.run(), std::nullopt);
    run.answered = answered;
    return run;
}

// The folder dialog's path field typed into quickly, Enter, more text, Enter and a click on the
// button that answers, all at once: Enter goes to the folder typed so far, the text after it goes
// on in the field, and the click answers the folder of all the text typed before it.
TEST(InputWindow, AClickAfterQuickTypingInAPathFieldActsOnAllOfIt) {
    testing::TempDir dir;
    fs::create_directories(dir / "audit" / "out");
    const FolderDialogRun run = runFolderDialog(
        dir.path(), "path field",
        [&](platform::Shell& shell, User& user, const Fail& fail,
            const std::atomic<bool>& answered) {
            const auto dialog = user.windowRect(platform::kFileDialogWindow);
            if (!dialog)
                return fail("the folder dialog did not open");
            const auto path =
                user.itemOnLine(platform::kFileDialogWindow, "##path", dialog->Max.x - 60,
                                dialog->Min.y + 20, dialog->Max.y - 60);
            if (!path)
                return fail("no path field in the folder dialog");
            const auto confirm =
                user.itemOnLine(platform::kFileDialogWindow, "保存到这里", dialog->Max.x - 22 - 25,
                                dialog->Max.y - 22, dialog->Max.y - 80);
            if (!confirm)
                return fail("no 保存到这里 button in the folder dialog");
            user.pointAt(*path);
            xdotool({"click", "1"});
            if (!user.waitFor([] {
                    return GImGui->ActiveId != 0 && GImGui->ActiveId == GImGui->InputTextState.ID;
                }))
                return fail("the path field did not take the keyboard");
            const std::string typed = (dir / "audit").string();
            // One after the other as quickly as xdotool starts.
            xdotool({"key", "ctrl+a"});
            xdotool({"type", "--delay", "0", typed});
            xdotool({"key", "Return"});
            xdotool({"type", "--delay", "0", "/out"});
            auto chain = User::moveTo(*confirm);
            chain.insert(chain.begin(), {"key", "Return"});
            chain.insert(chain.end(), {"click", "1"});
            xdotool(chain);
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            while (!answered && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!answered)
                shell.runAndWait([&] {
                    if (const auto shown = shell.dialogs().shown())
                        fail("the dialog shows \"" + shown->folder + "\" with \"" +
                             shown->pathField + "\" typed (" + shown->note + ")");
                });
        });
    for (const auto& f : run.failures)
        ADD_FAILURE() << f;
    ASSERT_TRUE(run.answered) << "the dialog gave no answer";
    EXPECT_EQ(run.answer.error, "");
    EXPECT_EQ(run.answer.paths, std::vector<std::string>{(dir / "audit" / "out").string()});
}

// A value typed into the single-file editor and staged by a click made at once after the typing,
// the pointer then kept still: the click waits in the keyboard layer behind the typed text, and
// the frames that draw what it changed (the row's badge, the edit buttons enabled again, the hint
// gone; the footer alone is drawn after the click in its own frame) follow the frame that takes
// it, not the moment it arrived.
TEST(InputWindow, AStagedValueIsDrawnWithoutAnotherEvent) {
    testing::TempDir dir;
    fs::copy_file(testing::pydicomFiles() / "CT_small.dcm", dir / "CT_small.dcm");
    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr});
    Watch watch;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
    testing::RestingScreen screen;
    std::string staged;
    bool unstaged = true;
    constexpr int kWidth = 1200, kHeight = 860;

    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "staged value";
        options.width = kWidth;
        options.height = kHeight;
        options.content = [&] {
            installTheme(workspaceTheme());
            platform::beginContentArea("page", ImGui::GetColorU32(installedTheme().background));
            platform::endContentArea();
            singleFileDialog(*w);
            watch.note(*w);
        };
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        beginSingleFileEdit(*w, (dir / "CT_small.dcm").string());
        shell.tasks().start([&, win] {
            User user(shell);
            const pid_t ui = testing::uiThread(shell);
            [&] {
                if (!user.waitFor([&] { return w->singleEdit.snapshot.has_value(); }))
                    return fail("the editor did not open: " + w->singleEdit.err);
                shell.runAndWait([&] {
                    w->singleEdit.query = "Patient"; // the row of the field in view
                    selectSingleFileField(*w, "00100010");
                });
                const auto field = user.childWindow("##单文件新值");
                const auto panel = user.childWindow("single-file-edit-panel");
                if (!field || !panel)
                    return fail("no value field in the editor's panel");
                const float x =
                    panel->first.Min.x + actionButtonWidth("撤销此标签", &refreshIcon) + 8 + 20;
                const auto stage = user.itemOnLine(ImHashStr("加入修改", 0, panel->second), x,
                                                   field->first.Max.y, panel->first.Max.y);
                if (!stage)
                    return fail("no 加入修改 button in the editor's panel");
                user.click(field->first.GetCenter());
                if (!user.fieldActive())
                    return fail("the value field did not take the keyboard");
                // All at once: the value typed, the pointer onto the button and the click.
                // (xdotool's `type` would take the rest of the chain as text: the keys instead.)
                auto chain = std::vector<std::string>{"key", "--delay", "0", "ctrl+a"};
                for (const char* k :
                     {"R", "o", "e", "asciicircum", "R", "i", "c", "h", "a", "r", "d"})
                    chain.push_back(k);
                for (auto& a : User::moveTo(*stage))
                    chain.push_back(a);
                chain.insert(chain.end(), {"click", "1"});
                xdotool(chain);
                if (!watch.shows([](const Drawn& d) { return d.stagedTags == 1; })) {
                    std::string value;
                    shell.runAndWait([&] { value = w->singleEdit.value; });
                    return fail("the click on 加入修改 staged nothing; the value is \"" + value +
                                "\"");
                }
                screen = testing::restingScreen(win, ui, kWidth, kHeight, "input_staged_value.png");
                shell.runAndWait([&] {
                    const auto& values = w->singleEdit.values;
                    staged = values.count("00100010") ? values.at("00100010") : "";
                    unstaged = w->singleEdit.unstaged();
                });
            }();
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    for (const auto& f : failures)
        ADD_FAILURE() << f;
    ASSERT_EQ(screen.error, "");
    EXPECT_EQ(staged, "Roe^Richard");
    EXPECT_FALSE(unstaged);
    EXPECT_EQ(screen.stale.pixels, 0)
        << "the window at rest differs from the window drawn afresh: " << screen.stale.where();
}

// A rule refused on saving, its value typed and the rule saved by a click made at once after the
// typing: the error line makes the editor taller, and the toolkit fits the dialog to what it drew
// one frame later; the editor is shown whole, with its footer's buttons, without another event.
TEST(InputWindow, ARefusedRuleShowsItsErrorWithTheEditorWhole) {
    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr, nullptr, &shell.dialogs()});
    LoadDemo(*w);
    Watch watch;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
    testing::RestingScreen screen;
    int saveButtonRows = 0;
    constexpr int kWidth = 1440, kHeight = 920;

    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "refused rule";
        options.width = kWidth;
        options.height = kHeight;
        options.content = [&] {
            View(*w);
            watch.note(*w);
        };
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        shell.tasks().start([&, win] {
            User user(shell);
            const pid_t ui = testing::uiThread(shell);
            [&] {
                user.waitFor([&] {
                    selectPage(*w, Page::Rules);
                    openRule(*w, -1);
                    for (const auto& row : w->tags)
                        if (row.Keyword == "StudyDate")
                            w->draft.tag = tagChoice(row);
                    return true;
                });
                const auto editor = user.windowRect("##rule-editor");
                if (!editor)
                    return fail("the rule editor did not open");
                const ImGuiID value =
                    ImHashStr("##input", 0, ImHashStr("修改后的值", 0, ImHashStr("##rule-editor")));
                const auto field =
                    user.itemOnLine(value, editor->GetCenter().x, editor->Min.y, editor->Max.y);
                if (!field)
                    return fail("no 修改后的值 field in the rule editor");
                const auto save =
                    user.itemOnLine("##rule-editor", "保存规则", editor->Max.x - 28 - 30,
                                    editor->Max.y - 30, editor->Max.y - 70);
                if (!save)
                    return fail("no 保存规则 button in the rule editor");
                user.click(*field);
                if (!user.fieldActive())
                    return fail("the 修改后的值 field did not take the keyboard");
                // Not a date, typed, then the pointer onto the button and a click, all at once.
                auto chain = std::vector<std::string>{"key", "--delay", "0"};
                for (const char* k : {"2", "0", "2", "6", "minus", "1", "3", "minus", "4", "5"})
                    chain.push_back(k);
                for (auto& a : User::moveTo(*save))
                    chain.push_back(a);
                chain.insert(chain.end(), {"click", "1"});
                xdotool(chain);
                if (!watch.shows([](const Drawn& d) { return d.ruleRefused; }))
                    return fail("the rule was not refused");
                screen = testing::restingScreen(win, ui, kWidth, kHeight, "input_refused_rule.png");
                // The primary button's blue, down a column inside its right padding, clear of
                // its rounded corners and its label: 40 rows when it is drawn whole.
                if (screen.error.empty())
                    saveButtonRows = screen.resting.longestRun(
                        editor->Max.x - 28 - 10, [](auto rgb) { return rgb[2] > rgb[0] + 60; });
            }();
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    for (const auto& f : failures)
        ADD_FAILURE() << f;
    ASSERT_EQ(screen.error, "");
    EXPECT_TRUE(w->ruleOpen);
    EXPECT_EQ(w->draft.value, "2026-13-45");
    EXPECT_NE(w->ruleError, "");
    EXPECT_EQ(w->rules.size(), 1u) << "the demonstration's one rule, nothing added";
    EXPECT_EQ(saveButtonRows, 40) << "rows of 保存规则 shown at rest";
    EXPECT_EQ(screen.stale.pixels, 0)
        << "the window at rest differs from the window drawn afresh: " << screen.stale.where();
}

// Edit > Undo, through the real menu, in a page's search field and in the path field of a file
// dialog drawn above the page: offered once the field has typing to undo, it undoes the last
// character typed, as Ctrl+Z does in the field.
TEST(InputWindow, EditUndoUndoesTypingInASearchAndAPathField) {
    testing::TempDir dir;
    fs::create_directories(dir / "start");
    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    platform::MenuItem editMenu;
    editMenu.role = "editMenu";
    shell.setMenu({editMenu});
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr, nullptr, &shell.dialogs()});
    LoadDemo(*w);
    std::vector<std::string> failures;
    auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
    std::vector<std::string> queries, paths; // after typing, Edit > Undo and Ctrl+Z

    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "undo";
        options.width = 1440;
        options.height = 920;
        options.content = [&] { View(*w); };
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        shell.tasks().start([&] {
            User user(shell);
            // Types "abc" into the field, then undoes once by the menu and once by the keys,
            // noting the field's text after each step.
            auto typeAndUndo = [&](const std::function<std::string()>& text,
                                   std::vector<std::string>& seen) {
                const std::string before = text();
                xdotool({"key", "End"});
                xdotool({"type", "abc"});
                if (!user.waitFor([&] { return text() == before + "abc"; }))
                    return fail("the typing did not reach the field: \"" + text() + "\"");
                seen.push_back(text());
                if (auto failed = user.menu("Undo"))
                    return fail(*failed);
                user.waitFor([&] { return text() != seen.back(); });
                seen.push_back(text());
                xdotool({"key", "ctrl+z"});
                user.waitFor([&] { return text() != seen.back(); });
                seen.push_back(text());
            };
            [&] {
                const auto page = user.childWindow("workspace-page-0-single-false");
                if (!page)
                    return fail("no files page");
                const ImGuiID search =
                    ImHashStr("##搜索文件", 0, ImHashStr("search-input", 0, page->second));
                const auto field = user.itemOnLine(search, page->first.Min.x + 80,
                                                   page->first.Min.y, page->first.Min.y + 240);
                if (!field)
                    return fail("no search field on the files page");
                user.click(*field);
                if (!user.fieldActive())
                    return fail("the search field did not take the keyboard");
                typeAndUndo([&] { return w->query; }, queries);

                user.waitFor([&] {
                    platform::OpenDialogOptions o;
                    o.title = "选择 DICOM 文件夹";
                    o.folders = true;
                    o.defaultPath = (dir / "start").string();
                    shell.dialogs().open(o, [](platform::DialogAnswer) {});
                    return true;
                });
                const auto dialog = user.windowRect(platform::kFileDialogWindow);
                if (!dialog)
                    return fail("the folder dialog did not open");
                const auto path =
                    user.itemOnLine(platform::kFileDialogWindow, "##path", dialog->Max.x - 60,
                                    dialog->Min.y + 20, dialog->Max.y - 60);
                if (!path)
                    return fail("no path field in the folder dialog");
                user.click(*path);
                if (!user.fieldActive())
                    return fail("the path field did not take the keyboard");
                typeAndUndo(
                    [&] {
                        std::string typed;
                        shell.runAndWait([&] {
                            if (const auto shown = shell.dialogs().shown())
                                typed = shown->pathField;
                        });
                        return typed;
                    },
                    paths);
                shell.runAndWait([&] { shell.dialogs().closeAll(); });
            }();
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    for (const auto& f : failures)
        ADD_FAILURE() << f;
    EXPECT_EQ(queries, (std::vector<std::string>{"abc", "ab", "a"}));
    const std::string start = (dir / "start").string();
    EXPECT_EQ(paths, (std::vector<std::string>{start + "abc", start + "ab", start + "a"}));
}

// Two rules written with the keyboard alone, after the editor was opened: the tag combobox has
// the focus as the editor opens, typing searches it and Enter chooses, Tab goes on to the action
// select (Down opens it and moves its highlight, Enter chooses) and the value field, and Enter
// saves; the second rule goes on by Tab to "保存规则" and presses it.
TEST(InputWindow, RulesAreWrittenWithTheKeyboardAlone) {
    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr, nullptr, &shell.dialogs()});
    LoadDemo(*w);
    w->rules.clear();
    Watch watch;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) { failures.push_back(std::move(what)); };

    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "keyboard";
        options.width = 1440;
        options.height = 920;
        options.content = [&] {
            View(*w);
            watch.note(*w);
        };
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        shell.tasks().start([&] {
            User user(shell);
            const pid_t ui = testing::uiThread(shell);
            const auto keys = [](std::vector<std::string> names) {
                names.insert(names.begin(), {"key", "--delay", "40"});
                xdotool(names);
            };
            const auto type = [](const char* text) { xdotool({"type", "--delay", "15", text}); };
            const auto rested = [&] { return testing::waitUntilAtRest(ui); };
            [&] {
                user.waitFor([&] {
                    selectPage(*w, Page::Rules);
                    openRule(*w, -1);
                    return true;
                });
                if (!user.windowRect("##rule-editor") || !rested())
                    return fail("the rule editor did not open");
                // The first rule: the focus is on the tag combobox as the editor opens.
                type("PatientID");
                if (!watch.shows([](const Drawn& d) { return d.field == "PatientID"; }))
                    return fail("typing on the editor reached no search, the field shows \"" +
                                watch.drawn().field + "\"");
                keys({"Return", "Tab", "Tab"});
                rested();
                type("ANON");
                if (!watch.shows([](const Drawn& d) { return d.field == "ANON"; }))
                    return fail("Tab did not reach the value field, which shows \"" +
                                watch.drawn().field + "\"");
                keys({"Return"});
                if (!watch.shows([](const Drawn& d) { return !d.ruleEditor && d.rules == 1; }))
                    return fail("Enter in the value field did not save the first rule");
                rested();

                // The second rule: a prefix, saved by "保存规则" reached with Tab.
                user.waitFor([&] {
                    openRule(*w, -1);
                    return true;
                });
                if (!user.windowRect("##rule-editor") || !rested())
                    return fail("the rule editor did not open again");
                type("InstitutionName");
                if (!watch.shows([](const Drawn& d) { return d.field == "InstitutionName"; }))
                    return fail("the second search shows \"" + watch.drawn().field + "\"");
                keys({"Return", "Tab", "Down"});
                rested();
                keys({"Down", "Down", "Return", "Tab"});
                rested();
                type("X-");
                if (!watch.shows([](const Drawn& d) { return d.field == "X-"; }))
                    return fail("the prefix field shows \"" + watch.drawn().field + "\"");
                keys({"Tab", "Tab", "Tab"}); // the missing-tag select, "取消", "保存规则"
                rested();
                keys({"Return"});
                if (!watch.shows([](const Drawn& d) { return !d.ruleEditor && d.rules == 2; }))
                    return fail("Enter on 保存规则 did not save the second rule");
            }();
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    for (const auto& f : failures)
        ADD_FAILURE() << f;
    ASSERT_EQ(w->rules.size(), 2u) << w->ruleError;
    EXPECT_EQ(w->rules[0].TargetKeyword, "PatientID");
    EXPECT_EQ(w->rules[0].Action, "set");
    EXPECT_EQ(w->rules[0].Value.value_or(""), "ANON");
    EXPECT_EQ(w->rules[1].TargetKeyword, "InstitutionName");
    EXPECT_EQ(w->rules[1].Action, "prefix");
    EXPECT_EQ(w->rules[1].Value.value_or(""), "X-");
}

// The folder dialog opens with the keyboard in its path field; Enter there goes to the folder
// typed, Tab leaves the field for the list, and Enter then answers the folder shown.
TEST(InputWindow, TabLeavesTheFolderDialogsPathFieldAndEnterConfirms) {
    testing::TempDir dir;
    fs::create_directories(dir / "audit" / "out");
    const FolderDialogRun run = runFolderDialog(
        dir.path(), "folder keys",
        [&](platform::Shell& shell, User& user, const Fail& fail,
            const std::atomic<bool>& answered) {
            const pid_t ui = testing::uiThread(shell);
            if (!user.windowRect(platform::kFileDialogWindow))
                return fail("the folder dialog did not open");
            if (!user.waitFor([] {
                    return GImGui->ActiveId != 0 && GImGui->ActiveId == GImGui->InputTextState.ID;
                }))
                return fail("the path field did not take the keyboard as the dialog opened");
            testing::waitUntilAtRest(ui);
            xdotool({"type", "--delay", "15", (dir / "audit").string()});
            xdotool({"key", "Return"});
            if (!user.waitFor([&] {
                    const auto shown = shell.dialogs().shown();
                    return shown && shown->folder == (dir / "audit").string();
                }))
                return fail("Enter in the path field did not go to the folder typed");
            testing::waitUntilAtRest(ui);
            xdotool({"key", "Tab"});
            if (!user.waitFor([] { return GImGui->ActiveId == 0; }))
                return fail("Tab left the keyboard in the path field");
            testing::waitUntilAtRest(ui);
            xdotool({"key", "Return"});
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            while (!answered && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    for (const auto& f : run.failures)
        ADD_FAILURE() << f;
    ASSERT_TRUE(run.answered) << "Enter gave no answer";
    EXPECT_EQ(run.answer.error, "");
    EXPECT_EQ(run.answer.paths, std::vector<std::string>{(dir / "audit").string()});
}

// A UID as pydicom's generate_uid makes it: 64 characters, dots only in its root.
std::string pydicomUid() {
    std::string uid;
    FILE* pipe = popen("/usr/bin/python3 -c 'from pydicom.uid import generate_uid; "
                       "print(generate_uid())' 2>&1",
                       "r");
    if (!pipe)
        return uid;
    std::array<char, 256> chunk{};
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
        uid.append(chunk.data(), n);
    pclose(pipe);
    while (!uid.empty() && (uid.back() == '\n' || uid.back() == '\r'))
        uid.pop_back();
    return uid;
}

// The selectable value fields of the change table's first row, left to right: the value
// before and the value after.
std::vector<ImGuiWindow*> firstRowValueFields() {
    std::vector<ImGuiWindow*> fields;
    ImGuiWindow* table = testing::HeadlessFrame::window("原值与修改值对照");
    if (!table)
        return fields;
    for (ImGuiWindow* field : GImGui->Windows)
        if (field->WasActive && field->ParentWindow == table &&
            std::string_view(field->Name).find("##text") != std::string_view::npos)
            fields.push_back(field);
    std::sort(fields.begin(), fields.end(), [](const ImGuiWindow* a, const ImGuiWindow* b) {
        return a->Pos.y != b->Pos.y ? a->Pos.y < b->Pos.y : a->Pos.x < b->Pos.x;
    });
    if (fields.size() > 2)
        fields.resize(2);
    return fields;
}

// The text the field that has the keyboard holds, as it shows it.
std::string activeFieldText() {
    const ImGuiContext& g = *GImGui;
    if (g.ActiveId == 0 || g.ActiveId != g.InputTextState.ID)
        return {};
    const auto& text = g.InputTextState.TextW;
    std::string utf8(static_cast<std::size_t>(text.Size) * 4 + 1, '\0');
    const int n = ImTextStrToUtf8(utf8.data(), static_cast<int>(utf8.size()), text.Data,
                                  text.Data + g.InputTextState.CurLenW);
    utf8.resize(static_cast<std::size_t>(n));
    return utf8;
}

// A generated UID set by a rule, in the change preview of a real file. Where its column is
// narrower than the UID, the cell's line is filled before its "…" (not cut at the last dot that
// fits); where the column has room, it is shown whole; either way selecting all of it and copying
// it with the keys gives the whole UID.
TEST(InputWindow, ALongUidFillsItsCellAndCopiesWhole) {
    const std::string uid = pydicomUid();
    ASSERT_EQ(uid.size(), 64u) << uid;
    ASSERT_EQ(uid.rfind("1.2.826.0.1.3680043.8.498.", 0), 0u) << uid;
    testing::TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "out");
    fs::copy_file(testing::pydicomFiles() / "CT_small.dcm", dir / "src" / "ct.dcm");

    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr, nullptr, &shell.dialogs()});
    std::vector<std::string> failures;
    auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
    // The value after as the cell showed and copied it, the width of its column, and how wide
    // the shown text and the UID are in the cell's font.
    struct Cell {
        std::string shown, copied;
        float column = 0, shownWidth = 0, uidWidth = 0, ellipsisWidth = 0;
    };
    Cell narrow, wide;

    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "long value";
        options.width = 1440;
        options.height = 920;
        options.content = [&] { View(*w); };
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        shell.tasks().start([&] {
            User user(shell);
            // Gives the cell of the value after the keyboard with a click, reads what it shows,
            // then selects all of it and copies it with the keys.
            const pid_t ui = testing::uiThread(shell);
            const auto copyCell = [&](Cell& cell) {
                // Where the cell stands once the page's entrance has ended.
                if (!testing::waitUntilAtRest(ui))
                    return fail("the window never came to rest");
                std::optional<ImRect> after;
                user.waitFor([&] {
                    const auto fields = firstRowValueFields();
                    if (fields.size() == 2)
                        after = fields[1]->Rect();
                    return after.has_value();
                });
                if (!after)
                    return fail("no value after in the change table: " + w->err);
                cell.column = after->GetWidth();
                user.pointAt(ImVec2(after->Min.x + 20, after->GetCenter().y));
                xdotool({"click", "1"});
                if (!user.waitFor([&] { return !activeFieldText().empty(); }))
                    return fail("the value after did not take the keyboard");
                user.waitFor([&] {
                    cell.shown = activeFieldText();
                    // As the cell lays its text out: in its font, at the font's own size.
                    const FontChoice f = textFont(14, uid);
                    const auto width = [&](const std::string& text) {
                        return f.font->CalcTextSizeA(f.font->FontSize, FLT_MAX, 0, text.c_str()).x;
                    };
                    cell.shownWidth = width(cell.shown);
                    cell.uidWidth = width(uid);
                    cell.ellipsisWidth = width("…");
                    ImGui::SetClipboardText("");
                    return true;
                });
                xdotool({"key", "ctrl+a"});
                if (!user.waitFor([] {
                        const ImGuiInputTextState& state = GImGui->InputTextState;
                        return state.HasSelection() &&
                               std::abs(state.Stb.select_end - state.Stb.select_start) ==
                                   state.CurLenW;
                    }))
                    return fail("Ctrl+A did not select all of the value");
                xdotool({"key", "ctrl+c"});
                user.waitFor([&] {
                    const char* text = ImGui::GetClipboardText();
                    cell.copied = text ? text : "";
                    return !cell.copied.empty();
                });
            };
            [&] {
                if (!testing::stepUntil(
                        shell, [&] { importPaths(*w, {(dir / "src").string()}); },
                        [&] { return w->busy.empty() && w->scan; }))
                    return fail("the import did not end");
                if (!testing::stepUntil(
                        shell,
                        [&] {
                            w->output = (dir / "out").string();
                            openRule(*w, -1);
                            if (const workspaceTag* study = tagByID(*w, "0020000D"))
                                w->draft.tag = tagChoice(*study);
                            w->draft.value = uid;
                            saveRule(*w);
                            runPreview(*w);
                        },
                        [&] { return w->busy.empty() && w->preview; }))
                    return fail("the preview did not end: " + w->err);
                copyCell(narrow);
                // The sidebar collapsed gives the table's columns its width.
                if (!testing::stepUntil(
                        shell, [&] { w->collapsed = true; },
                        [&] {
                            const auto fields = firstRowValueFields();
                            return fields.size() == 2 &&
                                   fields[1]->Rect().GetWidth() > narrow.column + 100;
                        }))
                    return fail("the sidebar did not collapse");
                copyCell(wide);
            }();
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    for (const auto& f : failures)
        ADD_FAILURE() << f;

    // Narrower than the UID: as much of it as fits before the ellipsis.
    ASSERT_LT(narrow.column, narrow.uidWidth) << "the column has room for the whole UID";
    ASSERT_GT(narrow.column, narrow.uidWidth * 0.6f) << "the column has room for little";
    const std::string ending = "…";
    ASSERT_GT(narrow.shown.size(), ending.size());
    const std::string head = narrow.shown.substr(0, narrow.shown.size() - ending.size());
    EXPECT_EQ(narrow.shown.substr(head.size()), ending) << narrow.shown;
    EXPECT_EQ(uid.rfind(head, 0), 0u) << narrow.shown;
    EXPECT_LE(narrow.shownWidth, narrow.column);
    const float perDigit = narrow.uidWidth / 64; // the digits and dots are about as wide
    EXPECT_GT(narrow.shownWidth, narrow.column - 3 * perDigit)
        << "the line filled: " << narrow.shown << " in " << narrow.column;
    EXPECT_EQ(narrow.copied, uid) << "copied from the cut cell";

    // With room: whole.
    EXPECT_GE(wide.column, wide.uidWidth);
    EXPECT_EQ(wide.shown, uid) << "shown in the cell with room";
    EXPECT_EQ(wide.copied, uid) << "copied from the cell with room";
}

} // namespace
} // namespace tagwright
