// The single-file editor over real files, through the real engine: copies of pydicom's test
// files in a temporary folder, opened and saved on background tasks as the application does.
#include "background.hpp"
#include "headless_frame.hpp"
#include "inspector_fakes.hpp"
#include "single_file_ui.hpp"
#include "support/temp_dir.hpp"
#include "ui_queue.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace tagwright {
namespace {

using testing::readFile;
using testing::TempDir;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A workspace with the real engine over two copied files, src/ct.dcm and src/sub/mr.dcm. Only the
// window, the save dialog and the import's scan are replaced, and the tests step the background
// work forward with settle.
class SingleFileOnDisk : public ::testing::Test {
protected:
    SingleFileOnDisk() {
        // The queue belongs to the test's thread, which drains it in settle.
        queue.bindToCurrentThread();
        w->win = &window;
        ct = copy("CT_small.dcm", "src/ct.dcm");
        mr = copy("MR_small.dcm", "src/sub/mr.dcm");
        // The save dialog answers at once with the chosen destination.
        w->chooseSingleDestination = [this](const std::string& path, auto answer) {
            // Keeps each path the editor proposes, so a test can also show that no dialog was
            // asked for.
            proposals.push_back(path);
            answer(destination, std::nullopt);
        };
        // The import's scan, done on the spot.
        w->inspectSources = [this](std::vector<std::string> paths, auto answer) {
            // Counts only the scans the workspace asks for; the first one below calls scanned
            // directly and leaves the count at 0.
            ++rescans;
            auto scan = scanned(paths);
            answer(std::move(scan.first), std::move(scan.second), std::nullopt);
        };
        auto first = scanned({(dir / "src").string()});
        w->scan = std::move(first.first);
        w->tags = std::move(first.second);
    }
    // Background work may still use the workspace, the queue and the folder, so it is joined
    // before any member goes away.
    ~SingleFileOnDisk() override { tasks.joinAll(); }

    fs::path copy(const std::string& name, const std::string& to) {
        const fs::path target = dir / to;
        fs::create_directories(target.parent_path());
        fs::copy_file(testing::pydicomFiles() / name, target);
        return target;
    }
    // Scans the paths and then asks for the tags under the new scan's ID. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    std::pair<std::optional<workspaceScan>, std::vector<workspaceTag>>
    scanned(const std::vector<std::string>& paths) {
        const auto answer = w->engine->Scan(paths, true);
        EXPECT_TRUE(answer) << answer.error().message;
        workspaceScan scan;
        EXPECT_TRUE(decodeModel(*answer, scan));
        std::vector<workspaceTag> tags;
        const auto rows = w->engine->CommonTags(scan.ScanID, "");
        EXPECT_TRUE(rows && decodeModel(*rows, tags));
        return {std::move(scan), std::move(tags)};
    }
    // Runs what the background tasks post, as the event loop does.
    void settle() {
        do
            tasks.joinAll();
        while (queue.drain() > 0);
    }
    // Every file under the folder with its bytes.
    std::map<std::string, Bytes> files() const {
        std::map<std::string, Bytes> all;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            if (entry.is_regular_file())
                all[fs::relative(entry.path(), dir.path()).string()] = readFile(entry.path());
        return all;
    }
    // Returns the path in the scan's own spelling, which is what the tests hand to the editor. A
    // file that is not listed fails the test and gives an empty path.
    std::string scanPath(const fs::path& file) const {
        for (const auto& f : w->scan->Files)
            if (fs::path(f.Path) == file)
                return f.Path;
        ADD_FAILURE() << file << " is not in the scan";
        return {};
    }
    // Opens the file through the real engine and stages PatientName and PatientID.
    void openAndStage(const fs::path& file) {
        beginSingleFileEdit(*w, scanPath(file));
        settle();
        singleFileEditState& e = w->singleEdit;
        ASSERT_TRUE(e.snapshot) << e.err;
        // PatientName comes last on purpose: it stays the selected field, and the test of refused
        // saves expects to find it selected.
        for (const auto& [tag, value] : std::vector<std::pair<std::string, std::string>>{
                 {"00100020", "P-2"}, {"00100010", "Roe^Richard"}}) {
            selectSingleFileField(*w, tag);
            ASSERT_EQ(e.selected, tag);
            e.value = value;
            ASSERT_TRUE(e.stageValue(*w->engine)) << e.err;
        }
        toSingleFileSaveChoice(*w);
        ASSERT_EQ(e.mode, SingleFileMode::SaveChoice);
    }

