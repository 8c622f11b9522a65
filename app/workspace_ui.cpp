#include "workspace_ui.hpp"

#include "background.hpp"
#include "ui_queue.hpp"
#include "update_client.hpp"

#include <cassert>
#include <chrono>
#include <utility>

namespace tagwright {

namespace {

constexpr auto kUpdateCheckLimit = std::chrono::seconds(8);

// Runs `job` on its own background task and posts its outcome back. The task sees nothing of
// the workspace but the address it hands back to the UI thread.
void runInBackground(Workspace& w, Job job) {
    platform::UiQueue* ui = w.host.ui;
    w.host.tasks->start([ui, target = &w, job = std::move(job)] {
        JobOutcome outcome;
        try {
            outcome = job();
        } catch (...) {
            // The engine answers its failures as values; anything thrown beyond it must still
            // leave the workspace idle rather than end the process with a job half-reported.
            outcome = {{}, dicomcore::Error{"后台任务意外中止"}};
        }
        ui->post([target, outcome = std::move(outcome)] {
            Workspace& ws = *target;
            assertUiThread(ws);
            ws.busy.clear();
            if (outcome.error) {
                ws.err = outcome.error->message;
                return;
            }
            if (outcome.next)
                outcome.next(ws);
        });
    });
}

// The last element of a path, as the title shows it.
std::string baseName(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || path.size() == 1)
        return path;
    return path.substr(slash + 1);
}

} // namespace

std::unique_ptr<Workspace> NewWorkspace(WorkspaceHost host) {
    auto w = std::make_unique<Workspace>();
    w->engine = dicomcore::New();
    w->fileIndex = -1;
    w->host = host;
    w->uiThread = std::this_thread::get_id();
    // The injected operations stay none until the parts that provide them land: the tag reader
    // (inspectSource, inspectOutput), the first-frame reader (inspectImage), the scan of sources
    // (inspectSources), the single-file open, save and destination (openSingleFile,
    // saveSingleFile, chooseSingleDestination), the file manager (openOutputPath) and the
    // clipboard (copyText). A none operation turns its feature off.
    return w;
}

void assertUiThread([[maybe_unused]] const Workspace& w) {
    assert(std::this_thread::get_id() == w.uiThread && "workspace state written off the UI thread");
}

void start(Workspace& w, std::string label, Job job) {
    assertUiThread(w);
    if (!w.busy.empty() || !w.win)
        return;
    w.busy = std::move(label);
    w.err.clear();
    runInBackground(w, std::move(job));
}

dicomcore::JobRequest job(const Workspace& w) {
    dicomcore::JobRequest request;
    if (w.scan) {
        request.ScanID = w.scan->ScanID;
        request.Sources = w.scan->Sources;
    }
    request.Rules = w.rules;
    request.OutputDir = w.output;
    request.PreserveStructure = true;
    request.ConflictStrategy = "error";
    return request;
}

void runPreview(Workspace& w) {
    assertUiThread(w);
    if (!canPreview(w))
        return;
    invalidate(w);
    if (w.demo) {
        w.preview = demoPreview(w);
        selectPage(w, 2);
        return;
    }
    start(w, "正在验证并预览修改", [engine = w.engine.get(), request = job(w)]() -> JobOutcome {
        auto answer = engine->Preview(request);
        if (!answer)
            return {{}, answer.error()};
        workspacePreview preview;
        if (auto decoded = decodeModel(*answer, preview); !decoded)
            return {{}, decoded.error()};
        return {[preview = std::move(preview)](Workspace& ws) mutable {
                    ws.preview = std::move(preview);
                    selectPage(ws, 2);
                },
                std::nullopt};
    });
}

void runExecute(Workspace& w) {
    assertUiThread(w);
    if (!canExecute(w))
        return;
    dicomcore::JobRequest request = job(w);
    // The engine's approval stays: the batch write consumes it, whatever its outcome.
    w.preview.reset();
    w.result.reset();
    resetOutputTags(w);
    start(w, "正在写入并校验输出文件",
          [engine = w.engine.get(), request = std::move(request)]() -> JobOutcome {
              auto answer = engine->Execute(request);
              if (!answer)
                  return {{}, answer.error()};
              workspaceResult result;
              if (auto decoded = decodeModel(*answer, result); !decoded)
                  return {{}, decoded.error()};
              return {[result = std::move(result)](Workspace& ws) mutable {
                          ws.result = std::move(result);
                          selectPage(ws, 3);
                      },
                      std::nullopt};
          });
}

