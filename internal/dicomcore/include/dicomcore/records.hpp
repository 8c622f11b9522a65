// The engine's public records: what the workspace sends and reads back.
#pragma once

#include "dicomcore/result.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tagwright::dicomcore {

// The edit actions of a rule, as the engine and the workspace switch over them. A rule keeps the
// action as the text its request carries (`Rule.Action`); `ruleAction` reads that text, and a text
// that names no action reads as Unknown, which Validate refuses.
enum class RuleAction { Set, Replace, Prefix, Suffix, Clear, Remove, Copy, GenerateUID, Unknown };

// The one table of the actions' texts, Unknown aside, in the order the rule editor offers them.
inline constexpr std::array<std::pair<RuleAction, std::string_view>, 8> kRuleActionNames{{
    {RuleAction::Set, "set"},
    {RuleAction::Replace, "replace"},
    {RuleAction::Prefix, "prefix"},
    {RuleAction::Suffix, "suffix"},
    {RuleAction::Clear, "clear"},
    {RuleAction::Remove, "remove"},
    {RuleAction::Copy, "copy"},
    {RuleAction::GenerateUID, "generate_uid"},
}};

// The action a rule's text names, exactly as written (no case folding, no blanks); else Unknown.
constexpr RuleAction ruleAction(std::string_view text) {
    for (const auto& [action, name] : kRuleActionNames)
        if (name == text)
            return action;
    return RuleAction::Unknown;
}

// The text of an action; empty for Unknown.
constexpr std::string_view ruleActionName(RuleAction action) {
    for (const auto& [known, name] : kRuleActionNames)
        if (known == action)
            return name;
    return {};
}

// A JSON value kept as its compact text: no white space, the members of every object in ascending
// order of their names.
struct JsonText {
    std::string text;

    bool operator==(const JsonText&) const = default;
};

// One tag-editing rule. An optional text may be absent, which differs from an empty one: "set",
// "prefix" and "suffix" refuse an absent value but accept an empty one.
struct Rule {
    std::string ID{};
    bool Enabled = true; // a fresh rule is on; a rule switched off is neither checked nor applied
    std::string TargetTag{};
    std::string TargetKeyword{}; // display only
    std::string Action{};        // one of kRuleActionNames; any other text is refused
    std::optional<std::string> Value{};
    std::optional<std::string> SecondaryValue{}; // carried, never read
    std::optional<std::string> SourceTag{};
    std::optional<std::string> Search{};
    std::optional<std::string> Replace{};
    bool Regex = false;
    std::optional<std::string> VR{};
    std::optional<JsonText> Condition{}; // absent or the text null: none
    std::string MissingBehavior{};

    bool operator==(const Rule&) const = default;
};

// The JSON member names of a rule, in field order. They are the contract with the workspace and
// the text the request digest is taken over, so this is the only place that spells them.
template <class R, class F> void visitRuleMembers(R& rule, F&& visit) {
    visit("id", rule.ID);
    visit("enabled", rule.Enabled);
    visit("targetTag", rule.TargetTag);
    visit("targetKeyword", rule.TargetKeyword);
    visit("action", rule.Action);
    visit("value", rule.Value);
    visit("secondaryValue", rule.SecondaryValue);
    visit("sourceTag", rule.SourceTag);
    visit("search", rule.Search);
    visit("replace", rule.Replace);
    visit("regex", rule.Regex);
    visit("vr", rule.VR);
    visit("condition", rule.Condition);
    visit("missingBehavior", rule.MissingBehavior);
}

// The text of an optional field; an absent one reads as the empty text.
std::string str(const std::optional<std::string>& text);

// Checks a rule before it is stored or applied; the Enabled flag is not looked at.
Status Validate(const Rule& rule);

// What a preview and a batch write are asked to do. An absent list differs from an empty one.
struct JobRequest {
    std::string ScanID;
    std::optional<std::vector<std::string>> Sources;
    std::optional<std::vector<Rule>> Rules;
    std::string OutputDir;
    bool PreserveStructure = false;
    std::string ConflictStrategy;
};

// The JSON member names of a request, in field order; the one place that spells them.
template <class R, class F> void visitJobRequestMembers(R& request, F&& visit) {
    visit("scanId", request.ScanID);
    visit("sources", request.Sources);
    visit("rules", request.Rules);
    visit("outputDir", request.OutputDir);
    visit("preserveStructure", request.PreserveStructure);
    visit("conflictStrategy", request.ConflictStrategy);
}

