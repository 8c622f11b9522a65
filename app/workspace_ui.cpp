#include "workspace_ui.hpp"

#include "background.hpp"
#include "file_manager.hpp"
#include "image_preview_ui.hpp"
#include "import_ui.hpp"
#include "redraw.hpp"
#include "single_file_destination.hpp"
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
    bindTagReaders(*w);        // inspectSource, inspectOutput
    bindImageReader(*w);       // inspectImage
    bindCopyText(*w);          // copyText
    bindSourceInspector(*w);   // inspectSources
    bindSingleDestination(*w); // chooseSingleDestination
    w->openOutputPath = [](const std::string& path) { return platform::openInFileManager(path); };
    // The other injected operations stay none until the parts that provide them land: the
    // single-file open and save (openSingleFile, saveSingleFile). A none operation turns its
    // feature off.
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

// ---- Drawing helpers of the pages ---------------------------------------------------------------

namespace {

constexpr float kPageGap = 14; // between the children of the page area

ImVec4 rgb(int r, int g, int b, float a = 1) {
    return ImVec4(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                  static_cast<float>(b) / 255.0f, a);
}

float lineHeight(float size) {
    return measureText({size, {}, 0, false}, "Ag").y;
}

std::string formatted(const char* format, std::int64_t n) {
    char buf[96];
    std::snprintf(buf, sizeof buf, format, static_cast<long long>(n));
    return buf;
}

// The text cut to `width`, with "…" where it was cut (never inside a character).
std::string fitted(const TextStyle& style, const std::string& text, float width) {
    if (text.empty() || measureText(style, text).x <= width)
        return text;
    const std::string ellipsis = "…";
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            cuts.push_back(i);
    std::size_t lo = 0, hi = cuts.size() - 1; // the longest cut that fits lies in [lo, hi]
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (measureText(style, text.substr(0, cuts[mid]) + ellipsis).x <= width)
            lo = mid;
        else
            hi = mid - 1;
    }
    return text.substr(0, cuts[lo]) + ellipsis;
}

// Draws one line of text at `pos` without placing an item; answers its size.
ImVec2 textAt(ImVec2 pos, const TextStyle& style, std::string_view text) {
    drawText(ImGui::GetWindowDrawList(), pos, style, text);
    return measureText(style, text);
}

// The page's children stand kPageGap apart, as in the page area.
struct PageSpacing {
    PageSpacing() {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                            ImVec2(ImGui::GetStyle().ItemSpacing.x, kPageGap));
    }
    ~PageSpacing() { ImGui::PopStyleVar(); }
    PageSpacing(const PageSpacing&) = delete;
    PageSpacing& operator=(const PageSpacing&) = delete;
};

// Ends a row drawn at absolute positions: the cursor goes below it, as after one item.
void endRow(ImVec2 top, float width, float height) {
    ImGui::SetCursorScreenPos(top);
    ImGui::ItemSize(ImVec2(width, height));
    ImGui::ItemAdd(ImRect(top, ImVec2(top.x + width, top.y + height)), 0);
}

// A list's scroll position lives in the toolkit's window; the workspace's list state mirrors it
// after every frame, and a position that the workspace itself changed (a reset) is handed back
// to the toolkit before the list is drawn.
class ScrollMirror {
public:
    ScrollMirror(float& scrollY, const char* key)
        : m_scrollY(scrollY), m_storage(ImGui::GetStateStorage()), m_key(ImGui::GetID(key)),
          m_seen(scrollY) {
        if (m_storage->GetFloat(m_key, 0) != m_scrollY)
            ImGui::SetNextWindowScroll(ImVec2(-1, m_scrollY));
    }
    // Inside the list window.
    void read() { m_seen = ImGui::GetScrollY(); }
    ~ScrollMirror() {
        m_scrollY = m_seen;
        m_storage->SetFloat(m_key, m_seen);
    }
    ScrollMirror(const ScrollMirror&) = delete;
    ScrollMirror& operator=(const ScrollMirror&) = delete;

private:
    float& m_scrollY;
    ImGuiStorage* m_storage;
    ImGuiID m_key;
    float m_seen;
};

// How far an element keyed by `key` is into its entrance (0 to 1, easing out), which starts
// the first time it is drawn and lasts `seconds`.
float entrance(ImGuiID key, float seconds) {
    float& start = *ImGui::GetStateStorage()->GetFloatRef(key, -1.0f);
    const float now = static_cast<float>(ImGui::GetTime());
    if (start < 0)
        start = now;
    const float t = std::clamp((now - start) / seconds, 0.0f, 1.0f);
    if (t < 1)
        platform::requestRedraw();
    return 1 - (1 - t) * (1 - t) * (1 - t);
}

} // namespace

