/*
 * Decides whether an edit rule may run and whether a text may be stored under a given VR. Validate
 * judges the rule by itself, without a document, while validateValue judges a text: first as a
 * whole, then cut into its values, then value by value through checkOneValue. Rule application
 * calls Validate before it carries out an enabled rule and validateValue again on the text it is
 * about to write, because the result of a copy, prefix or replace is known only with the file at
 * hand. Checks stop at the first failure and return its message; the order matters, since later
 * steps index into text whose shape earlier ones have established.
 */
#include "rule_checks.hpp"

#include "dicomcore/text.hpp"
#include "dictionary.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <re2/re2.h>

namespace tagwright::dicomcore {
namespace {

// The value checks run on the UI thread on every frame of the single-file editor: the patterns
// are compiled once and only read afterwards (RE2 matching is safe from any thread).
struct ValuePatterns {
    // Shape only: leading zeros and the range of the first two components are left to checkUID.
    RE2 uid{R"(^[0-9]+(\.[0-9]+)*$)"};
    RE2 codeString{R"(^[A-Z0-9 _]*$)"};
    // Accepts "5." and ".5" but not a lone ".", since one side of the point must have a digit.
    RE2 decimalString{R"(^[ +\-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+\-]?[0-9]+)?$)"};
    RE2 integerString{R"(^[+\-]?[0-9]+$)"};
    // Minutes, seconds and fraction nest, so a part can follow only when the one before it is
    // there: "12", "1230" and "235960" match, "1260" does not.
    RE2 time{R"(^(?:[01][0-9]|2[0-3])(?:[0-5][0-9](?:(?:[0-5][0-9]|60)(?:\.[0-9]{1,6})?)?)?$)"};
    // Tests the layout, not the ranges: "20241399" matches here and is refused by checkDateTime
    // for its month.
    RE2 dateTime{R"(^[0-9]{4}(?:[0-9]{2}){0,5}(?:\.[0-9]{1,6})?(?:[+\-][0-9]{4})?$)"};
};

// A local static is built on the first call, and the language makes concurrent first calls wait
// for it.
const ValuePatterns& patterns() {
    static const ValuePatterns compiled;
    return compiled;
}

bool fullMatch(std::string_view text, const RE2& pattern) {
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

// Code points of a text already known to be valid UTF-8.
std::size_t countCharacters(std::string_view text) {
    // In UTF-8 every byte of a character after its first has the form 10xxxxxx, so counting the
    // other bytes counts characters: a three-byte Chinese character counts once.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The parts are views into text, which must outlive them. There is always at least one part: an
// empty text gives one empty part, and a trailing separator gives an empty last part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

bool isOneOf(std::string_view vr, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), vr) != list.end();
}

// A decimal integer with an optional sign, nothing else; nullopt when it is not one or does not
// fit 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Checked before multiplying: the largest magnitude let through, 922337203685477580,
        // becomes at most 9223372036854775809, which still fits the unsigned type. The exact limit
        // is applied after the loop.
        if (magnitude > (std::uint64_t{1} << 63) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The negative range reaches one further than the positive: -9223372036854775808 is accepted,
    // +9223372036854775808 is not.
    const std::uint64_t limit = (std::uint64_t{1} << 63) - (negative ? 0 : 1);
    if (magnitude > limit)
        return std::nullopt;
    // Negating in unsigned arithmetic avoids the signed overflow that the smallest value would
    // cause; the conversion then gives the negative number.
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

// Two or four ASCII digits already matched by a pattern.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
    // Neither the bounds nor the characters are checked here, so callers must have established
    // both. For "20240229", position 4 and count 2 give 2.
    int n = 0;
    for (std::size_t i = 0; i < count; ++i)
        n = n * 10 + (text[at + i] - '0');
    return n;
}

bool leapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Exactly YYYYMMDD naming a day of the proleptic Gregorian calendar.
bool validDate(std::string_view text) {
    // The length and digit test must come first, because digitsAt reads all eight positions
    // unchecked.
    if (text.size() != 8 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int year = digitsAt(text, 0, 4), month = digitsAt(text, 4, 2), day = digitsAt(text, 6, 2);
    if (month < 1 || month > 12 || day < 1)
        return false;
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // For 20240229 this is 28 + 1 = 29, so the day is accepted; for 20230229 it stays 28 and the
    // day is refused.
    const int last =
        days[static_cast<std::size_t>(month - 1)] + (month == 2 && leapYear(year) ? 1 : 0);
    return day <= last;
}

// DS and IS allow padding blanks around the number. Control characters are refused before this
// runs, so the blank is the only white space left in the DICOM repertoire.
std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    // A text of blanks alone becomes empty, which the DS and IS patterns then refuse.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

Status checkUID(std::string_view value) {
    // After this match each component has at least one digit, which the indexing below relies on.
    if (!fullMatch(value, patterns().uid))
        return Error{"UI 只能包含由点分隔的数字"};
    const auto parts = split(value, '.');
    for (std::string_view part : parts) {
        if (part.size() > 1 && part[0] == '0')
            return Error{"UID 数字段不能有前导零"};
    }
    if (parts.size() < 2 || (parts[0] != "0" && parts[0] != "1" && parts[0] != "2"))
        return Error{"UID 根节点必须为 0、1 或 2"};
    // Without leading zeros, a component of three digits or more is above 39.
    if (parts[0] != "2" && (parts[1].size() > 2 || digitsAt(parts[1], 0, parts[1].size()) > 39))
        return Error{"UID 第二节点超出根节点允许范围"};
    return {};
}

Status checkDateTime(std::string_view value) {
    if (!fullMatch(value, patterns().dateTime))
        return Error{"DT 日期时间格式无效"};
    // The leading digits end at the fraction or the offset: "20240229120000.5+0800" gives n = 14.
    // The pattern leaves n even, from 4 to 14, so each threshold below means that one more
    // two-digit field is present.
    const auto cut = value.find_first_of(".+-");
    const std::size_t n = cut == std::string_view::npos ? value.size() : cut;
    if (value.find('.') != std::string_view::npos && n != 14)
        return Error{"DT 小数秒必须在完整秒之后"};
    if (n >= 6) {
        const int month = digitsAt(value, 4, 2);
        if (month < 1 || month > 12)
            return Error{"DT 月份无效"};
    }
    // The pattern guarantees four digits after the sign. Offsets run from -1200 to +1400, so +1401
    // is refused, and so is -0000, while +0000 passes.
    if (const auto sign = value.find_first_of("+-"); sign != std::string_view::npos) {
        const bool ahead = value[sign] == '+';
        const int hours = digitsAt(value, sign + 1, 2), minutes = digitsAt(value, sign + 3, 2);
        const int largest = ahead ? 14 : 12;
        if (minutes > 59 || hours > largest || (hours == largest && minutes != 0) ||
            (!ahead && hours == 0 && minutes == 0))
            return Error{"DT 时区偏移无效"};
    }
    // With fewer than eight digits there is no day to check, and the month test above is enough.
    if (n >= 8 && !validDate(value.substr(0, 8)))
        return Error{"DT 日期不存在"};
    if (n >= 10 && digitsAt(value, 8, 2) > 23)
        return Error{"DT 小时无效"};
    if (n >= 12 && digitsAt(value, 10, 2) > 59)
        return Error{"DT 分钟无效"};
    // 60 is allowed for a leap second, as in the TM pattern.
    if (n == 14 && digitsAt(value, 12, 2) > 60)
        return Error{"DT 秒数无效"};
    return {};
}

Status checkPersonName(std::string_view value) {
    const auto groups = split(value, '=');
    if (groups.size() > 3)
        return Error{"PN 最多允许三组姓名"};
    // The 64 characters apply to one group, not to the whole name, and include its "^" separators;
    // that is why PN has no entry in the length table.
    for (std::string_view group : groups) {
        if (countCharacters(group) > 64 || split(group, '^').size() > 5)
            return Error{"PN 姓名结构或长度无效"};
    }
    return {};
}

// The limit of one value and whether it counts characters rather than bytes; 0 for none.
struct LengthLimit {
    std::size_t maximum;
    bool characters;
};
LengthLimit lengthLimit(std::string_view vr) {
    struct Entry {
        std::string_view vr;
        LengthLimit limit;
    };
    static constexpr Entry kLimits[] = {
        {"AE", {16, false}},   {"AS", {4, false}},  {"CS", {16, false}},  {"DA", {8, false}},
        {"DS", {16, false}},   {"DT", {26, false}}, {"IS", {12, false}},  {"LO", {64, true}},
        {"LT", {10240, true}}, {"SH", {16, true}},  {"ST", {1024, true}}, {"UI", {64, false}},
    };
    for (const Entry& e : kLimits) {
        if (e.vr == vr)
            return e.limit;
    }
    // A VR without an entry, such as TM, PN or UT, gets no length check from the table.
    return {0, false};
}

Status checkOneValue(std::string_view vr, std::string_view value) {
    // Measured before DS and IS are trimmed, so padding blanks count towards the limit.
    if (const LengthLimit limit = lengthLimit(vr); limit.maximum > 0) {
        const std::size_t length = limit.characters ? countCharacters(value) : value.size();
        if (length > limit.maximum)
            return Error{std::string(vr) + " 值超过标准长度限制 " + std::to_string(limit.maximum)};
    }
    if (vr == "AE") {
        // Control characters and 0x7F were already refused by validateValue, so only bytes above
        // ASCII remain to be caught.
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return static_cast<unsigned char>(c) > 0x7E; }))
            return Error{"AE 仅允许 ASCII 字符"};
    } else if (vr == "AS") {
        if (value.size() != 4 || std::string_view("DWMY").find(value[3]) == std::string_view::npos)
            return Error{"AS 格式应为 025Y、006M 等"};
        // An Age String's number is exactly three digits: a sign would write "-01Y" into a
        // patient's file, which no reader of the standard takes for an age.
        const std::string_view number = value.substr(0, 3);
        if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return Error{"AS 年龄格式无效"};
    } else if (vr == "CS") {
        if (!fullMatch(value, patterns().codeString))
            return Error{"CS 仅允许大写英文字母、数字、空格和下划线"};
    } else if (vr == "DA") {
        if (!validDate(value))
            return Error{"DA 必须为有效日期 YYYYMMDD"};
    } else if (vr == "DS") {
        if (!fullMatch(trimBlanks(value), patterns().decimalString))
            return Error{"DS 十进制数格式无效"};
    } else if (vr == "DT") {
        return checkDateTime(value);
    } else if (vr == "IS") {
        const std::string_view number = trimBlanks(value);
        if (!fullMatch(number, patterns().integerString))
            return Error{"IS 整数格式无效"};
        const auto parsed = parseInteger(number);
        // "2147483648" fits 64 bits but not 32 and is refused here; the pattern alone would let it
        // through.
        if (!parsed || *parsed < INT32_MIN || *parsed > INT32_MAX)
            return Error{"IS 超出 32 位整数范围"};
    } else if (vr == "PN") {
        return checkPersonName(value);
    } else if (vr == "TM") {
        if (!fullMatch(value, patterns().time))
            return Error{"TM 时间格式无效"};
    } else if (vr == "UI") {
        return checkUID(value);
    }
    return {};
}

} // namespace

