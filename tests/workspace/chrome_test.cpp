// The window's content drawn in headless frames as the window draws it: the chrome in its main
// states, page selection, the guards that disable actions, and the drop target.
#include "background.hpp"
#include "change_pages.hpp"
#include "chrome.hpp"
#include "core/demo.hpp"
#include "file_dialogs.hpp"
#include "file_drop.hpp"
#include "files_page.hpp"
#include "page_support.hpp"
#include "rules_page.hpp"
#include "ui_queue.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tagwright {
namespace {

using testing::HeadlessFrame;

// Draws the workspace window's content through a headless UI and checks the text it shows, the
// controls that answer and the state they leave behind. The Chrome fixture owns the queue, the
// background tasks, the dialogs and the current Workspace, and its helpers draw frames, press
// controls by name and run posted work. A test typically sets workspace fields, draws until
// entrances are over, presses a control and reads the state back; once a job has started, its
// dialog must be answered and its result drained. InsetWindow takes the main window's place and
// reports whatever title bar insets a test assigns.
class InsetWindow final : public platform::MainWindow {
public:
    void show() override {}
    void focus() override {}
    Insets titleBarInsets() const override { return insets; }
    Insets insets;
};

// Builds a scan by hand, so the totals are plain fields and do not follow from Files. They must
// agree with the summary text the files case expects (3 files, 1 study, 2 series). Both sources
// are listed, but the three paths lie under /data/study.
workspaceScan threeFiles() {
    workspaceScan scan;
    scan.ScanID = "scan-1";
    scan.Sources = {"/data/study", "/data/other"};
    scan.Total = 3;
    scan.Valid = 3;
    scan.Studies = 1;
    scan.Series = 2;
    for (int i = 0; i < 3; ++i) {
        workspaceFile file;
        file.ID = "f" + std::to_string(i);
        file.FileName = "IM" + std::to_string(i) + ".dcm";
        file.Path = "/data/study/" + file.FileName;
        file.Valid = true;
        file.Status = "valid";
        file.Modality = "CT";
        scan.Files.push_back(file);
    }
    return scan;
}

// Rules made here differ in id and enabled flag alone; the tag, action and value are fixed, so a
// test that counts rules can tell whether the flag matters.
dicomcore::Rule rule(const std::string& id, bool enabled) {
    dicomcore::Rule r;
    r.ID = id;
    r.Enabled = enabled;
    r.TargetTag = "00100010";
    r.TargetKeyword = "PatientName";
    r.Action = "set";
    r.Value = "ANON";
    return r;
}

// The test's thread is the UI thread; frames of View are drawn headless at the window's size.
class Chrome : public ::testing::Test {
protected:
    // The queue is bound to this thread before the workspace receives a pointer to it.
    Chrome() {
        queue.bindToCurrentThread();
        w = newWorkspace();
        ImGui::GetIO().DisplaySize = ImVec2(1440, 920);
        // Each text is copied into an owned string, because a string_view need not outlive the
        // callback. The callback holds this, so the destructor has to remove it.
        observeDrawnText([this](std::string_view text) { m_shown.emplace_back(text); });
    }
    // The order matters. The observer goes first, since it writes to this fixture, and a pending
    // drop is forgotten because it is held by the platform and would reach the next test. Dialogs
    // close before the join, so that no join waits on a dialog nobody will answer. The last drain
    // runs what the tasks posted on their way out, while the members, the workspace among them,
    // still exist.
    ~Chrome() override {
        observeDrawnText(nullptr);
        platform::forgetDrop();
        fileDialogs.closeAll();
        tasks.joinAll();
        queue.drain();
    }

    // A workspace whose scans of sources are recorded and answered at once with an empty scan.
    std::unique_ptr<Workspace> newWorkspace() {
        // The workspace keeps to the fixture's own queue, tasks and dialogs by pointer. They are
        // declared before w, so they are destroyed after it. The callback counts requests for the
        // update window instead of opening one.
        auto made =
            NewWorkspace({&queue, &tasks, nullptr, [this] { ++updateWindows; }, &fileDialogs});
        // The answer runs inside the call, with no task to wait for, and nothing is read from
        // disk: paths such as /scans/a need not exist.
        made->inspectSources = [this](std::vector<std::string> paths, auto answer) {
            imports.push_back(std::move(paths));
            answer(workspaceScan{}, {}, std::nullopt);
        };
        return made;
    }

