/*
 * Checks tag-editing rules and carries them out on a loaded document. A rule passes first through
 * Validate, which judges it without a document, then through applyRules, which reads the element's
 * current text, works out the next one, checks that result with validateValue and only then
 * touches the document. validateValue in turn splits a text into its values and hands each to the
 * check for its VR. The new UIDs live in a UIDMap, the one piece of state shared between files and
 * threads, and its mutex guards every lookup. Failures travel back as Error results whose texts
 * are written for the user.
 */
#include "rules.hpp"

#include "dicomcore/text.hpp"
#include "dictionary.hpp"
#include "preflight.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <openssl/rand.h>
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

// The value checks run on the UI thread on every frame of the single-file editor: the patterns
// are compiled once and only read afterwards (RE2 matching is safe from any thread).
struct ValuePatterns {
    // Tells only digits and dots apart from the rest; leading zeros, the number of components and
    // the root's range are left to checkUID.
    RE2 uid{R"(^[0-9]+(\.[0-9]+)*$)"};
    RE2 codeString{R"(^[A-Z0-9 _]*$)"};
    RE2 decimalString{R"(^[ +\-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+\-]?[0-9]+)?$)"};
    RE2 integerString{R"(^[+\-]?[0-9]+$)"};
    // Each finer part needs the coarser one before it, so "1030" matches and "10.5" does not.
    // Second 60 admits a leap second. The longest match is 13 bytes, which is why TM needs no
    // entry in the length table.
    RE2 time{R"(^(?:[01][0-9]|2[0-3])(?:[0-5][0-9](?:(?:[0-5][0-9]|60)(?:\.[0-9]{1,6})?)?)?$)"};
    // Fixes the shape only, a year followed by up to five pairs of digits, so "20241399" still
    // matches; checkDateTime judges the ranges and relies on this shape when it reads digits by
    // position.
    RE2 dateTime{R"(^[0-9]{4}(?:[0-9]{2}){0,5}(?:\.[0-9]{1,6})?(?:[+\-][0-9]{4})?$)"};
    // A template's group name: letters, digits and underscores, Unicode letters included.
    RE2 groupName{R"([\p{L}\p{Nd}_]+)"};
};

// Compiled at the first call. The language makes the initialization of a local static safe when
// several threads arrive together.
const ValuePatterns& patterns() {
    static const ValuePatterns compiled;
    return compiled;
}

