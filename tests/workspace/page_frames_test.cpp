// Every page and dialog drawn from the demonstration state, without a backend. The frame checks
// that each drawing closes what it opens (Begin/End, PushID/PopID and the other stacks), so an
// unbalanced call fails here instead of ending the program in the field.
#include "change_pages.hpp"
#include "core/demo.hpp"
#include "page_support.hpp"
#include "rules_page.hpp"
#include "single_file_viewer_ui.hpp"

#include <gtest/gtest-spi.h>

namespace tagwright {
namespace {

using testing::HeadlessFrame;

// A null `prepare` leaves the loaded demonstration state as it is. A null `draw` draws no page at
// all, so the frame holds only the dialogs that `view` puts above it; the dialog cases use this.
struct Page {
    const char* name;
    std::function<void(Workspace&)> prepare;
    void (*draw)(Workspace&);
};

std::vector<Page> pages() {
    // Shared by the three cases that show a written result. The later lambdas capture it by copy
    // because they run after `pages` has returned, when a reference would dangle.
    auto written = [](Workspace& w) {
        workspaceResult r;
        r.OutputDir = "/out";
        r.Succeeded = 2;
        r.Failed = 1;
        r.Files = {{"demo-0", "CT_0001.dcm", "/out/CT_0001.dcm"}};
        r.Failures = {{"CT_0002.dcm", "文件在偏移 128 处意外结束"}};
        r.Warnings = {"报告文件未能完整保存"};
        w.demo = false;
        w.result = r;
    };
    return {
        {"rules", nullptr, rulesPage},
        {"rules, many",
         [](Workspace& w) {
             // Each rule is copied into `r` before `push_back`, which may move the vector's
             // storage. The copies run from rule-0 to rule-199, with the even ones enabled, and
             // need at least one demonstration rule to start from.
             for (int i = 0; i < 200; ++i) {
                 auto r = w.rules[0];
                 r.ID = "rule-" + std::to_string(i);
                 r.Enabled = i % 2 == 0;
                 w.rules.push_back(r);
             }
             w.rulesList.scrollY = 5000;
         },
         rulesPage},
        {"rules, none", [](Workspace& w) { w.rules.clear(); }, rulesPage},
        {"rule editor, new", [](Workspace& w) { openRule(w, -1); }, nullptr},
        {"rule editor, replace with an error",
         [](Workspace& w) {
             // The draft and the error are set after `openRule`, so they are what the frame draws,
             // whatever that call filled in.
             openRule(w, 0);
             w.draft.action = "查找并替换";
             w.ruleError = "请输入查找值";
         },
         nullptr},
        {"rule editor, copy",
         [](Workspace& w) {
             openRule(w, 0);
             w.draft.action = "复制其他 Tag 的值";
         },
         nullptr},
        {"preview, none", nullptr, previewPage},
        {"preview", [](Workspace& w) { runPreview(w); }, previewPage},
        {"preview, searched",
         [](Workspace& w) {
             runPreview(w);
             w.query = "CT_0003";
         },
         previewPage},
        {"preview, failures and warnings",
         [](Workspace& w) {
             runPreview(w);
             // `runPreview` must have left a preview by the time it returns, since it is
             // dereferenced here without a wait.
             w.preview->FailedFiles = 2;
             w.preview->Warnings = {"一", "二", "三", "四"};
             w.previewList.scrollY = 300;
         },
         previewPage},
        {"result, demonstration", nullptr, resultPage},
        {"result, written", written, resultPage},
        {"result, output tags",
         [written](Workspace& w) {
             written(w);
             showOutputTags(w);
         },
         resultPage},
        {"result, output tags with rows",
         [written](Workspace& w) {
             written(w);
             showOutputTags(w);
             // The rows are planted after `showOutputTags` and the error is cleared, so the list
             // is drawn though nothing exists at the path. The third row lies inside the second:
             // its path 00081111[1]/00100020 names the sequence's item first.
             w.outputTags.err.clear();
             w.outputTags.preview = dicomcore::TagPreview{
                 "/out/CT_0001.dcm",
                 "CT_0001.dcm",
                 {{"00100010", "00100010", "PatientName", "PN", "DEMO^PATIENT", 0, false},
                  {"00081111", "00081111", "ReferencedSequence", "SQ", "Sequence · 1 项", 0, false},
                  {"00081111[1]/00100020", "00100020", "PatientID", "LO", std::string(90, 'x'), 1,
                   true}}};
         },
         resultPage},
        {"single-file viewer", [](Workspace& w) { w.singleViewer = true; },
         [](Workspace& w) {
             singleViewerTopbar(w);
             singleViewerPage(w);
             singleImageDialog(w);
         }},
        {"release notes", [](Workspace& w) { w.releaseNotesOpen = true; }, nullptr},
        {"source tags of the selected file", nullptr,
         [](Workspace& w) { sourceTagList(w, w.scan->Files[0]); }},
        {"full value",
         [](Workspace& w) {
             w.fullTag = {true, false, "CT_0001.dcm",
                          dicomcore::TagValue{"00081030", "00081030", "StudyDescription", "LO",
                                              std::string(200, 'x'), 0, true}};
         },
         nullptr},
    };
}

class PageFrames : public testing::PageTest {};

TEST_F(PageFrames, EveryPageAndDialogDrawsFromTheDemonstrationState) {
    for (const ImVec2 display : {ImVec2(1440, 920), ImVec2(1100, 760), ImVec2(320, 200)}) {
        for (const auto& page : pages()) {
            SCOPED_TRACE(page.name);
            SCOPED_TRACE(display.x);
            ImGui::GetIO().DisplaySize = display;
            // A new workspace for each case keeps one case's changes out of the next. The ImGui
            // context in `ui` is shared by them all.
            w = NewWorkspace({});
            LoadDemo(*w);
            if (page.prepare)
                page.prepare(*w);
            const auto draw = view(page.draw);
            std::size_t drawn = 0;
            // Each pass draws two frames, one through `texts` and one 0.1 s long. `drawn` keeps
            // the count of the last pass, taken after three long frames, so 0.3 s of any entrance
            // has gone by.
            for (int i = 0; i < 4; ++i) {
                drawn = texts(draw).size();
                ui.frame(draw, 0.1f); // entrances run to their end
            }
            // The frame checks alone would pass a drawing that is balanced but shows nothing.
            EXPECT_GT(drawn, 0u);
            // Leave every dialog closed for the next page.
            w->ruleOpen = w->releaseNotesOpen = w->fullTag.open = false;
            // This frame lets the shared context see the dialogs closed before the workspace is
            // replaced.
            ui.frame(draw);
        }
    }
}

// EXPECT_NONFATAL_FAILURE passes only if its statement reports exactly one failure containing the
// given text, so one unclosed call must not set off several reports.
TEST_F(PageFrames, AnUnbalancedDrawingFailsTheTestAndTheFrameStillEnds) {
    EXPECT_NONFATAL_FAILURE(ui.frame([] { ImGui::PushID("left open"); }),
                            "unbalanced PushID/PopID");
    EXPECT_NONFATAL_FAILURE(ui.frame([] { ImGui::BeginChild("left open"); }),
                            "unbalanced Begin/End");
    EXPECT_NONFATAL_FAILURE(ui.frame([] { ImGui::BeginGroup(); }),
                            "unbalanced BeginGroup/EndGroup");
    // Not wrapped, so anything left open by the three frames above would fail the test here.
    ui.frame([] {}); // the context is whole again
}

} // namespace
} // namespace tagwright
