// Input as a user gives it, by the pointer and keyboard of a real X server, with nothing else
// to wake the window afterwards: text typed quickly all reaches its field, a click made after it
// acts on all of it, and what a click or key changed is drawn without another event (a dialog
// that closes is gone from the window). What the window drew is watched from its own frames, so
// that watching it wakes nothing.
#include "chrome.hpp"
#include "core/demo.hpp"
#include "core/workspace.hpp"
#include "file_dialogs.hpp"
#include "inspector_fakes.hpp"
#include "rules_page.hpp"
#include "shell.hpp"
#include "support/temp_dir.hpp"
#include "window_steps.hpp"
#include "x_input.hpp"

#include <atomic>
#include <chrono>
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
        const ImGuiID wanted = ImHashStr(label, 0, ImHashStr(name));
        const float step = from < to ? 4.0f : -4.0f;
        for (float y = from; (step > 0) ? y < to : y > to; y += step) {
            const ImVec2 p(x, y);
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

// The folder dialog's path field typed into quickly, Enter, more text, Enter and a click on the
// button that answers, all at once: Enter goes to the folder typed so far, the text after it goes
// on in the field, and the click answers the folder of all the text typed before it.
TEST(InputWindow, AClickAfterQuickTypingInAPathFieldActsOnAllOfIt) {
    testing::TempDir dir;
    fs::create_directories(dir / "audit" / "out");
    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    std::vector<std::string> failures;
    auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
    std::atomic<bool> answered{false};
    platform::DialogAnswer answer;

    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "path field";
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
            o.defaultPath = dir.path().string();
            answer = shell.dialogs().showOpen(o);
            answered = true;
        });
        shell.tasks().start([&] {
            User user(shell);
            [&] {
                const auto dialog = user.windowRect(platform::kFileDialogWindow);
                if (!dialog)
                    return fail("the folder dialog did not open");
                const auto path =
                    user.itemOnLine(platform::kFileDialogWindow, "##path", dialog->Max.x - 60,
                                    dialog->Min.y + 20, dialog->Max.y - 60);
                if (!path)
                    return fail("no path field in the folder dialog");
                const auto confirm = user.itemOnLine(platform::kFileDialogWindow, "保存到这里",
                                                     dialog->Max.x - 22 - 25, dialog->Max.y - 22,
                                                     dialog->Max.y - 80);
                if (!confirm)
                    return fail("no 保存到这里 button in the folder dialog");
                user.pointAt(*path);
                xdotool({"click", "1"});
                if (!user.waitFor([] {
                        return GImGui->ActiveId != 0 &&
                               GImGui->ActiveId == GImGui->InputTextState.ID;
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
            }();
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    for (const auto& f : failures)
        ADD_FAILURE() << f;
    ASSERT_TRUE(answered) << "the dialog gave no answer";
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.paths, std::vector<std::string>{(dir / "audit" / "out").string()});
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
    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    std::vector<std::string> failures;
    auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
    std::atomic<bool> answered{false};
    platform::DialogAnswer answer;

    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "folder keys";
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
            o.defaultPath = dir.path().string();
            answer = shell.dialogs().showOpen(o);
            answered = true;
        });
        shell.tasks().start([&] {
            User user(shell);
            const pid_t ui = testing::uiThread(shell);
            [&] {
                if (!user.windowRect(platform::kFileDialogWindow))
                    return fail("the folder dialog did not open");
                if (!user.waitFor([] {
                        return GImGui->ActiveId != 0 &&
                               GImGui->ActiveId == GImGui->InputTextState.ID;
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
            }();
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    for (const auto& f : failures)
        ADD_FAILURE() << f;
    ASSERT_TRUE(answered) << "Enter gave no answer";
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.paths, std::vector<std::string>{(dir / "audit").string()});
}

} // namespace
} // namespace tagwright
