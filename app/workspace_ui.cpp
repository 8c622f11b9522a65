/*
 * Holds the operations that change a Workspace and draws its whole window from that same state,
 * frame by frame, on the UI thread. A preview or a batch write goes through start, which marks the
 * workspace busy and runs the engine on a background task; the decoded answer is posted back to
 * the UI queue, stored in the workspace and shown by switching the page. Changes to the rules go
 * through invalidate, which drops the preview, the result and the engine's approval together, so a
 * write needs a fresh preview first. View draws bars, page body and dialogs in a fixed order, and
 * the drawing functions call the same operations when a control is clicked. Demonstration mode
 * fills the same fields with synthetic data and computes its preview without a job. SetWindow has
 * to supply a window before start accepts a job.
 */
#include "workspace_ui.hpp"

#include "background.hpp"
#include "file_drop.hpp"
#include "file_manager.hpp"
#include "icons.hpp"
#include "image_preview_ui.hpp"
#include "import_ui.hpp"
#include "output_preview_ui.hpp"
#include "redraw.hpp"
#include "release_notes_ui.hpp"
#include "shell.hpp"
#include "single_file_destination.hpp"
#include "single_file_ui.hpp"
#include "single_file_viewer_ui.hpp"
#include "source_preview_ui.hpp"
#include "ui_queue.hpp"
#include "update_client.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <imgui.h>
#include <imgui_internal.h>
#include <utility>

namespace tagwright {

namespace {

// Passed to the check that checkForUpdate runs off the UI thread. Until that check returns and its
// answer is posted, updateChecking keeps a second one from starting.
constexpr auto kUpdateCheckLimit = std::chrono::seconds(8);

// Runs `job` on its own background task and posts its outcome back. The task sees nothing of
// the workspace but the address it hands back to the UI thread.
void runInBackground(Workspace& w, Job job) {
    // Read here, on the UI thread, so the task holds its own copy of the pointer and need not look
    // into w.host from another thread.
    platform::UiQueue* ui = w.host.ui;
    // The task and the closure it posts both keep the raw address of the workspace, so the
    // workspace must stay alive and in place until that closure has run.
    w.host.tasks->start([ui, target = &w, job = std::move(job)] {
        JobOutcome outcome;
        try {
            outcome = job();
        } catch (...) {
            // The engine answers its failures as values; anything thrown beyond it must still
            // leave the workspace idle rather than end the process with a job half-reported.
            outcome = {{}, dicomcore::Error{"后台任务意外中止"}};
        }
        // Results are applied from the UI queue rather than from the task. That is why the
        // workspace needs no lock: its fields are written on one thread.
        ui->post([target, outcome = std::move(outcome)] {
            Workspace& ws = *target;
            assertUiThread(ws);
            // Cleared before the outcome is looked at, so a failed job frees the workspace just as
            // a successful one does and the disabled buttons answer again.
            ws.busy.clear();
            // An error wins over next: nothing of the job is applied and the message goes to the
            // strip that View draws under the tabs.
            if (outcome.error) {
                ws.err = outcome.error->message;
                return;
            }
            // An outcome may carry neither an error nor a next step; the job then ends with the
            // workspace merely idle again.
            if (outcome.next)
                outcome.next(ws);
        });
    });
}

} // namespace

// Builds a workspace on the heap, because background tasks keep its address and that address
// survives moving the returned pointer. The calling thread becomes the UI thread for good, so call
// this on the thread that will later run View. The window comes later, through SetWindow.
std::unique_ptr<Workspace> NewWorkspace(WorkspaceHost host) {
    auto w = std::make_unique<Workspace>();
    w->engine = dicomcore::New();
    // -1 stands for no selected row. 0 would select the first file and open the inspector as soon
    // as a scan is there.
    w->fileIndex = -1;
    w->host = host;
    // assertUiThread compares against this value, so it has to be set before an operation that
    // checks its thread is called.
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

// Works through assert, so it costs nothing and checks nothing in builds with NDEBUG; the
// parameter is then unused, hence the attribute.
void assertUiThread([[maybe_unused]] const Workspace& w) {
    assert(std::this_thread::get_id() == w.uiThread && "workspace state written off the UI thread");
}

// Starts the one job the workspace can run at a time. A call while another job runs, or before
// there is a window, is dropped and not queued, so callers must not count on their job having
// begun.
void start(Workspace& w, std::string label, Job job) {
    assertUiThread(w);
    if (!w.busy.empty() || !w.win)
        return;
    // busy is both the lock and the text shown in the bottom bar. It is set before the task
    // starts, so a second call is refused at once. The label must not be empty, since an empty
    // busy means idle.
    w.busy = std::move(label);
    w.err.clear();
    runInBackground(w, std::move(job));
}

// Copies the sources, rules and output folder into a request of its own. The background job works
// on that snapshot, so the user's later edits cannot change a run under way. Without a scan the ID
// and the sources keep their defaults.
dicomcore::JobRequest job(const Workspace& w) {
    dicomcore::JobRequest request;
    if (w.scan) {
        request.ScanID = w.scan->ScanID;
        request.Sources = w.scan->Sources;
    }
    request.Rules = w.rules;
    request.OutputDir = w.output;
    request.PreserveStructure = true;
    // The result page tells the user that files of the same name are not overwritten. A different
    // strategy here would have to be matched by that text.
    request.ConflictStrategy = "error";
    return request;
}

// Validates the current rules without writing. The engine's answer is decoded on the background
// task as well, so the UI thread is left with no more than moving the finished model into place
// and turning the page.
void runPreview(Workspace& w) {
    assertUiThread(w);
    if (!canPreview(w))
        return;
    // The old preview goes before the new one is asked for. If the engine then fails, no preview
    // is left, and canExecute cannot pass on the strength of an outdated one.
    invalidate(w);
    if (w.demo) {
        // The synthetic files are few and in memory, so this runs at once on the UI thread,
        // without marking the workspace busy.
        w.preview = demoPreview(w);
        selectPage(w, 2);
        return;
    }
    // The job captures the engine's address and its own request, not the workspace. The engine
    // belongs to the workspace, which therefore has to outlive the task here too.
    start(w, "正在验证并预览修改", [engine = w.engine.get(), request = job(w)]() -> JobOutcome {
        auto answer = engine->Preview(request);
        if (!answer)
            return {{}, answer.error()};
        workspacePreview preview;
        // An answer that does not decode is reported like a failed run, so a partly filled model
        // does not reach the workspace.
        if (auto decoded = decodeModel(*answer, preview); !decoded)
            return {{}, decoded.error()};
        // mutable lets the closure move the preview out instead of copying it. That empties the
        // closure, which is fine because an outcome is applied once.
        return {[preview = std::move(preview)](Workspace& ws) mutable {
                    ws.preview = std::move(preview);
                    // Pages are indices into workspacePages, where 2 is the change preview.
                    // Reordering that array means changing the numbers passed to selectPage as
                    // well.
                    selectPage(ws, 2);
                },
                std::nullopt};
    });
}

// Starts the batch write from an accepted preview. invalidate would be the wrong call here, since
// it also tells the engine to drop its preview; the local fields are therefore reset one by one.
void runExecute(Workspace& w) {
    assertUiThread(w);
    if (!canExecute(w))
        return;
    dicomcore::JobRequest request = job(w);
    // The engine's approval stays: the batch write consumes it, whatever its outcome.
    w.preview.reset();
    // With the preview and the earlier result gone, a failed write leaves an empty result page and
    // an error message instead of the figures of the previous run. canExecute is false from here
    // on, so another write needs another preview.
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
                          // 3 is the result page in workspacePages. It opens only when the engine
                          // gave an answer that could be decoded; after an error the user stays on
                          // the current page.
                          selectPage(ws, 3);
                      },
                      std::nullopt};
          });
}

// Drops all that was derived from the current rules, sources and output. Call it after each change
// to one of these. The local preview and the engine's own must go together: the first enables the
// write button, the second is what the write consumes.
void invalidate(Workspace& w) {
    assertUiThread(w);
    w.preview.reset();
    w.result.reset();
    resetOutputTags(w);
    w.engine->InvalidatePreview();
}

// Goes back to editing after a run. The scan, the rules and the output folder stay, so the next
// step can be a changed rule and a new preview. Without a result, or while a job or dialog is
// active, it does nothing.
void clearResults(Workspace& w) {
    assertUiThread(w);
    if (!w.result || !canImportSources(w))
        return;
    invalidate(w);
    w.err.clear();
    selectPage(w, 1);
}

// Returns the output tag state to its defaults but carries the request number on, one higher. With
// request 4 before, it is 5 afterwards, so a number already handed out is not used again by the
// fresh state.
void resetOutputTags(Workspace& w) {
    assertUiThread(w);
    const std::uint64_t next = w.outputTags.request + 1;
    w.outputTags = {};
    w.outputTags.request = next;
}

// Same scheme for the tags and the image of the inspected source file: the contents go, the two
// request numbers move on. The opened full tag and the list's state belong to the old file and are
// dropped with it.
void resetSourceTags(Workspace& w) {
    assertUiThread(w);
    const std::uint64_t next = w.sourceTags.request + 1;
    w.sourceTags = {};
    w.sourceTags.request = next;
    w.tagsList = {};
    w.fullTag = {};
    w.sourceImageKey.clear();
    // Counted up in place rather than saved and restored, because it is a field of the workspace
    // itself and not of the struct that is replaced below.
    ++w.sourceImageRequest;
    w.sourceImage = {};
}

// The files page and the preview page share one search text. It is cleared on each switch, or a
// search for a file name would silently hide rows of the change table. The number is not checked
// here; pageArea draws no body for one outside the array.
void selectPage(Workspace& w, std::int64_t n) {
    assertUiThread(w);
    w.page = n;
    w.query.clear();
}

// Counts the rules that are switched on. A list whose rules are all off counts as 0 and so keeps
// canPreview false.
std::int64_t activeRules(const Workspace& w) {
    std::int64_t n = 0;
    for (const auto& rule : w.rules)
        n += rule.Enabled ? 1 : 0;
    return n;
}

// True while no job runs and none of the listed dialogs or viewers is open. Drops, files opened
// from outside and clearing the result all ask this, so a new dialog that must not lose its ground
// belongs in this condition.
bool canImportSources(const Workspace& w) {
    return w.busy.empty() && !w.ruleOpen && !w.releaseNotesOpen && !w.fullTag.open &&
           !w.singleImageOpen && !w.singleEdit.active();
}

// Needs a readable file, an enabled rule and an output folder. The demonstration passes as well,
// because LoadDemo puts a text into output.
bool canPreview(const Workspace& w) {
    return w.scan && w.scan->Valid > 0 && activeRules(w) > 0 && !w.output.empty() &&
           w.busy.empty() && !w.singleEdit.active();
}

// One failed file blocks the whole batch: a preview with 99 good files and 1 error gives false. A
// preview without a single change gives false too, as there would be nothing to write.
bool canExecute(const Workspace& w) {
    return !w.demo && w.preview && w.preview->FailedFiles == 0 && w.preview->ChangeCount > 0 &&
           w.busy.empty() && !w.singleEdit.active();
}

// The demonstration is asked first, because its scan has a source as well and would otherwise show
// that made-up path. With several sources the first one gives the name.
std::string title(const Workspace& w) {
    if (w.demo)
        return "CT 胸部序列";
    if (w.scan && !w.scan->Sources.empty())
        return baseName(w.scan->Sources.front());
    return "DICOM 工作台";
}

// Brings the spellings of a tag to one form for comparison: "(0010,0020)" and "0010 0020" both
// become "00100020", and "0008,103e" becomes "0008103E". Letters are raised by hand, so the locale
// has no say.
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

// The pointer leads into w.tags and is valid only until that list is changed or replaced, so use
// it at once and do not store it. A tag the list does not have gives null, which callers must
// expect.
const workspaceTag* tagByID(const Workspace& w, const std::string& tag) {
    const std::string wanted = tagIdentity(tag);
    for (const auto& row : w.tags)
        if (tagIdentity(row.Tag) == wanted)
            return &row;
    return nullptr;
}

// Takes a file the system asks to open. The path is queued before anything else, so it is kept
// even if there is no window yet or the workspace is busy; drainAssociatedFiles then picks it up
// when it can.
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

// Imports at most one queued file per call. View calls it on each frame, so the rest of the queue
// follows as soon as the workspace is free again. While something stands in the way the queue is
// left untouched.
void drainAssociatedFiles(Workspace& w) {
    assertUiThread(w);
    if (!w.associatedReady || w.associatedFiles.empty() || !canImportSources(w) ||
        !w.inspectSources)
        return;
    // Moved out and removed from the queue before the import starts, so the import owns its path
    // and the same file is not taken twice.
    std::string path = std::move(w.associatedFiles.front());
    w.associatedFiles.pop_front();
    w.pendingSingleViewer = true;
    importPaths(w, {std::move(path)});
}

// From here on queued files may be imported and jobs may start. Files that arrived before the
// window existed are waiting, and the first of them is started right away.
void SetWindow(Workspace& w, platform::MainWindow* win) {
    assertUiThread(w);
    w.win = win;
    w.associatedReady = true;
    drainAssociatedFiles(w);
}

// Looks for a newer release without using start, so it neither marks the workspace busy nor is
// held up by a running job. A second call during a check is ignored.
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
            // A failed check stays silent and leaves the last known answer standing; being offline
            // is not shown as an error of the workspace.
            if (!answer.error.empty())
                return;
            // An answer without a release takes a shown update icon away again, and its version
            // text with it.
            ws.updateAvailable = answer.release.has_value();
            ws.updateVersion = answer.release ? answer.release->version : std::string();
        });
    });
}

