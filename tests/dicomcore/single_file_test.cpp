/*
 * Exercises the editing of a single DICOM file through the engine: opening it, checking one new
 * value, and saving over the source or as a new file. The fixture puts a real CT file into a
 * temporary folder; a test opens it for a snapshot and its digest, sends a save request that
 * carries this digest, and then compares the answer with the files and modes found on disk. Faults
 * and races are produced by replacing entries in the table that fileSystemOps() returns, through
 * which the save reaches the system. This table is shared by the whole process, so the fixture
 * puts the real one back after each test.
 */
#include "dicomcore/engine.hpp"
#include "digest.hpp"
#include "document_reading.hpp"
#include "filesystem.hpp"
#include "inspect.hpp"
#include "single_file.hpp"
#include "support/dcmdump.hpp"
#include "support/dicom_bytes.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tagwright::dicomcore {
namespace {

using namespace tagwright::testing;
namespace fs = std::filesystem;

// Folder of the sample files, given by the build as a macro. copy() joins file names to it with a
// slash of its own.
const std::string kData = TAGWRIGHT_PYDICOM_DATA;

// The tests compare these messages in full, so a new wording in the engine has to be taken over
// here as well.
constexpr const char* kReadOnly =
    "只读：仅支持已有的顶层标准文本标签；序列、数值、像素和结构标签不可修改";
constexpr const char* kIncomplete = "只读：原值过长或无法完整解码，请勿用截断的预览值覆盖文件";
constexpr const char* kNotARegularFile = "请选择可读取的普通 DICOM 文件；不支持直接编辑符号链接";
constexpr const char* kNonAscii =
    "当前字符集不支持写入非 ASCII 值；中文修改需要 ISO_IR 192 UTF-8 文件";
constexpr const char* kModified = "文件已被修改，请重新打开 Tag 预览后再编辑；未保存任何更改";
constexpr const char* kMoved = "原文件已移动、替换或变成链接，请重新打开后编辑；未保存";
constexpr const char* kChanged = "原文件已改变，请重新打开 Tag 预览后再编辑；未保存";
constexpr const char* kNoBackup = "无法创建原件备份，未覆盖文件";
constexpr const char* kNoSafeSaveAs = "无法安全另存为：目标可能已存在，或文件系统不支持安全写入";
// Comes together with a result, unlike a refusal: the save has been committed and what failed is
// the check after it.
constexpr const char* kReadBackFailed =
    "文件已保存，但保存后的完整性回读未通过；请检查保存位置，直接保存的原件备份已保留";

// lstat looks at the entry itself, so a link put in the place of a file gives the mode of the link
// and not that of its target. When lstat fails, the zeroed struct makes the answer 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Keeps the nine permission bits and the set-user-ID, set-group-ID and sticky bits, and drops
    // the file type, so the result compares directly with a value such as 0640.
    return st.st_mode & 07777;
}

// Every file (not folder) below root, relative, sorted.
std::vector<std::string> filesBelow(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // is_directory() follows links, so a link to a folder is left out like a folder, while a
        // dangling link is listed. The iterator does not enter linked folders by default.
        if (!entry.is_directory())
            out.push_back(fs::relative(entry.path(), root).string());
    }
    // Directory iteration has no fixed order; sorting lets the callers compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<fs::path> backupsIn(const fs::path& folder) {
    std::vector<fs::path> out;
    // symlink_status does not follow links, so a file or a link in the place of the backups folder
    // gives an empty list. Without this, files in a linked folder would be counted as backups, and
    // a plain file there would make the iterator throw.
    if (!fs::is_directory(fs::symlink_status(folder / kBackupsFolder)))
        return out;
    for (const auto& entry : fs::directory_iterator(folder / kBackupsFolder))
        out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The pointer leads into the snapshot passed in, which has to outlive it. A tag the snapshot lacks
// gives nullptr, so callers check before they read.
const SingleFileEditField* fieldOf(const SingleFileEditSnapshot& snapshot, const std::string& tag) {
    for (const auto& field : snapshot.Fields) {
        if (field.Tag == tag)
            return &field;
    }
    return nullptr;
}

// A file of our own: ISO_IR 192, with values that the editor must offer read-only.
Bytes unusualFile() {
    // The two long LT values have 16384 and 16385 characters, one on each side of the length at
    // which a shown value is cut, and the byte 0xFF cannot occur in UTF-8. Explicit VR stores the
    // VR with each element, which is what lets 00080060 differ from the dictionary.
    return part10(kExplicitLE,
                  cat({
                      explicitElement(0x00080005u, "CS", "ISO_IR 192"),
                      explicitElement(0x00080016u, "UI", kCTImageStorage),
                      explicitElement(0x00080018u, "UI", "1.2.826.0.1.3680043.2.1125.30"),
                      explicitElement(0x00080060u, "LO", "CT"), // the dictionary says CS
                      explicitElement(0x00080070u, "LO", "Acme"),
                      explicitElement(0x00100010u, "PN", Bytes{'A', 0xFF, '^', 'B'}),
                      explicitElement(0x00102180u, "SH", "Radiologist"),
                      explicitElement(0x001021B0u, "LT", std::string(16384, 'h')),
                      explicitElement(0x00204000u, "LT", std::string(16385, 'c')),
                  }));
}

// Holds the state that the tests return to: loops over cases write original back to ct.dcm before
// the next case. A test may point source at another file, and request() then follows it.
class SingleFile : public ::testing::Test {
protected:
    void SetUp() override {
        source = copy("test_files/CT_small.dcm", "ct.dcm");
        // Bytes and mode are taken before any save, so later checks compare with what was copied
        // and not with what a save left behind.
        original = readFile(source);
        sourceMode = modeOf(source);
    }
    // The table outlives the fixture object. A test that stops early at a failed ASSERT would
    // otherwise hand its replaced operations, which work on statics of that test, to the next one.
    void TearDown() override { fileSystemOps() = realFileSystemOps(); }

    // Parent folders are made first because copy_file makes none. An existing file of the same
    // name is replaced.
    fs::path copy(const std::string& dataFile, const std::string& name) {
        const fs::path to = dir / name;
        fs::create_directories(to.parent_path());
        fs::copy_file(kData + "/" + dataFile, to, fs::copy_options::overwrite_existing);
        return to;
    }
    // A failed opening marks the test as failed but does not stop it: the caller goes on with an
    // empty snapshot, in which fieldOf() finds nothing.
    SingleFileEditSnapshot open(const fs::path& path) {
        auto snapshot = engine->OpenSingleFileEdit(path.string());
        EXPECT_TRUE(snapshot) << snapshot.error().message;
        return snapshot ? *snapshot : SingleFileEditSnapshot{};
    }
    // Opens the source anew at each call, so the digest fits the file as it is at that moment. A
    // case that needs an outdated digest builds its request first and changes the file afterwards.
    SingleFileSaveRequest request(const std::map<std::string, std::string>& values, bool overwrite,
                                  const std::string& destination = "") {
        return SingleFileSaveRequest{.SourcePath = source.string(),
                                     .SourceHash = open(source).SourceHash,
                                     .Values = values,
                                     .DestinationPath = destination,
                                     .OverwriteSource = overwrite};
    }
    // The error of a save that must have committed nothing.
    std::string refusal(const SingleFileSaveRequest& r) {
        // The result decides whether something was committed, not the error, since an answer can
        // hold both.
        const SingleFileSaveAnswer answer = engine->SaveSingleFile(r);
        EXPECT_FALSE(answer.result) << "committed: " << answer.result->Path;
        // An answer without an error gives "accepted", which equals none of the expected messages,
        // so the comparison in the caller fails too.
        return answer.error ? answer.error->message : std::string("accepted");
    }

    TempDir dir;
    fs::path source;
    Bytes original;
    mode_t sourceMode = 0;
    // One engine serves the whole test, and both threads of SavesOfOneSourceNeverInterleave save
    // through it at the same time.
    std::unique_ptr<Engine> engine = New();
};

// ---- Opening ----------------------------------------------------------------------------------

