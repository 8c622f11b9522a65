#include "batch_write.hpp"

#include "change_row.hpp"
#include "dicomcore/answer_names.hpp"
#include "dicomcore/text.hpp"
#include "digest.hpp"
#include "document.hpp"
#include "filesystem.hpp"
#include "fingerprint.hpp"
#include "json_text.hpp"
#include "output_paths.hpp"
#include "preflight.hpp"
#include "serialised_output.hpp"
#include "worker_pool.hpp"

#include <chrono>
#include <map>
#include <new>
#include <string>

namespace tagwright::dicomcore {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The rows a write must reproduce, keyed by tag: the last row of a tag decides.
Status verifyChanges(const document& written, const std::vector<ChangeRow>& rows) {
    std::map<Tag, const ChangeRow*> lastByTag;
    for (const ChangeRow& row : rows)
        lastByTag[row.tag] = &row;
    for (const auto& [tag, row] : lastByTag) {
        const element* found = written.find(tag);
        if (!row->after) {
            if (found != nullptr)
                return Error{"标签删除回读验证失败"};
            continue;
        }
        const std::string expected(trimTrailingBlanksAndNuls(*row->after));
        if (found == nullptr || written.value(tag) != expected)
            return Error{"修改值回读验证失败"};
    }
    return {};
}

struct readBack {
    document doc;
    bool asWritten = false; // the bytes read back are the bytes written
};

// Reads the written file back as a document. Bytes equal to those written whose digest is the
// one of the output the preview parsed are that very output, which the platform parser has
// already accepted: they are walked by our own reader alone. Anything else is read in full, gate
// included, and its failure is the file's.
Result<readBack> readOutputBack(int fd, const SerialisedOutput& written,
                                const std::string& previewed) {
    const WholeFile bytes = readWholeFile(fd);
    if (!bytes.bytes) {
        ReadOutcome full = readDocument(fd); // words the reading failure as every read does
        if (!full.doc)
            return full.error.value_or(Error{"无法读取文件"});
        return readBack{std::move(*full.doc), written.equals(*full.bytes)};
    }
    const bool asWritten = written.equals(*bytes.bytes);
    if (asWritten && !previewed.empty() && hashBytes(*bytes.bytes) == previewed) {
        if (auto walked = walkProvenOutput(bytes.bytes))
            return readBack{std::move(*walked), true};
    }
    TW_TRY_ASSIGN(document doc, parseDocument(bytes.bytes));
    return readBack{std::move(doc), asWritten};
}

// The re-examination of one plan before any write.
Status recheckPlan(const plan& p, const fs::path& root, const std::vector<fs::path>& folders) {
    const auto current = fileHash(p.source.path);
    if (!current || *current != p.sourceHash)
        return Error{"源文件在预览后已改变，请重新扫描预览"};
    const auto checked = canonicalOutput(p.output);
    if (!checked || checked->string() != p.output || !within(*checked, root))
        return Error{"输出路径在预览后已改变"};
    if (withinAny(*checked, folders))
        return Error{"输出目录必须位于源文件夹之外，避免覆盖或混入源文件"};
    int error = 0;
    if (existsNoFollow(p.output, error) || error != 0)
        return Error{"输出文件在预览后已存在，请重新预览"};
    return {};
}

// The most descriptors one file in flight holds at once: its source (read, or streamed into a
// digest), the temporary file and the duplicate its close step makes, and the folders on the way
// to its output, opened from the root's handle (a folder, its entry and its readable handle while
// the walk steps down), with room to spare.
constexpr unsigned kDescriptorsPerFile = 8;

void writeReport(json& answer, const outputFolder& root) {
    CreatedFile created;
    int error = 0;
    if (!createExclusive(root.fd, "tagwright-report-", ".json", created, error)) {
        answer[answer::result::warnings] = json::array({"文件已导出，但无法保存验证报告"});
        return;
    }
    answer[answer::result::reportPath] = (root.path / created.name).string();
    const std::string text = reportText(answer);
    const bool written = writeAll(created.fd, asBytes(text));
    const bool closed = fileSystemOps().close(created.fd) == 0;
    if (!written || !closed) {
        answer[answer::result::reportPath] = "";
        answer[answer::result::warnings] = json::array({"文件已导出，但验证报告写入不完整"});
    }
}

const char* folderFailureText(FolderFailure failure) {
    switch (failure) {
    case FolderFailure::redirected:
        return "输出目录安全检查失败";
    case FolderFailure::sync:
        return "输出同步失败";
    default:
        return "无法创建输出目录";
    }
}

} // namespace

