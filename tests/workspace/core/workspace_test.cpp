/*
 * Drives the workspace's state machine without a real window, event loop or update service. The
 * fixture's thread plays the UI thread: jobs run in a task group, their outcomes come back through
 * the UI queue, and settle() runs frames until nothing is pending. The tests follow jobs, preview
 * and batch write, the guards that allow them, and the request numbers that drop late answers. A
 * second fixture replaces the scan of sources with held calls to follow files that wait to be
 * imported one after another.
 */
#include "background.hpp"
#include "core/import_sources.hpp"
#include "core/workspace.hpp"
#include "engine_test_seam.hpp"
#include "support/dicom_bytes.hpp"
#include "support/temp_dir.hpp"
#include "ui_queue.hpp"
#include "update_client.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace tagwright {
namespace {

using dicomcore::testing::holdsApproval;
using dicomcore::testing::plantApproval;

using dicomcore::Error;
using testing::sampleFile;
using testing::TempDir;
namespace fs = std::filesystem;

// A latch a background job waits on until the test opens it.
class Gate {
public:
    // Tests m_open under the lock, so a job that arrives after open() goes straight through and a
    // spurious wake-up sends it back to waiting.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }
    // The lock is released before notifying, so a woken job can take the mutex at once. There is
    // no way to close the gate again.
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Records the calls in order. The list has no lock, so it relies on being called and read on the
// test's thread.
class FakeWindow final : public platform::MainWindow {
public:
    void show() override { calls.push_back("show"); }
    void focus() override { calls.push_back("focus"); }
    std::vector<std::string> calls;
};

// Each check waits until the test answers it.
class FakeUpdates final : public platform::UpdateClient {
public:
    std::optional<std::string> attach(platform::Shell&) override { return std::nullopt; }
    std::string menuLabel() const override { return {}; }
    void interactiveCheck(platform::Shell&) override {}
    void onChange(std::function<void()>) override {}
    // Runs on a background task and blocks there. The counter and the limit are stored before
    // waiting, so the test can read them afterwards. A closed fake answers "closed" even when an
    // answer is waiting.
    platform::UpdateCheck check(std::chrono::milliseconds limit) override {
        std::unique_lock lock(m_mutex);
        ++m_checks;
        m_limit = limit;
        m_changed.wait(lock, [this] { return m_answer.has_value() || m_closed; });
        if (m_closed)
            return {std::nullopt, "closed"};
        // exchange() empties m_answer, which a plain move would not do: a moved-from optional
        // still has a value, and the next check would return at once with a hollow answer.
        return *std::exchange(m_answer, std::nullopt);
    }
    // May be called before the check has reached its wait; the answer is then kept until a check
    // takes it. A second answer given before that replaces the first.
    void answer(platform::UpdateCheck a) {
        {
            std::lock_guard lock(m_mutex);
            m_answer = std::move(a);
        }
        m_changed.notify_all();
    }
    // Closing lasts: the waiting check returns, and so does any later one.
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
    }
    int checks() {
        std::lock_guard lock(m_mutex);
        return m_checks;
    }
    std::chrono::milliseconds limit() {
        std::lock_guard lock(m_mutex);
        return m_limit;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<platform::UpdateCheck> m_answer;
    bool m_closed = false;
    int m_checks = 0;
    std::chrono::milliseconds m_limit{0};
};

// The ID is derived from the tag, for example "r-00100010", so two rules for one tag would share
// it. Enabled keeps its default, which counts as on.
dicomcore::Rule setRule(const std::string& tag, const std::string& value) {
    dicomcore::Rule r;
    r.ID = "r-" + tag;
    r.TargetTag = tag;
    r.Action = "set";
    r.Value = value;
    return r;
}

// The test's thread is the UI thread: it drains the queue the way the event loop does.
class WorkspaceTest : public ::testing::Test {
protected:
    WorkspaceTest() { queue.bindToCurrentThread(); }
    // The updates have to be closed first. A check that a test left unanswered waits without end,
    // and joinAll() would wait with it.
    ~WorkspaceTest() override {
        updates.close();
        tasks.joinAll();
    }

    // Runs frames, as the event loop does, until no job and no update check runs, then waits for
    // the tasks and runs what is left. Frames read and write the workspace while jobs run, so a
    // job that touched a field would race with them (the ThreadSanitizer run shows it).
    void settle() {
        // Ends only if the running work can end, so a test has to open its gate or answer its
        // update check before calling settle().
        while (!w->busy.empty() || w->updateChecking) {
            frame();
            std::this_thread::yield();
        }
        // A function run by drain() may start another task, so joining and draining repeat until a
        // drain finds nothing to run.
        do
            tasks.joinAll();
        while (queue.drain() > 0);
    }

