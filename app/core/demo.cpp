/*
 * Fills the workspace with a synthetic CT series and works out in memory what the rules would do
 * to it. LoadDemo replaces the workspace's tags, scan and rules with made-up ones; demoPreview
 * later reads the scan and the rules as they then stand, so edits to the rules show in the next
 * preview. The preview takes the workspace as const and changes only its own copies of the tag
 * texts, so it can be repeated with the same result.
 */
#include "core/demo.hpp"

#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace tagwright {

namespace {

// The modality, patient name, patient ID and series description are written out again in demoScan,
// so a change here has to be made there too.
const workspaceTag kDemoTags[] = {
    {"0010,0010", "PatientName", "患者姓名", "PN", true, "DEMO^PATIENT"},
    {"0010,0020", "PatientID", "患者编号", "LO", true, "DEMO-001"},
    {"0008,0060", "Modality", "检查类型", "CS", true, "CT"},
    {"0008,1030", "StudyDescription", "检查描述", "LO", true, "Synthetic chest study"},
    {"0008,103E", "SeriesDescription", "序列描述", "LO", true, "Synthetic axial series"},
    {"0008,0080", "InstitutionName", "机构名称", "LO", true, "DEMO HOSPITAL"},
    {"0008,0020", "StudyDate", "检查日期", "DA", true, "20260101"},
    {"0020,000D", "StudyInstanceUID", "检查实例 UID", "UI", true, "2.25.100001"},
    {"0028,0010", "Rows", "图像行数", "US", false, "512"},
    {"0028,0011", "Columns", "图像列数", "US", false, "512"},
};

constexpr int kDemoFiles = 12;
constexpr std::int64_t kDemoFileSize = 526336;

workspaceScan demoScan(const std::vector<workspaceTag>& tags) {
    workspaceScan scan;
    scan.ScanID = "synthetic-demo";
    scan.Sources = {"合成演示/CT"};
    scan.Total = kDemoFiles;
    scan.Valid = kDemoFiles;
    scan.Studies = 1;
    scan.Series = 1;
    std::vector<TagTexts::Entry> texts;
    for (const auto& row : tags)
        texts.push_back({row.Tag, row.Sample});
    // Built once from the tag rows and given to each file below, so the files differ only in ID,
    // name and path.
    const TagTexts sample(std::move(texts));
    for (int n = 1; n <= kDemoFiles; ++n) {
        workspaceFile file;
        char name[32];
        std::snprintf(name, sizeof name, "CT_%04d.dcm", n);
        // IDs count from 0 and names from 1: the first file is "demo-0" with the name
        // "CT_0001.dcm".
        file.ID = "demo-" + std::to_string(n - 1);
        file.FileName = name;
        file.Path = std::string("synthetic/") + name;
        file.Size = kDemoFileSize;
        file.Valid = true;
        file.Status = "valid";
        file.Modality = "CT";
        file.PatientName = "DEMO^PATIENT";
        file.PatientID = "DEMO-001";
        file.SeriesDescription = "Synthetic axial series";
        file.Tags = sample;
        scan.Files.push_back(std::move(file));
    }
    return scan;
}

dicomcore::Rule demoRule() {
    dicomcore::Rule rule;
    rule.ID = "demo-rule";
    rule.Enabled = true;
    rule.TargetTag = "0010,0020";
    rule.TargetKeyword = "PatientID";
    // The action is kept as a name; demoPreview turns it back into the enum value with ruleAction.
    rule.Action = dicomcore::ruleActionName(dicomcore::RuleAction::Set);
    rule.Value = "RESEARCH-001";
    rule.VR = "LO";
    rule.MissingBehavior = "add";
    return rule;
}

// Every occurrence of `search` in `text` replaced by `replacement`, left to right; an empty
// search text replaces nothing.
std::string replaced(const std::string& text, const std::string& search,
                     const std::string& replacement) {
    // Without this check the loop below would never end: an empty text is found at `from` itself,
    // and `from` would not advance.
    if (search.empty())
        return text;
    std::string out;
    std::size_t from = 0;
    // The search goes on behind each match in the original text, so matches do not overlap and
    // inserted text is not searched again: "aaa" with "aa" replaced by "b" gives "ba".
    for (std::size_t at; (at = text.find(search, from)) != std::string::npos;
         from = at + search.size())
        out.append(text, from, at - from).append(replacement);
    out.append(text, from, std::string::npos);
    return out;
}

} // namespace

