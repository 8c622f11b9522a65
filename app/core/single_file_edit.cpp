/*
 * Runs the editing of one DICOM file as a state machine in `w.singleEdit`, with the modes Edit,
 * SaveChoice, Saved and Discard. The snapshot read at the start is the unchanged base; typed text
 * waits in `value` until it is staged into `values`, and a save sends the staged values with the
 * snapshot's hash. Opening, choosing a destination and saving answer later, through
 * `unlessSuperseded`, which ties an answer to the request number of its edit. After an overwrite
 * the import's sources are scanned again. An edit can begin only once `openSingleFile` is bound.
 */
#include "core/single_file_edit.hpp"

#include "core/import_sources.hpp"
#include "core/strings.hpp"

#include <utility>

namespace tagwright {

using dicomcore::SingleFileEditField;
using dicomcore::SingleFileEditSnapshot;
using dicomcore::SingleFileSaveRequest;
using dicomcore::SingleFileSaveResult;

// ---- Operations on the UI thread ----------------------------------------------------------------

namespace {

// For the case where the save succeeded but the scan dropped because of it could not be made
// again.
constexpr const char* kRescanFailed = "文件已保存；重新扫描失败，请重新导入文件。";

// The number that `unlessSuperseded` compares; `beginSingleFileEdit` raises it, which cuts off
// answers to an earlier edit.
std::uint64_t editorRequest(const Workspace& w) {
    return w.singleEdit.request;
}

// The answer of a save, for the number that was current when it was asked for.
auto saveAnswer(Workspace& w, SingleFileSaveRequest request) {
    // The answer keeps the request because the refresh afterwards needs its source path and
    // whether the source was overwritten.
    return unlessSuperseded(
        w, editorRequest,
        [request = std::move(request)](Workspace& ws, std::optional<SingleFileSaveResult> result,
                                       Failure error) {
            singleFileEditState& e = ws.singleEdit;
            e.saving = false;
            // The result decides here, not the error: an error that comes with a result still
            // means a written file, while a missing result goes back to editing with the staged
            // values kept.
            if (!result) {
                // Nothing was written: the same save can be tried again.
                e.mode = SingleFileMode::Edit;
                e.err = error ? error->message : "未能确认保存结果，请保留修改并检查文件。";
                return;
            }
            // Committed, whether or not its read-back succeeded: the file must count as saved.
            e.mode = SingleFileMode::Saved;
            // Needs both: no error, and a preview of the saved file in the result.
            e.verified = !error && result->Preview.has_value();
            if (error)
                e.err = "文件已经保存；保存后校验未完成：" + error->message;
            e.saved = std::move(result);
            // The saved values are no longer pending edits, so they go together with the open
            // field and its text.
            e.values = {};
            e.selected.clear();
            e.value.clear();
            refreshAfterSingleFileSave(ws, request);
        });
}

} // namespace

void beginSingleFileEdit(Workspace& w, const std::string& path) {
    assertUiThread(w);
    if (w.demo || !w.busy.empty() || w.singleEdit.active() || !w.openSingleFile || path.empty())
        return;
    singleFileEditState fresh;
    fresh.mode = SingleFileMode::Edit;
    fresh.loading = true;
    fresh.path = path;
    // Counts on from the old state. Starting again from the default would let a late answer to an
    // earlier edit pass for this one.
    fresh.request = w.singleEdit.request + 1;
    w.singleEdit = std::move(fresh);
    // Called only after the new state is in place, since the answer can come at once when there is
    // no window.
    w.openSingleFile(
        path, unlessSuperseded(
                  w, editorRequest,
                  [](Workspace& ws, std::optional<SingleFileEditSnapshot> snapshot, Failure error) {
                      singleFileEditState& e = ws.singleEdit;
                      // An edit may be closed while its file is still loading, so the answer can
                      // find nothing to fill.
                      if (!e.active())
                          return;
                      e.loading = false;
                      if (error)
                          e.err = error->message;
                      else if (snapshot)
                          e.snapshot = std::move(snapshot);
                      else
                          e.err = "未能读取可编辑的 DICOM 文件。";
                  }));
}

void closeSingleFileEdit(Workspace& w) {
    assertUiThread(w);
    singleFileEditState& e = w.singleEdit;
    // A running save keeps the editor open, because its answer still has to tell what became of
    // the file.
    if (!e.active() || e.saving || !w.busy.empty())
        return;
    // Staged values and typed text not yet staged both count as work that would be lost.
    // `answerSingleFileDiscard` then decides whether the edit ends.
    if (e.stagedCount() > 0 || e.unstaged()) {
        e.mode = SingleFileMode::Discard;
        return;
    }
    e.reset();
}

void selectSingleFileField(Workspace& w, const std::string& tag) {
    assertUiThread(w);
    singleFileEditState& e = w.singleEdit;
    // Text not yet staged blocks the change of field, as selecting another one would overwrite it.
    if (e.mode != SingleFileMode::Edit || !e.snapshot || e.unstaged())
        return;
    for (const SingleFileEditField& field : e.snapshot->Fields) {
        if (field.Tag != tag)
            continue;
        if (!field.Editable)
            return;
        const auto staged = e.values.find(field.Tag);
        e.selected = field.Tag;
        // A field opened again shows its staged value: with "A" in the file and "B" staged, the
        // input holds "B".
        e.value = staged != e.values.end() ? staged->second : field.Value;
        e.err.clear();
        return;
    }
}

void undoSingleFileField(Workspace& w) {
    assertUiThread(w);
    singleFileEditState& e = w.singleEdit;
    const SingleFileEditField* field = e.selectedField();
    if (e.mode != SingleFileMode::Edit || !field)
        return;
    // Goes back to the file's value in both places, the input and the staged values; the field
    // stays selected.
    e.value = field->Value;
    e.values.erase(field->Tag);
    e.err.clear();
}

dicomcore::Status judgeTypedValue(const Workspace& w) {
    const singleFileEditState& e = w.singleEdit;
    const SingleFileEditField* field = e.selectedField();
    // No selection counts as valid. A selected field comes from the snapshot, so there is one to
    // dereference below.
    if (!field)
        return {};
    return w.engine->ValidateSingleFileValue(&*e.snapshot, field->Tag, e.value);
}

void stageSingleFileField(Workspace& w) {
    assertUiThread(w);
    w.singleEdit.stageValue(*w.engine);
}

void toSingleFileSaveChoice(Workspace& w) {
    assertUiThread(w);
    singleFileEditState& e = w.singleEdit;
    if (e.mode != SingleFileMode::Edit || !e.snapshot)
        return;
    // Text still in the input is staged first, so that the save includes it; if it is refused, the
    // editor stays in Edit. Without such text, at least one value must be staged already.
    if (e.unstaged()) {
        if (!e.stageValue(*w.engine))
            return;
    } else if (e.stagedCount() == 0) {
        return;
    }
    e.mode = SingleFileMode::SaveChoice;
    e.err.clear();
}

void backToSingleFileEdit(Workspace& w) {
    assertUiThread(w);
    singleFileEditState& e = w.singleEdit;
    // Not while saving, which includes the time the destination dialog is open: the pending answer
    // sets the state itself.
    if (e.mode == SingleFileMode::SaveChoice && !e.saving)
        e.mode = SingleFileMode::Edit;
}

void answerSingleFileDiscard(Workspace& w, bool discard) {
    assertUiThread(w);
    singleFileEditState& e = w.singleEdit;
    if (e.mode != SingleFileMode::Discard)
        return;
    // Declining returns to Edit with the staged values and the typed text intact, since asking
    // changed only the mode.
    if (discard)
        e.reset();
    else
        e.mode = SingleFileMode::Edit;
}

void saveSingleEdits(Workspace& w, bool overwrite) {
    assertUiThread(w);
    singleFileEditState& e = w.singleEdit;
    // `saving` is set before the destination dialog opens, so a second call during the dialog or
    // the write does nothing.
    if (e.mode != SingleFileMode::SaveChoice || e.saving || !e.snapshot || !w.saveSingleFile ||
        e.values.empty())
        return;
    SingleFileSaveRequest request;
    request.SourcePath = e.path;
    // Ties the staged values to the content they were edited from.
    request.SourceHash = e.snapshot->SourceHash;
    request.Values = e.values; // the engine reads its own copy
    request.OverwriteSource = overwrite;
    e.saving = true;
    e.err.clear();
    if (overwrite) {
        w.saveSingleFile(request, saveAnswer(w, request));
        return;
    }
    // `saving` is already set here, so each way out that starts no save has to clear it, or the
    // editor would stay locked.
    if (!w.chooseSingleDestination) {
        e.saving = false;
        e.err = "无法打开另存为窗口。";
        return;
    }
    w.chooseSingleDestination(
        e.path,
        unlessSuperseded(w, editorRequest,
                         [request](Workspace& ws, std::string chosen, Failure error) mutable {
                             singleFileEditState& edit = ws.singleEdit;
                             // A dialog that failed leads back to Edit with its message, while a
                             // cancel leaves the user at the choice of how to save.
                             if (error) {
                                 edit.saving = false;
                                 edit.err = error->message;
                                 edit.mode = SingleFileMode::Edit;
                                 return;
                             }
                             if (chosen.empty()) { // cancelled: the choice stays open
                                 edit.saving = false;
                                 return;
                             }
                             if (!ws.saveSingleFile) {
                                 edit.saving = false;
                                 return;
                             }
                             request.DestinationPath = std::move(chosen);
                             // The request is copied into both arguments. Moving it into one could
                             // empty the other, as the order in which arguments are evaluated is
                             // not fixed.
                             ws.saveSingleFile(request, saveAnswer(ws, request));
                         }));
}

void refreshAfterSingleFileSave(Workspace& w, const SingleFileSaveRequest& request) {
    assertUiThread(w);
    invalidate(w);
    // The search of the files page stays when the files page was shown already.
    if (w.page != Page::Files)
        selectPage(w, Page::Files);
    if (!request.OverwriteSource)
        return; // the new file is not part of the scan
    resetSourceTags(w);
    // The scan now describes a file whose content has changed, so it is dropped and made again
    // from the same sources, if there is a way to scan them.
    if (!w.scan || !w.inspectSources)
        return;
    // Copied out first, because the reset below destroys the list along with the scan.
    std::vector<std::string> sources = w.scan->Sources;
    w.scan.reset();
    w.tags.clear();
    // While this is set, no edit can begin and the editor cannot be closed; the answer clears it
    // first, whatever the outcome.
    w.busy = "正在更新文件信息";
    w.inspectSources(std::move(sources), [ws = &w, saved = request.SourcePath](
                                             std::optional<workspaceScan> scan,
                                             std::vector<workspaceTag> tags, Failure error) {
        assertUiThread(*ws);
        ws->busy.clear();
        // The old scan is gone by now, so after a failure there is none until the user imports
        // again.
        if (error || !scan) {
            ws->err = kRescanFailed;
            return;
        }
        ws->scan = std::move(scan);
        ws->tags = std::move(tags);
        // The sources are scanned again as by their import, which may leave entries out again.
        if (std::string left = scanWarningText(ws->scan->Warnings); !left.empty())
            ws->err = std::move(left);
        // The search text and the list positions belong to the old scan. The saved file is found
        // again by its path; if it is not there, the first file stays selected.
        ws->query.clear();
        ws->fileList = {};
        ws->fileIndex = 0;
        const auto& files = ws->scan->Files;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (files[i].Path == saved) {
                ws->fileIndex = static_cast<std::int64_t>(i);
                break;
            }
    });
}

// ---- Background operations ----------------------------------------------------------------------

void openSingleFileForEditing(
    Workspace& w, const std::string& path,
    std::function<void(std::optional<SingleFileEditSnapshot>, Failure)> answer) {
    // The task holds a plain pointer to the engine, which must therefore live until the task has
    // ended.
    callInBackground(
        w, "编辑窗口尚未就绪",
        [engine = w.engine.get(), path] { return answerOf(engine->OpenSingleFileEdit(path)); },
        std::move(answer));
}

void persistSingleFile(Workspace& w, SingleFileSaveRequest request,
                       std::function<void(std::optional<SingleFileSaveResult>, Failure)> answer) {
    // A save answers with a result, an error or both. Should a fault escape the engine all the
    // same, the answer still comes once, and a retry meets the engine's own checks of the source
    // and the destination.
    using Saved = Answered<std::optional<SingleFileSaveResult>>;
    // The request moves into the task and from there into the engine, which is why the lambda is
    // mutable and can run only once.
    callInBackground(
        w, "保存窗口尚未就绪",
        [engine = w.engine.get(), request = std::move(request)]() mutable -> Saved {
            dicomcore::SingleFileSaveAnswer saved = engine->SaveSingleFile(std::move(request));
            return {std::move(saved.result), std::move(saved.error)};
        },
        std::move(answer));
}

void bindSingleFileOperations(Workspace& w) {
    // Both callbacks keep the workspace's address, so it must not move or be destroyed while they
    // can still be called.
    w.openSingleFile = [ws = &w](const std::string& path, auto answer) {
        openSingleFileForEditing(*ws, path, std::move(answer));
    };
    w.saveSingleFile = [ws = &w](SingleFileSaveRequest request, auto answer) {
        persistSingleFile(*ws, std::move(request), std::move(answer));
    };
}

std::string proposedSingleFileDestination(const std::string& path) {
    // A "\" is a folder separator only where the system takes it for one.
#ifdef _WIN32
    constexpr const char* kFolderSeparators = "\\/";
#else
    constexpr const char* kFolderSeparators = "/";
#endif
    std::string extension;
    // The last dot starts an extension only if no separator follows it: "a.b/c" has none.
    if (const auto dot = path.rfind('.');
        dot != std::string::npos && path.find_first_of("\\/", dot) == std::string::npos)
        extension = path.substr(dot);
    const auto separator = path.find_last_of(kFolderSeparators);
    const std::size_t name = separator == std::string::npos ? 0 : separator + 1;
    // A dot in a folder name is no extension; a name that starts with its only dot has an empty
    // stem.
    if (extension.size() > path.size() - name)
        extension.clear();
    // For "/d/scan.dcm" the name starts at 3, the stem is "scan" and the extension ".dcm", which
    // gives "/d/scan-edited.dcm". "/d/scan" gives "/d/scan-edited", and "/d/.dcm" gives
    // "/d/-edited.dcm".
    const std::string stem = path.substr(name, path.size() - name - extension.size());
    return path.substr(0, name) + stem + "-edited" + extension;
}

// The pointers lead into the edit's snapshot and end with it, so the list has to be made again
// after the edit is reset or replaced.
std::vector<const SingleFileEditField*> shownSingleFileFields(const singleFileEditState& edit) {
    std::vector<const SingleFileEditField*> shown;
    if (!edit.snapshot)
        return shown;
    // The search reads the value from the file, so a staged value is not found by its new text.
    for (const SingleFileEditField& field : edit.snapshot->Fields)
        if (matches(edit.query, {field.Tag, field.Keyword, field.VR, field.Value}))
            shown.push_back(&field);
    return shown;
}

} // namespace tagwright
