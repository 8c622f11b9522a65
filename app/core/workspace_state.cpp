/*
 * Holds the rules that the workspace's operations share: fields are to be changed on the UI
 * thread, one labelled job runs at a time, and outdated previews, results and tag answers are
 * dropped together. start() sets busy, runs the job in the background and, back on the UI thread,
 * clears busy before it stores the error or calls the continuation. The predicates read these same
 * fields to decide whether an operation may begin. The staging of values in the single-file editor
 * is here as well.
 */
#include "core/workspace_state.hpp"

#include "background.hpp"
#include "core/strings.hpp"
#include "ui_queue.hpp"

#include <cassert>

namespace tagwright {

void assertUiThread([[maybe_unused]] const Workspace& w) {
    // With NDEBUG the assert disappears and w is unused, hence the attribute above.
    assert(std::this_thread::get_id() == w.uiThread && "workspace state written off the UI thread");
}

// ---- The job runner and the background call -------------------------------------------------

void postFromBackground(Workspace& w, std::function<std::function<void()>()> call) {
    // call() runs on the task, and only the function it returns is posted to the UI queue. Both
    // host pointers must be set, which readyForBackgroundCalls() tests.
    w.host.tasks->start([ui = w.host.ui, call = std::move(call)] { ui->post(call()); });
}

void start(Workspace& w, std::string label, Job job) {
    assertUiThread(w);
    // A job that comes while another runs is dropped, not queued. The label doubles as the lock,
    // so it must not be empty.
    if (!w.busy.empty() || !w.win)
        return;
    w.busy = std::move(label);
    w.err.clear();
    runInBackground(w, std::move(job), [target = &w](JobOutcome outcome) {
        Workspace& ws = *target;
        assertUiThread(ws);
        // Cleared before the continuation runs, so that the continuation can start a job of its
        // own.
        ws.busy.clear();
        if (outcome.error) {
            ws.err = outcome.error->message;
            return;
        }
        if (outcome.next)
            outcome.next(ws);
    });
}

bool readyForBackgroundCalls(const Workspace& w) {
    return w.win && w.host.tasks && w.host.ui;
}

// ---- Resets and predicates ------------------------------------------------------------------

void invalidate(Workspace& w) {
    assertUiThread(w);
    w.preview.reset();
    w.previewList = {};
    w.result.reset();
    resetOutputTags(w);
    // The engine keeps its own approval of the preview, which has to go together with the copy
    // held here.
    w.engine->InvalidatePreview();
}

void resetOutputTags(Workspace& w) {
    assertUiThread(w);
    // The number outlives the reset: 4 becomes 5 while the rest returns to its defaults, so an
    // answer requested under 4 can be told from a current one.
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
    // The image has a request number of its own, outside sourceTags, and it must advance too.
    ++w.sourceImageRequest;
    w.sourceImage = {};
}

void showPage(Workspace& w, Page page) {
    assertUiThread(w);
    w.page = page;
}

void selectPage(Workspace& w, Page page) {
    showPage(w, page);
    // showPage() alone would keep the search text of the page being left.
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
    // One failed file blocks the whole batch, however many changes the others have. Demonstration
    // data is never written.
    return !w.demo && w.preview && w.preview->FailedFiles == 0 && w.preview->ChangeCount > 0 &&
           w.busy.empty() && !w.singleEdit.active();
}

// ---- Names, tags and the window -------------------------------------------------------------

std::string title(const Workspace& w) {
    if (w.demo)
        return "CT 胸部序列";
    if (w.scan && !w.scan->Sources.empty())
        return baseName(w.scan->Sources.front());
    return "DICOM 工作台";
}

// Brings spellings of a tag to one form for comparison: "(7fe0, 0010)" and "7FE00010" both give
// "7FE00010".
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

// The result points into w.tags and is valid only until that list changes.
const workspaceTag* tagByID(const Workspace& w, const std::string& tag) {
    const std::string wanted = tagIdentity(tag);
    for (const auto& row : w.tags)
        if (tagIdentity(row.Tag) == wanted)
            return &row;
    return nullptr;
}

TitleBarInsets titleBarInsets(const Workspace& w) {
    if (!w.win)
        return {};
    const platform::MainWindow::Insets insets = w.win->titleBarInsets();
    return {insets.left, insets.right};
}

// ---- The single-file editor's state --------------------------------------------------------

const dicomcore::SingleFileEditField* singleFileEditState::selectedField() const {
    if (!snapshot)
        return nullptr;
    for (const dicomcore::SingleFileEditField& field : snapshot->Fields)
        if (field.Tag == selected)
            return &field;
    return nullptr;
}

bool singleFileEditState::unstaged() const {
    const dicomcore::SingleFileEditField* field = selectedField();
    if (!field)
        return false;
    const auto staged = values.find(field->Tag);
    // Compares with the staged value if there is one, else with the file's. With A in the file and
    // B staged, typing A counts as unstaged and B does not.
    return value != (staged != values.end() ? staged->second : field->Value);
}

bool singleFileEditState::stageValue(const dicomcore::Engine& engine) {
    const dicomcore::SingleFileEditField* field = selectedField();
    if (!field || !field->Editable)
        return false;
    // The snapshot is present here, since selectedField() found a field in it. A refused value
    // leaves the earlier staged one in place.
    if (auto valid = engine.ValidateSingleFileValue(&*snapshot, field->Tag, value); !valid) {
        err = valid.error().message;
        return false;
    }
    err.clear();
    // Going back to the file's own value removes the entry, so a value staged here is one that
    // differs from the file.
    if (value == field->Value)
        values.erase(field->Tag);
    else
        values[field->Tag] = value;
    return true;
}

void singleFileEditState::reset() {
    // Starting from a fresh state also resets fields added later; only the request number is
    // carried on, one higher.
    singleFileEditState fresh;
    fresh.request = request + 1;
    *this = std::move(fresh);
}

} // namespace tagwright
