// The workspace's state: everything the application window shows, as plain values written on
// the UI thread only, and the rules every operation on it keeps: the thread check, the job
// runner that runs one slow operation at a time, the background call of the per-request
// readers, the answers that a newer request overtakes, the resets that keep derived views
// consistent, and the predicates that guard import, preview and batch write. How a workspace is
// made and the batch road are in workspace.hpp; each page and reader has its own file.
//
// Every field is written on the UI thread only, without locks. Background tasks read only the
// engine and the window, both fixed before any task starts, and what was captured when they were
// started; they hand their outcome back by posting a function to the UI thread.
#pragma once

#include "bitmap.hpp"
#include "core/strings.hpp"
#include "core/workspace_records.hpp"
#include "dicomcore/engine.hpp"
#include "dicomcore/records.hpp"
#include "main_window.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tagwright {

namespace platform {
class UiQueue;
class TaskGroup;
class UpdateClient;
class DialogRequests;
} // namespace platform

// ---- The UI toolkit's list and scroll states, kept in the workspace as plain values ----------

// The rows a searched list shows, as positions in the records it lists, with what they were
// found for: the records (where they lie and how many they are) and the search text. A list
// searches its records again only when one of these changed, not on every frame; a list state
// emptied by a new load has found nothing yet. A list searched by its rows' texts keeps them in
// `texts`, made once when its records are new, so that a new search text only looks through them.
struct foundRows {
    const void* records = nullptr;
    std::size_t count = 0;
    std::string query;
    std::vector<std::size_t> positions;
    bool found = false;
    SearchTexts texts;

    bool operator==(const foundRows&) const = default;

    // Keeps the rows when they were found for these records and this text; else `find()`
    // answers them anew, after `renew()` when the records are new (or nothing was found yet).
    // Answers whether it found them anew.
    template <class Record, class Renew, class Find>
    bool refresh(const std::vector<Record>& list, std::string_view text, Renew&& renew,
                 Find&& find) {
        const bool same = found && records == list.data() && count == list.size();
        if (same && query == text)
            return false;
        if (!same)
            renew();
        positions = find();
        records = list.data();
        count = list.size();
        query = text;
        found = true;
        return true;
    }
    template <class Record, class Find>
    bool refresh(const std::vector<Record>& list, std::string_view text, Find&& find) {
        return refresh(
            list, text, [] {}, std::forward<Find>(find));
    }
    // For a list searched by its rows' texts: `describe(texts)` adds a row per record, in order,
    // when the records are new; the rows found are those whose texts hold the search text.
    template <class Record, class Describe>
    bool search(const std::vector<Record>& list, std::string_view text, Describe&& describe) {
        return refresh(
            list, text,
            [&] {
                texts = {};
                describe(texts);
            },
            [&] { return texts.find(searchQuery(text)); });
    }
};

struct listState {
    float scrollY = 0;
    std::vector<float> rowHeights;
    std::int64_t selected = -1;
    std::string selectedKey; // the key of the selected row, as the list's key function answers it
    foundRows rows;          // what the list's search found

    bool operator==(const listState&) const = default;

    // The rows of `records` that `find()` answers for the search text `query`, as positions,
    // searched again only when the records or the text changed. Rows that replace others start
    // at the list's top and are measured anew.
    template <class Record, class Find>
    const std::vector<std::size_t>& findRows(const std::vector<Record>& records,
                                             std::string_view query, Find&& find) {
        return found(rows.refresh(records, query, std::forward<Find>(find)));
    }
    // As `findRows`, with `renew()` first when the records are new.
    template <class Record, class Renew, class Find>
    const std::vector<std::size_t>& findRows(const std::vector<Record>& records,
                                             std::string_view query, Renew&& renew, Find&& find) {
        return found(
            rows.refresh(records, query, std::forward<Renew>(renew), std::forward<Find>(find)));
    }
    // As `findRows`, for a list searched by its rows' texts (`foundRows::search`).
    template <class Record, class Describe>
    const std::vector<std::size_t>& searchRows(const std::vector<Record>& records,
                                               std::string_view query, Describe&& describe) {
        return found(rows.search(records, query, std::forward<Describe>(describe)));
    }

    // For a short list that searches its rows on every frame (a file's tags): a search text
    // other than the one it was drawn with last puts it at its top, its rows measured anew.
    void followSearch(std::string_view query) {
        if (rows.query == query)
            return;
        rows.query = query;
        scrollY = 0;
        rowHeights.clear();
    }

private:
    const std::vector<std::size_t>& found(bool anew) {
        if (anew) {
            scrollY = 0;
            rowHeights.clear();
        }
        return rows.positions;
    }
};

