// The remembered output folder: the preferences file's reading, its replacement that never leaves
// a part behind, the restore at start and the output-folder job.
#include "core/demo.hpp"
#include "core/import_sources.hpp"
#include "core/output_preferences.hpp"
#include "dialog_jobs.hpp"
#include "engine_test_seam.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tagwright {
namespace {

using dicomcore::testing::holdsApproval;
using dicomcore::testing::plantApproval;

using testing::DialogJobTest;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// The reader's two messages part here: this one is for content that is empty, cut short, not
// UTF-8, or JSON that is no object or null, or whose member has the wrong type. The next is for
// content that parses but names a relative, overlong or NUL-holding folder, or that has something
// after the object.
constexpr const char* kUnreadable = "输出目录设置无法读取，请重新选择";
constexpr const char* kInvalid = "输出目录设置无效，请重新选择";

// Turns the raw bytes into a string so that whole files can be compared, line breaks included.
std::string textOf(const fs::path& p) {
    const auto bytes = readFile(p);
    return {bytes.begin(), bytes.end()};
}

// The mask drops the file type bits, so the result compares directly with values such as 0600. A
// failed stat is reported but does not stop the test; the zeroed struct then gives mode 0.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The temporary files left in `folder`.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    // A search from the end that may start no later than position 0 finds the prefix only at the
    // very beginning of the name, so this is a "starts with" test.
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(".preferences-", 0) == 0)
            names.push_back(e.path().filename().string());
    return names;
}

TEST(OutputPreferences, ThePathIsInTheUserConfigurationDirectory) {
    {
        // The trailing slash must not be doubled in the joined path.
        ScopedEnv config("XDG_CONFIG_HOME", "/cfg/");
        EXPECT_EQ(*outputPreferencesPath(), "/cfg/tag-wright/preferences.json");
    }
    ScopedEnv home("HOME", "/home/radiology");
    // No value, an empty value and a relative one all count as not set, so the path falls back to
    // .config under HOME.
    for (const std::optional<std::string>& ignored :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/cfg")}) {
        ScopedEnv config("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(*outputPreferencesPath(), "/home/radiology/.config/tag-wright/preferences.json");
    }
}

TEST(OutputPreferences, WrittenAsIndentedJsonPrivatelyAndReadBack) {
    TempDir dir;
    const fs::path file = dir / "cfg/deeper/tag-wright/preferences.json";
    // Each troublesome kind of character is in this name: quotes, a backslash, Chinese text, the
    // characters <, > and &, and the line separator U+2028. The escape takes exactly four hex
    // digits, so the final d is a plain letter.
    const std::string folder = "/data/CT \"胸部\" <a>&b\\c\u2028d";
    ASSERT_TRUE(writeOutputPreferences(file.string(), folder));
    EXPECT_EQ(textOf(file),
              "{\n  \"outputDirectory\": \"/data/CT \\\"胸部\\\" \\u003ca\\u003e\\u0026b"
              "\\\\c\\u2028d\"\n}");
    // The file is private to its owner, and so is each folder the writer had to create on the way,
    // not just the last one.
    EXPECT_EQ(modeOf(file), 0600u);
    for (const char* created : {"cfg", "cfg/deeper", "cfg/deeper/tag-wright"})
        EXPECT_EQ(modeOf(dir / created), 0700u) << created;
    EXPECT_EQ(*readOutputPreferences(file.string()), folder);

    // Rewritten in place of the old file; an existing folder keeps its own permission.
    fs::permissions(dir / "cfg/deeper/tag-wright", fs::perms(0750));
    ASSERT_TRUE(writeOutputPreferences(file.string(), "/out"));
    EXPECT_EQ(*readOutputPreferences(file.string()), "/out");
    EXPECT_EQ(modeOf(dir / "cfg/deeper/tag-wright"), 0750u);
    EXPECT_TRUE(leftovers(dir / "cfg/deeper/tag-wright").empty());

    // The limit counts the leading slash: one slash and limit - 1 letters make a path of exactly
    // the limit, which must still pass both writer and reader.
    const std::string longest = "/" + std::string(kOutputDirectoryLimit - 1, 'a');
    ASSERT_TRUE(writeOutputPreferences(file.string(), longest));
    EXPECT_EQ(*readOutputPreferences(file.string()), longest);
}

TEST(OutputPreferences, TheWriterRefusesWhatCannotBeStoredExactly) {
    TempDir dir;
    const std::string file = (dir / "tag-wright/preferences.json").string();
    struct Case {
        const char* name;
        std::string folder;
        std::string error;
    };
    // The overlong path has one slash and as many letters as the limit, so it is one byte too
    // long. The NUL case gives its length, 6, because a plain literal would end at the NUL and
    // become the valid "/out". The cut character holds the first two bytes of a three-byte
    // sequence.
    const Case cases[] = {
        {"empty", "", "请选择完整的输出目录路径"},
        {"relative", "out", "请选择完整的输出目录路径"},
        {"too long", "/" + std::string(kOutputDirectoryLimit, 'a'), "请选择完整的输出目录路径"},
        {"a NUL character", std::string("/out\0x", 6), "请选择完整的输出目录路径"},
        {"bytes that are not UTF-8", "/out/\xff\xfe", "输出目录路径不是有效的 UTF-8 文本"},
        {"a cut character", "/out/\xe8\x83", "输出目录路径不是有效的 UTF-8 文本"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = writeOutputPreferences(file, c.folder);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, c.error);
    }
    // The folder is checked before anything is created, so a refusal leaves no trace on disk.
    EXPECT_FALSE(fs::exists(dir / "tag-wright")) << "nothing made for a refused folder";

    // A regular file stands where the parent folder would have to be, so creating the folder fails
    // even for root, whom permissions would not stop.
    dir.write("blocked", {'x'});
    const auto blocked =
        writeOutputPreferences((dir / "blocked/preferences.json").string(), "/out");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, "无法创建输出目录设置文件");
}

