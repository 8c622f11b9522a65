#include "preview.hpp"

#include "dicomcore/answer_names.hpp"
#include "dicomcore/text.hpp"
#include "document.hpp"
#include "document_reading.hpp"
#include "filesystem.hpp"
#include "fingerprint.hpp"
#include "json_array_text.hpp"
#include "json_text.hpp"
#include "output_paths.hpp"
#include "preflight.hpp"
#include "rule_application.hpp"
#include "serialised_output.hpp"
#include "worker_pool.hpp"

#include <filesystem>
#include <memory>
#include <new>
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
    // The scan listed the file's top-level elements: their count sizes the list at once.
    ReadOutcome read = readDocument(readWholeFile(file.path,
                                                  [&bytes](std::uint64_t size) {
                                                      bytes.hold(2 * size);
                                                      return true;
                                                  }),
                                    Gate::run, file.tags.size());
    if (!read.doc)
        return *read.error;
    if (target.error)
        return *target.error;
    if (target.skip)
        return plannedFile{};
    document& doc = *read.doc;
    const std::string pixels = pixelHash(doc);
    // Views into the source's buffer, as stored and in file order, whatever the rules do next.
    const std::vector<ByteView> sourcePixels = pixelPieces(doc);
    TW_TRY_ASSIGN(auto rows, applyRules(doc, rules, uids, file.id));
    TW_TRY_ASSIGN(const SerialisedOutput output, SerialisedOutput::of(doc));
    auto serialised = std::make_shared<const FileBytes>(output.gather());
    const std::string outputHash = hashBytes(*serialised);
    const auto reparsed = parseDocument(std::move(serialised), Gate::run, doc.elements.size());
    if (!reparsed)
        return reparsed.error();
    // The output's pixel bytes against the source's, compared as they stand: the same answer as
    // comparing their digests, without digesting the output's.
    if (!samePixelBytes(pixelPieces(*reparsed), sourcePixels))
        return Error{"预览像素校验失败"};
    rows.shrink_to_fit(); // held for as long as the approval
    return plannedFile{plan{.source = file,
                            .output = target.output,
                            .sourceHash = hashBytes(*read.bytes),
                            .sourceLength = read.bytes->size(),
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
        [&](std::size_t i, TaskBytes& bytes) -> Result<plannedFile> {
            try {
                return planFile(scan.files[i], targets[i], rules, next.uids, bytes);
            } catch (const std::bad_alloc&) {
                // One file too large for the memory left ends the preview with its sentence,
                // as any failing file does, never with an exception out of the engine.
                return Error{"内存不足，无法预览此文件"};
            }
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
    // The change rows of every file: the bulk of the answer, written on the pool.
    auto rowsOf = [&](std::size_t i, JsonWriter& out) {
        const plan& p = next.plans[i];
        const changeRowFile file{.id = p.source.id, .path = p.source.path, .charset = p.charset};
        for (const ChangeRow& row : p.changes)
            writeChangeRow(out, row, file, rules[row.rule]);
    };
    std::string answer = writeJsonTextWithArray(
        workers, answer::preview::changes, next.plans.size(),
        [&](JsonWriter& out) {
            out.beginObject();
            out.key(answer::preview::changeCount);
            out.number(changeCount);
            out.key(answer::preview::changedFiles);
            out.number(changed);
            out.key(answer::preview::changes);
            out.beginArray();
            out.endArray();
            out.key(answer::preview::failedFiles);
            out.number(std::int64_t{0});
            out.key("previewId");
            out.string(previewId);
            out.key("scanId");
            out.string(request.ScanID);
            out.key(answer::preview::skippedFiles);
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
            out.key(answer::preview::warnings);
            out.beginArray();
            out.endArray();
            out.endObject();
        },
        rowsOf);
    return previewOutcome{std::move(answer), std::move(next)};
}

} // namespace tagwright::dicomcore
