/*
 * Checks how the engine's JSON answers become typed records through decodeModel(). Some tests run
 * a real engine over small files in a temporary folder and compare the decoded scan, tag
 * statistics, preview and result with what is on disk or in the raw answer. Others feed
 * handwritten JSON to fix the decoder's rules for letter case, null, number ranges and error
 * texts. TagTexts, the store for a file's tag values, is held against a std::map with the same
 * content.
 */
#include "core/workspace_records.hpp"
#include "dicomcore/engine.hpp"
#include "support/dicom_bytes.hpp"
#include "support/engine_answers.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace tagwright {
namespace {

using json = nlohmann::json;
using testing::sampleFile;
using testing::TempDir;
namespace fs = std::filesystem;

// Looks files up by name so that the tests do not depend on the scan's order. The pointer goes
// into scan.Files and is valid as long as that list is unchanged; it is null when no file has the
// name.
const workspaceFile* fileNamed(const workspaceScan& scan, const std::string& name) {
    for (const auto& f : scan.Files)
        if (f.FileName == name)
            return &f;
    return nullptr;
}

// Returns the first change for the tag. When a rule touches several files this is the change of
// the file listed first, which the batch test relies on when it compares with scan.Files[0].
const workspaceChange* changeOf(const workspacePreview& preview, const std::string& tag) {
    for (const auto& c : preview.Changes)
        if (c.Tag == tag)
            return &c;
    return nullptr;
}

// Without a value, r.Value stays absent, which differs from an empty text; the clear and remove
// rules below are built that way.
dicomcore::Rule rule(const std::string& id, const std::string& tag, const std::string& action,
                     std::optional<std::string> value = std::nullopt) {
    dicomcore::Rule r;
    r.ID = id;
    r.TargetTag = tag;
    r.Action = action;
    r.Value = std::move(value);
    return r;
}

// The member names are the contract with the engine: every field the engine fills must arrive
// from its real answers, and the fields it never fills must stay empty.
TEST(DecodeModel, ScanAndTagStatisticsOfRealFiles) {
    TempDir dir;
    dir.write("src/a.dcm", sampleFile({.instanceUid = "1.2.3.1"}));
    dir.write("src/sub/b.dcm", sampleFile({.patientName = "Roe^John",
                                           .patientId = "PID-2",
                                           .instanceUid = "1.2.3.2",
                                           .modality = "MR"}));
    // Ten zero bytes are no DICOM file. The scan still lists it, so Total is 3 with 2 valid and 1
    // unreadable.
    dir.write("src/broken.dcm", testing::Bytes(10, 0));
    auto engine = dicomcore::New();
    const auto answer = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(answer) << answer.error().message;

    workspaceScan scan;
    const auto decoded = decodeModel(*answer, scan);
    ASSERT_TRUE(decoded) << decoded.error().message;
    // Expected paths start from the resolved folder, so the comparison also holds where the
    // temporary folder lies behind a symbolic link.
    const fs::path src = fs::canonical(dir / "src");
    EXPECT_FALSE(scan.ScanID.empty());
    EXPECT_EQ(scan.ScanID, testing::answerValue(answer)["scanId"].get<std::string>());
    EXPECT_EQ(scan.Sources, std::vector<std::string>{src.string()});
    EXPECT_EQ(scan.Total, 3);
    EXPECT_EQ(scan.Valid, 2);
    EXPECT_EQ(scan.Unreadable, 1);
    EXPECT_EQ(scan.WarningCount, 0);
    // Both readable files fall into one study and one series, although their modalities differ.
    EXPECT_EQ(scan.Studies, 1);
    EXPECT_EQ(scan.Series, 1);
    EXPECT_TRUE(scan.Warnings.empty());
    ASSERT_EQ(scan.Files.size(), 3u);

    const workspaceFile* b = fileNamed(scan, "b.dcm");
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->ID.empty());
    EXPECT_EQ(b->Path, (src / "sub/b.dcm").string());
    EXPECT_EQ(b->RelativePath, "sub/b.dcm");
    EXPECT_EQ(b->Size, static_cast<std::int64_t>(fs::file_size(src / "sub/b.dcm")));
    EXPECT_TRUE(b->Valid);
    EXPECT_EQ(b->Status, "valid");
    EXPECT_EQ(b->Error, "");
    EXPECT_EQ(b->Warning, "") << "the engine never answers it";
    EXPECT_EQ(b->Modality, "MR");
    EXPECT_EQ(b->PatientName, "Roe^John");
    EXPECT_EQ(b->PatientID, "PID-2");
    EXPECT_EQ(b->SeriesDescription, "");
    EXPECT_EQ(b->Tags.at("00100010"), "Roe^John");
    EXPECT_EQ(b->Tags.at("00080060"), "MR");