// The writer reaches the system through the table that preferencesFileOps() returns. Each case
// swaps one entry for a failing one, and the old content must survive whichever step breaks.
TEST(OutputPreferences, EveryFailedStepKeepsTheOldFileAndRemovesTheTemporaryOne) {
    TempDir dir;
    const fs::path file = dir / "tag-wright/preferences.json";
    ASSERT_TRUE(writeOutputPreferences(file.string(), "/old"));
    const std::string before = textOf(file);

    struct Case {
        const char* name;
        std::function<void(preferencesFileSystem&)> breakStep;
        std::string error;
    };
    // Static, so that the lambda that replaces close can count without a capture.
    static int closes = 0;
    const Case cases[] = {
        {"create",
         [](preferencesFileSystem& ops) {
             ops.createTemporary = [](char*, int) {
                 errno = EACCES;
                 return -1;
             };
         },
         "无法保存输出目录设置"},
        {"write, after a part was written",
         [](preferencesFileSystem& ops) {
             // The first call really writes 3 bytes and later calls fail as on a full disk, so the
             // temporary file already has content when the writer must give up and remove it.
             ops.write = [](int fd, const void* b, std::size_t) -> ssize_t {
                 static bool first = true;
                 if (std::exchange(first, false))
                     return ::write(fd, b, 3);
                 errno = ENOSPC;
                 return -1;
             };
         },
         "无法写入输出目录设置"},
        {"flush",
         [](preferencesFileSystem& ops) {
             ops.fsync = [](int) {
                 errno = EIO;
                 return -1;
             };
         },
         "无法同步输出目录设置"},
        {"close",
         [](preferencesFileSystem& ops) {
             // The descriptor is really closed before the failure is reported, so the test leaks
             // none.
             ops.close = [](int fd) {
                 ++closes;
                 ::close(fd);
                 errno = EIO;
                 return -1;
             };
         },
         "无法关闭输出目录设置文件"},
        {"rename",
         [](preferencesFileSystem& ops) {
             // At this point the temporary file is complete and closed; only the step that would
             // replace the old file fails.
             ops.rename = [](const char*, const char*) {
                 errno = EXDEV;
                 return -1;
             };
         },
         "无法更新输出目录设置"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        closes = 0;
        c.breakStep(preferencesFileOps());
        const auto written = writeOutputPreferences(file.string(), "/new");
        // The real functions go back before the first assertion: a failed ASSERT leaves the test
        // at once, and a broken table would then spoil the tests that follow.
        preferencesFileOps() = realPreferencesFileOps();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, c.error);
        EXPECT_EQ(textOf(file), before);
        EXPECT_EQ(*readOutputPreferences(file.string()), "/old");
        // The message is evaluated only when the expectation fails, so taking element 0 never
        // touches an empty list.
        EXPECT_TRUE(leftovers(dir / "tag-wright").empty()) << leftovers(dir / "tag-wright")[0];
        if (std::string(c.name) == "close") {
            // On Linux a descriptor is released even when close reports an error. A second close
            // could hit a file that another thread has opened under the same number meanwhile.
            EXPECT_EQ(closes, 1) << "a failed close is not repeated on the same number";
        }
    }

    // Writes that take a few bytes at a time still write the whole file.
    preferencesFileOps().write = [](int fd, const void* b, std::size_t) {
        // A short write is not an error: the writer has to go on from the byte after the last one
        // taken until nothing is left.
        return ::write(fd, b, 1);
    };
    const auto slow = writeOutputPreferences(file.string(), "/new");
    preferencesFileOps() = realPreferencesFileOps();
    ASSERT_TRUE(slow);
    EXPECT_EQ(*readOutputPreferences(file.string()), "/new");
}

