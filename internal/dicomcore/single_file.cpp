#include "single_file.hpp"

#include "dicomcore/text.hpp"
#include "digest.hpp"
#include "filesystem.hpp"
#include "inspect.hpp"
#include "rules.hpp"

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
constexpr const char* kSourceMoved = "原文件已移动、替换或变成链接，请重新打开后编辑；未保存";
constexpr const char* kSourceChanged = "原文件已改变，请重新打开 Tag 预览后再编辑；未保存";
constexpr const char* kCaughtFault = "DICOM 解析失败，文件保持不变";
constexpr const char* kReadBackFailed =
    "文件已保存，但保存后的完整性回读未通过；请检查保存位置，直接保存的原件备份已保留";
constexpr const char* kPreviewFailed =
    "文件已保存，但保存后的 Tag 预览无法读取；请检查保存位置，直接保存的原件备份已保留";

// The source as resolved, with the identity that every later examination must find again.
struct resolvedSource {
    fs::path path;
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
    resolvedSource source;
    // Not following a final link: a link to a file is refused, whatever it points to.
    if (::lstat(absolute.c_str(), &source.info) != 0 || !S_ISREG(source.info.st_mode))
        return Error{"请选择可读取的普通 DICOM 文件；不支持直接编辑符号链接"};
    const fs::path folder = fs::canonical(absolute.parent_path(), ec);
    if (ec)
        return Error{"DICOM 文件路径不可访问"};
    source.path = folder / absolute.filename();
    return source;
}

// The file at the resolved path is still the file resolved before and still has the expected
// bytes. Identity and digest come from one descriptor opened without following a link, so the
// file checked is the file that a rename then replaces.
Status singleFileUnchanged(const resolvedSource& source, const std::string& expected) {
    const int fd =
        ::open(source.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const bool gone = errno == ENOENT || errno == ELOOP || errno == ENOTDIR;
        return Error{gone ? kSourceMoved : kSourceChanged};
    }
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != source.info.st_dev ||
        now.st_ino != source.info.st_ino) {
        ::close(fd);
        return Error{kSourceMoved};
    }
    const auto digest = descriptorHash(fd);
    ::close(fd);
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

Result<fs::path> singleFileDestination(const fs::path& source,
                                       const SingleFileSaveRequest& request) {
    if (request.OverwriteSource && request.DestinationPath.empty())
        return source;
    if (trimWhiteSpace(request.DestinationPath).empty())
        return Error{"请选择另存为文件路径"};
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(request.DestinationPath), ec);
    if (ec || absolute.empty() || request.DestinationPath.find('\0') != std::string::npos)
        return Error{"保存路径无效"};
    const fs::path folder = fs::canonical(absolute.parent_path(), ec);
    if (ec || !fs::is_directory(folder, ec))
        return Error{"保存目录不存在或不可访问"};
    const fs::path candidate = folder / absolute.filename();
    const bool same =
        candidate == source || lowerText(candidate.string()) == lowerText(source.string());
    if (request.OverwriteSource) {
        if (same)
            return source;
        return Error{"直接保存仅允许替换当前文件，请使用另存为保存到其他路径"};
    }
    if (same)
        return Error{"另存为不能覆盖当前文件，请选择新的文件名或明确选择直接保存"};
    int error = 0;
    if (existsNoFollow(candidate, error) || error != 0)
        return Error{"另存为目标已经存在或不可访问，请选择新的文件名"};
    return candidate;
}