    const workspaceFile* broken = fileNamed(scan, "broken.dcm");
    ASSERT_NE(broken, nullptr);
    EXPECT_FALSE(broken->Valid);
    EXPECT_EQ(broken->Status, "invalid");
    EXPECT_FALSE(broken->Error.empty());
    EXPECT_TRUE(broken->Tags.empty());

    // The statistics belong to a scan the engine remembers by its ID, so the same engine object
    // has to be asked.
    const auto rows = engine->CommonTags(scan.ScanID, "");
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<workspaceTag> tags;
    ASSERT_TRUE(decodeModel(*rows, tags));
    ASSERT_EQ(tags.size(), testing::answerValue(rows).size());
    // Returns a copy of the row. A fatal ASSERT is not possible in a lambda that returns a value,
    // so a missing row is reported as a failure and an empty row lets the remaining checks run.
    auto row = [&](const std::string& tag) {
        for (const auto& t : tags)
            if (t.Tag == tag)
                return t;
        ADD_FAILURE() << "no row for " << tag;
        return workspaceTag{};
    };
    const workspaceTag name = row("00100010");
    EXPECT_EQ(name.Keyword, "PatientName");
    EXPECT_EQ(name.Name, "PatientName");
    EXPECT_EQ(name.VR, "PN");
    EXPECT_TRUE(name.Editable);
    EXPECT_FALSE(name.Sample.empty());
    EXPECT_FALSE(row("00080018").Editable) << "SOPInstanceUID is never a rule's target";
}

TEST(DecodeModel, PreviewAndResultOfARealBatch) {
    TempDir dir;
    dir.write("src/a.dcm", sampleFile({.instanceUid = "1.2.3.1"}));
    dir.write("src/sub/b.dcm", sampleFile({.instanceUid = "1.2.3.2", .pixelSeed = 9}));
    auto engine = dicomcore::New();
    const auto scanned = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(scanned) << scanned.error().message;
    workspaceScan scan;
    ASSERT_TRUE(decodeModel(*scanned, scan));

    dicomcore::JobRequest request;
    request.ScanID = scan.ScanID;
    request.Sources = scan.Sources;
    // One rule for each way a value can change: replaced, emptied, removed, and added where the
    // file had none. Four rules on two files give the 8 changes expected below.
    request.Rules = std::vector<dicomcore::Rule>{
        rule("r1", "00100010", "set", "Roe^Richard"),
        rule("r2", "00100020", "clear"),
        rule("r3", "00080060", "remove"),
        rule("r4", "00081030", "set", "Chest"),
    };
    request.OutputDir = (dir / "out").string();
    request.PreserveStructure = true;
    request.ConflictStrategy = "error";

    const auto previewed = engine->Preview(request);
    ASSERT_TRUE(previewed) << previewed.error().message;
    workspacePreview preview;
    ASSERT_TRUE(decodeModel(*previewed, preview));
    EXPECT_EQ(preview.ChangedFiles, 2);
    EXPECT_EQ(preview.SkippedFiles, 0);
    EXPECT_EQ(preview.FailedFiles, 0);
    EXPECT_EQ(preview.ChangeCount, 8);
    ASSERT_EQ(preview.Changes.size(), 8u);
    EXPECT_TRUE(preview.Warnings.empty());

    const workspaceChange* set = changeOf(preview, "00100010");
    ASSERT_NE(set, nullptr);
    EXPECT_FALSE(set->ID.empty());
    EXPECT_EQ(set->FileID, scan.Files[0].ID);
    EXPECT_EQ(set->FileName, scan.Files[0].FileName);
    EXPECT_EQ(set->Keyword, "PatientName");
    EXPECT_EQ(set->Before, "Doe^Jane");
    EXPECT_EQ(set->After, "Roe^Richard");
    EXPECT_EQ(set->Status, "changed");
    EXPECT_EQ(set->Message, "") << "the engine never fills it";
    // Absent stays absent; emptied arrives as the empty text.
    EXPECT_EQ(changeOf(preview, "00100020")->After, std::optional<std::string>(""));
    EXPECT_EQ(changeOf(preview, "00080060")->After, std::nullopt);
    EXPECT_EQ(changeOf(preview, "00081030")->Before, std::nullopt);
    EXPECT_EQ(changeOf(preview, "00081030")->After, "Chest");

    // Executes the very request that was previewed, with the sources untouched in between; a
    // source that changed after its preview makes the engine refuse the write.
    const auto executed = engine->Execute(request);
    ASSERT_TRUE(executed) << executed.error().message;
    workspaceResult result;
    ASSERT_TRUE(decodeModel(*executed, result));
    EXPECT_EQ(result.OutputDir, fs::canonical(dir / "out").string());
    EXPECT_EQ(result.Succeeded, 2);
    EXPECT_EQ(result.Skipped, 0);
    EXPECT_EQ(result.Failed, 0);
    EXPECT_FALSE(result.Cancelled);
    // The engine answers whole milliseconds, but the record holds a floating-point number, so the
    // raw value is converted before comparing.
    EXPECT_EQ(result.ElapsedMS,
              static_cast<double>(testing::answerValue(executed)["elapsedMs"].get<std::int64_t>()));
    EXPECT_EQ(result.PixelDataVerified, 2);
    EXPECT_TRUE(result.SourceIntegrityVerified);
    EXPECT_TRUE(fs::exists(result.ReportPath)) << result.ReportPath;
    EXPECT_TRUE(result.Warnings.empty());
    EXPECT_TRUE(result.Failures.empty());
    ASSERT_EQ(result.Files.size(), 2u);
    for (const auto& f : result.Files) {
        EXPECT_FALSE(f.FileID.empty());
        EXPECT_TRUE(fs::exists(f.OutputPath)) << f.OutputPath;
        // With PreserveStructure the output mirrors the source tree: "sub/b.dcm" is written to
        // "sub/b.dcm" below the output folder.
        EXPECT_EQ(f.OutputPath, (fs::path(result.OutputDir) / f.RelativePath).string());
    }
}

