#include "single_file.hpp"

#include "dicomcore/text.hpp"
#include "digest.hpp"
#include "document_reading.hpp"
#include "filesystem.hpp"
#include "inspect.hpp"
#include "rule_application.hpp"
#include "rule_checks.hpp"
#include "serialised_output.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace tagwright::dicomcore {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReadOnlyStructure =
    "只读：仅支持已有的顶层标准文本标签；序列、数值、像素和结构标签不可修改";
constexpr const char* kReadOnlyIncomplete =
    "只读：原值过长或无法完整解码，请勿用截断的预览值覆盖文件";
constexpr const char* kNotARegularFile = "请选择可读取的普通 DICOM 文件；不支持直接编辑符号链接";
constexpr const char* kNoBackup = "无法创建原件备份，未覆盖文件";
constexpr const char* kSourceMoved = "原文件已移动、替换或变成链接，请重新打开后编辑；未保存";
constexpr const char* kSourceChanged = "原文件已改变，请重新打开 Tag 预览后再编辑；未保存";
constexpr const char* kCaughtFault = "DICOM 解析失败，文件保持不变";
constexpr const char* kReadBackFailed =
    "文件已保存，但保存后的完整性回读未通过；请检查保存位置，直接保存的原件备份已保留";
constexpr const char* kNoSafeSaveAs = "无法安全另存为：目标可能已存在，或文件系统不支持安全写入";
constexpr const char* kPreviewFailed =
    "文件已保存，但保存后的 Tag 预览无法读取；请检查保存位置，直接保存的原件备份已保留";

// The source as resolved: its folder held open, and the identity that every later examination
// must find again. Every step of a save reaches the file through that folder handle, opened
// without following links, so that no path checked once is looked up again.
struct resolvedSource {
    fs::path path;
    Descriptor folder;
    std::string name;
    struct stat info {};
};