TEST_F(SingleFile, OpensRealFilesAsDcmdumpReadsThem) {
    const char* files[] = {"test_files/CT_small.dcm", "test_files/MR_small_implicit.dcm",
                           "charset_files/chrX1.dcm", "charset_files/chrFren.dcm"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        // The copies keep the names of their samples because the table further down opens
        // chrX1.dcm and chrFren.dcm from the same folder.
        const fs::path path = copy(file, fs::path(file).filename());
        const SingleFileEditSnapshot snapshot = open(path);
        EXPECT_EQ(snapshot.Path, fs::canonical(path).string());
        EXPECT_EQ(snapshot.SourceHash, hashBytes(readFile(path)));

        // Two sources supply the expected data: the library's own reader gives tags and VRs, and
        // dcmdump, a separate program, gives the values.
        const ReadOutcome read = readDocument(path);
        ASSERT_TRUE(read.doc);
        // The loop below pairs field i with element i, so the counts have to agree before either
        // list is indexed.
        ASSERT_EQ(snapshot.Fields.size(), read.doc->elements.size());
        const auto dumped = dcmdumpTopLevel(path, "+U8");
        int compared = 0;
        for (std::size_t i = 0; i < snapshot.Fields.size(); ++i) {
            const SingleFileEditField& field = snapshot.Fields[i];
            const element& e = read.doc->elements[i];
            SCOPED_TRACE(field.Tag);
            EXPECT_EQ(field.Tag, tagText(e.tag));
            EXPECT_EQ(field.VR, e.vr);
            EXPECT_EQ(field.Keyword, tagInfo(e.tag).keyword);
            EXPECT_EQ(field.VM, tagVM(e.tag));
            EXPECT_EQ(field.Editable, field.ReadOnlyReason.empty());
            if (field.Tag == "00080005")
                continue; // dcmdump +U8 shows the character set it converted to
            // A VR that holds no text must come with an empty value and no editing. For text, a
            // tag that dcmdump does not list is passed over without a failure.
            if (!textVR(field.VR)) {
                EXPECT_EQ(field.Value, "");
                EXPECT_FALSE(field.Editable);
            } else if (const auto it = dumped.find(field.Tag); it != dumped.end()) {
                EXPECT_EQ(field.Value, it->second);
                ++compared;
            }
        }
        // Guards against a hollow pass: if dcmdump gave an empty map, no value would be compared
        // and the loop alone would still succeed.
        EXPECT_GT(compared, 10);
    }

    struct Case {
        const char* file;
        const char* tag;
        const char* value;
        const char* reason; // empty: editable
    };
    // Being a UID does not decide whether a field can be edited: 00080018 is read-only and
    // 00200052 is not. In 00200032 the backslashes separate three numbers, which are offered
    // together as one string.
    const Case cases[] = {
        {"ct.dcm", "00100010", "CompressedSamples^CT1", ""},
        {"ct.dcm", "00080020", "20040119", ""},
        {"ct.dcm", "00200032", "-158.135803\\-179.035797\\-75.699997", ""},
        {"ct.dcm", "00080018", "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322", kReadOnly},
        {"ct.dcm", "00080005", "ISO_IR 100", kReadOnly},
        {"ct.dcm", "00020010", "1.2.840.10008.1.2.1", kReadOnly},
        {"ct.dcm", "00280010", "", kReadOnly},     // Rows, US
        {"ct.dcm", "00091002", "CT01", kReadOnly}, // private
        {"ct.dcm", "00101002", "", kReadOnly},     // a sequence
        {"ct.dcm", "00200052", "1.3.6.1.4.1.5962.1.4.1.1.20040119072730.12322", ""},
        {"ct.dcm", "7FE00010", "", kReadOnly},
        {"chrX1.dcm", "00100010", "Wang^XiaoDong=王^小東=", ""},
        {"chrFren.dcm", "00100010", "Buc^Jérôme", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.tag);
        const SingleFileEditSnapshot snapshot = open(dir / c.file);
        const SingleFileEditField* field = fieldOf(snapshot, c.tag);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->Value, c.value);
        EXPECT_EQ(field->ReadOnlyReason, c.reason);
        EXPECT_EQ(field->Editable, std::string(c.reason).empty());
    }
}

TEST_F(SingleFile, OffersOnlyValuesItCanWriteBackWhole) {
    const fs::path path = dir.write("own.dcm", unusualFile());
    const SingleFileEditSnapshot snapshot = open(path);
    // The character set has to be the UTF-8 one here: it makes the byte 0xFF in 00100010
    // undecodable, and so that field read-only.
    EXPECT_EQ(snapshot.charset, "ISO_IR 192");
    struct Case {
        const char* tag;
        const char* reason;
    };
    const Case cases[] = {
        {"00080060", kReadOnly},                     // VR in the file differs from the dictionary's
        {"00080070", ""},                            // a plain LO
        {"00100010", kIncomplete},                   // not valid UTF-8: shown as a raw summary
        {"00102180", ""},          {"001021B0", ""}, // exactly 16384 characters: shown whole
        {"00204000", kIncomplete},                   // 16385 characters: cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const SingleFileEditField* field = fieldOf(snapshot, c.tag);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->ReadOnlyReason, c.reason);
    }
    EXPECT_EQ(fieldOf(snapshot, "001021B0")->Value, std::string(16384, 'h'));
    // The shown value is the first 16384 characters plus a notice. Written back as it stands, it
    // would lose the last character and put the notice into the file, hence the read-only state.
    EXPECT_EQ(fieldOf(snapshot, "00204000")->Value,
              std::string(16384, 'c') + "…（值过长，已截断）");

    // A value the editor must not offer cannot be saved either, even with the right digest.
    SingleFileSaveRequest r{.SourcePath = path.string(),
                            .SourceHash = snapshot.SourceHash,
                            .Values = {{"00204000", "short"}},
                            .OverwriteSource = true};
    EXPECT_EQ(refusal(r), kIncomplete);
    // The digest can be used again because the refused save before it left the file as it was.
    r.Values = {{"00080060", "MR"}};
    EXPECT_EQ(refusal(r), kReadOnly);
}

TEST_F(SingleFile, OpenRefusesWhatIsNotARegularDicomFile) {
    fs::create_directories(dir / "real");
    fs::copy_file(source, dir / "real/in.dcm");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    // link.dcm leads to a valid file, so its refusal comes from being a link itself. A link among
    // the folders of a path is accepted, as linked/in.dcm shows at the end.
    fs::create_symlink(source, dir / "link.dcm");
    ::mkfifo((dir / "fifo.dcm").c_str(), 0600);
    // 200 bytes reach past the 128-byte preamble and the four letters DICM that follow it, so the
    // file is refused for the missing marker and not for being too short to hold one.
    dir.write("text.dcm", text(std::string(200, 'x')));
    fs::copy_file(kData + "/test_files/nested_priv_SQ.dcm", dir / "reserved.dcm");
    struct Case {
        std::string path;
        const char* error;
    };
    // A path of blanks counts as no path. The FIFO has no writer, and a plain blocking open for
    // reading would wait on it forever, so this row also shows that the engine learns the type
    // without waiting.
    const Case cases[] = {
        {"", "DICOM 文件路径无效"},
        {" \t ", "DICOM 文件路径无效"},
        {(dir / "missing.dcm").string(), kNotARegularFile},
        {(dir / "real").string(), kNotARegularFile},
        {(dir / "link.dcm").string(), kNotARegularFile},
        {(dir / "fifo.dcm").string(), kNotARegularFile},
        {(dir / "text.dcm").string(), "需要带 DICM 文件头的标准 DICOM 文件"},
        // Listed by its tag list, but its group 0001 could never be written back as read.
        {(dir / "reserved.dcm").string(), "DICOM 文件包含非法的命令组或保留组标签 00010001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto snapshot = engine->OpenSingleFileEdit(c.path);
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error().message, c.error);
    }

    // Through a linked folder the file opens, under its resolved path.
    const auto linked = engine->OpenSingleFileEdit((dir / "linked/../linked/in.dcm").string());
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ(linked->Path, fs::canonical(dir / "real/in.dcm").string());
}

