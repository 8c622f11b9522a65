#include "change_row.hpp"
#include "dicomcore/engine.hpp"
#include "document.hpp"
#include "document_reading.hpp"
#include "engine_state.hpp"
#include "filesystem.hpp"
#include "fingerprint.hpp"
#include "json_text.hpp"
#include "output_paths.hpp"
#include "support/dicom_bytes.hpp"
#include "support/engine_answers.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sched.h>
#include <set>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tagwright::dicomcore {
namespace {

using namespace tagwright::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

Rule setRule(const std::string& tag, const std::string& value, const std::string& id = "r1") {
    Rule r;
    r.ID = id;
    r.TargetTag = tag;
    r.Action = "set";
    r.Value = value;
    return r;
}

Rule actionRule(const std::string& tag, const std::string& action, const std::string& id) {
    Rule r;
    r.ID = id;
    r.TargetTag = tag;
    r.Action = action;
    return r;
}

std::vector<fs::path> filesBelow(const fs::path& root) {
    std::vector<fs::path> out;
    if (!fs::exists(root))
        return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory())
            out.push_back(fs::relative(entry.path(), root));
    }
    std::sort(out.begin(), out.end());
    return out;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A source folder with two files, scanned; the request sets the patient name.
class Batch : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("src/a.dcm", sampleFile({.instanceUid = "1.2.3.1", .pixelSeed = 1}));
        dir.write("src/sub/b.dcm", sampleFile({.instanceUid = "1.2.3.2", .pixelSeed = 7}));
        rescan();
    }
    void rescan() {
        const auto scan = engine->Scan({(dir / "src").string()}, true);
        ASSERT_TRUE(scan) << scan.error().message;
        request.ScanID = answerValue(scan)["scanId"];
        request.Sources = answerValue(scan)["sources"].get<std::vector<std::string>>();
    }
    json preview() {
        const auto answer = engine->Preview(request);
        EXPECT_TRUE(answer) << answer.error().message;
        return answer ? answerValue(answer) : json();
    }
    std::string previewError() {
        const auto answer = engine->Preview(request);
        return answer ? std::string("accepted") : answer.error().message;
    }
    std::string executeError() {
        const auto answer = engine->Execute(request);
        return answer ? std::string("accepted") : answer.error().message;
    }
    fs::path out() const { return dir / "out"; }
    std::optional<approval>& approved() { return stateOf(*engine).approved; }

    TempDir dir;
    std::unique_ptr<Engine> engine = New();
    JobRequest request{.Rules = std::vector<Rule>{setRule("00100010", "Roe^Richard")},
                       .OutputDir = (dir / "out").string(),
                       .PreserveStructure = true,
                       .ConflictStrategy = "error"};
};

TEST_F(Batch, PreviewPlansEveryFileAndWritesNothing) {
    request.Rules->push_back(actionRule("0020000D", "generate_uid", "r2"));
    request.Rules->push_back(actionRule("00100020", "remove", "r3"));
    const json answer = preview();
    EXPECT_EQ(answer["changedFiles"], 2);
    EXPECT_EQ(answer["changeCount"], 6);
    EXPECT_EQ(answer["skippedFiles"], 0);
    EXPECT_EQ(answer["failedFiles"], 0);
    EXPECT_EQ(answer["warnings"], json::array());
    EXPECT_EQ(answer["stats"], (json{{"total", 2}, {"changed", 2}, {"skipped", 0}, {"failed", 0}}));
    EXPECT_EQ(answer["scanId"], request.ScanID);
    const json& rows = answer["changes"];
    EXPECT_EQ(rows[0]["after"], "Roe^Richard");
    EXPECT_EQ(rows[0]["before"], "Doe^Jane");
    EXPECT_TRUE(rows[2]["after"].is_null());
    // Both files share one study: one old UID, one new UID for the whole job.
    EXPECT_EQ(rows[1]["after"], rows[4]["after"]);
    EXPECT_NE(rows[1]["after"], rows[1]["before"]);

    ASSERT_TRUE(approved());
    ASSERT_EQ(approved()->plans.size(), 2u);
    EXPECT_EQ(approved()->plans[1].output, (fs::canonical(dir.path()) / "out/sub/b.dcm").string());
    EXPECT_EQ(approved()->uids.entries().size(), 1u);
    EXPECT_EQ(approved()->uids.entries().begin()->second, rows[1]["after"]);
    EXPECT_FALSE(fs::exists(out()));

    // A file that no rule changes is planned all the same.
    request.Rules = {setRule("00100010", "Doe^Jane")};
    const json unchanged = preview();
    EXPECT_EQ(unchanged["changedFiles"], 0);
    EXPECT_EQ(unchanged["changes"], json::array());
    EXPECT_EQ(approved()->plans.size(), 2u);
}

