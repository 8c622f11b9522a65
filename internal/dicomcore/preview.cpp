#include "preview.hpp"

#include "dicomcore/text.hpp"
#include "document.hpp"
#include "filesystem.hpp"
#include "fingerprint.hpp"
#include "json_text.hpp"
#include "output_paths.hpp"
#include "preflight.hpp"

#include <filesystem>
#include <memory>

namespace tagwright::dicomcore {

namespace {

namespace fs = std::filesystem;

} // namespace

Result<previewOutcome> previewJob(const sessionMap& sessions, const JobRequest& request) {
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
    OutputClaims claims;
    std::int64_t skipped = 0, changed = 0;
    std::uint64_t changeCount = 0;

    for (const scanned& file : scan.files) {
        ReadOutcome read = readDocument(file.path);
        if (!read.doc)
            return *read.error;
        document& doc = *read.doc;
        const std::string pixels = pixelHash(doc);
        const std::string relative =
            request.PreserveStructure ? file.relative : baseName(file.path);
        fs::path candidate = (root / relative).lexically_normal();
        if (!within(candidate, root))
            return Error{"输出文件路径越界"};
        // Outputs never land inside a source folder, even below an output folder that holds one.
        if (withinAny(candidate, folders))
            return Error{"输出目录必须位于源文件夹之外，避免覆盖或混入源文件"};

        bool skip = false;
        for (int n = 1;; ++n) {
            int error = 0;
            const bool exists = existsNoFollow(candidate, error);
            if (error != 0)
                return Error{"输出路径不可访问"};
            const auto clash = claims.clash(candidate);
            if (!exists && clash == OutputClaims::Clash::none)
                break;
            if (strategy == "skip") {
                skip = true;
                break;
            }
            // A new name keeps the folders, so it never leaves a claimed file's path.
            if (strategy != "auto_rename" || clash == OutputClaims::Clash::belowClaim)
                return Error{"输出文件已存在，请选择空目录或其他冲突策略"};
            candidate = (root / renamed(relative, n)).lexically_normal();
        }
        if (skip) {
            ++skipped;
            continue;
        }
        claims.claim(candidate);

        TW_TRY_ASSIGN(auto rows, applyRules(doc, rules, next.uids, file.id));
        TW_TRY_ASSIGN(FileBytes serialised, doc.bytes());
        const auto reparsed =
            parseDocument(std::make_shared<const FileBytes>(std::move(serialised)));
        if (!reparsed)
            return reparsed.error();
        if (pixelHash(*reparsed) != pixels)
            return Error{"预览像素校验失败"};

        if (!rows.empty())
            ++changed;
        changeCount += rows.size();
        rows.shrink_to_fit(); // held for as long as the approval
        next.plans.push_back(plan{.source = file,
                                  .output = candidate.string(),
                                  .sourceHash = hashBytes(*read.bytes),
                                  .pixelHash = pixels,
                                  .charset = doc.charset,
                                  .changes = std::move(rows)});
    }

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