// RE2 reports a bad pattern through ok() rather than by throwing, so the result is never null but
// may be unusable. Rule application uses it without asking, relying on Validate having done so.
std::unique_ptr<RE2> compileSearch(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

// Makes absent and empty look the same; where the difference matters, Validate tests the optional
// itself.
std::string str(const std::optional<std::string>& text) {
    return text ? *text : std::string();
}

bool editable(Tag tag, std::string_view vr) {
    // Leaves the even groups 0x0008 to 0x0026; element 0x0000 of a group holds the group's length,
    // not content.
    const std::uint16_t group = groupOf(tag);
    if (group < 0x0008 || group >= 0x0028 || group % 2 != 0 || elementOf(tag) == 0x0000)
        return false;
    if (!textVR(vr))
        return false;
    // The character set is excluded because changing it would alter how the file's other text is
    // decoded without converting that text.
    return tag != 0x00080001u && tag != kSpecificCharacterSetTag && tag != 0x00080016u &&
           tag != 0x00080018u;
}

bool validVM(std::string_view vm, std::int64_t count) {
    // A range such as "1-3" fails to parse as one integer because of its inner "-", and so goes on
    // to the split.
    if (const auto exact = parseInteger(vm))
        return count == *exact;
    const auto parts = split(vm, '-');
    if (parts.size() != 2)
        return false;
    const auto least = parseInteger(parts[0]);
    if (!least || *least > count)
        return false;
    const std::string_view most = parts[1];
    if (most == "n")
        return true;
    // A stepped bound: "2-2n" accepts 2, 4 or 6 values and refuses 3. The plain "n" must be
    // handled before this, since it has no step to parse.
    if (!most.empty() && most.back() == 'n') {
        const auto step = parseInteger(most.substr(0, most.size() - 1));
        return step && *step > 0 && count % *step == 0;
    }
    const auto bound = parseInteger(most);
    return bound && count <= *bound;
}

Status validateValue(Tag tag, std::string_view vr, std::string_view value) {
    // Must come first, because countCharacters relies on valid UTF-8.
    if (!validUtf8(value))
        return Error{"标签值不是有效 UTF-8"};
    const bool longText = isOneOf(vr, {"LT", "ST", "UT"});
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        const bool layout = b == '\t' || b == '\n' || b == '\f' || b == '\r';
        if ((b < 0x20 && !(longText && layout)) || b == 0x7F)
            return Error{"标签值不能包含控制字符"};
    }
    // An empty text is valid for any VR and skips the count check; clearing an element depends on
    // this.
    if (value.empty())
        return {};

    // In these VRs a backslash is ordinary text; elsewhere it separates values, so "A\B" counts as
    // two, and the length limits apply to each.
    const std::vector<std::string_view> values =
        longText || vr == "UR" ? std::vector<std::string_view>{value} : split(value, '\\');
    if (const auto entry = lookupTag(tag)) {
        if (!validVM(entry->vm, static_cast<std::int64_t>(values.size())))
            return Error{"标签值数量不符合标准 VM"};
    }
    for (std::string_view one : values)
        TW_TRY(checkOneValue(vr, one));
    return {};
}