    TempDir dir;
    fs::path ct, mr;
    // What the replaced save dialog answers; a test has to set it before it saves to a new file.
    std::string destination;
    std::vector<std::string> proposals;
    int rescans = 0;
    platform::UiQueue queue;
    testing::FakeWindow window;
    std::unique_ptr<Workspace> w = NewWorkspace({&queue, &tasks, nullptr});
    // Declared last and so destroyed first, while the workspace and the queue are still there.
    platform::TaskGroup tasks;
};

// Gives the value of the first row with this path. A missing row gives nullopt, which equals no
// text, so the comparison fails instead of passing by accident.
std::optional<std::string> valueOf(const dicomcore::TagPreview& preview, const std::string& path) {
    for (const auto& row : preview.Rows)
        if (row.Path == path)
            return row.Value;
    return std::nullopt;
}

TEST_F(SingleFileOnDisk, ARealFileIsEditedAndSavedAsANewFileBesideIt) {
    const Bytes original = readFile(ct);
    beginSingleFileEdit(*w, scanPath(ct));
    settle();
    singleFileEditState& e = w->singleEdit;
    ASSERT_TRUE(e.snapshot) << e.err;
    const dicomcore::SingleFileEditField* name = nullptr;
    for (const auto& field : e.snapshot->Fields)
        if (field.Tag == "00100010")
            name = &field;
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->Value, "CompressedSamples^CT1");
    EXPECT_TRUE(name->Editable);

    // The engine's own sentence refuses what the file's character set cannot hold.
    selectSingleFileField(*w, "00100010");
    // Only typed, not staged: the step to the save choice has to judge the pending text itself and
    // stay in the edit mode when the engine refuses it.
    e.value = "王^小明";
    toSingleFileSaveChoice(*w);
    EXPECT_EQ(e.mode, SingleFileMode::Edit);
    EXPECT_EQ(e.err, "当前字符集不支持写入非 ASCII 值；中文修改需要 ISO_IR 192 UTF-8 文件");
    undoSingleFileField(*w);

    // Every page of the dialog draws a real file's list.
    testing::HeadlessFrame ui;
    const auto draw = [&] {
        installTheme(workspaceTheme());
        singleFileDialog(*w);
    };
    ui.frame(draw);
    ui.frame(draw);

    closeSingleFileEdit(*w);
    openAndStage(ct);
    // The proposal puts "-edited" before the extension, so ct.dcm becomes ct-edited.dcm in the
    // same folder.
    destination = proposedSingleFileDestination(w->singleEdit.path);
    EXPECT_EQ(fs::path(destination), dir / "src/ct-edited.dcm");
    // An empty preview is enough, as the test only checks that a successful save drops it.
    w->preview = workspacePreview{};
    saveSingleEdits(*w, false);
    EXPECT_EQ(proposals, std::vector<std::string>{scanPath(ct)});
    // The result reaches the editor only when settle drains the queue, so the saving state can be
    // checked and drawn here.
    EXPECT_TRUE(e.saving);
    ui.frame(draw);
    settle();

    EXPECT_EQ(e.mode, SingleFileMode::Saved) << e.err;
    EXPECT_TRUE(e.verified);
    EXPECT_EQ(e.err, "");
    ASSERT_TRUE(e.saved && e.saved->Preview);
    EXPECT_EQ(fs::path(e.saved->Path), dir / "src/ct-edited.dcm");
    // The source was not overwritten, so there is nothing to back up.
    EXPECT_EQ(e.saved->BackupPath, "");
    EXPECT_EQ(valueOf(*e.saved->Preview, "00100010"), "Roe^Richard");
    EXPECT_EQ(valueOf(*e.saved->Preview, "00100020"), "P-2");
    EXPECT_EQ(readFile(ct), original);
    // The new file may be read and written by its owner and by no one else.
    EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(w->preview);
    // A new file beside the source causes no new scan, so the list still has its two files
    // although the folder now holds three.
    EXPECT_EQ(rescans, 0);
    EXPECT_EQ(w->scan->Files.size(), 2u);
    for (const auto& [file, bytes] : files())
        EXPECT_EQ(file.find(".partial"), std::string::npos) << file;
    ui.frame(draw);
    ui.frame(draw);
    closeSingleFileEdit(*w);
    EXPECT_FALSE(e.active());
}

