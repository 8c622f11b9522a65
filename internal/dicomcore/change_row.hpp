// A change row: one element that a rule changed. The preview keeps the rows of every planned file
// and the batch write must reproduce them exactly; they become JSON only in the preview's answer
// and in that comparison.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tagwright::dicomcore {

struct ChangeRow {
    std::string ID; // "<file id>:<rule id>"
    std::string FileID;
    std::string FileName;
    std::string Path;
    std::string RuleID;
    std::string Tag; // "%08X"
    std::string Keyword;
    std::optional<std::string> Before; // none: the element was absent
    std::optional<std::string> After;  // none: the element was removed
    std::string Status;                // always "changed"
    bool Sensitive = false;            // group 0010

    bool operator==(const ChangeRow&) const = default;
};

// The JSON member names of a change row; the one place that spells them.
template <class R, class F> void visitChangeRowMembers(R& row, F&& visit) {
    visit("id", row.ID);
    visit("fileId", row.FileID);
    visit("fileName", row.FileName);
    visit("path", row.Path);
    visit("ruleId", row.RuleID);
    visit("tag", row.Tag);
    visit("keyword", row.Keyword);
    visit("before", row.Before);
    visit("after", row.After);
    visit("status", row.Status);
    visit("sensitive", row.Sensitive);
}

// Every member is written; an absent Before or After is null.
template <class Json> void to_json(Json& j, const ChangeRow& row) {
    j = Json::object();
    visitChangeRowMembers(row, [&j](const char* name, const auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::optional<std::string>>)
            j[name] = field ? Json(*field) : Json(nullptr);
        else
            j[name] = field;
    });
}

// The rows as one compact JSON text with members sorted by name, every byte of every text kept
// as it is: two lists of rows are equal exactly when their texts are (in json_text.cpp).
std::string changeRowsText(const std::vector<ChangeRow>& rows);

} // namespace tagwright::dicomcore