TEST_F(Batch, PreviewRefusesWithTheFirstFailingCheck) {
    struct Case {
        const char* name;
        std::function<void(JobRequest&)> change;
        const char* error;
    };
    const std::string src = (dir / "src").string();
    const Case cases[] = {
        {"unknown scan", [](JobRequest& r) { r.ScanID = "2.25.1"; }, "扫描已失效，请重新扫描"},
        {"invalid enabled rule", [](JobRequest& r) { r.Rules = {setRule("zz", "x")}; },
         "标签格式无效"},
        {"no enabled rule",
         [](JobRequest& r) {
             r.Rules = {setRule("zz", "x")};
             (*r.Rules)[0].Enabled = false;
         },
         "请至少添加并启用一条修改规则"},
        {"no rules at all", [](JobRequest& r) { r.Rules.reset(); }, "请至少添加并启用一条修改规则"},
        {"blank output", [](JobRequest& r) { r.OutputDir = "   "; }, "请选择输出目录"},
        {"output is the source", [&](JobRequest& r) { r.OutputDir = src; },
         "输出目录必须位于源文件夹之外，避免覆盖或混入源文件"},
        {"output inside the source", [&](JobRequest& r) { r.OutputDir = src + "/sub/new"; },
         "输出目录必须位于源文件夹之外，避免覆盖或混入源文件"},
        {"bad strategy", [](JobRequest& r) { r.ConflictStrategy = "overwrite"; },
         "输出冲突策略无效"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobRequest saved = request;
        c.change(request);
        approved().emplace();
        EXPECT_EQ(previewError(), c.error);
        EXPECT_FALSE(approved()) << "a failed preview leaves no approval";
        request = saved;
    }

    // A disabled invalid rule beside an enabled valid one does not fail the preview.
    Rule disabled = setRule("zz", "x", "r0");
    disabled.Enabled = false;
    request.Rules->insert(request.Rules->begin(), disabled);
    EXPECT_EQ(previewError(), "accepted");

    // One unreadable candidate fails the preview even though other files are valid.
    dir.write("src/broken.dcm", Bytes(10, 0));
    rescan();
    EXPECT_EQ(previewError(), "存在无法解析或不支持的文件，请移除后重新扫描");
}

TEST(OutputPaths, CanonicalFormsAndContainment) {
    TempDir dir;
    fs::create_directories(dir / "real/exists");
    fs::create_symlink(dir / "real", dir / "link");
    const fs::path real = fs::canonical(dir / "real");

    const auto missing = canonicalOutput((dir / "link/new/deeper").string());
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, real / "new/deeper");
    const auto dotted = canonicalOutput((dir / "link/new/../other/").string());
    ASSERT_TRUE(dotted);
    EXPECT_EQ(*dotted, real / "other");
    EXPECT_EQ(canonicalOutput("").error().message, "请选择输出目录");
    EXPECT_EQ(canonicalOutput(" \t").error().message, "请选择输出目录");
    dir.write("real/file", text("x"));
    EXPECT_EQ(canonicalOutput((dir / "real/file/below").string()).error().message,
              "输出路径不可访问");

    struct Case {
        const char* path;
        const char* folder;
        bool inside;
    };
    const Case cases[] = {
        {"/a/b", "/a/b", true},     {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
        {"/a", "/a/b", false},      {"/x/y", "/a/b", false},  {"/a/b/../c", "/a/b", false},
        {"/a/b/..c", "/a/b", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(within(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST_F(Batch, OutputsNeverLandInsideASourceFolder) {
    // The output folder may contain a source folder...
    request.OutputDir = dir.path().string();
    dir.write("src/.hidden-ok", text("x"));
    TempDir other;
    other.write("in/x.dcm", sampleFile());
    const auto scan = engine->Scan({(other / "in").string()}, true);
    ASSERT_TRUE(scan);
    request.ScanID = answerValue(scan)["scanId"];
    request.OutputDir = other.path().string();
    EXPECT_EQ(previewError(), "accepted");

    // ...but no planned file may fall inside one: /d/in/in/x.dcm would become /d/in/x.dcm.
    other.write("in/in/y.dcm", sampleFile());
    const auto nested = engine->Scan({(other / "in").string()}, true);
    ASSERT_TRUE(nested);
    request.ScanID = answerValue(nested)["scanId"];
    EXPECT_EQ(previewError(), "输出目录必须位于源文件夹之外，避免覆盖或混入源文件");
    EXPECT_FALSE(fs::exists(other / "in/x.dcm.partial"));
}

// Each source is examined in turn, so the output folder inside the first source is named as
// such although the second source has vanished since the scan.
TEST_F(Batch, AnOutputInsideASourceIsNamedBeforeALaterSourceThatVanished) {
    TempDir other;
    other.write("x.dcm", sampleFile());
    const auto scan = engine->Scan({(dir / "src").string(), (other / "x.dcm").string()}, true);
    ASSERT_TRUE(scan) << scan.error().message;
    request.ScanID = answerValue(scan)["scanId"];
    fs::remove(other / "x.dcm");
    request.OutputDir = (dir / "src/new").string();
    EXPECT_EQ(previewError(), "输出目录必须位于源文件夹之外，避免覆盖或混入源文件");
    request.OutputDir = out().string();
    EXPECT_EQ(previewError(), "源目录状态已改变，请重新扫描");
}

TEST_F(Batch, NamesFromTheSourcesCannotEscapeTheOutputFolder) {
    dir.write("src/..\\..\\evil.dcm", sampleFile());
    dir.write("src/\\abs.dcm", sampleFile());
    rescan();
    ASSERT_EQ(previewError(), "accepted");
    const fs::path root = fs::canonical(dir.path()) / "out";
    for (const plan& p : approved()->plans)
        EXPECT_TRUE(within(p.output, root)) << p.output;
}

TEST_F(Batch, ConflictStrategies) {
    fs::create_directories(out());
    dir.write("out/a.dcm", text("taken"));
    dir.write("out/a_1.dcm", text("taken"));
    request.ConflictStrategy = "auto_rename";
    ASSERT_EQ(previewError(), "accepted");
    EXPECT_EQ(fs::path(approved()->plans[0].output).filename(), "a_2.dcm");

    request.ConflictStrategy = "";
    EXPECT_EQ(previewError(), "输出文件已存在，请选择空目录或其他冲突策略");
    request.ConflictStrategy = "skip";
    const json skipped = preview();
    EXPECT_EQ(skipped["skippedFiles"], 1);
    EXPECT_EQ(skipped["stats"]["skipped"], 1);
    EXPECT_EQ(approved()->plans.size(), 1u);

    // Flattened names clash inside one preview; names without an extension get "_1" appended.
    TempDir flat;
    flat.write("src/x/1.dcm", sampleFile());
    flat.write("src/y/1.dcm", sampleFile());
    flat.write("src/z/noext", sampleFile());
    flat.write("out/noext", text("taken"));
    const auto scan = engine->Scan({(flat / "src").string()}, true);
    ASSERT_TRUE(scan);
    request.ScanID = answerValue(scan)["scanId"];
    request.OutputDir = (flat / "out").string();
    request.PreserveStructure = false;
    request.ConflictStrategy = "error";
    EXPECT_EQ(previewError(), "输出文件已存在，请选择空目录或其他冲突策略");
    request.ConflictStrategy = "auto_rename";
    ASSERT_EQ(previewError(), "accepted");
    std::vector<std::string> names;
    for (const plan& p : approved()->plans)
        names.push_back(fs::path(p.output).filename());
    EXPECT_EQ(names, (std::vector<std::string>{"1.dcm", "1_1.dcm", "noext_1"}));
    request.ConflictStrategy = "skip";
    EXPECT_EQ(preview()["skippedFiles"], 2);
}

// One output cannot be another's folder: "x" from one source and "x/y.dcm" from another would
// need out/x to be a file and a folder at once. The first in walk order keeps its path, the other
// is taken, and the batch then writes every file it approved.
TEST_F(Batch, AnOutputThatIsAnotherOutputsFolderIsTaken) {
    TempDir clash;
    clash.write("file/x", sampleFile({.instanceUid = "1.2.3.1"}));
    clash.write("folder/x/y.dcm", sampleFile({.instanceUid = "1.2.3.2"}));
    clash.write("folder/x/z/w.dcm", sampleFile({.instanceUid = "1.2.3.3"}));
    const std::string taken = "输出文件已存在，请选择空目录或其他冲突策略";
    struct Case {
        const char* name;
        std::vector<std::string> sources; // their order decides which output claims first
        const char* strategy;
        std::string error; // empty when the preview is accepted
        std::vector<std::string> written;
        int skipped = 0;
    };
    const Case cases[] = {
        {"file first, error", {"file", "folder"}, "error", taken, {}},
        {"folder first, error", {"folder", "file"}, "error", taken, {}},
        {"file first, skip", {"file", "folder"}, "skip", "", {"x"}, 2},
        {"folder first, skip", {"folder", "file"}, "skip", "", {"x/y.dcm", "x/z/w.dcm"}, 1},
        {"folder first, auto_rename",
         {"folder", "file"},
         "auto_rename",
         "",
         {"x/y.dcm", "x/z/w.dcm", "x_1"}},
        // A new name changes only the file's own name, never a folder above it.
        {"file first, auto_rename", {"file", "folder"}, "auto_rename", taken, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir output;
        std::vector<std::string> sources;
        for (const std::string& s : c.sources)
            sources.push_back((clash / s).string());
        const auto scan = engine->Scan(sources, true);
        ASSERT_TRUE(scan) << scan.error().message;
        request.ScanID = answerValue(scan)["scanId"];
        request.Sources = answerValue(scan)["sources"].get<std::vector<std::string>>();
        request.OutputDir = (output / "out").string();
        request.ConflictStrategy = c.strategy;
        const auto previewed = engine->Preview(request);
        if (!c.error.empty()) {
            EXPECT_EQ(previewed ? std::string("accepted") : previewed.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(previewed) << previewed.error().message;
        EXPECT_EQ(answerValue(previewed)["skippedFiles"], c.skipped);
        const auto answer = engine->Execute(request);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answerValue(answer)["failures"], json::array());
        EXPECT_EQ(answerValue(answer)["succeeded"], c.written.size());
        EXPECT_EQ(answerValue(answer)["skipped"], c.skipped);
        std::vector<fs::path> outputs;
        for (const fs::path& f : filesBelow(output / "out")) {
            if (f.filename().string().rfind("tagwright-report-", 0) != 0)
                outputs.push_back(f);
        }
        EXPECT_EQ(outputs, std::vector<fs::path>(c.written.begin(), c.written.end()));
    }

    // A file already on disk where an output needs a folder cannot be examined below: the preview
    // refuses under every strategy, before anything could fail in the batch write.
    TempDir occupied;
    occupied.write("out/x", text("a file where a folder must be"));
    const auto scan = engine->Scan({(clash / "folder").string()}, true);
    ASSERT_TRUE(scan);
    request.ScanID = answerValue(scan)["scanId"];
    request.Sources = answerValue(scan)["sources"].get<std::vector<std::string>>();
    request.OutputDir = (occupied / "out").string();
    for (const char* strategy : {"error", "skip", "auto_rename"}) {
        SCOPED_TRACE(strategy);
        request.ConflictStrategy = strategy;
        EXPECT_EQ(previewError(), "输出路径不可访问");
    }
}

// The preview shows a value before as the tag list shows it, decoded by the file's character set,
// but every rule, check and write works on the raw bytes: the batch write of files in GBK,
// GB18030 and ISO 8859-1 reproduces the preview's rows exactly and leaves every element it does
// not edit byte for byte.
TEST(CharacterSets, ValuesBeforeAreShownDecodedAndFilesAreWrittenFromTheirBytes) {
    const std::string charsets = std::string(TAGWRIGHT_PYDICOM_DATA) + "/charset_files/";
    TempDir dir;
    dir.write("src/1-gbk.dcm", sampleFile({.patientName = "\xCD\xF5^\xD0\xA1\xB6\xAB", // 王^小东
                                           .charset = "GBK"}));
    fs::copy_file(charsets + "chrX2.dcm", dir / "src/2-gb18030.dcm");
    fs::copy_file(charsets + "chrFren.dcm", dir / "src/3-latin1.dcm");
    const std::vector<std::string> names = {"王^小东", "Wang^XiaoDong=王^小东=", "Buc^Jérôme"};

    auto engine = New();
    const json scan = answerValue(engine->Scan({(dir / "src").string()}, true));
    JobRequest request{.ScanID = scan["scanId"],
                       .Sources = scan["sources"].get<std::vector<std::string>>(),
                       .Rules = std::vector<Rule>{setRule("00100010", "Anon^Patient", "r1"),
                                                  actionRule("0020000D", "generate_uid", "r2")},
                       .OutputDir = (dir / "out").string(),
                       .PreserveStructure = true,
                       .ConflictStrategy = "error"};
    const json preview = answerValue(engine->Preview(request));
    std::vector<std::string> before;
    for (const json& row : preview["changes"])
        if (row["tag"] == "00100010")
            before.push_back(row["before"]);
    EXPECT_EQ(before, names);

    const json answer = answerValue(engine->Execute(request));
    ASSERT_EQ(answer["succeeded"], names.size()) << answer["failures"].dump();
    for (const json& written : answer["files"]) {
        SCOPED_TRACE(written["relativePath"].get<std::string>());
        const ReadOutcome source = readDocument(dir / "src" / written["relativePath"]);
        const ReadOutcome output = readDocument(written["outputPath"].get<std::string>());
        ASSERT_TRUE(source.doc && output.doc);
        EXPECT_EQ(output.doc->value(0x00100010u), "Anon^Patient");
        std::map<Tag, ByteView> untouched;
        for (const element& e : source.doc->elements)
            if (e.tag != 0x00100010u && e.tag != 0x0020000Du && elementOf(e.tag) != 0x0000)
                untouched[e.tag] = e.raw;
        for (const element& e : output.doc->elements) {
            const auto kept = untouched.find(e.tag);
            if (kept == untouched.end())
                continue;
            EXPECT_TRUE(
                std::equal(e.raw.begin(), e.raw.end(), kept->second.begin(), kept->second.end()))
                << tagText(e.tag);
            untouched.erase(kept);
        }
        EXPECT_TRUE(untouched.empty()) << untouched.size() << " elements lost";
    }
}

// Pixel data of every transfer syntax a batch accepts reaches the output byte for byte, from real
// files made by other tools.
TEST(PixelData, SurvivesABatchInEverySupportedSyntax) {
    const std::string pydicom = std::string(TAGWRIGHT_PYDICOM_DATA) + "/test_files/";
    const std::string fixtures = std::string(TAGWRIGHT_IMAGE_FIXTURES) + "/compressed/";
    const std::vector<std::string> files = {
        pydicom + "MR_small.dcm",
        pydicom + "MR_small_implicit.dcm",
        pydicom + "MR_small_RLE.dcm",
        pydicom + "SC_rgb_jpeg_dcmtk.dcm",
        pydicom + "JPEG-lossy.dcm",
        fixtures + "mr_jpeg57.dcm",
        fixtures + "mr_jpeg70.dcm",
        fixtures + "mr_jpegls.dcm",
        pydicom + "MR_small_jp2klossless.dcm",
        pydicom + "JPEG2000.dcm",
    };
    TempDir dir;
    fs::create_directories(dir / "src");
    for (std::size_t i = 0; i < files.size(); ++i)
        fs::copy_file(files[i], dir / "src" / (std::to_string(i) + ".dcm"));
    const std::string nearLossless = "dcmcjpls +en '" + fixtures + "../native/mono8.dcm' '" +
                                     (dir / "src/near.dcm").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(nearLossless.c_str()), 0) << nearLossless;

    auto engine = New();
    const auto scan = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(scan);
    ASSERT_EQ(answerValue(scan)["valid"], files.size() + 1) << answerValue(scan)["files"].dump();
    JobRequest request{.ScanID = answerValue(scan)["scanId"],
                       .Sources = answerValue(scan)["sources"].get<std::vector<std::string>>(),
                       .Rules = std::vector<Rule>{setRule("00100010", "Pixel^Check")},
                       .OutputDir = (dir / "out").string(),
                       .PreserveStructure = true,
                       .ConflictStrategy = "error"};
    const auto preview = engine->Preview(request);
    ASSERT_TRUE(preview) << preview.error().message;
    const auto answer = engine->Execute(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answerValue(answer)["succeeded"], files.size() + 1)
        << answerValue(answer)["failures"].dump();

    std::set<std::string> syntaxes;
    for (const auto& entry : fs::directory_iterator(dir / "src")) {
        SCOPED_TRACE(entry.path().filename());
        const auto source = readDocument(entry.path());
        const auto output = readDocument(dir / "out" / entry.path().filename());
        ASSERT_TRUE(source.doc && output.doc);
        const element* before = source.doc->find(kPixelDataTag);
        const element* after = output.doc->find(kPixelDataTag);
        ASSERT_TRUE(before && after);
        EXPECT_TRUE(std::equal(before->raw.begin(), before->raw.end(), after->raw.begin(),
                               after->raw.end()));
        EXPECT_EQ(output.doc->syntax, source.doc->syntax);
        EXPECT_EQ(output.doc->value(0x00100010u), "Pixel^Check");
        syntaxes.insert(source.doc->syntax);
    }
    EXPECT_EQ(syntaxes.size(), 11u);
}

TEST(Fingerprint, ChangesWithEveryMemberAndTellsAbsentFromEmpty) {
    JobRequest base{
        .ScanID = "s",
        .Sources = std::vector<std::string>{"/a"},
        .Rules = std::vector<Rule>{setRule("00100010", "X", "1"), setRule("00100020", "Y", "2")},
        .OutputDir = "/out",
        .PreserveStructure = true,
        .ConflictStrategy = "error"};
    const Digest original = fingerprint(base);
    EXPECT_EQ(fingerprint(base), original);
    const std::vector<std::pair<const char*, std::function<void(JobRequest&)>>> changes = {
        {"scan", [](JobRequest& r) { r.ScanID = "t"; }},
        {"sources absent", [](JobRequest& r) { r.Sources.reset(); }},
        {"sources empty", [](JobRequest& r) { r.Sources->clear(); }},
        {"output", [](JobRequest& r) { r.OutputDir = "/out2"; }},
        {"structure", [](JobRequest& r) { r.PreserveStructure = false; }},
        {"strategy", [](JobRequest& r) { r.ConflictStrategy = ""; }},
        {"rule disabled", [](JobRequest& r) { (*r.Rules)[0].Enabled = false; }},
        {"keyword", [](JobRequest& r) { (*r.Rules)[0].TargetKeyword = "PatientName"; }},
        {"secondary empty", [](JobRequest& r) { (*r.Rules)[0].SecondaryValue = ""; }},
        {"value absent", [](JobRequest& r) { (*r.Rules)[0].Value.reset(); }},
        {"value empty", [](JobRequest& r) { (*r.Rules)[0].Value = ""; }},
        {"order", [](JobRequest& r) { std::swap((*r.Rules)[0], (*r.Rules)[1]); }},
        {"quote in text", [](JobRequest& r) { r.OutputDir = "/out\","; }},
        {"condition", [](JobRequest& r) { (*r.Rules)[0].Condition = JsonText{"{}"}; }},
    };
    for (const auto& [name, change] : changes) {
        JobRequest changed = base;
        change(changed);
        EXPECT_NE(fingerprint(changed), original) << name;
    }
    JobRequest emptyValue = base, absentValue = base;
    (*emptyValue.Rules)[0].Value = "";
    (*absentValue.Rules)[0].Value.reset();
    EXPECT_NE(fingerprint(emptyValue), fingerprint(absentValue));
}

TEST_F(Batch, ExecuteWritesExactlyThePreviewedBytes) {
    // An independent expectation: the source bytes with only the edited element and its group
    // length changed.
    auto groupLength = [](std::uint32_t n) {
        Bytes b;
        putU32(b, n);
        return explicitElement(0x00100000u, "UL", b);
    };
    auto file = [&](const std::string& name) {
        const Bytes nameElement = explicitElement(0x00100010u, "PN", name);
        const Bytes idElement = explicitElement(0x00100020u, "LO", "PID-7");
        return cat({preamble(), metaGroup(kExplicitLE),
                    explicitElement(0x00080005u, "CS", "ISO_IR 192"),
                    groupLength(static_cast<std::uint32_t>(nameElement.size() + idElement.size())),
                    nameElement, idElement, explicitElement(0x7FE00010u, "OW", Bytes(8, 0x5A))});
    };
    TempDir exact;
    exact.write("src/one.dcm", file("Doe^Jane"));
    const auto scan = engine->Scan({(exact / "src").string()}, true);
    ASSERT_TRUE(scan);
    request.ScanID = answerValue(scan)["scanId"];
    request.OutputDir = (exact / "out").string();
    request.Rules = {setRule("00100010", "Roe^Richard^Jr")};
    ASSERT_EQ(previewError(), "accepted");
    const auto answer = engine->Execute(request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answerValue(answer)["succeeded"], 1);
    EXPECT_EQ(answerValue(answer)["pixelDataVerified"], 1);
    EXPECT_EQ(answerValue(answer)["sourceIntegrityVerified"], true);
    EXPECT_EQ(readFile(exact / "out/one.dcm"), file("Roe^Richard^Jr"));
    EXPECT_EQ(readFile(exact / "src/one.dcm"), file("Doe^Jane"));
    EXPECT_EQ(modeOf(exact / "out/one.dcm"), 0600u);
    EXPECT_EQ(modeOf(exact / "out"), 0700u);
}

TEST_F(Batch, ExecuteAnswersAndReportsTheBatch) {
    request.Rules->push_back(actionRule("0020000D", "generate_uid", "r2"));
    dir.write("src/sub/deeper/nopixels.dcm", sampleFile({.pixels = false}));
    rescan();
    const json previewed = preview();
    const auto answer = engine->Execute(request);
    ASSERT_TRUE(answer) << answer.error().message;
    const json a = answerValue(answer);
    EXPECT_EQ(a["processed"], 3);
    EXPECT_EQ(a["succeeded"], 3);
    EXPECT_EQ(a["failed"], 0);
    EXPECT_EQ(a["skipped"], 0);
    EXPECT_EQ(a["cancelled"], false);
    EXPECT_EQ(a["pixelDataVerified"], 2);
    EXPECT_EQ(a["failures"], json::array());
    EXPECT_EQ(a["warnings"], json::array());
    EXPECT_EQ(a["outputDir"], (fs::canonical(dir.path()) / "out").string());
    EXPECT_EQ(a["files"][2]["relativePath"], "sub/deeper/nopixels.dcm");
    EXPECT_EQ(a["files"][2]["pixelDataVerified"], false);
    EXPECT_EQ(a["files"][2]["changeCount"], 2);
    EXPECT_EQ(modeOf(out() / "sub/deeper"), 0700u);

    // The written UIDs are the previewed ones.
    const auto written = readDocument(out() / "sub/b.dcm");
    ASSERT_TRUE(written.doc);
    EXPECT_EQ(written.doc->value(0x0020000Du), previewed["changes"][3]["after"]);

    // The report: its own path, sorted members, one line feed, 0600.
    const std::string reportPath = a["reportPath"];
    ASSERT_FALSE(reportPath.empty());
    EXPECT_EQ(fs::path(reportPath).parent_path(), fs::path(a["outputDir"].get<std::string>()));
    EXPECT_EQ(fs::path(reportPath).filename().string().rfind("tagwright-report-", 0), 0u);
    EXPECT_EQ(modeOf(reportPath), 0600u);
    const Bytes report = readFile(reportPath);
    const std::string text(report.begin(), report.end());
    ASSERT_EQ(text.back(), '\n');
    const json parsed = json::parse(text);
    EXPECT_EQ(parsed, a);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cancelled", "elapsedMs", "failed", "failures",
                                              "files", "jobId", "outputDir", "pixelDataVerified",
                                              "processed", "reportPath", "skipped",
                                              "sourceIntegrityVerified", "succeeded", "warnings"}));
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(text.find(' '), std::string::npos);

    // The approval was consumed: the same request again is refused.
    EXPECT_EQ(executeError(), "请先预览，并保持规则及输出设置与预览一致");
    for (const fs::path& f : filesBelow(out()))
        EXPECT_EQ(f.filename().string().find(".tagwright-"), std::string::npos) << f;
}

// A file with a command or reserved group element at the top level could never be written back
// as read: the scan names it as unreadable, with its reason, instead of letting every preview
// fail on its output; without it the batch goes on.
TEST_F(Batch, AFileWithACommandOrReservedGroupElementIsUnreadable) {
    fs::copy_file(std::string(TAGWRIGHT_PYDICOM_DATA) + "/test_files/nested_priv_SQ.dcm",
                  dir / "src/nested_priv_SQ.dcm");
    Bytes added = sampleFile({.instanceUid = "1.2.3.3"});
    const Bytes command = explicitElement(0x00000902u, "LO", "Added");
    added.insert(added.end(), command.begin(), command.end());
    dir.write("src/added.dcm", added);
    const auto scan = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(scan) << scan.error().message;
    const json scanned = answerValue(scan);
    request.ScanID = scanned["scanId"];
    EXPECT_EQ(scanned["valid"], 2);
    EXPECT_EQ(scanned["unreadable"], 2);
    std::map<std::string, std::string> errors;
    for (const json& file : scanned["files"]) {
        if (file["status"] == "invalid")
            errors[file["relativePath"]] = file["error"];
    }
    EXPECT_EQ(errors, (std::map<std::string, std::string>{
                          {"added.dcm", "DICOM 文件包含非法的命令组或保留组标签 00000902"},
                          {"nested_priv_SQ.dcm", "DICOM 文件包含非法的命令组或保留组标签 00010001"},
                      }));
    EXPECT_EQ(previewError(), "存在无法解析或不支持的文件，请移除后重新扫描");

    fs::remove(dir / "src/nested_priv_SQ.dcm");
    fs::remove(dir / "src/added.dcm");
    rescan();
    EXPECT_EQ(preview()["changedFiles"], 2);
    const auto answer = engine->Execute(request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answerValue(answer)["succeeded"], 2);
}

TEST(Report, EscapesWhatAScriptContextWouldMisread) {
    const json answer = {{"b", "<a href=\"x\">&amp;</a>"},
                         {"a", "line\u2028para\u2029tab\tnl\nnul" + std::string(1, '\0')},
                         {"c", {{"z", 1}, {"y", json::array({true, nullptr})}}},
                         {"d", std::string("bad\xff"
                                           "byte")}};
    EXPECT_EQ(reportText(answer),
              "{\"a\":\"line\\u2028para\\u2029tab\\tnl\\nnul\\u0000\","
              "\"b\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\","
              "\"c\":{\"y\":[true,null],\"z\":1},\"d\":\"bad\xEF\xBF\xBD"
              "byte\"}\n");
}

TEST_F(Batch, ExecuteRefusesBeforeAnyWrite) {
    struct Case {
        const char* name;
        std::function<void()> between;
        const char* error;
    };
    const Case cases[] = {
        {"request changed", [&] { (*request.Rules)[0].Enabled = false; },
         "请先预览，并保持规则及输出设置与预览一致"},
        {"source changed", [&] { dir.write("src/sub/b.dcm", sampleFile({.pixelSeed = 9})); },
         "源文件在预览后已改变，请重新扫描预览"},
        {"source replaced by a FIFO",
         [&] {
             fs::remove(dir / "src/sub/b.dcm");
             ::mkfifo((dir / "src/sub/b.dcm").c_str(), 0600);
         },
         "源文件在预览后已改变，请重新扫描预览"},
        {"output appeared", [&] { dir.write("out/sub/b.dcm", text("mine")); },
         "输出文件在预览后已存在，请重新预览"},
        {"output folder became a link",
         [&] {
             fs::create_directories(dir / "elsewhere");
             fs::create_directories(out());
             fs::create_symlink(dir / "elsewhere", out() / "sub");
         },
         "输出路径在预览后已改变"},
        {"scan replaced", [&] { rescan(); }, "请先预览，并保持规则及输出设置与预览一致"},
    };
    const Bytes original = readFile(dir / "src/sub/b.dcm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobRequest saved = request;
        ASSERT_EQ(previewError(), "accepted");
        c.between();
        EXPECT_EQ(executeError(), c.error);
        EXPECT_FALSE(approved());
        EXPECT_TRUE(filesBelow(out()).empty() ||
                    filesBelow(out()) == std::vector<fs::path>{"sub/b.dcm"});
        EXPECT_FALSE(fs::exists(out() / "a.dcm"));
        // Restore for the next case.
        fs::remove_all(out());
        fs::remove_all(dir / "elsewhere");
        fs::remove(dir / "src/sub/b.dcm");
        dir.write("src/sub/b.dcm", original);
        request = saved;
        rescan();
    }
    EXPECT_EQ(executeError(), "请先预览，并保持规则及输出设置与预览一致") << "no preview at all";
}

// ---- Faults and races through the file-system seam ---------------------------------------------

fs::path descriptorPath(int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

bool isFolder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Whether an open creates a batch's temporary output: unnamed, or under its temporary name.
bool temporaryOpen(const char* name, int flags) {
    return (flags & O_TMPFILE) == O_TMPFILE || std::string_view(name).rfind(".tagwright-", 0) == 0;
}

// Whether the file system of folder gives unnamed files (O_TMPFILE), as tmpfs, ext4, xfs and
// btrfs do, and /proc is there to name them through.
bool unnamedFilesIn(const fs::path& folder) {
    if (::access("/proc/self/fd", F_OK) != 0)
        return false;
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Every entry below root that is not a folder, links included and never followed.
std::vector<fs::path> entriesBelow(const fs::path& root) {
    std::vector<fs::path> out;
    if (!fs::exists(fs::symlink_status(root)))
        return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!fs::is_directory(entry.symlink_status()))
            out.push_back(fs::relative(entry.path(), root));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<fs::path> temporaryNamesBelow(const fs::path& root) {
    std::vector<fs::path> out;
    for (const fs::path& entry : entriesBelow(root)) {
        if (entry.filename().string().rfind(".tagwright-", 0) == 0)
            out.push_back(entry);
    }
    return out;
}

// Makes one of the commit calls fail for outputs whose temporary file is the n-th one created;
// and refuses unnamed files with the given errno, as a file system without them does.
struct Injected {
    static inline int failingCall = 0; // 1 open, 2 write, 3 fsync, 4 close, 5 link, 6 unlink
    static inline int creations = 0;
    static inline int namedCreations = 0;
    static inline int failOnCreation = 0; // 0: every file
    static inline int unnamedRefusal = 0; // 0: unnamed files allowed
    static bool active() { return failOnCreation == 0 || creations == failOnCreation; }
};

class FaultInjection : public Batch {
protected:
    // The faults are aimed at the n-th file created or flushed, and the calls counted without a
    // lock: the files are written one after another here.
    void SetUp() override {
        Batch::SetUp();
        stateOf(*engine).workers = 1;
        stateOf(*engine).writers = 1;
    }
    void TearDown() override { fileSystemOps() = realFileSystemOps(); }
    static void install(int call, int onCreation, int unnamedRefusal = 0) {
        Injected::failingCall = call;
        Injected::creations = 0;
        Injected::namedCreations = 0;
        Injected::failOnCreation = onCreation;
        Injected::unnamedRefusal = unnamedRefusal;
        auto& ops = fileSystemOps();
        ops = realFileSystemOps();
        ops.openat = [](int folder, const char* name, int flags, mode_t mode) {
            const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
            if (unnamed && Injected::unnamedRefusal != 0) {
                errno = Injected::unnamedRefusal;
                return -1;
            }
            const bool temporary = temporaryOpen(name, flags);
            if (temporary) {
                ++Injected::creations;
                Injected::namedCreations += unnamed ? 0 : 1;
            }
            if (temporary && Injected::failingCall == 1 && Injected::active()) {
                errno = EACCES;
                return -1;
            }
            return ::openat(folder, name, flags, mode);
        };
        ops.write = [](int fd, const void* b, std::size_t n) -> ssize_t {
            if (Injected::failingCall == 2 && Injected::active()) {
                errno = ENOSPC;
                return -1;
            }
            return ::write(fd, b, n);
        };
        ops.fsync = [](int fd) {
            if (Injected::failingCall == 3 && Injected::active()) {
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        };
        ops.close = [](int fd) {
            const int result = ::close(fd);
            if (Injected::failingCall == 4 && Injected::active()) {
                errno = EIO;
                return -1;
            }
            return result;
        };
        ops.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
            if (Injected::failingCall == 5 && Injected::active()) {
                errno = EPERM; // a file system without hard links
                return -1;
            }
            return ::linkat(fromFolder, from, toFolder, to, flags);
        };
        ops.unlinkat = [](int folder, const char* name, int flags) {
            if (Injected::failingCall == 6 && Injected::active()) {
                errno = EIO;
                return -1;
            }
            return ::unlinkat(folder, name, flags);
        };
    }
};

TEST_F(FaultInjection, AFailingStepLeavesNothingOfThatFileAndTheOthersAreWritten) {
    struct Case {
        int call;
        const char* reason;
    };
    const Case cases[] = {
        {1, "无法创建输出文件"},
        {2, "输出写入失败"},
        {3, "输出同步失败"},
        {4, "输出关闭失败"},
        {5, "无法安全提交输出文件，可能已存在同名文件"},
    };
    // Unnamed temporary files, and the named ones of a file system without them.
    for (const int unnamedRefusal : {0, EOPNOTSUPP}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.reason) + (unnamedRefusal ? " (named)" : " (unnamed)"));
            fs::remove_all(out());
            ASSERT_EQ(previewError(), "accepted");
            install(c.call, 2, unnamedRefusal); // the second file (sub/b.dcm) fails
            const auto answer = engine->Execute(request);
            fileSystemOps() = realFileSystemOps();
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(answerValue(answer)["succeeded"], 1);
            EXPECT_EQ(answerValue(answer)["failed"], 1);
            EXPECT_EQ(answerValue(answer)["sourceIntegrityVerified"], false);
            EXPECT_EQ(answerValue(answer)["failures"],
                      json::array({{{"fileName", "b.dcm"}, {"reason", c.reason}}}));
            const auto left = filesBelow(out());
            ASSERT_EQ(left.size(), 2u) << "a.dcm and the report, nothing of b.dcm";
            EXPECT_EQ(left[0], "a.dcm");
            EXPECT_EQ(left[1].string().rfind("tagwright-report-", 0), 0u);
        }
    }
}

// Where the file system has unnamed files, a batch's temporary output never has a name, so no
// crash can leave one behind; where it has none, the named temporary file is used and removed.
TEST_F(FaultInjection, TemporaryOutputsAreUnnamedWhereTheFileSystemAllows) {
    const bool unnamed = unnamedFilesIn(dir.path());
    static std::vector<std::size_t> visibleWhileWriting;
    struct Case {
        const char* name;
        int refusal;
        bool named;
    };
    const Case cases[] = {
        {"this file system", 0, !unnamed},
        {"a file system without unnamed files (vfat, NFS)", EOPNOTSUPP, true},
        {"a kernel without unnamed files", EISDIR, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        ASSERT_EQ(previewError(), "accepted");
        install(0, 0, c.refusal);
        visibleWhileWriting.clear();
        fileSystemOps().fsync = [](int fd) {
            if (isRegularFile(fd))
                visibleWhileWriting.push_back(
                    temporaryNamesBelow(descriptorPath(fd).parent_path()).size());
            return ::fsync(fd);
        };
        const auto answer = engine->Execute(request);
        fileSystemOps() = realFileSystemOps();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answerValue(answer)["succeeded"], 2) << answerValue(answer)["failures"].dump();
        EXPECT_EQ(Injected::namedCreations, c.named ? 2 : 0);
        const std::size_t visible = c.named ? 1 : 0;
        EXPECT_EQ(visibleWhileWriting, (std::vector<std::size_t>{visible, visible}));
        EXPECT_TRUE(temporaryNamesBelow(out()).empty());
        const auto written = readDocument(out() / "sub/b.dcm");
        ASSERT_TRUE(written.doc);
        EXPECT_EQ(written.doc->value(0x00100010u), "Roe^Richard");
        EXPECT_EQ(modeOf(out() / "sub/b.dcm"), 0600u);
    }
}

// Without /proc (a sandbox may leave it out) an unnamed file could never be given its name: the
// named temporary file serves, and is gone after the batch.
TEST_F(FaultInjection, WithoutProcTheNamedTemporaryFileServes) {
    ASSERT_EQ(previewError(), "accepted");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only this process loses /proc, in a mount namespace of its own.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2("/proc", MNT_DETACH) != 0)
            ::_exit(2);
        install(0, 0);
        const auto answer = engine->Execute(request);
        if (answer)
            std::fprintf(stderr, "%s\n", answerValue(answer)["failures"].dump().c_str());
        ::_exit(answer && answerValue(answer)["succeeded"] == 2 && Injected::namedCreations == 2
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "a mount namespace of its own needs root";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(temporaryNamesBelow(out()).empty());
    const auto written = readDocument(out() / "sub/b.dcm");
    ASSERT_TRUE(written.doc);
    EXPECT_EQ(written.doc->value(0x00100010u), "Roe^Richard");
}

// A write that lands different bytes is never committed. Damage to the pixels is named by the
// pixel check; damage where no other check looks (here the preamble) is caught by comparing the
// whole file read back with what was meant to be written.
TEST_F(FaultInjection, AnOutputReadBackDifferentFromWhatWasWrittenIsNotCommitted) {
    static std::ptrdiff_t flipped = 0; // from the start when positive, else from the end
    const std::pair<std::ptrdiff_t, const char*> cases[] = {
        {5, "输出写入失败"},
        {-1, "像素完整性校验失败，未保留输出"},
    };
    for (const auto& [at, reason] : cases) {
        SCOPED_TRACE(reason);
        flipped = at;
        ASSERT_EQ(previewError(), "accepted");
        fileSystemOps().write = [](int fd, const void* b, std::size_t n) -> ssize_t {
            std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(b),
                                           static_cast<const std::uint8_t*>(b) + n);
            const auto byte = flipped > 0 ? flipped : static_cast<std::ptrdiff_t>(n) + flipped;
            copy[static_cast<std::size_t>(byte)] ^= 0xFF;
            return ::write(fd, copy.data(), copy.size());
        };
        const auto answer = engine->Execute(request);
        fileSystemOps() = realFileSystemOps();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answerValue(answer)["succeeded"], 0);
        EXPECT_EQ(answerValue(answer)["failures"][0]["reason"], reason);
        EXPECT_TRUE(filesBelow(out()).empty());
    }
}

// A file that cannot get the memory its write needs fails alone; the file already committed
// is still answered, and the report written.
TEST_F(FaultInjection, AFileThatRunsOutOfMemoryFailsAlone) {
    ASSERT_EQ(previewError(), "accepted");
    static int writes = 0;
    writes = 0;
    fileSystemOps().write = [](int fd, const void* b, std::size_t n) -> ssize_t {
        if (++writes == 2)
            throw std::bad_alloc();
        return ::write(fd, b, n);
    };
    const auto answer = engine->Execute(request);
    fileSystemOps() = realFileSystemOps();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answerValue(answer)["succeeded"], 1);
    EXPECT_EQ(answerValue(answer)["failures"],
              json::array({{{"fileName", "b.dcm"}, {"reason", "内存不足，未导出此文件"}}}));
    const auto left = filesBelow(out());
    ASSERT_EQ(left.size(), 2u) << "a.dcm and the report, nothing of b.dcm";
    EXPECT_EQ(left[0], "a.dcm");
}