bool fullMatch(std::string_view text, const RE2& pattern) {
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

std::unique_ptr<RE2> compileSearch(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

// Code points of a text already known to be valid UTF-8.
std::size_t countCharacters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is C3 A9, so it
        // counts once.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Keeps empty parts: "A\\B" split at the backslash gives "A", "" and "B", and an empty text gives
// one empty part, so the result is never empty. The parts are views into text and must not outlive
// it.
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
        // Refuses before the multiplication can wrap. The largest magnitude let through is
        // 922337203685477580, which becomes at most 9223372036854775809 with the next digit: still
        // within 64 unsigned bits, and left to the exact limit below.
        if (magnitude > (std::uint64_t{1} << 63) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The negative range reaches one further than the positive one: -9223372036854775808 is
    // accepted, +9223372036854775808 is not.
    const std::uint64_t limit = (std::uint64_t{1} << 63) - (negative ? 0 : 1);
    if (magnitude > limit)
        return std::nullopt;
    // The subtraction is done unsigned because negating the signed form of 2^63 would overflow;
    // the wrapped result converts to the right negative number.
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

// Two or four ASCII digits already matched by a pattern.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
    int n = 0;
    for (std::size_t i = 0; i < count; ++i)
        n = n * 10 + (text[at + i] - '0');
    return n;
}

// 2000 and 2024 are leap years, 1900 is not.
bool leapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Exactly YYYYMMDD naming a day of the proleptic Gregorian calendar.
bool validDate(std::string_view text) {
    if (text.size() != 8 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // The digits can be read by position only because length and characters were checked above.
    const int year = digitsAt(text, 0, 4), month = digitsAt(text, 4, 2), day = digitsAt(text, 6, 2);
    if (month < 1 || month > 12 || day < 1)
        return false;
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int last =
        days[static_cast<std::size_t>(month - 1)] + (month == 2 && leapYear(year) ? 1 : 0);
    return day <= last;
}

// DS and IS allow padding blanks around the number. Control characters are refused before this
// runs, so the blank is the only white space left in the DICOM repertoire.
std::string_view trimBlanks(std::string_view text) {
    // A text of nothing but blanks becomes empty, which the DS and IS patterns then refuse since
    // both need a digit.
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Leading blanks stay, and so do those before a backslash, because applyRules trims the whole
// element text and not each value: "A \B " becomes "A \B". A text of blanks becomes empty, which
// validateValue accepts.
std::string_view trimTrailingBlanks(std::string_view text) {
    const auto last = text.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// The order of the checks matters. The pattern ensures that no component is empty, so its first
// character may be read, and the count of components is checked before the second one is used.
// Under roots 0 and 1 the second component ends at 39: "1.39" passes, "1.40" is refused and
// "2.999" passes.
Status checkUID(std::string_view value) {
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
    const auto cut = value.find_first_of(".+-");
    // The count of date and time digits before a fraction or an offset: 8 for "20240131+0800". The
    // pattern makes it an even number from 4 to 14, and each check below uses it to tell which
    // parts are present.
    const std::size_t n = cut == std::string_view::npos ? value.size() : cut;
    if (value.find('.') != std::string_view::npos && n != 14)
        return Error{"DT 小数秒必须在完整秒之后"};
    // Needed for a value that stops at the month, such as "202413"; validDate sees a month only
    // when the day is there as well.
    if (n >= 6) {
        const int month = digitsAt(value, 4, 2);
        if (month < 1 || month > 12)
            return Error{"DT 月份无效"};
    }
    // The pattern guarantees four digits after the sign, so these reads stay inside the value.
    // Offsets run from -1200 to +1400 and the limit itself takes no minutes: "+1400" passes,
    // "+1430" does not. Zero must be written "+0000", as "-0000" is refused.
    if (const auto sign = value.find_first_of("+-"); sign != std::string_view::npos) {
        const bool ahead = value[sign] == '+';
        const int hours = digitsAt(value, sign + 1, 2), minutes = digitsAt(value, sign + 3, 2);
        const int largest = ahead ? 14 : 12;
        if (minutes > 59 || hours > largest || (hours == largest && minutes != 0) ||
            (!ahead && hours == 0 && minutes == 0))
            return Error{"DT 时区偏移无效"};
    }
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

// A value has up to three groups joined by "=", each with up to five components joined by "^". The
// 64 characters apply to each group and include its "^" signs, so PN is missing from the length
// table, whose limits cover a whole value.
Status checkPersonName(std::string_view value) {
    const auto groups = split(value, '=');
    if (groups.size() > 3)
        return Error{"PN 最多允许三组姓名"};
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
    // Limits for a single value, not for the element: three LO values may have 64 characters each.
    static constexpr Entry kLimits[] = {
        {"AE", {16, false}},   {"AS", {4, false}},  {"CS", {16, false}},  {"DA", {8, false}},
        {"DS", {16, false}},   {"DT", {26, false}}, {"IS", {12, false}},  {"LO", {64, true}},
        {"LT", {10240, true}}, {"SH", {16, true}},  {"ST", {1024, true}}, {"UI", {64, false}},
    };
    for (const Entry& e : kLimits) {
        if (e.vr == vr)
            return e.limit;
    }
    // A VR that is not in the table gets no limit here; PN and TM are bounded by their own checks.
    return {0, false};
}

// Takes one value after the split at backslashes. It can be empty when it is one of several, as in
// "A\\B"; CS, AE, PN and the plain text VRs accept that, whereas AS, DA, DS, DT, IS, TM and UI
// refuse it.
Status checkOneValue(std::string_view vr, std::string_view value) {
    if (const LengthLimit limit = lengthLimit(vr); limit.maximum > 0) {
        // Measured before any trimming, so the padding blanks of a DS or IS count towards its 16
        // or 12 bytes.
        const std::size_t length = limit.characters ? countCharacters(value) : value.size();
        if (length > limit.maximum)
            return Error{std::string(vr) + " 值超过标准长度限制 " + std::to_string(limit.maximum)};
    }
    if (vr == "AE") {
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return static_cast<unsigned char>(c) > 0x7E; }))
            return Error{"AE 仅允许 ASCII 字符"};
    } else if (vr == "AS") {
        // The size is tested first, which makes reading the fourth character valid.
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
        // The 12 bytes allowed for an IS hold numbers beyond 32 bits: "2147483647" passes,
        // "2147483648" is refused here.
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
    // VRs without a branch above, such as LO, SH, LT and ST, have met their length limit and take
    // any text.
    return {};
}

// Appends the replacement template for one match: $n, ${n}, $name and ${name} insert a group
// (nothing when it does not exist or did not take part), $$ inserts "$", and a "$" that starts
// none of these stays as it is.
void expandTemplate(std::string& out, std::string_view templ, const RE2& re,
                    const std::vector<re2::StringPiece>& groups) {
    // Each pass copies the text up to the next "$" and then consumes that sign with whatever it
    // introduces, so templ shrinks every time and the loop ends.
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
        // The name is the longest run of letters, digits and underscores, so "$1a" asks for a
        // group called "1a"; group 1 followed by "a" is written "${1}a". An opening brace without
        // its closing one, as in "${1", is no reference; templ still starts at the brace then, and
        // the next pass copies it as text.
        if (!patterns().groupName.Match(re2::StringPiece(afterBrace.data(), afterBrace.size()), 0,
                                        afterBrace.size(), RE2::ANCHOR_START, &name, 1) ||
            (braced && (name.size() == afterBrace.size() || afterBrace[name.size()] != '}'))) {
            out.push_back('$'); // not a reference: the dollar sign is text
            continue;
        }
        templ = afterBrace.substr(name.size() + (braced ? 1 : 0));

        // All digits and no leading zero: a group number; anything else is a group name.
        int number = -1;
        // "0" alone is the whole match, while "01" is looked up as a name.
        if (name[0] != '0' || name.size() == 1) {
            number = 0;
            for (char c : name) {
                // Stops before the number can overflow an int: nine digits are the most that get
                // through, and a longer run of digits is treated as a name.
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
        // An unknown name leaves -1 and a number beyond the pattern's groups fails the size test;
        // both insert nothing.
        if (number >= 0 && static_cast<std::size_t>(number) < groups.size()) {
            const re2::StringPiece& group = groups[static_cast<std::size_t>(number)];
            if (!group.empty()) // a group that took no part has no data at all
                out.append(group.data(), group.size());
        }
    }
}

// Replaces matches from left to right, copying the text between them unchanged. lastEnd marks how
// far the text has been copied, position where the next search starts; they differ after an empty
// match. The pieces in groups point into text, which must stay unchanged until the end.
Result<std::string> regexReplace(const RE2& re, const std::string& text, std::string_view templ) {
    std::vector<re2::StringPiece> groups(
        static_cast<std::size_t>(1 + re.NumberOfCapturingGroups()));
    const re2::StringPiece subject(text.data(), text.size());
    std::string out;
    std::size_t lastEnd = 0, position = 0;
    std::uint64_t scanned = 0;
    while (position <= text.size()) {
        // Charged before the search, as if it ran to the end of the text. A text of 3 bytes
        // searched at every position costs 4 + 3 + 2 + 1 = 10. For a text of 1 MiB the budget
        // covers roughly two thousand searches near its start.
        scanned += text.size() - position + 1;
        if (scanned > kRegexScanBudget)
            return Error{"正则替换计算量过大，请简化查找表达式"};
        // The whole text is passed with a start position instead of a shortened view, so that "^"
        // and "\b" still see what lies before it.
        if (!re.Match(subject, position, text.size(), RE2::UNANCHORED, groups.data(),
                      static_cast<int>(groups.size())))
            break;
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        out.append(text, lastEnd, start - lastEnd);
        // An empty match right after the previous match is not replaced again.
        if (end > lastEnd || start == 0)
            expandTemplate(out, templ, re, groups);
        // Checked after each match, so a long template stops the loop early instead of filling
        // memory first.
        if (out.size() > kMaxProducedValue)
            return Error{"标签值过长"};
        lastEnd = end;
        std::size_t next = position; // past the character at position, or at the end
        if (position < text.size())
            decodeUtf8(text, next);
        // Moves on at least one whole character after an empty match, which keeps the loop from
        // standing still or splitting a UTF-8 sequence. At the end of the text width is 0, and the
        // step of one ends the loop. With "x*" and template "-", "abc" gives "-a-b-c-": empty
        // matches at 0, 1, 2 and 3. After a longer match the search resumes at its end.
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

// Inserted text is not searched again and matches do not overlap: "aaa" with "aa" replaced by "a"
// gives "aa". The search text must not be empty, since position would never advance; Validate
// refuses such a rule.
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

// Makes absent and empty look alike, so use it only where that difference no longer matters or
// Validate has already ruled on it.
std::string str(const std::optional<std::string>& text) {
    return text ? *text : std::string();
}

bool editable(Tag tag, std::string_view vr) {
    const std::uint16_t group = groupOf(tag);
    // Admits the even groups from 0008 to 0026. Odd groups are private, and 0028 and above are
    // closed to editing.
    if (group < 0x0008 || group >= 0x0028 || group % 2 != 0 || elementOf(tag) == 0x0000)
        return false;
    if (!textVR(vr))
        return false;
    // Four tags in the permitted range are refused all the same. A new character set value, for
    // one, would change how the other texts of the file are read.
    return tag != 0x00080001u && tag != kSpecificCharacterSetTag && tag != 0x00080016u &&
           tag != 0x00080018u;
}

bool validVM(std::string_view vm, std::int64_t count) {
    // A plain number demands exactly that count; "1-n" fails to parse as an integer because of its
    // dash and goes on to the range forms.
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
    // "2-2n" asks for at least 2 and a multiple of 2: 4 values pass, 3 do not. The test for a
    // positive step also prevents a division by zero.
    if (!most.empty() && most.back() == 'n') {
        const auto step = parseInteger(most.substr(0, most.size() - 1));
        return step && *step > 0 && count % *step == 0;
    }
    // A closed range such as "1-3"; an upper bound that cannot be read refuses every count.
    const auto bound = parseInteger(most);
    return bound && count <= *bound;
}

Status validateValue(Tag tag, std::string_view vr, std::string_view value) {
    // Comes first because the character counts further down assume valid UTF-8.
    if (!validUtf8(value))
        return Error{"标签值不是有效 UTF-8"};
    // These VRs hold running text, so tabs, line feeds, form feeds and carriage returns are
    // allowed in them and nowhere else.
    const bool longText = isOneOf(vr, {"LT", "ST", "UT"});
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        const bool layout = b == '\t' || b == '\n' || b == '\f' || b == '\r';
        if ((b < 0x20 && !(longText && layout)) || b == 0x7F)
            return Error{"标签值不能包含控制字符"};
    }
    // An empty element is valid under every VR and VM. Without this exit the split would give one
    // empty value, which DA or UI would refuse, and a Clear rule could not be carried out on them.
    if (value.empty())
        return {};

    // In long texts and UR a backslash is an ordinary character: "A\B" is one value under LT but
    // two under LO.
    const std::vector<std::string_view> values =
        longText || vr == "UR" ? std::vector<std::string_view>{value} : split(value, '\\');
    // A tag missing from the dictionary has no VM to compare with; its values are still checked
    // one by one.
    if (const auto entry = lookupTag(tag)) {
        if (!validVM(entry->vm, static_cast<std::int64_t>(values.size())))
            return Error{"标签值数量不符合标准 VM"};
    }
    for (std::string_view one : values)
        TW_TRY(checkOneValue(vr, one));
    return {};
}

// Judges the rule by itself, against the dictionary and without a document. Whether the element
// exists, which VR it has in the file and whether an edited text is still valid is settled in
// applyRules.
Status Validate(const Rule& rule) {
    const auto parsed = parseTag(rule.TargetTag);
    if (!parsed)
        return Error{"标签格式无效"};
    const Tag tag = *parsed;
    const TagInfo info = tagInfo(tag);
    if (info.keyword == "Unknown" || !editable(tag, info.vr))
        return Error{"此标签只读；像素、序列、文件元信息及图像结构标签不可修改"};
    // The VR is optional in a rule, but one that is given must agree with the dictionary, whose VR
    // is used from here on.
    if (rule.VR && !rule.VR->empty() && *rule.VR != info.vr)
        return Error{"VR 与标准标签字典不一致"};
    // Refused rather than ignored, since otherwise the edit would also hit files the condition was
    // meant to leave out.
    if (rule.Condition && !rule.Condition->is_null())
        return Error{"暂不支持条件规则，请移除条件后重试"};
    // An empty text acts like "add": applyRules tests for "skip" and "error" only.
    if (!isOneOf(rule.MissingBehavior, {"", "add", "skip", "error"}))
        return Error{"缺失标签处理方式无效"};

    switch (ruleAction(rule.Action)) {
    case RuleAction::Set:
        // An absent value is an error, but an empty one is valid and empties the element. The text
        // is checked as typed, before applyRules trims it, so the DA value "20240131 " is refused
        // here for its blank.
        if (!rule.Value)
            return Error{"请输入修改后的值"};
        return validateValue(tag, info.vr, *rule.Value);
    case RuleAction::Copy: {
        const auto source = parseTag(str(rule.SourceTag));
        if (!source)
            return Error{"请选择复制来源标签"};
        // Looks at the dictionary VR; applyRules repeats the test with the VR found in the file.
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
        // These VRs have a strict format that added text would break. For the others the joined
        // text is checked in applyRules, once the current value is known.
        if (isOneOf(info.vr, {"UI", "DA", "TM", "DT", "AS"}))
            return Error{"此 VR 不支持添加前后缀"};
        return {};
    case RuleAction::Replace:
        // An absent replacement is accepted and counts as empty, which deletes the matches.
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

// Each rule works on what the earlier ones left, so two rules for one tag can give two rows, the
// second starting from the first one's result.
Result<std::vector<ChangeRow>> applyRules(document& doc, std::span<const Rule> rules, UIDMap& uids,
                                          const std::string& fileId) {
    std::vector<ChangeRow> rows;
    for (std::size_t position = 0; position < rules.size(); ++position) {
        const Rule& rule = rules[position];
        if (!rule.Enabled)
            continue;
        // The steps below lean on this check: the search text is not empty, a regular expression
        // compiles, and the action is a known one.
        TW_TRY(Validate(rule));
        TW_TRY_ASSIGN(const Tag tag, parseTag(rule.TargetTag));
        const TagInfo info = tagInfo(tag);
        const RuleAction action = ruleAction(rule.Action);

        // Looked up anew for every rule, because an earlier one may have added or erased elements
        // and shifted the positions.
        const std::optional<std::size_t> at = indexOf(doc, tag);
        std::optional<std::string> current;
        if (at) {
            if (doc.elements[*at].vr != info.vr)
                return Error{"实际标签 VR 与字典不一致，拒绝修改"};
            current = doc.value(tag);
        } else if (rule.MissingBehavior == "skip") {
            // The order of these branches decides what happens to an absent element: "skip" and
            // "error" take effect first, even for Remove. Otherwise Remove and Clear have nothing
            // to do, and the remaining actions go on to add it.
            continue;
        } else if (rule.MissingBehavior == "error") {
            return Error{"必需修改的标签不存在"};
        } else if (action == RuleAction::Remove || action == RuleAction::Clear) {
            continue;
        }
        // An absent element is edited as an empty text, so a prefix "A" yields "A"; current itself
        // stays absent, which the row needs later.
        const std::string currentText = current.value_or(std::string());

        std::optional<std::string> next; // none: the element is removed
        switch (action) {
        case RuleAction::Set:
            next = str(rule.Value);
            break;
        case RuleAction::Copy: {
            TW_TRY_ASSIGN(const Tag sourceTag, parseTag(str(rule.SourceTag)));
            // Reads the document as changed so far, so a source edited by an earlier rule delivers
            // its new text.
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
            // An old value leads to the same new UID in every file that has it under this tag,
            // e.g. key "0020000D:1.2.3". The tag is part of the key, so the same old UID under
            // another tag gets a different one. Without an old value the file id takes its place
            // after two colons, which keeps files apart.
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
            // Trimmed before the check, so trailing blanks produced by an edit do not count
            // against the length limit.
            written = std::string(trimTrailingBlanks(*next));
            TW_TRY(validateValue(tag, info.vr, *written));
            // The text is UTF-8 here, and its bytes above 7F can be written only to a file that
            // declares that character set.
            if (doc.charset != "ISO_IR 192" &&
                std::any_of(written->begin(), written->end(),
                            [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
                return Error{"当前字符集不支持写入非 ASCII 值；中文修改需要 ISO_IR 192 UTF-8 文件"};
            // Built before doc is touched, so a failure leaves this element as it was. An existing
            // element keeps its position; a new one goes to the end whatever its tag, so the
            // elements may no longer be in tag order.
            TW_TRY_ASSIGN(element replacement, doc.makeElement(tag, info.vr, *written));
            if (at)
                doc.elements[*at] = replacement;
            else
                doc.elements.push_back(replacement);
        } else {
            // The index is present here: only Remove leaves next without a text, and Remove on an
            // absent element was passed over above.
            doc.elements.erase(doc.elements.begin() + static_cast<std::ptrdiff_t>(*at));
        }

        // The rule number is the position in the whole list, disabled rules included. An absent
        // before means the element was added, an absent after that it was removed; an empty text
        // means neither.
        rows.push_back(ChangeRow{.tag = tag,
                                 .rule = static_cast<std::uint32_t>(position),
                                 .before = std::move(current),
                                 .after = std::move(written)});
    }
    return rows;
}

std::string uidFromBits(std::span<const std::uint8_t, 16> bits) {
    // Four 32-bit limbs, most significant first, divided by 10^9 until nothing is left: plain
    // long division, so no 128-bit compiler type is needed.
    std::array<std::uint32_t, 4> limbs{};
    // Bytes 0 to 3 fill the first limb, with byte 0 at its top.
    for (std::size_t i = 0; i < bits.size(); ++i)
        limbs[i / 4] = (limbs[i / 4] << 8) | bits[i];
    constexpr std::uint64_t kChunk = 1000000000;
    std::string reversed;
    bool left = true;
    while (left) {
        // One pass divides the whole number by 10^9. The remainder carried into the next limb
        // stays below 10^9, so current fits 64 bits and each quotient fits its 32-bit limb again.
        std::uint64_t remainder = 0;
        left = false;
        for (std::uint32_t& limb : limbs) {
            const std::uint64_t current = (remainder << 32) | limb;
            limb = static_cast<std::uint32_t>(current / kChunk);
            remainder = current % kChunk;
            left = left || limb != 0;
        }
        // Always nine digits, lowest first, because zeros inside the number count. 5000000007
        // gives "700000000" and then "500000000"; with the final zeros dropped and the order
        // reversed it reads correctly again.
        for (int i = 0; i < 9; ++i) {
            reversed.push_back(static_cast<char>('0' + remainder % 10));
            remainder /= 10;
        }
    }
    // One digit is kept, so sixteen zero bytes give "2.25.0".
    while (reversed.size() > 1 && reversed.back() == '0')
        reversed.pop_back();
    return "2.25." + std::string(reversed.rbegin(), reversed.rend());
}

// The lock covers both the lookup and the insertion; otherwise two threads with the same key could
// each make a UID. A failure stores nothing, so a later call for the key tries again.
Result<std::string> UIDMap::uidFor(const std::string& key) {
    const std::lock_guard lock(m_mu);
    auto found = m_entries.find(key);
    if (found == m_entries.end()) {
        auto uid = newUID();
        if (!uid)
            return Error{"无法生成 UID"};
        found = m_entries.emplace(key, std::move(uid).value()).first;
    }
    return found->second;
}

std::size_t UIDMap::count(const std::string& key) const {
    const std::lock_guard lock(m_mu);
    return m_entries.count(key);
}

UIDMap::Entries UIDMap::entries() const {
    const std::lock_guard lock(m_mu);
    return m_entries;
}

// Comparing a map with itself returns early, as locking one mutex twice is undefined. scoped_lock
// takes the two mutexes without deadlock even when another thread compares them the other way
// round.
bool UIDMap::operator==(const UIDMap& other) const {
    if (this == &other)
        return true;
    const std::scoped_lock lock(m_mu, other.m_mu);
    return m_entries == other.m_entries;
}

Result<std::string> newUID() {
    std::array<std::uint8_t, 16> bits{};
    if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1)
        return Error{"无法生成 UID"};
    return uidFromBits(bits);
}

// The fallback is a bare number without the "2.25." prefix, so the result must not be taken for a
// UID, and two calls within one clock tick can give the same text.
std::string randomID() {
    if (auto uid = newUID())
        return std::move(uid).value();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

} // namespace tagwright::dicomcore
