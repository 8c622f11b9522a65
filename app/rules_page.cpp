/*
 * Draws the list of editing rules as a page and the form for one rule as a modal dialog, both anew
 * from the workspace in each frame. The page switches rules on and off in place, deletes them, and
 * opens the form through openRule with a rule's position, or -1 for a new rule. The form edits
 * only the draft in the workspace; saveRule takes it from there. Most parts are placed by hand
 * from a remembered top left corner, and endRow then closes the row with its full size, so
 * measuring, drawing and closing must keep that order.
 */
#include "rules_page.hpp"

#include "controls.hpp"
#include "core/rule_editing.hpp"
#include "keyboard_order.hpp"
#include "redraw.hpp"

#include <algorithm>
#include <chrono>
#include <imgui.h>
#include <optional>

namespace tagwright {

namespace {

// How far an element keyed by `key` is into its entrance (0 to 1, easing out), which starts
// the first time it is drawn and lasts `seconds`.
float entrance(ImGuiID key, float seconds) {
    // -1 marks a key not drawn before, as ImGui's time is not negative. The start time lives in
    // the current window's storage, so a row that scrolls out of view and back keeps it and does
    // not enter again.
    float& start = *ImGui::GetStateStorage()->GetFloatRef(key, -1.0f);
    const float now = static_cast<float>(ImGui::GetTime());
    if (start < 0)
        start = now;
    // With 0.18 seconds, a frame 0.09 seconds after the start has t = 0.5 and gives 1 - 0.125 =
    // 0.875: most of the movement happens early.
    const float t = std::clamp((now - start) / seconds, 0.0f, 1.0f);
    // Asks for the next frame while the entrance runs; without it an element could stay half faded
    // until something else caused a redraw.
    if (t < 1)
        platform::requestRedraw();
    return 1 - (1 - t) * (1 - t) * (1 - t);
}

} // namespace

namespace {

// The rule list's rows all have the height of three lines, the switch and two buttons.
struct RuleRowMetrics {
    // The title with its Tag, the sample with its outcome, and the summary; `content` is the three
    // with their gaps, `row` adds the padding above and below.
    float line1, line2, line3, content, row;
};

RuleRowMetrics ruleRowMetrics() {
    RuleRowMetrics m;
    m.line1 = std::max(lineHeight(17), lineHeight(11));
    m.line2 = std::max(lineHeight(14), 15.0f);
    m.line3 = lineHeight(11);
    // Lines of 20, 16 and 13 give 20 + 10 + 16 + 10 + 13 = 69, and a row of 117. The minimum of 30
    // keeps room for the buttons.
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
    // Keyed by the rule's ID and not its position, so that after a deletion the rows below keep
    // their own entrance and control state instead of taking over their neighbour's.
    ImGui::PushID(rule.ID.c_str());
    const float shown = entrance(ImGui::GetID("entrance"), 0.18f);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // The fade multiplies the alpha already in force. GetColorU32 applies it as well, so the arrow
    // and the dividing line fade along with the rest.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * shown);
    // The content starts 8 lower and moves up: at 0.875 it is still 1 below its place. The row's
    // own top and height do not move, so the list's layout stays still.
    const float rise = 8 * (1 - shown);
    const float y0 = top.y + 24 + rise; // top of the content
    ImDrawList* list = ImGui::GetWindowDrawList();

    const TextStyle number{12, mutedColor, 0, false, true};
    textAt(ImVec2(top.x, y0 + (m.content - lineHeight(12)) / 2), number, texts.number);

    // The fixed parts are placed from the right edge inwards and the text column takes what is
    // left. For a width of 800, counted from the row's left edge, the trash button is at 770, the
    // pencil at 722, the switch at 668, and the column runs from 46 for 604.
    const float right = top.x + width;
    const float trashX = right - kButton;
    const float pencilX = trashX - kGap - kButton;
    const float switchX = pencilX - kGap - kSwitch;
    const float columnX = top.x + kNumber + kGap;
    const float columnWidth = std::max(0.0f, switchX - kGap - columnX);
    // Keeps the texts out of the switch and buttons. The last argument intersects it with the clip
    // in force, without which a half scrolled row would draw outside the list.
    list->PushClipRect(ImVec2(columnX, top.y), ImVec2(columnX + columnWidth, top.y + m.row), true);
    float y = y0 + (m.content - (m.line1 + 10 + m.line2 + 10 + m.line3)) / 2;
    {
        const TextStyle title{17, inkColor, 0, true};
        const TextStyle tag{11, mutedColor, 0, false, true};
        // Only the title is shortened to the column. The Tag follows 10 after its drawn width, and
        // behind a long title the clip rectangle cuts it off.
        const std::string titleText = fitted(title, texts.title, columnWidth);
        const ImVec2 t =
            textAt(ImVec2(columnX, y + (m.line1 - lineHeight(17)) / 2), title, titleText);
        textAt(ImVec2(columnX + t.x + 10, y + (m.line1 - lineHeight(11)) / 2), tag, texts.tag);
        y += m.line1 + 10;
    }
    {
        const TextStyle sample{14, mutedColor, 0, false};
        const TextStyle outcome{14, accentColor, 0, false};
        // The sample gets at most 260, so a long one leaves room for the result. In a column of
        // 604 the outcome then has 604 - 260 - 16 - 15 - 16 = 297.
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
    // The switch is bound to the rule in the workspace, so the change is already made when it
    // answers true; a preview made before it no longer fits the rules.
    if (switchToggle("启用 " + keyword, rule.Enabled, busy))
        invalidate(w);
    ImGui::SetCursorScreenPos(ImVec2(pencilX, y0 + (m.content - kButton) / 2));
    // Both clicks are only noted here and acted on after the style and ID stacks are restored: the
    // edit at the end of this row, the deletion by the caller after the list.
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
    // GetItemRectSize answers for the item drawn last, so this must directly follow the title.
    const float titleHeight = ImGui::GetItemRectSize().y;
    const float headerHeight = std::max(titleHeight, 40.0f);
    ImGui::SetCursorScreenPos(ImVec2(top.x + width - actionButtonWidth("添加规则", &plusIcon),
                                     top.y + (headerHeight - 40) / 2));
    // A rule needs a Tag to work on, so the button is off while no Tags are known, and also while
    // the workspace is busy. The -1 stands for a new rule, which the dialog's title tests as an
    // index below 0.
    if (actionButton("添加规则", &plusIcon, true, !w.busy.empty() || w.tags.empty()))
        openRule(w, -1);
    endRow(top, width, headerHeight);

    if (w.rules.empty()) {
        emptyPanel(slidersIcon, "让批量修改变得简单", "从文件中的 Tag 列表开始，添加第一条规则。");
        return;
    }

    // The footer is measured before the list is drawn, because the list takes all the height that
    // the footer and the gap leave. The list's minimum of 1 matters: ImGui reads a child height of
    // 0 or less as a request to fill the remaining space.
    const float footerHeight = std::max(16.0f, lineHeight(12));
    const float listHeight =
        std::max(1.0f, ImGui::GetContentRegionAvail().y - footerHeight - kPageSpacing);
    const RuleRowMetrics metrics = ruleRowMetrics();
    std::optional<std::size_t> doomed;
    {
        // Created before the child begins and read before it ends, since ImGui's scroll position
        // is that of the current window.
        ScrollMirror scroll(w.rulesList.scrollY, "rules-list-scroll");
        ImGui::BeginChild("rules-list", ImVec2(width, listHeight));
        // No spacing between items: the clipper takes rows to be exactly metrics.row apart, and
        // any extra would shift them against its reckoning.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        // Taken inside the child, so a scrollbar is already subtracted.
        const float rowWidth = ImGui::GetContentRegionAvail().x;
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(w.rules.size()), metrics.row);
        // Only rows in view are built. The row is drawn before `doomed` is tested, so a noted
        // deletion never skips the drawing of a later row.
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
    // The constructor opens the group and the destructor draws the description and closes it, so
    // the control belongs between them, in a scope of its own. Once that scope ends, the whole
    // group is ImGui's last item.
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
    // A copy would end the same group and pop the same style a second time.
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

private:
    // A view, read only in the destructor: the text passed in must outlive the field.
    std::string_view m_description;
};

} // namespace

// Every input writes straight into the draft, so closing the dialog by its icon or by cancel
// leaves the rules as they were.
void ruleDialog(Workspace& w) {
    assertUiThread(w);
    DialogLook look; // the default panel, with its shadow
    look.shadow = true;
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
        // Clears only the flag; the rest of the form is still drawn in this frame.
        if (smallIconButton("关闭规则编辑", closeIcon, false))
            w.ruleOpen = false;
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
        endRow(top, width, height);
        ImGui::PopStyleVar();
        textItem({13, mutedColor, 0, false}, "选择 Tag，定义修改方式。保存前验证输入。");
    }