struct scrollState {
    float scrollY = 0;

    bool operator==(const scrollState&) const = default;
};

// A first-frame image made ready for the UI toolkit.
using Bitmap = platform::Bitmap;

// ---- State records of the pages and dialogs ---------------------------------------------------

// The rule editor's draft.
struct ruleDraft {
    std::int64_t index = -1;
    std::string tag;
    std::string action;
    std::string source;
    std::string value;
    std::string search;
    std::string replacement;
    std::string missing;
};

// The full-value dialog.
struct fullTagState {
    bool open = false;
    bool copied = false;
    std::string fileName;
    dicomcore::TagValue row;
};

// The tag list of the selected source file.
struct sourceTagState {
    std::string key;
    std::uint64_t request = 0;
    bool loading = false;
    std::string err;
    std::optional<dicomcore::TagPreview> preview;
};

// A first-frame image view.
struct imagePreviewState {
    std::shared_ptr<const Bitmap> bitmap;
    bool loading = false;
    std::string err;
};

// The output-file tag view of the result page.
struct outputTagState {
    bool visible = false;
    bool loading = false;
    std::string choice;
    std::string path;
    std::string query;
    std::string err;
    std::uint64_t request = 0;
    std::optional<dicomcore::TagPreview> preview;
    listState list;
    imagePreviewState image;
    // The chooser: its labels, made once for the result's output files, and the list it opens,
    // searched by the text typed into it.
    foundRows files;
    std::vector<std::string> choices;
    listState choiceList;
    // The file's rows as a search sees them beside their texts in `list`: each row's tag written
    // without brackets, commas and blanks, made with those texts.
    SearchTexts tagIdentities;
    // Each of the file's rows laid out once at the table's column widths: its height, whatever a
    // search finds, so that the table only adds up those of the rows found.
    std::vector<float> rowHeights;
    std::string rowHeightsKey; // the rows, column widths and fonts they were laid out for
};

// Where the single-file editor stands: closed, editing, asking whether to throw changes away,
// offering the choice between saving over the file and saving a new file, or saved.
enum class SingleFileMode { Closed, Edit, Discard, SaveChoice, Saved };

// The single-file editor. How it moves between its modes is in core/single_file_edit.cpp.
struct singleFileEditState {
    SingleFileMode mode = SingleFileMode::Closed;
    std::string path;
    std::string query;
    std::string selected;
    std::string value;
    std::string err;
    bool loading = false;
    bool saving = false;
    bool verified = false;
    std::uint64_t request = 0;
    std::optional<dicomcore::SingleFileEditSnapshot> snapshot;
    std::map<std::string, std::string> values;
    listState list;
    std::optional<dicomcore::SingleFileSaveResult> saved;

    bool active() const { return mode != SingleFileMode::Closed; }
    // The snapshot's first field whose Tag is `selected`; none without a snapshot or a match.
    const dicomcore::SingleFileEditField* selectedField() const;
    // The typed value differs from the selected field's staged value, or from its value as
    // opened when it is not staged: a change the user has not staged yet.
    bool unstaged() const;
    std::size_t stagedCount() const { return values.size(); }
    // Stages the typed value of the selected field once the engine accepts it (a value equal to
    // the field's own unstages it); answers whether it was accepted.
    bool stageValue(const dicomcore::Engine& engine);
    // Everything empty, the request number advanced.
    void reset();
};

// ---- Injected operations ---------------------------------------------------------------------
// Each does its work on a background task and calls its callback exactly once, on the UI thread;
// without a window, at once on the caller's thread with an error saying the window is not ready.
// An operation that is none disables the feature that uses it: every caller tests it first.

using Failure = std::optional<dicomcore::Error>;

using outputInspector =
    std::function<void(const std::string& path,
                       std::function<void(std::optional<dicomcore::TagPreview>, Failure)> answer)>;
using imageInspector = std::function<void(
    const std::string& path, std::function<void(std::shared_ptr<const Bitmap>, Failure)> answer)>;
using sourceInspector = std::function<void(
    std::vector<std::string> paths,
    std::function<void(std::optional<workspaceScan>, std::vector<workspaceTag>, Failure)> answer)>;