TEST_F(FaultInjection, WithoutHardLinksEveryFileFailsAndNoReportIsWritten) {
    ASSERT_EQ(previewError(), "accepted");
    install(5, 0);
    const auto answer = engine->Execute(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answerValue(answer)["succeeded"], 0);
    EXPECT_EQ(answerValue(answer)["failed"], 2);
    EXPECT_EQ(answerValue(answer)["reportPath"], "");
    EXPECT_EQ(answerValue(answer)["warnings"], json::array());
    EXPECT_TRUE(filesBelow(out()).empty());
}

TEST_F(FaultInjection, AFailedRemovalOfTheTemporaryNameKeepsTheCommittedOutput) {
    ASSERT_EQ(previewError(), "accepted");
    install(6, 0, EOPNOTSUPP); // only a named temporary file has a name to remove
    const auto answer = engine->Execute(request);
    fileSystemOps() = realFileSystemOps();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answerValue(answer)["succeeded"], 2);
    EXPECT_TRUE(fs::exists(out() / "a.dcm"));
    EXPECT_TRUE(fs::exists(out() / "sub/b.dcm"));
}

TEST_F(FaultInjection, AReportThatCannotBeCreatedBecomesAWarning) {
    ASSERT_EQ(previewError(), "accepted");
    auto& ops = fileSystemOps();
    ops.openat = [](int folder, const char* name, int flags, mode_t mode) {
        if (std::string_view(name).rfind("tagwright-report-", 0) == 0) {
            errno = EACCES;
            return -1;
        }
        return ::openat(folder, name, flags, mode);
    };
    const auto answer = engine->Execute(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answerValue(answer)["succeeded"], 2);
    EXPECT_EQ(answerValue(answer)["reportPath"], "");
    EXPECT_EQ(answerValue(answer)["warnings"], json::array({"文件已导出，但无法保存验证报告"}));
}

