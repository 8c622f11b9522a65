// The workspace: the whole state of the application window, the job runner that runs one slow
// operation at a time on a background task, the batch road (preview, batch write, results), the
// resets that keep derived views consistent, the queue of files opened with the application and
// the update check.
//
// Every field is written on the UI thread only, without locks. Background tasks read only the
// engine and the window, both fixed before any task starts, and what was captured when they were
// started; they hand their outcome back by posting a function to the UI thread.
#pragma once

#include "bitmap.hpp"
#include "dicomcore/engine.hpp"
#include "dicomcore/records.hpp"
#include "main_window.hpp"
#include "ui_components.hpp"
#include "workspace_records.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tagwright {

namespace platform {
class UiQueue;
class TaskGroup;
class UpdateClient;
class FileDialogs;
} // namespace platform

// ---- The UI toolkit's list and scroll states, kept in the workspace as plain values ----------

struct listState {
    float scrollY = 0;
    std::vector<float> rowHeights;
    std::int64_t selected = -1;
    std::string selectedKey; // the key of the selected row, as the list's key function answers it

    bool operator==(const listState&) const = default;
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
};

// The single-file editor; empty `mode` means closed. Its rules are in single_file_ui.cpp.
struct singleFileEditState {
    std::string mode;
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

    bool active() const { return !mode.empty(); }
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
    platform::FileDialogs* dialogs = nullptr; // the open and save dialogs of the main window
};

// ---- The workspace ---------------------------------------------------------------------------