using singleFileOpener = std::function<void(
    const std::string& path,
    std::function<void(std::optional<dicomcore::SingleFileEditSnapshot>, Failure)> answer)>;
using singleFileSaver = std::function<void(
    dicomcore::SingleFileSaveRequest request,
    std::function<void(std::optional<dicomcore::SingleFileSaveResult>, Failure)> answer)>;
using singleFileDestinationPicker = std::function<void(
    const std::string& suggested, std::function<void(std::string chosen, Failure)> answer)>;

// ---- Jobs ------------------------------------------------------------------------------------

struct Workspace;

// Runs on the UI thread with the workspace.
using Continuation = std::function<void(Workspace&)>;

// What a job answers: a continuation (or none) and an error (or none).
struct JobOutcome {
    Continuation next;
    Failure error;
};

// Runs on a background task; touches only what it captured (the engine, the window) and
// writes no workspace field.
using Job = std::function<JobOutcome()>;

// The platform services the workspace runs on; fixed when it is made, not workspace state.
struct WorkspaceHost {
    platform::UiQueue* ui = nullptr;      // posts to the UI thread
    platform::TaskGroup* tasks = nullptr; // background tasks, joined at shutdown
    platform::UpdateClient* updates = nullptr;
    // The update client's own interactive check, which shows its own window.
    std::function<void()> interactiveUpdateCheck;
    platform::DialogRequests* dialogs = nullptr; // the open and save dialogs of the main window
};

// ---- The workspace ---------------------------------------------------------------------------

// The four pages of the batch workspace, in the order of its tabs.
enum class Page { Files, Rules, ChangePreview, Result };
inline constexpr std::size_t kPageCount = 4;

struct Workspace {
    platform::MainWindow* win = nullptr; // none until SetWindow; fixed afterwards
    std::unique_ptr<dicomcore::Engine> engine;
    Page page = Page::Files; // changed by showPage only
    bool collapsed = false;
    std::optional<workspaceScan> scan;
    std::vector<workspaceTag> tags;
    std::vector<dicomcore::Rule> rules;
    std::optional<workspacePreview> preview;
    std::optional<workspaceResult> result;
    std::string output;
    std::string busy;
    std::string err;
    std::string query;
    std::string tagQuery;
    std::string outputBeforeDemo;
    bool demo = false;
    std::int64_t fileIndex = -1;
    listState fileList;
    listState previewList;
    listState tagsList;
    listState rulesList;
    bool ruleOpen = false;
    ruleDraft draft;
    std::string ruleError;
    bool releaseNotesOpen = false;
    scrollState releaseNotesScroll;
    bool updateAvailable = false;
    std::string updateVersion;
    bool updateChecking = false;
    fullTagState fullTag;
    sourceTagState sourceTags;
    outputInspector inspectSource;
    std::function<void(const std::string& text)> copyText;
    std::string sourceImageKey;
    std::uint64_t sourceImageRequest = 0;
    imagePreviewState sourceImage;
    imageInspector inspectImage;
    outputTagState outputTags;
    outputInspector inspectOutput;
    // Answers the file manager's error text, or none.
    std::function<std::optional<std::string>(const std::string& path)> openOutputPath;
    sourceInspector inspectSources;
    singleFileEditState singleEdit;
    singleFileOpener openSingleFile;
    singleFileSaver saveSingleFile;
    singleFileDestinationPicker chooseSingleDestination;
    bool singleViewer = false;
    bool singleViewerAllTags = false;
    bool pendingSingleViewer = false;
    std::string singleViewerPath;
    bool singleImageOpen = false;
    bool associatedReady = false;
    std::deque<std::string> associatedFiles;

    // Not workspace state: the services it runs on, and the thread that owns every field above.
    WorkspaceHost host;
    std::thread::id uiThread;
};

// Debug builds stop when a workspace field is about to be written off the UI thread.
void assertUiThread(const Workspace& w);

// ---- The job runner and the background call -------------------------------------------------

// What a background task answers when its work throws: the engine answers its failures as
// values, so anything thrown beyond it must still end in one answer.
inline constexpr const char* kBackgroundFault = "后台任务意外中止";

// Runs `call` on a background task of its own and posts the function it answers to the UI thread.
// The task holds `call` and the queue, nothing of the workspace.
void postFromBackground(Workspace& w, std::function<std::function<void()>()> call);