// Sources changed by another program while the batch runs: caught by the digests taken right
// before reading a file and right after writing its output.
TEST_F(FaultInjection, SourcesChangedDuringTheBatchFailOnlyTheirOwnFile) {
    static std::function<void()> duringFirstFlush;
    static int flushes = 0;
    flushes = 0;
    duringFirstFlush = [&] {
        dir.write("src/a.dcm", sampleFile({.pixelSeed = 3}));     // being written right now
        dir.write("src/sub/b.dcm", sampleFile({.pixelSeed = 4})); // not read yet
    };
    ASSERT_EQ(previewError(), "accepted");
    fileSystemOps().fsync = [](int fd) {
        if (isRegularFile(fd) && ++flushes == 1)
            duringFirstFlush();
        return ::fsync(fd);
    };
    const auto answer = engine->Execute(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answerValue(answer)["succeeded"], 0);
    EXPECT_EQ(answerValue(answer)["failures"],
              json::array({{{"fileName", "a.dcm"}, {"reason", "源文件完整性校验失败"}},
                           {{"fileName", "b.dcm"}, {"reason", "源文件已改变，未导出此文件"}}}));
    EXPECT_TRUE(filesBelow(out()).empty());
}

// The batch write leaves the platform parser out only for bytes proven to be those it accepted
// in the preview: a source changed while the batch runs into bytes that it alone refuses (an
// element with letters that name no VR, which it would read with another length field) gets
// its refusal, and nothing is written for it.
TEST_F(FaultInjection, ASourceChangedIntoBytesOnlyTheParserRefusesGetsItsRefusal) {
    static std::function<void()> duringFirstFlush;
    static int flushes = 0;
    flushes = 0;
    duringFirstFlush = [&] {
        Bytes hiding;
        putTag(hiding, 0x00091010u);
        // Byte by byte: gcc 12 misreads an inserted list here as written out of bounds.
        hiding.push_back('?');
        hiding.push_back('?');
        const Bytes hidden = explicitElement(0x00100010u, "PN", "Real^Name");
        putU16(hiding, static_cast<std::uint32_t>(4 + hidden.size()));
        putU32(hiding, 0);
        // As long as the file planned, so that its bytes are read and it meets the parser.
        const auto planned = fs::file_size(dir / "src/sub/b.dcm");
        const Bytes changed = part10(kExplicitLE, cat({hiding, hidden}));
        ASSERT_GE(planned, changed.size() + 8);
        const std::string comment(planned - changed.size() - 8, 'x');
        dir.write("src/sub/b.dcm",
                  part10(kExplicitLE,
                         cat({hiding, hidden, explicitElement(0x00204000u, "LT", comment)})));
        ASSERT_EQ(fs::file_size(dir / "src/sub/b.dcm"), planned);
    };
    ASSERT_EQ(previewError(), "accepted");
    fileSystemOps().fsync = [](int fd) {
        if (isRegularFile(fd) && ++flushes == 1)
            duringFirstFlush();
        return ::fsync(fd);
    };
    const auto answer = engine->Execute(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answerValue(answer)["succeeded"], 1);
    EXPECT_EQ(answerValue(answer)["failures"],
              json::array({{{"fileName", "b.dcm"}, {"reason", "DICOM 标准解析未通过，拒绝修改"}}}));
    EXPECT_FALSE(fs::exists(out() / "sub/b.dcm"));
}