    // The closure looks up w when it is drawn, not when it is made, so it stays right after a test
    // puts a new workspace in w. Dialogs are drawn after the view, in the same frame.
    std::function<void()> view() {
        return [this] {
            View(*w);
            fileDialogs.draw();
        };
    }
    // When the last action started a dialog job: waits for its dialog, notes whether it asks
    // for folders, and cancels it.
    void answerDialog() {
        // The busy label tells whether a dialog job is running. With another label this returns at
        // once, so a test may call it after a press that was refused; without this check the loop
        // below would wait for a dialog that never opens.
        if (w->busy != "选择要导入的文件" && w->busy != "选择输出目录")
            return;
        // The dialog appears through work posted to this thread, so each round drains the queue
        // and draws a frame, then yields to let the job's thread get on.
        while (!fileDialogs.shown()) {
            queue.drain();
            ui.frame(view());
            std::this_thread::yield();
        }
        // Read before the press, because cancelling takes away the dialog that shown() points to.
        dialogs.push_back(fileDialogs.shown()->folders);
        ui.press(
            HeadlessFrame::itemId(HeadlessFrame::window(platform::kFileDialogWindow), {"取消"}),
            view());
    }
    // Clearing first limits the answer to the text of this one frame; the result is a copy, so
    // later frames do not change it.
    std::vector<std::string> frame() {
        m_shown.clear();
        ui.frame(view());
        return m_shown;
    }
    // Frames until every entrance has run its course; answers what the last one showed.
    std::vector<std::string> settled() {
        // Four frames of 0.1 s let 0.4 s pass before the recorded frame. An entrance that lasts
        // longer would need more rounds here.
        for (int i = 0; i < 4; ++i)
            ui.frame(view(), 0.1f);
        return frame();
    }
    // Compares whole strings, not parts: with the sidebar collapsed, "Tagwright" must be missing
    // while "Tagwright 0.3.7" is shown.
    static bool has(const std::vector<std::string>& shown, std::string_view text) {
        return std::find(shown.begin(), shown.end(), text) != shown.end();
    }
    // Activates the control named `name` in the drawn window `window`, as a keyboard user does.
    void press(std::string_view in, std::string_view name) {
        // A failed ASSERT leaves this helper but not the calling test. The window has to be known
        // by now, so draw a frame first. A name that no drawn control carries has no effect, which
        // the update button test relies on to show that a button is absent.
        ImGuiWindow* drawn = HeadlessFrame::window(in);
        ASSERT_NE(drawn, nullptr) << in;
        ui.press(HeadlessFrame::itemId(drawn, {name}), view());
    }
    // Must spell the name exactly as the view does when it opens the page's window: the page's
    // number, then the viewer flag, ending in "-single-false" by default.
    static std::string pageWindow(Page page, bool single = false) {
        return "workspace-page-" + std::to_string(static_cast<int>(page)) + "-single-" +
               (single ? "true" : "false");
    }
    // Runs posted functions until the running job has answered.
    void settle() {
        // The job's answer, which empties busy, runs from the queue, so waiting without draining
        // would not end. Once busy is empty a task may still be finishing; the join waits for it
        // and the second drain runs anything it posted last.
        while (!w->busy.empty()) {
            queue.drain();
            std::this_thread::yield();
        }
        tasks.joinAll();
        queue.drain();
    }