void emptyPanel(const Icon& icon, std::string_view title, std::string_view text) {
    constexpr float kIcon = 38, kGap = 15, kTitleMargin = 8;
    const TextStyle titleStyle{21, inkColor, 0, false};
    const TextStyle textStyle{14, mutedColor, 0, false};
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 titleSize = measureText(titleStyle, title);
    const ImVec2 textSize = measureText(textStyle, text);
    const float content = kIcon + kGap + kTitleMargin + titleSize.y + kGap + textSize.y;
    const float width = std::max(avail.x, 1.0f);
    const float height = std::max(avail.y, content);
    const float centre = pos.x + width / 2;
    float y = pos.y + (height - content) / 2;
    animatedIcon(icon, {}, false)
        .draw(ImGui::GetWindowDrawList(), ImVec2(centre - kIcon / 2, y), kIcon,
              ImGui::GetColorU32(rgb(0xa2, 0xb2, 0xc9)));
    y += kIcon + kGap + kTitleMargin;
    textAt(ImVec2(centre - titleSize.x / 2, y), titleStyle, title);
    y += titleSize.y + kGap;
    // Centre-aligned, line by line.
    std::string_view rest = text;
    while (true) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        const ImVec2 size = measureText(textStyle, line);
        textAt(ImVec2(centre - size.x / 2, y), textStyle, line);
        if (end == std::string_view::npos)
            break;
        y += lineHeight(textStyle.size);
        rest.remove_prefix(end + 1);
    }
    endRow(pos, width, height);
}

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

const std::array<missingBehaviorChoice, 3> missingBehaviorChoices = {{
    {"添加 Tag", "add"},
    {"跳过修改", "skip"},
    {"报告错误", "error"},
}};

std::string tagChoice(const workspaceTag& row) {
    return row.Name + " · " + row.Keyword + "  (" + row.Tag + ")";
}

std::string actionName(const std::string& code) {
    for (const auto& action : ruleActions)
        if (code == action.code)
            return action.label;
    return code;
}

std::string valueText(const std::optional<std::string>& value) {
    return value ? shortValue(*value) : "不存在";
}

void openRule(Workspace& w, std::int64_t position) {
    assertUiThread(w);
    if (position < -1 || position >= static_cast<std::int64_t>(w.rules.size()))
        return;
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
    if (const workspaceTag* row = tagByID(w, rule.TargetTag))
        w.draft.tag = tagChoice(*row);
    w.draft.value = dicomcore::str(rule.Value);
    w.draft.search = dicomcore::str(rule.Search);
    w.draft.replacement = dicomcore::str(rule.Replace);
    if (rule.SourceTag)
        if (const workspaceTag* row = tagByID(w, *rule.SourceTag))
            w.draft.source = tagChoice(*row);
    for (const auto& choice : missingBehaviorChoices)
        if (rule.MissingBehavior == choice.code && std::string_view(choice.code) != "add")
            w.draft.missing = choice.label;
}

void saveRule(Workspace& w) {
    assertUiThread(w);
    const workspaceTag* target = nullptr;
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
    rule.ID =
        "rule-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    rule.TargetTag = target->Tag;
    rule.TargetKeyword = target->Keyword;
    // Always present, whatever the action: hidden inputs keep their texts and are saved.
    rule.VR = target->VR;
    rule.Value = w.draft.value;
    rule.Search = w.draft.search;
    rule.Replace = w.draft.replacement;
    for (const auto& action : ruleActions)
        if (w.draft.action == action.label) {
            rule.Action = action.code;
            break;
        }
    // An index that no longer names a rule (the list was replaced under the dialog) keeps the
    // user's work as a new rule rather than overwrite another.
    const bool editing =
        w.draft.index >= 0 && w.draft.index < static_cast<std::int64_t>(w.rules.size());
    if (editing) {
        const dicomcore::Rule& old = w.rules[static_cast<std::size_t>(w.draft.index)];
        rule.ID = old.ID;
        rule.Enabled = old.Enabled;
    }
    for (const auto& row : w.tags) // the last row with that text
        if (tagChoice(row) == w.draft.source)
            rule.SourceTag = row.Tag;
    for (const auto& choice : missingBehaviorChoices)
        if (w.draft.missing == choice.label)
            rule.MissingBehavior = choice.code;

    if (auto valid = dicomcore::Validate(rule); !valid) {
        w.ruleError = valid.error().message;
        return;
    }
    if (editing)
        w.rules[static_cast<std::size_t>(w.draft.index)] = std::move(rule);
    else
        w.rules.push_back(std::move(rule));
    w.ruleOpen = false;
    invalidate(w);
}