// ---- Checking one value -----------------------------------------------------------------------

TEST_F(SingleFile, ChecksOneValueInOrder) {
    // The two snapshots differ in character set, so the same Chinese name is refused for one and
    // accepted for the other.
    const SingleFileEditSnapshot latin1 = open(source); // ISO_IR 100
    const SingleFileEditSnapshot utf8 = open(copy("charset_files/chrX1.dcm", "x1.dcm"));
    struct Case {
        const SingleFileEditSnapshot* snapshot;
        const char* tag;
        std::string value;
        const char* error; // empty: accepted
    };
    // The rows go from the snapshot to the tag and then to the value: no snapshot, a malformed
    // tag, a tag the file lacks, a read-only field, and last the rules for the text. ISO_IR 100 is
    // Latin-1 and does have the letter ü, yet Müller is refused, because any non-ASCII value needs
    // a UTF-8 file.
    const Case cases[] = {
        {nullptr, "00100010", "Roe^Richard", "请重新打开 DICOM 文件后编辑"},
        {&latin1, "zz", "Roe^Richard", "标签格式无效"},
        {&latin1, "00100021", "Issuer", "此文件中不存在该标签，单文件编辑不能新增标签"},
        {&latin1, "00080018", "1.2.3", kReadOnly},
        {&latin1, "00280010", "4", kReadOnly},
        {&latin1, "00091002", "CT02", kReadOnly},
        {&latin1, "00101002", "", kReadOnly},
        {&latin1, "00080020", "20241301", "DA 必须为有效日期 YYYYMMDD"},
        {&latin1, "00100010", "A\nB", "标签值不能包含控制字符"},
        {&latin1, "00100010", "王^小明", kNonAscii},
        {&latin1, "00100010", "Müller", kNonAscii},
        {&latin1, "00100010", "Roe^Richard", ""},
        {&latin1, "(0010,0010)", "Roe^Richard", ""},
        {&latin1, "0010,0010", "", ""}, // emptying an element is an edit like any other
        {&utf8, "00100010", "王^小明", ""},
        {&utf8, "00100010", "A\xFF", "标签值不是有效 UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " = " + c.value);
        // Success is turned into an empty string, so accepted and refused rows go through the same
        // comparison.
        const Status status = engine->ValidateSingleFileValue(c.snapshot, c.tag, c.value);
        EXPECT_EQ(status ? std::string() : status.error().message, c.error);
    }
}

// ---- Saving -----------------------------------------------------------------------------------

TEST_F(SingleFile, SavesAsANewFileBesideTheSource) {
    // The editor proposes the source's stem with "-edited" beside it.
    const fs::path proposed =
        source.parent_path() / (source.stem().string() + "-edited" + source.extension().string());
    // The two keys use different spellings of a tag, eight plain digits and the form with
    // parentheses and comma. Both have to be understood for ChangedTags to reach 2.
    const auto r = request({{"00100010", "Roe^Richard"}, {"(0008,1030)", "Edited copy"}}, false,
                           proposed.string());
    const SingleFileSaveAnswer answer = engine->SaveSingleFile(r);
    ASSERT_FALSE(answer.error) << answer.error->message;
    ASSERT_TRUE(answer.result);
    const SingleFileSaveResult& result = *answer.result;
    EXPECT_EQ(result.Path, fs::canonical(proposed).string());
    EXPECT_EQ(result.BackupPath, "");
    EXPECT_EQ(result.ChangedTags, 2);
    ASSERT_TRUE(result.Preview);
    const auto inspected = inspectFile(proposed);
    ASSERT_TRUE(inspected);
    // The preview in the answer has to describe the file as it stands on disk, so it is compared
    // with a fresh inspection of that file.
    EXPECT_EQ(*result.Preview, *inspected);

    EXPECT_EQ(readFile(source), original);
    // A new file is private to its owner whatever the mode of the source. A save over the source
    // keeps the source's mode instead.
    EXPECT_EQ(modeOf(proposed), 0600u);
    EXPECT_EQ(filesBelow(dir.path()), (std::vector<std::string>{"ct-edited.dcm", "ct.dcm"}));
    EXPECT_FALSE(fs::exists(dir / kBackupsFolder));

    const auto dumped = dcmdumpTopLevel(proposed);
    EXPECT_EQ(dumped.at("00100010"), "Roe^Richard");
    EXPECT_EQ(dumped.at("00081030"), "Edited copy");
    // Everything else is the source's, byte for byte.
    const ReadOutcome before = readDocument(source), after = readDocument(proposed);
    ASSERT_TRUE(before.doc && after.doc);
    ASSERT_EQ(before.doc->elements.size(), after.doc->elements.size());
    for (std::size_t i = 0; i < before.doc->elements.size(); ++i) {
        const element &a = before.doc->elements[i], &b = after.doc->elements[i];
        // The two edited tags are passed over. All others are compared by their raw bytes, which
        // also shows a change that the decoded text would hide, such as different padding.
        if (a.tag == 0x00100010u || a.tag == 0x00081030u)
            continue;
        EXPECT_TRUE(std::ranges::equal(a.raw, b.raw)) << tagText(a.tag);
    }

    // The same name again: never replaced.
    EXPECT_EQ(refusal(r), "另存为目标已经存在或不可访问，请选择新的文件名");
}

TEST_F(SingleFile, SavesOverTheSourceKeepingAVerifiedBackupAndThePermissionBits) {
    // From here on request() and the checks work on x1.dcm. The ct.dcm made by SetUp stays in the
    // folder and is one of the four files counted at the end.
    source = copy("charset_files/chrX1.dcm", "x1.dcm");
    original = readFile(source);
    ::chmod(source.c_str(), 0640);

    const SingleFileSaveAnswer first =
        engine->SaveSingleFile(request({{"00100010", "王^小明"}}, true));
    ASSERT_FALSE(first.error) << first.error->message;
    ASSERT_TRUE(first.result && first.result->Preview);
    EXPECT_EQ(first.result->Path, fs::canonical(source).string());
    EXPECT_EQ(first.result->ChangedTags, 1);
    const auto backups = backupsIn(dir.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(first.result->BackupPath, fs::canonical(backups[0]).string());
    const std::string name = backups[0].filename().string();
    // rfind with position 0 can match nowhere but at the start, which makes this a test for a
    // prefix. The same form is used in Fault and in namesStartingWith().
    EXPECT_EQ(name.rfind(kBackupPrefix, 0), 0u);
    EXPECT_TRUE(name.ends_with(kBackupSuffix));
    EXPECT_EQ(readFile(backups[0]), original);
    EXPECT_EQ(modeOf(backups[0]), 0600u);
    EXPECT_EQ(modeOf(dir / kBackupsFolder), 0700u);
    // 0640 was set above because it differs from the 0600 of a newly created file: a staged copy
    // renamed over the source without taking over its mode would show up here.
    EXPECT_EQ(modeOf(source), 0640u);
    EXPECT_EQ(dcmdumpTopLevel(source).at("00100010"), "王^小明");
    const auto row =
        std::find_if(first.result->Preview->Rows.begin(), first.result->Preview->Rows.end(),
                     [](const TagValue& v) { return v.Path == "00100010"; });
    ASSERT_NE(row, first.result->Preview->Rows.end());
    EXPECT_EQ(row->Value, "王^小明");

    // A second save adds a backup of what the first one wrote; the destination may name the
    // source itself, here in other letter case.
    const Bytes between = readFile(source);
    // X1.DCM and x1.dcm are different names on a case-sensitive file system, so comparing paths as
    // text would refuse this as another file. The result has to name x1.dcm all the same.
    const SingleFileSaveAnswer second = engine->SaveSingleFile(
        request({{"00100020", "X1-EDITED"}}, true, (dir / "X1.DCM").string()));
    ASSERT_FALSE(second.error) << second.error->message;
    ASSERT_TRUE(second.result);
    EXPECT_EQ(second.result->Path, fs::canonical(source).string());
    const auto both = backupsIn(dir.path());
    ASSERT_EQ(both.size(), 2u);
    // Each backup is found by the path in its own answer, so the check does not depend on how the
    // names sort.
    EXPECT_EQ(readFile(second.result->BackupPath), between);
    EXPECT_EQ(readFile(first.result->BackupPath), original);
    EXPECT_EQ(modeOf(source), 0640u);
    EXPECT_EQ(filesBelow(dir.path()).size(), 4u) << "ct.dcm, x1.dcm, two backups, nothing staged";
}

TEST_F(SingleFile, RefusalsCommitNothingAndLeaveNothingBehind) {
    fs::create_directories(dir / "other");
    dir.write("other/taken.dcm", text("taken"));
    fs::create_symlink(dir / "nowhere", dir / "dangling.dcm");
    const std::string ct = source.string();
    const std::string name = "00100010";
    struct Case {
        const char* name;
        // Runs right before its save and not when the table is built: it may change the folder,
        // and the digest in its request has to be read at that moment.
        std::function<SingleFileSaveRequest()> make;
        const char* error;
    };
    const Case cases[] = {
        {"changed after opening",
         [&] {
             auto r = request({{name, "Roe"}}, true);
             auto changed = original;
             // Flips one bit after the digest was taken. The size stays the same, so it cannot
             // give the change away.
             changed[200] ^= 1;
             dir.write("ct.dcm", changed);
             return r;
         },
         kModified},
        {"no digest",
         [&] {
             auto r = request({{name, "Roe"}}, true);
             // An empty digest does not mean "skip the check": it is refused just like an outdated
             // one.
             r.SourceHash.clear();
             return r;
         },
         kModified},
        {"no values", [&] { return request({}, true); }, "没有需要保存的修改"},
        {"one tag twice",
         [&] {
             // A map cannot hold the same key twice, so the duplicate takes two spellings of one
             // tag. They have to be recognised as equal by tag and not by text.
             return request({{"0010,0010", "A"}, {"(0010,0010)", "B"}}, true);
         },
         "修改列表包含重复标签"},
        {"values as they are",
         [&] {
             return request({{name, "CompressedSamples^CT1"}, {"00100020", "1CT1"}}, true);
         },
         "标签值没有变化，无需保存"},
        {"read-only tag",
         [&] {
             return request({{"00080018", "1.2.3"}}, true);
         },
         kReadOnly},
        {"tag not in the file",
         [&] {
             return request({{"00100021", "X"}}, true);
         },
         "此文件中不存在该标签，单文件编辑不能新增标签"},
        {"Chinese in ISO_IR 100",
         [&] {
             return request({{name, "王^小明"}}, true);
         },
         kNonAscii},
        {"invalid date",
         [&] {
             return request({{"00080020", "20241301"}}, true);
         },
         "DA 必须为有效日期 YYYYMMDD"},
        {"blank save-as path",
         [&] {
             return request({{name, "Roe"}}, false, "  ");
         },
         "请选择另存为文件路径"},
        {"save-as onto the source",
         [&] {
             return request({{name, "Roe"}}, false, ct);
         },
         "另存为不能覆盖当前文件，请选择新的文件名或明确选择直接保存"},
        {"save-as onto the source in other case",
         [&] {
             return request({{name, "Roe"}}, false, (dir / "CT.DCM").string());
         },
         "另存为不能覆盖当前文件，请选择新的文件名或明确选择直接保存"},
        {"save-as onto an existing file",
         [&] {
             return request({{name, "Roe"}}, false, (dir / "other/taken.dcm").string());
         },
         "另存为目标已经存在或不可访问，请选择新的文件名"},
        {"save-as onto a dangling link",
         [&] {
             // A check that follows links would report that nothing exists here, although the name
             // is taken. The entry itself has to be looked at.
             return request({{name, "Roe"}}, false, (dir / "dangling.dcm").string());
         },
         "另存为目标已经存在或不可访问，请选择新的文件名"},
        {"save-as into a missing folder",
         [&] {
             return request({{name, "Roe"}}, false, (dir / "missing/new.dcm").string());
         },
         "保存目录不存在或不可访问"},
        {"save-as below a file",
         [&] {
             // The parent in this path is ct.dcm, a file, so it exists but cannot hold another
             // file.
             return request({{name, "Roe"}}, false, (dir / "ct.dcm/new.dcm").string());
         },
         "保存目录不存在或不可访问"},
        {"overwrite naming another file",
         [&] {
             return request({{name, "Roe"}}, true, (dir / "other/new.dcm").string());
         },
         "直接保存仅允许替换当前文件，请使用另存为保存到其他路径"},
        {"backups folder is a file",
         [&] {
             dir.write(kBackupsFolder, text("x"));
             return request({{name, "Roe"}}, true);
         },
         "原件备份目录不可用或为符号链接，未覆盖文件"},
        {"backups folder is a link",
         [&] {
             // The link leads to a real folder, which is refused for the link in front of it and
             // not for being unusable.
             fs::create_directory_symlink(dir / "other", dir / kBackupsFolder);
             return request({{name, "Roe"}}, true);
         },
         "原件备份目录不可用或为符号链接，未覆盖文件"},
        {"source became a link",
         [&] {
             // The request comes first because open() would refuse the link. The moved file keeps
             // its bytes, so the digest still fits and the link is the only thing wrong.
             auto r = request({{name, "Roe"}}, true);
             fs::rename(source, dir / "moved.dcm");
             fs::create_symlink(dir / "moved.dcm", source);
             return r;
         },
         kNotARegularFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SingleFileSaveRequest r = c.make();
        // Recorded after make has run, since make may itself add, move or replace files, and those
        // changes must not be blamed on the save.
        const auto filesBefore = filesBelow(dir.path());
        const Bytes sourceBefore = readFile(source);
        EXPECT_EQ(refusal(r), c.error);
        EXPECT_EQ(filesBelow(dir.path()), filesBefore);
        EXPECT_EQ(readFile(source), sourceBefore);
        EXPECT_TRUE(backupsIn(dir.path()).empty());

        // Takes away a file, a folder or a link alike, and of a link only the link itself, so
        // other/taken.dcm is still there for the later cases.
        fs::remove_all(dir / kBackupsFolder);
        // The source may be a link after the last case. It is removed before the original is
        // written back, so that ct.dcm is a real file again and nothing is written through the
        // link.
        fs::remove(source);
        fs::remove(dir / "moved.dcm");
        dir.write("ct.dcm", original);
    }
}

// ---- Faults at every step, through the commit seam ----------------------------------------------

fs::path descriptorPath(int fd) {
    std::error_code ec;
    // Linux shows each open descriptor as a link to the path of its file, and the path follows a
    // rename: a folder moved while it is open is reported under its new name. On failure the
    // result is an empty path.
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

// Makes the nth call of one seam operation on a file whose name starts with `name` fail, or
// (Corrupt) write damaged bytes to it. An unnamed file goes by the name pattern it was created
// for: the backup's in the backups folder, the staged copy's anywhere else.
struct Fault {
    enum Op { Open, Fchmod, Write, Fsync, Close, Mkdir, Rename, Link, Corrupt };
    // The replacement operations are lambdas without captures, so all they need lives in statics,
    // and just one fault can be armed at a time.
    static inline Op op = Open;
    static inline std::string name;
    static inline std::string needle; // Corrupt: the bytes to damage; empty: the last byte
    static inline int nth = 1;
    // Counts the calls that match the fault. The test reads it after the save to prove that the
    // save got as far as the step in question.
    static inline int seen = 0;
    static inline int unnamedRefusal = 0;             // errno for unnamed files; 0: allowed
    static inline std::map<ino_t, std::string> roles; // files created through the seam

    // The inode number stays the same while a file is unnamed, linked and renamed, so the role
    // found at creation still applies later. What is not in the map goes by the fallback name.
    static std::string roleOf(const struct stat& st, const std::string& otherwise) {
        const auto found = roles.find(st.st_ino);
        return found != roles.end() ? found->second : otherwise;
    }
    // Folders never enter roles, so they go by the last part of their path. That is how a fault on
    // the flush of a folder is aimed.
    static std::string roleOfDescriptor(int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        return roleOf(st, descriptorPath(fd).filename().string());
    }
    // A call counts if it is the armed operation on a role with the armed prefix, and just the nth
    // of these fails. With nth 2 the first match passes, the second fails and a third would pass
    // again.
    static bool hits(Op called, const std::string& role) {
        if (called != op || role.rfind(name, 0) != 0)
            return false;
        return ++seen == nth;
    }
    // Starts from the real table and clears the count and the roles, so nothing of an earlier
    // fault is left. It replaces the whole table, so a test that wants an entry of its own has to
    // set it afterwards.
    static void install(Op o, std::string prefix, int which = 1, std::string damage = "",
                        int refusal = 0) {
        op = o;
        name = std::move(prefix);
        nth = which;
        needle = std::move(damage);
        seen = 0;
        unnamedRefusal = refusal;
        roles.clear();
        auto& ops = fileSystemOps();
        ops = realFileSystemOps();
        ops.openat = [](int folder, const char* path, int flags, mode_t mode) {
            // On Linux O_TMPFILE contains the bit of O_DIRECTORY. Testing for any common bit would
            // take the plain opening of a folder for an unnamed file, so the whole value has to
            // match.
            const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
            // Comes before the call is counted: the refused attempt leaves seen alone, and the
            // named file opened in its stead is the first match for an Open fault.
            if (unnamed && unnamedRefusal != 0) {
                errno = unnamedRefusal;
                return -1;
            }
            // With O_TMPFILE the path names a folder and not the file, so the role has to come
            // from the folder that the descriptor stands for.
            const bool inBackups = descriptorPath(folder).filename() == kBackupsFolder;
            const std::string role =
                unnamed ? (inBackups ? kBackupPrefix : kStagedPrefix) : std::string(path);
            if (hits(Open, role)) {
                errno = EACCES;
                return -1;
            }
            const int fd = ::openat(folder, path, flags, mode);
            struct stat st {};
            // Entered at each opening of a regular file, so an inode number used again after its
            // file is gone gets the role of the new file.
            if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                roles[st.st_ino] = role;
            return fd;
        };
        ops.fchmod = [](int fd, mode_t mode) {
            if (hits(Fchmod, roleOfDescriptor(fd))) {
                errno = EPERM;
                return -1;
            }
            return ::fchmod(fd, mode);
        };
        ops.write = [](int fd, const void* buffer, std::size_t size) -> ssize_t {
            const std::string role = roleOfDescriptor(fd);
            if (hits(Write, role)) {
                errno = ENOSPC;
                return -1;
            }
            // One operation is armed at a time, so at most one of the two tests can match and a
            // write is never counted twice.
            if (hits(Corrupt, role)) {
                std::string bytes(static_cast<const char*>(buffer), size);
                // Flipping the lowest bit keeps the size and reports a normal write: "Roe^Richard"
                // becomes "Soe^Richard". If the needle is not in this buffer, find gives npos and
                // at() throws, so a fault that damages nothing cannot pass unnoticed.
                const auto at = needle.empty() ? bytes.size() - 1 : bytes.find(needle);
                bytes.at(at) ^= 0x01;
                return ::write(fd, bytes.data(), bytes.size());
            }
            return ::write(fd, buffer, size);
        };
        ops.fsync = [](int fd) {
            if (hits(Fsync, roleOfDescriptor(fd))) {
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        };
        ops.close = [](int fd) {
            // The role has to be looked up while the descriptor is still open. The real close then
            // runs even when a failure is reported, so the descriptor does not leak and an unnamed
            // file disappears.
            const bool fail = hits(Close, roleOfDescriptor(fd));
            const int result = ::close(fd);
            if (fail) {
                errno = EIO;
                return -1;
            }
            return result;
        };
        ops.mkdirat = [](int folder, const char* path, mode_t mode) {
            // There is no descriptor and no inode yet, so the name to be created is the role.
            if (hits(Mkdir, path)) {
                errno = EACCES;
                return -1;
            }
            return ::mkdirat(folder, path, mode);
        };
        ops.renameat = [](int fromFolder, const char* from, int toFolder, const char* to) {
            // The staged copy has its name by now, and that name starts with kStagedPrefix, so it
            // can serve as the role without a look at the inode.
            if (hits(Rename, from)) {
                errno = EBUSY;
                return -1;
            }
            return ::renameat(fromFolder, from, toFolder, to);
        };
        ops.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
            // The file linked: by its descriptor's entry in /proc, or by its name.
            struct stat st {};
            ::fstatat(fromFolder, from, &st, (flags & AT_SYMLINK_FOLLOW) ? 0 : AT_SYMLINK_NOFOLLOW);
            // The stat above follows links under the same flag as linkat does. The /proc entry is
            // itself a link, and its own inode would match no role.
            if (hits(Link, roleOf(st, from))) {
                errno = EPERM; // a file system without hard links
                return -1;
            }
            return ::linkat(fromFolder, from, toFolder, to, flags);
        };
    }
};

TEST_F(SingleFile, EveryFailureBeforeTheCommitLeavesTheSourceAndNoFileBehind) {
    // Name of the temporary folder itself, used to aim a fault at the flush of that folder.
    const std::string folder = dir.path().filename().string();
    struct Case {
        Fault::Op op;
        std::string file;
        bool overwrite;
        const char* error;
        // In a save over the source the mode of the staged copy is set twice, first when the copy
        // is made and later to take over the source's bits. The case about keeping the permissions
        // therefore asks for the second call.
        int nth = 1;
        std::string needle = "";
        bool unnamedOnly = false; // a step that only an unnamed file takes
    };
    // In a save as a new file the link is the commit itself and happens with named and unnamed
    // copies alike, so its Link row is not marked unnamedOnly. The two Link rows with overwrite
    // concern the step that gives an unnamed file its name.
    const Case cases[] = {
        {Fault::Open, kStagedPrefix, true, "无法在保存目录创建文件，请检查写入权限"},
        {Fault::Fchmod, kStagedPrefix, true, "无法设置保存文件权限"},
        {Fault::Write, kStagedPrefix, true, "保存写入失败，原文件保持不变"},
        {Fault::Fsync, kStagedPrefix, true, "保存同步失败，原文件保持不变"},
        {Fault::Close, kStagedPrefix, true, "保存关闭失败，原文件保持不变"},
        {Fault::Corrupt, kStagedPrefix, true, "传输语法或像素完整性校验失败，文件未保存", 1,
         std::string("\xAF\x00\xB4\x00\xA6\x00", 6)}, // the first pixels
        // The last byte is in the trailing padding, which no edit touches and no pixel digest
        // covers: only the whole copy's digest tells it.
        {Fault::Corrupt, kStagedPrefix, true, "传输语法或像素完整性校验失败，文件未保存"},
        {Fault::Corrupt, kStagedPrefix, true, "修改值回读验证失败，文件未保存", 1, "Roe^Richard"},
        {Fault::Mkdir, kBackupsFolder, true, "无法创建原件备份目录，未覆盖文件"},
        {Fault::Fsync, folder, true, kNoBackup},
        {Fault::Open, kBackupPrefix, true, kNoBackup},
        {Fault::Fchmod, kBackupPrefix, true, kNoBackup},
        {Fault::Write, kBackupPrefix, true, kNoBackup},
        {Fault::Fsync, kBackupPrefix, true, kNoBackup},
        {Fault::Close, kBackupPrefix, true, kNoBackup},
        {Fault::Link, kBackupPrefix, true, kNoBackup, 1, "", true},
        {Fault::Fsync, kBackupsFolder, true, kNoBackup},
        {Fault::Corrupt, kBackupPrefix, true, "原件备份校验失败，未覆盖文件"},
        {Fault::Fchmod, kStagedPrefix, true, "无法保留原文件权限，未覆盖文件", 2},
        {Fault::Link, kStagedPrefix, true, "无法安全替换原文件，请关闭占用此文件的程序后重试", 1,
         "", true},
        {Fault::Rename, kStagedPrefix, true, "无法安全替换原文件，请关闭占用此文件的程序后重试"},
        {Fault::Write, kStagedPrefix, false, "保存写入失败，原文件保持不变"},
        {Fault::Fsync, kStagedPrefix, false, "保存同步失败，原文件保持不变"},
        {Fault::Link, kStagedPrefix, false,
         "无法安全另存为：目标可能已存在，或文件系统不支持安全写入"},
    };
    const fs::path copyPath = dir / "copy.dcm";
    // Unnamed staged copies and backups, and the named ones of a file system without them.
    for (const int unnamedRefusal : {0, EOPNOTSUPP}) {
        for (const Case& c : cases) {
            // With named files the step does not occur, so the fault would never be reached and
            // the save would go through.
            if (c.unnamedOnly && unnamedRefusal != 0)
                continue;
            SCOPED_TRACE(std::string(c.error) + " at " + c.file + " #" + std::to_string(c.op) +
                         (unnamedRefusal ? " (named)" : " (unnamed)"));
            // Each save over the source then has to make the backups folder and flush its parent,
            // which are the steps that the Mkdir row and the Fsync row on the temporary folder
            // need.
            fs::remove_all(dir / kBackupsFolder);
            // Built before the fault is armed, so nothing that the opening of the source does can
            // be counted as a match.
            const auto r = request({{"00100010", "Roe^Richard"}}, c.overwrite,
                                   c.overwrite ? "" : copyPath.string());
            Fault::install(c.op, c.file, c.nth, c.needle, unnamedRefusal);
            EXPECT_EQ(refusal(r), c.error);
            EXPECT_GE(Fault::seen, c.nth) << "the fault was reached";
            fileSystemOps() = realFileSystemOps();
            EXPECT_EQ(readFile(source), original);
            EXPECT_EQ(modeOf(source), sourceMode);
            // filesBelow() leaves out folders: an empty backups folder may remain after a refused
            // save, but no file may.
            EXPECT_EQ(filesBelow(dir.path()), std::vector<std::string>{"ct.dcm"});
        }
    }
}

// Names in folder that start with prefix.
std::size_t namesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::size_t n = 0;
    // With an error code the iterator of a missing folder is simply empty, so the count is 0. This
    // is needed because the backups folder does not exist yet when the staged copy is flushed.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        n += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Where the file system has unnamed files, the staged copy and the backup have no name while
// they are written, flushed and verified: a crash then leaves nothing of them. A backup is named
// once verified, a staged copy only right before the rename that takes its name away. Where the
// file system has none, the named files of the same patterns are used and cleaned up.
TEST_F(SingleFile, StagedCopiesAndBackupsHaveNoNameUntilTheyAreComplete) {
    // Static because the fsync replacement below has no captures.
    static std::vector<std::size_t> stagedVisible, backupsVisible;
    static fs::path folder;
    folder = dir.path();
    const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // An unnamed file gets its name through the entry of its descriptor in /proc, so both
    // O_TMPFILE and /proc are needed. Where either is missing, named files are expected even
    // without a refusal.
    const bool unnamed = probe >= 0 && ::access("/proc/self/fd", F_OK) == 0;
    if (probe >= 0)
        ::close(probe);
    for (const int refusal : {0, EOPNOTSUPP}) {
        const std::size_t named = refusal != 0 || !unnamed ? 1 : 0;
        for (const bool overwrite : {true, false}) {
            SCOPED_TRACE(std::string(overwrite ? "overwrite" : "save-as") +
                         (refusal ? " (named)" : ""));
            fs::remove_all(dir / kBackupsFolder);
            fs::remove(dir / "copy.dcm");
            dir.write("ct.dcm", original);
            const auto r = request({{"00100010", "Roe"}}, overwrite,
                                   overwrite ? "" : (dir / "copy.dcm").string());
            // No role starts with "nothing", so no call fails: install() serves here just to
            // refuse unnamed files. It sets the whole table and so has to come before the fsync
            // entry below.
            Fault::install(Fault::Open, "nothing", 1, "", refusal);
            stagedVisible.clear();
            backupsVisible.clear();
            fileSystemOps().fsync = [](int fd) {
                struct stat st {};
                // Flushes of folders are left out, as they would add entries between the two that
                // the expected lists hold.
                if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                    stagedVisible.push_back(namesStartingWith(folder, kStagedPrefix));
                    backupsVisible.push_back(
                        namesStartingWith(folder / kBackupsFolder, kBackupPrefix));
                }
                return ::fsync(fd);
            };
            const SingleFileSaveAnswer answer = engine->SaveSingleFile(r);
            fileSystemOps() = realFileSystemOps();
            ASSERT_TRUE(answer.result && !answer.error);
            // The staged copy's flush, then the backup's.
            using Counts = std::vector<std::size_t>;
            // With named files a save over the source gives {1, 1} for the staged copy, which is
            // there at both flushes, and {0, 1} for the backup. With unnamed files all four counts
            // are 0. A save as a new file has one flush and makes no backup.
            const Counts staged = overwrite ? Counts{named, named} : Counts{named};
            const Counts backups = overwrite ? Counts{0, named} : Counts{0};
            EXPECT_EQ(stagedVisible, staged);
            EXPECT_EQ(backupsVisible, backups);
            EXPECT_EQ(namesStartingWith(folder, kStagedPrefix), 0u);
            EXPECT_EQ(backupsIn(dir.path()).size(), overwrite ? 1u : 0u);
            if (overwrite) {
                EXPECT_EQ(readFile(answer.result->BackupPath), original);
            }
            EXPECT_EQ(dcmdumpTopLevel(answer.result->Path).at("00100010"), "Roe");
        }
    }
}

// Another process swaps the folder a save writes into for a link to a folder elsewhere, right as
// the file is created there: the save goes on in the folder it holds, and nothing is written
// through the link. The path the answer would name then leads through the link, so the save is
// refused and what it wrote is taken back.
TEST_F(SingleFile, ASwappedFolderNeverRedirectsASave) {
    static std::string swappedFolder;
    static std::function<void()> swap;
    const fs::path elsewhere = dir / "elsewhere";
    struct Case {
        const char* name;
        bool overwrite;
        std::string folder; // where the file is created as the swap happens
        const char* error;
    };
    const Case cases[] = {
        {"save-as into another folder", false, "other", kNoSafeSaveAs},
        {"the backup of a save over the source", true, kBackupsFolder, kNoBackup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / kBackupsFolder);
        fs::remove_all(dir / "other");
        fs::remove_all(dir / ".bait");
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        // The folder has to exist before the save, or there would be nothing to exchange. In the
        // second case this is the backups folder itself.
        fs::create_directories(dir / c.folder);
        dir.write("ct.dcm", original);
        const auto r = request({{"00100010", "Roe"}}, c.overwrite,
                               c.overwrite ? "" : (dir / "other/copy.dcm").string());
        swappedFolder = c.folder;
        // RENAME_EXCHANGE swaps two names in one step, so there is no moment at which the folder
        // is missing. Afterwards the link stands at the old name and the real folder at .bait.
        swap = [&, folder = dir / c.folder] {
            fs::create_directory_symlink(elsewhere, dir / ".bait");
            ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, (dir / ".bait").c_str(),
                                  RENAME_EXCHANGE),
                      0);
        };
        fileSystemOps().openat = [](int folder, const char* name, int flags, mode_t mode) {
            const bool creates = (flags & O_TMPFILE) == O_TMPFILE || (flags & O_CREAT) != 0;
            // At this point the save already holds the folder and is about to create a file in it.
            // The name is read before the swap, since the same descriptor reports .bait
            // afterwards.
            if (swap && creates && descriptorPath(folder).filename() == swappedFolder)
                std::exchange(swap, nullptr)(); // the swap runs once
            return ::openat(folder, name, flags, mode);
        };
        EXPECT_EQ(refusal(r), c.error);
        fileSystemOps() = realFileSystemOps();
        EXPECT_FALSE(swap) << "the swap happened";
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // The folder held, which now stands where the link was, keeps nothing of the save.
        EXPECT_TRUE(filesBelow(dir / ".bait").empty());
        EXPECT_EQ(readFile(source), original);
        // This name now belongs to the link, so the folder it leads to is not touched.
        fs::remove(dir / c.folder);
    }
}

// In a folder others may write to (a team's scratch folder, 1777), another user can make the
// backups folder before the first save: a backup there could be read or replaced by that user.
// Only a real folder of the user's own that nobody else may write to is used; otherwise the save
// over the source is refused and writes nothing.
TEST_F(SingleFile, ABackupsFolderThatOthersMayWriteToIsNeverUsed) {
    static std::function<void(const fs::path&)> makeFirst;
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner; // 0: the user's own
    };
    const uid_t nobody = 65534;
    // The mode and the owner count separately: 0755 would do for the user's own folder but not for
    // somebody else's. The sticky bit stops others from removing names that are not theirs, not
    // from adding new ones, so 01777 is refused as well.
    const Case cases[] = {
        {"writable by everyone", 0777, 0},
        {"writable by everyone, sticky", 01777, 0},
        {"writable by the group", 0770, 0},
        {"another user's, readable only", 0755, nobody},
        {"another user's, open to the user", 0777, nobody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && ::geteuid() != 0) {
            std::printf("skipped \"%s\": giving a folder to another user needs root\n", c.name);
            continue;
        }
        fs::remove_all(dir / kBackupsFolder);
        dir.write("ct.dcm", original);
        // The other user is first, right as the save makes the folder.
        makeFirst = [&c](const fs::path& folder) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            // mkdir filters its mode through the umask and chmod does not, so this second step
            // gives the folder exactly the mode of the case.
            ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
            if (c.owner != 0) {
                ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
            }
        };
        fileSystemOps().mkdirat = [](int folder, const char* name, mode_t mode) {
            if (makeFirst && std::string_view(name) == kBackupsFolder)
                std::exchange(makeFirst, nullptr)(descriptorPath(folder) / name);
            // Fails with EEXIST once the folder was made first. The save may not take this as
            // success, but has to look at the owner and mode of the folder it finds.
            return ::mkdirat(folder, name, mode);
        };
        EXPECT_EQ(refusal(request({{"00100010", "Roe"}}, true)),
                  "原件备份目录不可用或为符号链接，未覆盖文件");
        fileSystemOps() = realFileSystemOps();
        EXPECT_FALSE(makeFirst) << "the folder was made first";
        EXPECT_TRUE(fs::is_empty(dir / kBackupsFolder));
        EXPECT_EQ(readFile(source), original);
        EXPECT_EQ(filesBelow(dir.path()), std::vector<std::string>{"ct.dcm"});
    }
    // A folder of the user's own, closed to others, serves.
    fs::remove_all(dir / kBackupsFolder);
    // The group may read and enter this folder but not write to it. The rule is about writing, so
    // 0750 is accepted.
    ASSERT_EQ(::mkdir((dir / kBackupsFolder).c_str(), 0750), 0);
    const SingleFileSaveAnswer answer =
        engine->SaveSingleFile(request({{"00100010", "Roe"}}, true));
    ASSERT_TRUE(answer.result && !answer.error) << (answer.error ? answer.error->message : "");
    EXPECT_EQ(readFile(answer.result->BackupPath), original);
}

