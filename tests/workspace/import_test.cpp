// The import of sources: each form an entry may take, the guards and resets of `importPaths`, the
// scan through the engine, and the open dialog that starts it.
#include "core/demo.hpp"
#include "core/import_sources.hpp"
#include "dialog_jobs.hpp"
#include "engine_test_seam.hpp"
#include "support/as_nobody.hpp"
#include "support/dicom_bytes.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tagwright {
namespace {

using dicomcore::testing::holdsApproval;
using dicomcore::testing::plantApproval;

using dicomcore::Error;
using testing::DialogJobTest;
using testing::sampleFile;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Gives an empty string when getcwd fails, for instance because the path does not fit the buffer.
std::string currentFolder() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

// Runs the test in `folder` and returns to where it was.
class InFolder {
public:
    // The old folder is stored in the initialiser list, before chdir changes it. The current
    // folder belongs to the whole process, so threads running meanwhile see the change too.
    explicit InFolder(const fs::path& folder) : m_old(currentFolder()) {
        EXPECT_EQ(::chdir(folder.c_str()), 0);
    }
    ~InFolder() { EXPECT_EQ(::chdir(m_old.c_str()), 0); }
    // A copy would change the folder back a second time, at whatever moment it was destroyed.
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::string m_old;
};

// One row for expectNormalised. An empty error means that text must be accepted and become path;
// otherwise path is ignored.
struct PathCase {
    const char* name;
    std::string text;
    std::string path;  // the answer, when there is no error
    std::string error; // the refusal
};

void expectNormalised(const PathCase& c) {
    SCOPED_TRACE(c.name);
    const auto got = normalizeSourcePath(c.text);
    if (!c.error.empty()) {
        // On an unexpected success the path that came out is printed, and in the other branch the
        // unexpected refusal, so a failing row explains itself.
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().message, c.error);
    } else {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.path);
    }
}

// Checks the text rules alone; the entries need not exist, except where a test below is about
// quotes.
TEST(NormalizeSourcePath, LocalPathsHomeFormsAndAddresses) {
    TempDir home;
    fs::create_directories(home / "Scans");
    // HOME points to a temporary folder for the length of the test, so the home forms do not
    // depend on who runs it.
    ScopedEnv homeVariable("HOME", home.path().string());
    const std::string cwd = currentFolder();
    const std::string h = home.path().string();
    const std::string notLocal = "请使用本机文件地址";
    const std::string notAbsolute = "文件地址必须包含绝对路径";
    const PathCase cases[] = {
        {"empty", "", "", "文件路径为空或含无效字符"},
        {"a NUL character", std::string("/data\0x", 7), "", "文件路径为空或含无效字符"},
        {"absolute, cleaned", "/data//study/./CT/../MR/", "/data/study/MR", ""},
        {"relative: against the current folder", "study/CT", cwd + "/study/CT", ""},
        {"a path that does not exist passes", "/no/such/folder", "/no/such/folder", ""},
        {"home", "~", h, ""},
        {"in the home folder", "~/Scans/", h + "/Scans", ""},
        {"in the home folder, cleaned", "~//Scans/./CT/..", h + "/Scans", ""},
        {"another user's home form stays a name", "~user/x", cwd + "/~user/x", ""},
        {"a backslash is part of a name here", "~\\Scans", cwd + "/~\\Scans", ""},
        {"file address without host", "file:///data/study", "/data/study", ""},
        {"file address, localhost, any case", "FILE://LocalHost/data/study", "/data/study", ""},
        {"file address without authority", "file:/data/study", "/data/study", ""},
        {"file address, escaped blank and characters", "file:///data/CT%20Chest/%E8%83%B8%E9%83%A8",
         "/data/CT Chest/胸部", ""},
        {"file address, cleaned", "file://localhost/data/../x//y/", "/x/y", ""},
        {"file address of the root", "file:///", "/", ""},
        {"another host", "file://server/share/study", "", notLocal},
        {"user information", "file://me@localhost/data", "", notLocal},
        {"a port", "file://localhost:8080/data", "", notLocal},
        {"an opaque part", "file:data/study", "", notLocal},
        {"a drive after the scheme", "file:C:/Data", "", notLocal},
        {"a query", "file:///data?x=1", "", notLocal},
        {"an empty query", "file:///data?", "", notLocal},
        {"a fragment", "file:///data#top", "", notLocal},
        {"a bad escape", "file:///data/%zz", "", notLocal},
        {"a cut escape", "file:///data/%2", "", notLocal},
        {"a lone percent sign", "file:///data/%", "", notLocal},
        {"an escaped NUL", "file:///data/%00x", "", notLocal},
        {"a control character", "file:///data/\tx", "", notLocal},
        {"no path", "file://", "", notAbsolute},
        {"no path after localhost", "file://localhost", "", notAbsolute},
        {"only the scheme", "file:", "", notAbsolute},
        {"another scheme", "http://example.org/a.dcm", "", "仅支持本机 DICOM 文件或文件夹"},
        {"a network share address", "smb://server/share", "", "仅支持本机 DICOM 文件或文件夹"},
        {"\"://\" anywhere", "/data/a://b", "", "仅支持本机 DICOM 文件或文件夹"},
    };
    for (const PathCase& c : cases)
        expectNormalised(c);
    EXPECT_EQ(*expandSourceHome("~/Scans"), h + "/Scans");
    // The tilde counts as home just at the start of the text.
    EXPECT_EQ(*expandSourceHome("/data/~"), "/data/~");
}