void deleteRule(Workspace& w, std::size_t position) {
    assertUiThread(w);
    if (position >= w.rules.size())
        return;
    w.rules.erase(w.rules.begin() + static_cast<std::ptrdiff_t>(position));
    invalidate(w);
}

ruleRowTexts ruleRow(const Workspace& w, std::size_t position) {
    const dicomcore::Rule& rule = w.rules.at(position);
    const workspaceTag* row = tagByID(w, rule.TargetTag);
    ruleRowTexts texts;
    texts.number = formatted("%02lld", static_cast<std::int64_t>(position) + 1);
    texts.title = row ? row->Name : rule.TargetKeyword;
    texts.tag = rule.TargetTag;
    texts.sample = row ? shortValue(row->Sample) : "不存在";
    texts.outcome = rule.Action == "set" ? valueText(rule.Value) : actionName(rule.Action);
    texts.summary = actionName(rule.Action) + "  ·  " + rule.TargetKeyword;
    return texts;
}

namespace {

// The rule list's rows all have the height of three lines, the switch and two buttons.
struct RuleRowMetrics {
    float line1, line2, line3, content, row;
};

RuleRowMetrics ruleRowMetrics() {
    RuleRowMetrics m;
    m.line1 = std::max(lineHeight(17), lineHeight(11));
    m.line2 = std::max(lineHeight(14), 15.0f);
    m.line3 = lineHeight(11);
    m.content = std::max(m.line1 + 10 + m.line2 + 10 + m.line3, 30.0f);
    m.row = 24 + m.content + 24;
    return m;
}

// One row of the rule list; answers whether its delete button was clicked.
bool drawRuleRow(Workspace& w, std::size_t position, const RuleRowMetrics& m, float width) {
    constexpr float kNumber = 28, kGap = 18, kSwitch = 36, kButton = 30;
    dicomcore::Rule& rule = w.rules[position];
    const ruleRowTexts texts = ruleRow(w, position);
    const bool busy = !w.busy.empty();
    ImGui::PushID(rule.ID.c_str());
    const float shown = entrance(ImGui::GetID("entrance"), 0.18f);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * shown);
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
    if (actionButton("添加规则", &plusIcon, true, !w.busy.empty() || w.tags.empty()))
        openRule(w, -1);
    endRow(top, width, headerHeight);

    if (w.rules.empty()) {
        emptyPanel(slidersIcon, "让批量修改变得简单", "从文件中的 Tag 列表开始，添加第一条规则。");
        return;
    }

    const float footerHeight = std::max(16.0f, lineHeight(12));
    const float listHeight =
        std::max(1.0f, ImGui::GetContentRegionAvail().y - footerHeight - kPageGap);
    const RuleRowMetrics metrics = ruleRowMetrics();
    std::optional<std::size_t> doomed;
    {
        ScrollMirror scroll(w.rulesList.scrollY, "rules-list-scroll");
        ImGui::BeginChild("rules-list", ImVec2(width, listHeight));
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
    explicit Field(std::string_view label, std::string_view description = {})
        : m_description(description) {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
        ImGui::BeginGroup();
        fieldLabel(label);
    }
    ~Field() {
        fieldDescription(m_description);
        ImGui::EndGroup();
        ImGui::PopStyleVar();
    }
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

private:
    std::string_view m_description;
};

} // namespace

void ruleDialog(Workspace& w) {
    assertUiThread(w);
    DialogLook look;
    look.width = 570;
    look.padding = 28;
    look.radius = 16;
    look.gap = 16;
    look.backdrop = rgb(20, 30, 48, 0.19f);
    look.shadow = true;
    look.shadowOffset = ImVec2(0, 18);
    look.shadowBlur = 70;
    look.shadowColour = rgb(20, 30, 48, 0.13f);
    Dialog dialog("##rule-editor", w.ruleOpen, look);
    if (!dialog)
        return;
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
    for (const auto& row : w.tags)
        if (tagChoice(row) == w.draft.tag) {
            selectableText("sample-hint", {12, mutedColor, 0, false},
                           row.VR + "   原值示例：" + shortValue(row.Sample), width, 2);
            break;
        }

    std::vector<std::string> labels;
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
    if (code == "set" || code == "prefix" || code == "suffix") {
        Field field("修改后的值");
        textInput("修改后的值", w.draft.value, "输入要写入的内容", width);
    } else if (code == "replace") {
        const float half = (width - 14) / 2;
        const ImVec2 row = ImGui::GetCursorScreenPos();
        {
            Field field("查找");
            textInput("查找", w.draft.search, "", half);
        }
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
    ImGui::SetCursorScreenPos(ImVec2(footer.x + width - save - 9 - cancel, footer.y));
    if (actionButton("取消", nullptr, false, false))
        w.ruleOpen = false;
    ImGui::SetCursorScreenPos(ImVec2(footer.x + width - save, footer.y));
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
    return {"将修改", accentColor};
}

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

std::string resultCounts(const workspaceResult& result) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%lld 个成功 · %lld 个跳过 · %lld 个失败",
                  static_cast<long long>(result.Succeeded), static_cast<long long>(result.Skipped),
                  static_cast<long long>(result.Failed));
    return buf;
}

