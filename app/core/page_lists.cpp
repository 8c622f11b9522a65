/*
 * Turns a scan, a change preview and a batch result into the texts that the list pages show and
 * search. A search first describes its records, one text row per record in their order, so that
 * the positions from `find` index the records themselves. The matching functions build these texts
 * anew on each call and keep nothing.
 */
#include "core/page_lists.hpp"

#include "core/strings.hpp"

#include <cstdio>

namespace tagwright {

namespace {

// `valueText` without a copy.
std::string_view shownText(const std::optional<std::string>& value) {
    // The view leads into the optional's string, which must outlive it. An absent value reads
    // "不存在", so searching for that word finds such changes.
    return value ? shownValue(*value) : std::string_view("不存在");
}

} // namespace

void describeFiles(const workspaceScan& scan, SearchTexts& texts) {
    for (const workspaceFile& f : scan.Files)
        texts.addRow({f.FileName, f.PatientID, f.PatientName, f.Modality, f.SeriesDescription});
}

void describeChanges(const workspacePreview& preview, SearchTexts& texts) {
    for (const workspaceChange& c : preview.Changes)
        texts.addRow({c.Tag, c.Keyword, c.FileName, shownText(c.Before), shownText(c.After)});
}

std::vector<std::size_t> matchingFiles(const workspaceScan& scan, const std::string& query) {
    SearchTexts texts;
    describeFiles(scan, texts);
    return texts.find(searchQuery(query));
}

std::vector<std::size_t> matchingChanges(const workspacePreview& preview,
                                         const std::string& query) {
    SearchTexts texts;
    describeChanges(preview, texts);
    return texts.find(searchQuery(query));
}

std::string resultCounts(const workspaceResult& result) {
    char buf[160];
    // The casts give "%lld" the type it needs, whatever integer type the counts have.
    std::snprintf(buf, sizeof buf, "%lld 个成功 · %lld 个跳过 · %lld 个失败",
                  static_cast<long long>(result.Succeeded), static_cast<long long>(result.Skipped),
                  static_cast<long long>(result.Failed));
    return buf;
}

std::vector<std::pair<std::string, std::string>> resultFacts(const workspaceResult& result) {
    char seconds[64];
    // The milliseconds are floating point, so the division keeps the fraction: 2340 reads "2.3 秒".
    std::snprintf(seconds, sizeof seconds, "%.1f 秒", result.ElapsedMS / 1000);
    return {
        {"输出目录", result.OutputDir},
        {"源文件完整性", result.SourceIntegrityVerified ? "验证通过" : "未通过验证"},
        {"像素数据校验", formatted("%lld 个文件通过", result.PixelDataVerified)},
        {"处理耗时", seconds},
        {"处理报告", result.ReportPath},
    };
}

} // namespace tagwright