TEST(NormalizeSourcePath, QuotesGoOnlyWhenTheQuotedTextNamesNothing) {
    TempDir work;
    TempDir home;
    fs::create_directories(home / "Scans");
    ScopedEnv homeVariable("HOME", home.path().string());
    // The quote marks are part of two of these folder names. "both" exists with and without its
    // quotes, "only" just without, and "dq" just with.
    for (const char* name : {"'both'", "both", "only", "\"dq\""})
        fs::create_directories(work / name);
    // Relative entries are looked up from the current folder. Declared after work, this object
    // goes back to the old folder before work is removed.
    InFolder inside(work.path());
    const std::string w = work.path().string();
    // The text as given is tried first, so 'both' keeps its quotes. 'only' names nothing until the
    // quotes are taken off, and 'none' names nothing either way and stays as typed. A quoted home
    // form has its tilde expanded once the quotes are gone.
    const PathCase cases[] = {
        {"the quoted text exists as a name: kept", "'both'", w + "/'both'", ""},
        {"only the unquoted text exists", "'only'", w + "/only", ""},
        {"double quotes", "\"only\"", w + "/only", ""},
        {"double quotes that are part of the name", "\"dq\"", w + "/\"dq\"", ""},
        {"neither exists: as given, for the scan to report", "'none'", w + "/'none'", ""},
        {"quotes that do not match", "'only\"", w + "/'only\"", ""},
        {"a quoted home form", "\"~/Scans\"", home.path().string() + "/Scans", ""},
        {"an absolute quoted path", "'" + w + "/only'", w + "/only", ""},
    };
    for (const PathCase& c : cases)
        expectNormalised(c);
}

TEST(ReadSourcePaths, RepeatsAreScannedOnceAndABadEntryIsNamedByItsPosition) {
    TempDir dir;
    dir.write("study/a.dcm", sampleFile());
    auto engine = dicomcore::New();
    const std::string study = (dir / "study").string();

    // Four entries, three spellings: plain, as a file address and with a trailing slash. They
    // become equal only after normalising, so the scan sees one source and counts its one file
    // once.
    const auto read = readSourcePaths(*engine, {study, "file://" + study, study + "/", study});
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->scan.Sources, std::vector<std::string>{study});
    EXPECT_EQ(read->scan.Total, 1);
    EXPECT_FALSE(read->tags.empty());
    EXPECT_NE(tagIdentity(read->tags.front().Tag), "");

    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string error;
    };
    dir.write("empty/notes.txt", {'x'});
    // Positions count from 1 and are given for entries that cannot be normalised. A well-formed
    // path that turns out to be missing or without candidates gets the scan's own message, with no
    // position.
    const Case cases[] = {
        {"the second entry", {study, "file://server/x"}, "第 2 个输入路径无效：请使用本机文件地址"},
        {"the first entry", {"", study}, "第 1 个输入路径无效：文件路径为空或含无效字符"},
        {"a path that does not exist", {(dir / "gone").string()}, "输入路径不可访问"},
        {"no candidate file", {(dir / "empty").string()}, "未找到 DICOM 文件"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failed = readSourcePaths(*engine, c.paths);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, c.error);
    }
}