// Someone who may rename folders on the way moves the folder that was written into away right
// after the new name appeared in it, and puts a folder of their own (empty, or holding a file of
// the same name) in its place. The answer never names a path that no longer leads to the file
// written: before the commit over the source the save is refused; a new file's name is taken
// back and the save refused; after the rename over the source the answer says to check it.
TEST_F(SingleFile, AFolderMovedAwayAfterTheNewNameNeverLetsTheAnswerNameAnotherFile) {
    static std::function<void()> move;
    static std::string nameLinked; // the new name after whose link the folder moves
    static bool afterRename = false;
    struct Case {
        const char* name;
        bool overwrite;
        std::string folder;  // moved away
        std::string linked;  // the prefix of the name linked, or "" for the rename
        bool forged;         // the folder put in its place holds a file of the same name
        const char* refused; // nullptr: committed, with the partial-success sentence
    };
    const Case cases[] = {
        {"save-as, an empty folder put in place", false, "other", "copy.dcm", false, kNoSafeSaveAs},
        {"save-as, a forged file put in place", false, "other", "copy.dcm", true, kNoSafeSaveAs},
        {"backup before the rename", true, kBackupsFolder, kBackupPrefix, false, kNoBackup},
        {"backup before the rename, forged", true, kBackupsFolder, kBackupPrefix, true, kNoBackup},
        {"backup after the rename", true, kBackupsFolder, "", false, nullptr},
    };
    const fs::path away = dir / "away";
    const Bytes forgery = {'f', 'o', 'r', 'g', 'e', 'd'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / kBackupsFolder);
        fs::remove_all(dir / "other");
        fs::remove_all(away);
        fs::create_directories(dir / "other");
        dir.write("ct.dcm", original);
        const auto r = request({{"00100010", "Roe"}}, c.overwrite,
                               c.overwrite ? "" : (dir / "other/copy.dcm").string());
        nameLinked = c.linked;
        afterRename = c.linked.empty();
        // A descriptor held on the folder follows it to away, while the old path now leads to the
        // new folder. A forged case puts one file there for each name found in the moved folder,
        // so the name of the backup need not be known.
        move = [&, folder = dir / c.folder] {
            fs::rename(folder, away);
            fs::create_directory(folder);
            if (c.forged) {
                for (const auto& entry : fs::directory_iterator(away))
                    dir.write(c.folder + "/" + entry.path().filename().string(), forgery);
            }
        };
        fileSystemOps().linkat = [](int fromFolder, const char* from, int toFolder, const char* to,
                                    int flags) {
            const int result = ::linkat(fromFolder, from, toFolder, to, flags);
            // A staged copy may get its name by a link as well, so the prefix of the new name
            // picks out the link that is meant.
            if (move && !nameLinked.empty() && std::string_view(to).rfind(nameLinked, 0) == 0)
                std::exchange(move, nullptr)(); // the move happens once
            return result;
        };
        fileSystemOps().renameat = [](int fromFolder, const char* from, int toFolder,
                                      const char* to) {
            const int result = ::renameat(fromFolder, from, toFolder, to);
            if (move && afterRename)
                std::exchange(move, nullptr)();
            return result;
        };
        const SingleFileSaveAnswer answer = engine->SaveSingleFile(r);
        fileSystemOps() = realFileSystemOps();
        EXPECT_FALSE(move) << "the folder was moved";
        if (c.refused != nullptr) {
            EXPECT_FALSE(answer.result);
            ASSERT_TRUE(answer.error);
            EXPECT_EQ(answer.error->message, c.refused);
            EXPECT_EQ(readFile(source), original);
            // What the save wrote is gone from the folder it held; the other one is untouched.
            EXPECT_TRUE(filesBelow(away).empty());
            // Runs zero times when an empty folder was put in place. Otherwise it shows that the
            // cleanup did not touch the file at the old path, although it has the name that the
            // save used.
            for (const std::string& left : filesBelow(dir / c.folder))
                EXPECT_EQ(readFile(dir / c.folder / left), forgery) << left;
        } else {
            // The rename cannot be taken back at this point, so the answer holds both a result and
            // an error, and no preview.
            ASSERT_TRUE(answer.result);
            ASSERT_TRUE(answer.error);
            EXPECT_EQ(answer.error->message, kReadBackFailed);
            EXPECT_FALSE(answer.result->Preview);
            EXPECT_EQ(dcmdumpTopLevel(source).at("00100010"), "Roe");
            // Nothing is undone after the rename: the verified backup stays where it was written.
            const auto kept = filesBelow(away);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(readFile(away / kept[0]), original);
        }
    }
}