TEST(DecodeModel, MembersMatchWithoutRegardToCaseAndNullLeavesFieldsAbsent) {
    workspaceScan scan;
    // Members the record does not know, here "modalities" and "stats", are passed over without an
    // error. 2.0 is accepted for the integer Size because it has no fraction, and a null in the
    // map of tag texts arrives as the empty text.
    ASSERT_TRUE(decodeModel(json::parse(R"({
        "SCANID": "2.25.7", "Total": 3, "modalities": ["CT"], "stats": {"total": 3},
        "warnings": null, "valid": null,
        "FILES": [{"PATH": "/data/a.dcm", "Size": 2.0, "tags": {"00100010": null}}]})"),
                            scan));
    EXPECT_EQ(scan.ScanID, "2.25.7");
    EXPECT_EQ(scan.Total, 3);
    EXPECT_EQ(scan.Valid, 0) << "null leaves a number as it was";
    EXPECT_TRUE(scan.Warnings.empty());
    ASSERT_EQ(scan.Files.size(), 1u);
    EXPECT_EQ(scan.Files[0].Path, "/data/a.dcm");
    EXPECT_EQ(scan.Files[0].Size, 2) << "a whole number written as a float";
    EXPECT_EQ(scan.Files[0].Tags.at("00100010"), "");

    // A member named exactly wins over one that differs only in case, whatever their order.
    workspaceScan exact;
    ASSERT_TRUE(
        decodeModel(json::parse(R"({"SCANid": "a", "scanId": "b", "scanid": "c"})"), exact));
    EXPECT_EQ(exact.ScanID, "b");

    // Before and After are optional texts, so the decoder has to keep null apart from "": null
    // means the tag is absent, "" that it is there and empty.
    workspacePreview preview;
    ASSERT_TRUE(decodeModel(json::parse(R"({"changes": [
        {"before": null, "after": ""}, {"Before": "x", "AFTER": null}]})"),
                            preview));
    ASSERT_EQ(preview.Changes.size(), 2u);
    EXPECT_EQ(preview.Changes[0].Before, std::nullopt);
    EXPECT_EQ(preview.Changes[0].After, std::optional<std::string>(""));
    EXPECT_EQ(preview.Changes[1].Before, "x");
    EXPECT_EQ(preview.Changes[1].After, std::nullopt);

    // ElapsedMS accepts a fraction, unlike the integer members, and the unknown member "extra" is
    // ignored inside a list element too.
    workspaceResult result;
    ASSERT_TRUE(decodeModel(json::parse(R"({"elapsedMs": 12.5, "failures": [
        {"fileName": "b.dcm", "reason": "输出写入失败", "extra": 1}]})"),
                            result));
    EXPECT_EQ(result.ElapsedMS, 12.5);
    EXPECT_EQ(result.Failures,
              (std::vector<workspaceFailure>{{.FileName = "b.dcm", .Reason = "输出写入失败"}}));

    // Unlike a number, a list does not keep its old content on null: the stale row has to be gone.
    std::vector<workspaceTag> tags{{.Tag = "stale"}};
    ASSERT_TRUE(decodeModel(json(nullptr), tags));
    EXPECT_TRUE(tags.empty());
}