// importPaths with a scan of sources that holds each call until the test answers it.
class ImportPaths : public ::testing::Test {
protected:
    using Answer =
        std::function<void(std::optional<workspaceScan>, std::vector<workspaceTag>, Failure)>;

    // Gives the workspace a trace of an earlier session in the fields an import is meant to reset,
    // so that a forgotten reset shows up as an old value. The rules and the output folder are
    // filled in to prove the opposite, that they survive.
    ImportPaths() {
        // Stands in for the background scan. Nothing is answered by itself, so a test can look at
        // the workspace while the scan is still running.
        w->inspectSources = [this](std::vector<std::string> paths, Answer answer) {
            calls.push_back(std::move(paths));
            answers.push_back(std::move(answer));
        };
        w->scan = workspaceScan{.ScanID = "old", .Sources = {"/old"}, .Valid = 1};
        w->tags = {{.Tag = "00100010"}};
        w->rules = {dicomcore::Rule{.ID = "r1", .TargetTag = "00100010", .Action = "clear"}};
        w->output = "/out";
        w->preview = workspacePreview{.ChangeCount = 1};
        w->result = workspaceResult{};
        // Leaves an approval in the engine, which has to be withdrawn together with the preview
        // when new sources are imported.
        plantApproval(*w->engine);
        w->err = "旧消息";
        w->query = "ct";
        w->tagQuery = "0010";
        w->fileIndex = 3;
        showPage(*w, Page::ChangePreview);
        w->sourceTags.key = "k";
        w->fullTag.open = false;
        w->singleViewer = true;
        w->singleViewerPath = "/old/a.dcm";
    }

    // Made without a queue or task group; the replaced inspectSources needs neither.
    std::unique_ptr<Workspace> w = NewWorkspace({});
    std::vector<std::vector<std::string>> calls;
    std::vector<Answer> answers;
};

