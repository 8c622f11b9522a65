/*
 * Checks the page that previews tag changes and the page that reports a finished write. The tests
 * fill the workspace state by hand, draw a page in headless ImGui frames, and compare the texts,
 * the scroll position or the state left by a press. The helpers for searching, labels, headlines
 * and facts are called directly, without drawing. Some tests run several cases on one state, so a
 * case there starts from what the one before it left.
 */
#include "change_pages.hpp"
#include "page_support.hpp"

namespace tagwright {
namespace {

using testing::HeadlessFrame;

// `before` and `after` keep two situations apart: `nullopt` is a tag that does not exist, shown as
// 不存在, while an empty string is a tag with an empty value, shown as 空值.
workspaceChange change(std::string file, std::string tag, std::string keyword,
                       std::optional<std::string> before, std::optional<std::string> after,
                       std::string status = "changed") {
    workspaceChange c;
    c.FileName = std::move(file);
    c.Tag = std::move(tag);
    c.Keyword = std::move(keyword);
    c.Before = std::move(before);
    c.After = std::move(after);
    c.Status = std::move(status);
    return c;
}

// Exact float equality is enough here, since the expected colours are the same constants or theme
// entries that the labels should carry, not results of arithmetic.
bool same(const ImVec4& a, const ImVec4& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

class PreviewPage : public testing::PageTest {};

TEST_F(PreviewPage, WithoutAPreviewTheEmptyPanel) {
    EXPECT_EQ(texts(view(previewPage)),
              (std::vector<std::string>{"BEFORE YOU WRITE", "每一处修改，一目了然",
                                        "并排核对原始值与修改后的值。", "先看看会发生什么",
                                        "设置好规则和输出目录，点击下方「修改预览」。"}));
}

// The search works on what the table shows, so the placeholder words for missing and empty values
// can be found too. Rows 1 and 2 each have one side missing and the other empty, in opposite
// order, which is why both 空值 and 不存在 find {1, 2}.
TEST_F(PreviewPage, TheSearchFindsShownValuesIgnoringCaseAndOuterBlanks) {
    workspacePreview p;
    p.Changes = {
        change("CT_0001.dcm", "00100020", "PatientID", "P-1", "RESEARCH-001"),
        change("CT_0002.dcm", "00100010", "PatientName", std::nullopt, ""),
        change("MR_0001.dcm", "00080080", "InstitutionName", "", std::nullopt),
        change("MR_0002.dcm", "0020000D", "StudyInstanceUID", "1.2", "2.25.9"),
    };
    struct Case {
        const char* query;
        std::vector<std::size_t> rows;
    };
    // A query of blanks alone is trimmed to nothing and keeps all four rows. "  research-001 "
    // loses its outer blanks and then matches RESEARCH-001 in row 0 regardless of case; the blank
    // inside "00100020 patientid" is kept and has to match.
    const Case cases[] = {
        {"", {0, 1, 2, 3}},
        {"   ", {0, 1, 2, 3}},
        {"空值", {1, 2}},
        {"不存在", {1, 2}},
        {"  research-001 ", {0}},
        {"mr_", {2, 3}},
        {"00100020 patientid", {0}}, // across the tag and the keyword, joined by one blank
        {"00100020patientid", {}},
        {"胸部", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(matchingChanges(p, c.query), c.rows);
    }
}

TEST_F(PreviewPage, StatusLabelsAndTheirColours) {
    // Install the theme before reading it: the danger and warning colours are expected to come
    // from the installed one.
    installTheme(workspaceTheme());
    const Theme& theme = installedTheme();
    struct Case {
        const char* status;
        const char* label;
        ImVec4 colour;
    };
    // An empty or unknown status falls back to the label and colour of "changed", as the last two
    // cases show.
    const Case cases[] = {
        {"changed", "将修改", accentColor}, {"skipped", "已跳过", mutedColor},
        {"error", "错误", theme.danger},    {"warning", "需留意", theme.warning},
        {"", "将修改", accentColor},        {"other", "将修改", accentColor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const statusLabel label = changeStatusLabel(c.status);
        EXPECT_EQ(label.text, c.label);
        EXPECT_TRUE(same(label.colour, c.colour));
    }
}

TEST_F(PreviewPage, SummaryNoteOrErrorsWarningsAndTheRows) {
    workspacePreview p;
    // A preview that is present but has no changes still draws the summary, with zero counts and
    // the table's titles, rather than the empty panel.
    w->preview = p;
    auto shown = texts(view(previewPage));
    EXPECT_TRUE(has(shown, "0 个文件将被修改"));
    EXPECT_TRUE(has(shown, "·  0 处 Tag 修改"));
    EXPECT_TRUE(has(shown, "预览完成 · 尚未写入"));
    for (const char* title : {"文件 / Tag", "原始值", "修改后的值", "状态"})
        EXPECT_TRUE(has(shown, title)) << title;
    EXPECT_FALSE(has(shown, "将修改"));

    p.ChangedFiles = 2;
    p.ChangeCount = 3;
    // None of the rows below has the status "error", so the "1 个错误" expected later must come from
    // this count and not from the rows. Once there is a failure, the note that the preview is
    // complete gives way to it.
    p.FailedFiles = 1;
    p.Warnings = {"第一条提示", "第二条提示"};
    p.Changes = {change("CT_0001.dcm", "00100020", "PatientID", std::nullopt, "R-1"),
                 change("CT_0001.dcm", "00100010", "PatientName", "DOE^J", std::nullopt),
                 change("CT_0002.dcm", "00100020", "PatientID", "", "R-1", "skipped")};
    p.Changes[2].Message = "值未改变";
    w->preview = p;
    shown = texts(view(previewPage));
    EXPECT_TRUE(has(shown, "2 个文件将被修改"));
    EXPECT_TRUE(has(shown, "·  3 处 Tag 修改"));
    EXPECT_TRUE(has(shown, "1 个错误"));
    EXPECT_FALSE(has(shown, "预览完成 · 尚未写入"));
    // Both warnings are drawn as a single text, joined by a line break.
    EXPECT_TRUE(has(shown, "第一条提示\n第二条提示"));
    EXPECT_TRUE(has(shown, "00100020 · CT_0001.dcm"));
    EXPECT_TRUE(has(shown, "不存在"));
    EXPECT_TRUE(has(shown, "DOE^J"));
    EXPECT_TRUE(has(shown, "空值"));
    EXPECT_TRUE(has(shown, "将修改"));
    EXPECT_TRUE(has(shown, "已跳过"));

    // The search keeps only the matching rows.
    w->query = "doe";
    shown = texts(view(previewPage));
    // "doe" matches only DOE^J in the second row. The other two rows are the ones with R-1, so the
    // absence of R-1 shows that they were dropped.
    EXPECT_TRUE(has(shown, "DOE^J"));
    EXPECT_FALSE(has(shown, "R-1"));
}

// A list whose rows are replaced starts at its top: after a search, and after a new preview
// (which comes after `invalidate` dropped the old one, as every preview does).
TEST_F(PreviewPage, ASearchOrANewPreviewStartsTheTableAtItsTop) {
    workspacePreview p;
    for (int i = 0; i < 300; ++i)
        p.Changes.push_back(change("CT_" + std::to_string(i) + ".dcm", "00100020", "PatientID",
                                   "P-" + std::to_string(i), "R-1"));
    w->preview = p;
    // The table's window exists only after a frame has drawn it, so draw once before looking it
    // up.
    ui.frame(view(previewPage));
    ImGuiWindow* table = HeadlessFrame::window("原值与修改值对照");
    ASSERT_NE(table, nullptr);
    // Both queries match all 300 rows, "ct_" by file name and "p-" by the original value. The list
    // therefore keeps its length, and a return to the top cannot be a mere side effect of a
    // shorter list limiting the scroll.
    const struct {
        const char* name;
        std::function<void()> replace;
    } cases[] = {
        {"a search", [&] { w->query = "ct_"; }},
        {"another search", [&] { w->query = "p-"; }},
        {"a new preview",
         [&] {
             invalidate(*w);
             w->preview = p;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ImGui only notes the request here and applies it when the window next begins, so frames
        // must follow before the page's own `scrollY` can be checked. That check guards the case:
        // without a real scroll down, ending at 0 would prove nothing.
        ImGui::SetScrollY(table, 3000); // the user scrolls far down
        ui.frame(view(previewPage));
        ui.frame(view(previewPage));
        ASSERT_EQ(w->previewList.scrollY, 3000);
        c.replace();
        const auto shown = texts(view(previewPage));
        ui.frame(view(previewPage));
        // The position is kept twice, in ImGui's window and in the page's list state, and both
        // must return to 0.
        EXPECT_EQ(table->Scroll.y, 0);
        EXPECT_EQ(w->previewList.scrollY, 0);
        EXPECT_TRUE(has(shown, "P-0"));
    }
}

// Read by the keys alone: the table has no control that Tab reaches, so Up and Down scroll it,
// a row at a time, from its top to its last row and back.
TEST_F(PreviewPage, UpAndDownScrollTheTable) {
    workspacePreview p;
    for (int i = 0; i < 300; ++i)
        p.Changes.push_back(change("CT_" + std::to_string(i) + ".dcm", "00100020", "PatientID",
                                   "P-" + std::to_string(i), "R-1"));
    w->preview = p;
    const auto draw = view(previewPage);
    // ImGui derives the scroll range from the content measured in the frame before, so a second
    // frame is needed before `ScrollMax` is meaningful.
    ui.frame(draw);
    ui.frame(draw);
    ImGuiWindow* table = HeadlessFrame::window("原值与修改值对照");
    ASSERT_NE(table, nullptr);
    const float end = table->ScrollMax.y;
    ASSERT_GT(end, 1000);
    ui.tap(HeadlessFrame::kDown, draw);
    const float row = w->previewList.scrollY;
    EXPECT_GT(row, 30) << "Down scrolls a row";
    EXPECT_EQ(table->Scroll.y, row) << "in the same frame";
    // One Down was pressed but two Ups follow: the first returns to the top and the second must
    // change nothing.
    ui.tap(HeadlessFrame::kUp, draw);
    ui.tap(HeadlessFrame::kUp, draw);
    EXPECT_EQ(w->previewList.scrollY, 0) << "and no higher than the top";
    // The limit of 400 taps exceeds the 300 rows, so the loop ends even if scrolling gets stuck.
    // It stops at the first position not below `end`, so a last step that overshoots fails the
    // equality check after it.
    for (int i = 0; i < 400 && w->previewList.scrollY < end; ++i)
        ui.tap(HeadlessFrame::kDown, draw);
    EXPECT_EQ(w->previewList.scrollY, end) << "to the last row and no further";
}

class ResultPage : public testing::PageTest {
protected:
    // A write with mixed outcomes, so that failure texts, warnings and the failed integrity check
    // all have something to show. `Succeeded` is 3 although only two files are listed: the counts
    // and the list are separate inputs.
    workspaceResult written() {
        workspaceResult r;
        r.OutputDir = "/out";
        r.Succeeded = 3;
        r.Failed = 1;
        r.ElapsedMS = 1234;
        r.PixelDataVerified = 3;
        r.SourceIntegrityVerified = false;
        r.ReportPath = "/out/tagwright-report-1.json";
        r.Files = {{"f1", "a/1.dcm", "/out/a/1.dcm"}, {"f2", "", "   "}};
        r.Failures = {{"4.dcm", "文件在偏移 128 处意外结束"}};
        r.Warnings = {"报告文件未能完整保存"};
        return r;
    }
};

TEST_F(ResultPage, HeadlineCountsAndFacts) {
    installTheme(workspaceTheme());
    const Theme& theme = installedTheme();
    struct Case {
        const char* name;
        std::int64_t succeeded, failed;
        bool cancelled;
        const char* headline;
        ImVec4 colour;
    };
    // The order of precedence shows in the mixed cases: cancellation wins over failures (3, 1,
    // true), and a failure wins over having written nothing (0, 2). Only with neither do the
    // successes decide between "文件已写入" and "没有文件写入".
    const Case cases[] = {
        {"written", 3, 0, false, "文件已写入", successColor},
        {"nothing written", 0, 0, false, "没有文件写入", mutedColor},
        {"some failed", 3, 1, false, "处理结束，部分文件失败", theme.warning},
        {"all failed", 0, 2, false, "处理结束，部分文件失败", theme.warning},
        {"cancelled", 3, 1, true, "处理已取消", theme.warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        workspaceResult r;
        r.Succeeded = c.succeeded;
        r.Failed = c.failed;
        r.Cancelled = c.cancelled;
        const statusLabel headline = resultHeadline(r);
        EXPECT_EQ(headline.text, c.headline);
        EXPECT_TRUE(same(headline.colour, c.colour));
    }

    workspaceResult r = written();
    EXPECT_EQ(resultCounts(r), "3 个成功 · 0 个跳过 · 1 个失败");
    using Facts = std::vector<std::pair<std::string, std::string>>;
    // The order of the facts is part of the expectation, and the checks by index below rely on it.
    // 1234 ms becomes "1.2 秒", with one decimal.
    EXPECT_EQ(resultFacts(r), (Facts{{"输出目录", "/out"},
                                     {"源文件完整性", "未通过验证"},
                                     {"像素数据校验", "3 个文件通过"},
                                     {"处理耗时", "1.2 秒"},
                                     {"处理报告", "/out/tagwright-report-1.json"}}));
    r.ElapsedMS = 0;
    r.SourceIntegrityVerified = true;
    // Without a report path the row stays in the list with an empty value, so there is still an
    // entry at index 4.
    r.ReportPath.clear();
    const Facts facts = resultFacts(r);
    EXPECT_EQ(facts[1].second, "验证通过");
    EXPECT_EQ(facts[3].second, "0.0 秒");
    EXPECT_EQ(facts[4].second, "");
}

TEST_F(ResultPage, EmptyPanelWithoutAResultAndInDemonstrationMode) {
    auto shown = texts(view(resultPage));
    EXPECT_EQ(shown, (std::vector<std::string>{"YOUR OUTPUT", "处理结果",
                                               "清空保留文件、规则与输出目录；同名文件不会覆盖。",
                                               "完成后，在这里查看结果",
                                               "核对修改预览后，点击「安全写入」生成输出副本。"}));
    // Demonstration mode writes no files, so the empty panel has to say why no result will appear.
    w->demo = true;
    shown = texts(view(resultPage));
    EXPECT_TRUE(has(shown, "合成演示不会写入文件，因此不生成处理结果。"));
}

TEST_F(ResultPage, SummaryOfAWriteWithFailuresAndWarnings) {
    w->result = written();
    const auto shown = texts(view(resultPage));
    for (const char* text : {"结果概要", "查看输出文件 Tag", "打开输出目录", "清空结果",
                             "处理结束，部分文件失败", "3 个成功 · 0 个跳过 · 1 个失败", "输出目录",
                             "/out", "源文件完整性", "未通过验证", "像素数据校验", "3 个文件通过",
                             "处理耗时", "1.2 秒", "处理报告", "/out/tagwright-report-1.json",
                             "4.dcm：文件在偏移 128 处意外结束", "报告文件未能完整保存"})
        EXPECT_TRUE(has(shown, text)) << text;

    // Without a written file only "清空结果" is offered.
    w->result->Files.clear();
    const auto bare = texts(view(resultPage));
    EXPECT_TRUE(has(bare, "清空结果"));
    for (const char* text : {"结果概要", "查看输出文件 Tag", "打开输出目录"})
        EXPECT_FALSE(has(bare, text)) << text;
}

TEST_F(ResultPage, TheActionsSwitchTheViewAndClearTheResult) {
    w->result = written();
    // Start on the result page, so that finding `Page::Rules` at the end proves that clearing
    // switched the page.
    showPage(*w, Page::Result);
    const auto draw = view(resultPage);
    ui.frame(draw);
    auto button = [](const char* label) {
        return HeadlessFrame::itemId(HeadlessFrame::window("test"), {label});
    };
    ui.press(button("查看输出文件 Tag"), draw);
    EXPECT_TRUE(w->outputTags.visible);
    ui.press(button("结果概要"), draw);
    EXPECT_FALSE(w->outputTags.visible);

    // Refused while a dialog is open or a job runs.
    for (auto block : std::vector<std::function<void(bool)>>{
             [&](bool on) { w->releaseNotesOpen = on; },
             [&](bool on) { w->busy = on ? "正在写入并校验输出文件" : ""; },
             [&](bool on) {
                 // Any mode but `Closed` is meant to block; `SaveChoice` stands for the open
                 // dialog here.
                 w->singleEdit.mode = on ? SingleFileMode::SaveChoice : SingleFileMode::Closed;
             }}) {
        block(true);
        ui.press(button("清空结果"), [&] {
            installTheme(workspaceTheme());
            resultPage(*w);
        });
        EXPECT_TRUE(w->result.has_value());
        // Lift this block before the next one, so that each refusal has a single cause and the
        // final press is not blocked.
        block(false);
    }
    // Give the clearing something to undo: an error text, a preview and a result. Otherwise the
    // checks after the press could pass on state that was empty from the start.
    w->err = "无法打开输出目录：保存位置已不是目录";
    markPreviewed();
    w->result = written();
    ui.press(button("清空结果"), draw);
    EXPECT_TRUE(invalidated());
    EXPECT_EQ(w->err, "");
    EXPECT_EQ(w->page, Page::Rules);
    // `draw` calls `resultPage` directly, so the emptied panel can be checked although the
    // workspace has already moved to the rules page.
    EXPECT_TRUE(has(texts(draw), "完成后，在这里查看结果"));
}

} // namespace
} // namespace tagwright