// The message gives the path to the member, with list indexes counted from zero, so the second
// file's size is files[1].size.
TEST(DecodeModel, AMemberOfTheWrongKindIsAnErrorNamingIt) {
    struct Case {
        const char* name;
        const char* answer;
        const char* error;
    };
    // There are two kinds of error. A value of another JSON type is a wrong kind; a number that
    // does not fit the integer is out of range, be it 1.5 with its fraction or
    // 18446744073709551615, which is 2^64 - 1 and too large for a signed 64-bit Size. When the
    // answer as a whole has the wrong type there is no path to name.
    const Case scans[] = {
        {"text for a number", R"({"total": "3"})", "无法读取引擎的答复：成员 total 的类型不符"},
        {"fraction for an integer", R"({"files": [{}, {"size": 1.5}]})",
         "无法读取引擎的答复：成员 files[1].size 的数值超出范围"},
        {"beyond 64 bits", R"({"files": [{"size": 18446744073709551615}]})",
         "无法读取引擎的答复：成员 files[0].size 的数值超出范围"},
        {"number for a flag", R"({"files": [{"valid": 1}]})",
         "无法读取引擎的答复：成员 files[0].valid 的类型不符"},
        {"record for a list", R"({"files": {}})", "无法读取引擎的答复：成员 files 的类型不符"},
        {"number in a map of texts", R"({"files": [{"tags": {"00100010": 7}}]})",
         "无法读取引擎的答复：成员 files[0].tags.00100010 的类型不符"},
        {"list for the record", R"([])", "无法读取引擎的答复：答复的类型不符"},
    };
    for (const Case& c : scans) {
        SCOPED_TRACE(c.name);
        workspaceScan scan;
        const auto decoded = decodeModel(json::parse(c.answer), scan);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, c.error);
    }

    workspacePreview preview;
    const auto before = decodeModel(json::parse(R"({"changes": [{"before": 3}]})"), preview);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message, "无法读取引擎的答复：成员 changes[0].before 的类型不符");
    // When the answer is itself a list, the path starts with the index and no member name in
    // front.
    std::vector<workspaceTag> tags;
    const auto editable = decodeModel(json::parse(R"([{"editable": "yes"}])"), tags);
    ASSERT_FALSE(editable);
    EXPECT_EQ(editable.error().message, "无法读取引擎的答复：成员 [0].editable 的类型不符");
}

// A file's tag texts are held in one buffer, and read as the map of texts they stand for.
TEST(TagTexts, ReadAsTheMapOfTextsTheyStandFor) {
    // The length is given explicitly; without it the text would end at the zero byte and be just
    // "a".
    const std::string nul("a\0b", 3);
    // The inner pairs all start with a text, so the JSON library builds an object and not a list
    // of lists. The values include an empty text, one with a zero byte and one that is not valid
    // UTF-8, and two keys are written with commas or brackets to show that keys are kept as they
    // stand.
    const json tags = {
        {"00100010", "Roe^John"},        {"00080060", "MR"},         {"00100020", ""},
        {"7FE00010", "二进制 · 2 字节"}, {"0008103E", nul},          {"00081030", "\xC3\x28"},
        {"0010,0010", "DEMO^PATIENT"},   {"(0008,0020)", "20240101"}};
    workspaceScan scan;
    ASSERT_TRUE(decodeModel(json{{"files", {{{"tags", tags}}}}}, scan));
    const TagTexts& texts = scan.Files[0].Tags;
    // The map iterates in byte order of its keys, and TagTexts has to do the same. "0010,0010"
    // comes before "00100010", because a comma sorts below the digit 0.
    const std::map<std::string, std::string> reference =
        tags.get<std::map<std::string, std::string>>();
    // Has to be fatal: with more texts than reference entries the iterator below would run past
    // the end of the map.
    ASSERT_EQ(texts.size(), reference.size());
    auto expected = reference.begin();
    for (const auto& [tag, text] : texts) {
        EXPECT_EQ(tag, expected->first);
        EXPECT_EQ(text, expected->second) << tag;
        EXPECT_EQ(texts.at(tag), expected->second) << tag;
        ++expected;
    }
    EXPECT_EQ(texts.find("00100020"), std::optional<std::string_view>("")) << "empty, not absent";
    // Near misses of stored keys: one character short, one character too many, an unclosed
    // bracket, and a key beyond the last one. find() answers nothing for them, and at() throws.
    for (const char* missing : {"", "0010001", "001000100", "FFFFFFFF", "(0008,002"}) {
        EXPECT_EQ(texts.find(missing), std::nullopt) << missing;
        EXPECT_THROW((void)texts.at(missing), std::out_of_range) << missing;
    }

    // Built in any order; of a tag given twice the first counts, as a map's insertion keeps it.
    const TagTexts built = {{"00100020", "B"}, {"00080060", "CT"}, {"00100020", "C"}};
    EXPECT_EQ(built.size(), 2u);
    EXPECT_EQ(built.at("00100020"), "B");
    EXPECT_EQ((*built.begin()).first, "00080060");
    EXPECT_EQ(built, TagTexts({{"00080060", "CT"}, {"00100020", "B"}}));
    // Same tags, but one text is longer, so equality has to compare the texts and not just the
    // tags or their number.
    EXPECT_NE(built, TagTexts({{"00080060", "CT"}, {"00100020", "BB"}}));
    EXPECT_TRUE(TagTexts().empty());
}