    platform::UiQueue queue;
    platform::TaskGroup tasks;
    platform::FileDialogs fileDialogs{queue};
    HeadlessFrame ui;
    InsetWindow window;
    std::unique_ptr<Workspace> w;
    std::vector<std::vector<std::string>> imports;
    std::vector<bool> dialogs;
    int updateWindows = 0;

private:
    std::vector<std::string> m_shown;
};

// Compares name, icon and body function at each index, so a page moved in one list but not in the
// others fails. The size is asserted first because the loop reads four entries.
TEST(WorkspacePages, FourPagesInOrderWithThePageIcons) {
    const char* names[] = {"文件", "编辑规则", "修改预览", "处理结果"};
    void (*bodies[])(Workspace&) = {filesPage, rulesPage, previewPage, resultPage};
    ASSERT_EQ(workspacePages.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(workspacePages[i].name, names[i]);
        EXPECT_EQ(workspacePages[i].icon, pageIcons[i]);
        EXPECT_EQ(workspacePages[i].body, bodies[i]);
    }
}

// Runs a table of states: prepare changes a new workspace, then the texts in shown must be drawn
// and those in hidden must not. A null prepare leaves the workspace as it was made.
TEST_F(Chrome, EachMainStateShowsItsChromeAndPage) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> prepare;
        std::vector<std::string> shown, hidden;
    };
    // The inner function captures page by value, since it is called from the table long after this
    // call has returned.
    const auto scanned = [](Page page) {
        return [page](Workspace& ws) {
            ws.scan = threeFiles();
            showPage(ws, page);
        };
    };
    const std::vector<Case> cases = {
        {"no scan: the welcome page",
         nullptr,
         {"每一次修改，都清晰可见。", "DICOM，井然有序", "1  导入文件", "3  预览并写入",
          "DICOM 工作台", "工作区", "批量处理保留原文件", "v0.3.7 · 更新说明", "选择保存位置",
          "输出目录 · 自动记住", "本地处理 · 不上传数据", "Tagwright 0.3.7", "数据留在本机"},
         {"文件工作区", "预览已就绪", "演示"}},
        {"no scan: the welcome page stands in for every page",
         [](Workspace& ws) { showPage(ws, Page::ChangePreview); },
         {"每一次修改，都清晰可见。"},
         {"BEFORE YOU WRITE"}},
        {"files",
         scanned(Page::Files),
         {"文件工作区", "3 个文件 · 1 项检查 · 2 个序列", "study"},
         {}},
        {"rules", scanned(Page::Rules), {"EDIT WITH INTENTION"}, {"文件工作区"}},
        {"change preview", scanned(Page::ChangePreview), {"BEFORE YOU WRITE"}, {}},
        {"result", scanned(Page::Result), {"YOUR OUTPUT"}, {}},
        {"a preview is ready",
         [](Workspace& ws) {
             ws.scan = threeFiles();
             // An empty preview is enough: the ready text depends on a preview being there, not on
             // its counts.
             ws.preview = workspacePreview{};
         },
         {"预览已就绪"},
         {}},
        {"busy: the label replaces the ready preview",
         [](Workspace& ws) {
             ws.scan = threeFiles();
             ws.preview = workspacePreview{};
             ws.busy = "正在验证并预览修改";
         },
         {"正在验证并预览修改"},
         {"预览已就绪"}},
        {"an error in the strip",
         [](Workspace& ws) {
             ws.err = "无法导入：未找到 DICOM 文件。请拖入可读取的 DICOM 文件或文件夹。";
         },
         {"无法导入：未找到 DICOM 文件。请拖入可读取的 DICOM 文件或文件夹。"},
         {}},
        {"demonstration",
         [](Workspace& ws) { LoadDemo(ws); },
         {"合成演示：未读取患者文件，安全写入已停用。", "演示", "合成演示 · 写入已停用",
          "CT 胸部序列", "合成样本", "合成演示 · 不会写入文件"},
         {"本地处理 · 不上传数据"}},
        {"the single-file viewer: no sidebar, tabs or bottom bar; the strips stay",
         [](Workspace& ws) {
             // The demonstration brings a scan and its own strip, and the error adds a second one,
             // so a single case checks that both strips outlive the sidebar, tabs and bottom bar.
             LoadDemo(ws);
             ws.singleViewer = true;
             ws.err = "无法打开文件位置：拒绝访问";
         },
         {"无法打开文件位置：拒绝访问", "合成演示：未读取患者文件，安全写入已停用。"},
         {"工作区", "编辑规则", "文件工作区", "v0.3.7 · 更新说明", "Tagwright 0.3.7",
          "合成演示 · 写入已停用"}},
        {"the single-file viewer without a scan shows the welcome page",
         [](Workspace& ws) { ws.singleViewer = true; },
         {"每一次修改，都清晰可见。"},
         {"工作区", "Tagwright 0.3.7"}},
        {"the sidebar collapsed",
         [](Workspace& ws) { ws.collapsed = true; },
         {"DICOM 工作台", "编辑规则", "Tagwright 0.3.7"},
         {"工作区", "数据留在本机", "Tagwright"}},
        {"the single-file editor open",
         [](Workspace& ws) {
             ws.scan = threeFiles();
             ws.singleEdit.mode = SingleFileMode::Edit;
         },
         {"文件工作区", "Tagwright 0.3.7"},
         {}},
        {"the release notes above everything",
         [](Workspace& ws) { ws.releaseNotesOpen = true; },
         {"当前版本：0.3.7", "每一次修改，都清晰可见。"},
         {}},
    };
    for (const ImVec2 display : {ImVec2(1440, 920), ImVec2(1100, 760), ImVec2(320, 200)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(display.x);
            ImGui::GetIO().DisplaySize = display;
            // A new workspace for each case and size keeps one state from leaking into the next;
            // the UI itself carries on.
            w = newWorkspace();
            if (c.prepare)
                c.prepare(*w);
            const auto shown = settled();
            if (display.x < 1000)
                continue; // drawn whole and balanced is all a tiny window has to show
            for (const auto& text : c.shown)
                EXPECT_TRUE(has(shown, text)) << text;
            for (const auto& text : c.hidden)
                EXPECT_FALSE(has(shown, text)) << text;
            // The UI outlives the workspace, so open notes are closed and one more frame is drawn
            // before the next case starts on the same UI.
            w->releaseNotesOpen = false;
            ui.frame(view());
        }
    }
}

