#include "batch_write.hpp"

#include "change_row.hpp"
#include "dicomcore/answer_names.hpp"
#include "dicomcore/text.hpp"
#include "digest.hpp"
#include "document.hpp"
#include "document_reading.hpp"
#include "filesystem.hpp"
#include "fingerprint.hpp"
#include "json_text.hpp"
#include "output_paths.hpp"
#include "preflight.hpp"
#include "rule_application.hpp"
#include "serialised_output.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <new>
#include <string>
#include <sys/stat.h>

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

// The report's file, kept by identity so that it is listed only where its path leads to it.
struct writtenReport {
    std::string name;
    FileIdentity identity;
};

// Writes the report through the root's handle; none when no file could be created.
std::optional<writtenReport> writeReport(json& answer, const outputFolder& root) {
    CreatedFile created;
    int error = 0;
    if (!createExclusive(root.fd, "tagwright-report-", ".json", created, error)) {
        answer[answer::result::warnings] = json::array({"文件已导出，但无法保存验证报告"});
        return std::nullopt;
    }
    answer[answer::result::reportPath] = (root.path / created.name).string();
    const std::string text = reportText(answer);
    const bool written = writeAll(created.fd, asBytes(text));
    const auto identity = identityOf(created.fd);
    const bool closed = fileSystemOps().close(created.fd) == 0;
    if (!written || !closed || !identity) {
        answer[answer::result::reportPath] = "";
        answer[answer::result::warnings] = json::array({"文件已导出，但验证报告写入不完整"});
    }
    if (!identity)
        return std::nullopt;
    return writtenReport{created.name, *identity};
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

// The output's path below the root, refused when it would leave the root or name no file.
Result<fs::path> belowRoot(const outputFolder& root, const plan& p) {
    fs::path relative = fs::path(p.output).lexically_relative(root.path);
    const std::string name = relative.filename().string();
    if (!within(p.output, root.path) || relative.empty() || name.empty() || name == "." ||
        name == "..")
        return Error{"输出目录安全检查失败"};
    return relative;
}

// What became of one plan.
struct fileOutcome {
    std::optional<Error> failure; // none: written, verified and committed
    writtenOutput written;
};

// As the answer is made, every output it lists must be reached by its own path, from "/" and
// without a link, as the very file written: the root's path must lead to the root held, and the
// output's path below it to the file. Someone who may rename folders on the way could otherwise
// make a listed path name another file, or none. The files of one folder are checked against one
// state of it: once all are found, the folder's path must still lead to the folder each of them
// was found in (two folders swapping names meanwhile fail the files found before the swap). An
// output that fails is taken back where its path still leads to it; folders are never reopened
// by their paths. Answers whether any output failed now.
bool confirmOutputs(const std::vector<plan>& plans, const outputFolder& root,
                    std::vector<fileOutcome>& outcomes) {
    if (std::all_of(outcomes.begin(), outcomes.end(),
                    [](const fileOutcome& o) { return o.failure.has_value(); }))
        return false;
    const bool rootInPlace = pathLeadsTo(root.path, root.identity);
    bool failedNow = false;
    const auto fail = [&](std::size_t i) {
        fileOutcome& outcome = outcomes[i];
        if (const auto relative = belowRoot(root, plans[i]))
            removeBelow(root.fd, *relative, outcome.written.identity);
        outcome.failure = Error{"输出目录安全检查失败"};
        failedNow = true;
    };
    std::map<fs::path, std::vector<std::pair<std::size_t, FileIdentity>>> byFolder;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (outcomes[i].failure)
            continue;
        const auto relative = belowRoot(root, plans[i]);
        const auto holding = rootInPlace && relative
                                 ? folderHolding(root.fd, *relative, outcomes[i].written.identity)
                                 : std::nullopt;
        if (holding)
            byFolder[relative->parent_path()].emplace_back(i, *holding);
        else
            fail(i);
    }
    for (const auto& [folder, files] : byFolder) {
        const auto now = folderAt(root.fd, folder);
        for (const auto& [i, seen] : files) {
            if (now != seen)
                fail(i);
        }
    }
    return failedNow;
}

} // namespace