    // Any Tag can be the source of a copy, but only an editable one can be the target of a rule.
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
    // The draft holds the choice as text, so the row is found by building the same text again.
    // While the text matches no Tag there is no hint, and the break keeps it to one.
    for (const auto& row : w.tags)
        if (tagChoice(row) == w.draft.tag) {
            selectableText("sample-hint", {12, mutedColor, 0, false},
                           row.VR + "   原值示例：" + shortValue(row.Sample), width, 2);
            break;
        }

    std::vector<std::string> labels;
    std::string_view description;
    for (const auto& action : ruleActions) {
        labels.push_back(action.label);
        if (w.draft.action == action.label)
            description = action.description;
    }
    {
        Field field("编辑动作", description);
        selectBox("编辑动作", w.draft.action, labels, width);
    }
    // Each action shows only its own inputs, bound to separate parts of the draft, so nothing here
    // clears what was typed for another action. The cases are all listed, without a default, which
    // lets the compiler warn about a new action.
    switch (draftAction(w.draft)) {
    case dicomcore::RuleAction::Set:
    case dicomcore::RuleAction::Prefix:
    case dicomcore::RuleAction::Suffix: {
        Field field("修改后的值");
        textInput("修改后的值", w.draft.value, "输入要写入的内容", width);
        break;
    }
    case dicomcore::RuleAction::Replace: {
        // Two fields side by side with 14 between them: a width of 600 gives 293 each, the second
        // starting at 307.
        const float half = (width - 14) / 2;
        const ImVec2 row = ImGui::GetCursorScreenPos();
        {
            Field field("查找");
            textInput("查找", w.draft.search, "", half);
        }
        // The first group's height has to be read before the second replaces it as the last item;
        // the row then closes with the taller of the two.
        const float height = ImGui::GetItemRectSize().y;
        ImGui::SetCursorScreenPos(ImVec2(row.x + half + 14, row.y));
        {
            Field field("替换为");
            textInput("替换为", w.draft.replacement, "", half);
        }
        endRow(row, width, std::max(height, ImGui::GetItemRectSize().y));
        break;
    }
    case dicomcore::RuleAction::Copy: {
        Field field("来源 Tag");
        comboBox("复制来源 Tag", w.draft.source, sources, width);
        break;
    }
    case dicomcore::RuleAction::Clear:
    case dicomcore::RuleAction::Remove:
    case dicomcore::RuleAction::GenerateUID:
    case dicomcore::RuleAction::Unknown: // no input of its own
        break;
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
    // Both widths are needed before either button is drawn, as they stand against the right edge.
    // With a width of 600, a save button of 110 and a cancel button of 70, cancel starts at 411
    // and save at 490.
    const float save = actionButtonWidth("保存规则", &checkIcon);
    const float cancel = actionButtonWidth("取消", nullptr);
    ImGui::SetCursorScreenPos(ImVec2(footer.x + width - save - 9 - cancel, footer.y));
    if (actionButton("取消", nullptr, false, false))
        w.ruleOpen = false;
    // The main button comes after every field and the cancel button, so that each of them has had
    // its chance at Enter before keyboardEnter is asked.
    ImGui::SetCursorScreenPos(ImVec2(footer.x + width - save, footer.y));
    // Enter that no field, list or button of the dialog used saves, as the main button does.
    if (actionButton("保存规则", &checkIcon, true, false) || keyboardEnter())
        saveRule(w);
    endRow(footer, width, kButtons);
}

} // namespace tagwright
