#include "core/page_lists.hpp"

#include "core/strings.hpp"

#include <cstdio>

namespace tagwright {

std::vector<std::size_t> matchingFiles(const workspaceScan& scan, const std::string& query) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < scan.Files.size(); ++i) {
        const workspaceFile& f = scan.Files[i];
        if (matches(query,
                    {f.FileName, f.PatientID, f.PatientName, f.Modality, f.SeriesDescription}))
            rows.push_back(i);
    }
    return rows;
}

std::vector<std::size_t> matchingChanges(const workspacePreview& preview,
                                         const std::string& query) {
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < preview.Changes.size(); ++i) {
        const workspaceChange& c = preview.Changes[i];
        if (matches(query, {c.Tag, c.Keyword, c.FileName, valueText(c.Before), valueText(c.After)}))
            shown.push_back(i);
    }
    return shown;
}

std::string resultCounts(const workspaceResult& result) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%lld 个成功 · %lld 个跳过 · %lld 个失败",
                  static_cast<long long>(result.Succeeded), static_cast<long long>(result.Skipped),
                  static_cast<long long>(result.Failed));
    return buf;
}

std::vector<std::pair<std::string, std::string>> resultFacts(const workspaceResult& result) {
    char seconds[64];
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