    // What a frame does with the state: drain the queue, then read the fields the chrome and the
    // pages show and write the few that widgets own.
    void frame() {
        queue.drain();
        // Adding the reads to `seen` gives them a use, so they are not dropped as dead code.
        seen += title(*w).size() + w->busy.size() + w->err.size() + w->query.size() +
                w->output.size() + w->updateVersion.size() + w->associatedFiles.size() +
                w->rules.size() + w->tags.size();
        seen += static_cast<std::size_t>(static_cast<std::int64_t>(w->page) + w->fileIndex) +
                canPreview(*w) + canExecute(*w) + canImportSources(*w) + w->updateAvailable +
                (w->preview ? w->preview->Changes.size() : 0) +
                (w->result ? w->result->Files.size() : 0) + (w->scan ? w->scan->Files.size() : 0) +
                w->sourceTags.request + w->outputTags.request;
        // These are writes from the UI side. Flipping `collapsed` twice writes the field and
        // leaves its value as it was, while scrollY grows by one with each frame.
        w->fileList.scrollY += 1;
        w->collapsed = !w->collapsed;
        w->collapsed = !w->collapsed;
    }

    std::size_t seen = 0; // keeps the reads

    // What an import leaves behind: a real scan of `folder` and its tag statistics.
    void scanInto(const fs::path& folder) {
        // Calls the engine directly on the test's thread, so no window or job is needed. A failed
        // ASSERT leaves just this helper; the calling test goes on.
        const auto answer = w->engine->Scan({folder.string()}, true);
        ASSERT_TRUE(answer) << answer.error().message;
        workspaceScan scan;
        ASSERT_TRUE(decodeModel(*answer, scan));
        const auto rows = w->engine->CommonTags(scan.ScanID, "");
        ASSERT_TRUE(rows) << rows.error().message;
        ASSERT_TRUE(decodeModel(*rows, w->tags));
        // Comes last because the statistics above still need the scan's ID, and a failure on the
        // way leaves w->scan as it was.
        w->scan = std::move(scan);
    }

    // Two valid sources under src/, scanned, one enabled rule and an output folder.
    void readyForPreview() {
        // The two files have different instance UIDs and pixel data. The output folder is a
        // sibling of src/, since the engine refuses one inside the sources.
        dir.write("src/a.dcm", sampleFile({.instanceUid = "1.2.3.1"}));
        dir.write("src/sub/b.dcm", sampleFile({.instanceUid = "1.2.3.2", .pixelSeed = 5}));
        scanInto(dir / "src");
        w->rules = {setRule("00100010", "Roe^Richard")};
        w->output = (dir / "out").string();
    }