TEST_F(Chrome, TheNavigationCountsShowTheFilesAndEveryRule) {
    auto shown = settled();
    EXPECT_FALSE(has(shown, "0")) << "no scan, no rules: no count";

    w->rules = {rule("a", true), rule("b", false)};
    EXPECT_TRUE(has(settled(), "2")) << "disabled rules count too";
    w->rules.clear();
    EXPECT_FALSE(has(settled(), "2"));

    w->scan = threeFiles();
    // Total now differs from the three entries in Files, so a shown 7 proves that the count comes
    // from Total.
    w->scan->Total = 7;
    EXPECT_TRUE(has(settled(), "7"));
}

TEST_F(Chrome, SelectingAPageClearsTheSearchButKeepsTheTagSearch) {
    struct Case {
        const char* window;
        std::string control;
        Page page;
    };
    const Case cases[] = {
        {"sidebar", "导航：编辑规则", Page::Rules},
        {"sidebar", "导航：处理结果", Page::Result},
        {"main-column", "修改预览", Page::ChangePreview},
        {"main-column", "文件", Page::Files},
    };
    // The table ends on the files page, where a new workspace also starts, so in both rounds the
    // first press, like the later ones, leads to a different page.
    for (bool scan : {false, true}) {
        SCOPED_TRACE(scan);
        w->scan.reset();
        if (scan)
            w->scan = threeFiles();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.control);
            // Set again for each case, because the press before it has emptied the query.
            w->query = "CT";
            w->tagQuery = "Patient";
            settled();
            press(c.window, c.control);
            EXPECT_EQ(w->page, c.page);
            EXPECT_EQ(w->query, "");
            EXPECT_EQ(w->tagQuery, "Patient");
            // Without a scan the welcome page stands in for the page, as a new element.
            const std::string body = pageWindow(c.page);
            // A window stays known to the toolkit after it is no longer drawn, so finding it
            // proves little; Active tells that the latest frame drew it.
            ImGuiWindow* drawn = HeadlessFrame::window(body);
            ASSERT_NE(drawn, nullptr) << body;
            EXPECT_TRUE(drawn->Active);
        }
    }
}

TEST_F(Chrome, ANewPageEntersFromBelow) {
    w->scan = threeFiles();
    settled();
    // Pages come to rest at the same height, so the files page gives the measure for the rules
    // page. Right after the press the new page must be over 5 pixels lower, and once settled it
    // must match exactly, with no remainder of the movement left.
    const float resting = HeadlessFrame::window(pageWindow(Page::Files))->Pos.y;
    press("main-column", "编辑规则");
    ImGuiWindow* entering = HeadlessFrame::window(pageWindow(Page::Rules));
    ASSERT_NE(entering, nullptr);
    EXPECT_GT(entering->Pos.y, resting + 5);
    settled();
    EXPECT_EQ(HeadlessFrame::window(pageWindow(Page::Rules))->Pos.y, resting);
}