// Runs `work` on a background task of its own and hands its answer to `deliver` on the UI thread.
// The answer is a record of a value and an error, `{value, error}` (a `JobOutcome`, an
// `Answered`); when `work` throws, the answer holds an empty value and kBackgroundFault.
template <class Work, class Deliver>
void runInBackground(Workspace& w, Work work, Deliver deliver) {
    using Answer = std::invoke_result_t<Work&>;
    postFromBackground(
        w,
        [work = std::move(work), deliver = std::move(deliver)]() mutable -> std::function<void()> {
            Answer answer;
            try {
                answer = work();
            } catch (...) {
                answer = Answer{{}, dicomcore::Error{kBackgroundFault}};
            }
            return [deliver = std::move(deliver), answer = std::move(answer)]() mutable {
                deliver(std::move(answer));
            };
        });
}

// Runs `job` on a background task under the busy label `label`, unless a job runs already or
// there is no window yet. One function is posted back: it empties `busy`, then shows the error
// in the strip, or runs the continuation.
void start(Workspace& w, std::string label, Job job);

// What a per-request reader answers: its value (empty when there is none) and its error (or
// none); a save can answer both.
template <class Value> struct Answered {
    Value value{};
    Failure error;
};

// Whether the per-request readers can run: there is a window, and tasks and a queue to run on.
bool readyForBackgroundCalls(const Workspace& w);

// An engine's answer as a per-request reader answers it: its value, or no value and its error.
template <class T> Answered<std::optional<T>> answerOf(dicomcore::Result<T> result) {
    if (!result)
        return {std::nullopt, result.error()};
    return {std::move(*result), std::nullopt};
}

// The per-request readers' background call (tag lists, first frames, the scan of sources, the
// single-file open, save and destination). `work` answers an `Answered` record and reads only what
// it captured (the engine, the dialogs, its request); `answer` is called with its value and its
// error, exactly once: without a window at once, on the caller's thread, with an empty value and
// `notReady`; else on the UI thread, as `runInBackground` delivers.
template <class Work, class Answer>
void callInBackground(Workspace& w, const char* notReady, Work work, Answer answer) {
    using Result = std::invoke_result_t<Work&>;
    if (!readyForBackgroundCalls(w)) {
        answer(decltype(Result::value){}, Failure{dicomcore::Error{notReady}});
        return;
    }
    runInBackground(w, std::move(work), [answer = std::move(answer)](Result result) mutable {
        answer(std::move(result.value), std::move(result.error));
    });
}

// The answer callback of a load that a newer load or a reset may overtake (source tags, output
// tags, first-frame images, single-file answers). `current` reads the view's request number,
// and its key where it has one, as a comparable value; it is read once now, after the load has
// advanced its number, and again when the answer arrives on the UI thread. `apply` runs only
// when nothing changed in between; otherwise the answer is dropped without a message.
template <class Current, class Apply>
auto unlessSuperseded(Workspace& w, Current current, Apply apply) {
    return [&w, started = current(w), current, apply](auto&&... answer) mutable {
        assertUiThread(w);
        if (current(w) != started)
            return;
        apply(w, std::forward<decltype(answer)>(answer)...);
    };
}

// ---- Resets and predicates ------------------------------------------------------------------

// Drops the change preview with its table state, the result, the output tag view and the
// engine's approval.
void invalidate(Workspace& w);
// Empties a view of loads that can be overtaken; its request number moves on.
void resetOutputTags(Workspace& w);
void resetSourceTags(Workspace& w);
// Shows `page`: the one function that changes the page. What else a change empties is each
// caller's own.
void showPage(Workspace& w, Page page);
// Shows `page` with an empty search, as the tabs and the navigation do.
void selectPage(Workspace& w, Page page);

std::int64_t activeRules(const Workspace& w);
bool canImportSources(const Workspace& w);
bool canPreview(const Workspace& w);
bool canExecute(const Workspace& w);

// ---- Names, tags and the window -------------------------------------------------------------

std::string title(const Workspace& w);
// The tag text without "(", ")", "," and blanks, upper-cased: (0010,0010) gives 00100010.
std::string tagIdentity(const std::string& tag);
// The first row of the scan's tag statistics for the tag; none when no row matches.
const workspaceTag* tagByID(const Workspace& w, const std::string& tag);

// The room the window's own buttons take at the left and the right edge of its hidden title bar,
// as the window reports it; none before there is a window.
struct TitleBarInsets {
    float left = 0;
    float right = 0;
};
TitleBarInsets titleBarInsets(const Workspace& w);

} // namespace tagwright