Result<resolvedSource> singleFileSource(const std::string& given) {
    // A NUL would silently cut the path short and name another file.
    if (trimWhiteSpace(given).empty() || given.find('\0') != std::string::npos)
        return Error{"DICOM 文件路径无效"};
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(given), ec);
    if (ec || absolute.empty())
        return Error{"DICOM 文件路径无效"};
    // Not following a final link: a link to a file is refused, whatever it points to.
    struct stat st {};
    if (::lstat(absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Error{kNotARegularFile};
    const fs::path folder = fs::canonical(absolute.parent_path(), ec);
    if (ec)
        return Error{"DICOM 文件路径不可访问"};
    resolvedSource source;
    source.folder = openFolderPath(folder).folder;
    if (!source.folder)
        return Error{"DICOM 文件路径不可访问"};
    source.name = absolute.filename().string();
    source.path = folder / source.name;
    // The identity kept is that of the file in the folder held, which every later step reaches.
    if (::fstatat(source.folder.get(), source.name.c_str(), &source.info, AT_SYMLINK_NOFOLLOW) !=
            0 ||
        !S_ISREG(source.info.st_mode))
        return Error{kNotARegularFile};
    return source;
}

// A file in a folder held, opened for reading without following a link and without blocking on
// a FIFO; -1 with errno on failure.
int openFileAt(int folder, const std::string& name) {
    return ::openat(folder, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

ReadOutcome readDocumentAt(int folder, const std::string& name) {
    const Descriptor fd(openFileAt(folder, name));
    if (!fd) {
        ReadOutcome out;
        out.error = Error{"无法读取文件"};
        return out;
    }
    return readDocument(fd.get());
}

// The file in the folder held is still the file resolved before and still has the expected
// bytes. Identity and digest come from one descriptor opened without following a link, so the
// file checked is the file that a rename then replaces.
Status singleFileUnchanged(const resolvedSource& source, const std::string& expected) {
    const Descriptor fd(openFileAt(source.folder.get(), source.name));
    if (!fd) {
        const bool gone = errno == ENOENT || errno == ELOOP || errno == ENOTDIR;
        return Error{gone ? kSourceMoved : kSourceChanged};
    }
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != source.info.st_dev ||
        now.st_ino != source.info.st_ino)
        return Error{kSourceMoved};
    const auto digest = descriptorHash(fd.get());
    if (!digest || *digest != expected)
        return Error{kSourceChanged};
    return {};
}

SingleFileEditSnapshot singleFileSnapshot(const fs::path& resolved, const document& doc,
                                          std::string digest) {
    SingleFileEditSnapshot snapshot;
    snapshot.Path = resolved.string();
    snapshot.SourceHash = std::move(digest);
    snapshot.charset = doc.charset;
    snapshot.Fields.reserve(doc.elements.size());
    for (const element& e : doc.elements) {
        const TagInfo info = tagInfo(e.tag);
        SingleFileEditField field;
        field.Tag = tagText(e.tag);
        field.Keyword = info.keyword;
        field.VR = e.vr;
        field.VM = tagVM(e.tag);
        field.Editable = editable(e.tag, e.vr) && e.vr == info.vr && info.keyword != "Unknown";
        if (!field.Editable)
            field.ReadOnlyReason = kReadOnlyStructure;
        if (textVR(e.vr)) {
            InspectedText shown = inspectDecodedTextValue(e.value, e.vr, doc.charset);
            field.Value = std::move(shown.text);
            // Saving a cut or summarised value would overwrite the real one with its display.
            if (shown.truncated || !shown.decoded) {
                field.Editable = false;
                field.ReadOnlyReason = kReadOnlyIncomplete;
            }
        }
        snapshot.Fields.push_back(std::move(field));
    }
    return snapshot;
}

// Where a save goes: a path for the answer, and the folder handle and name that every step uses.
struct destination {
    fs::path path;
    Descriptor owned; // a save-as's own folder; an overwrite uses the source's
    int borrowed = -1;
    std::string name;

    int folder() const { return owned ? owned.get() : borrowed; }
};

destination overSource(const resolvedSource& source) {
    return destination{source.path, Descriptor(), source.folder.get(), source.name};
}

Result<destination> singleFileDestination(const resolvedSource& source,
                                          const SingleFileSaveRequest& request) {
    if (request.OverwriteSource && request.DestinationPath.empty())
        return overSource(source);
    if (trimWhiteSpace(request.DestinationPath).empty())
        return Error{"请选择另存为文件路径"};
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(request.DestinationPath), ec);
    if (ec || absolute.empty() || request.DestinationPath.find('\0') != std::string::npos)
        return Error{"保存路径无效"};
    const fs::path folder = fs::canonical(absolute.parent_path(), ec);
    if (ec)
        return Error{"保存目录不存在或不可访问"};
    FolderOutcome held = openFolderPath(folder);
    if (!held.folder)
        return Error{"保存目录不存在或不可访问"};
    const std::string name = absolute.filename().string();
    const fs::path candidate = folder / name;
    const bool same = candidate == source.path ||
                      lowerText(candidate.string()) == lowerText(source.path.string());
    if (request.OverwriteSource) {
        if (same)
            return overSource(source);
        return Error{"直接保存仅允许替换当前文件，请使用另存为保存到其他路径"};
    }
    if (same)
        return Error{"另存为不能覆盖当前文件，请选择新的文件名或明确选择直接保存"};
    // Only an answer that nothing is there lets it pass; "" "." and ".." name the folder itself.
    struct stat st {};
    const bool plain = !name.empty() && name != "." && name != "..";
    if (!plain || ::fstatat(held.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT)
        return Error{"另存为目标已经存在或不可访问，请选择新的文件名"};
    return destination{candidate, std::move(held.folder), -1, name};
}

// Writes bytes to a new file of its own in folder: unnamed where the file system allows it,
// else created exclusively under a random name; given its permission, written, flushed and
// closed. On failure nothing of it is left.
Result<TemporaryFile> singleFileStage(int folder, const std::string& prefix,
                                      const std::string& suffix, ByteView bytes,
                                      mode_t permission) {
    TemporaryFile file;
    int error = 0;
    if (!file.create(folder, prefix, suffix, error))
        return Error{"无法在保存目录创建文件，请检查写入权限"};
    if (fileSystemOps().fchmod(file.fd(), permission) != 0)
        return Error{"无法设置保存文件权限"};
    if (!writeAll(file.fd(), bytes))
        return Error{"保存写入失败，原文件保持不变"};
    if (fileSystemOps().fsync(file.fd()) != 0)
        return Error{"保存同步失败，原文件保持不变"};
    if (!file.close())
        return Error{"保存关闭失败，原文件保持不变"};
    return file;
}

Status checkSingleFileValue(const SingleFileEditSnapshot* snapshot, std::string_view tag,
                            std::string_view value) {
    if (snapshot == nullptr)
        return Error{"请重新打开 DICOM 文件后编辑"};
    const auto parsed = parseTag(tag);
    if (!parsed)
        return Error{"标签格式无效"};
    const std::string text = tagText(*parsed);
    const auto field = std::find_if(snapshot->Fields.begin(), snapshot->Fields.end(),
                                    [&](const SingleFileEditField& f) { return f.Tag == text; });
    if (field == snapshot->Fields.end())
        return Error{"此文件中不存在该标签，单文件编辑不能新增标签"};
    if (!field->Editable)
        return Error{field->ReadOnlyReason};
    Rule rule;
    rule.TargetTag = text;
    rule.Action = ruleActionName(RuleAction::Set);
    rule.Value = std::string(value);
    rule.VR = field->VR;
    TW_TRY(Validate(rule));
    if (snapshot->charset == "ISO_IR 192")
        return {};
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return Error{"当前字符集不支持写入非 ASCII 值；中文修改需要 ISO_IR 192 UTF-8 文件"};
    return {};
}

// The staged copy reads back, through its own descriptor, with the source's syntax and pixel
// data, every edited value, and exactly the bytes that were meant to be written: an element that
// no edit touched is checked here too, before anything is committed.
Status verifyStaged(const TemporaryFile& staged, const fs::path& destination,
                    const std::string& syntax, const std::string& pixels,
                    const std::vector<ChangeRow>& rows, const std::string& savedHash) {
    const ReadOutcome back = readDocument(staged.fd());
    if (!back.doc)
        return *back.error;
    if (back.doc->syntax != syntax || pixelHash(*back.doc) != pixels)
        return Error{"传输语法或像素完整性校验失败，文件未保存"};
    for (const ChangeRow& row : rows) {
        // Every edit sets a value, so every row has one to read back.
        if (!row.after || back.doc->find(row.tag) == nullptr ||
            back.doc->value(row.tag) != trimTrailingBlanksAndNuls(*row.after))
            return Error{"修改值回读验证失败，文件未保存"};
    }
    if (hashBytes(*back.bytes) != savedHash)
        return Error{"传输语法或像素完整性校验失败，文件未保存"};
    TW_TRY(inspectBytes(ByteView(*back.bytes), destination));
    return {};
}

// Over the source: a verified backup first, then one rename. Nothing before the rename is
// visible at the source's name; the backup stays only when the rename succeeded.
Status commitOverSource(const resolvedSource& source, const std::string& sourceHash,
                        ByteView sourceBytes, TemporaryFile& staged, SingleFileSaveResult& result,
                        SingleFileSaveAnswer& answer, FileIdentity& backupWritten) {
    const int folder = source.folder.get();
    if (fileSystemOps().mkdirat(folder, kBackupsFolder, 0700) == 0) {
        // The new folder's own entry must survive a power loss as much as the backup in it.
        if (!syncFolder(folder))
            return Error{kNoBackup};
    } else if (errno != EEXIST) {
        return Error{"无法创建原件备份目录，未覆盖文件"};
    }
    // Opened without following a link: the folder examined is the folder written into. In a
    // folder that others may write to, another user may have made it first: a backup there could
    // be replaced or read by that user, so only a folder of our own that nobody else may write
    // to is used.
    const FolderOutcome backups = openFolder(folder, kBackupsFolder);
    struct stat held {};
    if (!backups.folder || ::fstat(backups.folder.get(), &held) != 0 || !S_ISDIR(held.st_mode) ||
        held.st_uid != ::geteuid() || (held.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Error{"原件备份目录不可用或为符号链接，未覆盖文件"};

    auto created =
        singleFileStage(backups.folder.get(), kBackupPrefix, kBackupSuffix, sourceBytes, 0600);
    if (!created)
        return Error{kNoBackup};
    TemporaryFile backup = std::move(*created);
    const WholeFile copy = readWholeFile(backup.fd());
    if (!copy.bytes || !std::ranges::equal(*copy.bytes, sourceBytes))
        return Error{"原件备份校验失败，未覆盖文件"};
    // Only a complete, verified backup gets a name.
    if (!backup.giveName() || !syncFolder(backups.folder.get()))
        return Error{kNoBackup};

    // The answer will name the backup by its path: that path, from "/", must lead to it, not to
    // a folder someone who may rename the source's folder put there meanwhile.
    const fs::path backupPath = source.path.parent_path() / kBackupsFolder / backup.name();
    const auto backupIdentity = identityOf(backup.fd());
    if (!backupIdentity || !pathLeadsTo(backupPath, *backupIdentity))
        return Error{kNoBackup};

    if (fileSystemOps().fchmod(staged.fd(), source.info.st_mode & 0777) != 0)
        return Error{"无法保留原文件权限，未覆盖文件"};
    TW_TRY(singleFileUnchanged(source, sourceHash));
    result.BackupPath = backupPath.string();
    // A rename needs a name to take: the staged copy gets one only now, so a crash before this
    // point leaves nothing of it where it can have a name at all.
    if (!staged.giveName() ||
        fileSystemOps().renameat(folder, staged.name().c_str(), folder, source.name.c_str()) != 0)
        return Error{"无法安全替换原文件，请关闭占用此文件的程序后重试"};
    staged.keepName();
    backup.keepName();
    backupWritten = *backupIdentity;
    answer.result = std::move(result);
    // Committed: from here on nothing is undone, a failure only qualifies the answer.
    if (!syncFolder(folder))
        answer.error = Error{kReadBackFailed};
    return {};
}

// As a new file: a link, which never replaces an existing file.
Status commitAsNewFile(const resolvedSource& source, const std::string& sourceHash,
                       const destination& target, const TemporaryFile& staged,
                       SingleFileSaveResult& result, SingleFileSaveAnswer& answer) {
    TW_TRY(singleFileUnchanged(source, sourceHash));
    if (!staged.linkAs(target.folder(), target.name))
        return Error{kNoSafeSaveAs};
    answer.result = std::move(result);
    if (!syncFolder(target.folder()))
        answer.error = Error{kReadBackFailed};
    return {};
}

// The committed file, read back through the folder held: its bytes, syntax and pixels as saved,
// and its tag list for the answer.
void readBackCommitted(const destination& target, const std::string& savedHash,
                       const std::string& syntax, const std::string& pixels,
                       SingleFileSaveAnswer& answer) {
    const ReadOutcome saved = readDocumentAt(target.folder(), target.name);
    if (!saved.doc || hashBytes(*saved.bytes) != savedHash || saved.doc->syntax != syntax ||
        pixelHash(*saved.doc) != pixels) {
        answer.error = Error{kReadBackFailed};
        return;
    }
    auto preview = inspectBytes(ByteView(*saved.bytes), target.path);
    if (!preview) {
        answer.error = Error{kPreviewFailed};
        return;
    }
    answer.result->Preview = std::move(*preview);
}

// The save under the save lock. An error means nothing was committed; once committed,
// answer.result is set and the rest only decides answer.error and the preview.
Status saveEdits(const SingleFileSaveRequest& request, SingleFileSaveAnswer& answer) {
    TW_TRY_ASSIGN(const resolvedSource source, singleFileSource(request.SourcePath));
    ReadOutcome read = readDocumentAt(source.folder.get(), source.name);
    if (!read.doc)
        return *read.error;
    const SharedBytes sourceBytes = read.bytes;
    if (request.SourceHash.empty() || hashBytes(*sourceBytes) != request.SourceHash)
        return Error{"文件已被修改，请重新打开 Tag 预览后再编辑；未保存任何更改"};
    TW_TRY(singleFileUnchanged(source, request.SourceHash));
    if (request.Values.empty())
        return Error{"没有需要保存的修改"};

    document& doc = *read.doc;
    const SingleFileEditSnapshot snapshot =
        singleFileSnapshot(source.path, doc, request.SourceHash);
    std::map<std::string, std::string> edits; // by "%08X": ascending tag texts
    for (const auto& [key, value] : request.Values) {
        TW_TRY(checkSingleFileValue(&snapshot, key, value));
        TW_TRY_ASSIGN(const Tag tag, parseTag(key));
        if (!edits.emplace(tagText(tag), value).second)
            return Error{"修改列表包含重复标签"};
    }
    std::vector<Rule> rules;
    for (const auto& [tag, value] : edits)
        rules.push_back(Rule{.ID = tag,
                             .Enabled = true,
                             .TargetTag = tag,
                             .Action = std::string(ruleActionName(RuleAction::Set)),
                             .Value = value,
                             .MissingBehavior = "error"});

    const std::string pixels = pixelHash(doc);
    const std::string syntax = doc.syntax;
    UIDMap uids;
    TW_TRY_ASSIGN(const auto rows, applyRules(doc, rules, uids, "single"));
    if (rows.empty())
        return Error{"标签值没有变化，无需保存"};
    TW_TRY_ASSIGN(const SerialisedOutput output, SerialisedOutput::of(doc));
    const FileBytes bytes = output.gather();
    const std::string savedHash = output.hash();

    TW_TRY_ASSIGN(const destination target, singleFileDestination(source, request));
    TW_TRY_ASSIGN(TemporaryFile staged,
                  singleFileStage(target.folder(), kStagedPrefix, kStagedSuffix, bytes, 0600));
    TW_TRY(verifyStaged(staged, target.path, syntax, pixels, rows, savedHash));

    SingleFileSaveResult result;
    result.Path = target.path.string();
    result.ChangedTags = static_cast<std::int64_t>(rows.size());
    FileIdentity backup;
    if (request.OverwriteSource)
        TW_TRY(commitOverSource(source, request.SourceHash, *sourceBytes, staged, result, answer,
                                backup));
    else
        TW_TRY(commitAsNewFile(source, request.SourceHash, target, staged, result, answer));
    if (!answer.error)
        readBackCommitted(target, savedHash, syntax, pixels, answer);

    // Right before the answer, the paths it names must lead, from "/" and without a link, to the
    // files written: someone who may rename a folder on the way could have put another there
    // since they were opened. A new file that its path does not name is taken back; a replaced
    // source stays replaced, and the answer says to check it.
    if (request.OverwriteSource) {
        const auto replaced = identityOf(staged.fd());
        if (!pathLeadsTo(answer.result->BackupPath, backup) || !replaced ||
            !pathLeadsTo(answer.result->Path, *replaced)) {
            answer.result->Preview.reset();
            answer.error = Error{kReadBackFailed};
        }
        return {};
    }
    const auto saved = identityOf(staged.fd());
    if (!saved || !pathLeadsTo(target.path, *saved)) {
        if (saved)
            removeName(target.folder(), target.name, *saved);
        answer.result.reset();
        return Error{kNoSafeSaveAs};
    }
    return {};
}

template <class Record, class Visitor>
void writeMembers(nlohmann::json& json, const Record& record, Visitor visitMembers) {
    json = nlohmann::json::object();
    visitMembers(record, [&json](const char* name, const auto& field) { json[name] = field; });
}

} // namespace

// ---- The engine's single-file operations ------------------------------------------------------

Result<SingleFileEditSnapshot> openSingleFileEdit(const std::string& path) {
    try {
        TW_TRY_ASSIGN(const resolvedSource source, singleFileSource(path));
        const ReadOutcome read = readDocumentAt(source.folder.get(), source.name);
        if (!read.doc)
            return *read.error;
        std::string digest = hashBytes(*read.bytes);
        TW_TRY(singleFileUnchanged(source, digest));
        return singleFileSnapshot(source.path, *read.doc, std::move(digest));
    } catch (...) {
        return Error{kCaughtFault};
    }
}

Status validateSingleFileValue(const SingleFileEditSnapshot* snapshot, std::string_view tag,
                               std::string_view value) {
    try {
        return checkSingleFileValue(snapshot, tag, value);
    } catch (...) {
        return Error{kCaughtFault};
    }
}

SingleFileSaveAnswer saveSingleFile(const SingleFileSaveRequest& request) {
    SingleFileSaveAnswer answer;
    try {
        if (auto status = saveEdits(request, answer); !status)
            answer.error = status.error();
    } catch (...) {
        // Before the commit the staged copy and the backup are already gone again with the
        // unwinding; after it the file stands and only its read-back is in doubt.
        if (answer.result) {
            answer.result->Preview.reset();
            answer.error = Error{kReadBackFailed};
        } else {
            answer.error = Error{kCaughtFault};
        }
    }
    return answer;
}

// ---- JSON forms -------------------------------------------------------------------------------

void to_json(nlohmann::json& json, const SingleFileEditField& field) {
    writeMembers(json, field,
                 [](const auto& f, auto&& visit) { visitSingleFileEditFieldMembers(f, visit); });
}

void to_json(nlohmann::json& json, const SingleFileEditSnapshot& snapshot) {
    writeMembers(json, snapshot,
                 [](const auto& s, auto&& visit) { visitSingleFileEditSnapshotMembers(s, visit); });
}

void to_json(nlohmann::json& json, const SingleFileSaveResult& result) {
    json = nlohmann::json::object();
    visitSingleFileSaveResultMembers(result, [&json](const char* name, const auto& field) {
        using Field = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, std::optional<TagPreview>>)
            json[name] = field ? nlohmann::json(*field) : nlohmann::json(nullptr);
        else
            json[name] = field;
    });
}

void from_json(const nlohmann::json& json, SingleFileSaveRequest& request) {
    visitSingleFileSaveRequestMembers(request, [&json](const char* name, auto& field) {
        const auto member = json.find(name);
        if (member != json.end() && !member->is_null())
            member->get_to(field);
    });
}

} // namespace tagwright::dicomcore