// The first frame of a file as a picture: Width x Height pixels in row-major order from the
// top-left, gray with one byte per pixel (0 black, 255 white) or RGBA with four bytes per pixel
// (red, green, blue, alpha; alpha always 255). At most 8192 per side and 16,777,216 pixels.
enum class PreviewImageKind { Gray, RGBA };

struct PreviewImage {
    PreviewImageKind Kind = PreviewImageKind::Gray;
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Pixels;
};

// One displayed element of a tag list.
struct TagValue {
    std::string Path; // "%08X" at the top level; "<sequence path>[<item from 1>]/%08X" below
    std::string Tag;
    std::string Keyword;
    std::string VR;
    std::string Value;
    int Depth = 0;          // 0 at the top level, one more per sequence level
    bool Truncated = false; // Value shows only part of the element's value

    bool operator==(const TagValue&) const = default;
};

// The complete tag list of one file, rows depth first in file order.
struct TagPreview {
    std::string Path; // absolute
    std::string FileName;
    std::vector<TagValue> Rows;

    bool operator==(const TagPreview&) const = default;
};

// ---- Single-file editing ------------------------------------------------------------------

// One top-level element of a file opened for editing.
struct SingleFileEditField {
    std::string Tag; // "%08X"
    std::string Keyword;
    std::string VR;    // as the file gives it
    std::string VM;    // the dictionary's
    std::string Value; // the tag list's text for a text VR, else empty
    bool Editable = false;
    std::string ReadOnlyReason; // empty when editable

    bool operator==(const SingleFileEditField&) const = default;
};

// One file as opened for editing: a value that does not follow later changes of the file; the
// digest is what ties a later save to it.
struct SingleFileEditSnapshot {
    std::string Path;       // absolute, links in its folders resolved
    std::string SourceHash; // SHA-256 of the bytes as read
    std::vector<SingleFileEditField> Fields;
    std::string charset; // the file's Specific Character Set; read only by the value check
};

// What to save: the staged values by tag text (any form that parseTag accepts).
struct SingleFileSaveRequest {
    std::string SourcePath;
    std::string SourceHash;
    std::map<std::string, std::string> Values;
    std::string DestinationPath; // may be empty when overwriting
    bool OverwriteSource = false;
};

// What was committed. Preview is the committed file's tag list as read back from disk; none when
// that read-back failed.
struct SingleFileSaveResult {
    std::string Path;
    std::string BackupPath; // empty after a save as a new file
    std::int64_t ChangedTags = 0;
    std::optional<TagPreview> Preview;
};

// No result: nothing was committed and error says why. A result alone: committed and verified.
// Both: committed (the caller must treat the file as saved), but the final read-back failed.
struct SingleFileSaveAnswer {
    std::optional<SingleFileSaveResult> result;
    std::optional<Error> error;
};

// The JSON member names of the single-file records: the field names themselves.
template <class R, class F> void visitSingleFileEditFieldMembers(R& field, F&& visit) {
    visit("Tag", field.Tag);
    visit("Keyword", field.Keyword);
    visit("VR", field.VR);
    visit("VM", field.VM);
    visit("Value", field.Value);
    visit("Editable", field.Editable);
    visit("ReadOnlyReason", field.ReadOnlyReason);
}
template <class R, class F> void visitSingleFileEditSnapshotMembers(R& snapshot, F&& visit) {
    visit("Path", snapshot.Path);
    visit("SourceHash", snapshot.SourceHash);
    visit("Fields", snapshot.Fields);
}
template <class R, class F> void visitSingleFileSaveRequestMembers(R& request, F&& visit) {
    visit("SourcePath", request.SourcePath);
    visit("SourceHash", request.SourceHash);
    visit("Values", request.Values);
    visit("DestinationPath", request.DestinationPath);
    visit("OverwriteSource", request.OverwriteSource);
}
template <class R, class F> void visitSingleFileSaveResultMembers(R& result, F&& visit) {
    visit("Path", result.Path);
    visit("BackupPath", result.BackupPath);
    visit("ChangedTags", result.ChangedTags);
    visit("Preview", result.Preview);
}

} // namespace tagwright::dicomcore
