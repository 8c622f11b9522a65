#include "dicomcore/engine.hpp"
#include "document_reading.hpp"
#include "engine_state.hpp"
#include "filesystem.hpp"
#include "inspect.hpp"
#include "support/dicom_bytes.hpp"
#include "support/engine_answers.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tagwright::dicomcore {
namespace {

using namespace tagwright::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::vector<std::string> relativePaths(const json& scan) {
    std::vector<std::string> out;
    for (const json& file : scan["files"])
        out.push_back(file["relativePath"].get<std::string>());
    return out;
}

Bytes markedWithoutExtension() {
    return sampleFile({.instanceUid = "1.2.3.4.5"});
}

TEST(Scan, FindsCandidatesInWalkOrderAndSummarisesThem) {
    TempDir dir;
    const fs::path src = dir / "src";
    dir.write("src/a.dcm", sampleFile({.seriesUid = "1.2.3.1", .modality = "CT"}));
    dir.write("src/B.DICOM", sampleFile({.seriesUid = "1.2.3.2", .modality = "MR"}));
    dir.write("src/notes.txt", text("not dicom"));
    dir.write("src/marked", markedWithoutExtension());
    dir.write("src/short.dcm", Bytes(100, 0));
    dir.write("src/short.bin", Bytes(100, 0));
    dir.write("src/sub/c.dcm", sampleFile({.studyUid = "9.9", .modality = ""}));
    dir.write("src/.tagwright-backups/original-1.dcm.bak", sampleFile());
    dir.write("elsewhere/linked.dcm", sampleFile());
    fs::create_symlink(dir / "elsewhere", src / "link-to-folder");
    fs::create_symlink(dir / "elsewhere/linked.dcm", src / "link-to-file.dcm");
    fs::create_symlink(src, src / "sub/cycle");
    ASSERT_EQ(::mkfifo((src / "pipe.dcm").c_str(), 0600), 0);

    auto engine = New();
    const auto scan = engine->Scan({src.string()}, true);
    ASSERT_TRUE(scan) << scan.error().message;
    const json s = answerValue(scan);
    EXPECT_EQ(relativePaths(s),
              (std::vector<std::string>{"B.DICOM", "a.dcm", "marked", "short.dcm", "sub/c.dcm"}));
    EXPECT_EQ(s["total"], 5);
    EXPECT_EQ(s["valid"], 4);
    EXPECT_EQ(s["unreadable"], 1);
    EXPECT_EQ(s["studies"], 2);
    EXPECT_EQ(s["series"], 3);
    EXPECT_EQ(s["modalities"], (json{{"CT", 2}, {"MR", 1}}));
    EXPECT_EQ(s["warnings"], json::array());
    EXPECT_EQ(s["warningCount"], 0);
    EXPECT_EQ(s["sources"], json::array({fs::canonical(src).string()}));
    EXPECT_EQ(s["messages"], json::array({"源文件只读；导出保留原传输语法和像素数据"}));
    std::uintmax_t candidateBytes = 0;
    for (const char* name : {"B.DICOM", "a.dcm", "marked", "short.dcm", "sub/c.dcm"})
        candidateBytes += fs::file_size(src / name);
    EXPECT_EQ(s["stats"]["totalBytes"], candidateBytes);
    EXPECT_EQ(s["stats"]["total"], 5);
    EXPECT_EQ(s["stats"]["errors"], 1);

    const json& invalid = s["files"][3];
    EXPECT_EQ(invalid["status"], "invalid");
    EXPECT_EQ(invalid["error"], "需要带 DICM 文件头的标准 DICOM 文件");
    EXPECT_EQ(invalid["tags"], json::object());
    EXPECT_FALSE(invalid.contains("transferSyntax"));

    const json& valid = s["files"][1];
    EXPECT_EQ(valid["name"], "a.dcm");
    EXPECT_EQ(valid["fileName"], "a.dcm");
    EXPECT_EQ(valid["path"], (fs::canonical(src) / "a.dcm").string());
    EXPECT_EQ(valid["valid"], true);
    EXPECT_EQ(valid["transferSyntax"], "1.2.840.10008.1.2.1");
    EXPECT_EQ(valid["patientName"], "Doe^Jane");
    EXPECT_EQ(valid["seriesInstanceUid"], "1.2.3.1");
    EXPECT_EQ(valid["tags"]["00100010"], "Doe^Jane");
    EXPECT_EQ(valid["tags"]["7FE00010"], "[OB · 16 bytes]");
    EXPECT_EQ(valid["tags"]["00020001"], "[OB · 2 bytes]");
    EXPECT_EQ(valid["tagCount"], valid["tags"].size());
    EXPECT_FALSE(valid.contains("error"));

    const auto flat = engine->Scan({src.string()}, false);
    ASSERT_TRUE(flat);
    EXPECT_EQ(relativePaths(answerValue(flat)),
              (std::vector<std::string>{"B.DICOM", "a.dcm", "marked", "short.dcm"}));
}

TEST(Scan, ReadsEachFileOnceAndKeepsEverySourceGiven) {
    TempDir dir;
    dir.write("src/a.dcm", sampleFile());
    dir.write("src/sub/b.dcm", sampleFile());
    auto engine = New();
    const std::string src = (dir / "src").string();
    const auto scan = engine->Scan({src, src + "/sub", src}, true);
    ASSERT_TRUE(scan);
    EXPECT_EQ(relativePaths(answerValue(scan)), (std::vector<std::string>{"a.dcm", "sub/b.dcm"}));
    EXPECT_EQ(answerValue(scan)["sources"].size(), 3u);

    // A file given directly: its relative path is its base name.
    const auto single = engine->Scan({src + "/sub/b.dcm"}, true);
    ASSERT_TRUE(single);
    EXPECT_EQ(relativePaths(answerValue(single)), (std::vector<std::string>{"b.dcm"}));
}

// Files are listed by path, so two hard-linked names of one file are two entries; a folder is
// walked once however often it is reached, as through a bind mount (which needs root to make).
TEST(Scan, WalksAFolderReachedTwiceOnce) {
    TempDir dir;
    dir.write("src/a/one.dcm", sampleFile());
    fs::create_hard_link(dir / "src/a/one.dcm", dir / "src/a/two.dcm");
    fs::create_directories(dir / "src/b");
    auto engine = New();
    const auto linked = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(linked);
    EXPECT_EQ(relativePaths(answerValue(linked)),
              (std::vector<std::string>{"a/one.dcm", "a/two.dcm"}));

    const fs::path mounted = dir / "src/b";
    if (::geteuid() != 0 ||
        ::mount((dir / "src/a").c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "a bind mount needs root";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mounted};
    const auto scan = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(scan);
    EXPECT_EQ(relativePaths(answerValue(scan)),
              (std::vector<std::string>{"a/one.dcm", "a/two.dcm"}));
    // Also as sources of their own: the second is listed, but its files not again.
    const auto twice = engine->Scan({(dir / "src/a").string(), mounted.string()}, true);
    ASSERT_TRUE(twice);
    EXPECT_EQ(relativePaths(answerValue(twice)), (std::vector<std::string>{"one.dcm", "two.dcm"}));
    EXPECT_EQ(answerValue(twice)["sources"].size(), 2u);
}

TEST(Scan, RefusesBadSourcesAndKeepsTheEarlierScan) {
    TempDir dir;
    dir.write("src/a.dcm", sampleFile());
    dir.write("empty/notes.txt", text("x"));
    dir.write("src/.tagwright-backups/original-1.dcm.bak", sampleFile());
    auto engine = New();
    const auto first = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(first);
    const std::string scanId = answerValue(first)["scanId"];

    struct Case {
        const char* name;
        std::vector<std::string> sources;
        const char* error;
    };
    const Case cases[] = {
        {"missing path", {(dir / "missing").string()}, "输入路径不可访问"},
        {"no candidates", {(dir / "empty").string()}, "未找到 DICOM 文件"},
        {"backups folder as source",
         {(dir / "src/.tagwright-backups").string()},
         "未找到 DICOM 文件"},
        {"nothing given", {}, "未找到 DICOM 文件"},
        {"second path bad",
         {(dir / "src").string(), (dir / "missing").string()},
         "输入路径不可访问"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stateOf(*engine).approved.emplace();
        const auto scan = engine->Scan(c.sources, true);
        ASSERT_FALSE(scan);
        EXPECT_EQ(scan.error().message, c.error);
        EXPECT_FALSE(stateOf(*engine).approved) << "every scan drops the approval";
        EXPECT_TRUE(engine->CommonTags(scanId, "")) << "the earlier scan stays valid";
    }

    const auto second = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(second);
    const auto old = engine->CommonTags(scanId, "");
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().message, "请先选择并扫描 DICOM 文件");
}

// Run in a child without root rights, so that permissions apply; answers the warnings.
json scanAsNobody(const std::string& folder) {
    int fds[2];
    if (::pipe(fds) != 0)
        return nullptr;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        auto engine = New();
        const auto scan = engine->Scan({folder}, true);
        const json answer = scan ? *readJsonAnswer(*scan) : json();
        const std::string out =
            scan ? answer["warnings"].dump() + "\n" + json(relativePaths(answer)).dump()
                 : json(scan.error().message).dump();
        [[maybe_unused]] const auto written = ::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return nullptr;
    const auto newline = out.find('\n');
    return json{{"warnings", json::parse(out.substr(0, newline))},
                {"files", json::parse(out.substr(newline + 1))}};
}

TEST(Scan, WarnsAboutFoldersAndFilesItCannotOpenAndGoesOn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user for the permission checks";
    TempDir dir;
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    dir.write("src/a.dcm", sampleFile());
    dir.write("src/locked/b.dcm", sampleFile());
    dir.write("src/secret.dcm", sampleFile());
    dir.write("src/z.dcm", sampleFile());
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
    fs::permissions(dir / "src/locked", fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::remove);
    fs::permissions(dir / "src/secret.dcm", fs::perms::others_read, fs::perm_options::remove);

    const json result = scanAsNobody((dir / "src").string());
    ASSERT_FALSE(result.is_null());
    EXPECT_EQ(result["warnings"], json::array({"部分目录无法读取", "部分文件无法读取"}));
    EXPECT_EQ(result["files"], json::array({"a.dcm", "z.dcm"}));
}

TEST(CommonTags, CountsDefaultAndSeenTagsWithSamples) {
    TempDir dir;
    dir.write("src/1.dcm", sampleFile({.patientName = "MÜLLER^Hans"}));
    dir.write("src/2.dcm", sampleFile({.modality = ""}));
    dir.write("src/3.dcm", sampleFile({.modality = ""}));
    dir.write("src/4.dcm", sampleFile({.modality = ""}));
    auto engine = New();
    const auto scan = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(scan);
    const std::string scanId = answerValue(scan)["scanId"];
    const auto answered = engine->CommonTags(scanId, "");
    ASSERT_TRUE(answered);
    const json rows = answerValue(answered);
    auto row = [&](const json& list, const std::string& tag) {
        for (const json& r : list) {
            if (r["tag"] == tag)
                return r;
        }
        return json();
    };
    const json institution = row(rows, "00080080");
    EXPECT_EQ(institution["present"], 0);
    EXPECT_EQ(institution["total"], 4);
    EXPECT_EQ(institution["occurrence"], 0.0);
    EXPECT_EQ(institution["sample"], "");
    EXPECT_EQ(institution["keyword"], "InstitutionName");

    const json modality = row(rows, "00080060");
    EXPECT_EQ(modality["present"], 1);
    EXPECT_EQ(modality["occurrence"], 0.25);
    EXPECT_EQ(modality["sample"], "CT");
    EXPECT_EQ(modality["sensitive"], false);

    const json name = row(rows, "00100010");
    EXPECT_EQ(name["sample"], "MÜLLER^Hans");
    EXPECT_EQ(name["sensitive"], true);
    EXPECT_EQ(name["editable"], true);
    EXPECT_EQ(name["risk"], "");
    EXPECT_EQ(name["vr"], "PN");
    EXPECT_EQ(name["vm"], "1");

    const json rows28 = row(rows, "00280010");
    EXPECT_EQ(rows28["editable"], false);
    EXPECT_EQ(rows28["risk"], "只读结构标签");

    std::vector<std::string> order;
    for (const json& r : rows)
        order.push_back(r["tag"]);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

    const json found = answerValue(engine->CommonTags(scanId, "  PATIENT "));
    for (const json& r : found) {
        std::string haystack = r["tag"].get<std::string>() + " " + r["keyword"].get<std::string>();
        for (char& c : haystack)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(haystack.find("patient"), std::string::npos) << r["tag"];
    }
    EXPECT_FALSE(row(found, "00100010").is_null());
    const json umlaut = answerValue(engine->CommonTags(scanId, "müller"));
    ASSERT_EQ(umlaut.size(), 1u);
    EXPECT_EQ(umlaut[0]["tag"], "00100010");

    // Input methods type the ideographic space, and copied text brings no-break spaces: white
    // space in the Unicode sense frames a query as blanks do, and a query of white space only
    // lists every row. A zero-width space is not white space.
    struct Framed {
        const char* query;
        std::size_t rows;
    };
    const Framed framed[] = {
        {"\u3000müller\u3000", 1},
        {"\u00a0müller\u00a0", 1},
        {"\u2003\u0085müller\u202f\u2029", 1},
        {"\u200bmüller", 0},
        {"müller\xe3\x80", 0}, // an ideographic space cut short is not white space
        {"\u3000\u00a0", rows.size()},
    };
    for (const Framed& f : framed) {
        SCOPED_TRACE(f.query);
        const json listed = answerValue(engine->CommonTags(scanId, f.query));
        ASSERT_EQ(listed.size(), f.rows);
        if (f.rows == 1) {
            EXPECT_EQ(listed[0]["tag"], "00100010");
        }
    }
}

// Under the character sets that the tag list decodes, a file's texts read in the summary and the
// tag statistics as the tag list shows them: decoded where that is lossless. So the files page
// shows, and a search finds, a Chinese name in a GBK file. Under any other character set, plain
// ASCII reads as itself while the tag list shows raw bytes; other bytes read as the tag list's
// summary of them.
TEST(Scan, ShowsAndSearchesTextsAsTheTagListShowsThem) {
    const std::string charsets = std::string(TAGWRIGHT_PYDICOM_DATA) + "/charset_files/";
    TempDir dir;
    dir.write("src/1-gbk.dcm", sampleFile({.patientName = "\xCD\xF5^\xD0\xA1\xB6\xAB", // 王^小东
                                           .charset = "GBK"}));
    fs::copy_file(charsets + "chrX2.dcm", dir / "src/2-gb18030.dcm");
    fs::copy_file(charsets + "chrFren.dcm", dir / "src/3-latin1.dcm");
    fs::copy_file(charsets + "chrGerm.dcm", dir / "src/4-latin1.dcm");
    fs::copy_file(charsets + "chrArab.dcm", dir / "src/5-arabic.dcm"); // never decoded
    struct Case {
        const char* name;
        const char* patientName; // as pydicom decodes it
    };
    const Case cases[] = {
        {"1-gbk.dcm", "王^小东"},
        {"2-gb18030.dcm", "Wang^XiaoDong=王^小东="},
        {"3-latin1.dcm", "Buc^Jérôme"},
        {"4-latin1.dcm", "Äneas^Rüdiger"},
    };

    auto engine = New();
    const json scan = answerValue(engine->Scan({(dir / "src").string()}, true));
    ASSERT_EQ(scan["files"].size(), std::size(cases) + 1);
    auto tagList = [&](const json& file) {
        std::map<std::string, std::string> rows;
        const auto listed = inspectFile(file["path"].get<std::string>());
        EXPECT_TRUE(listed) << listed.error().message;
        for (const TagValue& row : listed->Rows) {
            if (row.Depth == 0 && textVR(row.VR))
                rows[row.Tag] = row.Value;
        }
        return rows;
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const json& file = scan["files"][i];
        ASSERT_EQ(file["fileName"], c.name);
        const auto listed = tagList(file);
        for (const auto& [tag, value] : listed)
            EXPECT_EQ(file["tags"][tag], value) << tag;
        EXPECT_GT(listed.size(), 5u);
        EXPECT_EQ(file["patientName"], file["tags"]["00100010"]);
        EXPECT_EQ(file["patientName"], c.patientName);
    }

    const json& arabic = scan["files"][std::size(cases)];
    const auto listed = tagList(arabic);
    EXPECT_EQ(arabic["patientName"], listed.at("00100010"));
    EXPECT_EQ(arabic["patientName"].get<std::string>().rfind("未支持字符集的原始文本 · ", 0), 0u);
    EXPECT_EQ(arabic["patientId"], "SCSARAB");
    EXPECT_EQ(listed.at("00100020").rfind("未支持字符集的原始文本 · ", 0), 0u);
    EXPECT_EQ(arabic["tags"]["00080070"], "") << "an empty value is the empty text";

    // The sample is the first file's name, and the search looks at what is shown.
    const json found = answerValue(engine->CommonTags(scan["scanId"], " 王 "));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["tag"], "00100010");
    EXPECT_EQ(found[0]["sample"], "王^小东");
}

// Whether a member holds exactly `expected`; a failure names lengths and ends, not the texts.
::testing::AssertionResult sameLongText(const json& member, const std::string& expected) {
    const std::string got = member.is_string() ? member.get<std::string>() : member.dump();
    if (got == expected)
        return ::testing::AssertionSuccess();
    auto tail = [](const std::string& text) {
        return text.substr(text.size() - std::min<std::size_t>(text.size(), 40));
    };
    return ::testing::AssertionFailure()
           << got.size() << " bytes ending in \"" << tail(got) << "\", not " << expected.size()
           << " ending in \"" << tail(expected) << "\"";
}

// The tag list cuts a value after 16384 characters; the scan and the preview show it whole,
// decoded or not, so that a search finds what lies beyond the cut.
TEST(Scan, ShowsLongValuesWhole) {
    struct Case {
        const char* name;
        std::string charset;
        std::string stored;
        std::string shown;
    };
    std::string latin1, utf8;
    for (int i = 0; i < 20000; ++i) {
        latin1 += "\xE9";
        utf8 += "é";
    }
    const Case cases[] = {
        {"decoded", "ISO_IR 100", latin1 + "end", utf8 + "end"},
        {"not decoded", "ISO_IR 144", std::string(20000, 'x') + "end",
         std::string(20000, 'x') + "end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("src/long.dcm", sampleFile({.patientId = c.stored, .charset = c.charset}));
        auto engine = New();
        const json scan = answerValue(engine->Scan({(dir / "src").string()}, true));
        ASSERT_EQ(scan["files"].size(), 1u);
        EXPECT_TRUE(sameLongText(scan["files"][0]["patientId"], c.shown));
        EXPECT_TRUE(sameLongText(scan["files"][0]["tags"]["00100020"], c.shown));
        const json found = answerValue(engine->CommonTags(scan["scanId"], "END"));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_TRUE(sameLongText(found[0]["sample"], c.shown));

        JobRequest request;
        request.ScanID = scan["scanId"];
        request.Sources = scan["sources"];
        request.Rules = {{.ID = "r", .TargetTag = "00100020", .Action = "set", .Value = "P"}};
        request.OutputDir = (dir / "out").string();
        request.PreserveStructure = true;
        request.ConflictStrategy = "error";
        const json preview = answerValue(engine->Preview(request));
        ASSERT_EQ(preview["changes"].size(), 1u);
        EXPECT_TRUE(sameLongText(preview["changes"][0]["before"], c.shown));
    }
}

TEST(EngineLock, EveryBatchMethodWaitsForTheLock) {
    TempDir dir;
    dir.write("src/a.dcm", sampleFile());
    auto engine = New();
    const auto scan = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(scan);
    const std::string scanId = answerValue(scan)["scanId"];
    const std::string src = (dir / "src").string();

    const std::vector<std::function<void()>> calls = {
        [&] { (void)engine->Scan({src}, true); },     [&] { (void)engine->CommonTags(scanId, ""); },
        [&] { engine->InvalidatePreview(); },         [&] { (void)engine->Preview(JobRequest{}); },
        [&] { (void)engine->Execute(JobRequest{}); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        std::unique_lock held(stateOf(*engine).mu);
        auto pending = std::async(std::launch::async, calls[i]);
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        held.unlock();
        EXPECT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
}

// A file listed small may be far larger by the time it is read: still being copied in, or
// swapped by someone else. Scan and preview hold it by the size of the file they opened: when
// that is more than the whole budget it runs alone. Files may rightly start beside it until it
// has learnt its size; from its first read to its end no other file is opened or read, and
// nothing is refused for it.
//
// However the machine schedules the workers, an engine that let other files run beside it must
// be caught doing so: other files wait to open until it has opened, and then until its reading
// has begun (each at most 2 s, so a sound engine, which holds its reading back until they are
// done, goes on), and its first read waits for one of them to open.
struct GrowthWatch {
    static inline std::mutex mu;
    static inline std::condition_variable changed;
    static inline std::function<void()> grow; // at the open that reads the file whole
    static inline ino_t big = 0;
    static inline bool opened = false;     // from its open on
    static inline bool reading = false;    // from its first read to its end
    static inline bool done = false;       // read to its end
    static inline int openedBeside = 0;    // other files opened while it was read
    static inline bool readBeside = false; // another file was read while it was read
    static inline int bigReads = 0;
};

TEST(ReadBudget, AFileGrownPastTheBudgetSinceItWasListedRunsAlone) {
    using Watch = GrowthWatch;
    constexpr unsigned kWorkers = 4;
    TempDir dir;
    for (int i = 0; i < 24; ++i)
        dir.write("src/f" + std::to_string(10 + i) + ".dcm",
                  sampleFile({.pixelSeed = static_cast<std::uint8_t>(i)}));
    const fs::path big = fs::canonical(dir / "src/f12.dcm");
    auto engine = New();
    stateOf(*engine).workers = kWorkers;
    auto& ops = fileSystemOps();
    ops.openat = [](int folder, const char* name, int flags, mode_t mode) {
        const std::string_view path(name);
        const bool ofBig = path.ends_with("/src/f12.dcm");
        const bool ofOther = !ofBig && path.find("/src/f") != std::string_view::npos;
        if (ofOther) {
            std::unique_lock lock(Watch::mu);
            Watch::changed.wait_for(lock, std::chrono::seconds(2), [] { return Watch::opened; });
            Watch::changed.wait_for(lock, std::chrono::seconds(2),
                                    [] { return Watch::reading || Watch::done; });
        }
        if (Watch::grow && ofBig)
            std::exchange(Watch::grow, nullptr)();
        const int fd = ::openat(folder, name, flags, mode);
        struct stat st {};
        if (fd >= 0 && (ofBig || ofOther) && ::fstat(fd, &st) == 0) {
            const std::lock_guard lock(Watch::mu);
            if (ofBig) {
                Watch::big = st.st_ino;
                Watch::opened = true;
            } else if (Watch::reading) {
                ++Watch::openedBeside;
            }
            Watch::changed.notify_all();
        }
        return fd;
    };
    ops.pread = [](int fd, void* buffer, std::size_t size, off_t offset) {
        struct stat st {};
        const bool examined = ::fstat(fd, &st) == 0;
        bool ofBig = false;
        {
            std::unique_lock lock(Watch::mu);
            ofBig = examined && st.st_ino == Watch::big;
            if (ofBig && !Watch::reading) {
                Watch::reading = true;
                Watch::changed.notify_all();
                Watch::changed.wait_for(lock, std::chrono::seconds(2),
                                        [] { return Watch::openedBeside > 0; });
            }
            if (ofBig)
                ++Watch::bigReads;
            else
                Watch::readBeside = Watch::readBeside || Watch::reading;
        }
        const ssize_t n = ::pread(fd, buffer, size, offset);
        if (ofBig && n <= 0) {
            const std::lock_guard lock(Watch::mu);
            Watch::reading = false;
            Watch::done = true;
            Watch::changed.notify_all();
        }
        return n;
    };
    const auto growTo = [&](std::uint64_t size) {
        return [&dir, &big, size] {
            dir.write("src/f12.dcm", sampleFile());
            fs::resize_file(big, size);
        };
    };
    const auto reset = [](std::function<void()> grow) {
        Watch::grow = std::move(grow);
        Watch::big = 0;
        Watch::opened = Watch::reading = Watch::done = Watch::readBeside = false;
        Watch::openedBeside = Watch::bigReads = 0;
    };
    const auto expectAlone = [] {
        EXPECT_FALSE(Watch::grow) << "the file grew";
        EXPECT_GT(Watch::bigReads, 0);
        EXPECT_EQ(Watch::openedBeside, 0);
        EXPECT_FALSE(Watch::readBeside);
    };

    // The scan holds what it reads: 300 MiB is more than the 256 MiB budget.
    reset(growTo(std::uint64_t{300} << 20));
    const auto scan = engine->Scan({(dir / "src").string()}, true);
    expectAlone();
    ASSERT_TRUE(scan) << scan.error().message;
    EXPECT_EQ(answerValue(scan)["total"], 24);

    // The preview holds the file and its output: 150 MiB twice.
    dir.write("src/f12.dcm", sampleFile());
    const auto rescanned = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(rescanned);
    JobRequest request{
        .ScanID = answerValue(rescanned)["scanId"],
        .Rules = std::vector<Rule>{Rule{
            .ID = "r1", .Enabled = true, .TargetTag = "00100010", .Action = "set", .Value = "Roe"}},
        .OutputDir = (dir / "out").string()};
    reset(growTo(std::uint64_t{150} << 20));
    const auto preview = engine->Preview(request);
    fileSystemOps() = realFileSystemOps();
    expectAlone();
    // What reading the grown file says, and nothing new.
    const ReadOutcome grown = readDocument(big);
    if (grown.error) {
        ASSERT_FALSE(preview);
        EXPECT_EQ(preview.error().message, grown.error->message);
    } else {
        EXPECT_TRUE(preview);
    }
}

} // namespace
} // namespace tagwright::dicomcore