Result<bool> writeOne(const std::vector<Rule>& rules, UIDMap& uids, const outputFolder& root,
                      const plan& p) {
    const std::string& sourcePath = p.source.path;
    WholeFile source = readWholeFile(sourcePath);
    const std::string sourceHash = source.bytes ? hashBytes(*source.bytes) : std::string();
    // Bytes of the digest and length of those that the preview read are the very bytes the gate
    // accepted then: our own reader checks them again, the platform parser need not.
    const bool proven =
        source.bytes && source.bytes->size() == p.sourceLength && sourceHash == p.sourceHash;
    ReadOutcome read =
        readDocument(std::move(source), proven ? Gate::proven : Gate::run, p.source.tags.size());
    if (!read.doc)
        return *read.error;
    if (sourceHash != p.sourceHash)
        return Error{"源文件已改变，未导出此文件"};
    document& doc = *read.doc;
    TW_TRY_ASSIGN(const auto rows, applyRules(doc, rules, uids, p.source.id));
    if (rows != p.changes)
        return Error{"执行修改与预览不一致"};
    // Views into the source's buffer: the output is never held whole in memory.
    TW_TRY_ASSIGN(const SerialisedOutput output, SerialisedOutput::of(doc));

    // The output is reached from the root's handle only, one folder at a time and never through
    // a link, so no path checked here can be swapped for another before it is used.
    const fs::path relative = fs::path(p.output).lexically_relative(root.path);
    const std::string name = relative.filename().string();
    if (!within(p.output, root.path) || relative.empty() || name.empty() || name == "." ||
        name == "..")
        return Error{"输出目录安全检查失败"};
    const FolderOutcome folder = makeFolders(root.fd, relative.parent_path());
    if (folder.failure != FolderFailure::none)
        return Error{folderFailureText(folder.failure)};
    const int into = folder.folder.get();

    TemporaryFile temporary;
    int error = 0;
    if (!temporary.create(into, ".tagwright-", ".partial", error))
        return Error{"无法创建输出文件"};
    if (!output.writeTo(temporary.fd()))
        return Error{"输出写入失败"};
    if (fileSystemOps().fsync(temporary.fd()) != 0)
        return Error{"输出同步失败"};
    if (!temporary.close())
        return Error{"输出关闭失败"};

    TW_TRY_ASSIGN(const readBack back, readOutputBack(temporary.fd(), output, p.outputHash));
    if (pixelHash(back.doc) != p.pixelHash)
        return Error{"像素完整性校验失败，未保留输出"};
    TW_TRY(verifyChanges(back.doc, p.changes));
    // The checks above look at the pixels and the edited elements only; the file read back must
    // also be exactly what was written, so that damage anywhere else cannot be committed.
    if (!back.asWritten)
        return Error{"输出写入失败"};
    const auto after = fileHash(sourcePath);
    if (!after || *after != p.sourceHash)
        return Error{"源文件完整性校验失败"};
    if (!temporary.linkAs(into, name))
        return Error{"无法安全提交输出文件，可能已存在同名文件"};

    // The folder held may have been moved since it was opened: the answer and the report may
    // only name an output that the path really leads to.
    if (!namesFile(root.fd, relative, temporary.fd())) {
        removeName(into, name, temporary.fd());
        return Error{"输出目录安全检查失败"};
    }
    temporary.dropName();
    // Until the folder is flushed, a power loss could take the new name away again.
    if (!syncFolder(into)) {
        removeName(into, name, temporary.fd());
        return Error{"输出同步失败"};
    }
    return !p.pixelHash.empty();
}