// ---- Drawing helpers of the pages ---------------------------------------------------------------

namespace {

// How far an element keyed by `key` is into its entrance (0 to 1, easing out), which starts
// the first time it is drawn and lasts `seconds`.
float entrance(ImGuiID key, float seconds) {
    // The start time lives in the current ImGui window's storage under key, with -1 for not yet
    // drawn. Two elements of one window must not share a key, or they would share one entrance.
    float& start = *ImGui::GetStateStorage()->GetFloatRef(key, -1.0f);
    const float now = static_cast<float>(ImGui::GetTime());
    if (start < 0)
        start = now;
    const float t = std::clamp((now - start) / seconds, 0.0f, 1.0f);
    // Asks for the next frame while the movement runs. Without this the element could stop half
    // faded until some input caused a redraw.
    if (t < 1)
        platform::requestRedraw();
    // Cubic easing: fast at first, slow at the end. Halfway through the time t is 0.5 and the
    // result is 1 - 0.125 = 0.875.
    return 1 - (1 - t) * (1 - t) * (1 - t);
}

} // namespace

// ---- The rules page and the rule editor -----------------------------------------------------

const std::array<ruleAction, 8> ruleActions = {{
    {"set", "设置为新值", "将所选 Tag 的值统一设置为输入内容。"},
    {"replace", "查找并替换", "仅替换原值中匹配的文本，其余部分保持不变。"},
    {"prefix", "添加前缀", "在原值前添加文本，最终值在预览时再次校验。"},
    {"suffix", "添加后缀", "在原值后添加文本，最终值在预览时再次校验。"},
    {"clear", "清空值", "保留 Tag，将值置空；必需字段可能不允许为空。"},
    {"remove", "移除 Tag", "从输出副本移除 Tag；保护字段不允许删除。"},
    {"copy", "复制其他 Tag 的值", "读取同一文件中的来源 Tag，复制到目标 Tag。"},
    {"generate_uid", "重新生成 UID", "生成新 UID，相同原始 UID 保持映射一致。"},
}};

// The first entry is the one openRule preselects for a new rule, so the order matters. The codes
// are what goes into the rule; the labels are what the draft holds.
const std::array<missingBehaviorChoice, 3> missingBehaviorChoices = {{
    {"添加 Tag", "add"},
    {"跳过修改", "skip"},
    {"报告错误", "error"},
}};

// This text is also the key by which a choice in the dialog is matched to its row again. openRule,
// saveRule and ruleDialog must all build it here, or a chosen tag would no longer be found.
std::string tagChoice(const workspaceTag& row) {
    return row.Name + " · " + row.Keyword + "  (" + row.Tag + ")";
}

// Turns an action code into its label. A code the table does not know is returned unchanged, so a
// rule with such a code still shows something.
std::string actionName(const std::string& code) {
    for (const auto& action : ruleActions)
        if (code == action.code)
            return action.label;
    return code;
}

// Opens the editor for the rule at position, or for a new one with -1; other positions are
// ignored. The draft holds the labels and texts the controls edit, not codes, and saveRule
// translates them back.
void openRule(Workspace& w, std::int64_t position) {
    assertUiThread(w);
    if (position < -1 || position >= static_cast<std::int64_t>(w.rules.size()))
        return;
    // Starts from a blank draft, so neither texts nor an error message from the last time the
    // dialog was open can show up in this one.
    w.draft = ruleDraft{};
    w.draft.index = position;
    w.draft.action = ruleActions[0].label;
    w.draft.missing = missingBehaviorChoices[0].label;
    w.ruleError.clear();
    w.ruleOpen = true;
    if (position < 0)
        return;
    const dicomcore::Rule& rule = w.rules[static_cast<std::size_t>(position)];
    w.draft.action = actionName(rule.Action);
    // If the current files do not have the tag, the field stays blank and saveRule will ask for a
    // tag before it accepts the rule.
    if (const workspaceTag* row = tagByID(w, rule.TargetTag))
        w.draft.tag = tagChoice(*row);
    w.draft.value = dicomcore::str(rule.Value);
    w.draft.search = dicomcore::str(rule.Search);
    w.draft.replacement = dicomcore::str(rule.Replace);
    if (rule.SourceTag)
        if (const workspaceTag* row = tagByID(w, *rule.SourceTag))
            w.draft.source = tagChoice(*row);
    // The default label already stands for "add", so that code is passed over. A code found in no
    // entry also leaves the default selected.
    for (const auto& choice : missingBehaviorChoices)
        if (rule.MissingBehavior == choice.code && std::string_view(choice.code) != "add")
            w.draft.missing = choice.label;
}

// Builds a complete rule from the draft, validates it, and touches the list only after that. On
// failure the dialog stays open with the reason in ruleError and the draft as the user left it.
void saveRule(Workspace& w) {
    assertUiThread(w);
    const workspaceTag* target = nullptr;
    // The box can hold free text, so it counts only if it equals the full text of an editable row.
    // "PatientID" alone does not match; the whole line from the list does.
    for (const auto& row : w.tags)
        if (row.Editable && tagChoice(row) == w.draft.tag) {
            target = &row;
            break;
        }
    if (!target) {
        w.ruleError = "请从列表选择一个可编辑的 Tag。";
        return;
    }

    dicomcore::Rule rule; // a new rule is on
    rule.MissingBehavior = "add";
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The clock in nanoseconds gives a new rule its ID. The rule list uses it as the ImGui ID of
    // the row, so two rules must not end up with the same one.
    rule.ID =
        "rule-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    rule.TargetTag = target->Tag;
    rule.TargetKeyword = target->Keyword;
    // Always present, whatever the action: hidden inputs keep their texts and are saved.
    rule.VR = target->VR;
    rule.Value = w.draft.value;
    rule.Search = w.draft.search;
    rule.Replace = w.draft.replacement;
    // Back from the label to the code the engine and the demonstration work with.
    for (const auto& action : ruleActions)
        if (w.draft.action == action.label) {
            rule.Action = action.code;
            break;
        }
    // An index that no longer names a rule (the list was replaced under the dialog) keeps the
    // user's work as a new rule rather than overwrite another.
    const bool editing =
        w.draft.index >= 0 && w.draft.index < static_cast<std::int64_t>(w.rules.size());
    // An edited rule keeps its ID and its switch. Saving a rule that is off does not turn it on,
    // and its row keeps its identity in the list.
    if (editing) {
        const dicomcore::Rule& old = w.rules[static_cast<std::size_t>(w.draft.index)];
        rule.ID = old.ID;
        rule.Enabled = old.Enabled;
    }
    for (const auto& row : w.tags) // the last row with that text
        if (tagChoice(row) == w.draft.source)
            rule.SourceTag = row.Tag;
    // Replaces the "add" set at the start when the draft names another choice; an unknown label
    // leaves "add" in force.
    for (const auto& choice : missingBehaviorChoices)
        if (w.draft.missing == choice.label)
            rule.MissingBehavior = choice.code;

    // Checked before the list is changed, so a rejected draft cannot damage the rule being edited.
    if (auto valid = dicomcore::Validate(rule); !valid) {
        w.ruleError = valid.error().message;
        return;
    }
    if (editing)
        w.rules[static_cast<std::size_t>(w.draft.index)] = std::move(rule);
    else
        w.rules.push_back(std::move(rule));
    // The list has changed, so an earlier preview no longer describes what a write would do and
    // has to go.
    w.ruleOpen = false;
    invalidate(w);
}

// The rules behind the removed one move up by one, which changes their positions and the numbers
// shown. Positions held elsewhere are out of date after this call.
void deleteRule(Workspace& w, std::size_t position) {
    assertUiThread(w);
    if (position >= w.rules.size())
        return;
    w.rules.erase(w.rules.begin() + static_cast<std::ptrdiff_t>(position));
    invalidate(w);
}

// Collects the texts of one row. The position must exist, as at throws otherwise. If the files
// lack the target tag, the rule's own keyword replaces the name and the sample says that the tag
// does not exist.
ruleRowTexts ruleRow(const Workspace& w, std::size_t position) {
    const dicomcore::Rule& rule = w.rules.at(position);
    const workspaceTag* row = tagByID(w, rule.TargetTag);
    ruleRowTexts texts;
    // Counts from one with at least two digits: position 0 shows as 01, position 11 as 12.
    texts.number = formatted("%02lld", static_cast<std::int64_t>(position) + 1);
    texts.title = row ? row->Name : rule.TargetKeyword;
    texts.tag = rule.TargetTag;
    texts.sample = row ? shortValue(row->Sample) : "不存在";
    // For "set" the new value itself is the most telling outcome; the other actions show their
    // label.
    texts.outcome = rule.Action == "set" ? valueText(rule.Value) : actionName(rule.Action);
    texts.summary = actionName(rule.Action) + "  ·  " + rule.TargetKeyword;
    return texts;
}

namespace {

// The rule list's rows all have the height of three lines, the switch and two buttons.
struct RuleRowMetrics {
    // content is the height between the margins above and below, row the full height including
    // them.
    float line1, line2, line3, content, row;
};

// Measured once per frame from the fonts and handed to each row, because the list's clipper can
// skip rows only if they are all equally high. With line heights of 20, 17 and 13 the content is
// 20 + 10 + 17 + 10 + 13 = 70 and the row 118.
RuleRowMetrics ruleRowMetrics() {
    RuleRowMetrics m;
    m.line1 = std::max(lineHeight(17), lineHeight(11));
    m.line2 = std::max(lineHeight(14), 15.0f);
    m.line3 = lineHeight(11);
    // The 30 is the height of the buttons, which must fit even where the text is lower.
    m.content = std::max(m.line1 + 10 + m.line2 + 10 + m.line3, 30.0f);
    m.row = 24 + m.content + 24;
    return m;
}

// One row of the rule list; answers whether its delete button was clicked.
bool drawRuleRow(Workspace& w, std::size_t position, const RuleRowMetrics& m, float width) {
    // Places the controls from the right edge inwards and gives the text what remains. At a width
    // of 800 the delete button starts at 770, the edit button at 722 and the switch at 668, which
    // leaves the text column 604 from 46 on.
    constexpr float kNumber = 28, kGap = 18, kSwitch = 36, kButton = 30;
    dicomcore::Rule& rule = w.rules[position];
    const ruleRowTexts texts = ruleRow(w, position);
    const bool busy = !w.busy.empty();
    // Keyed by the rule's ID, not its position, so the entrance and the state of the controls stay
    // with the rule when another one is removed above it.
    ImGui::PushID(rule.ID.c_str());
    const float shown = entrance(ImGui::GetID("entrance"), 0.18f);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // Multiplied with the alpha in force, so the fade of a row and the fade of the whole page add
    // up instead of one replacing the other.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * shown);
    // The content starts 8 lower and moves up into place. The row's own height does not change, so
    // the clipper's arithmetic holds during the movement.
    const float rise = 8 * (1 - shown);
    const float y0 = top.y + 24 + rise; // top of the content
    ImDrawList* list = ImGui::GetWindowDrawList();

    const TextStyle number{12, mutedColor, 0, false, true};
    textAt(ImVec2(top.x, y0 + (m.content - lineHeight(12)) / 2), number, texts.number);

    const float right = top.x + width;
    const float trashX = right - kButton;
    const float pencilX = trashX - kGap - kButton;
    const float switchX = pencilX - kGap - kSwitch;
    const float columnX = top.x + kNumber + kGap;
    const float columnWidth = std::max(0.0f, switchX - kGap - columnX);
    // Keeps long texts from running under the switch and buttons, even where a piece is placed
    // without being fitted first, as the tag after the title is.
    list->PushClipRect(ImVec2(columnX, top.y), ImVec2(columnX + columnWidth, top.y + m.row), true);
    float y = y0 + (m.content - (m.line1 + 10 + m.line2 + 10 + m.line3)) / 2;
    {
        const TextStyle title{17, inkColor, 0, true};
        const TextStyle tag{11, mutedColor, 0, false, true};
        const std::string titleText = fitted(title, texts.title, columnWidth);
        const ImVec2 t =
            textAt(ImVec2(columnX, y + (m.line1 - lineHeight(17)) / 2), title, titleText);
        textAt(ImVec2(columnX + t.x + 10, y + (m.line1 - lineHeight(11)) / 2), tag, texts.tag);
        y += m.line1 + 10;
    }
    {
        const TextStyle sample{14, mutedColor, 0, false};
        const TextStyle outcome{14, accentColor, 0, false};
        // The sample gets at most 260, so a long original value cannot push the outcome out of the
        // row.
        const std::string sampleText = fitted(sample, texts.sample, 260);
        const ImVec2 s =
            textAt(ImVec2(columnX, y + (m.line2 - lineHeight(14)) / 2), sample, sampleText);
        float x = columnX + s.x + 16;
        animatedIcon(arrowRightIcon, {}, false)
            .draw(list, ImVec2(x, y + (m.line2 - 15) / 2), 15, ImGui::GetColorU32(mutedColor));
        x += 15 + 16;
        textAt(ImVec2(x, y + (m.line2 - lineHeight(14)) / 2), outcome,
               fitted(outcome, texts.outcome, std::max(0.0f, columnX + columnWidth - x)));
        y += m.line2 + 10;
    }
    textAt(ImVec2(columnX, y), {11, mutedColor, 0, false},
           fitted({11, mutedColor, 0, false}, texts.summary, columnWidth));
    list->PopClipRect();

    const std::string keyword = rule.TargetKeyword;
    ImGui::SetCursorScreenPos(ImVec2(switchX, y0 + (m.content - 20) / 2));
    // The switch edits the rule in place, without saveRule, so the preview has to be dropped here.
    if (switchToggle("启用 " + keyword, rule.Enabled, busy))
        invalidate(w);
    ImGui::SetCursorScreenPos(ImVec2(pencilX, y0 + (m.content - kButton) / 2));
    const bool edit = smallIconButton("编辑 " + keyword, pencilIcon, busy);
    ImGui::SetCursorScreenPos(ImVec2(trashX, y0 + (m.content - kButton) / 2));
    const bool remove = smallIconButton("删除 " + keyword, trashIcon, busy);
    list->AddLine(ImVec2(top.x, top.y + m.row - 0.5f), ImVec2(right, top.y + m.row - 0.5f),
                  ImGui::GetColorU32(lineColor));
    ImGui::PopStyleVar();
    endRow(top, width, m.row);
    ImGui::PopID();
    // Acted on after the row is finished and its styles are popped. Deletion is only reported to
    // the caller, since erasing here would leave the loop over the list with shifted positions.
    if (edit)
        openRule(w, static_cast<std::int64_t>(position));
    return remove;
}

} // namespace