TEST_F(Chrome, TheSidebarCollapsesAndTheTopBarBringsItBack) {
    settled();
    press("sidebar", "收起侧栏");
    EXPECT_TRUE(w->collapsed);
    settled();
    // The collapsed sidebar can still be looked up by name, so the test reads Active instead of
    // expecting null.
    EXPECT_FALSE(HeadlessFrame::window("sidebar")->Active);
    press("main-column", "展开侧栏");
    EXPECT_FALSE(w->collapsed);
    settled();
    EXPECT_TRUE(HeadlessFrame::window("sidebar")->Active);
}

// The numbers fit a least margin that gives way to a wide inset. With the sidebar collapsed, a
// left inset of 40 still gives 100, but 90 gives 90 + 15 = 105; with the sidebar open, the left
// margin stays 30 even at 40. On the right, 10 still gives 28, while 30 gives 30 + 12 = 42.
TEST_F(Chrome, TheTopBarKeepsClearOfTheWindowButtons) {
    struct Case {
        bool collapsed;
        float left, right;
        float expectLeft, expectRight;
    };
    const Case cases[] = {
        {false, 40, 0, 30, 28}, {true, 0, 0, 100, 28},  {true, 40, 0, 100, 28},
        {true, 90, 0, 105, 28}, {false, 0, 30, 30, 42}, {true, 90, 10, 105, 28},
    };
    EXPECT_EQ(topbarMargins(*w).left, 30); // no window yet
    SetWindow(*w, &window);
    for (const auto& c : cases) {
        w->collapsed = c.collapsed;
        window.insets = {c.left, c.right};
        EXPECT_EQ(titleBarInsets(*w).left, c.left);
        EXPECT_EQ(titleBarInsets(*w).right, c.right);
        const sideMargins m = topbarMargins(*w);
        EXPECT_EQ(m.left, c.expectLeft) << c.collapsed << " " << c.left;
        EXPECT_EQ(m.right, c.expectRight) << c.right;
    }
}

// The button's name includes the version once that is known, so the test presses by both names:
// after 0.4.0 is set, the bare name finds nothing and the count stays at 1, while the full name
// raises it to 2.
TEST_F(Chrome, TheUpdateButtonShowsWithAKnownReleaseAndAsksTheClient) {
    w = newWorkspace();
    settled();
    press("main-column", "发现新版本");
    EXPECT_EQ(updateWindows, 0) << "no release known: no button";

    w->updateAvailable = true;
    settled();
    press("main-column", "发现新版本");
    EXPECT_EQ(updateWindows, 1) << "a release without a version: the tooltip alone";

    w->updateVersion = "0.4.0";
    settled();
    press("main-column", "发现新版本");
    EXPECT_EQ(updateWindows, 1);
    press("main-column", "发现新版本 v0.4.0");
    EXPECT_EQ(updateWindows, 2);

    w->singleViewer = true;
    settled();
    press("main-column", "发现新版本 v0.4.0");
    EXPECT_EQ(updateWindows, 2) << "no top bar in the viewer";
}

TEST_F(Chrome, TheReleaseNotesButtonOpensTheNotes) {
    settled();
    press("main-column", "更新说明");
    EXPECT_TRUE(w->releaseNotesOpen);
    EXPECT_TRUE(has(settled(), "当前版本：0.3.7"));
}