Result<writtenOutput> writeOne(const std::vector<Rule>& rules, UIDMap& uids,
                               const outputFolder& root, const plan& p) {
    const std::string& sourcePath = p.source.path;
    // A source of another size than the one planned has changed: it is refused before a byte of
    // it is read, so that a file swapped for a larger one never takes more memory than planned.
    const Descriptor source(fileSystemOps().openat(
        AT_FDCWD, sourcePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0));
    if (!source)
        return Error{"无法读取文件"};
    struct stat opened {};
    if (::fstat(source.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
        static_cast<std::uint64_t>(opened.st_size) != p.sourceLength)
        return Error{"源文件已改变，未导出此文件"};
    bool grew = false;
    WholeFile whole = readWholeFile(source.get(), [&](std::uint64_t bytes) {
        grew = bytes > p.sourceLength + 1;
        return !grew;
    });
    if (grew)
        return Error{"源文件已改变，未导出此文件"};
    const std::string sourceHash = whole.bytes ? hashBytes(*whole.bytes) : std::string();
    // Bytes of the digest and length of those that the preview read are the very bytes the gate
    // accepted then: our own reader checks them again, the platform parser need not.
    const bool proven =
        whole.bytes && whole.bytes->size() == p.sourceLength && sourceHash == p.sourceHash;
    ReadOutcome read =
        readDocument(std::move(whole), proven ? Gate::proven : Gate::run, p.source.tags.size());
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
    TW_TRY_ASSIGN(const fs::path relative, belowRoot(root, p));
    const std::string name = relative.filename().string();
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
    const auto identity = identityOf(temporary.fd());
    if (!identity || !temporary.linkAs(into, name))
        return Error{"无法安全提交输出文件，可能已存在同名文件"};

    // The folders held may have been moved since they were opened, the root among them: the
    // answer and the report may only name an output that its path, from "/", really leads to.
    if (!pathLeadsTo(root.path, root.identity) || !leadsTo(root.fd, relative, *identity)) {
        removeName(into, name, *identity);
        return Error{"输出目录安全检查失败"};
    }
    temporary.dropName();
    // Until the folder is flushed, a power loss could take the new name away again.
    if (!syncFolder(into)) {
        removeName(into, name, *identity);
        return Error{"输出同步失败"};
    }
    return writtenOutput{!p.pixelHash.empty(), *identity};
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
    outputFolder output{root, rootFolder.folder.get(), {}};
    if (rootFolder.failure == FolderFailure::none && rootFolder.folder) {
        // Before the first write, the root's path must still lead to the folder held.
        const auto identity = identityOf(output.fd);
        if (identity && pathLeadsTo(root, *identity))
            output.identity = *identity;
        else
            rootFolder.failure = FolderFailure::redirected;
    }
    const std::vector<Rule> rules = request.Rules.value_or(std::vector<Rule>{});
    // A file holds its source and its read-back while it is written: by the size planned, since
    // a source of any other size is refused before it is read.
    std::vector<std::uint64_t> needs;
    needs.reserve(plans.size());
    for (const plan& p : plans)
        needs.push_back(2 * p.sourceLength);
    std::vector<fileOutcome> outcomes(plans.size());
    runOrdered<Result<writtenOutput>>(
        workers, std::move(needs),
        [&](std::size_t i) -> Result<writtenOutput> {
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
        [&](std::size_t i, Result<writtenOutput>& written) {
            if (written)
                outcomes[i].written = *written;
            else
                outcomes[i].failure = written.error();
            return true;
        });
    confirmOutputs(plans, output, outcomes);

    const auto answerOf = [&] {
        json files = json::array(), failures = json::array();
        std::int64_t succeeded = 0, verifiedPixels = 0;
        for (std::size_t i = 0; i < plans.size(); ++i) {
            const plan& p = plans[i];
            const fileOutcome& outcome = outcomes[i];
            if (outcome.failure) {
                failures.push_back({{answer::failure::fileName, baseName(p.source.path)},
                                    {answer::failure::reason, outcome.failure->message}});
                continue;
            }
            ++succeeded;
            verifiedPixels += outcome.written.pixels ? 1 : 0;
            files.push_back({
                {answer::outputFile::fileId, p.source.id},
                {answer::outputFile::relativePath, p.source.relative},
                {answer::outputFile::outputPath, p.output},
                {"sourceUnchanged", true},
                {"pixelDataVerified", outcome.written.pixels},
                {"changeCount", p.changes.size()},
            });
        }
        const auto processed = static_cast<std::int64_t>(plans.size());
        const auto failed = processed - succeeded;
        return json{
            {"jobId", randomID()},
            {answer::result::outputDir, root.string()},
            {"processed", processed},
            {answer::result::succeeded, succeeded},
            {answer::result::skipped, static_cast<std::int64_t>(scan.files.size()) - processed},
            {answer::result::failed, failed},
            {answer::result::cancelled, false},
            {answer::result::elapsedMs, millisecondsSince(start)},
            {answer::result::pixelDataVerified, verifiedPixels},
            {answer::result::sourceIntegrityVerified, failed == 0},
            {answer::result::failures, std::move(failures)},
            {answer::result::files, std::move(files)},
            {answer::result::reportPath, ""},
            {answer::result::warnings, json::array()},
        };
    };
    // An output that failed its check after it had its name may have been where its path did not
    // lead at that moment, folders being swapped: wherever its path leads to it now, it goes.
    const auto takeBackFailed = [&] {
        for (std::size_t i = 0; i < plans.size(); ++i) {
            const fileOutcome& outcome = outcomes[i];
            if (outcome.failure && outcome.written.identity != FileIdentity{}) {
                if (const auto relative = belowRoot(output, plans[i]))
                    removeBelow(output.fd, *relative, outcome.written.identity);
            }
        }
    };
    json answer = answerOf();
    if (answer[answer::result::succeeded] == 0) {
        takeBackFailed();
        return answer;
    }
    const std::optional<writtenReport> report = writeReport(answer, output);

    // Once more right before the answer, after the report took its time: outputs that are no
    // longer where the answer would say fail now, and the report, which lists them, is taken back.
    const bool failedLate = confirmOutputs(plans, output, outcomes);
    takeBackFailed();
    if (failedLate) {
        if (report)
            removeName(output.fd, report->name, report->identity);
        const std::string jobId = answer["jobId"];
        answer = answerOf();
        answer["jobId"] = jobId;
        if (answer[answer::result::succeeded] != 0)
            answer[answer::result::warnings] = json::array({"文件已导出，但无法保存验证报告"});
        return answer;
    }
    if (report && answer[answer::result::reportPath] != "" &&
        !leadsTo(output.fd, report->name, report->identity)) {
        answer[answer::result::reportPath] = "";
        answer[answer::result::warnings] = json::array({"文件已导出，但无法保存验证报告"});
    }
    return answer;
}

} // namespace tagwright::dicomcore
