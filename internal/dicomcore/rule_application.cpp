#include "rule_application.hpp"

#include "dicomcore/text.hpp"
#include "preflight.hpp"
#include "rule_checks.hpp"

#include <algorithm>
#include <memory>
#include <re2/re2.h>

namespace tagwright::dicomcore {
namespace {

// A produced value longer than the largest file the engine reads could never be written and
// verified; stopping there keeps a rule from making the engine allocate without bound.
constexpr std::size_t kMaxProducedValue = kMaxFileSize;

// Each search of a global replace may scan to the end of the value, so a pattern such as
// ".*c|a" costs time quadratic in the value's length (minutes for a 1 MiB text). The budget
// counts the bytes each search may scan; it admits a match at every position of any value up to
// 65536 bytes (every value of a 2-byte length field), which bounds the worst case to seconds.
constexpr std::uint64_t kRegexScanBudget = std::uint64_t{65537} * 65538 / 2;

// A template's group name: letters, digits and underscores, Unicode letters included. Compiled
// once and only read afterwards (RE2 matching is safe from any thread).
const RE2& groupNamePattern() {
    static const RE2 compiled{R"([\p{L}\p{Nd}_]+)"};
    return compiled;
}

std::string_view trimTrailingBlanks(std::string_view text) {
    const auto last = text.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// Appends the replacement template for one match: $n, ${n}, $name and ${name} insert a group
// (nothing when it does not exist or did not take part), $$ inserts "$", and a "$" that starts
// none of these stays as it is.
void expandTemplate(std::string& out, std::string_view templ, const RE2& re,
                    const std::vector<re2::StringPiece>& groups) {
    while (!templ.empty()) {
        const auto dollar = templ.find('$');
        out.append(templ.substr(0, dollar));
        if (dollar == std::string_view::npos)
            return;
        templ.remove_prefix(dollar + 1);
        if (!templ.empty() && templ[0] == '$') {
            out.push_back('$');
            templ.remove_prefix(1);
            continue;
        }
        const bool braced = !templ.empty() && templ[0] == '{';
        const std::string_view afterBrace = braced ? templ.substr(1) : templ;
        re2::StringPiece name;
        if (!groupNamePattern().Match(re2::StringPiece(afterBrace.data(), afterBrace.size()), 0,
                                      afterBrace.size(), RE2::ANCHOR_START, &name, 1) ||
            (braced && (name.size() == afterBrace.size() || afterBrace[name.size()] != '}'))) {
            out.push_back('$'); // not a reference: the dollar sign is text
            continue;
        }
        templ = afterBrace.substr(name.size() + (braced ? 1 : 0));

        // All digits and no leading zero: a group number; anything else is a group name.
        int number = -1;
        if (name[0] != '0' || name.size() == 1) {
            number = 0;
            for (char c : name) {
                if (c < '0' || c > '9' || number >= 100000000) {
                    number = -1;
                    break;
                }
                number = number * 10 + (c - '0');
            }
        }
        if (number < 0) {
            const auto& named = re.NamedCapturingGroups();
            const auto found = named.find(std::string(name.data(), name.size()));
            if (found != named.end())
                number = found->second;
        }
        if (number >= 0 && static_cast<std::size_t>(number) < groups.size()) {
            const re2::StringPiece& group = groups[static_cast<std::size_t>(number)];
            if (!group.empty()) // a group that took no part has no data at all
                out.append(group.data(), group.size());
        }
    }
}

Result<std::string> regexReplace(const RE2& re, const std::string& text, std::string_view templ) {
    std::vector<re2::StringPiece> groups(
        static_cast<std::size_t>(1 + re.NumberOfCapturingGroups()));
    const re2::StringPiece subject(text.data(), text.size());
    std::string out;
    std::size_t lastEnd = 0, position = 0;
    std::uint64_t scanned = 0;
    while (position <= text.size()) {
        scanned += text.size() - position + 1;
        if (scanned > kRegexScanBudget)
            return Error{"正则替换计算量过大，请简化查找表达式"};
        if (!re.Match(subject, position, text.size(), RE2::UNANCHORED, groups.data(),
                      static_cast<int>(groups.size())))
            break;
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        out.append(text, lastEnd, start - lastEnd);
        // An empty match right after the previous match is not replaced again.
        if (end > lastEnd || start == 0)
            expandTemplate(out, templ, re, groups);
        if (out.size() > kMaxProducedValue)
            return Error{"标签值过长"};
        lastEnd = end;
        std::size_t next = position; // past the character at position, or at the end
        if (position < text.size())
            decodeUtf8(text, next);
        const std::size_t width = next - position;
        if (position + width > end)
            position += width;
        else if (position + 1 > end)
            ++position;
        else
            position = end;
    }
    out.append(text, lastEnd);
    if (out.size() > kMaxProducedValue)
        return Error{"标签值过长"};
    return out;
}

Result<std::string> literalReplace(const std::string& text, std::string_view search,
                                   std::string_view replacement) {
    std::string out;
    std::size_t position = 0;
    for (auto found = text.find(search); found != std::string::npos;
         found = text.find(search, position)) {
        out.append(text, position, found - position);
        out.append(replacement);
        position = found + search.size();
        if (out.size() > kMaxProducedValue)
            return Error{"标签值过长"};
    }
    out.append(text, position);
    return out;
}

std::optional<std::size_t> indexOf(const document& doc, Tag tag) {
    for (std::size_t i = 0; i < doc.elements.size(); ++i) {
        if (doc.elements[i].tag == tag)
            return i;
    }
    return std::nullopt;
}

} // namespace

Result<std::vector<ChangeRow>> applyRules(document& doc, std::span<const Rule> rules, UIDMap& uids,
                                          const std::string& fileId) {
    std::vector<ChangeRow> rows;
    for (std::size_t position = 0; position < rules.size(); ++position) {
        const Rule& rule = rules[position];
        if (!rule.Enabled)
            continue;
        TW_TRY(Validate(rule));
        TW_TRY_ASSIGN(const Tag tag, parseTag(rule.TargetTag));
        const TagInfo info = tagInfo(tag);
        const RuleAction action = ruleAction(rule.Action);

        const std::optional<std::size_t> at = indexOf(doc, tag);
        std::optional<std::string> current;
        if (at) {
            if (doc.elements[*at].vr != info.vr)
                return Error{"实际标签 VR 与字典不一致，拒绝修改"};
            current = doc.value(tag);
        } else if (rule.MissingBehavior == "skip") {
            continue;
        } else if (rule.MissingBehavior == "error") {
            return Error{"必需修改的标签不存在"};
        } else if (action == RuleAction::Remove || action == RuleAction::Clear) {
            continue;
        }
        const std::string currentText = current.value_or(std::string());

        std::optional<std::string> next; // none: the element is removed
        switch (action) {
        case RuleAction::Set:
            next = str(rule.Value);
            break;
        case RuleAction::Copy: {
            TW_TRY_ASSIGN(const Tag sourceTag, parseTag(str(rule.SourceTag)));
            const element* source = doc.find(sourceTag);
            if (source == nullptr || !textVR(source->vr))
                return Error{"复制来源标签不存在或不是文本"};
            next = doc.value(sourceTag);
            break;
        }
        case RuleAction::Clear:
            next = std::string();
            break;
        case RuleAction::Prefix:
            next = str(rule.Value) + currentText;
            break;
        case RuleAction::Suffix:
            next = currentText + str(rule.Value);
            break;
        case RuleAction::Replace:
            if (rule.Regex) {
                const auto re = compileSearch(str(rule.Search));
                TW_TRY_ASSIGN(next, regexReplace(*re, currentText, str(rule.Replace)));
            } else {
                TW_TRY_ASSIGN(next,
                              literalReplace(currentText, str(rule.Search), str(rule.Replace)));
            }
            break;
        case RuleAction::GenerateUID: {
            const std::string key = current && !current->empty() ? tagText(tag) + ":" + *current
                                                                 : tagText(tag) + "::" + fileId;
            TW_TRY_ASSIGN(next, uids.uidFor(key));
            break;
        }
        case RuleAction::Remove:  // leaves next empty: the element goes
        case RuleAction::Unknown: // refused by Validate above
            break;
        }

        // Compared before trimming: a value that differs only by trailing blanks is written.
        if (current && next && *next == *current)
            continue;

        std::optional<std::string> written;
        if (next) {
            written = std::string(trimTrailingBlanks(*next));
            TW_TRY(validateValue(tag, info.vr, *written));
            if (doc.charset != "ISO_IR 192" &&
                std::any_of(written->begin(), written->end(),
                            [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
                return Error{"当前字符集不支持写入非 ASCII 值；中文修改需要 ISO_IR 192 UTF-8 文件"};
            TW_TRY_ASSIGN(element replacement, doc.makeElement(tag, info.vr, *written));
            if (at)
                doc.elements[*at] = replacement;
            else
                doc.elements.push_back(replacement);
        } else {
            doc.elements.erase(doc.elements.begin() + static_cast<std::ptrdiff_t>(*at));
        }

        rows.push_back(ChangeRow{.tag = tag,
                                 .rule = static_cast<std::uint32_t>(position),
                                 .before = std::move(current),
                                 .after = std::move(written)});
    }
    return rows;
}

} // namespace tagwright::dicomcore
