#include "preview.hpp"

#include "dicomcore/text.hpp"
#include "document.hpp"
#include "filesystem.hpp"
#include "fingerprint.hpp"
#include "json_text.hpp"
#include "output_paths.hpp"
#include "preflight.hpp"
#include "serialised_output.hpp"
#include "worker_pool.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace tagwright::dicomcore {

namespace {

namespace fs = std::filesystem;

// Where one file goes: its output, no plan (passed over by "skip"), or the refusal that ends the
// preview at this file once it has been read.
struct outputTarget {
    std::string output;
    bool skip = false;
    std::optional<Error> error;
};

// The outputs of the files in walk order, conflicts resolved against the disk and against the
// files before; the list ends with the first file whose output is refused. This takes no file's
// bytes, so it runs before the files are read, in order, as a file-by-file preview would claim.
std::vector<outputTarget> outputTargets(const std::vector<scanned>& files,
                                        const JobRequest& request, const fs::path& root,
                                        const std::vector<fs::path>& folders) {
    const std::string& strategy = request.ConflictStrategy;
    std::vector<outputTarget> targets;
    targets.reserve(files.size());
    OutputClaims claims;
    for (const scanned& file : files) {
        outputTarget& target = targets.emplace_back();
        const std::string relative =
            request.PreserveStructure ? file.relative : baseName(file.path);
        fs::path candidate = (root / relative).lexically_normal();
        if (!within(candidate, root))
            target.error = Error{"输出文件路径越界"};
        // Outputs never land inside a source folder, even below an output folder that holds one.
        else if (withinAny(candidate, folders))
            target.error = Error{"输出目录必须位于源文件夹之外，避免覆盖或混入源文件"};
        for (int n = 1; !target.error; ++n) {
            int error = 0;
            const bool exists = existsNoFollow(candidate, error);
            if (error != 0) {
                target.error = Error{"输出路径不可访问"};
                break;
            }
            const auto clash = claims.clash(candidate);
            if (!exists && clash == OutputClaims::Clash::none)
                break;
            if (strategy == "skip") {
                target.skip = true;
                break;
            }
            // A new name keeps the folders, so it never leaves a claimed file's path.
            if (strategy != "auto_rename" || clash == OutputClaims::Clash::belowClaim)
                target.error = Error{"输出文件已存在，请选择空目录或其他冲突策略"};
            else
                candidate = (root / renamed(relative, n)).lexically_normal();
        }
        if (target.error)
            break;
        if (!target.skip) {
            claims.claim(candidate);
            target.output = candidate.string();
        }
    }
    return targets;
}

struct plannedFile {
    std::optional<plan> planned; // none: passed over by "skip"
};

// Reads one file, edits it in memory and proves that its pixel data survives being written;
// the first failure is the file's answer. It holds its file and the output made of it, by the
// size of the file it opened.
Result<plannedFile> planFile(const scanned& file, const outputTarget& target,
                             const std::vector<Rule>& rules, UIDMap& uids, TaskBytes& bytes) {
    ReadOutcome read = readDocument(file.path, [&bytes](std::uint64_t size) {
        bytes.hold(2 * size);
        return true;
    });
    if (!read.doc)
        return *read.error;
    if (target.error)
        return *target.error;
    if (target.skip)
        return plannedFile{};
    document& doc = *read.doc;
    const std::string pixels = pixelHash(doc);
    TW_TRY_ASSIGN(auto rows, applyRules(doc, rules, uids, file.id));
    TW_TRY_ASSIGN(const SerialisedOutput output, SerialisedOutput::of(doc));
    auto serialised = std::make_shared<const FileBytes>(output.gather());
    const std::string outputHash = hashBytes(*serialised);
    const auto reparsed = parseDocument(std::move(serialised));
    if (!reparsed)
        return reparsed.error();
    if (pixelHash(*reparsed) != pixels)
        return Error{"预览像素校验失败"};
    rows.shrink_to_fit(); // held for as long as the approval
    return plannedFile{plan{.source = file,
                            .output = target.output,
                            .sourceHash = hashBytes(*read.bytes),
                            .size = read.bytes->size(),
                            .pixelHash = pixels,
                            .charset = doc.charset,
                            .outputHash = outputHash,
                            .changes = std::move(rows)}};
}

} // namespace