struct Workspace {
    platform::MainWindow* win = nullptr; // none until SetWindow; fixed afterwards
    std::unique_ptr<dicomcore::Engine> engine;
    std::int64_t page = 0; // 0 files, 1 rules, 2 change preview, 3 result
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

// A new workspace with its one engine, idle on page 0 with no scan; the calling thread becomes
// the thread that owns its fields.
std::unique_ptr<Workspace> NewWorkspace(WorkspaceHost host);

// Debug builds stop when a workspace field is about to be written off the UI thread.
void assertUiThread(const Workspace& w);

// ---- The job runner and the batch road -------------------------------------------------------

// Runs `job` on a background task under the busy label `label`, unless a job runs already or
// there is no window yet. One function is posted back: it empties `busy`, then shows the error
// in the strip, or runs the continuation.
void start(Workspace& w, std::string label, Job job);

// The request that a preview and the following batch write send.
dicomcore::JobRequest job(const Workspace& w);

void runPreview(Workspace& w);
void runExecute(Workspace& w);
void clearResults(Workspace& w);
void invalidate(Workspace& w);
void resetOutputTags(Workspace& w);
void resetSourceTags(Workspace& w);
void selectPage(Workspace& w, std::int64_t n);

std::int64_t activeRules(const Workspace& w);
bool canImportSources(const Workspace& w);
bool canPreview(const Workspace& w);
bool canExecute(const Workspace& w);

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

// ---- Names and tags --------------------------------------------------------------------------

std::string title(const Workspace& w);
// The last element of a path, trailing separators aside: "/data/study/" gives "study".
std::string baseName(std::string_view path);
// The tag text without "(", ")", "," and blanks, upper-cased: (0010,0010) gives 00100010.
std::string tagIdentity(const std::string& tag);
// The first row of the scan's tag statistics for the tag; none when no row matches.
const workspaceTag* tagByID(const Workspace& w, const std::string& tag);

// ---- Files opened with the application, the window, the update check --------------------------

void openAssociatedFile(Workspace& w, std::string path);
void drainAssociatedFiles(Workspace& w);
void SetWindow(Workspace& w, platform::MainWindow* win);
void checkForUpdate(Workspace& w);

// ---- The rules page and the rule editor ------------------------------------------------------

// One rule action: the code a rule stores, the label the editor shows (and keeps in its draft)
// and the line that describes it under the action select.
struct ruleAction {
    const char* code;
    const char* label;
    const char* description;
};
// The eight actions in the order of the action select.
extern const std::array<ruleAction, 8> ruleActions;

// One choice of "文件中缺少这个 Tag 时": its label and the code that saving stores.
struct missingBehaviorChoice {
    const char* label;
    const char* code;
};
// The three choices; the first is the default.
extern const std::array<missingBehaviorChoice, 3> missingBehaviorChoices;

// The text that names a tag row in the tag lists of the editor: "%s · %s  (%s)" over its Name,
// Keyword and Tag. It is the only link between the draft and the rows.
std::string tagChoice(const workspaceTag& row);
// The label of an action code; the code itself when no action has it.
std::string actionName(const std::string& code);
// "不存在" for an absent value, "空值" for an empty one, else the value.
std::string valueText(const std::optional<std::string>& value);

// Fills the draft from the rule at `position` of the rules, or afresh for -1, and opens the
// editor.
void openRule(Workspace& w, std::int64_t position);
// Turns the draft into a rule, lets the engine's Validate judge it, and inserts or replaces it.
void saveRule(Workspace& w);
// Takes the rule at `position` out of the list; the rules after it move up.
void deleteRule(Workspace& w, std::size_t position);

// What one row of the rule list shows, line by line.
struct ruleRowTexts {
    std::string number;  // "01"
    std::string title;   // the tag's name, or the rule's keyword when the tag is not in the scan
    std::string tag;     // the target tag as the rule stores it
    std::string sample;  // the tag's sample value, or "不存在"
    std::string outcome; // the new value of "set", else the action's label
    std::string summary; // the action's label and the keyword
};
ruleRowTexts ruleRow(const Workspace& w, std::size_t position);

// Page 1, and the editor dialog (drawn every frame; nothing while it is closed).
void rulesPage(Workspace& w);
void ruleDialog(Workspace& w);

// A panel that takes the rest of its parent and centres an icon, a title and a text: the empty
// state of the rules, preview, result and output-tag pages.
void emptyPanel(const Icon& icon, std::string_view title, std::string_view text);

// ---- The change preview and result pages -----------------------------------------------------

// The label and colour of a change's status in the change table.
struct statusLabel {
    std::string text;
    ImVec4 colour;
};
statusLabel changeStatusLabel(const std::string& status);
// The positions of the changes that the search text finds, in order.
std::vector<std::size_t> matchingChanges(const workspacePreview& preview, const std::string& query);

// The headline of a batch result and its colour.
statusLabel resultHeadline(const workspaceResult& result);
// "%d 个成功 · %d 个跳过 · %d 个失败".
std::string resultCounts(const workspaceResult& result);
// The five facts of a batch result, label and value, in order.
std::vector<std::pair<std::string, std::string>> resultFacts(const workspaceResult& result);

// Pages 2 and 3.
void previewPage(Workspace& w);
void resultPage(Workspace& w);

// ---- The window chrome -----------------------------------------------------------------------

// One page of the workspace: its name, its icon and what draws its body.
struct workspacePage {
    const char* name;
    const Icon* icon;
    void (*body)(Workspace&);
};
// The four pages in order; the index is the value of `page`.
extern const std::array<workspacePage, 4> workspacePages;

// The window's content, rebuilt from the workspace on every frame: the chrome around the page,
// the page, the dialogs above everything, and the whole window as the drop target for DICOM
// files and folders.
void View(Workspace& w);
// The parts of the chrome; View calls them.
void sidebar(Workspace& w);
void topbar(Workspace& w);
void tabs(Workspace& w);
void welcome(Workspace& w);
void bottomBar(Workspace& w);

// The room the window's own buttons take at the left and the right edge of its hidden title bar,
// as the window reports it; none before there is a window.
struct TitleBarInsets {
    float left = 0;
    float right = 0;
};
TitleBarInsets titleBarInsets(const Workspace& w);

// The top bar's inner margins: clear of the window's own buttons on a hidden title bar.
struct sideMargins {
    float left;
    float right;
};
sideMargins topbarMargins(const Workspace& w);

// ---- The files page and the file inspector ---------------------------------------------------

// The positions of the scan's files that the search text finds, in scan order.
std::vector<std::size_t> matchingFiles(const workspaceScan& scan, const std::string& query);
// What the file table's status column says of a file.
statusLabel fileStatusLabel(const workspaceFile& file);
// The height of the inspector's first-frame image in a window whose content is `height` high.
float inspectorImageHeight(float height);

// Page 0, and the side panel of its selected file.
void filesPage(Workspace& w);
void fileInspector(Workspace& w, workspaceFile file);

// ---- Demonstration mode ----------------------------------------------------------------------

// Fills the workspace with twelve invented CT files and one rule, or loads them afresh; nothing
// is read or written while the mode is on, and the next import ends it.
void LoadDemo(Workspace& w);
// The change preview of the demonstration data, computed on the spot in place of the engine's.
workspacePreview demoPreview(const Workspace& w);

// ---- The single-file editor (single_file_ui.hpp has the rest) --------------------------------

// The button "修改此文件" that opens the editor for `path`; nothing in demonstration mode.
void singleFileEditButton(Workspace& w, const std::string& path);
// The editor's modal dialog; the root view calls it on every frame (nothing while it is closed).
void singleFileDialog(Workspace& w);

// ---- Import of sources and the output folder (import_ui.cpp, output_preferences.cpp) ---------

// Asks for DICOM files, or for folders when `folder` is set, in the open dialog (a job under the
// busy label "选择要导入的文件") and imports what was chosen; refused unless the workspace is free.
void importSources(Workspace& w, bool folder);
// Imports `paths` as they come from the dialog, a drop (the window system's list, unfiltered) or
// the open-file queue: empty and repeated entries are dropped, everything derived from the last
// scan is reset, and the scan runs under the busy label "正在扫描 DICOM 文件"; its answer becomes
// the scan or the strip's message. Refused unless the workspace is free.
void importPaths(Workspace& w, std::vector<std::string> paths);
// The bottom bar's output-folder job: chooses a folder in the folder dialog, remembers it in the
// preferences file and makes it the output folder (the preview is dropped when it changed).
void chooseOutput(Workspace& w);
// Restores the remembered output folder; `main` calls it once, before the window exists.
void restoreOutputDirectory(Workspace& w);

} // namespace tagwright