    // Declared first and so destroyed last: the folder stays until the workspace, its engine and
    // the tasks are gone.
    TempDir dir;
    platform::UiQueue queue;
    FakeUpdates updates;
    FakeWindow window;
    // The tasks are joined before the workspace they report to goes away.
    std::unique_ptr<Workspace> w = NewWorkspace({&queue, &tasks, &updates});
    // Constructed after `w`, which is given its address. NewWorkspace may keep that pointer but
    // must not use the group yet.
    platform::TaskGroup tasks;
};

TEST_F(WorkspaceTest, ANewWorkspaceIsIdleOnTheFilesPageWithItsEngine) {
    ASSERT_NE(w->engine, nullptr);
    EXPECT_EQ(w->win, nullptr);
    EXPECT_EQ(w->page, Page::Files);
    EXPECT_EQ(w->fileIndex, -1);
    EXPECT_FALSE(w->scan);
    EXPECT_TRUE(w->busy.empty());
    EXPECT_TRUE(w->output.empty());
    EXPECT_FALSE(w->associatedReady);
    EXPECT_FALSE(holdsApproval(*w->engine));
}

TEST_F(WorkspaceTest, StartRunsNothingWithoutAWindowOrWhileAJobRuns) {
    std::atomic<int> ran{0};
    w->err = "上一次的错误";
    // Without a window start() returns without a trace: the job is not run, busy stays empty and
    // the old error stays in the strip.
    start(*w, "任务", [&] {
        ++ran;
        return JobOutcome{};
    });
    settle();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(w->busy, "");
    EXPECT_EQ(w->err, "上一次的错误");

    SetWindow(*w, &window);
    // Keeps the first job running while the second start is tried. Both the gate and `ran` live on
    // this stack frame, so the checks before gate.open() must not be fatal: leaving early would
    // let the fixture's destructor wait for a job that cannot end.
    Gate gate;
    start(*w, "第一个任务", [&] {
        gate.wait();
        ++ran;
        return JobOutcome{};
    });
    EXPECT_EQ(w->busy, "第一个任务");
    EXPECT_EQ(w->err, "") << "every job start empties the strip";
    w->err = "运行中的消息";
    start(*w, "第二个任务", [&] {
        // Adds 10 instead of 1, so the final count would show 11 if the refused job had run after
        // all.
        ran += 10;
        return JobOutcome{};
    });
    EXPECT_EQ(w->busy, "第一个任务");
    EXPECT_EQ(w->err, "运行中的消息");
    gate.open();
    settle();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(w->busy, "");
}

TEST_F(WorkspaceTest, AJobEndsInTheStripOrInItsContinuation) {
    SetWindow(*w, &window);
    struct Case {
        const char* name;
        // The outcome holds a continuation and an error, both optional. The log is passed in by
        // reference so that a continuation can write to it after the job itself has returned.
        std::function<JobOutcome(std::vector<std::string>& log)> job;
        std::string err;
        std::vector<std::string> log;
    };
    const std::string sentence = "源文件在预览后已改变，请重新扫描预览";
    const Case cases[] = {
        {"error: the sentence unchanged, the continuation not run",
         [&](std::vector<std::string>& log) {
             // Returns both a continuation and an error to show that the error wins: the log has
             // to stay empty.
             return JobOutcome{[&log](Workspace&) { log.push_back("continued"); }, Error{sentence}};
         },
         sentence,
         {}},
        {"continuation: runs once busy is clear",
         [](std::vector<std::string>& log) {
             return JobOutcome{[&log](Workspace& ws) { log.push_back("busy=" + ws.busy); },
                               std::nullopt};
         },
         "",
         {"busy="}},
        {"neither (a cancelled dialog): idle with an empty strip",
         [](std::vector<std::string>&) { return JobOutcome{}; },
         "",
         {}},
        {"a continuation starts the next step",
         [](std::vector<std::string>& log) {
             // start() refuses while busy is set, so this chain works only because busy is cleared
             // before the continuation runs. The second job's continuation again sees an empty
             // busy.
             return JobOutcome{[&log](Workspace& ws) {
                                   start(ws, "下一步", [&log] {
                                       return JobOutcome{[&log](Workspace& now) {
                                                             log.push_back("next, busy=" +
                                                                           now.busy);
                                                         },
                                                         std::nullopt};
                                   });
                               },
                               std::nullopt};
         },
         "",
         {"next, busy="}},
        {"a job that throws still ends idle",
         [](std::vector<std::string>&) -> JobOutcome { throw std::runtime_error("boom"); },
         "后台任务意外中止",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        // An old message is put in first, so the cases that expect an empty strip show that
        // start() emptied it.
        w->err = "旧消息";
        // The job refers to `log` and `c`, so settle() has to finish within this round of the
        // loop.
        start(*w, "任务", [&] { return c.job(log); });
        EXPECT_EQ(w->busy, "任务");
        settle();
        EXPECT_EQ(w->busy, "");
        EXPECT_EQ(w->err, c.err);
        EXPECT_EQ(log, c.log);
    }
}

// The per-request readers' one background call: without a window the answer comes at once on
// the caller's thread; with one, once, from the queue, whatever the work did.
TEST_F(WorkspaceTest, ABackgroundCallAnswersOnceOnTheUiThread) {
    using Read = Answered<std::optional<std::string>>;
    struct Case {
        const char* name;
        // May return a value and an error together; both then reach the receiver, so an error does
        // not mean that the value is missing.
        std::function<Read()> work;
        std::optional<std::string> value;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"a value",
         [] {
             return Read{"CT", std::nullopt};
         },
         "CT", std::nullopt},
        {"an error",
         [] {
             return Read{std::nullopt, Error{"文件不存在"}};
         },
         std::nullopt, "文件不存在"},
        {"a value and an error",
         [] {
             return Read{"CT", Error{"回读失败"}};
         },
         "CT", "回读失败"},
        {"work that throws: an empty value", []() -> Read { throw std::runtime_error("boom"); },
         std::nullopt, "后台任务意外中止"},
    };
    struct Answer {
        std::optional<std::string> value;
        std::optional<std::string> error;
        std::thread::id thread;
    };
    std::vector<Answer> answers;
    // Stores the thread it was called on. `answers` has no lock, which is fine as long as delivery
    // happens on the test's thread, and that is checked below.
    auto deliver = [&answers](std::optional<std::string> value, Failure error) {
        answers.push_back({std::move(value), error ? std::optional(error->message) : std::nullopt,
                           std::this_thread::get_id()});
    };

    // With no window the work is not run at all: "never read" does not arrive, and the given
    // sentence comes back as the error.
    callInBackground(
        *w, "窗口尚未就绪",
        [] {
            return Read{"never read", std::nullopt};
        },
        deliver);
    ASSERT_EQ(answers.size(), 1u) << "at once, without a window";
    EXPECT_EQ(answers[0].value, std::nullopt);
    EXPECT_EQ(answers[0].error, "窗口尚未就绪");

    SetWindow(*w, &window);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        callInBackground(*w, "窗口尚未就绪", c.work, deliver);
        // Joining without draining separates the two halves: the work is done, but its answer is
        // still in the queue. Had the task called deliver itself, `answers` would already hold an
        // entry.
        tasks.joinAll();
        EXPECT_TRUE(answers.empty()) << "posted, not called from the task";
        settle();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].value, c.value);
        EXPECT_EQ(answers[0].error, c.error);
        EXPECT_EQ(answers[0].thread, std::this_thread::get_id());
    }
}