// After the rename over the source and its read-back, right as the answer's paths are checked,
// someone who may write into the source's folder moves the saved file away and puts a file of
// their own at its name. The answer names that path: it says to check it.
TEST_F(SingleFile, ASavedFileReplacedBeforeTheAnswerIsAnsweredAsToBeChecked) {
    static bool renamed = false;
    static std::function<void()> replace;
    // A static keeps its value when the test is repeated in the same process, so the flag is reset
    // by hand.
    renamed = false;
    const Bytes forgery = {'f', 'o', 'r', 'g', 'e', 'd'};
    replace = [&] {
        fs::rename(source, dir / "moved.dcm");
        dir.write("ct.dcm", forgery);
    };
    const auto r = request({{"00100010", "Roe"}}, true);
    fileSystemOps().renameat = [](int fromFolder, const char* from, int toFolder, const char* to) {
        const int result = ::renameat(fromFolder, from, toFolder, to);
        // Set by a rename that succeeded, so an opening of "/" before the commit does not set off
        // the replacement.
        renamed = result == 0;
        return result;
    };
    // The answer's checks walk from "/"; the read-back before them does not.
    fileSystemOps().openat = [](int folder, const char* name, int flags, mode_t mode) {
        if (renamed && replace && std::string_view(name) == "/")
            std::exchange(replace, nullptr)();
        return ::openat(folder, name, flags, mode);
    };
    const SingleFileSaveAnswer answer = engine->SaveSingleFile(r);
    fileSystemOps() = realFileSystemOps();
    EXPECT_FALSE(replace) << "the saved file was replaced";
    ASSERT_TRUE(answer.result);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->message, kReadBackFailed);
    EXPECT_FALSE(answer.result->Preview);
    // Nothing is undone: the saved file is where it was moved, and the backup where it was made.
    EXPECT_EQ(dcmdumpTopLevel(dir / "moved.dcm").at("00100010"), "Roe");
    EXPECT_EQ(readFile(answer.result->BackupPath), original);
}