void rulesPage(Workspace& w) {
    assertUiThread(w);
    PageSpacing spacing;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    sectionTitle("EDIT WITH INTENTION", "编辑规则", "按顺序应用规则，写入前验证每一项修改。");
    const float titleHeight = ImGui::GetItemRectSize().y;
    const float headerHeight = std::max(titleHeight, 40.0f);
    ImGui::SetCursorScreenPos(ImVec2(top.x + width - actionButtonWidth("添加规则", &plusIcon),
                                     top.y + (headerHeight - 40) / 2));
    // Adding needs a tag list to choose from. Without one the dialog could not be saved, so the
    // button is off.
    if (actionButton("添加规则", &plusIcon, true, !w.busy.empty() || w.tags.empty()))
        openRule(w, -1);
    endRow(top, width, headerHeight);

    if (w.rules.empty()) {
        emptyPanel(slidersIcon, "让批量修改变得简单", "从文件中的 Tag 列表开始，添加第一条规则。");
        return;
    }

    const float footerHeight = std::max(16.0f, lineHeight(12));
    // What the footer and one gap leave over. It is kept at 1 or more because ImGui reads a child
    // height of 0 as all the space that remains.
    const float listHeight =
        std::max(1.0f, ImGui::GetContentRegionAvail().y - footerHeight - kPageSpacing);
    const RuleRowMetrics metrics = ruleRowMetrics();
    std::optional<std::size_t> doomed;
    {
        // Stands directly before BeginChild because the scroll position is meant for the next
        // window to open, and is read back before that window ends.
        ScrollMirror scroll(w.rulesList.scrollY, "rules-list-scroll");
        ImGui::BeginChild("rules-list", ImVec2(width, listHeight));
        // The clipper places rows by their height alone; any spacing between them would make the
        // drawn rows drift from where it expects them.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        const float rowWidth = ImGui::GetContentRegionAvail().x;
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(w.rules.size()), metrics.row);
        while (clipper.Step())
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
                if (drawRuleRow(w, static_cast<std::size_t>(i), metrics, rowWidth) && !doomed)
                    doomed = static_cast<std::size_t>(i);
        ImGui::PopStyleVar();
        scroll.read();
        ImGui::EndChild();
    }
    // Removed only once the whole list is drawn, so no row moves under the loop.
    if (doomed)
        deleteRule(w, *doomed);

    const ImVec2 footer = ImGui::GetCursorScreenPos();
    animatedIcon(shieldCheckIcon, {}, false)
        .draw(ImGui::GetWindowDrawList(), ImVec2(footer.x, footer.y + (footerHeight - 16) / 2), 16,
              ImGui::GetColorU32(mutedColor));
    textAt(ImVec2(footer.x + 16 + 9, footer.y + (footerHeight - lineHeight(12)) / 2),
           {12, mutedColor, 0, false}, "规则只作用于输出副本。更改规则后，需要重新预览。");
    endRow(footer, width, footerHeight);
}

namespace {

// A form field: its label above the control, its description below, close together.
class Field {
public:
    // Opens a group and writes the label; the control follows in the same scope, and the
    // destructor closes the group. Braces around a Field therefore matter: they decide what
    // belongs to it and when the description appears.
    explicit Field(std::string_view label, std::string_view description = {})
        : m_description(description) {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
        ImGui::BeginGroup();
        fieldLabel(label);
    }
    // Undoes the constructor in reverse order. After it the last item is the whole group, so the
    // caller can ask ImGui for the height of label, control and description together.
    ~Field() {
        fieldDescription(m_description);
        ImGui::EndGroup();
        ImGui::PopStyleVar();
    }
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

private:
    // Only a view, read in the destructor, so the text has to outlive the field. A temporary
    // string passed as the description would be gone by then.
    std::string_view m_description;
};

} // namespace

// Draws the rule editor while ruleOpen is set. The controls write to the draft alone; the rule
// list changes when saveRule accepts it, so closing or cancelling needs nothing to be undone.
void ruleDialog(Workspace& w) {
    assertUiThread(w);
    DialogLook look;
    look.width = 570;
    look.padding = 28;
    look.radius = 16;
    look.gap = 16;
    look.backdrop = ImVec4(20 / 255.0f, 30 / 255.0f, 48 / 255.0f, 0.19f);
    look.shadow = true;
    look.shadowOffset = ImVec2(0, 18);
    look.shadowBlur = 70;
    look.shadowColour = ImVec4(20 / 255.0f, 30 / 255.0f, 48 / 255.0f, 0.13f);
    Dialog dialog("##rule-editor", w.ruleOpen, look);
    if (!dialog)
        return;
    // The usable width: 570 less 28 on both sides is 514.
    const float width = look.width - 2 * look.padding;
    const Theme& theme = installedTheme();

    {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const TextStyle title{22, inkColor, 0, true};
        const float height = std::max(lineHeight(22), 30.0f);
        textAt(ImVec2(top.x, top.y + (height - lineHeight(22)) / 2), title,
               w.draft.index < 0 ? "添加编辑规则" : "编辑规则");
        ImGui::SetCursorScreenPos(ImVec2(top.x + width - 30, top.y + (height - 30) / 2));
        if (smallIconButton("关闭规则编辑", closeIcon, false))
            w.ruleOpen = false;
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
        endRow(top, width, height);
        ImGui::PopStyleVar();
        textItem({13, mutedColor, 0, false}, "选择 Tag，定义修改方式。保存前验证输入。");
    }

    // Tags that cannot be edited are left out as targets but offered as sources, since copying
    // only reads them.
    std::vector<std::string> sources, targets;
    for (const auto& row : w.tags) {
        sources.push_back(tagChoice(row));
        if (row.Editable)
            targets.push_back(sources.back());
    }
    {
        Field field("DICOM Tag", "输入名称、关键词或 Tag 编号搜索。");
        comboBox("选择并搜索 Tag", w.draft.tag, targets, width);
    }
    // Shows the VR and a sample value for the chosen tag. While the text in the box matches no row
    // exactly, there is no hint.
    for (const auto& row : w.tags)
        if (tagChoice(row) == w.draft.tag) {
            selectableText("sample-hint", {12, mutedColor, 0, false},
                           row.VR + "   原值示例：" + shortValue(row.Sample), width, 2);
            break;
        }

    std::vector<std::string> labels;
    // Stands if the draft's action matches no label, so the dialog then shows the input for a
    // plain value.
    std::string code = "set";
    std::string_view description;
    for (const auto& action : ruleActions) {
        labels.push_back(action.label);
        if (w.draft.action == action.label) {
            code = action.code;
            description = action.description;
        }
    }
    {
        Field field("编辑动作", description);
        selectBox("编辑动作", w.draft.action, labels, width);
    }
    // Each action shows only the inputs it uses. Clearing, removing and generating a UID need none
    // and fall through without a field.
    if (code == "set" || code == "prefix" || code == "suffix") {
        Field field("修改后的值");
        textInput("修改后的值", w.draft.value, "输入要写入的内容", width);
    } else if (code == "replace") {
        // Two fields with a gap of 14 between them: (514 - 14) / 2 gives 250 each.
        const float half = (width - 14) / 2;
        const ImVec2 row = ImGui::GetCursorScreenPos();
        {
            Field field("查找");
            textInput("查找", w.draft.search, "", half);
        }
        // Has to be read before the second field is drawn, as ImGui then reports that one. The row
        // takes the higher of the two.
        const float height = ImGui::GetItemRectSize().y;
        ImGui::SetCursorScreenPos(ImVec2(row.x + half + 14, row.y));
        {
            Field field("替换为");
            textInput("替换为", w.draft.replacement, "", half);
        }
        endRow(row, width, std::max(height, ImGui::GetItemRectSize().y));
    } else if (code == "copy") {
        Field field("来源 Tag");
        comboBox("复制来源 Tag", w.draft.source, sources, width);
    }
    {
        Field field("文件中缺少这个 Tag 时");
        std::vector<std::string> choices;
        for (const auto& choice : missingBehaviorChoices)
            choices.push_back(choice.label);
        selectBox("文件中缺少这个 Tag 时", w.draft.missing, choices, width);
    }
    if (!w.ruleError.empty())
        selectableText("rule-error", {13, theme.danger, 0, false}, w.ruleError, width);

    // Footer, 10 more above it.
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y + 10));
    const ImVec2 footer = ImGui::GetCursorScreenPos();
    constexpr float kButtons = 40;
    animatedIcon(shieldCheckIcon, {}, false)
        .draw(ImGui::GetWindowDrawList(), ImVec2(footer.x, footer.y + (kButtons - 14) / 2), 14,
              ImGui::GetColorU32(mutedColor));
    textAt(ImVec2(footer.x + 14 + 9, footer.y + (kButtons - lineHeight(11)) / 2),
           {11, mutedColor, 0, false}, "DICOM VR 校验");
    const float save = actionButtonWidth("保存规则", &checkIcon);
    const float cancel = actionButtonWidth("取消", nullptr);
    // Both buttons are measured first, so they can be set flush right with 9 between them whatever
    // the font makes of their widths.
    ImGui::SetCursorScreenPos(ImVec2(footer.x + width - save - 9 - cancel, footer.y));
    if (actionButton("取消", nullptr, false, false))
        w.ruleOpen = false;
    ImGui::SetCursorScreenPos(ImVec2(footer.x + width - save, footer.y));
    // Closes the dialog only if the rule was accepted; otherwise the error shows above the footer
    // on the next frame.
    if (actionButton("保存规则", &checkIcon, true, false))
        saveRule(w);
    endRow(footer, width, kButtons);
}

// ---- The change preview and result pages --------------------------------------------------

statusLabel changeStatusLabel(const std::string& status) {
    const Theme& theme = installedTheme();
    if (status == "skipped")
        return {"已跳过", mutedColor};
    if (status == "error")
        return {"错误", theme.danger};
    if (status == "warning")
        return {"需留意", theme.warning};
    // Also covers "changed", the status demoPreview gives to a tag that a rule modified.
    return {"将修改", accentColor};
}

// Returns positions in preview.Changes, in their order, rather than copies. They are good for this
// preview only. The values are searched in the form valueText gives them, which is the form the
// table shows.
std::vector<std::size_t> matchingChanges(const workspacePreview& preview,
                                         const std::string& query) {
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < preview.Changes.size(); ++i) {
        const workspaceChange& c = preview.Changes[i];
        if (matches(query, {c.Tag, c.Keyword, c.FileName, valueText(c.Before), valueText(c.After)}))
            shown.push_back(i);
    }
    return shown;
}

// Later checks override earlier ones, so the order is a ranking: cancelled, then failed, then
// nothing written, then success. A cancelled run with two failures is headed as cancelled.
statusLabel resultHeadline(const workspaceResult& result) {
    const Theme& theme = installedTheme();
    statusLabel headline{"文件已写入", successColor};
    if (result.Succeeded == 0)
        headline = {"没有文件写入", mutedColor};
    if (result.Failed > 0)
        headline = {"处理结束，部分文件失败", theme.warning};
    if (result.Cancelled)
        headline = {"处理已取消", theme.warning};
    return headline;
}

// The buffer is large enough for any input: three numbers of at most 20 characters and 38 bytes of
// text make 98.
std::string resultCounts(const workspaceResult& result) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%lld 个成功 · %lld 个跳过 · %lld 个失败",
                  static_cast<long long>(result.Succeeded), static_cast<long long>(result.Skipped),
                  static_cast<long long>(result.Failed));
    return buf;
}

std::vector<std::pair<std::string, std::string>> resultFacts(const workspaceResult& result) {
    char seconds[64];
    // Milliseconds to seconds with one decimal: 1540 shows as 1.5.
    std::snprintf(seconds, sizeof seconds, "%.1f 秒", result.ElapsedMS / 1000);
    return {
        {"输出目录", result.OutputDir},
        {"源文件完整性", result.SourceIntegrityVerified ? "验证通过" : "未通过验证"},
        {"像素数据校验", formatted("%lld 个文件通过", result.PixelDataVerified)},
        {"处理耗时", seconds},
        {"处理报告", result.ReportPath},
    };
}