TEST_F(WorkspaceTest, PreviewThenBatchWriteThenResult) {
    readyForPreview();
    SetWindow(*w, &window);
    ASSERT_TRUE(canPreview(*w));
    // Filled so that the empty query checked after the preview shows that the change of page
    // cleared it.
    w->query = "搜索";
    runPreview(*w);
    EXPECT_EQ(w->busy, "正在验证并预览修改");
    EXPECT_FALSE(canPreview(*w));
    settle();
    ASSERT_TRUE(w->preview) << w->err;
    // One rule on two files gives two changes.
    EXPECT_EQ(w->preview->ChangeCount, 2);
    EXPECT_EQ(w->page, Page::ChangePreview);
    EXPECT_EQ(w->query, "");
    EXPECT_TRUE(holdsApproval(*w->engine));
    ASSERT_TRUE(canExecute(*w));

    runExecute(*w);
    EXPECT_EQ(w->busy, "正在写入并校验输出文件");
    // The preview is dropped as soon as the write starts, not when it ends, so canExecute() is
    // false from here on whatever the outcome.
    EXPECT_FALSE(w->preview);
    EXPECT_FALSE(w->result);
    settle();
    ASSERT_TRUE(w->result) << w->err;
    EXPECT_EQ(w->err, "");
    EXPECT_EQ(w->page, Page::Result);
    EXPECT_EQ(w->result->Succeeded, 2);
    EXPECT_EQ(w->result->Failed, 0);
    for (const auto& f : w->result->Files)
        EXPECT_TRUE(fs::exists(f.OutputPath)) << f.OutputPath;
    EXPECT_FALSE(holdsApproval(*w->engine)) << "the batch write consumed the approval";
    EXPECT_FALSE(canExecute(*w)) << "a second write needs a new preview";

    // Clearing goes back to the rules page and keeps the rules, so the same set can be used for
    // the next batch.
    clearResults(*w);
    EXPECT_FALSE(w->result);
    EXPECT_EQ(w->page, Page::Rules);
    EXPECT_EQ(w->rules.size(), 1u);
}

TEST_F(WorkspaceTest, AFailedBatchWriteLeavesNeitherPreviewNorResult) {
    readyForPreview();
    SetWindow(*w, &window);
    runPreview(*w);
    settle();
    ASSERT_TRUE(canExecute(*w)) << w->err;

    // The source changes between preview and write: the engine refuses before writing.
    dir.write("src/a.dcm", sampleFile({.patientName = "Changed^Meanwhile"}));
    runExecute(*w);
    settle();
    EXPECT_EQ(w->err, "源文件在预览后已改变，请重新扫描预览");
    EXPECT_FALSE(w->preview);
    EXPECT_FALSE(w->result);
    EXPECT_FALSE(canExecute(*w));
    // The page changes only on success, so a refused write leaves the user on the preview page,
    // now without a preview. The approval is spent as well, and a new preview has to come first.
    EXPECT_EQ(w->page, Page::ChangePreview);
    EXPECT_FALSE(fs::exists(dir / "out/a.dcm"));
    EXPECT_FALSE(holdsApproval(*w->engine));
}

TEST_F(WorkspaceTest, AFailedPreviewShowsTheEngineSentenceAndStays) {
    readyForPreview();
    SetWindow(*w, &window);
    // Lies inside the scanned folder, which makes the engine refuse the preview.
    w->output = (dir / "src/sub/out").string();
    runPreview(*w);
    settle();
    EXPECT_EQ(w->err, "输出目录必须位于源文件夹之外，避免覆盖或混入源文件");
    EXPECT_FALSE(w->preview);
    EXPECT_EQ(w->page, Page::Files);
    EXPECT_FALSE(canExecute(*w));
}