std::vector<std::pair<std::string, std::string>> resultFacts(const workspaceResult& result) {
    char seconds[64];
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
        const TextStyle note = preview.FailedFiles <= 0
                                   ? TextStyle{12, successColor, 0, false}
                                   : TextStyle{theme.fontSize, theme.danger, 0, false};
        const std::string noteText = preview.FailedFiles <= 0
                                         ? std::string("预览完成 · 尚未写入")
                                         : formatted("%lld 个错误", preview.FailedFiles);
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
        std::string joined;
        for (const auto& warning : preview.Warnings)
            joined += (joined.empty() ? "" : "\n") + warning;
        const TextStyle style{12, theme.warning, 0, false};
        textItem(style, wrapText(style, joined, width, 3));
    }
    searchInput(w.query, "搜索修改记录", "搜索 Tag、原值、修改值或文件名", 370);

    const std::vector<std::size_t> shown = matchingChanges(preview, w.query);
    const float line14 = lineHeight(14), line10 = lineHeight(10);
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
        ImGui::TableSetupScrollFreeze(0, 1);
        ImGui::TableNextRow(ImGuiTableRowFlags_Headers, lineHeight(12) + 16);
        for (int column = 0; column < 4; ++column) {
            ImGui::TableSetColumnIndex(column);
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8);
            textItem({12, mutedColor, 0, false}, ImGui::TableGetColumnName(column));
        }
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(shown.size()), rowHeight);
        while (clipper.Step())
            for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k) {
                const workspaceChange& change = preview.Changes[shown[static_cast<std::size_t>(k)]];
                ImGui::PushID(k);
                ImGui::TableNextRow(0, rowHeight);
                ImGui::TableSetColumnIndex(0);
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
        scroll.read();
        ImGui::EndTable();
    } else {
        GImGui->NextWindowData.ClearFlags(); // the scroll meant for the table's own window
    }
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

    const workspaceResult& result = *w.result;
    const Theme& theme = installedTheme();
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
            ImGui::SetCursorScreenPos(ImVec2(top.x + 130 + 24, top.y + 12));
            const float valueHeight =
                selectableText("fact-" + std::to_string(index++), {13, inkColor, 0, false}, value,
                               std::max(1.0f, inner - 130 - 24));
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

// ---- Demonstration mode ----------------------------------------------------------------------

namespace {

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
    if (search.empty())
        return text;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(search, from)) != std::string::npos;
         from = at + search.size())
        out.append(text, from, at - from).append(replacement);
    out.append(text, from, std::string::npos);
    return out;
}

} // namespace

void LoadDemo(Workspace& w) {
    assertUiThread(w);
    invalidate(w);
    resetSourceTags(w);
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
    w.scan = demoScan(w.tags);
    w.rules = {demoRule()};
}

workspacePreview demoPreview(const Workspace& w) {
    workspacePreview preview;
    if (!w.scan)
        return preview;
    for (const workspaceFile& file : w.scan->Files) {
        std::map<std::string, std::string> tags = file.Tags; // a working copy
        bool changed = false;
        for (const dicomcore::Rule& rule : w.rules) {
            if (!rule.Enabled)
                continue;
            const auto found = tags.find(rule.TargetTag);
            const bool present = found != tags.end();
            const std::string before = present ? found->second : std::string();
            std::string after = before;
            bool stays = true;
            const std::string& action = rule.Action;
            if (action == "set") {
                after = dicomcore::str(rule.Value);
            } else if (action == "copy") {
                const auto source = rule.SourceTag ? tags.find(*rule.SourceTag) : tags.end();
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
            if (present)
                row.Before = before;
            if (stays)
                row.After = after;
            row.Status = "skipped";
            if (stays)
                tags[rule.TargetTag] = after;
            else
                tags.erase(rule.TargetTag);
            if (after != before || (present && !stays) || (!present && stays)) {
                row.Status = "changed";
                ++preview.ChangeCount;
                changed = true;
            }
            preview.Changes.push_back(std::move(row));
        }
        ++(changed ? preview.ChangedFiles : preview.SkippedFiles);
    }
    return preview;
}

} // namespace tagwright