// A file name that is not valid UTF-8 must still name the same file after decoding: replacing
// its bytes would make every later read miss the file, or reach another one.
TEST(DecodeModel, PathsSurviveByteForByte) {
    TempDir dir;
    const std::string folder = "caf\xE9";                 // Latin-1, not UTF-8
    const std::string name = "\xFF\xFE-\xE4\xB8\xAD.dcm"; // invalid bytes, then valid UTF-8
    dir.write("src/" + folder + "/" + name, sampleFile());
    auto engine = dicomcore::New();
    const auto answer = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(answer) << answer.error().message;
    workspaceScan scan;
    ASSERT_TRUE(decodeModel(*answer, scan));
    ASSERT_EQ(scan.Files.size(), 1u);
    const fs::path expected = fs::canonical(dir / "src") / folder / name;
    EXPECT_EQ(scan.Files[0].Path, expected.string());
    EXPECT_EQ(scan.Files[0].FileName, name);
    EXPECT_EQ(scan.Files[0].RelativePath, folder + "/" + name);
    // Reads the disk through the decoded path, which succeeds only if its bytes still name the
    // file that was written.
    EXPECT_TRUE(fs::is_regular_file(scan.Files[0].Path));

    workspacePreview preview;
    // The JSON value is built in code because the library's parser rejects text that is not valid
    // UTF-8.
    ASSERT_TRUE(
        decodeModel(json{{"changes", {{{"before", "\xC3\x28"}, {"fileName", name}}}}}, preview));
    EXPECT_EQ(preview.Changes[0].Before, "\xC3\x28");
    EXPECT_EQ(preview.Changes[0].FileName, name);
}

// The engine decodes a file's texts by its character set before it answers; the typed records
// must then hold that UTF-8 as it is, in every place that shows it: the files page, the tag
// statistics and the preview's values before.
TEST(DecodeModel, TextsDecodedByTheEngineArriveAsTheyAre) {
    TempDir dir;
    const std::string gbk = "\xCD\xF5^\xD0\xA1\xB6\xAB"; // 王^小东
    // The file holds these GBK bytes and declares that character set, so the expected text can
    // only come from decoding them.
    dir.write("src/gbk.dcm", sampleFile({.patientName = gbk, .charset = "GBK"}));
    auto engine = dicomcore::New();
    workspaceScan scan;
    ASSERT_TRUE(decodeModel(*engine->Scan({(dir / "src").string()}, true), scan));
    ASSERT_EQ(scan.Files.size(), 1u);
    EXPECT_EQ(scan.Files[0].PatientName, "王^小东");
    EXPECT_EQ(scan.Files[0].Tags.at("00100010"), "王^小东");

    std::vector<workspaceTag> tags;
    // The filter is given in UTF-8 and still finds the row, so the statistics search the decoded
    // text and not the file's bytes. One row is left.
    ASSERT_TRUE(decodeModel(*engine->CommonTags(scan.ScanID, "王"), tags));
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].Sample, "王^小东");

    // One rule on one file gives exactly one change, whose value before must be the decoded name.
    dicomcore::JobRequest request{.ScanID = scan.ScanID,
                                  .Sources = scan.Sources,
                                  .Rules = std::vector{rule("r1", "00100010", "set", "Anon")},
                                  .OutputDir = (dir / "out").string(),
                                  .PreserveStructure = true,
                                  .ConflictStrategy = "error"};
    workspacePreview preview;
    ASSERT_TRUE(decodeModel(*engine->Preview(request), preview));
    ASSERT_EQ(preview.Changes.size(), 1u);
    EXPECT_EQ(preview.Changes[0].Before, "王^小东");
}

} // namespace
} // namespace tagwright