TEST_F(WorkspaceTest, ThePreviewOfDemonstrationDataIsMadeAtOnceWithoutTheEngine) {
    readyForPreview();
    w->demo = true;
    w->output = "合成演示 · 不会写入文件";
    // Stands for the approval of an earlier real preview, which the demonstration preview has to
    // withdraw.
    plantApproval(*w->engine);
    runPreview(*w); // no window needed: no job runs
    EXPECT_EQ(w->busy, "");
    EXPECT_EQ(w->page, Page::ChangePreview);
    EXPECT_TRUE(w->preview);
    EXPECT_FALSE(holdsApproval(*w->engine)) << "invalidated, and the engine not asked again";
    // Gives the preview some changes, so that the refusal below cannot come from having nothing to
    // change.
    w->preview->ChangeCount = 3;
    EXPECT_FALSE(canExecute(*w)) << "a batch write never runs on demonstration data";
}

TEST_F(WorkspaceTest, GuardsOfImportPreviewAndBatchWrite) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> change;
        // The expected answers of canImportSources(), canPreview() and canExecute(), in this
        // order.
        bool import, preview, execute;
    };
    // Open dialogs block just the import, while a running job or the single-file editor blocks all
    // three. canExecute() does not look at the scan, the rules or the output folder but at the
    // preview made from them, so code that changes one of these has to drop the preview through
    // invalidate().
    const Case cases[] = {
        {"all allowed", [](Workspace&) {}, true, true, true},
        {"a job runs", [](Workspace& ws) { ws.busy = "任务"; }, false, false, false},
        {"rule editor open", [](Workspace& ws) { ws.ruleOpen = true; }, false, true, true},
        {"release notes open", [](Workspace& ws) { ws.releaseNotesOpen = true; }, false, true,
         true},
        {"full-value dialog open", [](Workspace& ws) { ws.fullTag.open = true; }, false, true,
         true},
        {"large image open", [](Workspace& ws) { ws.singleImageOpen = true; }, false, true, true},
        {"single-file editor open",
         [](Workspace& ws) { ws.singleEdit.mode = SingleFileMode::Edit; }, false, false, false},
        {"no scan", [](Workspace& ws) { ws.scan.reset(); }, true, false, true},
        {"no readable file", [](Workspace& ws) { ws.scan->Valid = 0; }, true, false, true},
        {"every rule off", [](Workspace& ws) { ws.rules[0].Enabled = false; }, true, false, true},
        {"no rule", [](Workspace& ws) { ws.rules.clear(); }, true, false, true},
        {"no output folder", [](Workspace& ws) { ws.output.clear(); }, true, false, true},
        {"demonstration data", [](Workspace& ws) { ws.demo = true; }, true, true, false},
        {"no preview", [](Workspace& ws) { ws.preview.reset(); }, true, true, false},
        {"a file failed the preview", [](Workspace& ws) { ws.preview->FailedFiles = 1; }, true,
         true, false},
        {"nothing would change", [](Workspace& ws) { ws.preview->ChangeCount = 0; }, true, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a new workspace where all three are allowed, so a case differs by its one
        // change. No window is set, so the guards do not depend on one.
        auto ws = NewWorkspace({&queue, &tasks, &updates});
        ws->scan = workspaceScan{.Valid = 1};
        ws->rules = {setRule("00100010", "x")};
        ws->output = "/out";
        ws->preview = workspacePreview{.ChangeCount = 1};
        c.change(*ws);
        EXPECT_EQ(canImportSources(*ws), c.import);
        EXPECT_EQ(canPreview(*ws), c.preview);
        EXPECT_EQ(canExecute(*ws), c.execute);
    }
}

