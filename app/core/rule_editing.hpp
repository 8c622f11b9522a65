// The rules as the workspace edits them: the draft that the rule editor fills, how a draft
// becomes a rule that the engine's Validate judges, and what each row of the rule list shows.
#pragma once

#include "core/workspace_state.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tagwright {

// One rule action: the action (its text, which a rule stores, is the engine's table), the label
// the editor shows (and keeps in its draft) and the line that describes it under the action
// select.
struct ruleActionChoice {
    dicomcore::RuleAction action;
    const char* label;
    const char* description;
};
// The eight actions in the order of the action select.
extern const std::array<ruleActionChoice, dicomcore::kRuleActionNames.size()> ruleActions;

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
// The label of a rule's action text; the text itself when it names no action.
std::string actionName(const std::string& code);
// The action whose label the draft holds; Set when the label names none, as the editor's select
// starts with it.
dicomcore::RuleAction draftAction(const ruleDraft& draft);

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

} // namespace tagwright
