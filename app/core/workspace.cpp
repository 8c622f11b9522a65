/*
 * Builds a workspace around one engine, attaches its window and carries a batch from the change
 * preview to the written files. Preview and write both take their request from job(), call the
 * engine and decode its answer inside a job started by start(), and touch the workspace again only
 * in the continuation that the job returns. The batch operations test their predicate first and
 * return silently when it fails. The window has to be set before a job can run, since start() does
 * nothing without one.
 */
#include "core/workspace.hpp"

#include "background.hpp"
#include "core/demo.hpp"
#include "core/image_reader.hpp"
#include "core/import_sources.hpp"
#include "core/single_file_destination.hpp"
#include "core/single_file_edit.hpp"
#include "core/source_tags.hpp"
#include "file_manager.hpp"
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
    // assertUiThread() compares against this id, so the workspace must be made on the thread that
    // will later change it.
    w->uiThread = std::this_thread::get_id();
    bindTagReaders(*w);           // inspectSource, inspectOutput
    bindImageReader(*w);          // inspectImage
    bindSourceInspector(*w);      // inspectSources
    bindSingleDestination(*w);    // chooseSingleDestination
    bindSingleFileOperations(*w); // openSingleFile, saveSingleFile
    w->openOutputPath = [](const std::string& path) { return platform::openInFileManager(path); };
    return w;
}

void SetWindow(Workspace& w, platform::MainWindow* win) {
    assertUiThread(w);
    // Stored before the drain, because start() drops a job while win is null.
    w.win = win;
    w.associatedReady = true;
    drainAssociatedFiles(w);
}

void checkForUpdate(Workspace& w) {
    assertUiThread(w);
    if (!w.win || w.updateChecking || !w.host.updates)
        return;
    w.updateChecking = true;
    runInBackground(
        w,
        [updates = w.host.updates] {
            return Answered<platform::UpdateCheck>{updates->check(kUpdateCheckLimit), std::nullopt};
        },
        [target = &w](Answered<platform::UpdateCheck> answer) {
            Workspace& ws = *target;
            assertUiThread(ws);
            // Lowered before the error test, so that a failed check can be tried again.
            ws.updateChecking = false;
            if (answer.error || !answer.value.error.empty())
                return;
            ws.updateAvailable = answer.value.release.has_value();
            ws.updateVersion = answer.value.release ? answer.value.release->version : std::string();
        });
}

void openUpdate(Workspace& w) {
    if (w.host.interactiveUpdateCheck)
        w.host.interactiveUpdateCheck();
}

// Reads the current fields at each call. Code that changes the scan, rules or output has to call
// invalidate(), or canExecute() would still pass for a request that was not previewed.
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
    // Goes first, so that a failed preview leaves nothing for canExecute() to accept.
    invalidate(w);
    if (w.demo) {
        w.preview = demoPreview(w);
        selectPage(w, Page::ChangePreview);
        return;
    }
    // The request is built here and captured by value, so the job does not read fields that the UI
    // thread may change. The raw engine pointer needs the workspace to outlive the job.
    start(w, "正在验证并预览修改", [engine = w.engine.get(), request = job(w)]() -> JobOutcome {
        auto answer = engine->Preview(request);
        if (!answer)
            return {{}, answer.error()};
        workspacePreview preview;
        if (auto decoded = decodeModel(*answer, preview); !decoded)
            return {{}, decoded.error()};
        return {[preview = std::move(preview)](Workspace& ws) mutable {
                    ws.preview = std::move(preview);
                    selectPage(ws, Page::ChangePreview);
                },
                std::nullopt};
    });
}

void runExecute(Workspace& w) {
    assertUiThread(w);
    if (!canExecute(w))
        return;
    // Dropping the preview below makes canExecute() false, so after a failed write a new preview
    // is needed.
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
                          selectPage(ws, Page::Result);
                      },
                      std::nullopt};
          });
}

void clearResults(Workspace& w) {
    assertUiThread(w);
    if (!w.result || !canImportSources(w))
        return;
    invalidate(w);
    // invalidate() leaves err alone, so an old message would otherwise remain.
    w.err.clear();
    selectPage(w, Page::Rules);
}

} // namespace tagwright