TEST_F(ImportPaths, RefusedUnlessTheWorkspaceIsFree) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> change;
    };
    // One blocking condition a row. A new dialog or mode that must keep imports out belongs here,
    // and in the clean-up at the end of the loop.
    const Case cases[] = {
        {"a job runs", [](Workspace& ws) { ws.busy = "正在验证并预览修改"; }},
        {"rule editor", [](Workspace& ws) { ws.ruleOpen = true; }},
        {"release notes", [](Workspace& ws) { ws.releaseNotesOpen = true; }},
        {"full-value dialog", [](Workspace& ws) { ws.fullTag.open = true; }},
        {"large image", [](Workspace& ws) { ws.singleImageOpen = true; }},
        {"single-file editor", [](Workspace& ws) { ws.singleEdit.mode = SingleFileMode::Edit; }},
        {"no scan of sources", [](Workspace& ws) { ws.inspectSources = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied before the change, because the last row empties the function and the fixture's
        // version has to be put back.
        auto scanOfSources = w->inspectSources;
        c.change(*w);
        w->pendingSingleViewer = true;
        importPaths(*w, {"/data/study"});
        EXPECT_TRUE(calls.empty());
        // A refusal comes before anything is touched, so the request is still there for a later
        // import.
        EXPECT_TRUE(w->pendingSingleViewer) << "the viewer request stays pending";
        EXPECT_EQ(w->scan->ScanID, "old");
        EXPECT_TRUE(w->preview);
        EXPECT_EQ(w->err, "旧消息");
        // One workspace serves the whole table, so the blocking states are cleared here; a
        // leftover would make the next row pass for the wrong reason.
        w->busy.clear();
        w->ruleOpen = w->releaseNotesOpen = w->fullTag.open = w->singleImageOpen = false;
        w->singleEdit.mode = SingleFileMode::Closed;
        w->inspectSources = scanOfSources;
    }
}

// Here the workspace is free, so the import gets past its guards and uses up the viewer request
// before it finds that no path is left. It must stop there, ahead of the resets, or an empty drop
// would end demonstration mode.
TEST_F(ImportPaths, ADropOfEmptyPathsChangesNothingButSpendsTheViewerRequest) {
    LoadDemo(*w);
    w->pendingSingleViewer = true;
    importPaths(*w, {"", ""});
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(w->pendingSingleViewer);
    EXPECT_TRUE(w->demo);
    EXPECT_EQ(w->busy, "");
}

TEST_F(ImportPaths, AnImportResetsWhatTheLastScanMadeAndKeepsTheRules) {
    // The numbers are noted first because the test cares that they grow, not what they are.
    const auto sourceRequest = w->sourceTags.request;
    const auto outputRequest = w->outputTags.request;
    importPaths(*w, {"/a", "", "/b", "/a", "file:///a"});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/a", "/b", "file:///a"}))
        << "empty and exactly repeated entries dropped, in order";
    EXPECT_EQ(w->busy, "正在扫描 DICOM 文件");
    EXPECT_EQ(w->err, "");
    EXPECT_FALSE(w->scan) << "the welcome page shows while the scan runs";
    EXPECT_TRUE(w->tags.empty());
    EXPECT_FALSE(w->preview);
    EXPECT_FALSE(w->result);
    // The old approval must be gone as soon as the import starts, not when its scan succeeds.
    EXPECT_FALSE(holdsApproval(*w->engine));
    EXPECT_GT(w->outputTags.request, outputRequest);
    EXPECT_GT(w->sourceTags.request, sourceRequest);
    EXPECT_EQ(w->sourceTags.key, "");
    // With no scan there is no file to select; -1 stands for that until the answer sets the index
    // to 0.
    EXPECT_EQ(w->fileIndex, -1);
    EXPECT_EQ(w->query, "");
    EXPECT_EQ(w->tagQuery, "");
    EXPECT_FALSE(w->singleViewer) << "the viewer is left";
    EXPECT_EQ(w->singleViewerPath, "");
    EXPECT_EQ(w->page, Page::Files);
    // The output folder and the rules are the user's own settings and do not depend on the
    // sources, so they are kept.
    EXPECT_EQ(w->output, "/out");
    EXPECT_EQ(w->rules.size(), 1u);

    // The busy label set by the first import is what refuses the second, so two scans cannot
    // overlap.
    importPaths(*w, {"/c"}); // refused while the scan runs
    EXPECT_EQ(calls.size(), 1u);

    // Moves to another page while the scan runs, so the return to Files has to come from the
    // answer.
    showPage(*w, Page::Rules);
    answers[0](workspaceScan{.ScanID = "new", .Files = {{.Path = "/a/1.dcm"}}},
               {{.Tag = "00080060"}}, std::nullopt);
    EXPECT_EQ(w->busy, "");
    ASSERT_TRUE(w->scan);
    EXPECT_EQ(w->scan->ScanID, "new");
    EXPECT_EQ(w->tags.size(), 1u);
    EXPECT_EQ(w->page, Page::Files);
    EXPECT_EQ(w->fileIndex, 0);
    EXPECT_FALSE(w->singleViewer);
}

// Failure clears the busy label and the viewer but brings nothing back: the old scan was given up
// when the import began. The message wraps the engine's reason in a fixed opening and a hint.
TEST_F(ImportPaths, AFailedImportLeavesNoScanAndSaysWhy) {
    w->pendingSingleViewer = true; // a file opened with the application
    importPaths(*w, {"/gone.dcm"});
    EXPECT_TRUE(w->singleViewer) << "the viewer state stays while the scan runs";
    answers[0](std::nullopt, {}, Error{"输入路径不可访问"});
    EXPECT_EQ(w->busy, "");
    EXPECT_EQ(w->err, "无法导入：输入路径不可访问。请拖入可读取的 DICOM 文件或文件夹。");
    EXPECT_FALSE(w->singleViewer);
    EXPECT_FALSE(w->scan);
    EXPECT_EQ(w->rules.size(), 1u);

    // A file that waits in the queue follows the answer, failed or not.
    w->associatedReady = true;
    importPaths(*w, {"/gone-too.dcm"});
    // Queued after the import has started, so the file finds the workspace busy and has to wait
    // for the answer.
    w->associatedFiles = {"/next.dcm"};
    answers[1](std::nullopt, {}, Error{"输入路径不可访问"});
    // The third call is started from within the failed answer, without a further importPaths by
    // the test.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], std::vector<std::string>{"/next.dcm"});
    // The label belongs to the import that has just begun; the failed one cleared its own before
    // that.
    EXPECT_EQ(w->busy, "正在扫描 DICOM 文件");

    // A successful scan of an associated file ends in the single viewer on that file, not in the
    // file list.
    answers[2](workspaceScan{.Files = {{.Path = "/next.dcm"}}}, {}, std::nullopt);
    EXPECT_TRUE(w->singleViewer);
    EXPECT_FALSE(w->singleViewerAllTags);
    EXPECT_EQ(w->singleViewerPath, "/next.dcm");
}

// Files and folders the scan could not read are left out of the scan, which is imported with the
// files it read; the strip says what was left out in the engine's own sentences, each once.
TEST_F(ImportPaths, TheScansWarningsAreSaidInTheStripAndTheFilesReadImported) {
    struct Case {
        const char* name;
        std::vector<std::string> warnings;
        std::string err;
    };
    // The full stop is added where a warning lacks one and never doubled. In the third row four
    // warnings shrink to two sentences, in the order they first appear.
    const Case cases[] = {
        {"everything read", {}, ""},
        {"a file", {"部分文件无法读取"}, "部分文件无法读取。"},
        {"each once, in the order first met",
         {"部分目录无法读取", "部分文件无法读取", "部分目录无法读取", "部分文件无法读取"},
         "部分目录无法读取。部分文件无法读取。"},
        {"a sentence already ended",
         {"部分文件无法读取。", "部分目录无法读取"},
         "部分文件无法读取。部分目录无法读取。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied in each pass so that index 0 is this pass's answer.
        answers.clear();
        importPaths(*w, {"/data/study"});
        ASSERT_EQ(answers.size(), 1u);
        // The previous row may have left a warning here, so this also shows that an old text does
        // not survive into the next import.
        EXPECT_EQ(w->err, "") << "emptied as the import starts";
        answers[0](
            workspaceScan{.ScanID = c.name,
                          .Total = 2,
                          .Valid = 2,
                          .WarningCount = static_cast<std::int64_t>(c.warnings.size()),
                          .Files = {{.Path = "/data/study/a.dcm"}, {.Path = "/data/study/b.dcm"}},
                          .Warnings = c.warnings},
            {{.Tag = "00100010"}}, std::nullopt);
        EXPECT_EQ(w->err, c.err);
        ASSERT_TRUE(w->scan);
        EXPECT_EQ(w->scan->ScanID, c.name);
        EXPECT_EQ(w->scan->Files.size(), 2u);
        EXPECT_EQ(w->tags.size(), 1u);
        EXPECT_EQ(w->page, Page::Files);
        EXPECT_EQ(w->fileIndex, 0);
    }
}

// Demonstration mode puts the user's output folder aside in outputBeforeDemo; an import has to put
// it back and empty the store.
TEST_F(ImportPaths, AnImportEndsDemonstrationModeAndRestoresTheOutputFolder) {
    LoadDemo(*w);
    // Makes sure the folder really was put aside, as the checks after the import would prove
    // nothing otherwise.
    ASSERT_EQ(w->outputBeforeDemo, "/out");
    importPaths(*w, {"/data/study"});
    EXPECT_FALSE(w->demo);
    EXPECT_EQ(w->output, "/out");
    EXPECT_EQ(w->outputBeforeDemo, "");
    // The mode ended when the import began, so a failure does not return to the demonstration
    // data.
    answers[0](std::nullopt, {}, Error{"未找到 DICOM 文件"});
    EXPECT_FALSE(w->demo) << "even when the scan then fails";
    EXPECT_EQ(w->err, "无法导入：未找到 DICOM 文件。请拖入可读取的 DICOM 文件或文件夹。");
}

// The whole road through the engine, on background tasks.
class ImportThroughTheEngine : public DialogJobTest {};

// SetWindow is left out on purpose. There is no settle before the checks, so the answer has to
// come within importPaths itself.
TEST_F(ImportThroughTheEngine, WithoutAWindowTheImportSaysSoAtOnce) {
    importPaths(*w, {(dir / "x").string()});
    EXPECT_EQ(w->busy, "") << "answered at once, on this thread";
    EXPECT_EQ(w->err, "无法导入：导入窗口尚未就绪。请拖入可读取的 DICOM 文件或文件夹。");
}

TEST_F(ImportThroughTheEngine, ScansAFolderOrSaysWhyNot) {
    SetWindow(*w, &window);
    dir.write("study/a.dcm", sampleFile());
    dir.write("study/sub/b.dcm", sampleFile({.instanceUid = "1.2.3.9"}));
    dir.write("broken/x.dcm", {'n', 'o', 't'});
    dir.write("nothing/notes.txt", {'x'});

    // A file address with a host takes the path through normalising, scanning and the answer in
    // one go.
    importPaths(*w, {"file://localhost" + (dir / "study").string()});
    settle();
    ASSERT_TRUE(w->scan) << w->err;
    EXPECT_EQ(w->scan->Valid, 2);
    EXPECT_FALSE(w->tags.empty());
    EXPECT_EQ(w->fileIndex, 0);

    struct Case {
        const char* name;
        std::string path;
        std::string err;
    };
    const Case cases[] = {
        {"a path that does not exist", (dir / "gone").string(),
         "无法导入：输入路径不可访问。请拖入可读取的 DICOM 文件或文件夹。"},
        {"no candidate file", (dir / "nothing").string(),
         "无法导入：未找到 DICOM 文件。请拖入可读取的 DICOM 文件或文件夹。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row starts with the scan made above still in place, so the missing scan
        // afterwards shows that a failed import does not fall back to it.
        importPaths(*w, {c.path});
        settle();
        EXPECT_FALSE(w->scan);
        EXPECT_EQ(w->err, c.err);
    }

    // Only unreadable candidates: a scan all the same, with nothing to preview.
    w->rules = {dicomcore::Rule{.ID = "r", .TargetTag = "00100010", .Action = "clear"}};
    // A rule and an output folder are set, so canPreview cannot be false merely for want of them.
    w->output = (dir / "out").string();
    importPaths(*w, {(dir / "broken").string()});
    settle();
    ASSERT_TRUE(w->scan) << w->err;
    // The broken file counts in Total as a candidate but not in Valid. That is still a scan and
    // not an error, unlike a folder without candidates.
    EXPECT_EQ(w->scan->Valid, 0);
    EXPECT_EQ(w->scan->Total, 1);
    EXPECT_FALSE(canPreview(*w));
}

// A folder with a file and a subfolder that its user may not read: the scan, run as a user
// without root's right to read everything, passes over both and the import keeps the files it
// read; the strip says what was left out.
TEST_F(ImportThroughTheEngine, FilesAndFoldersThatCannotBeReadAreSaidInTheStrip) {
    // Root may read files whatever their permissions are, and only root can switch to another user
    // and back, so other users skip the test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user for the permission checks";
    SetWindow(*w, &window);
    dir.write("study/a.dcm", sampleFile());
    dir.write("study/b.dcm", sampleFile({.instanceUid = "1.2.3.8"}));
    dir.write("study/sub/c.dcm", sampleFile({.instanceUid = "1.2.3.9"}));
    dir.write("study/locked/d.dcm", sampleFile({.instanceUid = "1.2.3.10"}));
    dir.write("study/secret.dcm", sampleFile({.instanceUid = "1.2.3.11"}));
    // The permissions are taken away after the files are written, and they shut out the
    // unprivileged user both from a whole folder and from a single file.
    fs::permissions(dir / "study/locked", fs::perms::none);
    fs::permissions(dir / "study/secret.dcm", fs::perms::none);

    {
        testing::AsNobody nobody;
        // Without the switch the scan would read all five files, and the failure would look like
        // one of the import.
        ASSERT_TRUE(testing::AsNobody::inEffect());
        importPaths(*w, {(dir / "study").string()});
        // Must stay inside this block: the scan runs on a background task and has to finish before
        // the switch back to root.
        settle();
    }
    ASSERT_TRUE(w->scan) << w->err;
    // Five files were written. One lies in the locked folder and one is itself unreadable, which
    // leaves three, all of them valid.
    EXPECT_EQ(w->scan->Total, 3);
    EXPECT_EQ(w->scan->Valid, 3);
    std::vector<std::string> names;
    for (const auto& file : w->scan->Files)
        names.push_back(file.RelativePath);
    EXPECT_EQ(names, (std::vector<std::string>{"a.dcm", "b.dcm", "sub/c.dcm"}));
    EXPECT_EQ(w->err, "部分目录无法读取。部分文件无法读取。");

    // Read as root, everything is there and nothing is said.
    importPaths(*w, {(dir / "study").string()});
    // Checked before settle, so the old warnings are shown to go when the import starts; the check
    // at the end shows that no new ones came.
    EXPECT_EQ(w->err, "");
    settle();
    ASSERT_TRUE(w->scan) << w->err;
    EXPECT_EQ(w->scan->Total, 5);
    EXPECT_EQ(w->err, "");
}

TEST_F(ImportThroughTheEngine, TheOpenDialogImportsTheChosenFolders) {
    SetWindow(*w, &window);
    dir.write("study/a.dcm", sampleFile());
    dir.write("other/b.dcm", sampleFile({.instanceUid = "1.2.3.9"}));
    // Demonstration mode is on so that cancelling has something it could wrongly end.
    LoadDemo(*w);

    // Cancelled: nothing changes, demonstration mode included.
    importSources(*w, true);
    // The label is set as soon as the dialog is asked for, which keeps other imports out while it
    // is open.
    EXPECT_EQ(w->busy, "选择要导入的文件");
    waitForDialog();
    const auto shown = dialogs.shown();
    EXPECT_EQ(shown->title, "选择 DICOM 文件夹");
    EXPECT_EQ(shown->button, "导入");
    EXPECT_EQ(shown->message, "文件仅在本机读取；批量修改写入独立目录。");
    EXPECT_TRUE(shown->folders);
    EXPECT_TRUE(shown->multiple);
    EXPECT_FALSE(shown->createFolders);
    press("取消");
    settle();
    EXPECT_TRUE(w->demo);
    EXPECT_EQ(w->err, "");

    // The flag chooses between folders and files, and the title changes with it.
    importSources(*w, false);
    waitForDialog();
    EXPECT_EQ(dialogs.shown()->title, "选择 DICOM 文件");
    EXPECT_FALSE(dialogs.shown()->folders);
    press("取消");
    settle();

    importSources(*w, true);
    waitForDialog();
    // Takes the dialog to the temporary folder, where the two folders written above are the rows
    // to choose from.
    typeAndEnter("##path", dir.path().string());
    // Ctrl adds a row to the selection; without it the second press would replace the first.
    ImGui::GetIO().KeyCtrl = true;
    for (int row : {0, 1}) { // other/, study/
        ImGuiWindow* list = testing::HeadlessFrame::window("entries");
        // Rebuilds the row's ImGui ID by hand: the window's ID is the seed for the row number, and
        // that hash is the seed for the label, as with PushID(row) followed by "###entry". A
        // change to how the dialog nests its IDs breaks this lookup.
        ui.press(ImHashStr("###entry", 0, ImHashData(&row, sizeof row, list->ID)),
                 [this] { dialogs.draw(); });
    }
    // Let go before the button is pressed, so the press is an ordinary one.
    ImGui::GetIO().KeyCtrl = false;
    press("导入");
    settle();
    ASSERT_TRUE(w->scan) << w->err;
    // Demonstration mode survived two cancelled dialogs and ends here, with a real import.
    EXPECT_FALSE(w->demo);
    EXPECT_EQ(w->scan->Sources,
              (std::vector<std::string>{(dir / "other").string(), (dir / "study").string()}))
        << "the chosen folders, in the dialog's order";

    // Refused while the workspace is not free: no dialog, no busy label.
    w->ruleOpen = true;
    importSources(*w, true);
    // An empty label shows that the refusal came before the dialog was requested; otherwise the
    // label would say that files are being chosen.
    EXPECT_EQ(w->busy, "");
}

TEST_F(ImportThroughTheEngine, ADialogThatFailsShowsItsOwnText) {
    SetWindow(*w, &window);
    importSources(*w, true);
    waitForDialog();
    // Ends the open dialog without a choice, which counts as a failure and not as a cancel: the
    // cancelled dialogs above left no message.
    dialogs.closeAll();
    settle();
    // The dialog's sentence stands alone, without the opening and hint that a failed scan gets,
    // since no import was started.
    EXPECT_EQ(w->err, "窗口已关闭，文件窗口无法给出选择");
    EXPECT_FALSE(w->scan);
}

} // namespace
} // namespace tagwright