TEST_F(SingleFile, ASourceChangedRightBeforeTheCommitIsNeverReplaced) {
    static std::function<void()> duringFlush;
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* error;
    };
    // The first change keeps the bytes and so also the digest; what tells it is that another file
    // stands at the path, hence kMoved. The second keeps the file and drops its last byte, hence
    // kChanged.
    const Case cases[] = {
        {"replaced by a copy of the same bytes",
         [&] {
             dir.write("swap.dcm", original);
             fs::rename(dir / "swap.dcm", source);
         },
         kMoved},
        {"rewritten in place",
         [&] { dir.write("ct.dcm", Bytes(original.begin(), original.end() - 1)); }, kChanged},
        {"made a link",
         [&] {
             dir.write("swap.dcm", original);
             fs::remove(source);
             fs::create_symlink(dir / "swap.dcm", source);
         },
         kMoved},
        {"removed", [&] { fs::remove(source); }, kMoved},
    };
    for (const bool overwrite : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (overwrite ? " (overwrite)" : " (save-as)"));
            const auto r = request({{"00100010", "Roe^Richard"}}, overwrite,
                                   overwrite ? "" : (dir / "copy.dcm").string());
            // The staged copy's flush comes after every earlier check of the source.
            duringFlush = c.change;
            fileSystemOps().fsync = [](int fd) {
                // Acts on the first flush of the save and is then cleared, so later flushes pass
                // and the change is made once.
                if (duringFlush) {
                    duringFlush();
                    duringFlush = nullptr;
                }
                return ::fsync(fd);
            };
            EXPECT_EQ(refusal(r), c.error);
            fileSystemOps() = realFileSystemOps();
            EXPECT_FALSE(fs::exists(dir / "copy.dcm"));
            EXPECT_TRUE(backupsIn(dir.path()).empty());
            for (const std::string& left : filesBelow(dir.path()))
                EXPECT_EQ(left.find(kStagedPrefix), std::string::npos) << left;

            fs::remove_all(dir / kBackupsFolder);
            // The cases leave different files behind. Removing a name that does not exist is no
            // error, so one cleanup fits them all, and source is removed before the write in case
            // it is a link.
            fs::remove(dir / "swap.dcm");
            fs::remove(source);
            dir.write("ct.dcm", original);
        }
    }
}