// Each control: where it lives, what makes it inert, and what it does when it answers.
TEST_F(Chrome, GuardsDisableTheActionsTheyGuard) {
    // After the press and a possible dialog, acted looks for the action's effect, and its result
    // must equal answers. A refused case therefore passes when the effect is missing.
    struct Case {
        const char* name;
        std::function<void(Workspace&)> prepare;
        std::string window;
        const char* control;
        std::function<bool(const Workspace&, const std::vector<bool>& dialogs)> acted;
        bool answers;
    };
    // A folder dialog leaves {true} in the list and a file dialog {false}. A refused press leaves
    // it empty, which equals neither, so one check covers both the kind of dialog and the refusal.
    const auto imported = [](bool folder) {
        return [folder](const Workspace&, const std::vector<bool>& asked) {
            return asked == std::vector<bool>{folder};
        };
    };
    const auto busy = [](Workspace& ws) { ws.busy = "正在扫描 DICOM 文件"; };
    const auto editing = [](Workspace& ws) { ws.singleEdit.mode = SingleFileMode::Edit; };
    const auto demo = [](Workspace& ws) { LoadDemo(ws); };
    // Gives a workspace all that writing asks for; the number of failed files is the one thing
    // that varies, with 0 allowing the write and 1 blocking it.
    const auto previewed = [](std::int64_t failed) {
        return [failed](Workspace& ws) {
            ws.scan = threeFiles();
            ws.output = "/out";
            ws.preview = workspacePreview{};
            ws.preview->ChangeCount = 3;
            ws.preview->FailedFiles = failed;
        };
    };
    const auto previewedPage = [](const Workspace& t, const std::vector<bool>&) {
        return t.page == Page::ChangePreview && t.preview;
    };
    const auto writing = [](const Workspace& t, const std::vector<bool>&) {
        return t.busy == "正在写入并校验输出文件";
    };
    // Still true after the dialog was cancelled, because the job's end waits in the queue until
    // settle() drains it.
    const auto choosing = [](const Workspace& t, const std::vector<bool>&) {
        return t.busy == "选择输出目录";
    };
    const std::vector<Case> cases = {
        {"import folder", nullptr, "sidebar", "导入文件夹", imported(true), true},
        {"import folder, busy", busy, "sidebar", "导入文件夹", imported(true), false},
        {"choose files", nullptr, "sidebar", "选择 DICOM 文件", imported(false), true},
        {"choose files, busy", busy, "sidebar", "选择 DICOM 文件", imported(false), false},
        {"import folder, editor open", editing, "sidebar", "导入文件夹", imported(true), false},
        {"welcome folder", nullptr, pageWindow(Page::Files), "选择 DICOM 文件夹", imported(true),
         true},
        {"welcome folder, busy", busy, pageWindow(Page::Files), "选择 DICOM 文件夹", imported(true),
         false},
        {"welcome demonstration", nullptr, pageWindow(Page::Files), "体验合成演示",
         [](const Workspace& t, const std::vector<bool>&) { return t.demo; }, true},
        {"welcome demonstration, busy", busy, pageWindow(Page::Files), "体验合成演示",
         [](const Workspace& t, const std::vector<bool>&) { return t.demo; }, false},
        {"output folder", nullptr, "main-column", "选择输出目录", choosing, true},
        {"output folder, busy", busy, "main-column", "选择输出目录",
         [](const Workspace& t, const std::vector<bool>&) {
             // The label set beforehand must survive; a job that started would have put its own in
             // its place.
             return t.busy != "正在扫描 DICOM 文件";
         },
         false},
        {"output folder, demonstration", demo, "main-column", "选择输出目录", choosing, false},
        {"preview in demonstration", demo, "main-column", "修改预览 · Dry Run", previewedPage,
         true},
        {"preview without an output folder",
         [](Workspace& ws) {
             // The demonstration by itself allows a preview, as the case before shows. This case
             // and the next two each spoil one condition, so a refusal points to that condition.
             LoadDemo(ws);
             ws.output.clear();
         },
         "main-column", "修改预览 · Dry Run", previewedPage, false},
        {"preview without an enabled rule",
         [](Workspace& ws) {
             LoadDemo(ws);
             // Relies on the demonstration having no other enabled rule; with a second one the
             // preview would go ahead.
             ws.rules[0].Enabled = false;
         },
         "main-column", "修改预览 · Dry Run", previewedPage, false},
        {"preview, busy",
         [busy](Workspace& ws) {
             LoadDemo(ws);
             busy(ws);
         },
         "main-column", "修改预览 · Dry Run", previewedPage, false},
        {"write in demonstration",
         [](Workspace& ws) {
             LoadDemo(ws);
             // With a preview already made, what refuses the write is the demonstration and not a
             // missing preview.
             runPreview(ws);
         },
         "main-column", "安全写入", writing, false},
        {"write after a clean preview", previewed(0), "main-column", "安全写入", writing, true},
        {"write after a preview with a failed file", previewed(1), "main-column", "安全写入",
         writing, false},
        {"write, editor open",
         [previewed, editing](Workspace& ws) {
             previewed(0)(ws);
             editing(ws);
         },
         "main-column", "安全写入", writing, false},
        {"navigation, editor open", editing, "sidebar", "导航：处理结果",
         [](const Workspace& t, const std::vector<bool>&) { return t.page == Page::Result; },
         false},
        {"tab, editor open", editing, "main-column", "处理结果",
         [](const Workspace& t, const std::vector<bool>&) { return t.page == Page::Result; },
         false},
        {"collapse, editor open", editing, "sidebar", "收起侧栏",
         [](const Workspace& t, const std::vector<bool>&) { return t.collapsed; }, false},
        {"release notes, editor open", editing, "main-column", "更新说明",
         [](const Workspace& t, const std::vector<bool>&) { return t.releaseNotesOpen; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w = newWorkspace();
        SetWindow(*w, &window);
        dialogs.clear();
        if (c.prepare)
            c.prepare(*w);
        settled();
        press(c.window, c.control);
        answerDialog();
        EXPECT_EQ(c.acted(*w, dialogs), c.answers);
        // The busy labels set by prepare have no job behind them to clear them, so settle() would
        // wait without end. Clearing by hand skips its loop and leaves the join and the last
        // drain, which collect any job the press did start.
        w->busy.clear();
        settle();
    }
}

TEST_F(Chrome, TheOutputFolderJobRunsUnderItsLabelAndACancelLeavesNoTrace) {
    SetWindow(*w, &window);
    // An old error is put in place to make its removal visible: starting the job empties it, and
    // the cancel must not bring one back.
    w->err = "未能恢复输出目录设置，请重新选择。";
    settled();
    press("main-column", "选择输出目录");
    EXPECT_EQ(w->busy, "选择输出目录");
    EXPECT_EQ(w->err, "");
    answerDialog();
    EXPECT_EQ(dialogs, std::vector<bool>{true});
    settle();
    EXPECT_EQ(w->busy, "");
    EXPECT_EQ(w->err, "");
    EXPECT_EQ(w->output, "");
}

TEST_F(Chrome, ADropGoesWholeToTheImportOnlyWhileTheWorkspaceIsFree) {
    settled();
    platform::deliverDrop({"/scans/a", "", "/scans/a", "/scans/b"});
    frame();
    // The drop goes to the import whole; the import drops the empty and repeated entries.
    EXPECT_EQ(imports, (std::vector<std::vector<std::string>>{{"/scans/a", "/scans/b"}}));

    struct Case {
        const char* name;
        std::function<void(Workspace&, bool)> set;
    };
    // Each setter turns its state on and off again, because the same workspace serves the whole
    // table and one blocker left on would hide the effect of the next.
    const Case blockers[] = {
        {"a job", [](Workspace& ws, bool on) { ws.busy = on ? "正在写入并校验输出文件" : ""; }},
        {"the rule editor", [](Workspace& ws, bool on) { ws.ruleOpen = on; }},
        {"the release notes", [](Workspace& ws, bool on) { ws.releaseNotesOpen = on; }},
        {"the full value", [](Workspace& ws, bool on) { ws.fullTag.open = on; }},
        // The large image stays open only while it has a picture to show.
        {"the large image",
         [](Workspace& ws, bool on) {
             ws.singleImageOpen = on;
             // Two by two pixels of four bytes each make the 16 bytes of the buffer.
             ws.sourceImage.bitmap = on ? std::make_shared<const Bitmap>(platform::RgbaImage{
                                              2, 2, std::vector<std::uint8_t>(16, 0x80)})
                                        : nullptr;
         }},
        {"the single-file editor",
         [](Workspace& ws, bool on) {
             ws.singleEdit.mode = on ? SingleFileMode::Edit : SingleFileMode::Closed;
         }},
    };
    for (const auto& blocker : blockers) {
        SCOPED_TRACE(blocker.name);
        imports.clear();
        blocker.set(*w, true);
        // The blocker is drawn once before the drop arrives, and the next frame is the one that
        // must refuse it. The frames after the blocker is gone would import the drop if it had
        // been kept.
        frame();
        platform::deliverDrop({"/scans/c"});
        frame();
        EXPECT_TRUE(imports.empty());
        blocker.set(*w, false);
        settled();
        EXPECT_TRUE(imports.empty()) << "a refused drop is not kept for later";
    }
}

} // namespace
} // namespace tagwright