TEST_F(WorkspaceTest, ClearResultsOnlyWithAResultAndAFreeWorkspace) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> change;
        bool clears;
    };
    const Case cases[] = {
        {"no result", [](Workspace& ws) { ws.result.reset(); }, false},
        {"a job runs", [](Workspace& ws) { ws.busy = "任务"; }, false},
        {"rule editor open", [](Workspace& ws) { ws.ruleOpen = true; }, false},
        {"single-file editor open",
         [](Workspace& ws) { ws.singleEdit.mode = SingleFileMode::Saved; }, false},
        {"free", [](Workspace&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ws = NewWorkspace({&queue, &tasks, &updates});
        ws->result = workspaceResult{.Succeeded = 1};
        showPage(*ws, Page::Result);
        ws->err = "消息";
        ws->rules = {setRule("00100010", "x")};
        // Planted to see whether clearing also invalidates: the approval has to be gone after a
        // real clear and still there after a refused one.
        plantApproval(*ws->engine);
        c.change(*ws);
        clearResults(*ws);
        EXPECT_EQ(ws->page, c.clears ? Page::Rules : Page::Result);
        EXPECT_EQ(ws->err, c.clears ? "" : "消息");
        // The result is expected to remain when clearing was refused, except in the case that had
        // none to begin with.
        EXPECT_EQ(ws->result.has_value(), !c.clears && c.name != std::string("no result"));
        EXPECT_EQ(holdsApproval(*ws->engine), !c.clears);
        EXPECT_EQ(ws->rules.size(), 1u);
    }
}

TEST_F(WorkspaceTest, ResetsEmptyTheirViewsAndRequestNumbersOnlyGrow) {
    // Starts the request numbers at different values, so each expected number below belongs to one
    // view.
    w->outputTags = {.visible = true, .loading = true, .path = "/out/a.dcm", .request = 7};
    w->outputTags.preview.emplace();
    w->sourceTags = {.key = "k", .request = 4, .loading = true, .err = "x"};
    w->tagsList.selected = 3;
    w->fullTag.open = true;
    w->sourceImageKey = "img";
    w->sourceImageRequest = 9;
    w->sourceImage.loading = true;
    w->preview.emplace();
    w->result.emplace();

    // The output view is emptied, but its number goes on from 7 to 8 instead of back to 0. An
    // answer still on its way for request 7 therefore no longer fits.
    invalidate(*w);
    EXPECT_FALSE(w->preview);
    EXPECT_FALSE(w->result);
    EXPECT_EQ(w->outputTags.request, 8u);
    EXPECT_FALSE(w->outputTags.visible);
    EXPECT_FALSE(w->outputTags.loading);
    EXPECT_EQ(w->outputTags.path, "");
    EXPECT_FALSE(w->outputTags.preview);

    // Covers more than the tag list: the full-value dialog closes, and the source image is reset
    // with a number of its own, from 9 to 10.
    resetSourceTags(*w);
    EXPECT_EQ(w->sourceTags.request, 5u);
    EXPECT_EQ(w->sourceTags.key, "");
    EXPECT_FALSE(w->sourceTags.loading);
    EXPECT_EQ(w->sourceTags.err, "");
    EXPECT_EQ(w->tagsList, listState{});
    EXPECT_FALSE(w->fullTag.open);
    EXPECT_EQ(w->sourceImageKey, "");
    EXPECT_EQ(w->sourceImageRequest, 10u);
    EXPECT_FALSE(w->sourceImage.loading);

    // A reset counts even when the view is already empty: 8 becomes 9 and 5 becomes 6.
    resetOutputTags(*w);
    resetSourceTags(*w);
    EXPECT_EQ(w->outputTags.request, 9u);
    EXPECT_EQ(w->sourceTags.request, 6u);

    // Choosing a page clears the general search text but leaves the separate text of the tag
    // search.
    w->query = "a";
    w->tagQuery = "b";
    selectPage(*w, Page::Rules);
    EXPECT_EQ(w->page, Page::Rules);
    EXPECT_EQ(w->query, "");
    EXPECT_EQ(w->tagQuery, "b");
}

// Loads whose answers arrive late, out of order, or after the view was reset: only the answer
// to the newest request is kept.
TEST_F(WorkspaceTest, SupersededAnswersAreDropped) {
    using Answer = std::function<void(std::optional<dicomcore::TagPreview>, Failure)>;
    // Keeps the answers in the order of the loads, so the test can call them in any other order.
    std::vector<Answer> held;
    w->inspectSource = [&](const std::string&, Answer answer) { held.push_back(answer); };
    auto load = [&](const std::string& path) {
        // Read before the next line replaces the whole record; otherwise the count would start
        // again. Replacing it also drops the previous preview and error.
        const std::uint64_t next = w->sourceTags.request + 1;
        w->sourceTags = {.key = path, .request = next, .loading = true};
        w->inspectSource(
            path,
            unlessSuperseded(
                *w,
                [](const Workspace& ws) {
                    // The number and the path together identify a load. Both are set before
                    // unlessSuperseded() is called, and an answer is kept only while the pair is
                    // unchanged.
                    return std::make_pair(ws.sourceTags.request, ws.sourceTags.key);
                },
                [](Workspace& ws, std::optional<dicomcore::TagPreview> preview, Failure error) {
                    ws.sourceTags.loading = false;
                    if (error)
                        ws.sourceTags.err = error->message;
                    else
                        ws.sourceTags.preview = std::move(preview);
                }));
    };
    auto list = [](const std::string& path) {
        return std::optional<dicomcore::TagPreview>(dicomcore::TagPreview{.Path = path});
    };

    load("/a.dcm");
    load("/b.dcm");
    load("/c.dcm"); // the first load is now superseded twice
    // The newest answer comes first, then an old success and an old error. Neither may replace the
    // list of /c.dcm or put a message beside it.
    held[2](list("/c.dcm"), std::nullopt);
    held[0](list("/a.dcm"), std::nullopt);
    held[1](std::nullopt, Error{"无法读取"});
    ASSERT_TRUE(w->sourceTags.preview);
    EXPECT_EQ(w->sourceTags.preview->Path, "/c.dcm");
    EXPECT_EQ(w->sourceTags.err, "");
    EXPECT_FALSE(w->sourceTags.loading);

    // This load has number 4 and the reset makes it 5, so the late answer finds a different number
    // and an empty key.
    load("/d.dcm");
    resetSourceTags(*w);
    held[3](list("/d.dcm"), std::nullopt);
    EXPECT_FALSE(w->sourceTags.preview);
    EXPECT_EQ(w->sourceTags.key, "");
    EXPECT_EQ(w->sourceTags.request, 5u);
}

// Files opened with the application go through the import (importPaths), one at a time; the scan
// of sources is a fake that holds each call until the test answers it.
class OpenFileQueue : public WorkspaceTest {
protected:
    // One held scan: the paths it was asked for and the function that delivers its answer. Until
    // that is called, the import counts as running.
    struct Call {
        std::vector<std::string> paths;
        std::function<void(std::optional<workspaceScan>, std::vector<workspaceTag>, Failure)>
            answer;
    };

    OpenFileQueue() {
        w->inspectSources = [this](std::vector<std::string> paths, auto answer) {
            calls.push_back({std::move(paths), std::move(answer)});
        };
    }

    // Answers as a scan that found just the first path, without tags or error. This may start the
    // next waiting import before it returns, so `calls` can grow during the call.
    void answer(std::size_t call) {
        const std::string path = calls.at(call).paths.at(0);
        calls[call].answer(workspaceScan{.Sources = {path}, .Files = {{.Path = path}}}, {},
                           std::nullopt);
    }

    std::vector<std::vector<std::string>> imported() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls)
            out.push_back(c.paths);
        return out;
    }

    std::vector<Call> calls;
};