namespace {

// A value of the change table: one selectable line; a value cut to fit shows whole as a tooltip.
void valueCell(std::string_view id, const TextStyle& style, const std::string& value) {
    const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    // Shows the value on one line. Wrapping it to one line again and comparing tells whether
    // something was cut, and only then is the full value worth a tooltip.
    selectableText(id, style, value, width, 1);
    if (wrapText(style, value, width, 1) != value)
        itemTooltip(value);
}

} // namespace

void previewPage(Workspace& w) {
    assertUiThread(w);
    PageSpacing spacing;
    sectionTitle("BEFORE YOU WRITE", "每一处修改，一目了然", "并排核对原始值与修改后的值。");
    if (!w.preview) {
        emptyPanel(tableIcon, "先看看会发生什么", "设置好规则和输出目录，点击下方「修改预览」。");
        return;
    }
    const workspacePreview& preview = *w.preview;
    const Theme& theme = installedTheme();
    const float width = ImGui::GetContentRegionAvail().x;

    {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const TextStyle files{14, inkColor, 0, false};
        const TextStyle changes{13, mutedColor, 0, false};
        // Failed files turn the note on the right into an error count in the danger colour and a
        // different text size, which is why the row's height is worked out after this.
        const TextStyle note = preview.FailedFiles <= 0
                                   ? TextStyle{12, successColor, 0, false}
                                   : TextStyle{theme.fontSize, theme.danger, 0, false};
        const std::string noteText = preview.FailedFiles <= 0
                                         ? std::string("预览完成 · 尚未写入")
                                         : formatted("%lld 个错误", preview.FailedFiles);
        // The three texts differ in size; each is centred in the highest of them so that they
        // share one middle line.
        const float height = std::max({lineHeight(14), lineHeight(13), lineHeight(note.size)});
        const ImVec2 a = textAt(ImVec2(top.x, top.y + (height - lineHeight(14)) / 2), files,
                                formatted("%lld 个文件将被修改", preview.ChangedFiles));
        textAt(ImVec2(top.x + a.x + 12, top.y + (height - lineHeight(13)) / 2), changes,
               formatted("·  %lld 处 Tag 修改", preview.ChangeCount));
        const float noteWidth = measureText(note, noteText).x;
        textAt(ImVec2(top.x + width - noteWidth, top.y + (height - lineHeight(note.size)) / 2),
               note, noteText);
        const float line = top.y + height + 16;
        ImGui::GetWindowDrawList()->AddLine(ImVec2(top.x, line + 0.5f),
                                            ImVec2(top.x + width, line + 0.5f),
                                            ImGui::GetColorU32(lineColor));
        endRow(top, width, height + 16 + 1);
    }
    if (!preview.Warnings.empty()) {
        // The warnings are joined one per line and cut to three lines in all, so a long list
        // cannot squeeze the table off the page.
        std::string joined;
        for (const auto& warning : preview.Warnings)
            joined += (joined.empty() ? "" : "\n") + warning;
        const TextStyle style{12, theme.warning, 0, false};
        textItem(style, wrapText(style, joined, width, 3));
    }
    searchInput(w.query, "搜索修改记录", "搜索 Tag、原值、修改值或文件名", 370);

    // Filtered after the search box was drawn, so what the user types takes effect in the same
    // frame.
    const std::vector<std::size_t> shown = matchingChanges(preview, w.query);
    const float line14 = lineHeight(14), line10 = lineHeight(10);
    // One fixed height for each row, which the clipper needs to skip the rows outside the view.
    // The texts are cut to one line to keep to it.
    const float rowHeight = 10 + line14 + 6 + line10 + 10;
    ScrollMirror scroll(w.previewList.scrollY, "change-table-scroll");
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(10, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    ImGui::PushStyleColor(ImGuiCol_TableHeaderBg, ImVec4(1, 1, 1, 1));
    ImGui::PushStyleColor(ImGuiCol_TableBorderLight, lineColor);
    ImGui::PushStyleColor(ImGuiCol_TableBorderStrong, lineColor);
    const ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_BordersInnerH |
                                  ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoSavedSettings;
    if (ImGui::BeginTable("原值与修改值对照", 4, flags, ImVec2(width, 0))) {
        ImGui::TableSetupColumn("文件 / Tag", ImGuiTableColumnFlags_WidthFixed, 275);
        ImGui::TableSetupColumn("原始值", ImGuiTableColumnFlags_WidthStretch, 1);
        ImGui::TableSetupColumn("修改后的值", ImGuiTableColumnFlags_WidthStretch, 1);
        ImGui::TableSetupColumn("状态", ImGuiTableColumnFlags_WidthFixed, 95);
        // Keeps the header row in place while the changes scroll beneath it.
        ImGui::TableSetupScrollFreeze(0, 1);
        ImGui::TableNextRow(ImGuiTableRowFlags_Headers, lineHeight(12) + 16);
        for (int column = 0; column < 4; ++column) {
            ImGui::TableSetColumnIndex(column);
            // The cell padding has no vertical part, so the header makes its own: 8 above and,
            // through the row height, 8 below.
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8);
            textItem({12, mutedColor, 0, false}, ImGui::TableGetColumnName(column));
        }
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(shown.size()), rowHeight);
        while (clipper.Step())
            for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k) {
                // k counts the filtered rows; shown turns it into the position of the change in
                // the preview. Using k directly would show the wrong changes as soon as a search
                // is active.
                const workspaceChange& change = preview.Changes[shown[static_cast<std::size_t>(k)]];
                ImGui::PushID(k);
                ImGui::TableNextRow(0, rowHeight);
                ImGui::TableSetColumnIndex(0);
                // Read in the first column before anything is placed there. The other columns
                // begin at the same height and centre their text from this value.
                const float cellTop = ImGui::GetCursorPosY();
                const float cell0 = ImGui::GetContentRegionAvail().x;
                ImGui::SetCursorPosY(cellTop + 10);
                const TextStyle keyword{14, inkColor, 0, true};
                const TextStyle where{10, mutedColor, 0, false};
                textItem(keyword, fitted(keyword, change.Keyword, cell0));
                textItem(where, fitted(where, change.Tag + " · " + change.FileName, cell0));
                ImGui::TableSetColumnIndex(1);
                ImGui::SetCursorPosY(cellTop + (rowHeight - line14) / 2);
                valueCell("before", {14, mutedColor, 0, false}, valueText(change.Before));
                ImGui::TableSetColumnIndex(2);
                ImGui::SetCursorPosY(cellTop + (rowHeight - line14) / 2);
                valueCell("after", {14, accentColor, 0, false}, valueText(change.After));
                ImGui::TableSetColumnIndex(3);
                ImGui::SetCursorPosY(cellTop + (rowHeight - lineHeight(12)) / 2);
                const statusLabel status = changeStatusLabel(change.Status);
                textItem({12, status.colour, 0, false}, status.text);
                itemTooltip(change.Message);
                ImGui::PopID();
            }
        // Must come before EndTable, while the table's own scrolling window is still the current
        // one.
        scroll.read();
        ImGui::EndTable();
    } else {
        GImGui->NextWindowData.ClearFlags(); // the scroll meant for the table's own window
    }
    // Popped whether or not the table was opened, as the styles were pushed before that was known.
    // The counts must match the pushes above.
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(2);
}

void resultPage(Workspace& w) {
    assertUiThread(w);
    PageSpacing spacing;
    sectionTitle("YOUR OUTPUT", "处理结果", "清空保留文件、规则与输出目录；同名文件不会覆盖。");
    if (!w.result) {
        emptyPanel(checkIcon, "完成后，在这里查看结果",
                   w.demo ? "合成演示不会写入文件，因此不生成处理结果。"
                          : "核对修改预览后，点击「安全写入」生成输出副本。");
        return;
    }
    const float width = ImGui::GetContentRegionAvail().x;
    // Decides whether the buttons for written files appear. The list is asked for again further
    // down, because a button in this block may clear the result.
    const bool haveFiles = !outputFiles(w).empty();
    {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 0));
        if (haveFiles) {
            if (actionButton("结果概要", &checkCircleIcon, !w.outputTags.visible, false))
                w.outputTags.visible = false;
            ImGui::SameLine();
            if (actionButton("查看输出文件 Tag", &tableIcon, w.outputTags.visible, false))
                showOutputTags(w);
        }
        const float clear = actionButtonWidth("清空结果", &refreshIcon);
        // The width of the folder button and its gap of 10, or 0 without files, so the clear
        // button keeps its place at the right edge either way.
        const float open = haveFiles ? actionButtonWidth("打开输出目录", &folderIcon) + 10 : 0;
        ImGui::SetCursorScreenPos(ImVec2(top.x + width - open - clear, top.y));
        if (haveFiles) {
            if (actionButton("打开输出目录", &folderIcon, false, !w.busy.empty()))
                openResultDirectory(w);
            ImGui::SetCursorScreenPos(ImVec2(top.x + width - clear, top.y));
        }
        if (actionButton("清空结果", &refreshIcon, false, !canImportSources(w)))
            clearResults(w);
        ImGui::PopStyleVar();
        endRow(top, width, 40);
    }
    if (!w.result) // cleared by the button above
        return;
    if (w.outputTags.visible && !outputFiles(w).empty()) {
        outputTagsPage(w);
        return;
    }

    // A reference into the optional result. It stays valid because nothing below this point resets
    // the result.
    const workspaceResult& result = *w.result;
    const Theme& theme = installedTheme();
    // Its own scrolling area, so a long list of failures does not move the buttons above it.
    ImGui::BeginChild("result-summary", ImVec2(width, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(24, 24));
    const float inner = ImGui::GetContentRegionAvail().x;
    {
        const statusLabel headline = resultHeadline(result);
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const float height = lineHeight(23) + 7 + lineHeight(13);
        animatedIcon(checkCircleIcon, {}, false)
            .draw(ImGui::GetWindowDrawList(), ImVec2(top.x, top.y + (height - 30) / 2), 30,
                  ImGui::GetColorU32(headline.colour));
        textAt(ImVec2(top.x + 30 + 14, top.y), {23, inkColor, 0, true}, headline.text);
        textAt(ImVec2(top.x + 30 + 14, top.y + lineHeight(23) + 7), {13, mutedColor, 0, false},
               resultCounts(result));
        endRow(top, inner, std::max(height, 30.0f));
    }
    {
        // The facts stand directly under each other, each with its own margins and line; a long
        // value wraps, so all of it can be read and selected.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(24, 0));
        ImGui::BeginGroup();
        int index = 0;
        for (const auto& [label, value] : resultFacts(result)) {
            const ImVec2 top = ImGui::GetCursorScreenPos();
            const ImVec2 labelSize =
                textAt(ImVec2(top.x, top.y + 12), {13, mutedColor, 0, false}, label);
            // Labels have a column of 130, and the values start 24 after it. Both start at the
            // same height.
            ImGui::SetCursorScreenPos(ImVec2(top.x + 130 + 24, top.y + 12));
            const float valueHeight =
                selectableText("fact-" + std::to_string(index++), {13, inkColor, 0, false}, value,
                               std::max(1.0f, inner - 130 - 24));
            // The higher of label and wrapped value decides, with 12 above and below. A value of
            // three lines thus pushes the dividing line down with it.
            const float row = 12 + std::max(labelSize.y, valueHeight) + 12;
            ImGui::GetWindowDrawList()->AddLine(ImVec2(top.x, top.y + row - 0.5f),
                                                ImVec2(top.x + inner, top.y + row - 0.5f),
                                                ImGui::GetColorU32(lineColor));
            endRow(top, inner, row);
        }
        ImGui::PopStyleVar();
        ImGui::EndGroup();
    }
    {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(24, 6));
        ImGui::BeginGroup();
        for (std::size_t i = 0; i < result.Failures.size(); ++i) {
            const auto& failure = result.Failures[i];
            // Numbered IDs, because two failures may carry the same file name and reason.
            selectableText("failure-" + std::to_string(i), {13, theme.danger, 0, false},
                           failure.FileName + "：" + failure.Reason, inner);
        }
        for (const auto& warning : result.Warnings)
            textItem({13, theme.warning, 0, false}, warning, inner);
        ImGui::EndGroup();
        ImGui::PopStyleVar();
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

// ---- The window chrome -----------------------------------------------------------------------

const std::array<workspacePage, 4> workspacePages = {{
    {"文件", &documentIcon, filesPage},
    {"编辑规则", &slidersIcon, rulesPage},
    {"修改预览", &tableIcon, previewPage},
    {"处理结果", &checkCircleIcon, resultPage},
}};

namespace {

constexpr float kSidebarWidth = 248;
constexpr float kBarHeight = 54; // the top bar, and the sidebar's row beside it
constexpr float kTabsHeight = 39;
// View keeps the sum of both, 107, free below the page, and bottomBar draws exactly that much. A
// row of another height must be changed here, not in bottomBar alone.
constexpr float kActionRowHeight = 82, kStatusRowHeight = 25;
constexpr float kPageTransitionSeconds = 0.22f;
constexpr float kPageRise = 10;

constexpr const char* kDemoNotice = "合成演示：未读取患者文件，安全写入已停用。";

// A clickable area without a look of its own; `name` is its accessible name.
struct Pressed {
    bool clicked = false;
    bool hovered = false;
    bool held = false;
};
// Lays an invisible button over an area and reports its state; the caller draws the look. The name
// is also the ImGui ID, so it must be unique within its window. A click counts only where items
// are enabled.
Pressed pressable(std::string_view name, ImVec2 pos, ImVec2 size) {
    ImGui::SetCursorScreenPos(pos);
    // A string_view need not end in a null character, which ImGui expects, so the name is copied
    // first.
    const std::string id(name);
    Pressed p;
    // ImGui does not accept an invisible button without any extent, and a narrow window can bring
    // a width down to 0.
    p.clicked = ImGui::InvisibleButton(id.c_str(),
                                       ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f))) &&
                itemsEnabledHere();
    p.hovered = ImGui::IsItemHovered();
    p.held = ImGui::IsItemActive();
    return p;
}