TEST(OutputPreferences, TheReaderTakesOneRecordAndRefusesTheRest) {
    TempDir dir;
    const fs::path file = dir / "preferences.json";
    // A missing file is the normal state before the first choice, so it gives an empty folder as a
    // success and not an error.
    EXPECT_EQ(*readOutputPreferences(file.string()), "") << "no file: no folder, no error";

    const std::string longest = "/" + std::string(kOutputDirectoryLimit - 1, 'a');
    struct Case {
        const char* name;
        std::string content;
        std::string folder;
        std::string error;
    };
    // An empty error marks content that must be read. The last two cases go around the read limit.
    // In the first, the padding pushes the closing quote past the limit, so the part read is
    // broken JSON. In the second, the object takes 24 bytes and the blanks fill the rest, so the x
    // lies beyond the limit and goes unseen; the same kind of text inside the limit is refused as
    // invalid.
    const Case cases[] = {
        {"as written", "{\n  \"outputDirectory\": \"/data/out\"\n}", "/data/out", ""},
        {"member name in another case, extra members",
         "{\"OutputDirectory\":\"/a\",\"window\":{\"x\":[1,2]},\"n\":3}", "/a", ""},
        {"the last of two spellings wins",
         "{\"outputdirectory\":\"/a\",\"OUTPUTDIRECTORY\":\"/b\"}", "/b", ""},
        {"escaped characters", "{\"outputDirectory\":\"/\\u003cx\\u003e\\u0026\\\"y\\\\\"}",
         "/<x>&\"y\\", ""},
        {"blank lines around", "\n\t {\"outputDirectory\":\"/a\"} \r\n\n", "/a", ""},
        {"an empty folder", "{\"outputDirectory\":\"\"}", "", ""},
        {"a null folder", "{\"outputDirectory\":null}", "", ""},
        {"no member", "{}", "", ""},
        {"null", "null", "", ""},
        {"the longest folder", "{\"outputDirectory\":\"" + longest + "\"}", longest, ""},
        {"one byte longer", "{\"outputDirectory\":\"" + longest + "a\"}", "", kInvalid},
        {"a relative folder", "{\"outputDirectory\":\"out\"}", "", kInvalid},
        {"a NUL character", "{\"outputDirectory\":\"/a\\u0000b\"}", "", kInvalid},
        {"a second object", "{\"outputDirectory\":\"/a\"}{}", "", kInvalid},
        {"text after the object", "{\"outputDirectory\":\"/a\"} x", "", kInvalid},
        {"empty file", "", "", kUnreadable},
        {"not JSON", "outputDirectory=/a", "", kUnreadable},
        {"cut short", "{\"outputDirectory\":\"/a", "", kUnreadable},
        {"an array", "[\"/a\"]", "", kUnreadable},
        {"a string", "\"/a\"", "", kUnreadable},
        {"a member of the wrong type", "{\"outputDirectory\":1}", "", kUnreadable},
        {"a member that is an object", "{\"outputDirectory\":{\"path\":\"/a\"}}", "", kUnreadable},
        {"not UTF-8", "{\"outputDirectory\":\"/a\xff\"}", "", kUnreadable},
        {"cut by the read limit",
         "{\"n\":\"" + std::string(kPreferencesReadLimit, 'x') + "\",\"outputDirectory\":\"/a\"}",
         "", kUnreadable},
        {"blanks beyond the read limit are never read",
         "{\"outputDirectory\":\"/a\"}" + std::string(kPreferencesReadLimit, ' ') + "x", "/a", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("preferences.json",
                  std::vector<std::uint8_t>(c.content.begin(), c.content.end()));
        const auto read = readOutputPreferences(file.string());
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, c.folder);
        } else {
            ASSERT_FALSE(read) << *read;
            EXPECT_EQ(read.error().message, c.error);
        }
    }

    // The file of the last case has to go first, since a folder cannot be created over it. A
    // folder at this path must give an error and not pass for a missing file.
    fs::remove(file);
    fs::create_directories(file);
    const auto folderInPlace = readOutputPreferences(file.string());
    ASSERT_FALSE(folderInPlace);
    EXPECT_EQ(folderInPlace.error().message, kUnreadable);
}

