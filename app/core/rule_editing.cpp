/*
 * Moves rules between the workspace's list and the editor's draft. `openRule` fills the draft with
 * display texts; `saveRule` maps them back to a tag, an action and a missing behavior, has the
 * engine judge the rule and only then changes the list. Because the draft holds labels and not
 * codes, the two tables and `tagChoice` must give the same text in both directions. Saving and
 * deleting both end with `invalidate`.
 */
#include "core/rule_editing.hpp"

#include "core/strings.hpp"

#include <chrono>

namespace tagwright {

using dicomcore::RuleAction;

// `draftAction` and `saveRule` find an action by comparing labels, so no two labels may be equal.
// The first entry is what a fresh draft starts with.
const std::array<ruleActionChoice, dicomcore::kRuleActionNames.size()> ruleActions = {{
    {RuleAction::Set, "设置为新值", "将所选 Tag 的值统一设置为输入内容。"},
    {RuleAction::Replace, "查找并替换", "仅替换原值中匹配的文本，其余部分保持不变。"},
    {RuleAction::Prefix, "添加前缀", "在原值前添加文本，最终值在预览时再次校验。"},
    {RuleAction::Suffix, "添加后缀", "在原值后添加文本，最终值在预览时再次校验。"},
    {RuleAction::Clear, "清空值", "保留 Tag，将值置空；必需字段可能不允许为空。"},
    {RuleAction::Remove, "移除 Tag", "从输出副本移除 Tag；保护字段不允许删除。"},
    {RuleAction::Copy, "复制其他 Tag 的值", "读取同一文件中的来源 Tag，复制到目标 Tag。"},
    {RuleAction::GenerateUID, "重新生成 UID", "生成新 UID，相同原始 UID 保持映射一致。"},
}};

// The code of the first entry is also the one `saveRule` sets before it looks at the draft, so the
// two defaults have to agree.
const std::array<missingBehaviorChoice, 3> missingBehaviorChoices = {{
    {"添加 Tag", "add"},
    {"跳过修改", "skip"},
    {"报告错误", "error"},
}};

std::string tagChoice(const workspaceTag& row) {
    return row.Name + " · " + row.Keyword + "  (" + row.Tag + ")";
}

std::string actionName(const std::string& code) {
    // The engine resolves the text first, so the label follows its reading of the code and no
    // second list of codes is kept here.
    const RuleAction named = dicomcore::ruleAction(code);
    for (const auto& action : ruleActions)
        if (named == action.action)
            return action.label;
    return code;
}

RuleAction draftAction(const ruleDraft& draft) {
    for (const auto& action : ruleActions)
        if (draft.action == action.label)
            return action.action;
    return RuleAction::Set;
}

void openRule(Workspace& w, std::int64_t position) {
    assertUiThread(w);
    // Only -1 asks for a new rule; any other position outside the list leaves the editor as it is.
    if (position < -1 || position >= static_cast<std::int64_t>(w.rules.size()))
        return;
    // Starting from an empty draft keeps texts of an earlier edit out of this one.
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
    // A target that is not among the tags leaves the draft without one, and `saveRule` then asks
    // the user to choose.
    if (const workspaceTag* row = tagByID(w, rule.TargetTag))
        w.draft.tag = tagChoice(*row);
    w.draft.value = dicomcore::str(rule.Value);
    w.draft.search = dicomcore::str(rule.Search);
    w.draft.replacement = dicomcore::str(rule.Replace);
    if (rule.SourceTag)
        if (const workspaceTag* row = tagByID(w, *rule.SourceTag))
            w.draft.source = tagChoice(*row);
    // A code that matches no choice keeps the default label, which already stands for "add".
    for (const auto& choice : missingBehaviorChoices)
        if (rule.MissingBehavior == choice.code && std::string_view(choice.code) != "add")
            w.draft.missing = choice.label;
}

void saveRule(Workspace& w) {
    assertUiThread(w);
    const workspaceTag* target = nullptr;
    // The first editable row with the draft's text is taken. An empty text matches none, as each
    // choice contains its separators.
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
    // The clock gives a new rule its ID; a rule being edited gets its old one back below.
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
            rule.Action = dicomcore::ruleActionName(action.action);
            break;
        }
    // An index that no longer names a rule (the list was replaced under the dialog) keeps the
    // user's work as a new rule rather than overwrite another.
    const bool editing =
        w.draft.index >= 0 && w.draft.index < static_cast<std::int64_t>(w.rules.size());
    // The ID and the on/off state are carried over from the old rule; the other fields set here
    // come from the draft and the target row.
    if (editing) {
        const dicomcore::Rule& old = w.rules[static_cast<std::size_t>(w.draft.index)];
        rule.ID = old.ID;
        rule.Enabled = old.Enabled;
    }
    // An empty or unknown source text matches no row and leaves `SourceTag` unset.
    for (const auto& row : w.tags) // the last row with that text
        if (tagChoice(row) == w.draft.source)
            rule.SourceTag = row.Tag;
    for (const auto& choice : missingBehaviorChoices)
        if (w.draft.missing == choice.label)
            rule.MissingBehavior = choice.code;

    // Judged before the list is touched: a refused rule leaves the editor open with the draft
    // intact and the reason shown.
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
    // `at` throws for a position outside the list, so the caller has to pass a current one.
    const dicomcore::Rule& rule = w.rules.at(position);
    const workspaceTag* row = tagByID(w, rule.TargetTag);
    ruleRowTexts texts;
    // At least two digits: position 0 gives "01" and position 99 gives "100".
    texts.number = formatted("%02lld", static_cast<std::int64_t>(position) + 1);
    texts.title = row ? row->Name : rule.TargetKeyword;
    texts.tag = rule.TargetTag;
    texts.sample = row ? shortValue(row->Sample) : "不存在";
    // A Set rule shows the value it will write; a Clear rule, for example, shows "清空值".
    texts.outcome = dicomcore::ruleAction(rule.Action) == RuleAction::Set ? valueText(rule.Value)
                                                                          : actionName(rule.Action);
    texts.summary = actionName(rule.Action) + "  ·  " + rule.TargetKeyword;
    return texts;
}

} // namespace tagwright