void LoadDemo(Workspace& w) {
    assertUiThread(w);
    invalidate(w);
    resetSourceTags(w);
    // Saved only on the way into the demo. When it is loaded a second time, `output` already holds
    // the demo text, which would overwrite the user's own setting.
    if (!w.demo)
        w.outputBeforeDemo = w.output;
    w.demo = true;
    showPage(w, Page::Files);
    w.fileIndex = 0;
    w.fileList = {};
    w.output = "合成演示 · 不会写入文件";
    w.err.clear();
    w.query.clear();
    w.tagQuery.clear();
    w.tags.assign(std::begin(kDemoTags), std::end(kDemoTags));
    // Needs the tags assigned just above, because each file's texts are taken from them.
    w.scan = demoScan(w.tags);
    w.rules = {demoRule()};
}

// Runs the enabled rules in order over each file and adds one row per file and rule. With the data
// and the rule of LoadDemo, "0010,0020" goes from "DEMO-001" to "RESEARCH-001" in 12 files, which
// gives 12 rows, a ChangeCount of 12 and 12 changed files. Without a scan the preview is empty.
workspacePreview demoPreview(const Workspace& w) {
    workspacePreview preview;
    if (!w.scan)
        return preview;
    for (const workspaceFile& file : w.scan->Files) {
        // Each rule writes its result back here, so a later rule for the same tag starts from what
        // the earlier one left.
        std::map<std::string, std::string> tags; // a working copy
        for (const auto& [tag, text] : file.Tags)
            tags.emplace(tag, text);
        bool changed = false;
        for (const dicomcore::Rule& rule : w.rules) {
            if (!rule.Enabled)
                continue;
            const auto found = tags.find(rule.TargetTag);
            const bool present = found != tags.end();
            // An absent tag is treated as empty text, so Prefix and Suffix then give just the
            // rule's value; `present` keeps the two cases apart.
            const std::string before = present ? found->second : std::string();
            std::string after = before;
            bool stays = true;
            switch (dicomcore::ruleAction(rule.Action)) {
            case dicomcore::RuleAction::Set:
                after = dicomcore::str(rule.Value);
                break;
            case dicomcore::RuleAction::Copy: {
                // The source is read from the working copy, so it includes the results of earlier
                // rules; a source that is not set or not found gives empty text.
                const auto source = rule.SourceTag ? tags.find(*rule.SourceTag) : tags.end();
                after = source != tags.end() ? source->second : std::string();
                break;
            }
            case dicomcore::RuleAction::Clear:
                after.clear();
                break;
            case dicomcore::RuleAction::Prefix:
                after = dicomcore::str(rule.Value) + before;
                break;
            case dicomcore::RuleAction::Suffix:
                after = before + dicomcore::str(rule.Value);
                break;
            case dicomcore::RuleAction::Replace:
                after = replaced(before, dicomcore::str(rule.Search), dicomcore::str(rule.Replace));
                break;
            case dicomcore::RuleAction::Remove:
                after.clear();
                stays = false;
                break;
            case dicomcore::RuleAction::GenerateUID:
                after = "2.25.900001";
                break;
            case dicomcore::RuleAction::Unknown: // the value stays as it is
                break;
            }

            workspaceChange row;
            // File ID and rule ID joined, as in "demo-0demo-rule"; rows stay distinct only while
            // the rule IDs differ.
            row.ID = file.ID + rule.ID;
            row.FileID = file.ID;
            row.FileName = file.FileName;
            row.Tag = rule.TargetTag;
            row.Keyword = rule.TargetKeyword;
            // Before keeps its default for an absent tag, as After does for a removed one.
            if (present)
                row.Before = before;
            if (stays)
                row.After = after;
            row.Status = "skipped";
            if (stays)
                tags[rule.TargetTag] = after;
            else
                tags.erase(rule.TargetTag);
            // Comparing the texts is not enough, since absent and empty both read as "". Removing
            // a tag that holds "" and adding one with "" count as changes too, while removing an
            // absent tag stays "skipped".
            if (after != before || (present && !stays) || (!present && stays)) {
                row.Status = "changed";
                ++preview.ChangeCount;
                changed = true;
            }
            // Skipped rows are listed as well, so Changes can be longer than ChangeCount.
            preview.Changes.push_back(std::move(row));
        }
        // A file counts once, as changed if at least one rule changed it; with no enabled rules it
        // counts as skipped.
        ++(changed ? preview.ChangedFiles : preview.SkippedFiles);
    }
    return preview;
}

} // namespace tagwright