Status Validate(const Rule& rule) {
    const auto parsed = parseTag(rule.TargetTag);
    if (!parsed)
        return Error{"标签格式无效"};
    const Tag tag = *parsed;
    const TagInfo info = tagInfo(tag);
    if (info.keyword == "Unknown" || !editable(tag, info.vr))
        return Error{"此标签只读；像素、序列、文件元信息及图像结构标签不可修改"};
    if (rule.VR && !rule.VR->empty() && *rule.VR != info.vr)
        return Error{"VR 与标准标签字典不一致"};
    // A condition whose text is "null" counts as no condition.
    if (rule.Condition && rule.Condition->text != "null")
        return Error{"暂不支持条件规则，请移除条件后重试"};
    // Empty and "add" both let rule application go on with an absent element; "skip" and "error"
    // stop there.
    if (!isOneOf(rule.MissingBehavior, {"", "add", "skip", "error"}))
        return Error{"缺失标签处理方式无效"};

    switch (ruleAction(rule.Action)) {
    case RuleAction::Set:
        if (!rule.Value)
            return Error{"请输入修改后的值"};
        // The new text is already known for this action, so it can be checked in full before a
        // file is opened.
        return validateValue(tag, info.vr, *rule.Value);
    case RuleAction::Copy: {
        const auto source = parseTag(str(rule.SourceTag));
        if (!source)
            return Error{"请选择复制来源标签"};
        // This goes by the dictionary's VR; rule application tests the VR of the source element
        // found in the file. The source is only read, so it need not be editable.
        if (!textVR(tagInfo(*source).vr))
            return Error{"仅支持从文本标签复制"};
        return {};
    }
    case RuleAction::Clear:
    case RuleAction::Remove:
        return {};
    case RuleAction::Prefix:
    case RuleAction::Suffix:
        if (!rule.Value)
            return Error{"请输入前缀或后缀"};
        if (isOneOf(info.vr, {"UI", "DA", "TM", "DT", "AS"}))
            return Error{"此 VR 不支持添加前后缀"};
        return {};
    case RuleAction::Replace:
        // An empty search text would match at the same position again and again, and
        // literalReplace would not advance.
        if (!rule.Search || rule.Search->empty())
            return Error{"请输入查找值"};
        if (rule.Regex && !compileSearch(*rule.Search)->ok())
            return Error{"正则表达式无效"};
        return {};
    case RuleAction::GenerateUID:
        if (info.vr != "UI")
            return Error{"仅 UI 类型标签支持生成 UID"};
        return {};
    case RuleAction::Unknown:
        break;
    }
    return Error{"不支持的编辑动作"};
}

} // namespace tagwright::dicomcore