TEST_F(SingleFile, ACommittedSaveIsAnsweredAsSavedEvenWhenItsReadBackFails) {
    // The folder flush after the rename fails: the new file and its backup stand.
    fs::create_directory(dir / kBackupsFolder);
    // As the backups folder is already there, the save has no need to flush the parent before the
    // commit, and the first matching flush is the one after the rename.
    Fault::install(Fault::Fsync, dir.path().filename().string());
    SingleFileSaveAnswer answer = engine->SaveSingleFile(request({{"00100010", "Roe"}}, true));
    fileSystemOps() = realFileSystemOps();
    ASSERT_TRUE(answer.result);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->message, kReadBackFailed);
    EXPECT_FALSE(answer.result->Preview);
    EXPECT_EQ(readFile(answer.result->BackupPath), original);
    EXPECT_EQ(dcmdumpTopLevel(source).at("00100010"), "Roe");

    // The committed file is damaged by someone else right after the commit.
    for (const bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "save-as");
        fs::remove_all(dir / kBackupsFolder);
        dir.write("ct.dcm", original);
        const fs::path copyPath = dir / "copy.dcm";
        fs::remove(copyPath);
        const auto r =
            request({{"00100010", "Roe"}}, overwrite, overwrite ? "" : copyPath.string());
        static std::function<void(const fs::path&)> afterCommit;
        // Appends one byte through the path and not through the seam, so size and digest no longer
        // fit what was written, while each step of the save itself reported success.
        afterCommit = [](const fs::path& path) {
            std::ofstream(path, std::ios::binary | std::ios::app) << "x";
        };
        fileSystemOps().renameat = [](int fromFolder, const char* from, int toFolder,
                                      const char* to) {
            const int result = ::renameat(fromFolder, from, toFolder, to);
            afterCommit(descriptorPath(toFolder) / to);
            return result;
        };
        // Only the commit's link: the backup and the staged copy get names by links too.
        fileSystemOps().linkat = [](int fromFolder, const char* from, int toFolder, const char* to,
                                    int flags) {
            const int result = ::linkat(fromFolder, from, toFolder, to, flags);
            if (std::string_view(to) == "copy.dcm")
                afterCommit(descriptorPath(toFolder) / to);
            return result;
        };
        answer = engine->SaveSingleFile(r);
        fileSystemOps() = realFileSystemOps();
        ASSERT_TRUE(answer.result);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->message, kReadBackFailed);
        EXPECT_FALSE(answer.result->Preview);
        EXPECT_EQ(answer.result->Path, fs::canonical(overwrite ? source : copyPath).string());
        if (overwrite)
            EXPECT_EQ(readFile(answer.result->BackupPath), original);
        else
            EXPECT_EQ(answer.result->BackupPath, "");
        EXPECT_EQ(backupsIn(dir.path()).size(), overwrite ? 1u : 0u);
    }
}