// Pixel elements stored out of tag order come out of the write in tag order: the output's pixel
// bytes are not the source's as stored, and the preview refuses the file.
TEST_F(Batch, PixelElementsOutOfOrderFailThePreviewsPixelCheck) {
    const Bytes pixels(4, 7);
    dir.write("src/c.dcm", part10(kExplicitLE, cat({explicitElement(0x00100010u, "PN", "Doe^Jane"),
                                                    explicitElement(0x7FE00010u, "OW", pixels),
                                                    explicitElement(0x7FE00008u, "OF", pixels)})));
    rescan();
    EXPECT_EQ(previewError(), "预览像素校验失败");
}

// Files written side by side still answer in plan order: the failure rows and the file rows of a
// batch whose early files take longest are those of a file-by-file batch.
TEST_F(Batch, RowsComeInPlanOrderWhateverFileFinishesFirst) {
    stateOf(*engine).writers = 4;
    fs::remove_all(dir / "src");
    for (int i = 0; i < 12; ++i) {
        const std::string name = (i % 3 == 0 ? "fail-" : "ok-") + std::to_string(10 + i) + ".dcm";
        dir.write("src/" + name,
                  sampleFile({.patientId = name, .pixelSeed = static_cast<std::uint8_t>(i)}));
    }
    rescan();
    ASSERT_EQ(previewError(), "accepted");
    // The output of a file holds its name as the patient ID: those named "fail-" cannot be
    // written, and the lower the number, the longer the write takes.
    fileSystemOps().write = [](int fd, const void* b, std::size_t n) -> ssize_t {
        const std::string_view bytes(static_cast<const char*>(b), n);
        const auto dash = bytes.find(".dcm");
        if (dash != std::string_view::npos && dash >= 2) {
            const int number = std::atoi(std::string(bytes.substr(dash - 2, 2)).c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * (22 - number)));
        }
        if (bytes.find("fail-") != std::string_view::npos) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, b, n);
    };
    const auto answer = engine->Execute(request);
    fileSystemOps() = realFileSystemOps();
    ASSERT_TRUE(answer);
    json failures = json::array(), written = json::array();
    for (int i = 0; i < 12; ++i) {
        const std::string name = std::to_string(10 + i) + ".dcm";
        if (i % 3 == 0)
            failures.push_back({{"fileName", "fail-" + name}, {"reason", "输出写入失败"}});
        else
            written.push_back("ok-" + name);
    }
    const json executed = answerValue(answer);
    EXPECT_EQ(executed["failures"], failures);
    json rows = json::array();
    for (const json& row : executed["files"])
        rows.push_back(row["relativePath"]);
    EXPECT_EQ(rows, written);
}

// What the file system did, folder by folder, relative to the test's folder.
struct FolderEvents {
    static inline fs::path base;
    static inline std::vector<std::string> log;
    static inline std::string failFlushOf; // the folder whose flush fails...
    static inline int failOnFlush = 0;     // ...the n-th time
    static inline int flushesSeen = 0;

    static std::string relative(int folder, const char* name = nullptr) {
        fs::path path = descriptorPath(folder);
        if (name != nullptr)
            path /= name;
        return path.lexically_relative(base).string();
    }
    static void install(const fs::path& testFolder, std::string failing = "", int nth = 0) {
        base = fs::canonical(testFolder);
        log.clear();
        failFlushOf = std::move(failing);
        failOnFlush = nth;
        flushesSeen = 0;
        auto& ops = fileSystemOps();
        ops.mkdirat = [](int folder, const char* name, mode_t mode) {
            log.push_back("made " + relative(folder, name));
            return ::mkdirat(folder, name, mode);
        };
        ops.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
            log.push_back("linked " + relative(toFolder, to));
            return ::linkat(fromFolder, from, toFolder, to, flags);
        };
        ops.fsync = [](int fd) {
            if (!isFolder(fd))
                return ::fsync(fd);
            const std::string flushed = relative(fd);
            log.push_back("flushed " + flushed);
            if (flushed == failFlushOf && ++flushesSeen == failOnFlush) {
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        };
    }
    static void counted(const std::string& output) {
        log.push_back("counted " + fs::path(output).lexically_relative(base).string());
    }
};

// A new folder's entry is flushed in its parent, and a new output's entry in its folder, before
// the file counts as written: otherwise a power loss could take away an output that the answer
// reported.
TEST_F(FaultInjection, EveryNewNameIsFlushedBeforeTheFileCounts) {
    ASSERT_EQ(previewError(), "accepted");
    stateOf(*engine).writtenHook = FolderEvents::counted;
    FolderEvents::install(dir.path());
    const auto answer = engine->Execute(request);
    fileSystemOps() = realFileSystemOps();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answerValue(answer)["succeeded"], 2);
    EXPECT_EQ(FolderEvents::log,
              (std::vector<std::string>{"made out", "flushed .", "linked out/a.dcm", "flushed out",
                                        "counted out/a.dcm", "made out/sub", "flushed out",
                                        "linked out/sub/b.dcm", "flushed out/sub",
                                        "counted out/sub/b.dcm"}));

    struct Case {
        const char* name;
        std::string folder;
        int nth;
        std::vector<std::string> failed;
        std::vector<fs::path> left;
    };
    const Case cases[] = {
        {"the output root's parent", ".", 1, {"a.dcm", "b.dcm"}, {}},
        {"the folder of a new output", "out", 1, {"a.dcm"}, {"sub/b.dcm"}},
        {"the parent of a new folder", "out", 2, {"b.dcm"}, {"a.dcm"}},
        {"the new folder of a new output", "out/sub", 1, {"b.dcm"}, {"a.dcm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        ASSERT_EQ(previewError(), "accepted");
        FolderEvents::install(dir.path(), c.folder, c.nth);
        const auto failed = engine->Execute(request);
        fileSystemOps() = realFileSystemOps();
        ASSERT_TRUE(failed);
        std::vector<std::string> names;
        const json failedAnswer = answerValue(failed);
        for (const json& failure : failedAnswer["failures"]) {
            names.push_back(failure["fileName"]);
            EXPECT_EQ(failure["reason"], "输出同步失败");
        }
        EXPECT_EQ(names, c.failed);
        std::vector<fs::path> left;
        for (const fs::path& f : filesBelow(out())) {
            if (f.filename().string().rfind("tagwright-report-", 0) != 0)
                left.push_back(f);
        }
        EXPECT_EQ(left, c.left);
    }
}

// Two writers need one new folder at once: one makes it and flushes its parent, the other finds it
// made. The finder learns nothing from the file system of that flush, which here has not ended
// when the finder links its file, and then fails: the folder's entry, and with it the finder's
// file, may be lost in a power loss, so the finder's file fails with the maker's and neither name
// stays. When the flush succeeds, it is the only flush of the parent however many writers find
// the folder.
struct OneNewFolder {
    static inline std::mutex mu;
    static inline std::condition_variable changed;
    static inline fs::path base;
    static inline bool finderChosen = false;
    static inline bool made = false;
    static inline bool linked = false;
    static inline bool failParentFlush = false;
    static inline bool timedOut = false;
    static inline int parentFlushes = 0;

    static std::string relative(int folder) {
        return descriptorPath(folder).lexically_relative(base).string();
    }
    static void wait(std::unique_lock<std::mutex>& lock, const bool& until) {
        if (!changed.wait_for(lock, std::chrono::minutes(2), [&] { return until; }))
            timedOut = true;
    }
    static void install(const fs::path& testFolder, bool failFlush) {
        base = fs::canonical(testFolder);
        finderChosen = made = linked = timedOut = false;
        failParentFlush = failFlush;
        parentFlushes = 0;
        auto& ops = fileSystemOps();
        ops = realFileSystemOps();
        // The first writer to look for the folder waits until the other has made it.
        ops.openat = [](int folder, const char* name, int flags, mode_t mode) {
            if (failParentFlush && std::string_view(name) == "sub" && (flags & O_PATH) != 0 &&
                relative(folder) == "out") {
                std::unique_lock lock(mu);
                if (!finderChosen) {
                    finderChosen = true;
                    wait(lock, made);
                }
            }
            return ::openat(folder, name, flags, mode);
        };
        ops.mkdirat = [](int folder, const char* name, mode_t mode) {
            const int result = ::mkdirat(folder, name, mode);
            const std::lock_guard lock(mu);
            made = made || std::string_view(name) == "sub";
            changed.notify_all();
            return result;
        };
        ops.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
            const int result = ::linkat(fromFolder, from, toFolder, to, flags);
            const std::lock_guard lock(mu);
            linked = linked || (result == 0 && relative(toFolder) == "out/sub");
            changed.notify_all();
            return result;
        };
        // The maker's flush of the parent ends, failing, only once the finder has linked.
        ops.fsync = [](int fd) {
            if (isFolder(fd) && relative(fd) == "out") {
                std::unique_lock lock(mu);
                if (++parentFlushes == 1 && failParentFlush) {
                    wait(lock, linked);
                    errno = EIO;
                    return -1;
                }
            }
            return ::fsync(fd);
        };
    }
};