// ImGui multiplies the current style alpha into the result, so shapes drawn with this colour fade
// together with the page.
ImU32 colour(const ImVec4& c) {
    return ImGui::GetColorU32(c);
}

// The rows of the chrome follow each other without a gap.
struct NoGap {
    // Only the vertical spacing is set to 0; the horizontal one is kept for items that stand side
    // by side.
    NoGap() {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    }
    ~NoGap() { ImGui::PopStyleVar(); }
    NoGap(const NoGap&) = delete;
    NoGap& operator=(const NoGap&) = delete;
};

// How far the page area is into its entrance (0 to 1, easing out). Every new key (another page,
// or into or out of the single-file viewer) starts it again.
float pageEntrance(const char* key) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const auto keyId = static_cast<int>(ImGui::GetID(key));
    const ImGuiID shownId = ImGui::GetID("page-area-key");
    const ImGuiID sinceId = ImGui::GetID("page-area-since");
    const float now = static_cast<float>(ImGui::GetTime());
    // The key last drawn is kept in the window's storage. A different one, or none on the first
    // frame, notes the time and so begins the entrance. Returning to an earlier page starts it
    // again as well.
    if (storage->GetInt(shownId, 0) != keyId) {
        storage->SetInt(shownId, keyId);
        storage->SetFloat(sinceId, now);
    }
    // At 0.11 of the 0.22 seconds t is 0.5, and the easing returns 0.875.
    const float t =
        std::clamp((now - storage->GetFloat(sinceId, now)) / kPageTransitionSeconds, 0.0f, 1.0f);
    if (t < 1)
        platform::requestRedraw();
    return 1 - (1 - t) * (1 - t) * (1 - t);
}

// The page body below the chrome, `height` high: a new element for every page and for the
// single-file viewer, which enters from below.
void pageArea(Workspace& w, float height) {
    // Shows the welcome screen without a scan, then the single-file viewer if that is on, then the
    // page by number. The order matters: with no scan the viewer and pages would have nothing to
    // show.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    char key[64];
    // For page 2 outside the viewer this gives "workspace-page-2-single-false". It is the ID of
    // the child window too, so each page keeps its own scroll position.
    std::snprintf(key, sizeof key, "workspace-page-%lld-single-%s", static_cast<long long>(w.page),
                  w.singleViewer ? "true" : "false");
    const float shown = pageEntrance(key);
    const float rise = kPageRise * (1 - shown);
    ImGui::SetCursorScreenPos(ImVec2(top.x + 26, top.y + 20 + rise));
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * shown);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // Margins are 26 at the sides, 20 above and 16 below. The rise is taken off the height, so the
    // lower edge stands still: at a height of 600 the child runs from 30 to 584 at the start and
    // from 20 to 584 at the end.
    ImGui::BeginChild(key,
                      ImVec2(std::max(1.0f, width - 52), std::max(1.0f, height - 20 - 16 - rise)));
    ImGui::PopStyleVar();
    if (!w.scan)
        welcome(w);
    else if (w.singleViewer)
        singleViewerPage(w);
    else if (w.page >= 0 && w.page < static_cast<std::int64_t>(workspacePages.size()))
        workspacePages[static_cast<std::size_t>(w.page)].body(w);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    NoGap row;
    endRow(top, width, height);
}

} // namespace

