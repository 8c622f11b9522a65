// Tag-editing rules: the rule record, the checks that guard every edit, and the one place where
// values are edited.
#pragma once

#include "document.hpp"
#include "result.hpp"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tagwright::dicomcore {

// One tag-editing rule. An optional text may be absent, which differs from an empty one: "set",
// "prefix" and "suffix" refuse an absent value but accept an empty one.
struct Rule {
    std::string ID{};
    bool Enabled = true; // a fresh rule is on; a rule switched off is neither checked nor applied
    std::string TargetTag{};
    std::string TargetKeyword{}; // display only
    std::string Action{};
    std::optional<std::string> Value{};
    std::optional<std::string> SecondaryValue{}; // carried, never read
    std::optional<std::string> SourceTag{};
    std::optional<std::string> Search{};
    std::optional<std::string> Replace{};
    bool Regex = false;
    std::optional<std::string> VR{};
    std::optional<nlohmann::json> Condition{}; // absent or JSON null: none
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

// Every member is written; an absent optional text or condition is written as null. Works for
// nlohmann::json and nlohmann::ordered_json (the latter keeps the field order).
template <class Json> void to_json(Json& j, const Rule& rule) {
    j = Json::object();
    visitRuleMembers(rule, [&j](const char* name, const auto& field) {
        using Field = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, std::optional<std::string>> ||
                      std::is_same_v<Field, std::optional<nlohmann::json>>) {
            j[name] = field ? Json(*field) : Json(nullptr);
        } else {
            j[name] = field;
        }
    });
}

// Reads the members that are present; a missing member keeps the field's default and null makes
// an optional field absent. A value of the wrong kind throws nlohmann::json::type_error.
template <class Json> void from_json(const Json& j, Rule& rule) {
    [[maybe_unused]] const auto& object = j.template get_ref<const typename Json::object_t&>();
    visitRuleMembers(rule, [&j](const char* name, auto& field) {
        using Field = std::decay_t<decltype(field)>;
        const auto member = j.find(name);
        if (member == j.end())
            return;
        if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
            field = member->is_null()
                        ? std::nullopt
                        : std::optional<std::string>(member->template get<std::string>());
        } else if constexpr (std::is_same_v<Field, std::optional<nlohmann::json>>) {
            field = member->is_null() ? std::nullopt : std::optional<nlohmann::json>(*member);
        } else if (!member->is_null()) {
            field = member->template get<Field>();
        }
    });
}

// The text of an optional field; an absent one reads as the empty text.
std::string str(const std::optional<std::string>& text);

// Whether a tag with its dictionary VR may be edited at all.
bool editable(Tag tag, std::string_view vr);

// Whether count values satisfy a dictionary VM text such as "1", "1-n", "2-2n" or "1-3".
bool validVM(std::string_view vm, std::int64_t count);

// Checks one complete element value (values joined by "\") for the tag under the VR.
Status validateValue(Tag tag, std::string_view vr, std::string_view value);

// Checks a rule before it is stored or applied; the Enabled flag is not looked at.
Status Validate(const Rule& rule);

// A change row: one element that a rule changed, as the preview and the batch answers carry it.
using ChangeRow = nlohmann::json;

// The UIDs generated for one job, by "%08X:old value" or "%08X::file id": one old UID is given
// the same new UID in every file of the job.
using UIDMap = std::map<std::string, std::string>;

// Carries out the enabled rules in order on doc, changing it in place. Answers one row per
// element actually changed, or the first error (doc may then be partly changed and is to be
// dropped; UIDs already generated stay in uids).
Result<std::vector<ChangeRow>> applyRules(document& doc, std::span<const Rule> rules, UIDMap& uids,
                                          const std::string& fileId, const std::string& fileName,
                                          const std::string& path);

// "2.25." and the decimal value of 128 bits read as one big-endian number.
std::string uidFromBits(std::span<const std::uint8_t, 16> bits);

// A new UID from the system's secure random source, or an error when that source fails.
Result<std::string> newUID();

// A new identifier: a new UID, or the Unix time in nanoseconds when no UID can be made.
std::string randomID();

} // namespace tagwright::dicomcore