TEST_F(FaultInjection, AFileInAFolderAnotherWriterMadeCountsOnlyOnceTheFolderIsFlushed) {
    // Two files, two writers, the parent's flush failing.
    fs::remove_all(dir / "src");
    dir.write("src/sub/b1.dcm", sampleFile({.instanceUid = "1.2.3.41", .pixelSeed = 1}));
    dir.write("src/sub/b2.dcm", sampleFile({.instanceUid = "1.2.3.42", .pixelSeed = 2}));
    rescan();
    stateOf(*engine).writers = 2;
    ASSERT_EQ(previewError(), "accepted");
    OneNewFolder::install(dir.path(), true);
    const auto failed = engine->Execute(request);
    fileSystemOps() = realFileSystemOps();
    ASSERT_TRUE(failed) << failed.error().message;
    EXPECT_FALSE(OneNewFolder::timedOut) << "the two writers did not meet at the folder";
    EXPECT_EQ(answerValue(failed)["succeeded"], 0);
    EXPECT_EQ(answerValue(failed)["failures"],
              json::array({{{"fileName", "b1.dcm"}, {"reason", "输出同步失败"}},
                           {{"fileName", "b2.dcm"}, {"reason", "输出同步失败"}}}));
    EXPECT_EQ(entriesBelow(out()), std::vector<fs::path>{});

    // Sixteen files in flight into one new folder: one flush of its parent.
    fs::remove_all(out());
    fs::remove_all(dir / "src/sub");
    for (int i = 0; i < 16; ++i)
        dir.write("src/sub/b" + std::to_string(10 + i) + ".dcm",
                  sampleFile({.instanceUid = "1.2.3.4" + std::to_string(10 + i),
                              .pixelSeed = static_cast<std::uint8_t>(i)}));
    rescan();
    stateOf(*engine).writers = 16;
    ASSERT_EQ(previewError(), "accepted");
    OneNewFolder::install(dir.path(), false);
    const auto written = engine->Execute(request);
    fileSystemOps() = realFileSystemOps();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(answerValue(written)["succeeded"], 16);
    EXPECT_EQ(OneNewFolder::parentFlushes, 1);
}

// What a batch did to make its new names durable, in the order it happened: every link, every
// folder flush (its beginning, and its end with its result), every removal of a name and the
// moment each file counted as written, each with the thread that did it, recorded under one lock.
// One flush of the chosen folder fails: the first that begins once `afterLinks` outputs are linked
// there. The first `inFlight` files wait for each other before their own flush, so that they are
// really written side by side and link into their folder at nearly the same moment. When asked
// (more than one file in flight), the writer of the `afterLinks`-th output waits before its walk
// from "/" until the failed flush, which covers its name, has taken the name away (or, should it
// not, until the next flush of the folder begins).
struct FlushLedger {
    enum class Kind { link, flushBegins, flushEnds, removal, counted };
    struct Event {
        Kind kind;
        std::string folder; // relative to the test's folder
        std::string name;   // of a link, a removal or a file counted
        std::thread::id thread;
        bool ok = true; // of a flush's end
    };
    static inline std::mutex mu;
    static inline std::condition_variable arrivals;
    static inline fs::path base;
    static inline std::vector<Event> events;
    static inline std::string failing;      // the folder one of whose flushes fails...
    static inline std::size_t afterLinks;   // ...once this many outputs are linked in it
    static inline std::size_t failedAt = 0; // the failed flush's beginning in events; 0: none
    static inline unsigned inFlight = 1;
    static inline unsigned arrived = 0;
    static inline bool tooFew = false;
    static inline bool holding = false;
    static inline std::string held; // the output whose writer waits before its walk
    static inline bool heldReleased = false;
    static inline bool neverReleased = false;
    static inline thread_local bool holdWalk = false;

    static std::string relative(int folder) {
        return descriptorPath(folder).lexically_relative(base).string();
    }
    static std::size_t linksInto(const std::string& folder) {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](auto& e) {
            return e.kind == Kind::link && e.folder == folder;
        }));
    }

    static void install(const fs::path& testFolder, std::string failingFolder, std::size_t links,
                        unsigned files, bool holdWriter) {
        base = fs::canonical(testFolder);
        events.clear();
        failing = std::move(failingFolder);
        afterLinks = links;
        failedAt = 0;
        inFlight = files;
        arrived = 0;
        tooFew = false;
        holding = holdWriter;
        held.clear();
        heldReleased = false;
        neverReleased = false;
        auto& ops = fileSystemOps();
        ops = realFileSystemOps();
        // A link and its record are one step, so that no flush can begin between them unseen.
        ops.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
            const std::lock_guard lock(mu);
            const int result = ::linkat(fromFolder, from, toFolder, to, flags);
            if (result != 0)
                return result;
            events.push_back({Kind::link, relative(toFolder), to, std::this_thread::get_id()});
            if (holding && events.back().folder == failing && linksInto(failing) == afterLinks) {
                held = to;
                holdWalk = true;
            }
            return result;
        };
        // The walk from "/" after a link begins by opening "/".
        ops.openat = [](int folder, const char* name, int flags, mode_t mode) {
            if (holdWalk && std::string_view(name) == "/") {
                holdWalk = false;
                std::unique_lock lock(mu);
                if (!arrivals.wait_for(lock, std::chrono::minutes(2), [] { return heldReleased; }))
                    neverReleased = true;
            }
            return ::openat(folder, name, flags, mode);
        };
        ops.unlinkat = [](int from, const char* name, int flags) {
            const std::lock_guard lock(mu);
            const int result = ::unlinkat(from, name, flags);
            if (result != 0)
                return result;
            events.push_back({Kind::removal, relative(from), name, std::this_thread::get_id()});
            if (name == held) {
                heldReleased = true;
                arrivals.notify_all();
            }
            return result;
        };
        ops.fsync = [](int fd) {
            if (!isFolder(fd)) {
                std::unique_lock lock(mu);
                if (arrived < inFlight) {
                    ++arrived;
                    arrivals.notify_all();
                    // Only a pool that runs fewer files than asked for lets this time out.
                    if (!arrivals.wait_for(lock, std::chrono::minutes(2),
                                           [] { return arrived >= inFlight; })) {
                        tooFew = true;
                        arrived = inFlight;
                        arrivals.notify_all();
                    }
                }
                lock.unlock();
                return ::fsync(fd);
            }
            const auto thread = std::this_thread::get_id();
            std::string folder;
            bool fail = false;
            {
                const std::lock_guard lock(mu);
                folder = relative(fd);
                fail = failedAt == 0 && folder == failing && linksInto(folder) >= afterLinks;
                if (fail)
                    failedAt = events.size();
                else if (failedAt != 0 && folder == failing && !heldReleased) {
                    heldReleased = true;
                    arrivals.notify_all();
                }
                events.push_back({Kind::flushBegins, folder, "", thread});
            }
            const int result = fail ? -1 : ::fsync(fd);
            const int error = fail ? EIO : errno;
            const std::lock_guard lock(mu);
            events.push_back({Kind::flushEnds, folder, "", thread, result == 0});
            errno = error;
            return result;
        };
    }
    static void counted(const std::string& output) {
        const fs::path path(output);
        const std::lock_guard lock(mu);
        events.push_back({Kind::counted, path.parent_path().lexically_relative(base).string(),
                          path.filename().string(), std::this_thread::get_id()});
    }

    static std::optional<std::size_t> find(Kind kind, const std::string& folder,
                                           const std::string& name) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].kind == kind && events[i].folder == folder && events[i].name == name)
                return i;
        }
        return std::nullopt;
    }
    // The flushes of a folder as they began and ended, in the order they began.
    struct Flush {
        std::size_t begins, ends;
        bool ok;
    };
    static std::vector<Flush> flushesOf(const std::string& folder) {
        std::vector<Flush> out;
        std::map<std::thread::id, std::size_t> running; // each thread flushes one at a time
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Event& e = events[i];
            if (e.folder != folder)
                continue;
            if (e.kind == Kind::flushBegins) {
                running[e.thread] = out.size();
                out.push_back({i, events.size(), false});
            } else if (e.kind == Kind::flushEnds && running.count(e.thread) != 0) {
                out[running[e.thread]].ends = i;
                out[running[e.thread]].ok = e.ok;
                running.erase(e.thread);
            }
        }
        return out;
    }
    // The end of the first successful flush of the link's folder begun after events[link].
    static std::optional<std::size_t> firstGoodFlushAfter(std::size_t link) {
        std::optional<std::size_t> first;
        for (const Flush& f : flushesOf(events[link].folder)) {
            if (f.begins > link && f.ok && (!first || f.ends < *first))
                first = f.ends;
        }
        return first;
    }
    // Whether a successful flush of the link's folder began after events[link] and before
    // events[before].
    static bool coveredBefore(std::size_t link, std::size_t before) {
        const auto all = flushesOf(events[link].folder);
        return std::any_of(all.begin(), all.end(), [&](const Flush& f) {
            return f.begins > link && f.begins < before && f.ok;
        });
    }
};