std::uint64_t sizeOnDisk(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size)
                                                            : 0;
}

Result<previewOutcome> previewJob(const sessionMap& sessions, const JobRequest& request,
                                  unsigned workers) {
    const auto found = sessions.find(request.ScanID);
    if (found == sessions.end())
        return Error{"扫描已失效，请重新扫描"};
    const session& scan = found->second;
    if (!scan.unreadable.empty())
        return Error{"存在无法解析或不支持的文件，请移除后重新扫描"};
    if (scan.files.empty())
        return Error{"没有可以处理的 DICOM 文件"};
    const std::vector<Rule> rules = request.Rules.value_or(std::vector<Rule>{});
    bool anyEnabled = false;
    for (const Rule& rule : rules) {
        if (!rule.Enabled)
            continue;
        TW_TRY(Validate(rule));
        anyEnabled = true;
    }
    if (!anyEnabled)
        return Error{"请至少添加并启用一条修改规则"};
    TW_TRY_ASSIGN(const fs::path root, outputRoot(scan.sources, request.OutputDir));
    const std::string& strategy = request.ConflictStrategy;
    if (!strategy.empty() && strategy != "error" && strategy != "skip" && strategy != "auto_rename")
        return Error{"输出冲突策略无效"};
    TW_TRY_ASSIGN(const auto folders, sourceFolders(scan.sources));

    approval next;
    next.fingerprint = fingerprint(request);
    const std::vector<outputTarget> targets = outputTargets(scan.files, request, root, folders);

    // The files up to the first refused output are read and edited on the pool; results are
    // taken in walk order, so the first failure is the one a file-by-file preview meets first.
    std::vector<std::uint64_t> needs;
    needs.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
        needs.push_back(2 * sizeOnDisk(scan.files[i].path)); // the source and its output
    std::optional<Error> failure;
    std::int64_t skipped = 0, changed = 0;
    std::uint64_t changeCount = 0;
    runOrdered<Result<plannedFile>>(
        workers, std::move(needs),
        [&](std::size_t i, TaskBytes& bytes) {
            return planFile(scan.files[i], targets[i], rules, next.uids, bytes);
        },
        [&](std::size_t, Result<plannedFile>& planned) {
            if (!planned) {
                failure = planned.error();
                return false;
            }
            if (!planned->planned) {
                ++skipped;
                return true;
            }
            plan& p = *planned->planned;
            if (!p.changes.empty())
                ++changed;
            changeCount += p.changes.size();
            next.plans.push_back(std::move(p));
            return true;
        });
    if (failure)
        return *failure;

    // The rows live in the plans only; the answer's text is written from them once, at its
    // final size.
    const auto total = static_cast<std::int64_t>(scan.files.size());
    const std::string previewId = randomID();
    std::string answer = writeJsonText([&](JsonWriter& out) {
        out.beginObject();
        out.key("changeCount");
        out.number(changeCount);
        out.key("changedFiles");
        out.number(changed);
        out.key("changes");
        out.beginArray();
        for (const plan& p : next.plans) {
            const changeRowFile file{
                .id = p.source.id, .path = p.source.path, .charset = p.charset};
            for (const ChangeRow& row : p.changes)
                writeChangeRow(out, row, file, rules[row.rule]);
        }
        out.endArray();
        out.key("failedFiles");
        out.number(std::int64_t{0});
        out.key("previewId");
        out.string(previewId);
        out.key("scanId");
        out.string(request.ScanID);
        out.key("skippedFiles");
        out.number(skipped);
        out.key("stats");
        out.beginObject();
        out.key("changed");
        out.number(changed);
        out.key("failed");
        out.number(std::int64_t{0});
        out.key("skipped");
        out.number(skipped);
        out.key("total");
        out.number(total);
        out.endObject();
        out.key("warnings");
        out.beginArray();
        out.endArray();
        out.endObject();
    });
    return previewOutcome{std::move(answer), std::move(next)};
}

} // namespace tagwright::dicomcore
