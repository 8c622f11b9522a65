/*
 * Checks the demonstration mode: loading it replaces the workspace's data with an invented scan,
 * and previews are then worked out from the tags held in memory. The tests call LoadDemo first,
 * since demoPreview, runPreview and canExecute all work on the scan and rules it leaves in the
 * workspace. They cover what loading resets or keeps, the outcome of each rule action, and that
 * executing stays blocked.
 */
#include "core/demo.hpp"
#include "core/workspace.hpp"
#include "engine_test_seam.hpp"

#include <gtest/gtest.h>

namespace tagwright {
namespace {

using dicomcore::testing::holdsApproval;
using dicomcore::testing::plantApproval;

using dicomcore::Rule;

// Builds a rule from the fields that the cases vary. A missing value stays nullopt, which is not
// the same as an empty text. Enabled keeps Rule's own default, and the action cases below need
// that to be true, because they count rows per enabled rule.
Rule rule(std::string id, std::string tag, std::string action,
          std::optional<std::string> value = std::nullopt) {
    Rule r;
    r.ID = std::move(id);
    r.TargetTag = std::move(tag);
    r.TargetKeyword = "Keyword";
    r.Action = std::move(action);
    r.Value = std::move(value);
    return r;
}

class DemoMode : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so rules and files changed by one test
    // do not reach the next.
    std::unique_ptr<Workspace> w = NewWorkspace({});
};

TEST_F(DemoMode, LoadingFillsTheWorkspaceWithTwelveInventedFilesAndOneRule) {
    // Every state the load has to reset is first given a value that differs from the expected one;
    // otherwise a load that forgot it would still pass.
    w->output = "/home/me/out";
    w->preview = workspacePreview{};
    w->result = workspaceResult{};
    plantApproval(*w->engine);
    w->err = "旧的错误";
    w->query = "ct";
    w->tagQuery = "0010";
    showPage(*w, Page::Result);
    w->busy = "正在扫描 DICOM 文件";
    w->ruleOpen = true;
    w->collapsed = true;
    w->rules = {rule("mine", "00100010", "clear")};
    w->fullTag.open = true;
    // Request numbers are noted before the load and compared with "greater than" afterwards, so
    // the load may raise them by more than one.
    const auto sourceRequest = w->sourceTags.request;
    const auto imageRequest = w->sourceImageRequest;
    const auto outputRequest = w->outputTags.request;

    LoadDemo(*w);

    EXPECT_TRUE(w->demo);
    EXPECT_EQ(w->page, Page::Files);
    EXPECT_EQ(w->fileIndex, 0);
    // The output field now shows a label instead of a folder, and the folder the user had chosen
    // moves to outputBeforeDemo.
    EXPECT_EQ(w->output, "合成演示 · 不会写入文件");
    EXPECT_EQ(w->outputBeforeDemo, "/home/me/out");
    EXPECT_EQ(w->err, "");
    EXPECT_EQ(w->query, "");
    EXPECT_EQ(w->tagQuery, "");
    EXPECT_FALSE(w->preview);
    EXPECT_FALSE(w->result);
    EXPECT_FALSE(holdsApproval(*w->engine));
    EXPECT_GT(w->outputTags.request, outputRequest);
    EXPECT_GT(w->sourceTags.request, sourceRequest);
    EXPECT_GT(w->sourceImageRequest, imageRequest);
    EXPECT_FALSE(w->fullTag.open);
    // What the mode leaves alone.
    EXPECT_EQ(w->busy, "正在扫描 DICOM 文件");
    EXPECT_TRUE(w->ruleOpen);
    EXPECT_TRUE(w->collapsed);
    EXPECT_EQ(title(*w), "CT 胸部序列");

    // ASSERT rather than EXPECT, because the fixed indexes below would read past the end of a
    // shorter list.
    ASSERT_EQ(w->tags.size(), 10u);
    EXPECT_EQ(w->tags[0],
              (workspaceTag{"0010,0010", "PatientName", "患者姓名", "PN", true, "DEMO^PATIENT"}));
    EXPECT_EQ(w->tags[7], (workspaceTag{"0020,000D", "StudyInstanceUID", "检查实例 UID", "UI", true,
                                        "2.25.100001"}));
    EXPECT_EQ(w->tags[9], (workspaceTag{"0028,0011", "Columns", "图像列数", "US", false, "512"}));

    ASSERT_TRUE(w->scan);
    const workspaceScan& scan = *w->scan;
    EXPECT_EQ(scan.ScanID, "synthetic-demo");
    EXPECT_EQ(scan.Sources, std::vector<std::string>{"合成演示/CT"});
    EXPECT_EQ(scan.Total, 12);
    EXPECT_EQ(scan.Valid, 12);
    EXPECT_EQ(scan.Unreadable, 0);
    EXPECT_EQ(scan.Studies, 1);
    EXPECT_EQ(scan.Series, 1);
    EXPECT_TRUE(scan.Warnings.empty());
    ASSERT_EQ(scan.Files.size(), 12u);
    // IDs count from zero and file names from one, so index 11 is "demo-11" but "CT_0012.dcm".
    const workspaceFile& last = scan.Files[11];
    EXPECT_EQ(last.ID, "demo-11");
    EXPECT_EQ(last.FileName, "CT_0012.dcm");
    EXPECT_EQ(last.Path, "synthetic/CT_0012.dcm");
    EXPECT_EQ(last.Size, 526336);
    EXPECT_TRUE(last.Valid);
    EXPECT_EQ(last.Status, "valid");
    EXPECT_EQ(last.Modality, "CT");
    EXPECT_EQ(last.PatientName, "DEMO^PATIENT");
    EXPECT_EQ(last.PatientID, "DEMO-001");
    EXPECT_EQ(last.SeriesDescription, "Synthetic axial series");
    EXPECT_EQ(last.RelativePath, "");
    ASSERT_EQ(last.Tags.size(), 10u);
    // Tags are looked up by the text with the comma; at() throws if that exact key is absent.
    EXPECT_EQ(last.Tags.at("0008,103E"), "Synthetic axial series");
    EXPECT_EQ(scan.Files[0].ID, "demo-0");
    EXPECT_EQ(scan.Files[0].FileName, "CT_0001.dcm");

    ASSERT_EQ(w->rules.size(), 1u);
    const Rule& r = w->rules[0];
    EXPECT_EQ(r.ID, "demo-rule");
    EXPECT_TRUE(r.Enabled);
    EXPECT_EQ(r.TargetTag, "0010,0020");
    EXPECT_EQ(r.TargetKeyword, "PatientID");
    EXPECT_EQ(r.Action, "set");
    EXPECT_EQ(r.Value, std::optional<std::string>("RESEARCH-001"));
    EXPECT_EQ(r.VR, std::optional<std::string>("LO"));
    EXPECT_EQ(r.MissingBehavior, "add");
    EXPECT_FALSE(r.Regex);
    // Each optional is tested for presence, not content: one that held an empty text would fail
    // here too.
    EXPECT_FALSE(r.SecondaryValue || r.SourceTag || r.Search || r.Replace || r.Condition);
    // The engine accepts the rule as it stands.
    EXPECT_TRUE(dicomcore::Validate(r));
}

// The second load finds the demonstration label in output. Storing that as the folder to return to
// would lose "/home/me/out", so the folder saved by the first load has to survive. Dropping a file
// and the rules in between shows that the data is built anew rather than kept.
TEST_F(DemoMode, LoadingAgainKeepsTheFolderOfTheFirstEntryAndFreshData) {
    w->output = "/home/me/out";
    LoadDemo(*w);
    w->scan->Files.pop_back();
    w->rules.clear();
    LoadDemo(*w);
    EXPECT_EQ(w->outputBeforeDemo, "/home/me/out");
    EXPECT_EQ(w->output, "合成演示 · 不会写入文件");
    EXPECT_EQ(w->scan->Files.size(), 12u);
    EXPECT_EQ(w->rules.size(), 1u);
}

// One rule on twelve files gives twelve rows in file order. A row's ID is the file's ID followed
// directly by the rule's, "demo-0" and "demo-rule" here.
TEST_F(DemoMode, TheDemonstrationRuleChangesEveryFileOnce) {
    LoadDemo(*w);
    const workspacePreview p = demoPreview(*w);
    EXPECT_EQ(p.ChangedFiles, 12);
    EXPECT_EQ(p.SkippedFiles, 0);
    EXPECT_EQ(p.FailedFiles, 0);
    EXPECT_EQ(p.ChangeCount, 12);
    EXPECT_TRUE(p.Warnings.empty());
    ASSERT_EQ(p.Changes.size(), 12u);
    const workspaceChange& first = p.Changes[0];
    EXPECT_EQ(first.ID, "demo-0demo-rule");
    EXPECT_EQ(first.FileID, "demo-0");
    EXPECT_EQ(first.FileName, "CT_0001.dcm");
    EXPECT_EQ(first.Tag, "0010,0020");
    EXPECT_EQ(first.Keyword, "PatientID");
    EXPECT_EQ(first.Before, std::optional<std::string>("DEMO-001"));
    EXPECT_EQ(first.After, std::optional<std::string>("RESEARCH-001"));
    EXPECT_EQ(first.Status, "changed");
    EXPECT_EQ(first.Message, "");
    EXPECT_EQ(p.Changes[11].ID, "demo-11demo-rule");

    // The files' own data never change: the same preview again.
    EXPECT_EQ(demoPreview(*w), p);
    // The new value appears in the preview rows only; the scan still holds the old one.
    EXPECT_EQ(w->scan->Files[0].Tags.at("0010,0020"), "DEMO-001");
}

TEST_F(DemoMode, EachActionIsSimulatedOnTheWorkingCopy) {
    LoadDemo(*w);
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        // nullopt means the tag is absent, while "" means it is present but empty. Removing ends
        // in the first, clearing in the second.
        std::optional<std::string> before, after; // of the last row of the first file
        const char* status;
        // changedFiles counts a file once however many rules change it; changes counts the changed
        // rows. Two rules that both take effect give 12 and 24.
        std::int64_t changedFiles, changes;
    };
    // Takes the modality of each file, so "DEMO-001" becomes "CT".
    Rule copy = rule("r", "0010,0020", "copy");
    copy.SourceTag = "0008,0060";
    // Without the comma the source is not found, and the copy then writes an empty text instead of
    // keeping "DEMO-001".
    Rule copyAbsent = rule("r", "0010,0020", "copy");
    copyAbsent.SourceTag = "00080060"; // the exact text only
    Rule replace = rule("r", "0008,1030", "replace");
    replace.Search = "Synthetic";
    replace.Replace = "Demo";
    replace.Regex = true; // not looked at
    // Neither Search nor Replace is set, so the text stays as it was and the row is skipped.
    Rule replaceNothing = rule("r", "0008,1030", "replace");
    Rule addEvenOnError = rule("r", "0010,1010", "set", "042Y");
    addEvenOnError.MissingBehavior = "error";
    Rule off = rule("off", "0010,0010", "clear");
    off.Enabled = false;
    // In the first case the row looked at belongs to the second rule: it already finds
    // "RESEARCH-001" and is skipped. The files still count as changed, because the first rule
    // altered them, and the total is 12 changes, not 24.
    const Case cases[] = {
        {"a second identical rule changes nothing more",
         {w->rules[0], rule("again", "0010,0020", "set", "RESEARCH-001")},
         "RESEARCH-001",
         "RESEARCH-001",
         "skipped",
         12,
         12},
        {"set without a value empties",
         {rule("r", "0010,0020", "set")},
         "DEMO-001",
         "",
         "changed",
         12,
         12},
        {"copy", {copy}, "DEMO-001", "CT", "changed", 12, 12},
        {"copy from a tag written otherwise", {copyAbsent}, "DEMO-001", "", "changed", 12, 12},
        {"clear", {rule("r", "0010,0010", "clear")}, "DEMO^PATIENT", "", "changed", 12, 12},
        {"prefix",
         {rule("r", "0010,0020", "prefix", "X-")},
         "DEMO-001",
         "X-DEMO-001",
         "changed",
         12,
         12},
        {"suffix",
         {rule("r", "0010,0020", "suffix", "-X")},
         "DEMO-001",
         "DEMO-001-X",
         "changed",
         12,
         12},
        {"plain replace",
         {replace},
         "Synthetic chest study",
         "Demo chest study",
         "changed",
         12,
         12},
        {"replace of nothing",
         {replaceNothing},
         "Synthetic chest study",
         "Synthetic chest study",
         "skipped",
         0,
         0},
        {"remove of a present tag",
         {rule("r", "0008,0080", "remove")},
         "DEMO HOSPITAL",
         std::nullopt,
         "changed",
         12,
         12},
        {"remove of an absent tag",
         {rule("r", "0010,1010", "remove")},
         std::nullopt,
         std::nullopt,
         "skipped",
         0,
         0},
        {"set adds a missing tag whatever the missing behaviour",
         {addEvenOnError},
         std::nullopt,
         "042Y",
         "changed",
         12,
         12},
        {"set of the empty text adds a missing tag",
         {rule("r", "0010,1010", "set", "")},
         std::nullopt,
         "",
         "changed",
         12,
         12},
        {"generate_uid",
         {rule("r", "0020,000D", "generate_uid")},
         "2.25.100001",
         "2.25.900001",
         "changed",
         12,
         12},
        {"an unknown action keeps the value",
         {rule("r", "0010,0020", "rename", "x")},
         "DEMO-001",
         "DEMO-001",
         "skipped",
         0,
         0},
        {"a later rule sees the earlier one",
         {rule("a", "0010,0020", "set", "A"), rule("b", "0010,0020", "suffix", "B")},
         "A",
         "AB",
         "changed",
         12,
         24},
        {"a disabled rule yields no row",
         {off, rule("r", "0010,0020", "clear")},
         "DEMO-001",
         "",
         "changed",
         12,
         12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w->rules = c.rules;
        const workspacePreview p = demoPreview(*w);
        // Disabled rules leave no row, while an enabled one leaves a row for each file even when
        // it changes nothing.
        std::size_t enabled = 0;
        for (const auto& r : c.rules)
            enabled += r.Enabled;
        ASSERT_EQ(p.Changes.size(), 12 * enabled);
        // Rows are grouped by file, with the rules in order inside each group, so the first file's
        // last row sits at enabled - 1. With two rules there are 24 rows and this reads index 1. A
        // case needs at least one enabled rule, or the unsigned subtraction wraps around.
        const workspaceChange& row = p.Changes[enabled - 1];
        EXPECT_EQ(row.Before, c.before);
        EXPECT_EQ(row.After, c.after);
        EXPECT_EQ(row.Status, c.status);
        EXPECT_EQ(p.ChangedFiles, c.changedFiles);
        // A file is either changed or skipped, so both counts add up to 12. One changed row is
        // enough to make the file count as changed.
        EXPECT_EQ(p.SkippedFiles, 12 - c.changedFiles);
        EXPECT_EQ(p.ChangeCount, c.changes);
        EXPECT_EQ(p.FailedFiles, 0);
    }
}

TEST_F(DemoMode, ThePreviewComesAtOnceAndWritingStaysOff) {
    LoadDemo(*w); // no window: a job could not even start
    // The result can be checked on the next line because the demonstration preview is computed
    // within the call, not handed to a job.
    runPreview(*w);
    EXPECT_EQ(w->page, Page::ChangePreview);
    EXPECT_EQ(w->busy, "");
    ASSERT_TRUE(w->preview);
    EXPECT_EQ(w->preview->ChangeCount, 12);
    // False even though a preview with 12 changes is present, which is what sets the demonstration
    // apart here.
    EXPECT_FALSE(canExecute(*w));
    // Calling it regardless must do nothing: the preview stays and no result appears.
    runExecute(*w);
    EXPECT_TRUE(w->preview);
    EXPECT_FALSE(w->result);
}

} // namespace
} // namespace tagwright