// Draws one frame. The theme must be installed first, since the drawing functions read it back,
// and files waiting to be opened or dropped are taken before anything is drawn, so the frame shows
// the state they lead to.
void View(Workspace& w) {
    assertUiThread(w);
    const Theme theme = workspaceTheme();
    installTheme(theme);
    drainAssociatedFiles(w);

    platform::beginContentArea("DICOM 拖入区域", colour(theme.background));
    // The whole window takes dropped files and folders, unfiltered and in their order, while
    // the workspace is free. A drop is taken either way: one that is refused is gone.
    if (std::vector<std::string> dropped = platform::takeDrop();
        !dropped.empty() && canImportSources(w))
        importPaths(w, std::move(dropped));

    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::GetContentRegionAvail();
    // While the single-file editor is open no control below it answers.
    ImGui::BeginDisabled(w.singleEdit.active());
    // The main column starts at the window's edge, or after the sidebar if that is shown. The
    // viewer hides the sidebar without changing collapsed, so it comes back as the user left it.
    float x = origin.x;
    if (!w.singleViewer && !w.collapsed) {
        sidebar(w);
        x += kSidebarWidth;
    }
    ImGui::SetCursorScreenPos(ImVec2(x, origin.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // The column itself does not scroll; bars and bottom row stay put, and the children inside,
    // such as the page area, do their own scrolling.
    ImGui::BeginChild("main-column",
                      ImVec2(std::max(1.0f, origin.x + size.x - x), std::max(1.0f, size.y)), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    {
        const ImVec2 column = ImGui::GetCursorScreenPos();
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        ImGui::GetWindowDrawList()->AddRectFilled(
            column, ImVec2(column.x + avail.x, column.y + avail.y), colour(rgba(255, 255, 255)));
        if (w.singleViewer) {
            singleViewerTopbar(w);
        } else {
            NoGap rows;
            topbar(w);
            tabs(w);
        }
        {
            NoGap rows;
            if (!w.err.empty())
                messageStrip(w.err, true);
            if (w.demo)
                messageStrip(kDemoNotice, false);
        }
        // Measured after the message strips, so an error or the demonstration notice takes its
        // room from the page and not from the bottom bar.
        const float bars = w.singleViewer ? 0 : kActionRowHeight + kStatusRowHeight;
        pageArea(w, std::max(0.0f, ImGui::GetContentRegionAvail().y - bars));
        if (!w.singleViewer) {
            NoGap rows;
            bottomBar(w);
        }
    }
    ImGui::EndChild();
    // Ends before the dialogs are drawn. Otherwise the single-file editor would disable its own
    // controls along with the page behind it.
    ImGui::EndDisabled();
    platform::endContentArea();

    // Above everything, in this order.
    ruleDialog(w);
    releaseNotesDialog(w);
    fullTagDialog(w);
    singleFileDialog(w);
    singleImageDialog(w);
}

// Places everything by hand along a running y inside a scrolling child, then tells ImGui the full
// height at the end. Each block must leave y at its own lower end for the next one.
void sidebar(Workspace& w) {
    constexpr float kSide = 16, kBottom = 14;
    const Theme& theme = installedTheme();
    // The fixed corner of the sidebar, needed for the border at the end. The content uses its own
    // origin, which moves when the sidebar scrolls.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float height = std::max(1.0f, ImGui::GetContentRegionAvail().y);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, sidebarColor);
    ImGui::BeginChild("sidebar", ImVec2(kSidebarWidth, height));
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos(); // scrolled with the sidebar
    const float left = at.x + kSide, right = at.x + kSidebarWidth - kSide;
    const float inner = right - left;
    const bool busy = !w.busy.empty();
    float y = at.y;

    // The row beside the top bar.
    ImGui::SetCursorScreenPos(ImVec2(right - 30, y + (kBarHeight - 30) / 2));
    if (smallIconButton("收起侧栏", sidebarIcon, false))
        w.collapsed = true;
    y += kBarHeight;

    // The brand.
    {
        constexpr float kIcon = 36;
        const float top = y + 9;
        const ImVec2 iconPos(left + 5, top);
        // While there is no texture the icon is left out, but its place is kept, so the name
        // beside it does not jump.
        if (ImTextureID texture = appIconBitmap().texture())
            list->AddImage(texture, iconPos, ImVec2(iconPos.x + kIcon, iconPos.y + kIcon));
        const TextStyle brand{23, inkColor, 0, true};
        textAt(ImVec2(iconPos.x + kIcon + 10, top + (kIcon - lineHeight(23)) / 2), brand,
               "Tagwright");
        y = top + kIcon + 26;
    }

    // Import.
    ImGui::BeginDisabled(busy);
    {
        constexpr float kHeight = 42, kIcon = 17, kGap = 8;
        const Pressed p = pressable("导入文件夹", ImVec2(left, y), ImVec2(inner, kHeight));
        const ImVec2 max(right, y + kHeight);
        list->AddRectFilled(ImVec2(left, y), max,
                            colour(p.held      ? theme.surfacePressed
                                   : p.hovered ? theme.surfaceHovered
                                               : theme.surface),
                            11);
        list->AddRect(ImVec2(left, y), max, colour(theme.border), 11, 0, 1);
        const TextStyle label{theme.fontSize, theme.text};
        const ImVec2 text = measureText(label, "导入文件夹");
        // Icon, gap and text are centred as one unit.
        const float x = left + (inner - (kIcon + kGap + text.x)) / 2;
        drawIcon(plusIcon, ImVec2(x, y + (kHeight - kIcon) / 2), kIcon, theme.text);
        textAt(ImVec2(x + kIcon + kGap, y + (kHeight - text.y) / 2), label, "导入文件夹");
        if (p.clicked)
            importSources(w, true);
        y += kHeight + 10;
    }
    {
        const TextStyle link{11, mutedColor};
        const char* text = "或选择单个 / 多个文件";
        const ImVec2 s = measureText(link, text);
        const ImVec2 linkPos(left + (inner - s.x) / 2, y);
        // The clickable area comes before the text, so the text can already take the hover colour
        // in this frame.
        const Pressed p = pressable("选择 DICOM 文件", linkPos, s);
        textAt(linkPos, {11, p.hovered ? inkColor : mutedColor}, text);
        if (p.clicked)
            importSources(w, false);
        y += s.y;
    }
    ImGui::EndDisabled();

    // The workspace.
    {
        y += 26;
        const float h = std::max(lineHeight(13), 15.0f);
        textAt(ImVec2(left + 4, y + (h - lineHeight(13)) / 2), {13, mutedColor}, "工作区");
        drawIcon(folderIcon, ImVec2(right - 4 - 15, y + (h - 15) / 2), 15, mutedColor);
        y += h + 13;
    }
    {
        constexpr float kPad = 7, kIcon = 18, kGap = 8;
        const float h = std::max(kIcon, lineHeight(15));
        const float top = y + kPad;
        float x = left + kPad;
        drawIcon(folderIcon, ImVec2(x, top + (h - kIcon) / 2), kIcon, accentColor);
        x += kIcon + kGap;
        // The right limit for the name. The demonstration badge moves it inwards, and the name is
        // cut to what is left.
        float end = right - kPad;
        if (w.demo) {
            const TextStyle badge{10, mutedColor};
            const float bw = measureText(badge, "演示").x;
            textAt(ImVec2(end - bw, top + (h - lineHeight(10)) / 2), badge, "演示");
            end -= bw + kGap;
        }
        const TextStyle name{theme.fontSize, inkColor};
        textAt(ImVec2(x, top + (h - lineHeight(name.size)) / 2), name,
               fitted(name, title(w), std::max(0.0f, end - x)));
        y = top + h + kPad;
    }

    // Navigation.
    y += 3;
    for (std::size_t i = 0; i < workspacePages.size(); ++i) {
        constexpr float kHeight = 39, kPadX = 12, kIcon = 16, kGap = 10;
        const workspacePage& page = workspacePages[i];
        // The loop index is the page number, the same that tabs and pageArea use, so sidebar, tabs
        // and body follow from the one array.
        const bool current = w.page == static_cast<std::int64_t>(i);
        const Pressed p =
            pressable(std::string("导航：") + page.name, ImVec2(left, y), ImVec2(inner, kHeight));
        if (current || p.hovered)
            list->AddRectFilled(ImVec2(left, y), ImVec2(right, y + kHeight),
                                colour(current ? rgba(0xe6, 0xea, 0xf1) : rgba(0xed, 0xf0, 0xf5)),
                                8);
        float x = left + kPadX;
        drawIcon(*page.icon, ImVec2(x, y + (kHeight - kIcon) / 2), kIcon, mutedColor);
        x += kIcon + kGap;
        float end = right - kPadX;
        // Only the first two entries have a count: the files once there is a scan, the rules once
        // there is one. The others stay without a number instead of showing 0.
        std::optional<std::int64_t> count;
        if (i == 0 && w.scan)
            count = w.scan->Total;
        if (i == 1 && !w.rules.empty())
            count = static_cast<std::int64_t>(w.rules.size());
        if (count) {
            const TextStyle number{12, mutedColor};
            const std::string text = std::to_string(*count);
            const float cw = measureText(number, text).x;
            textAt(ImVec2(end - cw, y + (kHeight - lineHeight(12)) / 2), number, text);
            end -= cw + kGap;
        }
        const TextStyle name{14, inkColor};
        textAt(ImVec2(x, y + (kHeight - lineHeight(14)) / 2), name,
               fitted(name, page.name, std::max(0.0f, end - x)));
        if (p.clicked)
            selectPage(w, static_cast<std::int64_t>(i));
        y += kHeight + 3;
    }

    // The reassurance at the foot, below a spacer.
    {
        constexpr float kIcon = 17;
        const float lines = lineHeight(12) + 4 + lineHeight(11);
        const float block = 20 + std::max(kIcon, lines) + 20;
        const float foot = at.y + height - kBottom - 1; // the divider
        // Sits at the foot if there is room, otherwise right after the navigation, and the sidebar
        // then scrolls. With a height of 800 and a block of 70 it starts at 715, and 715 + 70 + 1
        // + 14 comes to 800 again, so nothing scrolls needlessly.
        const float top = std::max(y, foot - block);
        const float mid = top + 20 + std::max(kIcon, lines) / 2;
        drawIcon(shieldCheckIcon, ImVec2(left + 9, mid - kIcon / 2), kIcon, mutedColor);
        const float x = left + 9 + kIcon + 9;
        textAt(ImVec2(x, mid - lines / 2), {12, mutedColor}, "数据留在本机");
        textAt(ImVec2(x, mid - lines / 2 + lineHeight(12) + 4), {11, mutedColor},
               "原路径保存前自动备份");
        horizontalLine(left, right, top + block, lineColor);
        y = top + block + 1 + kBottom;
    }
    ImGui::SetCursorScreenPos(at);
    // The parts above were placed at absolute positions; this item spans them all and gives the
    // child the content height it scrolls by.
    ImGui::Dummy(ImVec2(kSidebarWidth, y - at.y));
    // The border at its right edge, where it stays while the sidebar scrolls.
    list->AddRectFilled(ImVec2(pos.x + kSidebarWidth - 1, pos.y),
                        ImVec2(pos.x + kSidebarWidth, pos.y + height), colour(lineColor));
    ImGui::EndChild();
}

TitleBarInsets titleBarInsets(const Workspace& w) {
    if (!w.win)
        return {};
    const platform::MainWindow::Insets insets = w.win->titleBarInsets();
    return {insets.left, insets.right};
}

// Leaves room for the window's own title-bar controls. With the sidebar open the left margin is a
// plain 30, as the sidebar lies between. Collapsed, an inset of 80 gives 100 and one of 90 gives
// 105; on the right, 0 gives 28 and 138 gives 150.
sideMargins topbarMargins(const Workspace& w) {
    const TitleBarInsets insets = titleBarInsets(w);
    return {w.collapsed ? std::max(insets.left + 15, 100.0f) : 30.0f,
            std::max(insets.right + 12, 28.0f)};
}

// Works inwards from both ends: x moves right past the sidebar button, right moves left past the
// release notes and the update icon, and the title gets the space between.
void topbar(Workspace& w) {
    constexpr float kGap = 13, kButton = 30;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const sideMargins margins = topbarMargins(w);
    const float middle = top.y + kBarHeight / 2;
    float x = top.x + margins.left;
    float right = top.x + width - margins.right;

    if (w.collapsed) {
        ImGui::SetCursorScreenPos(ImVec2(x, middle - kButton / 2));
        if (smallIconButton("展开侧栏", sidebarIcon, false))
            w.collapsed = false;
        x += kButton + kGap;
    }

    // From the right: the release notes, then the update.
    {
        const TextStyle style{11, mutedColor};
        // bottomBar shows the same version number in a text of its own, so both have to be changed
        // together.
        const char* text = "v0.3.7 · 更新说明";
        const ImVec2 s = measureText(style, text);
        // Wider than the text by 9 and higher by 5 on each side; the text is placed with the same
        // offsets.
        const ImVec2 box(s.x + 18, s.y + 10);
        const ImVec2 at(right - box.x, middle - box.y / 2);
        const Pressed p = pressable("更新说明", at, box);
        if (p.hovered)
            ImGui::GetWindowDrawList()->AddRectFilled(
                at, ImVec2(at.x + box.x, at.y + box.y),
                colour(p.held ? installedTheme().surfacePressed : installedTheme().surfaceHovered),
                6);
        itemTooltip("查看版本更新说明");
        textAt(ImVec2(at.x + 9, at.y + 5), style, text);
        if (p.clicked)
            w.releaseNotesOpen = true;
        right = at.x - kGap;
    }
    if (w.updateAvailable) {
        std::string tooltip = "发现新版本";
        if (!w.updateVersion.empty())
            tooltip += " v" + w.updateVersion;
        ImGui::SetCursorScreenPos(ImVec2(right - kButton, middle - kButton / 2));
        // The host need not supply the interactive check; without it a click on the icon does
        // nothing.
        if (smallIconButtonAnimated(tooltip, downloadIcon, false, true, "available-update") &&
            w.host.interactiveUpdateCheck)
            w.host.interactiveUpdateCheck();
        right -= kButton + kGap;
    }

    // The title and the badge, in what is left.
    const TextStyle titleStyle{15, inkColor, 0, true};
    const TextStyle badgeStyle{12, mutedColor};
    const char* badge = "批量处理保留原文件";
    // Set aside before the title is fitted, so in a narrow window the title is shortened first and
    // the badge is cut off only when no room is left.
    const float badgeWidth = 13 + 5 + measureText(badgeStyle, badge).x;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The larger of the two limits keeps the clip area from turning inside out when the controls
    // on the right reach past the left margin.
    list->PushClipRect(ImVec2(x, top.y), ImVec2(std::max(x, right), top.y + kBarHeight), true);
    const ImVec2 t =
        textAt(ImVec2(x, middle - lineHeight(15) / 2), titleStyle,
               fitted(titleStyle, title(w), std::max(0.0f, right - x - kGap - badgeWidth)));
    x += t.x + kGap;
    drawIcon(shieldCheckIcon, ImVec2(x, middle - 13.0f / 2), 13, mutedColor);
    textAt(ImVec2(x + 13 + 5, middle - lineHeight(12) / 2), badgeStyle, badge);
    list->PopClipRect();
    endRow(top, width, kBarHeight);
}

// Another way to switch the same pages as the sidebar. It runs before the page area in View, so a
// click shows the new page within the same frame.
void tabs(Workspace& w) {
    constexpr float kGap = 26, kSide = 30, kBorder = 2, kBottom = 3;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // Drawn first, so the thicker bar under the current tab covers it.
    horizontalLine(top.x, top.x + width, top.y + kTabsHeight - 1, lineColor);
    float x = top.x + kSide;
    for (std::size_t i = 0; i < workspacePages.size(); ++i) {
        const char* name = workspacePages[i].name;
        const bool current = w.page == static_cast<std::int64_t>(i);
        const ImVec2 s = measureText({14}, name);
        const Pressed p = pressable(name, ImVec2(x, top.y), ImVec2(s.x, kTabsHeight));
        const ImVec4 ink = current ? accentColor : p.hovered ? inkColor : mutedColor;
        textAt(ImVec2(x, top.y + (kTabsHeight - kBottom - lineHeight(14)) / 2), {14, ink}, name);
        if (current)
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(x, top.y + kTabsHeight - kBorder),
                                                      ImVec2(x + s.x, top.y + kTabsHeight),
                                                      colour(accentColor));
        if (p.clicked)
            selectPage(w, static_cast<std::int64_t>(i));
        x += s.x + kGap;
    }
    endRow(top, width, kTabsHeight);
}

// Shown until there is a scan. The content is centred by hand, which takes its full height before
// the first piece is drawn.
void welcome(Workspace& w) {
    constexpr float kGap = 18, kTileWidth = 96, kTileHeight = 112, kTileIcon = 46;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float width = std::max(1.0f, avail.x);
    const float centre = pos.x + width / 2;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const bool busy = !w.busy.empty();

    const TextStyle eyebrow{12, mutedColor, 2};
    const TextStyle headline{31, inkColor, 0, true};
    const TextStyle body{15, mutedColor};
    const std::array<const char*, 2> bodyLines = {"拖入 DICOM 文件或文件夹，设置编辑规则。",
                                                  "先核对原值与新值，再将结果安全写入新目录。"};
    // Line height of 1.7 times the text size, so 25.5 for each of the two lines.
    const float bodyLine = 15 * 1.7f;
    std::array<std::string, 3> steps;
    const std::array<const char*, 3> stepNames = {"导入文件", "定义规则", "预览并写入"};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%d  %s", static_cast<int>(i) + 1, stepNames[i]);
        steps[i] = buf;
    }
    // The sum of all steps y takes below. A changed gap or height there has to be changed here as
    // well, or the content no longer sits in the middle.
    const float total = kTileHeight + 18 + kGap + lineHeight(12) + kGap + lineHeight(31) + kGap +
                        bodyLine * static_cast<float>(bodyLines.size()) + kGap + 14 + 40 + kGap +
                        36 + lineHeight(12);
    // Where the window is too low, the content starts at the top instead of above it, and the page
    // scrolls.
    float y = pos.y + std::max(0.0f, (avail.y - total) / 2);

    const ImVec2 tile(centre - kTileWidth / 2, y);
    list->AddRectFilled(tile, ImVec2(tile.x + kTileWidth, tile.y + kTileHeight),
                        colour(rgba(0xf9, 0xfb, 0xfe)), 15);
    list->AddRect(tile, ImVec2(tile.x + kTileWidth, tile.y + kTileHeight),
                  colour(rgba(0xdc, 0xe4, 0xee)), 15, 0, 1);
    drawIcon(documentIcon, ImVec2(centre - kTileIcon / 2, y + (kTileHeight - kTileIcon) / 2),
             kTileIcon, accentColor);
    y += kTileHeight + 18 + kGap;

    // Centres one line and moves y down by its box, which may be higher than the text. It captures
    // y by reference, so the calls below must stay in reading order.
    auto centred = [&](const TextStyle& style, std::string_view text, float lineBox) {
        const ImVec2 s = measureText(style, text);
        textAt(ImVec2(centre - s.x / 2, y + (lineBox - s.y) / 2), style, text);
        y += lineBox;
    };
    centred(eyebrow, "DICOM，井然有序", lineHeight(12));
    y += kGap;
    centred(headline, "每一次修改，都清晰可见。", lineHeight(31));
    y += kGap;
    for (const char* line : bodyLines)
        centred(body, line, bodyLine);
    y += kGap + 14;

    {
        const float primary = actionButtonWidth("选择 DICOM 文件夹", &folderIcon);
        const float secondary = actionButtonWidth("体验合成演示", &arrowRightIcon);
        const float x = centre - (primary + 12 + secondary) / 2;
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        if (actionButton("选择 DICOM 文件夹", &folderIcon, true, busy))
            importSources(w, true);
        ImGui::SetCursorScreenPos(ImVec2(x + primary + 12, y));
        if (actionButton("体验合成演示", &arrowRightIcon, false, busy))
            LoadDemo(w);
        y += 40 + kGap + 36;
    }

    {
        constexpr float kLine = 34, kStepGap = 18;
        const TextStyle style{12, mutedColor};
        float row = 0;
        for (const auto& step : steps)
            row += measureText(style, step).x;
        // Two connectors of 18 + 34 + 18 stand between the three steps, which adds 140 to the
        // widths of the texts.
        row += static_cast<float>(steps.size() - 1) * (kStepGap + kLine + kStepGap);
        float x = centre - row / 2;
        const float h = lineHeight(12);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (i > 0) {
                x += kStepGap;
                horizontalLine(x, x + kLine, y + h / 2, lineColor);
                x += kLine + kStepGap;
            }
            x += textAt(ImVec2(x, y), style, steps[i]).x;
        }
        y += h;
    }
    // At least the whole area is claimed, and more if the content is higher, which is what makes
    // the page scroll.
    endRow(pos, width, std::max(avail.y, y - pos.y));
}

// Draws the action row and the status row. Buttons and status are placed from the right, the
// output folder takes the rest, and the clicks on the two action buttons are acted on only after
// the row is drawn.
void bottomBar(Workspace& w) {
    constexpr float kPadY = 15, kSide = 28, kGap = 16, kFolder = 21;
    const Theme& theme = installedTheme();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawList* list = ImGui::GetWindowDrawList();
    horizontalLine(top.x, top.x + width, top.y, lineColor);

    // 82 less 15 above and below leaves 52; the buttons, 40 high, are centred on its middle.
    const float inner = kActionRowHeight - 2 * kPadY;
    const float middle = top.y + kPadY + inner / 2;
    float x = top.x + kSide;
    float right = top.x + width - kSide;
    drawIcon(folderIcon, ImVec2(x, middle - kFolder / 2), kFolder, mutedColor);
    x += kFolder + kGap;

    // From the right: the batch write, the preview, the status.
    const float write = actionButtonWidth("安全写入", &downloadIcon);
    ImGui::SetCursorScreenPos(ImVec2(right - write, middle - 20));
    // Only remembered here. Running it now would clear the preview and set busy, and the rest of
    // the row would show another state than the button just drawn.
    const bool execute = actionButton("安全写入", &downloadIcon, true, !canExecute(w));
    right -= write + kGap;
    const float dry = actionButtonWidth("修改预览 · Dry Run", &tableIcon);
    ImGui::SetCursorScreenPos(ImVec2(right - dry, middle - 20));
    const bool preview = actionButton("修改预览 · Dry Run", &tableIcon, false, !canPreview(w));
    right -= dry + kGap;
    // A running job outranks a finished preview: its label is shown, cut to 180, and the ready
    // message only when the workspace is idle.
    if (!w.busy.empty() || w.preview) {
        const TextStyle style{12, w.busy.empty() ? successColor : mutedColor};
        const std::string text =
            w.busy.empty() ? std::string("预览已就绪") : fitted(style, w.busy, 180);
        const float tw = measureText(style, text).x;
        textAt(ImVec2(right - tw, middle - lineHeight(12) / 2), style, text);
        right -= tw + kGap;
    }

    // The output folder takes the rest.
    ImGui::BeginDisabled(!w.busy.empty() || w.demo);
    {
        // This field is disabled during a job and in the demonstration, where output holds a
        // notice and not a folder the user could replace.
        const ImVec2 at(x, top.y + kPadY);
        const float bw = std::max(0.0f, right - x);
        const Pressed p = pressable("选择输出目录", at, ImVec2(bw, inner));
        if (p.hovered)
            list->AddRectFilled(at, ImVec2(at.x + bw, at.y + inner),
                                colour(p.held ? theme.surfacePressed : theme.surfaceHovered), 8);
        const TextStyle caption{11, mutedColor};
        const TextStyle value{13, inkColor};
        const float lines = lineHeight(11) + 4 + lineHeight(13);
        const float y = middle - lines / 2;
        list->PushClipRect(at, ImVec2(at.x + bw, at.y + inner), true);
        textAt(ImVec2(x, y), caption, "输出目录 · 自动记住");
        textAt(ImVec2(x, y + lineHeight(11) + 4), value,
               fitted(value, w.output.empty() ? std::string("选择保存位置") : w.output, bw));
        list->PopClipRect();
        if (p.clicked)
            chooseOutput(w);
    }
    ImGui::EndDisabled();
    if (preview)
        runPreview(w);
    if (execute)
        runExecute(w);

    // The status row.
    {
        const float y = top.y + kActionRowHeight + (kStatusRowHeight - 5 - lineHeight(10)) / 2;
        const TextStyle style{10, mutedColor};
        textAt(ImVec2(top.x + kSide, y), style,
               w.demo ? "合成演示 · 写入已停用" : "本地处理 · 不上传数据");
        const char* version = "Tagwright 0.3.7";
        textAt(ImVec2(top.x + width - kSide - measureText(style, version).x, y), style, version);
    }
    endRow(top, width, kActionRowHeight + kStatusRowHeight);
}

