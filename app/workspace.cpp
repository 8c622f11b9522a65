/*
 * Builds the workspace and runs its long operations: the update check, the preview, the batch
 * write and the return from a result. Entry points that change an existing workspace assert the UI
 * thread first, then return without effect if their preconditions fail. Slow work runs in lambdas
 * that hold copies of their inputs, and its outcome reaches the workspace through a function
 * applied afterwards. A preview or write takes its request from the current scan, rules and output
 * folder, and its success selects the page that shows it.
 */
#include "workspace.hpp"

#include "background.hpp"
#include "demo.hpp"
#include "file_manager.hpp"
#include "image_preview_ui.hpp"
#include "import_ui.hpp"
#include "single_file_destination.hpp"
#include "single_file_ui.hpp"
#include "source_preview_ui.hpp"
#include "ui_queue.hpp"
#include "update_client.hpp"

#include <chrono>
#include <utility>

namespace tagwright {

namespace {

constexpr auto kUpdateCheckLimit = std::chrono::seconds(8);

} // namespace

std::unique_ptr<Workspace> NewWorkspace(WorkspaceHost host) {
    auto w = std::make_unique<Workspace>();
    w->engine = dicomcore::New();
    w->fileIndex = -1;
    w->host = host;
    // The creating thread is recorded as the UI thread, so call this on the thread that will run
    // the frames.
    w->uiThread = std::this_thread::get_id();
    bindTagReaders(*w);           // inspectSource, inspectOutput
    bindImageReader(*w);          // inspectImage
    bindCopyText(*w);             // copyText
    bindSourceInspector(*w);      // inspectSources
    bindSingleDestination(*w);    // chooseSingleDestination
    bindSingleFileOperations(*w); // openSingleFile, saveSingleFile
    w->openOutputPath = [](const std::string& path) { return platform::openInFileManager(path); };
    return w;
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
    // Set before the task starts, so a second call returns early while a check is pending. The
    // posted callback clears it on failure too, which lets a later call try again.
    w.updateChecking = true;
    // The task carries a plain pointer to the workspace, which must therefore still exist when the
    // posted callback runs.
    w.host.tasks->start([ui = w.host.ui, updates = w.host.updates, target = &w] {
        platform::UpdateCheck answer = updates->check(kUpdateCheckLimit);
        ui->post([target, answer = std::move(answer)] {
            Workspace& ws = *target;
            assertUiThread(ws);
            ws.updateChecking = false;
            // A failed check leaves the earlier availability and version as they were.
            if (!answer.error.empty())
                return;
            ws.updateAvailable = answer.release.has_value();
            ws.updateVersion = answer.release ? answer.release->version : std::string();
        });
    });
}

dicomcore::JobRequest job(const Workspace& w) {
    dicomcore::JobRequest request;
    // Without a scan, the request keeps its default scan ID and sources.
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
        // Pages count from 0: 1 is rules, 2 the change preview, 3 the result.
        selectPage(w, 2);
        return;
    }
    // The request is built during this call, after `invalidate`, so later edits to the rules do
    // not reach the running job.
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
    // If the write or its decoding fails, nothing refills these, so neither the old preview nor an
    // old result remains.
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

void clearResults(Workspace& w) {
    assertUiThread(w);
    if (!w.result || !canImportSources(w))
        return;
    invalidate(w);
    w.err.clear();
    selectPage(w, 1);
}

} // namespace tagwright