Result<json> executeJob(const sessionMap& sessions, std::optional<approval> taken,
                        const JobRequest& request, unsigned workers) {
    if (!taken || taken->fingerprint != fingerprint(request))
        return Error{"请先预览，并保持规则及输出设置与预览一致"};
    const auto found = sessions.find(request.ScanID);
    if (found == sessions.end())
        return Error{"扫描已失效"};
    const session& scan = found->second;
    TW_TRY_ASSIGN(const fs::path root, outputRoot(scan.sources, request.OutputDir));
    TW_TRY_ASSIGN(const auto folders, sourceFolders(scan.sources));
    workers = withinDescriptorLimit(workers, kDescriptorsPerFile);

    // Every plan is examined before anything is written; sources are streamed, so the checks
    // hold next to nothing and all may run side by side. The first failure in plan order wins.
    const std::vector<plan>& plans = taken->plans;
    std::optional<Error> refused;
    runOrdered<Status>(
        workers, std::vector<std::uint64_t>(plans.size(), 0),
        [&](std::size_t i) { return recheckPlan(plans[i], root, folders); },
        [&](std::size_t, Status& checked) {
            if (!checked)
                refused = checked.error();
            return !refused;
        });
    if (refused)
        return *refused;

    const auto start = std::chrono::steady_clock::now();
    // The root and its missing parents are made and opened once; every output is reached from
    // this handle. When that fails, every file fails with the reason.
    FolderOutcome rootFolder;
    if (!plans.empty())
        rootFolder = makeFolderPath(root);
    const outputFolder output{root, rootFolder.folder.get()};
    const std::vector<Rule> rules = request.Rules.value_or(std::vector<Rule>{});
    // A file holds its source and its read-back while it is written.
    std::vector<std::uint64_t> needs;
    needs.reserve(plans.size());
    for (const plan& p : plans)
        needs.push_back(2 * sizeOnDisk(p.source.path));
    json files = json::array(), failures = json::array();
    std::int64_t succeeded = 0, verifiedPixels = 0;
    runOrdered<Result<bool>>(
        workers, std::move(needs),
        [&](std::size_t i) -> Result<bool> {
            if (rootFolder.failure != FolderFailure::none)
                return Error{folderFailureText(rootFolder.failure)};
            try {
                return writeOne(rules, taken->uids, output, plans[i]);
            } catch (const std::bad_alloc&) {
                // One file too large for the memory left fails alone: the files already
                // committed must still be reported, and the report written.
                return Error{"内存不足，未导出此文件"};
            }
        },
        [&](std::size_t i, Result<bool>& written) {
            const plan& p = plans[i];
            if (!written) {
                failures.push_back({{answer::failure::fileName, baseName(p.source.path)},
                                    {answer::failure::reason, written.error().message}});
                return true;
            }
            ++succeeded;
            verifiedPixels += *written ? 1 : 0;
            files.push_back({
                {answer::outputFile::fileId, p.source.id},
                {answer::outputFile::relativePath, p.source.relative},
                {answer::outputFile::outputPath, p.output},
                {"sourceUnchanged", true},
                {"pixelDataVerified", *written},
                {"changeCount", p.changes.size()},
            });
            return true;
        });

    const auto processed = static_cast<std::int64_t>(plans.size());
    const auto failed = processed - succeeded;
    json answer = {
        {"jobId", randomID()},
        {answer::result::outputDir, root.string()},
        {"processed", processed},
        {answer::result::succeeded, succeeded},
        {answer::result::skipped, static_cast<std::int64_t>(scan.files.size()) - processed},
        {answer::result::failed, failed},
        {answer::result::cancelled, false},
        {answer::result::pixelDataVerified, verifiedPixels},
        {answer::result::sourceIntegrityVerified, failed == 0},
        {answer::result::failures, std::move(failures)},
        {answer::result::files, std::move(files)},
        {answer::result::reportPath, ""},
        {answer::result::warnings, json::array()},
    };
    answer[answer::result::elapsedMs] = millisecondsSince(start);
    if (succeeded > 0)
        writeReport(answer, output);
    return answer;
}

} // namespace tagwright::dicomcore