// ---- The files page and the file inspector -------------------------------------------------

std::vector<std::size_t> matchingFiles(const workspaceScan& scan, const std::string& query) {
    // Positions in scan.Files, in scan order. fileIndex counts the rows of this filtered list and
    // not the files, so it must go through this vector to reach a file.
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < scan.Files.size(); ++i) {
        const workspaceFile& f = scan.Files[i];
        if (matches(query,
                    {f.FileName, f.PatientID, f.PatientName, f.Modality, f.SeriesDescription}))
            rows.push_back(i);
    }
    return rows;
}

statusLabel fileStatusLabel(const workspaceFile& file) {
    const Theme& theme = installedTheme();
    // Validity comes first: a file that cannot be used is marked so even if its status says
    // warning.
    if (!file.Valid)
        return {"无效", theme.danger};
    if (file.Status == "warning")
        return {"需留意", theme.warning};
    return {"可处理", successColor};
}

// What remains of the window height after 772 for the rest, held between 60 and 148. A height of
// 900 gives 128, 800 gives 60 and 1000 gives 148.
float inspectorImageHeight(float height) {
    return std::min(std::max(height - 772, 60.0f), 148.0f);
}

namespace {

constexpr float kInspectorWidth = 340, kInspectorPad = 22;

// The table's selection follows its file, which the list state knows by its key (the file's ID),
// after the page's own check: an index the rows no longer reach selects nothing. When the rows
// moved under an unchanged index, the selection moves to the row that now holds the file, or is
// cleared when the file is no longer listed; an index that the workspace set anew, or a list of
// another scan, is taken as it is.
void followSelection(Workspace& w, const std::vector<std::size_t>& rows) {
    const std::vector<workspaceFile>& files = w.scan->Files;
    const auto count = static_cast<std::int64_t>(rows.size());
    // Must come before key is used, as key reads rows without a check of its own.
    if (w.fileIndex >= count || w.fileIndex < -1)
        w.fileIndex = -1;
    listState& list = w.fileList;
    const auto key = [&](std::int64_t row) -> const std::string& {
        return files[rows[static_cast<std::size_t>(row)]].ID;
    };
    // Example: B is selected in row 1 and a search removes A from row 0. Row 1 now holds C, its ID
    // differs from the remembered one, and the loop finds B in row 0, so the selection becomes 0.
    if (w.fileIndex >= 0 && w.fileIndex == list.selected && !list.selectedKey.empty() &&
        key(w.fileIndex) != list.selectedKey) {
        // If the remembered ID is in none of the files, the list comes from another scan, and the
        // index is left as it was set.
        const bool ofThisScan =
            std::any_of(files.begin(), files.end(),
                        [&](const workspaceFile& f) { return f.ID == list.selectedKey; });
        if (ofThisScan) {
            // Cleared before the search, so a file that the filter has hidden ends up without a
            // selection.
            w.fileIndex = -1;
            for (std::int64_t row = 0; row < count; ++row)
                if (key(row) == list.selectedKey) {
                    w.fileIndex = row;
                    break;
                }
        }
    }
    // Remembered for the next frame. A click in the table changes fileIndex but not this, which is
    // how a new choice is told from rows that moved.
    list.selected = w.fileIndex;
    list.selectedKey = w.fileIndex >= 0 ? key(w.fileIndex) : std::string();
}

// Draws the rows and turns a click into fileIndex. It expects followSelection to have run for the
// same rows, so the highlighted row is the right one.
void fileTable(Workspace& w, const std::vector<std::size_t>& rows, float width, float height) {
    constexpr float kPad = 10, kIcon = 18, kGap = 10;
    constexpr float kType = 65, kSize = 80, kStatus = 80, kName = 175;
    const std::vector<workspaceFile>& files = w.scan->Files;
    const float line13 = lineHeight(13), line10 = lineHeight(10);
    const float content = std::max(kIcon, line13 + 5 + line10);
    const float rowHeight = 8 + content + 8;
    // Narrower than its columns, the table scrolls sideways: the name keeps its width. Wider,
    // its columns fill what the vertical scroll bar leaves.
    const float columns = kName + kType + kSize + kStatus + 4 * 2 * kPad;
    const float headerHeight = lineHeight(12) + 16;
    // Worked out ahead of the table, because the inner width must be known when the table begins
    // and depends on whether a vertical scroll bar will take part of it.
    const bool scrolls = headerHeight + static_cast<float>(rows.size()) * rowHeight > height;
    // In a space of 380 the inner width is 480 and the table scrolls sideways; in 700 the columns
    // share what the scroll bar leaves.
    const float inner =
        std::max(width - (scrolls ? ImGui::GetStyle().ScrollbarSize : 0.0f), columns);

    ImGui::BeginDisabled(w.singleEdit.active());
    ScrollMirror scroll(w.fileList.scrollY, "file-table-scroll");
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(kPad, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
    ImGui::PushStyleColor(ImGuiCol_TableHeaderBg, ImVec4(1, 1, 1, 1));
    ImGui::PushStyleColor(ImGuiCol_TableBorderLight, lineColor);
    ImGui::PushStyleColor(ImGuiCol_TableBorderStrong, lineColor);
    // The selected row pale blue under dark text.
    const ImVec4 selected = rgba(0xed, 0xf3, 0xfe);
    ImGui::PushStyleColor(ImGuiCol_Header, selected);
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, installedTheme().surfaceHovered);
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, selected);
    const ImGuiTableFlags flags = ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY |
                                  ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_SizingFixedFit |
                                  ImGuiTableFlags_NoSavedSettings;
    if (ImGui::BeginTable("DICOM 文件列表", 4, flags,
                          ImVec2(std::max(1.0f, width), std::max(1.0f, height)), inner)) {
        ImGui::TableSetupColumn("文件名", ImGuiTableColumnFlags_WidthStretch, 1);
        ImGui::TableSetupColumn("类型", ImGuiTableColumnFlags_WidthFixed, kType);
        ImGui::TableSetupColumn("大小", ImGuiTableColumnFlags_WidthFixed, kSize);
        ImGui::TableSetupColumn("状态", ImGuiTableColumnFlags_WidthFixed, kStatus);
        ImGui::TableSetupScrollFreeze(0, 1);
        ImGui::TableNextRow(ImGuiTableRowFlags_Headers, headerHeight);
        for (int column = 0; column < 4; ++column) {
            ImGui::TableSetColumnIndex(column);
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8);
            textItem({12, mutedColor}, ImGui::TableGetColumnName(column));
        }
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(rows.size()), rowHeight);
        while (clipper.Step())
            for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k) {
                const std::size_t at = rows[static_cast<std::size_t>(k)];
                const workspaceFile& file = files[at];
                // The ID comes from the file's place in the scan, not from the row, so a row's
                // widget state stays with its file while a search filters the list.
                ImGui::PushID(static_cast<int>(at));
                ImGui::TableNextRow(0, rowHeight);
                ImGui::TableSetColumnIndex(0);
                const ImVec2 cell = ImGui::GetCursorScreenPos();
                const float cellWidth = ImGui::GetContentRegionAvail().x;
                // The selectable spans all columns and comes first, so the icon and texts are
                // drawn on top of its highlight. The new index is used by the inspector from the
                // next frame on.
                if (ImGui::Selectable("##file", w.fileIndex == k,
                                      ImGuiSelectableFlags_SpanAllColumns, ImVec2(0, rowHeight)) &&
                    itemsEnabledHere())
                    w.fileIndex = k;
                const float middle = cell.y + rowHeight / 2;
                drawIcon(documentIcon, ImVec2(cell.x, middle - kIcon / 2), kIcon, mutedColor);
                const float textX = cell.x + kIcon + kGap;
                const float textWidth = std::max(0.0f, cellWidth - kIcon - kGap);
                const float textTop = middle - (line13 + 5 + line10) / 2;
                const TextStyle name{13, inkColor};
                const TextStyle series{10, mutedColor};
                textAt(ImVec2(textX, textTop), name, fitted(name, file.FileName, textWidth));
                textAt(ImVec2(textX, textTop + line13 + 5), series,
                       fitted(series, file.SeriesDescription, textWidth));

                const TextStyle small{12, mutedColor};
                const float smallTop = middle - lineHeight(12) / 2;
                ImGui::TableSetColumnIndex(1);
                textAt(ImVec2(ImGui::GetCursorScreenPos().x, smallTop), small,
                       fitted(small, file.Modality, ImGui::GetContentRegionAvail().x));
                ImGui::TableSetColumnIndex(2);
                textAt(ImVec2(ImGui::GetCursorScreenPos().x, smallTop), small,
                       readableBytes(file.Size));
                ImGui::TableSetColumnIndex(3);
                const statusLabel status = fileStatusLabel(file);
                textAt(ImVec2(ImGui::GetCursorScreenPos().x, smallTop), {12, status.colour},
                       status.text);
                ImGui::PopID();
            }
        scroll.read();
        ImGui::EndTable();
    } else {
        GImGui->NextWindowData.ClearFlags(); // the scroll meant for the table's own window
    }
    // Six colours and two variables were pushed before the table was tried, so they are popped in
    // either case.
    ImGui::PopStyleColor(6);
    ImGui::PopStyleVar(2);
    ImGui::EndDisabled();
}

} // namespace

// Shows the filtered table and, with a row selected, the inspector beside it. The steps depend on
// each other: search box, then matching rows, then the corrected selection, then the widths.
void filesPage(Workspace& w) {
    assertUiThread(w);
    if (!w.scan)
        return;
    PageSpacing spacing;
    const workspaceScan& scan = *w.scan;
    const Theme& theme = installedTheme();
    const float width = ImGui::GetContentRegionAvail().x;
    const bool editing = w.singleEdit.active();

    {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const float column = lineHeight(23) + 5 + lineHeight(12);
        const float height = std::max(column, 40.0f);
        const float button = actionButtonWidth("设置编辑规则", &arrowRightIcon);
        const float textWidth = std::max(0.0f, width - button - 16);
        const float y = top.y + (height - column) / 2;
        const TextStyle titleStyle{23, inkColor, 0, true};
        const TextStyle counts{12, mutedColor};
        char line[160];
        std::snprintf(line, sizeof line, "%lld 个文件 · %lld 项检查 · %lld 个序列",
                      static_cast<long long>(scan.Total), static_cast<long long>(scan.Studies),
                      static_cast<long long>(scan.Series));
        textAt(ImVec2(top.x, y), titleStyle, fitted(titleStyle, "文件工作区", textWidth));
        textAt(ImVec2(top.x, y + lineHeight(23) + 5), counts, fitted(counts, line, textWidth));
        ImGui::SetCursorScreenPos(ImVec2(top.x + width - button, top.y + (height - 40) / 2));
        if (actionButton("设置编辑规则", &arrowRightIcon, false, !w.busy.empty() || editing))
            selectPage(w, 1);
        endRow(top, width, height);
    }

    {
        constexpr float kGap = 9, kIcon = 16, kSearch = 36;
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const TextStyle valid{13, successColor};
        const TextStyle unreadable{13, theme.danger};
        const TextStyle sample{12, mutedColor};
        const std::string validText = formatted("%lld 个可处理", scan.Valid);
        const std::string unreadableText = formatted("  ·  %lld 个无法读取", scan.Unreadable);
        // The width of the counts on the right, added up before anything is drawn, since the
        // search box gets what they leave.
        float right = kIcon + kGap + measureText(valid, validText).x;
        if (scan.Unreadable > 0)
            right += kGap + measureText(unreadable, unreadableText).x;
        if (w.demo)
            right += kGap + measureText(sample, "合成样本").x;
        // With a width of 900 and counts of 200 there would be 691 left, which is cut to 430. With
        // a width of 350 it would be 141, which is raised to 180.
        const float search = std::clamp(width - right - kGap, 180.0f, 430.0f);
        searchInput(w.query, "搜索文件", "搜索文件、患者编号或序列", search);
        const float middle = top.y + kSearch / 2;
        // Flush right where there is room, otherwise directly after the search box, so the two do
        // not overlap: with 350 and 200 the counts start at 189, not at 150.
        float x = std::max(top.x + search + kGap, top.x + width - right);
        drawIcon(checkCircleIcon, ImVec2(x, middle - kIcon / 2), kIcon, successColor);
        x += kIcon + kGap;
        x += textAt(ImVec2(x, middle - lineHeight(13) / 2), valid, validText).x + kGap;
        if (scan.Unreadable > 0)
            x +=
                textAt(ImVec2(x, middle - lineHeight(13) / 2), unreadable, unreadableText).x + kGap;
        if (w.demo)
            textAt(ImVec2(x, middle - lineHeight(12) / 2), sample, "合成样本");
        horizontalLine(top.x, top.x + width, top.y + kSearch + 12, lineColor);
        endRow(top, width, kSearch + 12 + 1);
    }

    const std::vector<std::size_t> rows = matchingFiles(scan, w.query);
    followSelection(w, rows);

    constexpr float kBodyGap = 18;
    const ImVec2 body = ImGui::GetCursorScreenPos();
    const float height = std::max(1.0f, ImGui::GetContentRegionAvail().y);
    // Settled before the table is drawn, so the layout of this frame holds even if a click in the
    // table selects or changes a row.
    const bool inspecting = w.fileIndex >= 0;
    // At a width of 900 the table gets 900 - 18 - 340 = 542.
    const float tableWidth =
        inspecting ? std::max(0.0f, width - kBodyGap - kInspectorWidth) : width;
    fileTable(w, rows, tableWidth, height);
    // Checked again because the table may have written a new index since the widths were decided.
    if (inspecting && w.fileIndex >= 0 && w.fileIndex < static_cast<std::int64_t>(rows.size())) {
        ImGui::SetCursorScreenPos(ImVec2(body.x + tableWidth + kBodyGap, body.y));
        fileInspector(w, scan.Files[rows[static_cast<std::size_t>(w.fileIndex)]]);
    }
    endRow(body, width, height);
}