void invalidate(Workspace& w) {
    assertUiThread(w);
    w.preview.reset();
    w.result.reset();
    resetOutputTags(w);
    w.engine->InvalidatePreview();
}

void clearResults(Workspace& w) {
    assertUiThread(w);
    if (!w.result || !canImportSources(w))
        return;
    invalidate(w);
    w.err.clear();
    selectPage(w, 1);
}

void resetOutputTags(Workspace& w) {
    assertUiThread(w);
    const std::uint64_t next = w.outputTags.request + 1;
    w.outputTags = {};
    w.outputTags.request = next;
}

void resetSourceTags(Workspace& w) {
    assertUiThread(w);
    const std::uint64_t next = w.sourceTags.request + 1;
    w.sourceTags = {};
    w.sourceTags.request = next;
    w.tagsList = {};
    w.fullTag = {};
    w.sourceImageKey.clear();
    ++w.sourceImageRequest;
    w.sourceImage = {};
}

void selectPage(Workspace& w, std::int64_t n) {
    assertUiThread(w);
    w.page = n;
    w.query.clear();
}

std::int64_t activeRules(const Workspace& w) {
    std::int64_t n = 0;
    for (const auto& rule : w.rules)
        n += rule.Enabled ? 1 : 0;
    return n;
}

bool canImportSources(const Workspace& w) {
    return w.busy.empty() && !w.ruleOpen && !w.releaseNotesOpen && !w.fullTag.open &&
           !w.singleImageOpen && !w.singleEdit.active();
}

bool canPreview(const Workspace& w) {
    return w.scan && w.scan->Valid > 0 && activeRules(w) > 0 && !w.output.empty() &&
           w.busy.empty() && !w.singleEdit.active();
}

bool canExecute(const Workspace& w) {
    return !w.demo && w.preview && w.preview->FailedFiles == 0 && w.preview->ChangeCount > 0 &&
           w.busy.empty() && !w.singleEdit.active();
}

std::string title(const Workspace& w) {
    if (w.demo)
        return "CT 胸部序列";
    if (w.scan && !w.scan->Sources.empty())
        return baseName(w.scan->Sources.front());
    return "DICOM 工作台";
}

std::string tagIdentity(const std::string& tag) {
    std::string out;
    out.reserve(tag.size());
    for (char c : tag) {
        if (c == '(' || c == ')' || c == ',' || c == ' ')
            continue;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

const workspaceTag* tagByID(const Workspace& w, const std::string& tag) {
    const std::string wanted = tagIdentity(tag);
    for (const auto& row : w.tags)
        if (tagIdentity(row.Tag) == wanted)
            return &row;
    return nullptr;
}

void openAssociatedFile(Workspace& w, std::string path) {
    assertUiThread(w);
    if (path.empty())
        return;
    w.associatedFiles.push_back(std::move(path));
    if (w.win) {
        platform::MainWindow* win = w.win;
        // Called on the UI thread, so each step runs at once, in order.
        w.host.ui->runAndWait([win] { win->show(); });
        w.host.ui->runAndWait([win] { win->focus(); });
    }
    drainAssociatedFiles(w);
}

void drainAssociatedFiles(Workspace& w) {
    assertUiThread(w);
    if (!w.associatedReady || w.associatedFiles.empty() || !canImportSources(w) ||
        !w.inspectSources)
        return;
    std::string path = std::move(w.associatedFiles.front());
    w.associatedFiles.pop_front();
    w.pendingSingleViewer = true;
    importPaths(w, {std::move(path)});
}

void SetWindow(Workspace& w, platform::MainWindow* win) {
    assertUiThread(w);
    w.win = win;
    w.associatedReady = true;
    drainAssociatedFiles(w);
}

void checkForUpdate(Workspace& w) {
    assertUiThread(w);
    if (!w.win || w.updateChecking || !w.host.updates)
        return;
    w.updateChecking = true;
    w.host.tasks->start([ui = w.host.ui, updates = w.host.updates, target = &w] {
        platform::UpdateCheck answer = updates->check(kUpdateCheckLimit);
        ui->post([target, answer = std::move(answer)] {
            Workspace& ws = *target;
            assertUiThread(ws);
            ws.updateChecking = false;
            if (!answer.error.empty())
                return;
            ws.updateAvailable = answer.release.has_value();
            ws.updateVersion = answer.release ? answer.release->version : std::string();
        });
    });
}

} // namespace tagwright