// The folder may be shared with other users: only a file that this user owns and nobody else
// may write chooses where the outputs go.
TEST(OutputPreferences, AFileOfAnotherUserOrOpenToEveryoneIsNotRead) {
    TempDir dir;
    const std::string content = "{\"outputDirectory\":\"/data/out\"}";
    const fs::path file =
        dir.write("preferences.json", std::vector<std::uint8_t>(content.begin(), content.end()));
    struct Case {
        const char* name;
        unsigned mode;
        bool otherOwner;
        bool read;
    };
    // Besides the owner, the write bit for others decides: 0666 and 0602 have it and are refused,
    // while 0664 is writable by the group alone and is still read.
    const Case cases[] = {
        {"private", 0600, false, true},
        {"read-only", 0400, false, true},
        {"readable by everyone", 0644, false, true},
        {"writable by the group", 0664, false, true},
        {"writable by everyone", 0666, false, false},
        {"writable by everyone but the group", 0602, false, false},
        {"owned by another user", 0644, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0)
            continue; // giving a file away needs root
        // The group argument -1 leaves the group as it is. Setting the owner to the current user
        // changes nothing, which a user without root rights may do as well.
        ASSERT_EQ(::chown(file.c_str(), c.otherOwner ? 65534 : ::geteuid(), -1), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const auto read = readOutputPreferences(file.string());
        if (c.read) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, "/data/out");
        } else {
            ASSERT_FALSE(read) << *read;
            EXPECT_EQ(read.error().message, "无法读取已保存的输出目录，请重新选择");
        }
    }
}

// Points the configuration folder into the test's own temporary folder, so the jobs read and write
// their preferences there and not in the real user's settings. The temporary folder belongs to the
// base class and so exists before the variable is set.
class OutputFolder : public DialogJobTest {
protected:
    OutputFolder() : config("XDG_CONFIG_HOME", (dir / "config").string()) {}
    ~OutputFolder() override { // before the variable is put back
        // Dialogs are closed first because a job may be waiting for an answer, and joining it
        // would then never end. Both steps belong in this destructor: the base class's runs only
        // after the member that holds the variable is gone.
        dialogs.closeAll();
        tasks.joinAll();
    }