// Writes bytes to a new file of its own in folder: created exclusively under a random name,
// given its permission, written, flushed and closed. On failure nothing of it is left.
Result<CreatedFile> singleFileStage(const fs::path& folder, const std::string& prefix,
                                    const std::string& suffix, ByteView bytes, mode_t permission) {
    CreatedFile created;
    int error = 0;
    if (!createExclusive(folder, prefix, suffix, created, error))
        return Error{"无法在保存目录创建文件，请检查写入权限"};
    TemporaryFile file(std::move(created));
    if (fileSystemOps().fchmod(file.fd(), permission) != 0)
        return Error{"无法设置保存文件权限"};
    if (!writeAll(file.fd(), bytes))
        return Error{"保存写入失败，原文件保持不变"};
    if (fileSystemOps().fsync(file.fd()) != 0)
        return Error{"保存同步失败，原文件保持不变"};
    if (!file.close())
        return Error{"保存关闭失败，原文件保持不变"};
    return file.release();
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
    rule.Action = "set";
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

// The staged copy reads back with the source's syntax and pixel data, every edited value, and
// exactly the bytes that were meant to be written: an element that no edit touched is checked
// here too, before anything is committed.
Status verifyStaged(const fs::path& staged, const std::string& syntax, const std::string& pixels,
                    const std::vector<ChangeRow>& rows, const std::string& savedHash) {
    const ReadOutcome back = readDocument(staged);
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
    TW_TRY(inspectFile(staged));
    return {};
}

// Over the source: a verified backup first, then one rename. Nothing before the rename is
// visible at the source's name; the backup stays only when the rename succeeded.
Status commitOverSource(const resolvedSource& source, const std::string& sourceHash,
                        ByteView sourceBytes, TemporaryFile& staged, SingleFileSaveResult& result,
                        SingleFileSaveAnswer& answer) {
    const fs::path folder = source.path.parent_path();
    const fs::path backups = folder / kBackupsFolder;
    if (fileSystemOps().mkdir(backups.c_str(), 0700) == 0) {
        // The new folder's own entry must survive a power loss as much as the backup in it.
        if (!syncFolder(folder))
            return Error{"无法创建原件备份，未覆盖文件"};
    } else if (errno != EEXIST) {
        return Error{"无法创建原件备份目录，未覆盖文件"};
    }
    struct stat st {};
    if (::lstat(backups.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Error{"原件备份目录不可用或为符号链接，未覆盖文件"};

    auto created = singleFileStage(backups, kBackupPrefix, kBackupSuffix, sourceBytes, 0600);
    if (!created)
        return Error{"无法创建原件备份，未覆盖文件"};
    TemporaryFile backup(std::move(*created));
    if (!syncFolder(backups))
        return Error{"无法创建原件备份，未覆盖文件"};
    const ReadOutcome copy = readDocument(backup.path());
    if (!copy.bytes || !std::ranges::equal(*copy.bytes, sourceBytes))
        return Error{"原件备份校验失败，未覆盖文件"};

    if (fileSystemOps().chmod(staged.path().c_str(), source.info.st_mode & 0777) != 0)
        return Error{"无法保留原文件权限，未覆盖文件"};
    TW_TRY(singleFileUnchanged(source, sourceHash));
    result.BackupPath = backup.path().string();
    if (fileSystemOps().rename(staged.path().c_str(), source.path.c_str()) != 0)
        return Error{"无法安全替换原文件，请关闭占用此文件的程序后重试"};
    staged.release();
    backup.release();
    answer.result = std::move(result);
    // Committed: from here on nothing is undone, a failure only qualifies the answer.
    if (!syncFolder(folder))
        answer.error = Error{kReadBackFailed};
    return {};
}

// As a new file: a hard link, which never replaces an existing file.
Status commitAsNewFile(const resolvedSource& source, const std::string& sourceHash,
                       const fs::path& destination, const TemporaryFile& staged,
                       SingleFileSaveResult& result, SingleFileSaveAnswer& answer) {
    TW_TRY(singleFileUnchanged(source, sourceHash));
    if (fileSystemOps().link(staged.path().c_str(), destination.c_str()) != 0)
        return Error{"无法安全另存为：目标可能已存在，或文件系统不支持安全写入"};
    answer.result = std::move(result);
    if (!syncFolder(destination.parent_path()))
        answer.error = Error{kReadBackFailed};
    return {};
}

// The save under the save lock. An error means nothing was committed; once committed,
// answer.result is set and the rest only decides answer.error and the preview.
Status saveEdits(const SingleFileSaveRequest& request, SingleFileSaveAnswer& answer) {
    TW_TRY_ASSIGN(const resolvedSource source, singleFileSource(request.SourcePath));
    ReadOutcome read = readDocument(source.path);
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
                             .Action = "set",
                             .Value = value,
                             .MissingBehavior = "error"});

    const std::string pixels = pixelHash(doc);
    const std::string syntax = doc.syntax;
    UIDMap uids;
    TW_TRY_ASSIGN(const auto rows, applyRules(doc, rules, uids, "single"));
    if (rows.empty())
        return Error{"标签值没有变化，无需保存"};
    TW_TRY_ASSIGN(const FileBytes bytes, doc.bytes());
    const std::string savedHash = hashBytes(bytes);

    TW_TRY_ASSIGN(const fs::path destination, singleFileDestination(source.path, request));
    TW_TRY_ASSIGN(CreatedFile created, singleFileStage(destination.parent_path(), kStagedPrefix,
                                                       kStagedSuffix, bytes, 0600));
    TemporaryFile staged(std::move(created));
    TW_TRY(verifyStaged(staged.path(), syntax, pixels, rows, savedHash));

    SingleFileSaveResult result;
    result.Path = destination.string();
    result.ChangedTags = static_cast<std::int64_t>(rows.size());
    if (request.OverwriteSource)
        TW_TRY(commitOverSource(source, request.SourceHash, *sourceBytes, staged, result, answer));
    else
        TW_TRY(commitAsNewFile(source, request.SourceHash, destination, staged, result, answer));
    if (answer.error)
        return {};

    const ReadOutcome saved = readDocument(destination);
    if (!saved.doc || hashBytes(*saved.bytes) != savedHash || saved.doc->syntax != syntax ||
        pixelHash(*saved.doc) != pixels) {
        answer.error = Error{kReadBackFailed};
        return {};
    }
    auto preview = inspectFile(destination);
    if (!preview) {
        answer.error = Error{kPreviewFailed};
        return {};
    }
    answer.result->Preview = std::move(*preview);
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
        const ReadOutcome read = readDocument(source.path);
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