// Files written side by side into two folders, one flush of the first folder failing. Every name
// linked there before the failed flush began and not covered by an earlier successful flush fails
// with "输出同步失败" and is gone; names linked while it ran may fail with it (the file system
// reports a failed write-back once, so no later flush could prove them), but none linked after
// the next flush of the folder began. Every file the answer lists counted as written only after a
// flush of its folder, begun after its link, had succeeded.
TEST_F(FaultInjection, AFailedFolderFlushFailsExactlyTheNamesItWasToCover) {
    fs::remove_all(dir / "src");
    for (int i = 0; i < 40; ++i)
        dir.write("src/d0/f" + std::to_string(10 + i) + ".dcm",
                  sampleFile({.instanceUid = "1.2.3.1" + std::to_string(10 + i),
                              .pixelSeed = static_cast<std::uint8_t>(i)}));
    for (int i = 0; i < 8; ++i)
        dir.write("src/d1/g" + std::to_string(10 + i) + ".dcm",
                  sampleFile({.instanceUid = "1.2.3.2" + std::to_string(10 + i),
                              .pixelSeed = static_cast<std::uint8_t>(i)}));
    rescan();
    stateOf(*engine).writtenHook = FlushLedger::counted;
    // A writer held before its walk slows the others down, and races between the taker and the
    // flushes become rarer: at 32 in flight, files run both ways.
    const std::pair<unsigned, bool> runs[] = {{1, false}, {8, true}, {32, false}, {32, true}};
    for (const auto& [inFlight, holdWriter] : runs) {
        SCOPED_TRACE(std::to_string(inFlight) + " in flight" + (holdWriter ? ", one held" : ""));
        stateOf(*engine).writers = inFlight;
        fs::remove_all(out());
        ASSERT_EQ(previewError(), "accepted");
        FlushLedger::install(dir.path(), "out/d0", 4, inFlight, holdWriter);
        const auto answer = engine->Execute(request);
        fileSystemOps() = realFileSystemOps();
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_FALSE(FlushLedger::tooFew) << "fewer files in flight than asked for";
        EXPECT_FALSE(FlushLedger::neverReleased) << "a writer waited for a flush that never came";
        ASSERT_NE(FlushLedger::failedAt, 0u) << "no flush of out/d0 was made to fail";
        const json executed = answerValue(answer);
        // A writer whose name the failed flush took before its walk from "/" answers the flush.
        if (holdWriter) {
            const json reasons = executed["failures"];
            const auto heldFailure = std::find_if(reasons.begin(), reasons.end(), [](auto& f) {
                return f["fileName"] == FlushLedger::held;
            });
            if (heldFailure == reasons.end())
                ADD_FAILURE() << FlushLedger::held << " was written: no failed flush took its name";
            else
                EXPECT_EQ((*heldFailure)["reason"], "输出同步失败") << FlushLedger::held;
        }
        const auto& events = FlushLedger::events;
        const std::size_t failedAt = FlushLedger::failedAt;
        std::size_t nextFlush = events.size();
        for (std::size_t i = failedAt + 1; i < events.size() && nextFlush == events.size(); ++i) {
            if (events[i].kind == FlushLedger::Kind::flushBegins && events[i].folder == "out/d0")
                nextFlush = i;
        }

        std::set<std::string> failed;
        for (const json& failure : executed["failures"]) {
            failed.insert(failure["fileName"].get<std::string>());
            EXPECT_EQ(failure["reason"], "输出同步失败") << failure["fileName"];
        }
        std::set<std::string> mustFail;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const auto& e = events[i];
            if (e.kind != FlushLedger::Kind::link)
                continue;
            const bool before = i < failedAt && !FlushLedger::coveredBefore(i, failedAt);
            if (e.folder == "out/d0" && before)
                mustFail.insert(e.name);
            if (e.folder != "out/d0" || i > nextFlush) {
                EXPECT_EQ(failed.count(e.name), 0u)
                    << e.folder << "/" << e.name << " failed, linked after the next flush began";
            }
        }
        EXPECT_FALSE(mustFail.empty());
        for (const std::string& name : mustFail) {
            EXPECT_EQ(failed.count(name), 1u) << name << " was to be covered by the failed flush";
            EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "d0" / name))) << name;
        }
        for (const std::string& name : failed)
            EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "d0" / name))) << name;

        ASSERT_EQ(executed["files"].size() + failed.size(), 48u);
        std::size_t countedFiles = 0;
        for (const auto& e : events)
            countedFiles += e.kind == FlushLedger::Kind::counted ? 1 : 0;
        EXPECT_EQ(countedFiles, executed["files"].size());
        for (const json& file : executed["files"]) {
            const fs::path path = file["outputPath"].get<std::string>();
            const std::string folder = fs::relative(path.parent_path(), dir.path()).string();
            const std::string name = path.filename().string();
            const auto link = FlushLedger::find(FlushLedger::Kind::link, folder, name);
            const auto counted = FlushLedger::find(FlushLedger::Kind::counted, folder, name);
            ASSERT_TRUE(link && counted) << path;
            const auto flushed = FlushLedger::firstGoodFlushAfter(*link);
            EXPECT_TRUE(flushed && *flushed < *counted)
                << path << " counted without a successful flush begun after its link";
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
        }
    }
}

// Another process that may write into the output folder swaps the folder being written into for
// a link to a folder outside the output root, at each step of the write. The write never
// follows the link, and an output whose folder was moved is taken back: nothing appears outside
// the root, no temporary name remains, and the answer lists only files where it says.
TEST_F(FaultInjection, ASwappedOutputFolderNeverRedirectsAWrite) {
    enum Moment { OpeningTheFolder, CreatingTheFile, AfterTheLink, AfterItCounted };
    static Moment moment;
    static std::function<void()> swap;
    struct Case {
        const char* name;
        Moment moment;
        bool movedAway; // the real folder leaves the root instead of staying beside the link
    };
    const Case cases[] = {
        {"before the folder is opened", OpeningTheFolder, false},
        {"as the temporary file is created", CreatingTheFile, false},
        {"as the temporary file is created, folder moved out", CreatingTheFile, true},
        {"right after the link", AfterTheLink, false},
        {"right after the link, folder moved out", AfterTheLink, true},
        {"once the file counted", AfterItCounted, false},
    };
    const fs::path elsewhere = dir / "elsewhere";
    const fs::path stolen = dir / "stolen";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        fs::remove_all(elsewhere);
        fs::remove_all(stolen);
        fs::create_directories(elsewhere);
        fs::create_directories(out() / "sub"); // a folder may exist, only the output may not
        ASSERT_EQ(previewError(), "accepted");
        moment = c.moment;
        swap = [&, movedAway = c.movedAway] {
            fs::create_directory_symlink(elsewhere, out() / ".bait");
            if (movedAway) {
                fs::rename(out() / "sub", stolen);
                fs::rename(out() / ".bait", out() / "sub");
            } else {
                ASSERT_EQ(::renameat2(AT_FDCWD, (out() / "sub").c_str(), AT_FDCWD,
                                      (out() / ".bait").c_str(), RENAME_EXCHANGE),
                          0);
            }
        };
        auto& ops = fileSystemOps();
        ops.openat = [](int folder, const char* name, int flags, mode_t mode) {
            const bool into = descriptorPath(folder).filename() == "sub";
            if (swap && ((moment == OpeningTheFolder && std::string_view(name) == "sub") ||
                         (moment == CreatingTheFile && into && temporaryOpen(name, flags))))
                std::exchange(swap, nullptr)(); // the swap runs once
            return ::openat(folder, name, flags, mode);
        };
        ops.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
            const int result = ::linkat(fromFolder, from, toFolder, to, flags);
            if (swap && moment == AfterTheLink && std::string_view(to) == "b.dcm")
                std::exchange(swap, nullptr)(); // the swap runs once
            return result;
        };
        // Checked and counted: only the check for the answer finds it gone from its path.
        stateOf(*engine).writtenHook = [](const std::string& output) {
            if (swap && moment == AfterItCounted && fs::path(output).filename() == "b.dcm")
                std::exchange(swap, nullptr)();
        };
        const auto answer = engine->Execute(request);
        fileSystemOps() = realFileSystemOps();
        EXPECT_FALSE(swap) << "the swap happened";
        ASSERT_TRUE(answer);
        EXPECT_EQ(answerValue(answer)["failures"],
                  json::array({{{"fileName", "b.dcm"}, {"reason", "输出目录安全检查失败"}}}));
        EXPECT_TRUE(entriesBelow(elsewhere).empty());
        EXPECT_TRUE(entriesBelow(stolen).empty());
        EXPECT_TRUE(temporaryNamesBelow(dir.path()).empty()) << temporaryNamesBelow(dir.path())[0];
        // The real folder, where it now stands inside the root, holds nothing either.
        EXPECT_TRUE(entriesBelow(out() / ".bait").empty());
        ASSERT_EQ(answerValue(answer)["files"].size(), 1u);
        const json written = answerValue(answer);
        for (const json& file : written["files"]) {
            const fs::path path = file["outputPath"].get<std::string>();
            EXPECT_EQ(fs::canonical(path), path);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        }
    }
}

// Whether every file the answer lists is, without a link on its path, the verified output, and
// its report (if it names one) a file there too.
void expectListedWhereTheySay(const json& answer) {
    for (const json& file : answer["files"]) {
        const fs::path path = file["outputPath"].get<std::string>();
        EXPECT_EQ(fs::weakly_canonical(path), path);
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
        const auto written = readDocument(path);
        ASSERT_TRUE(written.doc) << path;
        EXPECT_EQ(written.doc->value(0x00100010u), "Roe^Richard") << path;
    }
    const fs::path report = answer["reportPath"].get<std::string>();
    if (!report.empty()) {
        EXPECT_EQ(fs::weakly_canonical(report), report);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(report)));
    }
}

// Someone who may write into the output root's parent renames the root away mid-batch and puts a
// link to the source folder in its place. The batch goes on in the folder it holds, but the
// answer may name no output and no report there: their paths now lead into the source folder.
// Whatever the moment, nothing is listed, nothing is left where the root was moved, and no
// source changes.
TEST_F(FaultInjection, AnOutputRootMovedAwayIsNeverAnsweredFor) {
    enum Moment { RootOpened, FirstLinked, SecondLinked, ReportCreated };
    static Moment moment;
    static std::function<void()> move;
    const Moment moments[] = {RootOpened, FirstLinked, SecondLinked, ReportCreated};
    const fs::path moved = dir / "moved";
    const auto sourcesBefore = filesBelow(dir / "src");
    for (const Moment m : moments) {
        SCOPED_TRACE(m);
        fs::remove_all(moved);
        fs::remove(out());
        ASSERT_EQ(previewError(), "accepted");
        moment = m;
        move = [&] {
            fs::rename(out(), moved);
            fs::create_directory_symlink(dir / "src", out());
        };
        auto& ops = fileSystemOps();
        ops.openat = [](int folder, const char* name, int flags, mode_t mode) {
            const int fd = ::openat(folder, name, flags, mode);
            const bool rootOpened = moment == RootOpened && std::string_view(name) == "." &&
                                    (flags & O_TMPFILE) != O_TMPFILE &&
                                    descriptorPath(folder).filename() == "out";
            const bool report = moment == ReportCreated &&
                                std::string_view(name).rfind("tagwright-report-", 0) == 0;
            if (move && (rootOpened || report))
                std::exchange(move, nullptr)(); // the move happens once
            return fd;
        };
        ops.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
            const int result = ::linkat(fromFolder, from, toFolder, to, flags);
            const std::string_view name(to);
            if (move && ((moment == FirstLinked && name == "a.dcm") ||
                         (moment == SecondLinked && name == "b.dcm")))
                std::exchange(move, nullptr)();
            return result;
        };
        const auto answer = engine->Execute(request);
        fileSystemOps() = realFileSystemOps();
        EXPECT_FALSE(move) << "the root was moved";
        ASSERT_TRUE(answer);
        const json executed = answerValue(answer);
        EXPECT_EQ(executed["succeeded"], 0);
        EXPECT_EQ(executed["failures"],
                  json::array({{{"fileName", "a.dcm"}, {"reason", "输出目录安全检查失败"}},
                               {{"fileName", "b.dcm"}, {"reason", "输出目录安全检查失败"}}}));
        EXPECT_EQ(executed["reportPath"], "");
        EXPECT_EQ(executed["warnings"], json::array());
        expectListedWhereTheySay(executed);
        EXPECT_TRUE(filesBelow(moved).empty()) << filesBelow(moved)[0];
        EXPECT_EQ(filesBelow(dir / "src"), sourcesBefore);
    }
    fs::remove(out());

    // The root stays, but its report is swapped for another file right after it was written:
    // the outputs are listed, the report is not.
    static fs::path reportSwapped;
    ASSERT_EQ(previewError(), "accepted");
    fileSystemOps().close = [](int fd) {
        const fs::path path = descriptorPath(fd);
        const int result = ::close(fd);
        if (path.filename().string().rfind("tagwright-report-", 0) == 0) {
            fs::rename(path, path.parent_path() / "kept.json");
            std::ofstream(path) << "{}";
            reportSwapped = path;
        }
        return result;
    };
    const auto answer = engine->Execute(request);
    fileSystemOps() = realFileSystemOps();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(reportSwapped.empty()) << "the report was swapped";
    EXPECT_EQ(answerValue(answer)["succeeded"], 2);
    EXPECT_EQ(answerValue(answer)["reportPath"], "");
    EXPECT_EQ(answerValue(answer)["warnings"], json::array({"文件已导出，但无法保存验证报告"}));
    expectListedWhereTheySay(answerValue(answer));
}