TEST_F(OpenFileQueue, ThreeFilesInQuickSuccessionAreImportedOneByOneInArrivalOrder) {
    SetWindow(*w, &window);
    openAssociatedFile(*w, "/scans/1.dcm");
    openAssociatedFile(*w, "/scans/2.dcm");
    openAssociatedFile(*w, "/scans/3.dcm");
    // The first file finds the workspace free and is imported at once; the other two wait in the
    // queue. The window is still shown and focused for each of the three.
    EXPECT_EQ(imported(), (std::vector<std::vector<std::string>>{{"/scans/1.dcm"}}));
    EXPECT_EQ(w->associatedFiles, (std::deque<std::string>{"/scans/2.dcm", "/scans/3.dcm"}));
    EXPECT_EQ(window.calls,
              (std::vector<std::string>{"show", "focus", "show", "focus", "show", "focus"}));

    // No frame runs between these calls. The second answer can be given only because the first one
    // has already started the next import.
    answer(0);
    answer(1);
    answer(2);
    EXPECT_EQ(imported(), (std::vector<std::vector<std::string>>{
                              {"/scans/1.dcm"}, {"/scans/2.dcm"}, {"/scans/3.dcm"}}));
    EXPECT_TRUE(w->associatedFiles.empty());
    EXPECT_TRUE(w->singleViewer);
    EXPECT_EQ(w->singleViewerPath, "/scans/3.dcm");
    EXPECT_FALSE(w->pendingSingleViewer);
    EXPECT_EQ(w->busy, "");
}

TEST_F(OpenFileQueue, AFileOpenedBeforeTheWindowExistsWaitsForIt) {
    // An empty path is ignored and does not enter the queue.
    openAssociatedFile(*w, "");
    openAssociatedFile(*w, "/scans/early.dcm");
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(window.calls.empty());
    EXPECT_EQ(w->associatedFiles, std::deque<std::string>{"/scans/early.dcm"});

    // Setting the window starts the waiting import by itself, without showing or focusing the
    // window.
    SetWindow(*w, &window);
    EXPECT_TRUE(w->associatedReady);
    EXPECT_EQ(imported(), (std::vector<std::vector<std::string>>{{"/scans/early.dcm"}}));
    EXPECT_TRUE(window.calls.empty());
    answer(0);
    EXPECT_TRUE(w->singleViewer) << "a file opened with the application opens in the viewer";
    EXPECT_EQ(w->singleViewerPath, "/scans/early.dcm");
}

