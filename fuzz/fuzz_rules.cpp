// Any rule text through Validate, and every accepted rule through applyRules on a small
// document: never a crash, a hang or an escaping exception; a refusal is always a sentence, and
// every value a rule writes passes the value checks and reads back as written.
//
// The input is either JSON (one rule object or a list of them) or lines of raw fields, so that
// texts JSON cannot carry (invalid UTF-8, NULs) reach the checks too:
//   flags ("r" regex, "d" disabled, "i" implicit VR, "l" Latin-1 file), targetTag, action,
//   missingBehavior, value, sourceTag, search, replace, vr; a line "~" is an absent text.
#include "rule_application.hpp"
#include "rule_checks.hpp"
#include "rule_json.hpp"
#include "support/serialised.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace tagwright::dicomcore;

namespace {

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        out.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

struct Input {
    std::vector<Rule> rules;
    bool implicit = false;
    bool latin1 = false;
};

Input decode(std::string_view text) {
    Input input;
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_discarded()) {
        try {
            if (json.is_array()) {
                for (const auto& one : json)
                    input.rules.push_back(one.get<Rule>());
            } else {
                input.rules.push_back(json.get<Rule>());
            }
        } catch (const nlohmann::json::exception&) {
            input.rules.clear();
        }
        return input;
    }
    const auto fields = lines(text);
    const auto field = [&fields](std::size_t i) {
        return i < fields.size() ? std::string(fields[i]) : std::string();
    };
    const auto optional = [&](std::size_t i) -> std::optional<std::string> {
        if (i >= fields.size() || fields[i] == "~")
            return std::nullopt;
        return std::string(fields[i]);
    };
    const std::string flags = field(0);
    input.implicit = flags.find('i') != std::string::npos;
    input.latin1 = flags.find('l') != std::string::npos;
    input.rules.push_back(Rule{.ID = "fuzz",
                               .Enabled = flags.find('d') == std::string::npos,
                               .TargetTag = field(1),
                               .Action = field(2),
                               .Value = optional(4),
                               .SourceTag = optional(5),
                               .Search = optional(6),
                               .Replace = optional(7),
                               .Regex = flags.find('r') != std::string::npos,
                               .VR = optional(8),
                               .MissingBehavior = field(3)});
    return input;
}

document smallDocument(bool implicit, bool latin1) {
    document doc;
    doc.implicit = implicit;
    doc.charset = latin1 ? "ISO_IR 100" : "ISO_IR 192";
    const struct {
        Tag tag;
        const char* vr;
        std::string_view value;
    } items[] = {
        {kSpecificCharacterSetTag, "CS", doc.charset},
        {0x00080020u, "DA", "20240229"},
        {0x00080060u, "CS", "CT"},
        {0x00100010u, "PN", "Doe^John"},
        {0x00100020u, "LO", "ID1 "},
        {0x00104000u, "LT", "Scan 12, follow-up 34"},
        {0x0020000Du, "UI", "1.2.3"},
        {0x00280010u, "US", std::string_view("\x02\x00", 2)},
    };
    for (const auto& item : items) {
        auto e = doc.makeElement(item.tag, item.vr, item.value);
        if (!e)
            std::abort();
        doc.elements.push_back(*e);
    }
    return doc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input input = decode(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const Rule& rule : input.rules) {
        const Status valid = Validate(rule);
        if (!valid && valid.error().message.empty())
            std::abort();
    }

    document doc = smallDocument(input.implicit, input.latin1);
    UIDMap uids;
    const auto rows = applyRules(doc, input.rules, uids, "file");
    if (!rows) {
        if (rows.error().message.empty())
            std::abort();
        return 0;
    }
    // Each tag's last row holds its final state; a rule that changes nothing writes no row.
    std::map<Tag, std::optional<std::string>> finals;
    for (const ChangeRow& row : *rows) {
        // A row names the enabled rule that wrote it, and that rule's target.
        if (row.rule >= input.rules.size() || !input.rules[row.rule].Enabled)
            std::abort();
        const auto target = parseTag(input.rules[row.rule].TargetTag);
        if (!target || *target != row.tag)
            std::abort();
        if (!row.after) {
            finals[row.tag] = std::nullopt;
            continue;
        }
        const std::string& after = *row.after;
        if (!validateValue(row.tag, tagInfo(row.tag).vr, after) ||
            (!after.empty() && after.back() == ' '))
            std::abort();
        finals[row.tag] = after;
    }
    for (const auto& [tag, final] : finals) {
        if (final ? doc.value(tag) != *final : doc.find(tag) != nullptr)
            std::abort();
    }
    if (!tagwright::testing::serialised(doc))
        std::abort();
    return 0;
}