TEST_F(SingleFileOnDisk, ASaveOverTheSourceKeepsABackupAndSelectsTheFileAgain) {
    const Bytes original = readFile(mr);
    const std::string path = scanPath(mr);
    const std::string oldScan = w->scan->ScanID;
    // Nothing is selected beforehand, so a selection at the end can only come from the save.
    w->fileIndex = -1;
    openAndStage(mr);
    saveSingleEdits(*w, true);
    settle();

    const singleFileEditState& e = w->singleEdit;
    EXPECT_EQ(e.mode, SingleFileMode::Saved) << e.err;
    EXPECT_TRUE(e.verified);
    ASSERT_TRUE(e.saved);
    EXPECT_EQ(fs::path(e.saved->Path), mr);
    const fs::path backup = e.saved->BackupPath;
    // The backup folder lies beside the saved file, here in src/sub and not at the top of the
    // scanned folder.
    EXPECT_EQ(backup.parent_path(), dir / "src/sub/.tagwright-backups");
    EXPECT_EQ(readFile(backup), original);
    EXPECT_NE(readFile(mr), original);
    // Saving over the source asks for no destination.
    EXPECT_TRUE(proposals.empty());

    // Scanned again: the backup is not listed, and the saved file is selected.
    EXPECT_EQ(rescans, 1);
    EXPECT_EQ(w->busy, "");
    ASSERT_TRUE(w->scan);
    EXPECT_NE(w->scan->ScanID, oldScan);
    ASSERT_EQ(w->scan->Files.size(), 2u);
    // Stops on a negative index, which the cast below would turn into a huge position.
    ASSERT_GE(w->fileIndex, 0);
    EXPECT_EQ(w->scan->Files[static_cast<std::size_t>(w->fileIndex)].Path, path);
    EXPECT_FALSE(w->tags.empty());
}

TEST_F(SingleFileOnDisk, ARefusedSaveLeavesEveryFileAsItWasAndTheEditsInTheEditor) {
    struct Case {
        const char* name;
        bool overwrite;
        // Runs after the edits are staged and before the files are recorded. The editor thus still
        // holds the state from opening, and the test's own change is not counted as one made by
        // the save.
        std::function<void()> before;
        const char* err;
    };
    const Case cases[] = {
        {"save as over another file", false, [this] { destination = mr.string(); },
         "另存为目标已经存在或不可访问，请选择新的文件名"},
        {"save as onto the file itself", false, [this] { destination = ct.string(); },
         "另存为不能覆盖当前文件，请选择新的文件名或明确选择直接保存"},
        {"save as into a missing folder", false,
         [this] { destination = (dir / "missing/ct.dcm").string(); }, "保存目录不存在或不可访问"},
        {"the file changed since it was opened", true,
         [this] {
             Bytes bytes = readFile(ct);
             bytes[0] ^= 0xFF; // in the preamble: still a valid file
             dir.write("src/ct.dcm", bytes);
         },
         "文件已被修改，请重新打开 Tag 预览后再编辑；未保存任何更改"},
        {"the backup folder is a file", true,
         [this] { dir.write("src/.tagwright-backups", {'x'}); },
         "原件备份目录不可用或为符号链接，未覆盖文件"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the edits and the error left by the previous case.
        w->singleEdit = {};
        openAndStage(ct);
        c.before();
        const auto before = files();
        w->preview = workspacePreview{};
        saveSingleEdits(*w, c.overwrite);
        settle();

        const singleFileEditState& e = w->singleEdit;
        EXPECT_EQ(e.mode, SingleFileMode::Edit);
        EXPECT_EQ(e.err, c.err);
        EXPECT_FALSE(e.saving);
        // Both staged values must survive the refusal, so the user can choose another way to save
        // without typing them again.
        EXPECT_EQ(e.values, (std::map<std::string, std::string>{{"00100010", "Roe^Richard"},
                                                                {"00100020", "P-2"}}));
        EXPECT_EQ(e.selected, "00100010");
        EXPECT_EQ(e.value, "Roe^Richard");
        EXPECT_TRUE(files() == before) << "a file changed, appeared or went";
        EXPECT_TRUE(w->preview) << "nothing was saved: the batch preview stays";
        EXPECT_EQ(rescans, 0);
        // The original comes back for the next case.
        fs::remove(dir / "src/.tagwright-backups");
        fs::copy_file(testing::pydicomFiles() / "CT_small.dcm", ct,
                      fs::copy_options::overwrite_existing);
    }
}

} // namespace
} // namespace tagwright