// Draws the side panel for one file: its image, a tag search and its tags. It takes its own copy
// of the file, so the texts stay valid whatever a button does to the scan during this frame.
void fileInspector(Workspace& w, workspaceFile file) {
    assertUiThread(w);
    // Both calls run on each frame the panel is shown, ahead of the code below that reads the
    // tags' loading state and the image.
    ensureSourceTags(w, file);
    loadFileImage(w, file);
    const bool editing = w.singleEdit.active();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float height = std::max(1.0f, ImGui::GetContentRegionAvail().y);
    ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + 1, pos.y + height),
                                              colour(lineColor));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("file-inspector", ImVec2(kInspectorWidth, height), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 12));
    ImGui::Indent(kInspectorPad);
    // The indent is on the left only, so 340 - 22 = 318 remain.
    const float width = kInspectorWidth - kInspectorPad;

    {
        constexpr float kButton = 30, kButtonGap = 4;
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const TextStyle eyebrow{10, mutedColor, 1};
        const TextStyle name{15, inkColor, 0, true};
        const float column = lineHeight(10) + 6 + lineHeight(15);
        const float rowHeight = std::max(column, kButton);
        // The demonstration has just the close button, 30 wide. Otherwise the refresh button joins
        // it and both take 64, which leaves the file name 318 - 64 - 8 = 246.
        const float buttons = w.demo ? kButton : 2 * kButton + kButtonGap;
        const float textWidth = std::max(0.0f, width - buttons - 8);
        const float y = top.y + (rowHeight - column) / 2;
        textAt(ImVec2(top.x, y), eyebrow, "DICOM TAG");
        textAt(ImVec2(top.x, y + lineHeight(10) + 6), name, fitted(name, file.FileName, textWidth));
        float x = top.x + width - buttons;
        if (!w.demo) {
            ImGui::SetCursorScreenPos(ImVec2(x, top.y + (rowHeight - kButton) / 2));
            // Disabled and turning while a read is under way, so the user cannot ask again before
            // the answer is in.
            if (smallIconButtonAnimated("重新读取源文件 Tag", refreshIcon,
                                        w.sourceTags.loading || editing, w.sourceTags.loading,
                                        "source-tags-refresh"))
                loadSourceTags(w, file);
            x += kButton + kButtonGap;
        }
        ImGui::SetCursorScreenPos(ImVec2(x, top.y + (rowHeight - kButton) / 2));
        // The panel is still drawn to its end in this frame and is gone in the next.
        if (smallIconButton("关闭 Tag 预览", closeIcon, editing))
            w.fileIndex = -1;
        endRow(top, width, rowHeight);
    }
    // The demonstration's files exist only in memory, so there is no image to read for them.
    if (!w.demo) {
        dicomImageView(w.sourceImage, "DICOM 首帧快速预览",
                       inspectorImageHeight(ImGui::GetMainViewport()->Size.y), width);
        textItem({10, mutedColor}, "首帧 · 仅供快速查看，非诊断用途");
    }
    searchInput(w.tagQuery, "搜索 Tag 或值", "搜索 Tag 或值", width);
    if (!file.Error.empty())
        selectableText("file-error", {12, installedTheme().danger}, file.Error, width);
    sourceTagList(w, file);

    ImGui::Unindent(kInspectorPad);
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

// ---- Demonstration mode ----------------------------------------------------------------------

namespace {

// Serves twice: as the tag list to choose from and, through its sample values, as the content of
// each synthetic file. The two rows marked false cannot be picked as a rule's target.
const workspaceTag kDemoTags[] = {
    {"0010,0010", "PatientName", "患者姓名", "PN", true, "DEMO^PATIENT"},
    {"0010,0020", "PatientID", "患者编号", "LO", true, "DEMO-001"},
    {"0008,0060", "Modality", "检查类型", "CS", true, "CT"},
    {"0008,1030", "StudyDescription", "检查描述", "LO", true, "Synthetic chest study"},
    {"0008,103E", "SeriesDescription", "序列描述", "LO", true, "Synthetic axial series"},
    {"0008,0080", "InstitutionName", "机构名称", "LO", true, "DEMO HOSPITAL"},
    {"0008,0020", "StudyDate", "检查日期", "DA", true, "20260101"},
    {"0020,000D", "StudyInstanceUID", "检查实例 UID", "UI", true, "2.25.100001"},
    {"0028,0010", "Rows", "图像行数", "US", false, "512"},
    {"0028,0011", "Columns", "图像列数", "US", false, "512"},
};

constexpr int kDemoFiles = 12;
constexpr std::int64_t kDemoFileSize = 526336;

// Builds a scan that looks like a finished import, so the pages need no special case to show it.
// Total and Valid must agree with the number of files made below.
workspaceScan demoScan(const std::vector<workspaceTag>& tags) {
    workspaceScan scan;
    scan.ScanID = "synthetic-demo";
    scan.Sources = {"合成演示/CT"};
    scan.Total = kDemoFiles;
    scan.Valid = kDemoFiles;
    scan.Studies = 1;
    scan.Series = 1;
    for (int n = 1; n <= kDemoFiles; ++n) {
        workspaceFile file;
        char name[32];
        std::snprintf(name, sizeof name, "CT_%04d.dcm", n);
        // IDs count from 0 and names from 1: the first file is demo-0 with the name CT_0001.dcm,
        // the last demo-11 with CT_0012.dcm.
        file.ID = "demo-" + std::to_string(n - 1);
        file.FileName = name;
        file.Path = std::string("synthetic/") + name;
        file.Size = kDemoFileSize;
        file.Valid = true;
        file.Status = "valid";
        file.Modality = "CT";
        file.PatientName = "DEMO^PATIENT";
        file.PatientID = "DEMO-001";
        file.SeriesDescription = "Synthetic axial series";
        // demoPreview reads its original values from this map, so each tag on offer has a value to
        // be changed.
        for (const auto& row : tags)
            file.Tags[row.Tag] = row.Sample;
        scan.Files.push_back(std::move(file));
    }
    return scan;
}

dicomcore::Rule demoRule() {
    dicomcore::Rule rule;
    rule.ID = "demo-rule";
    rule.Enabled = true;
    // Spelled exactly as in kDemoTags, because demoPreview looks the tag up by its text and does
    // not go through tagIdentity.
    rule.TargetTag = "0010,0020";
    rule.TargetKeyword = "PatientID";
    rule.Action = "set";
    rule.Value = "RESEARCH-001";
    rule.VR = "LO";
    rule.MissingBehavior = "add";
    return rule;
}

// Every occurrence of `search` in `text` replaced by `replacement`, left to right; an empty
// search text replaces nothing.
std::string replaced(const std::string& text, const std::string& search,
                     const std::string& replacement) {
    // Without this the loop below would not end: an empty text is found at once at every position,
    // and the search would not move forward.
    if (search.empty())
        return text;
    std::string out;
    std::size_t from = 0;
    // Continues behind the text just found, so the inserted replacement is not searched again:
    // replacing a with aa in aba gives aabaa.
    for (std::size_t at; (at = text.find(search, from)) != std::string::npos;
         from = at + search.size())
        out.append(text, from, at - from).append(replacement);
    out.append(text, from, std::string::npos);
    return out;
}

} // namespace

// Puts the workspace into demonstration mode. What belonged to the real files is dropped first,
// then the tags, the scan, one rule and the selection are filled in, so that the first page opens
// with its inspector.
void LoadDemo(Workspace& w) {
    assertUiThread(w);
    invalidate(w);
    resetSourceTags(w);
    // Saved only on the way in. Loading the demonstration a second time would otherwise store its
    // notice as the user's output folder.
    if (!w.demo)
        w.outputBeforeDemo = w.output;
    w.demo = true;
    w.page = 0;
    w.fileIndex = 0;
    w.output = "合成演示 · 不会写入文件";
    w.err.clear();
    w.query.clear();
    w.tagQuery.clear();
    w.tags.assign(std::begin(kDemoTags), std::end(kDemoTags));
    // Needs the tags set just before, as their samples become the values of the files.
    w.scan = demoScan(w.tags);
    w.rules = {demoRule()};
}

// Plays the enabled rules through in memory, file by file, with no engine involved. Each rule
// works on what the rules before it left: after a set to RESEARCH-001, a prefix of X- shows
// RESEARCH-001 as before and X-RESEARCH-001 as after.
workspacePreview demoPreview(const Workspace& w) {
    workspacePreview preview;
    if (!w.scan)
        return preview;
    for (const workspaceFile& file : w.scan->Files) {
        // The rules change this copy; the scan keeps its original values, so each new preview
        // starts from the same data.
        std::map<std::string, std::string> tags = file.Tags; // a working copy
        bool changed = false;
        for (const dicomcore::Rule& rule : w.rules) {
            if (!rule.Enabled)
                continue;
            const auto found = tags.find(rule.TargetTag);
            const bool present = found != tags.end();
            // Copied out of the map, because the entry is overwritten or erased further down while
            // this value is still needed for the comparison.
            const std::string before = present ? found->second : std::string();
            std::string after = before;
            bool stays = true;
            const std::string& action = rule.Action;
            if (action == "set") {
                after = dicomcore::str(rule.Value);
            } else if (action == "copy") {
                const auto source = rule.SourceTag ? tags.find(*rule.SourceTag) : tags.end();
                // A source tag that is not set or not in the file yields an empty text.
                after = source != tags.end() ? source->second : std::string();
            } else if (action == "clear") {
                after.clear();
            } else if (action == "prefix") {
                after = dicomcore::str(rule.Value) + before;
            } else if (action == "suffix") {
                after = before + dicomcore::str(rule.Value);
            } else if (action == "replace") {
                after = replaced(before, dicomcore::str(rule.Search), dicomcore::str(rule.Replace));
            } else if (action == "remove") {
                after.clear();
                // Tells a removed tag from an emptied one; both leave an empty text behind.
                stays = false;
            } else if (action == "generate_uid") {
                after = "2.25.900001";
            }

            workspaceChange row;
            row.ID = file.ID + rule.ID;
            row.FileID = file.ID;
            row.FileName = file.FileName;
            row.Tag = rule.TargetTag;
            row.Keyword = rule.TargetKeyword;
            // Before is filled only if the tag was there and After only if it remains, so an added
            // or removed tag has one side unset.
            if (present)
                row.Before = before;
            if (stays)
                row.After = after;
            row.Status = "skipped";
            // Written back after each rule, which is what lets the next one build on it.
            if (stays)
                tags[rule.TargetTag] = after;
            else
                tags.erase(rule.TargetTag);
            // Comparing the texts is not enough. Clearing a tag that was missing has empty text on
            // both sides but adds the tag, so it counts; removing a tag that was missing changes
            // nothing and stays skipped.
            if (after != before || (present && !stays) || (!present && stays)) {
                row.Status = "changed";
                ++preview.ChangeCount;
                changed = true;
            }
            preview.Changes.push_back(std::move(row));
        }
        // Picks one of the two counters, so a file counts once however many rules changed it. The
        // twelve files with the single demo rule give 12 changed files and 12 changes.
        ++(changed ? preview.ChangedFiles : preview.SkippedFiles);
    }
    return preview;
}

} // namespace tagwright