TEST_F(OpenFileQueue, AFileWaitsWhileTheWorkspaceIsNotFree) {
    SetWindow(*w, &window);
    w->ruleOpen = true;
    openAssociatedFile(*w, "/scans/waiting.dcm");
    drainAssociatedFiles(*w); // a frame while the editor is open
    EXPECT_TRUE(calls.empty());

    w->ruleOpen = false;
    // Takes the scan function away to show that a file leaves the queue only when its import can
    // start; otherwise it would be lost.
    auto scanOfSources = std::exchange(w->inspectSources, nullptr);
    drainAssociatedFiles(*w); // without a scan of sources nothing leaves the queue
    EXPECT_EQ(w->associatedFiles.size(), 1u);

    w->inspectSources = scanOfSources;
    drainAssociatedFiles(*w); // the first frame after the editor closed
    EXPECT_EQ(imported(), (std::vector<std::vector<std::string>>{{"/scans/waiting.dcm"}}));
    EXPECT_TRUE(w->associatedFiles.empty());
}

TEST_F(WorkspaceTest, TagByIDAcceptsEveryWrittenForm) {
    // The third row names the same tag as the second in another spelling. The lookup returns the
    // first row that fits, so "Second" must not be answered.
    w->tags = {{.Tag = "00080060", .Keyword = "Modality"},
               {.Tag = "00100010", .Keyword = "PatientName"},
               {.Tag = "0010,0010", .Keyword = "Second"}};
    struct Case {
        const char* tag;
        const char* keyword; // null: none
    };
    // Brackets, commas and blanks are dropped on both sides before comparing: "( 0008 , 0060 )"
    // becomes "00080060". The check after the loop shows that hex letters are raised as well,
    // "7fe0" to "7FE0".
    const Case cases[] = {
        {"(0010,0010)", "PatientName"},
        {"0010,0010", "PatientName"},
        {"00100010", "PatientName"},
        {"( 0008 , 0060 )", "Modality"},
        {"0008,0060", "Modality"},
        {"00200010", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const workspaceTag* row = tagByID(*w, c.tag);
        if (!c.keyword)
            EXPECT_EQ(row, nullptr);
        else
            EXPECT_EQ(row ? row->Keyword : "none", c.keyword);
    }
    EXPECT_EQ(tagIdentity("(7fe0,0010)"), "7FE00010");
}

TEST_F(WorkspaceTest, TitleNamesTheWorkspace) {
    struct Case {
        const char* name;
        std::optional<workspaceScan> scan;
        bool demo;
        const char* title;
    };
    // The title is the last part of the first source's path; further sources do not count, and a
    // slash at the end is skipped. The root has no such part and is shown as "/". The
    // demonstration title takes precedence over a scan.
    const Case cases[] = {
        {"nothing imported", std::nullopt, false, "DICOM 工作台"},
        {"a scan", workspaceScan{.Sources = {"/data/CT Chest", "/data/MR"}}, false, "CT Chest"},
        {"a source with a slash at the end", workspaceScan{.Sources = {"/data/study/"}}, false,
         "study"},
        {"the root", workspaceScan{.Sources = {"/"}}, false, "/"},
        {"a scan without sources", workspaceScan{}, false, "DICOM 工作台"},
        {"demonstration data", workspaceScan{.Sources = {"/data/x"}}, true, "CT 胸部序列"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->scan = c.scan;
        w->demo = c.demo;
        EXPECT_EQ(title(*w), c.title);
    }
}

TEST_F(WorkspaceTest, UpdateCheckRunsOnceAtATimeAndKeepsItsLastAnswerOnError) {
    checkForUpdate(*w); // no window yet
    settle();
    EXPECT_EQ(updates.checks(), 0);
    EXPECT_FALSE(w->updateChecking);

    SetWindow(*w, &window);
    checkForUpdate(*w);
    EXPECT_TRUE(w->updateChecking);
    checkForUpdate(*w); // refused while one runs
    // The task may not have reached check() yet; the fake keeps the answer for it. The refused
    // second call must not use up an answer, which the count of 1 confirms.
    updates.answer({platform::UpdateRelease{"0.4.0"}, ""});
    settle();
    EXPECT_EQ(updates.checks(), 1);
    EXPECT_EQ(updates.limit(), std::chrono::seconds(8));
    EXPECT_FALSE(w->updateChecking);
    EXPECT_TRUE(w->updateAvailable);
    EXPECT_EQ(w->updateVersion, "0.4.0");

    checkForUpdate(*w);
    // No release together with a message is a failed check, so the version found earlier stays on
    // offer.
    updates.answer({std::nullopt, "timed out"});
    settle();
    EXPECT_FALSE(w->updateChecking);
    EXPECT_TRUE(w->updateAvailable);
    EXPECT_EQ(w->updateVersion, "0.4.0");

    checkForUpdate(*w);
    // No release and no message means that there is nothing newer, and only this takes the earlier
    // offer away.
    updates.answer({});
    settle();
    EXPECT_FALSE(w->updateAvailable);
    EXPECT_EQ(w->updateVersion, "");
    EXPECT_EQ(updates.checks(), 3);
}

} // namespace
} // namespace tagwright