// Two output folders swap names after their files were checked and before the answer (someone
// who may write into the root can do that at any moment). When the answer is made, each listed
// path must hold its file: outputs that sit in the other folder are not listed, and neither are
// the files of a folder that moved while the outputs were being checked for the answer. When the
// folders are back in place by the time the answer is checked, every output is. An output that is
// not listed is gone, also from the folder that now bears the other's name.
TEST_F(FaultInjection, OutputsWhoseFoldersSwappedNamesAreListedOnlyWhereTheyAre) {
    enum Swap { AfterTheLastLink, AfterTheLastLinkAndBack, WhileCheckingForTheAnswer };
    static Swap when;
    static bool linkedAll = false; // the last file, c/3.dcm, has its name
    static int swaps = 0;          // still to happen
    static fs::path root;
    fs::remove_all(dir / "src");
    dir.write("src/a/1.dcm", sampleFile({.instanceUid = "1.2.3.1", .pixelSeed = 1}));
    dir.write("src/a/4.dcm", sampleFile({.instanceUid = "1.2.3.4", .pixelSeed = 4}));
    dir.write("src/b/2.dcm", sampleFile({.instanceUid = "1.2.3.2", .pixelSeed = 2}));
    dir.write("src/c/3.dcm", sampleFile({.instanceUid = "1.2.3.3", .pixelSeed = 3}));
    rescan();
    root = fs::canonical(dir.path()) / "out";
    static const auto swap = [] {
        --swaps;
        EXPECT_EQ(::renameat2(AT_FDCWD, (root / "a").c_str(), AT_FDCWD, (root / "b").c_str(),
                              RENAME_EXCHANGE),
                  0);
    };
    struct Case {
        const char* name;
        Swap when;
        int swaps;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"swapped after the last link", AfterTheLastLink, 1, {"c/3.dcm"}},
        {"swapped after the last link and back as the outputs are checked",
         AfterTheLastLinkAndBack,
         2,
         {"a/1.dcm", "a/4.dcm", "b/2.dcm", "c/3.dcm"}},
        {"swapped while the outputs are checked", WhileCheckingForTheAnswer, 1, {"c/3.dcm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        ASSERT_EQ(previewError(), "accepted");
        when = c.when;
        swaps = c.swaps;
        linkedAll = false;
        fileSystemOps().linkat = [](int fromFolder, const char* from, int toFolder, const char* to,
                                    int flags) {
            const int result = ::linkat(fromFolder, from, toFolder, to, flags);
            if (std::string_view(to) == "3.dcm") {
                linkedAll = true;
                if (when != WhileCheckingForTheAnswer)
                    swap();
            }
            return result;
        };
        // The walks that check the outputs for the answer start after the last file's own check,
        // which walks to c only.
        fileSystemOps().openat = [](int folder, const char* name, int flags, mode_t mode) {
            const std::string_view walked((flags & O_PATH) != 0 && (flags & O_DIRECTORY) != 0 &&
                                                  descriptorPath(folder) == root
                                              ? name
                                              : "");
            if (linkedAll && swaps > 0 &&
                ((when == AfterTheLastLinkAndBack && walked == "a") ||
                 (when == WhileCheckingForTheAnswer && walked == "b")))
                swap();
            return ::openat(folder, name, flags, mode);
        };
        const auto answer = engine->Execute(request);
        fileSystemOps() = realFileSystemOps();
        EXPECT_EQ(swaps, 0) << "the folders swapped";
        ASSERT_TRUE(answer);
        const json executed = answerValue(answer);
        std::vector<std::string> listed;
        for (const json& file : executed["files"])
            listed.push_back(file["relativePath"]);
        EXPECT_EQ(listed, c.listed);
        for (const json& failure : executed["failures"])
            EXPECT_EQ(failure["reason"], "输出目录安全检查失败");
        expectListedWhereTheySay(executed);
        // The report lists what the answer lists.
        const json report = json::parse(readFile(executed["reportPath"].get<std::string>()));
        EXPECT_EQ(report["files"], executed["files"]);
        std::vector<fs::path> expected;
        for (const json& file : executed["files"])
            expected.push_back(fs::relative(file["outputPath"].get<std::string>(), root));
        expected.push_back(fs::relative(executed["reportPath"].get<std::string>(), root));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entriesBelow(root), expected);
    }
}

// A source that is not the size the preview read has changed: it is refused before a byte of it
// is read, so a source swapped for a large file mid-batch takes no memory. One that grows while
// it is read stops being read at the size planned.
TEST_F(FaultInjection, ASourceOfAnotherSizeIsRefusedBeforeItIsRead) {
    static std::function<void()> change;
    static ino_t watched = 0;
    static std::uint64_t bytesRead = 0;
    static std::function<void()> duringRead;
    const fs::path b = dir / "src/sub/b.dcm";
    const Bytes original = readFile(b);
    struct Case {
        const char* name;
        std::function<void()> change; // right after a.dcm's link
        std::function<void()> duringRead;
        std::uint64_t mostRead;
    };
    const auto sized = [&](std::uint64_t size) {
        return [&, size] {
            dir.write("src/sub/b.new", original);
            fs::resize_file(dir / "src/sub/b.new", size);
            fs::rename(dir / "src/sub/b.new", b);
        };
    };
    const Case cases[] = {
        {"a byte longer", sized(original.size() + 1), nullptr, 0},
        {"a byte shorter", sized(original.size() - 1), nullptr, 0},
        {"600 MiB", sized(std::uint64_t{600} << 20), nullptr, 0},
        {"100 MiB", sized(std::uint64_t{100} << 20), nullptr, 0},
        {"growing while read", nullptr,
         [&] { std::ofstream(b, std::ios::binary | std::ios::app) << std::string(1 << 20, 'x'); },
         original.size() + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        dir.write("src/sub/b.dcm", original);
        ASSERT_EQ(previewError(), "accepted");
        change = c.change;
        duringRead = c.duringRead;
        watched = 0;
        bytesRead = 0;
        auto& ops = fileSystemOps();
        ops.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
            const int result = ::linkat(fromFolder, from, toFolder, to, flags);
            if (change && std::string_view(to) == "a.dcm")
                std::exchange(change, nullptr)();
            return result;
        };
        ops.openat = [](int folder, const char* name, int flags, mode_t mode) {
            const int fd = ::openat(folder, name, flags, mode);
            struct stat st {};
            if (fd >= 0 && std::string_view(name).ends_with("src/sub/b.dcm") &&
                ::fstat(fd, &st) == 0)
                watched = st.st_ino;
            return fd;
        };
        ops.pread = [](int fd, void* buffer, std::size_t size, off_t offset) {
            struct stat st {};
            const bool ofB = ::fstat(fd, &st) == 0 && st.st_ino == watched;
            if (ofB && duringRead)
                std::exchange(duringRead, nullptr)();
            const ssize_t n = ::pread(fd, buffer, size, offset);
            if (ofB && n > 0)
                bytesRead += static_cast<std::uint64_t>(n);
            return n;
        };
        const auto answer = engine->Execute(request);
        fileSystemOps() = realFileSystemOps();
        EXPECT_FALSE(change || duringRead) << "the source changed";
        ASSERT_TRUE(answer);
        EXPECT_EQ(answerValue(answer)["failures"],
                  json::array({{{"fileName", "b.dcm"}, {"reason", "源文件已改变，未导出此文件"}}}));
        EXPECT_LE(bytesRead, c.mostRead);
        EXPECT_EQ(filesBelow(out()).size(), 2u) << "a.dcm and the report";
    }
}

// One folder with two paths: an output folder bind-mounted onto a source folder (or a share
// mounted twice) is that source folder, whatever its path says.
TEST_F(Batch, AnOutputFolderThatIsASourceFolderByAnotherPathIsRefused) {
    fs::create_directories(dir / "alias");
    fs::create_directories(dir / "elsewhere");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The mounts exist only in this process's own mount namespace.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir / "src").c_str(), (dir / "alias").c_str(), nullptr, MS_BIND, nullptr) !=
                0 ||
            ::mount((dir / "src/sub").c_str(), (dir / "elsewhere").c_str(), nullptr, MS_BIND,
                    nullptr) != 0)
            ::_exit(2);
        stateOf(*engine).workers = 1; // no threads in a forked child
        int wrong = 0;
        const std::pair<const char*, const char*> cases[] = {
            {"alias", "输出目录必须位于源文件夹之外，避免覆盖或混入源文件"},
            {"alias/new/deeper", "输出目录必须位于源文件夹之外，避免覆盖或混入源文件"},
            {"alias/sub", "输出目录必须位于源文件夹之外，避免覆盖或混入源文件"},
            {"out", "accepted"},
        };
        for (const auto& [output, expected] : cases) {
            request.OutputDir = (dir / output).string();
            const std::string got = previewError();
            if (got != expected) {
                std::fprintf(stderr, "%s: %s\n", output, got.c_str());
                ++wrong;
            }
        }
        ::_exit(wrong == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "a mount namespace of its own needs root";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(filesBelow(dir / "src") == (std::vector<fs::path>{"a.dcm", "sub/b.dcm"}));
}

TEST_F(Batch, ASetThenRemoveOfOneTagVerifiesTheLastRow) {
    request.Rules = {setRule("00100020", "NEW", "r1"), actionRule("00100020", "remove", "r2")};
    ASSERT_EQ(previewError(), "accepted");
    const auto answer = engine->Execute(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answerValue(answer)["succeeded"], 2) << answerValue(answer)["failures"].dump();
    const auto written = readDocument(out() / "a.dcm");
    ASSERT_TRUE(written.doc);
    EXPECT_EQ(written.doc->find(0x00100020u), nullptr);
}

} // namespace
} // namespace tagwright::dicomcore