TEST_F(SingleFile, SavesOfOneSourceNeverInterleave) {
    // Both requests carry the digest of the same opening: exactly one may commit.
    for (int round = 0; round < 5; ++round) {
        // The winner of the round before has changed ct.dcm, so it is written back first. The
        // order of two threads varies from run to run, and several rounds give different orders a
        // chance.
        dir.write("ct.dcm", original);
        const auto first = request({{"00100010", "First"}}, true);
        const auto second = request({{"00100010", "Second"}}, true);
        SingleFileSaveAnswer a, b;
        std::thread one([&] { a = engine->SaveSingleFile(first); });
        std::thread two([&] { b = engine->SaveSingleFile(second); });
        one.join();
        two.join();
        // The values must differ: with both true one save would have replaced the other unnoticed,
        // with both false neither would have been done.
        ASSERT_NE(bool(a.result), bool(b.result));
        const SingleFileSaveAnswer& refused = a.result ? b : a;
        ASSERT_TRUE(refused.error);
        // The later save finds the file as the earlier one left it, so its digest no longer fits.
        // It is refused like any edit based on an outdated opening.
        EXPECT_EQ(refused.error->message, kModified);
        EXPECT_EQ(dcmdumpTopLevel(source).at("00100010"), a.result ? "First" : "Second");
    }
}

} // namespace
} // namespace tagwright::dicomcore
