/*
 * Checks how rules for editing DICOM elements are judged and carried out. A Rule comes from a
 * literal or from JSON, Validate judges it on its own, and applyRules runs a list of rules in
 * order over one document, editing it in place and returning rows that pair the value before with
 * the value after. The caller owns the UIDMap and passes it in, so an old UID met again in a later
 * file gets the same new one. Most tests walk a table, put the case into the failure trace and
 * treat an empty error text as success. Documents are built in memory until the last test, which
 * edits real files and reads them back with a second tool.
 */
#include "document_reading.hpp"
#include "identifiers.hpp"
#include "json_text.hpp"
#include "rule_application.hpp"
#include "rule_checks.hpp"
#include "rule_json.hpp"
#include "support/dcmdump.hpp"
#include "support/serialised.hpp"
#include "support/temp_dir.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <openssl/rand.h>
#include <set>

namespace tagwright::dicomcore {
namespace {

constexpr Tag kPatientName = 0x00100010u;       // PN, VM 1
constexpr Tag kPatientID = 0x00100020u;         // LO, VM 1
constexpr Tag kIssuerOfPatientID = 0x00100021u; // LO, VM 1; absent from the test documents
constexpr Tag kOtherPatientNames = 0x00101001u; // PN, VM 1-n
constexpr Tag kPatientComments = 0x00104000u;   // LT
constexpr Tag kModality = 0x00080060u;          // CS, VM 1
constexpr Tag kAccessionNumber = 0x00080050u;   // SH
constexpr Tag kStudyInstanceUID = 0x0020000Du;  // UI
constexpr Tag kRows = 0x00280010u;              // US

// One element for makeDocument. The value is handed to makeElement as raw bytes, so a case can
// hold text in any encoding, such as the GBK and Latin-1 names further down.
struct Item {
    Tag tag;
    const char* vr;
    std::string value;
};

// A document as the reader makes it: elements in file order, the character set from (0008,0005).
document makeDocument(std::initializer_list<Item> items, std::string charset = "ISO_IR 192",
                      bool implicit = false) {
    // The elements keep the order of the list and are not sorted here, so a case that wants a file
    // in tag order has to list its items that way.
    document doc;
    doc.implicit = implicit;
    doc.charset = charset;
    auto add = [&doc](Tag tag, const char* vr, std::string_view value) {
        auto e = doc.makeElement(tag, vr, value);
        EXPECT_TRUE(e) << e.error().message;
        doc.elements.push_back(*e);
    };
    // An empty charset gives a document with no (0008,0005) element at all, not one with an empty
    // element. When there is one it goes in first, which keeps it ahead of (0008,0060) in the
    // usual fixture.
    if (!charset.empty())
        add(kSpecificCharacterSetTag, "CS", charset);
    for (const Item& item : items)
        add(item.tag, item.vr, item.value);
    return doc;
}

// The common starting point for the applyRules tests. It holds neither (0010,0021) nor
// (0008,0050), and tests rely on that when they need an absent target, so adding either element
// here would change what they prove.
document patientDocument(std::string charset = "ISO_IR 192") {
    return makeDocument({{kModality, "CS", "CT"},
                         {kPatientName, "PN", "Doe^John"},
                         {kPatientID, "LO", "ID1"},
                         {kStudyInstanceUID, "UI", "1.2.3"},
                         {kRows, "US", "\x02\x00"}},
                        std::move(charset));
}

// The rows' JSON form, as the preview answers them.
nlohmann::json rowsJson(const std::vector<ChangeRow>& rows, const std::vector<Rule>& rules,
                        const changeRowFile& file) {
    // Writes the rows with the production writer and parses the text again, so the tests compare
    // members by name and value and do not depend on spacing or member order. A row holds only the
    // position of its rule, hence the lookup in the same list that applyRules was given; at()
    // throws if the position is outside it.
    const std::string text = writeJsonText([&](JsonWriter& out) {
        out.beginArray();
        for (const ChangeRow& row : rows)
            writeChangeRow(out, row, file, rules.at(row.rule));
        out.endArray();
    });
    return *readJsonText(text);
}

// Runs the rules and renders the rows in one step. A failure of applyRules is returned as it is,
// before any rendering. Both doc and uids are changed in place, so after the call a test can
// inspect the edited document and the generated UIDs, even when the result is an error.
Result<nlohmann::json> apply(document& doc, std::vector<Rule> rules, UIDMap& uids,
                             const std::string& fileId = "file1") {
    TW_TRY_ASSIGN(const std::vector<ChangeRow> rows, applyRules(doc, rules, uids, fileId));
    return rowsJson(rows, rules, {.id = fileId, .path = "/in/a.dcm", .charset = doc.charset});
}

// Shorthand for one rule on one file. The map is new on each call and dropped at the end, so a
// test that cares about UIDs being shared or recorded must use the longer overload.
Result<nlohmann::json> apply(document& doc, const Rule& rule) {
    UIDMap uids;
    return apply(doc, {rule}, uids);
}

// Turns a Status into text that a table can state directly: the message on failure, an empty
// string on success. This is what lets one EXPECT_EQ cover both accepted and refused cases.
std::string errorOf(const Status& s) {
    return s ? std::string() : s.error().message;
}

// --- Validate -------------------------------------------------------------------------------

TEST(Validate, RefusesEachMalformedRuleWithItsSentence) {
    // One sentence covers every kind of protected target, from pixel data and sequences to private
    // groups and tags the dictionary does not know, so the cases below share it.
    const std::string readOnly = "此标签只读；像素、序列、文件元信息及图像结构标签不可修改";
    // The rule is written with designated initialisers, and what a case leaves out keeps the
    // default of Rule. An omitted Value is therefore absent, which differs from Value = "": set
    // refuses the first and accepts the second.
    struct Case {
        const char* name;
        Rule rule;
        std::string error; // empty: accepted
    };
    // Several cases fix the order of the checks, since only the first failure is reported.
    // "(0x0010,0010)" with the behaviour "maybe" is wrong twice and gets the tag's message. A
    // prefix on a UI element without a value is told about the value, and only with a value about
    // the VR. "20240229 " has nine characters and is refused for length, though it would be a good
    // date once trimmed. Reordering the checks in Validate changes which sentence the user sees.
    const Case cases[] = {
        // Target tag and dictionary.
        {"seven digits", {.TargetTag = "0010001", .Action = "set", .Value = "x"}, "标签格式无效"},
        {"earlier test wins",
         {.TargetTag = "(0x0010,0010)", .Action = "set", .MissingBehavior = "maybe"},
         "标签格式无效"},
        {"SOP instance UID", {.TargetTag = "00080018", .Action = "generate_uid"}, readOnly},
        {"SOP class UID", {.TargetTag = "00080016", .Action = "clear"}, readOnly},
        {"character set", {.TargetTag = "00080005", .Action = "clear"}, readOnly},
        {"file meta", {.TargetTag = "00020010", .Action = "clear"}, readOnly},
        {"image structure", {.TargetTag = "00280010", .Action = "clear"}, readOnly},
        {"pixel data", {.TargetTag = "7FE00010", .Action = "remove"}, readOnly},
        {"private group", {.TargetTag = "00091010", .Action = "remove"}, readOnly},
        {"group length", {.TargetTag = "00100000", .Action = "remove"}, readOnly},
        {"sequence", {.TargetTag = "00081115", .Action = "remove"}, readOnly},
        {"unknown even tag", {.TargetTag = "0010FFF0", .Action = "remove"}, readOnly},
        {"group below 0008", {.TargetTag = "00040000", .Action = "remove"}, readOnly},
        {"written with parentheses", {.TargetTag = "(0010,0010)", .Action = "clear"}, ""},
        // VR, condition, missing behaviour.
        {"VR empty passes", {.TargetTag = "00100010", .Action = "clear", .VR = ""}, ""},
        {"VR equal passes", {.TargetTag = "00100010", .Action = "clear", .VR = "PN"}, ""},
        {"VR differs",
         {.TargetTag = "00100010", .Action = "clear", .VR = "LO"},
         "VR 与标准标签字典不一致"},
        {"condition",
         {.TargetTag = "00100010", .Action = "clear", .Condition = JsonText{R"({"a":1})"}},
         "暂不支持条件规则，请移除条件后重试"},
        {"condition false is still one",
         {.TargetTag = "00100010", .Action = "clear", .Condition = JsonText{"false"}},
         "暂不支持条件规则，请移除条件后重试"},
        {"null condition is none",
         {.TargetTag = "00100010", .Action = "clear", .Condition = JsonText{"null"}},
         ""},
        {"missing behaviour case matters",
         {.TargetTag = "00100010", .Action = "clear", .MissingBehavior = "ADD"},
         "缺失标签处理方式无效"},
        {"skip", {.TargetTag = "00100010", .Action = "clear", .MissingBehavior = "skip"}, ""},
        {"error", {.TargetTag = "00100010", .Action = "clear", .MissingBehavior = "error"}, ""},
        // set
        {"set without value", {.TargetTag = "00100010", .Action = "set"}, "请输入修改后的值"},
        {"set empty value", {.TargetTag = "00100010", .Action = "set", .Value = ""}, ""},
        {"set invalid value",
         {.TargetTag = "00080020", .Action = "set", .Value = "20230229"},
         "DA 必须为有效日期 YYYYMMDD"},
        {"set checks before trimming",
         {.TargetTag = "00080020", .Action = "set", .Value = "20240229 "},
         "DA 值超过标准长度限制 8"},
        // copy
        {"copy without source", {.TargetTag = "00100020", .Action = "copy"}, "请选择复制来源标签"},
        {"copy bad source",
         {.TargetTag = "00100020", .Action = "copy", .SourceTag = "patient"},
         "请选择复制来源标签"},
        {"copy binary source",
         {.TargetTag = "00100020", .Action = "copy", .SourceTag = "00280010"},
         "仅支持从文本标签复制"},
        {"copy unknown source",
         {.TargetTag = "00100020", .Action = "copy", .SourceTag = "00091010"},
         "仅支持从文本标签复制"},
        {"copy read-only text source",
         {.TargetTag = "00100020", .Action = "copy", .SourceTag = "(0008,0018)"},
         ""},
        // clear, remove
        {"clear", {.TargetTag = "00100020", .Action = "clear"}, ""},
        {"remove", {.TargetTag = "00100020", .Action = "remove"}, ""},
        // prefix, suffix
        {"prefix on UI with value",
         {.TargetTag = "0020000D", .Action = "prefix", .Value = "1."},
         "此 VR 不支持添加前后缀"},
        {"prefix on UI without value",
         {.TargetTag = "0020000D", .Action = "prefix"},
         "请输入前缀或后缀"},
        {"suffix on DA",
         {.TargetTag = "00080020", .Action = "suffix", .Value = "1"},
         "此 VR 不支持添加前后缀"},
        {"suffix on TM",
         {.TargetTag = "00080030", .Action = "suffix", .Value = "1"},
         "此 VR 不支持添加前后缀"},
        {"suffix on DT",
         {.TargetTag = "0008002A", .Action = "suffix", .Value = "1"},
         "此 VR 不支持添加前后缀"},
        {"suffix on AS",
         {.TargetTag = "00101010", .Action = "suffix", .Value = "1"},
         "此 VR 不支持添加前后缀"},
        {"prefix empty on PN", {.TargetTag = "00100010", .Action = "prefix", .Value = ""}, ""},
        // replace
        {"replace without search", {.TargetTag = "00100020", .Action = "replace"}, "请输入查找值"},
        {"replace empty search",
         {.TargetTag = "00100020", .Action = "replace", .Search = ""},
         "请输入查找值"},
        {"regex unbalanced",
         {.TargetTag = "00100020", .Action = "replace", .Search = "(", .Regex = true},
         "正则表达式无效"},
        {"literal parenthesis",
         {.TargetTag = "00100020", .Action = "replace", .Search = "(", .Regex = false},
         ""},
        {"regex back-reference",
         {.TargetTag = "00100020", .Action = "replace", .Search = R"((a)\1)", .Regex = true},
         "正则表达式无效"},
        {"regex look-ahead",
         {.TargetTag = "00100020", .Action = "replace", .Search = "a(?=b)", .Regex = true},
         "正则表达式无效"},
        {"regex named group",
         {.TargetTag = "00100020",
          .Action = "replace",
          .Search = R"((?P<id>\d+))",
          .Replace = "${id}",
          .Regex = true},
         ""},
        // generate_uid, unknown actions
        {"generate on PN",
         {.TargetTag = "00100010", .Action = "generate_uid"},
         "仅 UI 类型标签支持生成 UID"},
        {"generate on UI", {.TargetTag = "0020000D", .Action = "generate_uid"}, ""},
        {"upper-case action",
         {.TargetTag = "00100010", .Action = "SET", .Value = "x"},
         "不支持的编辑动作"},
        {"empty action", {.TargetTag = "00100010"}, "不支持的编辑动作"},
        {"disabled rules are still checked",
         {.Enabled = false, .TargetTag = "00100010", .Action = "set"},
         "请输入修改后的值"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run lists all the cases that differ,
    // each named by the trace.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(Validate(c.rule)), c.error);
    }
}

// --- validateValue --------------------------------------------------------------------------

TEST(ValidateValue, AppliesEachVrsRulesAndLimits) {
    // Each of these characters takes three bytes in UTF-8, so the string is 192 bytes long but 64
    // characters. LO accepts it at a limit of 64, which shows that limits count characters and not
    // bytes. Its first 48 bytes are 16 whole characters and serve the SH limit in the same way.
    const std::string chinese64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i)
            s += "张";
        return s;
    }();
    // The value is a std::string and not a char pointer because one case holds a NUL:
    // std::string("1.2\0", 4) keeps the fourth byte, where a plain literal would end before it.
    struct Case {
        const char* name;
        Tag tag;
        const char* vr;
        std::string value;
        std::string error; // empty: accepted
    };
    // Limits come in pairs around the edge, such as 16 and 17 for AE or offsets -1200 and -1201
    // for DT. Length is judged before format: "2024-02-29" has ten characters and gets the length
    // message, not the date one. "1.2." plus 60 digits makes exactly 64 for UI. A backslash
    // separates values for CS or PN, where each value is checked by itself, but is ordinary text
    // in LT and UR. An empty DA or UI passes, while a DS of blanks alone does not.
    const Case cases[] = {
        // Encoding and control characters, for every VR.
        {"invalid byte", kPatientID, "LO", "\xFF", "标签值不是有效 UTF-8"},
        {"overlong slash", kPatientID, "LO", "\xC0\xAF", "标签值不是有效 UTF-8"},
        {"surrogate", kPatientID, "LO", "\xED\xA0\x80", "标签值不是有效 UTF-8"},
        {"cut sequence", kPatientID, "LO", "\xE5\xBC", "标签值不是有效 UTF-8"},
        {"tab in LO", kPatientID, "LO", "a\tb", "标签值不能包含控制字符"},
        {"DEL in LO", kPatientID, "LO", "a\x7F", "标签值不能包含控制字符"},
        {"NUL in UI", kStudyInstanceUID, "UI", std::string("1.2\0", 4), "标签值不能包含控制字符"},
        {"layout in LT", kPatientComments, "LT", "line\r\nnext\tcol\fpage", ""},
        {"other control in LT", kPatientComments, "LT", "a\x01", "标签值不能包含控制字符"},
        {"DEL in UT", 0x0008030Eu, "UT", "\x7F", "标签值不能包含控制字符"},
        {"empty DA", 0x00080020u, "DA", "", ""},
        {"empty UI", kStudyInstanceUID, "UI", "", ""},
        // Value multiplicity.
        {"two CS for VM 1", kModality, "CS", "CT\\MR", "标签值数量不符合标准 VM"},
        {"one CS for VM 2-n", 0x00080008u, "CS", "ORIGINAL", "标签值数量不符合标准 VM"},
        {"two CS for VM 2-n", 0x00080008u, "CS", "ORIGINAL\\PRIMARY", ""},
        {"LT backslash is one value", kPatientComments, "LT", "a\\b\\c", ""},
        {"UR backslash is one value", 0x00080120u, "UR", "urn:a\\b", ""},
        {"unknown tag has no VM test", 0x00091001u, "LO", "a\\b\\c", ""},
        {"each value checked", 0x00080008u, "CS", "ORIGINAL\\primary",
         "CS 仅允许大写英文字母、数字、空格和下划线"},
        // Length limits.
        {"AE 16", 0x00400241u, "AE", std::string(16, 'A'), ""},
        {"AE 17", 0x00400241u, "AE", std::string(17, 'A'), "AE 值超过标准长度限制 16"},
        {"AS 5", 0x00101010u, "AS", "0025Y", "AS 值超过标准长度限制 4"},
        {"CS 17", kModality, "CS", std::string(17, 'A'), "CS 值超过标准长度限制 16"},
        {"DA with hyphens", 0x00080020u, "DA", "2024-02-29", "DA 值超过标准长度限制 8"},
        {"DS 17", 0x00101020u, "DS", std::string(17, '1'), "DS 值超过标准长度限制 16"},
        {"DT 27", 0x0008002Au, "DT", "20240101120000.123456+01000", "DT 值超过标准长度限制 26"},
        {"IS 13", 0x00200011u, "IS", std::string(13, '1'), "IS 值超过标准长度限制 12"},
        {"LO 64 Chinese", kPatientID, "LO", chinese64, ""},
        {"LO 65", kPatientID, "LO", std::string(65, 'a'), "LO 值超过标准长度限制 64"},
        {"SH 16 Chinese", kAccessionNumber, "SH", chinese64.substr(0, 48), ""},
        {"SH 17", kAccessionNumber, "SH", std::string(17, 'a'), "SH 值超过标准长度限制 16"},
        {"ST 1024", 0x00080081u, "ST", std::string(1024, 'a'), ""},
        {"ST 1025", 0x00080081u, "ST", std::string(1025, 'a'), "ST 值超过标准长度限制 1024"},
        {"LT 10240", kPatientComments, "LT", std::string(10240, 'a'), ""},
        {"LT 10241", kPatientComments, "LT", std::string(10241, 'a'),
         "LT 值超过标准长度限制 10240"},
        {"UI 64", kStudyInstanceUID, "UI", "1.2." + std::string(60, '1'), ""},
        {"UI 65", kStudyInstanceUID, "UI", "1.2." + std::string(61, '1'),
         "UI 值超过标准长度限制 64"},
        {"UT unlimited", 0x0008030Eu, "UT", std::string(70000, 'a'), ""},
        {"UC unlimited", 0x00080119u, "UC", std::string(70000, 'a'), ""},
        // AE
        {"AE ASCII", 0x00400241u, "AE", "STATION_1 ~", ""},
        {"AE non-ASCII", 0x00400241u, "AE", "STATIÖN", "AE 仅允许 ASCII 字符"},
        // AS
        {"AS years", 0x00101010u, "AS", "025Y", ""},
        {"AS weeks", 0x00101010u, "AS", "006W", ""},
        {"AS wrong unit", 0x00101010u, "AS", "025X", "AS 格式应为 025Y、006M 等"},
        {"AS lower-case unit", 0x00101010u, "AS", "025y", "AS 格式应为 025Y、006M 等"},
        {"AS three bytes", 0x00101010u, "AS", "25Y", "AS 格式应为 025Y、006M 等"},
        {"AS letter in number", 0x00101010u, "AS", "0A5Y", "AS 年龄格式无效"},
        {"AS blank in number", 0x00101010u, "AS", " 25Y", "AS 年龄格式无效"},
        {"AS negative", 0x00101010u, "AS", "-01Y", "AS 年龄格式无效"},
        {"AS plus sign", 0x00101010u, "AS", "+12Y", "AS 年龄格式无效"},
        // CS
        {"CS upper", kModality, "CS", "MR_2 X", ""},
        {"CS lower", kModality, "CS", "ct", "CS 仅允许大写英文字母、数字、空格和下划线"},
        {"CS hyphen", kModality, "CS", "A-B", "CS 仅允许大写英文字母、数字、空格和下划线"},
        // DA
        {"DA leap day", 0x00080020u, "DA", "20240229", ""},
        {"DA common year", 0x00080020u, "DA", "20230229", "DA 必须为有效日期 YYYYMMDD"},
        {"DA 1900 not leap", 0x00080020u, "DA", "19000229", "DA 必须为有效日期 YYYYMMDD"},
        {"DA 2000 leap", 0x00080020u, "DA", "20000229", ""},
        {"DA April 31", 0x00080020u, "DA", "20230431", "DA 必须为有效日期 YYYYMMDD"},
        {"DA month 13", 0x00080020u, "DA", "20231301", "DA 必须为有效日期 YYYYMMDD"},
        {"DA day 0", 0x00080020u, "DA", "20230100", "DA 必须为有效日期 YYYYMMDD"},
        {"DA short", 0x00080020u, "DA", "2023011", "DA 必须为有效日期 YYYYMMDD"},
        {"DA letter", 0x00080020u, "DA", "2023010A", "DA 必须为有效日期 YYYYMMDD"},
        // DS
        {"DS padded", 0x00101020u, "DS", " 1.75 ", ""},
        {"DS exponent", 0x00101020u, "DS", "-1.5E-3", ""},
        {"DS leading point", 0x00101020u, "DS", ".5", ""},
        {"DS trailing point", 0x00101020u, "DS", "5.", ""},
        {"DS two points", 0x00101020u, "DS", "1.2.3", "DS 十进制数格式无效"},
        {"DS sign alone", 0x00101020u, "DS", "+", "DS 十进制数格式无效"},
        {"DS comma", 0x00101020u, "DS", "1,5", "DS 十进制数格式无效"},
        {"DS blanks only", 0x00101020u, "DS", "  ", "DS 十进制数格式无效"},
        // DT
        {"DT year", 0x0008002Au, "DT", "2024", ""},
        {"DT full", 0x0008002Au, "DT", "20240229235960.123456+1400", ""},
        {"DT year and offset", 0x0008002Au, "DT", "2024+0100", ""},
        {"DT odd digits", 0x0008002Au, "DT", "20240", "DT 日期时间格式无效"},
        {"DT hyphenated", 0x0008002Au, "DT", "2024-01", "DT 日期时间格式无效"},
        {"DT fraction early", 0x0008002Au, "DT", "20240101.5", "DT 小数秒必须在完整秒之后"},
        {"DT month 13", 0x0008002Au, "DT", "202413", "DT 月份无效"},
        {"DT month 00", 0x0008002Au, "DT", "20240001", "DT 月份无效"},
        {"DT offset +1401", 0x0008002Au, "DT", "20240101+1401", "DT 时区偏移无效"},
        {"DT offset +1500", 0x0008002Au, "DT", "20240101+1500", "DT 时区偏移无效"},
        {"DT offset -1201", 0x0008002Au, "DT", "20240101-1201", "DT 时区偏移无效"},
        {"DT offset -1200", 0x0008002Au, "DT", "20240101-1200", ""},
        {"DT offset -0000", 0x0008002Au, "DT", "20240101-0000", "DT 时区偏移无效"},
        {"DT offset +0000", 0x0008002Au, "DT", "20240101+0000", ""},
        {"DT offset minutes 60", 0x0008002Au, "DT", "20240101+0160", "DT 时区偏移无效"},
        {"DT no such day", 0x0008002Au, "DT", "20230229", "DT 日期不存在"},
        {"DT hour 24", 0x0008002Au, "DT", "2024010124", "DT 小时无效"},
        {"DT minute 60", 0x0008002Au, "DT", "202401012360", "DT 分钟无效"},
        {"DT second 61", 0x0008002Au, "DT", "20240101235961", "DT 秒数无效"},
        {"DT leap second", 0x0008002Au, "DT", "20241231235960", ""},
        // IS
        {"IS padded", 0x00200011u, "IS", " 42 ", ""},
        {"IS signed", 0x00200011u, "IS", "+7", ""},
        {"IS largest", 0x00200011u, "IS", "2147483647", ""},
        {"IS above", 0x00200011u, "IS", "2147483648", "IS 超出 32 位整数范围"},
        {"IS smallest", 0x00200011u, "IS", "-2147483648", ""},
        {"IS below", 0x00200011u, "IS", "-2147483649", "IS 超出 32 位整数范围"},
        {"IS decimal", 0x00200011u, "IS", "4.2", "IS 整数格式无效"},
        {"IS inner blank", 0x00200011u, "IS", "4 2", "IS 整数格式无效"},
        // PN
        {"PN three groups", kPatientName, "PN", "Doe^John=ドウ^ジョン=どう^じょん", ""},
        {"PN four groups", kPatientName, "PN", "a=b=c=d", "PN 最多允许三组姓名"},
        {"PN five components", kPatientName, "PN", "a^b^c^d^e", ""},
        {"PN six components", kPatientName, "PN", "a^b^c^d^e^f", "PN 姓名结构或长度无效"},
        {"PN group of 64 Chinese", kPatientName, "PN", chinese64, ""},
        {"PN group of 65", kPatientName, "PN", "x=" + std::string(65, 'a'),
         "PN 姓名结构或长度无效"},
        {"PN many values", kOtherPatientNames, "PN", "a^b\\c^d\\e", ""},
        // TM
        {"TM leap second", 0x00080030u, "TM", "235960", ""},
        {"TM hour 24", 0x00080030u, "TM", "240000", "TM 时间格式无效"},
        {"TM hour and minute", 0x00080030u, "TM", "1230", ""},
        {"TM hour", 0x00080030u, "TM", "12", ""},
        {"TM three digits", 0x00080030u, "TM", "123", "TM 时间格式无效"},
        {"TM fraction", 0x00080030u, "TM", "120000.123456", ""},
        {"TM long fraction", 0x00080030u, "TM", "120000.1234567", "TM 时间格式无效"},
        {"TM colons", 0x00080030u, "TM", "12:00", "TM 时间格式无效"},
        // UI
        {"UI standard", kStudyInstanceUID, "UI", "1.2.840.10008", ""},
        {"UI joint root", kStudyInstanceUID, "UI", "2.999.1", ""},
        {"UI zero component", kStudyInstanceUID, "UI", "1.2.0.5", ""},
        {"UI leading zero", kStudyInstanceUID, "UI", "1.02", "UID 数字段不能有前导零"},
        {"UI root 3", kStudyInstanceUID, "UI", "3.1", "UID 根节点必须为 0、1 或 2"},
        {"UI one component", kStudyInstanceUID, "UI", "1", "UID 根节点必须为 0、1 或 2"},
        {"UI second 39", kStudyInstanceUID, "UI", "1.39", ""},
        {"UI second 40", kStudyInstanceUID, "UI", "1.40", "UID 第二节点超出根节点允许范围"},
        {"UI second 400", kStudyInstanceUID, "UI", "0.400", "UID 第二节点超出根节点允许范围"},
        {"UI letter", kStudyInstanceUID, "UI", "1.2.a", "UI 只能包含由点分隔的数字"},
        {"UI empty component", kStudyInstanceUID, "UI", "1..2", "UI 只能包含由点分隔的数字"},
        {"UI trailing dot", kStudyInstanceUID, "UI", "1.2.", "UI 只能包含由点分隔的数字"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the table itself. If a case named a VR other than the dictionary's, it would
        // exercise the wrong rules and could still pass. Tags with the keyword "Unknown" have no
        // dictionary VR to compare with and are let through. ASSERT ends the test here, because a
        // result under the wrong VR would mean nothing.
        if (tagInfo(c.tag).keyword != "Unknown") {
            ASSERT_EQ(tagInfo(c.tag).vr, c.vr);
        }
        EXPECT_EQ(errorOf(validateValue(c.tag, c.vr, c.value)), c.error);
    }
}

// The text may be a fixed number, a range, an open range or an open range with a step. For "2-2n"
// the count must be a multiple of two, so 2 and 6 pass and 3 fails; for "3-3n", 9 passes and 4
// fails.
TEST(ValidVM, ReadsEveryShapeOfVmText) {
    struct Case {
        const char* vm;
        std::int64_t count;
        bool valid;
    };
    // The odd texts matter as much as the good ones: "1-0n" has a step of zero and accepts nothing
    // here, and "1-2-3", "1-x", "n-1" and "1-" are refused without an exception. "-1" with a count
    // of -1 is accepted, because a plain number is simply compared with the count.
    const Case cases[] = {
        {"1", 1, true},     {"1", 2, false},     {"1", 0, false},       {"3", 3, true},
        {"1-n", 0, false},  {"1-n", 1, true},    {"1-n", 500, true},    {"2-n", 1, false},
        {"2-2n", 2, true},  {"2-2n", 3, false},  {"2-2n", 6, true},     {"3-3n", 9, true},
        {"3-3n", 4, false}, {"1-0n", 2, false},  {"1-3", 3, true},      {"1-3", 4, false},
        {"1-3", 0, false},  {"1-2-3", 2, false}, {"unknown", 1, false}, {"", 0, false},
        {"1-x", 1, false},  {"n-1", 1, false},   {"1-", 1, false},      {"-1", -1, true},
        {"1", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vm) + " / " + std::to_string(c.count));
        EXPECT_EQ(validVM(c.vm, c.count), c.valid);
    }
}

// Tag and VR are judged together, and both must pass. Group 0026 is accepted and 0028 refused with
// the same LO, and odd groups such as 0027 are refused as well. Element 0000 is refused whatever
// its VR.
TEST(Editable, AllowsOnlyTextElementsOfThePatientAndStudyGroups) {
    struct Case {
        Tag tag;
        const char* vr;
        bool editable;
    };
    // (0008,0005), (0008,0016) and (0008,0018) are barred by tag and not by VR, as (0008,1155),
    // also a UI, stays editable. (0008,0001) is tried with both UL and LO to show that a text VR
    // does not open it.
    const Case cases[] = {
        {0x00080020u, "DA", true},  {0x00100010u, "PN", true},  {0x00270010u, "LO", false},
        {0x00260010u, "LO", true},  {0x00070010u, "LO", false}, {0x00060010u, "LO", false},
        {0x00280010u, "LO", false}, {0x00020010u, "UI", false}, {0x7FE00010u, "OB", false},
        {0x00100000u, "UL", false}, {0x00100000u, "LO", false}, {0x00101010u, "AS", true},
        {0x00081115u, "SQ", false}, {0x00181050u, "DS", true},  {0x00180050u, "OB", false},
        {0x00080001u, "UL", false}, {0x00080001u, "LO", false}, {0x00080005u, "CS", false},
        {0x00080016u, "UI", false}, {0x00080018u, "UI", false}, {0x00081155u, "UI", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tagText(c.tag) + " " + c.vr);
        EXPECT_EQ(editable(c.tag, c.vr), c.editable);
    }
}

// --- The JSON mapping ------------------------------------------------------------------------

TEST(RuleJson, WritesEveryMemberInFieldOrderWithAbsentTextsAsNull) {
    // Value is set to an empty string on purpose. It has to come out as "" while the members never
    // set come out as null, since the two mean different things to Validate.
    const Rule rule{.ID = "r1",
                    .TargetTag = "00100010",
                    .TargetKeyword = "PatientName",
                    .Action = "set",
                    .Value = "",
                    .Regex = true,
                    .MissingBehavior = "add"};
    // ordered_json keeps members in the order they were written, whereas nlohmann::json sorts them
    // by name, so the field order can be checked only through this type.
    const nlohmann::ordered_json ordered = rule;
    EXPECT_EQ(ordered.dump(),
              R"({"id":"r1","enabled":true,"targetTag":"00100010","targetKeyword":"PatientName",)"
              R"("action":"set","value":"","secondaryValue":null,"sourceTag":null,"search":null,)"
              R"("replace":null,"regex":true,"vr":null,"condition":null,"missingBehavior":"add"})");

    // A second rule with the remaining optional members filled and Enabled turned off. Together
    // with the first it takes each optional member through the round trip, the first rule covering
    // the nulls.
    Rule full = rule;
    full.SecondaryValue = "2", full.SourceTag = "00100020", full.Search = "a", full.Replace = "b";
    full.VR = "PN", full.Condition = JsonText{R"({"op":"equals"})"}, full.Enabled = false;
    for (const Rule& r : {rule, full}) {
        // Here member order plays no part; what counts is that reading undoes writing, so that
        // nothing is lost and no null turns into an empty string.
        const nlohmann::json j = r;
        EXPECT_EQ(j.get<Rule>(), r);
    }
}

TEST(RuleJson, ReadsPresentMembersAndRefusesWrongKinds) {
    // "enabled" is left out and must keep its default of true, while "value" and "condition" are
    // null and must read as absent, not as empty text or as a condition.
    const auto parsed = nlohmann::json::parse(
        R"({"targetTag":"00100010","action":"set","value":null,"condition":null,"vr":"PN"})");
    const Rule rule = parsed.get<Rule>();
    EXPECT_EQ(rule.TargetTag, "00100010");
    EXPECT_TRUE(rule.Enabled);
    EXPECT_FALSE(rule.Value);
    EXPECT_FALSE(rule.Condition);
    EXPECT_EQ(rule.VR, "PN");
    // Shows the two steps joined: a null value read from JSON reaches Validate as no value, so a
    // set rule is refused instead of writing an empty element.
    EXPECT_EQ(errorOf(Validate(rule)), "请输入修改后的值");

    // A wrong kind is an error and is not converted: "yes" does not become a flag, nor 5 the text
    // "5". The last two are not objects at all, which must fail in the same way and not give a
    // rule full of defaults.
    for (const char* text : {R"({"enabled":"yes"})", R"({"value":5})", R"([1,2])", R"("rule")"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(nlohmann::json::parse(text).get<Rule>(), nlohmann::json::type_error);
    }
}

// A condition is kept as the text the request digest is taken over: compact, every object's
// members in ascending order of their names, whatever spacing and order it came in and from either
// JSON type; written back, it is the same value again.
TEST(RuleJson, KeepsAConditionAsItsCompactSortedText) {
    // The names stand in descending order at both levels, z before a and y before b, so a reader
    // that sorted only the outer object would be caught.
    const char* given = R"({"condition": { "z" : [1, 2.5, "é"], "a" : {"y": null, "b": true} }})";
    const JsonText expected{R"({"a":{"b":true,"y":null},"z":[1,2.5,"é"]})"};
    // Falls back to the word "none", so a condition lost in reading shows up as a plain text
    // mismatch and the empty optional is never dereferenced.
    const auto text = [](const Rule& rule) {
        return rule.Condition.value_or(JsonText{"none"}).text;
    };
    // The same input goes through both JSON types because they differ in what they hand over: json
    // has already sorted the members, while ordered_json still has them as given and leaves the
    // sorting to the reader.
    EXPECT_EQ(text(nlohmann::json::parse(given).get<Rule>()), expected.text);
    EXPECT_EQ(text(nlohmann::ordered_json::parse(given).get<Rule>()), expected.text);

    Rule rule;
    rule.Condition = expected;
    // The condition must come back as a nested JSON value and not as a string holding JSON. The
    // ordered form is dumped as well, which shows that the sorted text passes through writing
    // unchanged, down to the number 2.5 and the non-ASCII letter.
    EXPECT_EQ(nlohmann::json(rule)["condition"], nlohmann::json::parse(expected.text));
    EXPECT_EQ(nlohmann::ordered_json(rule)["condition"].dump(), expected.text);
}

// --- applyRules ------------------------------------------------------------------------------

TEST(ApplyRules, CarriesOutEachActionUnderEachMissingBehaviour) {
    // Each action once on a present element, (0010,0020) "ID1", and once on an absent one,
    // (0010,0021), under every missing behaviour. "after" is also the element's value afterwards.
    struct Action {
        const char* name;
        Rule rule;
        // No value means that the element is gone after the rule ran, as after remove; an empty
        // string means that it is still there with an empty value, as after clear.
        std::optional<std::string> presentAfter;
        // False for clear and remove, which have nothing to do on an absent element: they leave no
        // row and do not create it, even under "add".
        bool addsWhenAbsent;
        std::optional<std::string> absentAfter;
    };
    // On an absent element the actions work from an empty text. Prefix "X-" gives "X-", and the
    // regex "^.*$" matches the empty text once, so "<$0>" yields "<>". The literal search for "ID"
    // finds nothing there, yet the element is still added with an empty value.
    const Action actions[] = {
        {"set", {.Action = "set", .Value = "NEW"}, "NEW", true, "NEW"},
        {"copy", {.Action = "copy", .SourceTag = "00100010"}, "Doe^John", true, "Doe^John"},
        {"clear", {.Action = "clear"}, "", false, std::nullopt},
        {"remove", {.Action = "remove"}, std::nullopt, false, std::nullopt},
        {"prefix", {.Action = "prefix", .Value = "X-"}, "X-ID1", true, "X-"},
        {"suffix", {.Action = "suffix", .Value = "-Y"}, "ID1-Y", true, "-Y"},
        {"literal replace",
         {.Action = "replace", .Search = "ID", .Replace = "PID"},
         "PID1",
         true,
         ""},
        {"regex replace",
         {.Action = "replace", .Search = "^.*$", .Replace = "<$0>", .Regex = true},
         "<ID1>",
         true,
         "<>"},
    };
    // Eight actions, four behaviours and two tags make 64 runs, each on a fresh document so that
    // no run sees the edits of another. The expectations treat an empty behaviour exactly like
    // "add".
    for (const Action& a : actions) {
        for (const char* behaviour : {"", "add", "skip", "error"}) {
            for (const Tag tag : {kPatientID, kIssuerOfPatientID}) {
                const bool present = tag == kPatientID;
                SCOPED_TRACE(std::string(a.name) + (present ? " present" : " absent") +
                             " under \"" + behaviour + "\"");
                Rule rule = a.rule;
                rule.ID = "r";
                rule.TargetTag = tagText(tag);
                rule.MissingBehavior = behaviour;
                document doc = patientDocument();
                const auto rows = apply(doc, rule);

                const std::string mb = behaviour;
                // "error" comes before any thought of what the action would do: clear and remove
                // fail here too, although under the other behaviours they pass over an absent
                // element in silence.
                if (!present && mb == "error") {
                    ASSERT_FALSE(rows);
                    EXPECT_EQ(rows.error().message, "必需修改的标签不存在");
                    continue;
                }
                ASSERT_TRUE(rows) << rows.error().message;
                // Being skipped means no trace in either place, neither a row for the preview nor
                // an empty element in the document.
                if (!present && (mb == "skip" || !a.addsWhenAbsent)) {
                    EXPECT_TRUE(rows->empty());
                    EXPECT_EQ(doc.find(tag), nullptr);
                    continue;
                }
                // Null in "before" tells an added element from one that existed with an empty
                // value, and null in "after" does the same for a removed one.
                const auto before = present ? std::optional<std::string>("ID1") : std::nullopt;
                const auto after = present ? a.presentAfter : a.absentAfter;
                ASSERT_EQ(rows->size(), 1u);
                const nlohmann::json& row = rows->front();
                EXPECT_EQ(row["before"], before ? nlohmann::json(*before) : nlohmann::json());
                EXPECT_EQ(row["after"], after ? nlohmann::json(*after) : nlohmann::json());
                if (after) {
                    ASSERT_NE(doc.find(tag), nullptr);
                    EXPECT_EQ(doc.value(tag), *after);
                    // An element that was just added has no VR of its own to keep, so for
                    // (0010,0021) this checks that it was given LO.
                    EXPECT_EQ(doc.find(tag)->vr, "LO");
                } else {
                    EXPECT_EQ(doc.find(tag), nullptr);
                }
            }
        }
    }
}

TEST(ApplyRules, WritesEveryMemberOfAChangeRow) {
    document doc = patientDocument();
    UIDMap uids;
    // The disabled rule comes first so that positions and rows do not line up: it leaves no row
    // but still counts, which makes the rows point at rules 1 and 2 instead of 0 and 1. The third
    // rule spells its tag with parentheses, and the answer must still give the plain eight digits.
    const std::vector<Rule> rules{
        {.ID = "rule-0", .Enabled = false, .TargetTag = "00100020", .Action = "remove"},
        {.ID = "rule-1", .TargetTag = "00100010", .Action = "set", .Value = "Roe^Jane"},
        {.ID = "rule-2", .TargetTag = "(0008,0050)", .Action = "set", .Value = "A7"}};
    const auto rows = applyRules(doc, rules, uids, "2.25.9");
    ASSERT_TRUE(rows) << rows.error().message;
    // A row keeps what differs from row to row, and the position of its rule in the list.
    EXPECT_EQ(*rows,
              (std::vector<ChangeRow>{
                  {.tag = kPatientName, .rule = 1, .before = "Doe^John", .after = "Roe^Jane"},
                  {.tag = kAccessionNumber, .rule = 2, .before = {}, .after = "A7"}}));
    // As the preview answers them.
    const nlohmann::json answered =
        rowsJson(*rows, rules, {.id = "2.25.9", .path = "/in/x/a.dcm", .charset = doc.charset});
    const nlohmann::json first = answered[0], second = answered[1];
    // The whole object is compared, so a member added to or dropped from the JSON form fails here.
    // The id joins file and rule as "2.25.9:rule-1", and fileName is the last part of the path.
    EXPECT_EQ(first, nlohmann::json({{"id", "2.25.9:rule-1"},
                                     {"fileId", "2.25.9"},
                                     {"fileName", "a.dcm"},
                                     {"path", "/in/x/a.dcm"},
                                     {"ruleId", "rule-1"},
                                     {"tag", "00100010"},
                                     {"keyword", "PatientName"},
                                     {"before", "Doe^John"},
                                     {"after", "Roe^Jane"},
                                     {"status", "changed"},
                                     {"sensitive", true}}));
    // For the second row only what differs in kind from the first is checked: a tag that came in
    // another spelling, no earlier value, and an element that is not marked sensitive.
    EXPECT_EQ(second["tag"], "00080050");
    EXPECT_EQ(second["keyword"], "AccessionNumber");
    EXPECT_EQ(second["before"], nullptr);
    EXPECT_EQ(second["sensitive"], false);
}

// A row keeps the raw value before, which the batch write compares; its JSON form shows it
// whole: decoded where the tag list decodes it, as it stands when it is plain ASCII under a
// character set that is not decoded, else as the tag list's summary of its bytes.
TEST(ApplyRules, ARowShowsItsWholeValueBefore) {
    // "stored" is the raw bytes in the file's own encoding and "shown" the UTF-8 text expected in
    // the JSON. The charset may also be empty or one that is not decoded.
    struct Case {
        const char* name;
        std::string charset;
        std::string stored;
        std::string shown;
    };
    auto repeated = [](std::string_view text, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i)
            out += text;
        return out;
    };
    // The summaries give a label, the byte count and the bytes in hex: "Wang" plus FF is 5 bytes,
    // 57616E67FF. A name with an ESC byte is summarised although all its bytes are below 80,
    // because a control byte is not plain text. The long cases show that nothing is cut: 20000
    // bytes E9 in ISO_IR 100 become 20000 letters of two bytes each, 40000 bytes of UTF-8.
    const Case cases[] = {
        {"GBK", "GBK", "\xCD\xF5^\xD0\xA1\xB6\xAB", "王^小东"},
        {"GB18030", "GB18030", "\xCD\xF5^\xD0\xA1\xB6\xAB", "王^小东"},
        {"ISO 8859-1", "ISO_IR 100", "Buc^J\xE9r\xF4me", "Buc^Jérôme"},
        {"UTF-8", "ISO_IR 192", "王^小东", "王^小东"},
        {"not GBK", "GBK", "Wang\xFF", "无法解码的原始文本 · 5 字节 · 57616E67FF"},
        {"not ASCII", "", "Jos\xE9", "非 ASCII 原始文本 · 4 字节 · 4A6F73E9"},
        {"ASCII, not decoded", "ISO_IR 144", "Ivan", "Ivan"},
        {"empty, not decoded", "ISO 2022 IR 87", "", ""},
        {"not ASCII, not decoded", "ISO_IR 144", "\xBB\xEE",
         "未支持字符集的原始文本 · 2 字节 · BBEE"},
        {"ESC, not decoded", "\\ISO 2022 IR 87", "\x1B(BYamada",
         "未支持字符集的原始文本 · 9 字节 · 1B284259616D616461"},
        {"long, decoded", "ISO_IR 100", std::string(20000, '\xE9'), repeated("é", 20000)},
        {"long, not decoded", "ISO_IR 126", std::string(20000, 'x'), std::string(20000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        document doc = makeDocument({{kPatientName, "PN", c.stored}}, c.charset);
        UIDMap uids;
        // The new value is plain ASCII, so writing it is accepted under each of these character
        // sets and the test can look at the old value alone.
        const std::vector<Rule> rules{
            {.ID = "r", .TargetTag = "00100010", .Action = "set", .Value = "Anon"}};
        const auto rows = applyRules(doc, rules, uids, "f");
        ASSERT_TRUE(rows) << rows.error().message;
        ASSERT_EQ(rows->size(), 1u);
        // Uses EXPECT_TRUE on the comparison where EXPECT_EQ would print both values, which here
        // can be 20000 bytes or not valid text.
        EXPECT_TRUE((*rows)[0].before == c.stored);
        const auto answered =
            rowsJson(*rows, rules, {.id = "f", .path = "/a", .charset = c.charset});
        const std::string before = answered[0]["before"];
        // Compared by length first: a failure on a long value then shows two numbers.
        EXPECT_EQ(before.size(), c.shown.size()) << before.substr(0, 80);
        if (before.size() == c.shown.size()) {
            EXPECT_EQ(before, c.shown);
        }
    }
}

TEST(ApplyRules, ComparesBeforeTrimmingAndWritesTheTrimmedValue) {
    struct Case {
        const char* name;
        Rule rule;
        bool row;
        std::string after;
    };
    // The comparison uses the value as the rule made it. "ID1  " differs from "ID1", so there is a
    // row, but what is written is trimmed and the row reads "ID1" on both sides. The same holds
    // for a suffix of three blanks. Where the produced value is equal, as when an element is
    // copied onto itself, there is no row and no write.
    const Case cases[] = {
        {"equal value", {.TargetTag = "00100020", .Action = "set", .Value = "ID1"}, false, "ID1"},
        {"equal plus blanks",
         {.TargetTag = "00100020", .Action = "set", .Value = "ID1  "},
         true,
         "ID1"},
        {"clear of an empty element", {.TargetTag = "00100030", .Action = "clear"}, false, ""},
        {"replace without a match",
         {.TargetTag = "00100020", .Action = "replace", .Search = "zz", .Replace = "y"},
         false,
         "ID1"},
        {"suffix of blanks",
         {.TargetTag = "00100020", .Action = "suffix", .Value = "   "},
         true,
         "ID1"},
        {"copy of itself",
         {.TargetTag = "00100020", .Action = "copy", .SourceTag = "00100020"},
         false,
         "ID1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stored value is "ID1 " with its padding blank. That blank must not count as a
        // difference, or setting "ID1" would report a change.
        document doc = makeDocument({{kPatientID, "LO", "ID1 "}, {0x00100030u, "DA", ""}});
        const Tag tag = *parseTag(c.rule.TargetTag);
        // Taken before the rules run, because the address of these bytes is what later tells an
        // untouched element from one rewritten with equal content.
        const ByteView rawBefore = doc.find(tag)->raw;
        const auto rows = apply(doc, c.rule);
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(rows->size(), c.row ? 1u : 0u);
        if (c.row) {
            EXPECT_EQ(rows->front()["before"], "ID1");
            EXPECT_EQ(rows->front()["after"], c.after);
            // Looks at the stored value directly, so blanks that were kept would show; doc.value
            // would hide them, since it reads "ID1 " as "ID1".
            EXPECT_EQ(asText(doc.find(tag)->value), c.after);
        } else {
            // Untouched: still the very bytes it was read from.
            EXPECT_EQ(doc.find(tag)->raw.data(), rawBefore.data());
        }
        EXPECT_EQ(doc.value(tag), c.after);
    }
}

TEST(ApplyRules, ChecksEveryProducedValue) {
    struct Case {
        const char* name;
        Rule rule;
        std::string error;
    };
    // What counts is the value after the rule has met the file's content. Replacing "1" by "01"
    // turns 1.2.3 into 01.2.3, whose first part has a leading zero. A prefix of 62 characters
    // before "ID1" makes 65, one above the LO limit. A prefix ending in a backslash gives "A\ID1",
    // two values where one is allowed. Checking the rule's own text would not be enough to find
    // these.
    const Case cases[] = {
        {"suffix makes bad CS",
         {.TargetTag = "00080060", .Action = "suffix", .Value = "!"},
         "CS 仅允许大写英文字母、数字、空格和下划线"},
        {"copy name into CS",
         {.TargetTag = "00080060", .Action = "copy", .SourceTag = "00100010"},
         "CS 仅允许大写英文字母、数字、空格和下划线"},
        {"copy name into UI",
         {.TargetTag = "0020000D", .Action = "copy", .SourceTag = "00100010"},
         "UI 只能包含由点分隔的数字"},
        {"replace breaks UID",
         {.TargetTag = "0020000D", .Action = "replace", .Search = "1", .Replace = "01"},
         "UID 数字段不能有前导零"},
        {"regex adds a control character",
         {.TargetTag = "00100020",
          .Action = "replace",
          .Search = "I",
          .Replace = "\t",
          .Regex = true},
         "标签值不能包含控制字符"},
        {"prefix past LO limit",
         {.TargetTag = "00100020", .Action = "prefix", .Value = std::string(62, 'x')},
         "LO 值超过标准长度限制 64"},
        {"prefix adds a second value",
         {.TargetTag = "00100020", .Action = "prefix", .Value = "A\\"},
         "标签值数量不符合标准 VM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        document doc = patientDocument();
        const auto rows = apply(doc, c.rule);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().message, c.error);
    }
}

TEST(ApplyRules, RefusesNonAsciiUnlessTheFileIsUtf8) {
    struct Case {
        const char* charset;
        const char* value;
        bool written;
    };
    // The test is for exactly ISO_IR 192, not for whether the character set could hold the text:
    // "Müller" is refused under ISO_IR 100, and a list that only contains ISO_IR 192 as its second
    // entry is refused too. ASCII values are written even with no character set given.
    const Case cases[] = {
        {"", "张^三", false},           {"ISO_IR 100", "Müller", false},
        {"ISO_IR 100", "Muller", true}, {"ISO 2022 IR 6\\ISO_IR 192", "张^三", false},
        {"ISO_IR 192", "张^三", true},  {"", "Doe^Jane", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + c.value);
        document doc = patientDocument(c.charset);
        const auto rows =
            apply(doc, Rule{.TargetTag = "00100010", .Action = "set", .Value = c.value});
        if (c.written) {
            ASSERT_TRUE(rows) << rows.error().message;
            EXPECT_EQ(doc.value(kPatientName), c.value);
        } else {
            ASSERT_FALSE(rows);
            EXPECT_EQ(rows.error().message,
                      "当前字符集不支持写入非 ASCII 值；中文修改需要 ISO_IR 192 UTF-8 文件");
        }
    }
}

TEST(ApplyRules, RefusesAnElementWhoseVrDiffersFromTheDictionary) {
    // The dictionary has PN for this tag. The document is reused for the three actions because
    // each one is refused, and the mismatch must still be there for the next. Even remove is
    // refused, though it would write no value.
    document doc = makeDocument({{kPatientName, "LO", "Doe^John"}});
    for (const char* action : {"set", "clear", "remove"}) {
        SCOPED_TRACE(action);
        const auto rows = apply(doc, Rule{.TargetTag = "00100010", .Action = action, .Value = "x"});
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().message, "实际标签 VR 与字典不一致，拒绝修改");
    }
    // A copy source is read by its own VR in the file, which must be a text VR.
    document binary = makeDocument({{kPatientID, "LO", "ID1"}, {kPatientName, "OB", "AB"}});
    const auto rows =
        apply(binary, Rule{.TargetTag = "00100020", .Action = "copy", .SourceTag = "00100010"});
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message, "复制来源标签不存在或不是文本");
    // (0010,1000) is not in the document. A missing source and a source with a binary VR give the
    // same message, so a caller cannot tell them apart by the text.
    const auto missingSource =
        apply(binary, Rule{.TargetTag = "00100020", .Action = "copy", .SourceTag = "00101000"});
    ASSERT_FALSE(missingSource);
    EXPECT_EQ(missingSource.error().message, "复制来源标签不存在或不是文本");
}

TEST(ApplyRules, GivesOneOldUidTheSameNewUidAcrossTheJob) {
    const Rule generate{.ID = "g", .TargetTag = "0020000D", .Action = "generate_uid"};
    // An empty argument gives a document without a Study Instance UID, to cover the case where
    // there is no old UID to key on. It still holds one element, so it is not an empty file.
    const auto study = [](std::string uid) {
        if (uid.empty())
            return makeDocument({{kPatientID, "LO", "P"}});
        return makeDocument({{kStudyInstanceUID, "UI", uid}});
    };
    // Plays a job of four files against the given map: two share a UID, one has none and one has
    // another. It returns the UIDs written, in file order, so that two runs can be compared as a
    // whole.
    const auto run = [&](UIDMap& uids) {
        std::vector<std::string> written;
        const std::pair<const char*, const char*> files[] = {
            {"f1", "1.2.3"}, {"f2", "1.2.3"}, {"f3", ""}, {"f4", "1.2.4"}};
        for (const auto& [id, uid] : files) {
            document doc = study(uid);
            const auto rows = apply(doc, {generate}, uids, id);
            // Each file must give one row, also f3, where the rule adds the element, and also on
            // the second run, since the files are built anew with their old UIDs.
            EXPECT_TRUE(rows && rows->size() == 1);
            written.push_back(doc.value(kStudyInstanceUID));
        }
        return written;
    };
    UIDMap uids;
    const auto preview = run(uids);
    EXPECT_EQ(preview[0], preview[1]);
    EXPECT_NE(preview[0], preview[2]);
    EXPECT_NE(preview[0], preview[3]);
    EXPECT_NE(preview[2], preview[3]);
    // A key is the tag, a colon and the old UID, as in "0020000D:1.2.3". Without an old UID a
    // second colon and the file's id follow, as in "0020000D::f3", so that files lacking a UID are
    // not joined into one study. Four files therefore leave three entries.
    const UIDMap expectedKeys{{"0020000D:1.2.3", preview[0]},
                              {"0020000D::f3", preview[2]},
                              {"0020000D:1.2.4", preview[3]}};
    EXPECT_EQ(uids, expectedKeys);
    // Generated UIDs are held to the same rules as typed ones, so a file written with them has no
    // value that the editor itself would refuse.
    for (const std::string& uid : preview)
        EXPECT_EQ(errorOf(validateValue(kStudyInstanceUID, "UI", uid)), "");

    // The batch write replays the job with the preview's map: the same UIDs, no new entries.
    EXPECT_EQ(run(uids), preview);
    EXPECT_EQ(uids, expectedKeys);

    // An empty value keys on the file, like an absent one.
    document empty = makeDocument({{kStudyInstanceUID, "UI", ""}});
    ASSERT_TRUE(apply(empty, {generate}, uids, "f5"));
    EXPECT_EQ(uids.count("0020000D::f5"), 1u);
}

TEST(ApplyRules, LaterRulesSeeEarlierOnes) {
    document doc = patientDocument();
    UIDMap uids;
    // Each rule reads the document as the rule before it left it. Rule 2 copies the "P7" that rule
    // 1 has just set, and rule 4 looks up "1.9" from rule 3, not the 1.2.3 the file came with.
    // Changing the order of the list therefore changes the outcome.
    const auto rows =
        apply(doc,
              {{.ID = "1", .TargetTag = "00100020", .Action = "set", .Value = "P7"},
               {.ID = "2", .TargetTag = "00100021", .Action = "copy", .SourceTag = "00100020"},
               {.ID = "3", .TargetTag = "0020000D", .Action = "set", .Value = "1.9"},
               {.ID = "4", .TargetTag = "0020000D", .Action = "generate_uid"},
               {.ID = "5", .Enabled = false, .TargetTag = "00100010", .Action = "set"}},
              uids);
    ASSERT_TRUE(rows) << rows.error().message;
    // Two rows belong to the same tag, one from rule 3 and one from rule 4: rows are kept per rule
    // and not merged per element.
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ(doc.value(kIssuerOfPatientID), "P7");
    EXPECT_EQ((*rows)[3]["before"], "1.9");
    EXPECT_EQ(uids.count("0020000D:1.9"), 1u);
    EXPECT_EQ(doc.value(kPatientName), "Doe^John"); // the disabled, invalid rule did nothing
}

TEST(ApplyRules, ReturnsOnlyTheErrorOfTheFirstFailingRule) {
    document doc = patientDocument();
    UIDMap uids;
    // Two rules are bad here. Rule 4 is a set without a value and would fail Validate, yet the
    // error is that of rule 3. So the rules are not all validated before the first one runs, and
    // the list stops at the first failure.
    const auto rows =
        apply(doc,
              {{.ID = "1", .TargetTag = "00100020", .Action = "set", .Value = "P7"},
               {.ID = "2", .TargetTag = "0020000D", .Action = "generate_uid"},
               {.ID = "3", .TargetTag = "00100021", .Action = "clear", .MissingBehavior = "error"},
               {.ID = "4", .TargetTag = "00100010", .Action = "set"}},
              uids);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message, "必需修改的标签不存在");
    EXPECT_EQ(doc.value(kPatientID), "P7"); // earlier rules did run; the caller drops doc
    EXPECT_EQ(uids.entries().size(), 1u);   // and the UID stays generated
}

TEST(ApplyRules, ReplacesByRegexTemplate) {
    struct Case {
        const char* search;
        const char* templ;
        std::string value;
        std::string expected;
    };
    // A name after "$" is the longest run of letters, digits and underscores, so "$1x" asks for a
    // group "1x", which does not exist and gives nothing; "${1}x" ends the name and gives "axbx".
    // "$$" is one dollar, and a "$" with no valid name after it stays as it is. For "a*" over
    // "baaac" there is an empty match before b, then "aaa", then one at the end: "XbXcX", with
    // none directly after "aaa". Empty matches move on by whole characters, never inside one.
    const Case cases[] = {
        {R"((\d+))", "[$1]", "ab12cd34", "ab[12]cd[34]"},
        {"a*", "X", "baaac", "XbXcX"},
        {"x*", "-", "", "-"},
        {"x*", "-", "日本", "-日-本-"},
        {R"((?P<first>\w+) (?P<last>\w+))", "${last}^$first", "John Doe", "Doe^John"},
        {R"((\w))", "$1x", "ab", ""}, // the group named "1x" does not exist
        {R"((\w))", "${1}x", "ab", "axbx"},
        {R"((a)(b)?)", "[$2$1]", "ac", "[a]c"}, // group 2 took no part
        {"a", "$9", "cab", "cb"},
        {"a", "$01", "cab", "cb"}, // a name, not group 1
        {"(a)", "$$1", "a", "$1"},
        {"a", "$", "a", "$"},
        {"a", "${", "a", "${"},
        {"(a)", "${1", "a", "${1"},
        {"a", "$-", "a", "$-"},
        {"a", "${}", "a", "${}"},
        {"(a)", "$1é", "a", ""}, // the name is "1é"
        {"(a)", "$1-", "a", "a-"},
        {R"((?P<名>a))", "<$名>", "a", "<a>"}, // a name runs over letters of any script
        {R"((\d))", "<$0>", "a1b2", "a<1>b<2>"},
        {"^", ">", "abc", ">abc"},
        {"$", "<", "abc", "abc<"},
        {R"(\b)", "|", "ab cd", "|ab| |cd|"},
        {"(?i)abc", "x", "ABC abc", "x x"},
        {"é", "e", "café", "cafe"},
        {".", "[$0]", "张三", "[张][三]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.search) + " -> " + c.templ + " over " + c.value);
        document doc = makeDocument({{kPatientComments, "LT", c.value}});
        // LT suits these cases: a backslash does not split its value, and the limit of 10240 is
        // far above any result here.
        const auto rows = apply(doc, Rule{.TargetTag = "00104000",
                                          .Action = "replace",
                                          .Search = c.search,
                                          .Replace = c.templ,
                                          .Regex = true});
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(doc.value(kPatientComments), c.expected);
    }
}

TEST(ApplyRules, BoundsTheWorkOfARegexReplace) {
    // A match at every position of a 65536-byte value is within the budget; a value this long
    // is the most a 2-byte length field holds.
    struct Case {
        std::size_t length;
        const char* search;
        std::string error;
        // Not read where an error is expected, as the loop moves on before the size is compared.
        std::size_t resultLength;
    };
    // The cost depends on the matches and not on the length alone: over 100000 letters "a+" is one
    // match and passes, while "a" matches at each of them and is refused. "x*" matches nothing
    // 65537 times, once before each letter and once at the end, and each match inserts a "b", so
    // the result has 65536 + 65537 = 131073 bytes.
    const Case cases[] = {
        {65536, "a", "", 65536},
        {65536, "x*", "", 2 * 65536 + 1},
        {65536, "a+", "", 1},
        {100000, "a+", "", 1},
        {100000, "a", "正则替换计算量过大，请简化查找表达式", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " " + c.search);
        // The target is a UT element, which has no length limit in validateValue, so the work of
        // the regex is the only thing that can stop these replacements.
        document doc = makeDocument({{0x0008030Eu, "UT", std::string(c.length, 'a')}});
        const auto rows = apply(doc, Rule{.TargetTag = "0008030E",
                                          .Action = "replace",
                                          .Search = c.search,
                                          .Replace = "b",
                                          .Regex = true});
        if (!c.error.empty()) {
            ASSERT_FALSE(rows);
            EXPECT_EQ(rows.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(doc.value(0x0008030Eu).size(), c.resultLength);
    }
}

TEST(ApplyRules, ReplacesLiterallyWithoutRegex) {
    struct Case {
        const char* search;
        std::optional<std::string> replace;
        std::string value;
        std::string expected;
    };
    // Without Regex neither the search nor the replacement has special characters: "." is a full
    // stop and "$$" stays two dollars. Matches are taken from the left and do not overlap, so
    // "aaaaa" with "aa" gives "XXa". An absent Replace deletes what was found, as in "abcb" to
    // "ac".
    const Case cases[] = {
        {".", "-", "a.b.c", "a-b-c"},      {"aa", "X", "aaaaa", "XXa"}, {"$1", "$$", "x$1", "x$$"},
        {"b", std::nullopt, "abcb", "ac"}, {"(", ")", "((", "))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        document doc = makeDocument({{kPatientComments, "LT", c.value}});
        const auto rows = apply(doc, Rule{.TargetTag = "00104000",
                                          .Action = "replace",
                                          .Search = c.search,
                                          .Replace = c.replace});
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(doc.value(kPatientComments), c.expected);
    }
}

TEST(ApplyRules, PassesTheEncodersRefusalOn) {
    // PN has no length limit of its own: many values can outgrow a 2-byte length field.
    std::string names;
    // 1100 names of 60 letters with 1099 backslashes between them make 67099 bytes, above the
    // 65535 a 2-byte length can state. Each name stays below the 64 characters allowed for a
    // group, so the value check has nothing to object to.
    for (int i = 0; i < 1100; ++i)
        names += (i ? "\\" : "") + std::string(60, 'a');
    const Rule rule{.TargetTag = "00101001", .Action = "set", .Value = names};
    // Makes sure that the refusal below comes from encoding the element and not from an earlier
    // check of the rule.
    ASSERT_EQ(errorOf(Validate(rule)), "");
    document explicitDoc = patientDocument();
    const auto refused = apply(explicitDoc, rule);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "标签值过长");
    // With implicit VR the length field has four bytes for every element, so the same rule on the
    // same tag succeeds. The limit belongs to the file's encoding and not to the value.
    document implicitDoc = makeDocument({}, "ISO_IR 192", true);
    const auto written = apply(implicitDoc, rule);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(implicitDoc.value(kOtherPatientNames), names);
}

TEST(ApplyRules, EditedDocumentSerialisesWithTheNewValues) {
    document doc = patientDocument();
    // 132 bytes is the size of the 128-byte preamble and the four-byte marker at the head of a
    // DICOM file. Zeros will do, because the output is only searched for text and not parsed.
    doc.prefix.assign(132, 0);
    UIDMap uids;
    const auto rows =
        apply(doc,
              {{.ID = "1", .TargetTag = "00100010", .Action = "set", .Value = "张^三 "},
               {.ID = "2", .TargetTag = "00100020", .Action = "remove"},
               {.ID = "3", .TargetTag = "00080050", .Action = "set", .Value = "ACC"}},
              uids);
    ASSERT_TRUE(rows) << rows.error().message;
    // A removal is reported as a row whose "after" is null, unlike a clear, which would give an
    // empty string.
    EXPECT_EQ((*rows)[1]["after"], nullptr);
    const auto bytes = testing::serialised(doc);
    ASSERT_TRUE(bytes);
    // The bytes are taken as one string so that values can be found by searching. Finding "ID1"
    // nowhere shows that the removed value is gone from the output and not merely unlisted.
    const std::string text(bytes->begin(), bytes->end());
    EXPECT_NE(text.find("张^三"), std::string::npos);
    EXPECT_EQ(text.find("ID1"), std::string::npos);
    // Sorted back into tag order: (0008,0050) now comes before (0008,0060).
    EXPECT_LT(text.find("ACC"), text.find("CT"));
}

// --- UIDs and identifiers --------------------------------------------------------------------

TEST(NewUID, WritesAll128BitsInDecimal) {
    struct Case {
        std::array<std::uint8_t, 16> bits;
        const char* uid;
    };
    // The first byte is the most significant. In twoTo64 byte 7 is 1 with eight bytes after it,
    // hence 2 to the power 64; high sets only the top bit, 2 to the power 127. The billion case
    // has nine zeros after its first digit, all of which must be written, and the all-zero bits
    // must still give the digit 0.
    std::array<std::uint8_t, 16> ones{}, counting{}, high{}, twoTo64{}, billion{};
    ones.fill(0xFF);
    for (std::size_t i = 0; i < 16; ++i)
        counting[i] = static_cast<std::uint8_t>(i + 1);
    high[0] = 0x80;
    twoTo64[7] = 1;
    billion[12] = 0x3B, billion[13] = 0x9A, billion[14] = 0xCA, billion[15] = 0x00; // 10^9
    const Case cases[] = {
        {{}, "2.25.0"},
        {ones, "2.25.340282366920938463463374607431768211455"},
        {counting, "2.25.1339673755198158349044581307228491536"},
        {high, "2.25.170141183460469231731687303715884105728"},
        {twoTo64, "2.25.18446744073709551616"},
        {billion, "2.25.1000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(uidFromBits(c.bits), c.uid);
    }

    // Collects the generated UIDs in a set, so a repeat would leave it with fewer than 200
    // entries.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto uid = newUID();
        ASSERT_TRUE(uid);
        EXPECT_EQ(uid->rfind("2.25.", 0), 0u);
        // Five characters for "2.25." and at most 39 digits, the length of the largest 128-bit
        // number, as in the case with all bits set. That makes 44, well within the 64 allowed for
        // UI.
        EXPECT_LE(uid->size(), 5u + 39u);
        EXPECT_EQ(errorOf(validateValue(kStudyInstanceUID, "UI", *uid)), "");
        seen.insert(*uid);
        EXPECT_EQ(randomID().rfind("2.25.", 0), 0u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// OpenSSL's own replacement hook stands in for a failing system random source.
int failingBytes(unsigned char*, int) {
    // OpenSSL reports success from its byte functions as 1, so 0 means that no random bytes were
    // delivered. The buffer is left as it was, and code that ignored the result would use whatever
    // it held.
    return 0;
}
int failingStatus() {
    return 0;
}

TEST(NewUID, FailsWithTheRandomSourceAndIdsFallBackToTheClock) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Static, because OpenSSL keeps the pointer and not a copy. The members are given by position:
    // seed, bytes, cleanup, add, pseudo-random bytes and status, so the same failing function
    // stands in both places that deliver bytes.
    static const RAND_METHOD failing{nullptr, failingBytes, nullptr,
                                     nullptr, failingBytes, failingStatus};
    // This replaces the source for the whole process and not only for this test, so it must be put
    // back before anything else asks for random bytes.
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    // All results are gathered first and judged after the source is restored. A failing ASSERT
    // returns at once, and placed in between it would leave the broken source installed for the
    // tests that follow.
    const auto uid = newUID();
    const std::string id = randomID();
    document doc = patientDocument();
    const auto rows = apply(doc, Rule{.TargetTag = "0020000D", .Action = "generate_uid"});
    // A null pointer makes OpenSSL go back to its default method.
    RAND_set_rand_method(nullptr);
#pragma GCC diagnostic pop

    ASSERT_FALSE(uid);
    EXPECT_FALSE(id.empty());
    // The fallback identifier is bare digits without the "2.25." prefix, so it is not a UID. It is
    // only good for naming things, which is why newUID reports an error instead of using the
    // clock.
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GT(id.size(), 18u); // nanoseconds since 1970 for any present-day clock
    ASSERT_FALSE(rows);
    // generate_uid passes the failure on as an error of the rule, and no UID made some other way
    // ends up in the document.
    EXPECT_EQ(rows.error().message, "无法生成 UID");
    // Confirms that the normal source works again once the test is over.
    EXPECT_TRUE(newUID());
}

// --- Real files ------------------------------------------------------------------------------

TEST(ApplyRules, EditsRealFilesThatOtherToolsReadBack) {
    // The directory above test_files and charset_files, given without a trailing slash, as the
    // paths below add it.
    const std::string data = TAGWRIGHT_PYDICOM_DATA;
    struct Case {
        const char* file;
        const char* name; // the new patient name; non-ASCII only where the file is UTF-8
    };
    const Case cases[] = {
        {"test_files/CT_small.dcm", "Research^One"},
        {"test_files/MR_small_implicit.dcm", "Research^Two"},
        {"charset_files/chrX1.dcm", "研究^三"},
    };
    // The name is left empty here and filled in for each file, so the rule for it must stay at
    // index 0.
    const std::vector<Rule> rules = {
        {.ID = "name", .TargetTag = "00100010", .Action = "set", .Value = ""},
        {.ID = "id", .TargetTag = "00100020", .Action = "set", .Value = "RESEARCH-001"},
        {.ID = "uid", .TargetTag = "0020000D", .Action = "generate_uid"},
        {.ID = "description", .TargetTag = "00081030", .Action = "set", .Value = "Copy"},
        {.ID = "accession", .TargetTag = "00080050", .Action = "remove"},
    };
    tagwright::testing::TempDir dir;
    // Shared by the three files, as in a real job; entries from one file are still there when the
    // next is edited.
    UIDMap uids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto source = readDocument(data + "/" + c.file);
        ASSERT_TRUE(source.doc) << source.error->message;
        // Copies the raw bytes of each element before the edit. The edited tags are then taken
        // out, and what is left must come through the rewrite byte for byte.
        std::map<Tag, FileBytes> untouched;
        for (const element& e : source.doc->elements)
            untouched[e.tag] = FileBytes(e.raw.begin(), e.raw.end());
        for (Tag edited :
             {kPatientName, kPatientID, kStudyInstanceUID, 0x00081030u, kAccessionNumber})
            untouched.erase(edited);

        // Read from disk a second time, so that the edits cannot reach the source document, whose
        // old UID is needed further down.
        document doc = std::move(*readDocument(data + "/" + c.file).doc);
        std::vector<Rule> fileRules = rules;
        fileRules[0].Value = c.name;
        const auto rows = applyRules(doc, fileRules, uids, c.file);
        ASSERT_TRUE(rows) << rows.error().message;
        // Five rows for five rules means that each one changed something. It also shows that each
        // file had an accession number, since removing an absent element leaves no row.
        EXPECT_EQ(rows->size(), 5u);
        const auto bytes = testing::serialised(doc);
        ASSERT_TRUE(bytes);

        const auto reread = parseDocument(std::make_shared<const FileBytes>(*bytes));
        ASSERT_TRUE(reread) << reread.error().message;
        EXPECT_EQ(reread->value(kPatientName), c.name);
        EXPECT_EQ(reread->value(kPatientID), "RESEARCH-001");
        // The map is looked up with the UID from the unedited file, which ties the written value
        // to the right entry and not just to any generated UID.
        EXPECT_EQ(reread->value(kStudyInstanceUID),
                  uids.entries().at("0020000D:" + source.doc->value(kStudyInstanceUID)));
        EXPECT_EQ(reread->find(kAccessionNumber), nullptr);
        // Each element found with its old bytes is struck off the map, so what is left at the end
        // was lost in writing. Elements with number 0000 are exempt from both checks: they hold
        // the length of their group, which an edit can change.
        for (const element& e : reread->elements) {
            const auto before = untouched.find(e.tag);
            if (before != untouched.end() && elementOf(e.tag) != 0x0000) {
                SCOPED_TRACE(tagText(e.tag));
                EXPECT_EQ(FileBytes(e.raw.begin(), e.raw.end()), before->second);
                untouched.erase(before);
            }
        }
        for (const auto& [tag, raw] : untouched)
            EXPECT_EQ(elementOf(tag), 0x0000) << tagText(tag) << " was lost";

        // Drops the directory part, so "test_files/CT_small.dcm" is written as "CT_small.dcm"
        // straight into the temporary directory.
        const auto written =
            dir.write(std::string(c.file).substr(std::string(c.file).find('/') + 1), *bytes);
        // Reading the file back with the same library could hide an error made alike in writing
        // and reading, so dcmdump gives a second opinion. at() throws when a tag is missing from
        // its output, which fails the test as well.
        const auto dumped = tagwright::testing::dcmdumpTopLevel(written);
        EXPECT_EQ(dumped.at("00100010"), c.name);
        EXPECT_EQ(dumped.at("00100020"), "RESEARCH-001");
        EXPECT_EQ(dumped.at("0020000D"), reread->value(kStudyInstanceUID));
        EXPECT_EQ(dumped.at("00081030"), "Copy");
        EXPECT_EQ(dumped.count("00080050"), 0u);
    }

    // CT_small.dcm is ISO_IR 100: a Chinese name is refused and nothing is written.
    document latin1 = std::move(*readDocument(data + "/test_files/CT_small.dcm").doc);
    // A copy of the list, with the non-ASCII name in the first rule, so the refusal comes before
    // any other rule has run.
    std::vector<Rule> chinese = rules;
    chinese[0].Value = "研究^三";
    const auto refused = applyRules(latin1, chinese, uids, "f");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "当前字符集不支持写入非 ASCII 值；中文修改需要 ISO_IR 192 UTF-8 文件");
}

} // namespace
} // namespace tagwright::dicomcore