    // Must match what outputPreferencesPath() makes of the variable set in the constructor.
    fs::path file() const { return dir / "config/tag-wright/preferences.json"; }
    void store(const std::string& content) {
        dir.write("config/tag-wright/preferences.json",
                  std::vector<std::uint8_t>(content.begin(), content.end()));
    }

    // Runs the output-folder job and answers its dialog with `folder` (typed, then confirmed),
    // or cancels it.
    void choose(const std::optional<std::string>& folder) {
        chooseOutput(*w);
        // The workspace is marked busy as soon as the call returns, before the dialog has
        // appeared.
        EXPECT_EQ(w->busy, "选择输出目录");
        waitForDialog();
        if (folder) {
            typeAndEnter("##path", *folder);
            press("保存到这里");
        } else {
            press("取消");
        }
        // The result is looked at only after the job has settled; callers rely on this when they
        // check the workspace straight after choose().
        settle();
    }

    ScopedEnv config;
};

TEST_F(OutputFolder, RestoredAtStartOrSaidToBeLost) {
    struct Case {
        const char* name;
        std::optional<std::string> content; // none: no file
        std::string output;
        std::string err;
    };
    // The folder is restored without a look at whether it exists, so one that is gone for now is
    // not forgotten. Damaged and relative entries give the same message at start, although the
    // reader tells them apart.
    const Case cases[] = {
        {"no file", std::nullopt, "", ""},
        {"a folder", "{\n  \"outputDirectory\": \"/data/out\"\n}", "/data/out", ""},
        {"a folder that no longer exists", "{\"outputDirectory\":\"/gone/out\"}", "/gone/out", ""},
        {"no folder", "{\"outputDirectory\":\"\"}", "", ""},
        {"damaged", "{\"outputDirectory\":", "", "未能恢复输出目录设置，请重新选择。"},
        {"relative", "{\"outputDirectory\":\"out\"}", "", "未能恢复输出目录设置，请重新选择。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each case starts without the file of the one before; otherwise "no file" could find old
        // content.
        fs::remove_all(dir / "config", ec);
        if (c.content)
            store(*c.content);
        auto ws = NewWorkspace({});
        restoreOutputDirectory(*ws);
        EXPECT_EQ(ws->output, c.output);
        EXPECT_EQ(ws->err, c.err);
    }

    // A file that everyone may write is as good as lost.
    store("{\"outputDirectory\":\"/data/out\"}");
    // The content is valid, so the permission alone makes the restore fail.
    fs::permissions(file(), fs::perms(0666));
    auto ws = NewWorkspace({});
    restoreOutputDirectory(*ws);
    EXPECT_EQ(ws->output, "");
    EXPECT_EQ(ws->err, "未能恢复输出目录设置，请重新选择。");
}

TEST_F(OutputFolder, AChosenFolderIsUsedAndRememberedAndAChangeDropsThePreview) {
    SetWindow(*w, &window);
    fs::create_directories(dir / "out/a");
    fs::create_directories(dir / "out/b");
    const std::string a = (dir / "out/a").string(), b = (dir / "out/b").string();

    chooseOutput(*w);
    waitForDialog();
    const auto shown = dialogs.shown();
    EXPECT_EQ(shown->title, "选择输出目录");
    EXPECT_EQ(shown->button, "保存到这里");
    EXPECT_EQ(shown->message, "请使用源目录之外的独立目录。");
    EXPECT_TRUE(shown->folders);
    EXPECT_FALSE(shown->multiple);
    EXPECT_TRUE(shown->createFolders);
    press("取消");
    settle();
    EXPECT_EQ(w->output, "");
    EXPECT_EQ(w->err, "");
    EXPECT_FALSE(fs::exists(file())) << "a cancelled choice writes nothing";

    // A preview and an approval are planted so that it shows when the change of folder drops them;
    // both belong to the output folder they were made for.
    w->preview = workspacePreview{};
    plantApproval(*w->engine);
    choose(a);
    EXPECT_EQ(w->output, a);
    EXPECT_EQ(w->err, "");
    EXPECT_FALSE(w->preview);
    EXPECT_FALSE(holdsApproval(*w->engine));
    EXPECT_EQ(*readOutputPreferences(file().string()), a);

    // The same folder again: written again, the preview kept.
    fs::remove(file());
    w->preview = workspacePreview{};
    plantApproval(*w->engine);
    choose(a);
    EXPECT_TRUE(w->preview);
    EXPECT_TRUE(holdsApproval(*w->engine));
    EXPECT_EQ(*readOutputPreferences(file().string()), a);

    // A configuration folder that cannot hold the file: the folder is used for this run.
    fs::remove_all(dir / "config");
    // A regular file takes the place of the configuration folder, so saving must fail.
    dir.write("config", {'x'});
    choose(b);
    EXPECT_EQ(w->output, b);
    EXPECT_EQ(w->err, "本次输出目录已选择，但未能记住设置；下次启动需重新选择。");
    // The preview kept in the step before is dropped now, because the output went from a to b even
    // though the setting could not be saved.
    EXPECT_FALSE(w->preview);
}

// The output folder is chosen in a dialog of its own: it starts in the home folder until it was
// used, then where it was left, never in the folder the open dialog last showed (the sources,
// which its own message advises against); the open dialog keeps its own place as well.
TEST_F(OutputFolder, TheFolderDialogKeepsItsOwnLastFolder) {
    SetWindow(*w, &window);
    ScopedEnv home("HOME", (dir / "home").string());
    for (const char* folder : {"home", "sources/study", "out"})
        fs::create_directories(dir / folder);
    const std::string study = (dir / "sources/study").string(), out = (dir / "out").string();
    // Opens a dialog and returns the folder it starts in. The dialog stays open, so the caller has
    // to answer it and settle before asking for the next one.
    auto startsIn = [&](const std::function<void()>& ask) {
        ask();
        waitForDialog();
        return dialogs.shown()->folder;
    };

    EXPECT_EQ(startsIn([&] { importSources(*w, true); }), (dir / "home").string());
    typeAndEnter("##path", study);
    // Typing a folder and pressing Enter moves the dialog there; the place is kept even though the
    // dialog is then cancelled.
    EXPECT_EQ(dialogs.shown()->folder, study);
    press("取消");
    settle();

    EXPECT_EQ(startsIn([&] { chooseOutput(*w); }), (dir / "home").string())
        << "not the folder the open dialog was left in";
    typeAndEnter("##path", out);
    press("保存到这里");
    settle();
    EXPECT_EQ(w->output, out);

    // Still the study folder: neither the cancel nor the output dialog's stay in "out" has moved
    // it.
    EXPECT_EQ(startsIn([&] { importSources(*w, false); }), study);
    press("取消");
    settle();
    EXPECT_EQ(startsIn([&] { chooseOutput(*w); }), out);
    press("取消");
    settle();
    EXPECT_EQ(w->output, out);
}

TEST_F(OutputFolder, NotOfferedForDemonstrationDataAndADialogErrorIsShown) {
    SetWindow(*w, &window);
    LoadDemo(*w);
    chooseOutput(*w);
    // With demonstration data the call returns without starting a job, so nothing is busy and the
    // demonstration's output text stays.
    EXPECT_EQ(w->busy, "");
    EXPECT_EQ(w->output, "合成演示 · 不会写入文件");

    w->demo = false;
    w->output = "/before";
    chooseOutput(*w);
    // The dialog must be open before it is closed from outside, so that the job gets an error as
    // its answer and not a cancel, which would leave the message empty. The earlier folder stays
    // in use.
    waitForDialog();
    dialogs.closeAll();
    settle();
    EXPECT_EQ(w->err, "窗口已关闭，文件窗口无法给出选择");
    EXPECT_EQ(w->output, "/before");
}

} // namespace
} // namespace tagwright
