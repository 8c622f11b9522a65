/*
 * Takes the single-file editor through opening, staging, saving, rescanning and closing, first by
 * calling its functions on a Workspace, then by pressing the controls drawn in a headless ImGui
 * frame. Most tests start an operation, look at the state while HeldOperations keeps the callback,
 * and then give the answer, so the in-between states can be checked as well as the outcome.
 * Entries such as held.saves[0] count the calls since the lists were last emptied, so the order of
 * calls inside a test matters. The dialog tests share one draw function and collect the texts each
 * frame draws; they settle the panel before pressing controls on a page that has just changed.
 */
#include "controls.hpp"
#include "core/import_sources.hpp"
#include "engine_test_seam.hpp"
#include "headless_frame.hpp"
#include "single_file_support.hpp"

#include <algorithm>
#include <imgui_internal.h>

namespace tagwright {
namespace {

using dicomcore::testing::holdsApproval;
using dicomcore::testing::plantApproval;

using dicomcore::Error;
using dicomcore::SingleFileSaveResult;
using dicomcore::TagPreview;
using testing::HeadlessFrame;
using testing::scanOf;
using testing::snapshotOfB;

// Expected in two places: as the error left by stageValue, and as text the edit panel draws while
// such a value is merely typed. snapshotOfB names no character set, which is why "王^小明" runs into
// it.
constexpr const char* kNonAscii =
    "当前字符集不支持写入非 ASCII 值；中文修改需要 ISO_IR 192 UTF-8 文件";

// The answer to a successful save over the source, backup included. The preview stands for the
// values read back after writing: with it and no error the editor counts the save as verified,
// without it the file is saved but not verified. A test that saves under a new name replaces Path
// and clears BackupPath itself.
SingleFileSaveResult savedB(bool withPreview = true) {
    SingleFileSaveResult r;
    r.Path = "/study/b.dcm";
    r.BackupPath = "/study/.tagwright-backups/original-1.dcm.bak";
    r.ChangedTags = 2;
    if (withPreview)
        r.Preview = TagPreview{.Path = "/study/b.dcm",
                               .FileName = "b.dcm",
                               .Rows = {{.Path = "00100010",
                                         .Tag = "00100010",
                                         .Keyword = "PatientName",
                                         .VR = "PN",
                                         .Value = "Roe^Richard"}}};
    return r;
}

// ---- Opening ------------------------------------------------------------------------------------

class SingleFileFlow : public testing::SingleFileTest {};

// A refused opening must leave no trace: no call to the opener, the same mode and the same request
// number. The number matters because it moves on when an editor opens or closes, so a refusal that
// changed it would look like a new session.
TEST_F(SingleFileFlow, OpeningIsRefusedUnlessTheWorkspaceIsFreeAndAFileIsNamed) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> change;
        std::string path;
    };
    // Each entry spoils exactly one condition of an otherwise free workspace. The case with the
    // editor already open asks for a.dcm instead of b.dcm, so it covers a switch to another file
    // and not just a repeated request.
    const Case cases[] = {
        {"demonstration data", [](Workspace& ws) { ws.demo = true; }, "/study/b.dcm"},
        {"a job runs", [](Workspace& ws) { ws.busy = "正在扫描 DICOM 文件"; }, "/study/b.dcm"},
        {"the editor is open", [](Workspace& ws) { ws.singleEdit.mode = SingleFileMode::Edit; },
         "/study/a.dcm"},
        {"no opener", [](Workspace& ws) { ws.openSingleFile = nullptr; }, "/study/b.dcm"},
        {"no path", [](Workspace&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new workspace for each case, because the changes would otherwise add up and a later
        // case could be refused for an earlier reason. The held lists belong to the fixture and
        // outlive it, hence the clear after binding.
        auto ws = NewWorkspace({});
        held.bind(*ws);
        held.opens.clear();
        c.change(*ws);
        // Copied after the change, not before: in the case that sets the mode to Edit, the
        // comparison below has to expect Edit.
        const singleFileEditState before = ws->singleEdit;
        beginSingleFileEdit(*ws, c.path);
        EXPECT_TRUE(held.opens.empty());
        EXPECT_EQ(ws->singleEdit.mode, before.mode);
        EXPECT_EQ(ws->singleEdit.request, before.request);
    }
}

// Covers the four combinations of snapshot and error an opener can answer with. An error wins over
// a snapshot that comes with it, and an answer with neither gets a message of its own, so the
// editor does not end up empty without a reason.
TEST_F(SingleFileFlow, TheOpenAnswerFillsAFreshEditorOrSaysWhyNot) {
    struct Case {
        const char* name;
        bool snapshot;
        std::optional<Error> error;
        const char* err;
    };
    const Case cases[] = {
        {"a snapshot", true, std::nullopt, ""},
        {"an error", false, Error{"请选择可读取的普通 DICOM 文件；不支持直接编辑符号链接"},
         "请选择可读取的普通 DICOM 文件；不支持直接编辑符号链接"},
        {"an error beside a snapshot", true, Error{"DICOM 文件路径无效"}, "DICOM 文件路径无效"},
        {"neither", false, std::nullopt, "未能读取可编辑的 DICOM 文件。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What an earlier session left behind is gone.
        w->singleEdit = {};
        // Leftovers are planted in the request number, search, staged values and scroll position.
        // Opening clears them all but the request number, which goes on counting: 7 here, 8 once
        // the editor opens, 9 once it closes. Starting again from zero could make a late answer
        // from an old session match a new one.
        w->singleEdit.request = 7;
        w->singleEdit.query = "old";
        w->singleEdit.values = {{"00100010", "x"}};
        w->singleEdit.list.scrollY = 80;
        held.opens.clear();
        beginSingleFileEdit(*w, "/study/b.dcm");
        ASSERT_EQ(held.opens.size(), 1u);
        EXPECT_EQ(held.opens[0].path, "/study/b.dcm");
        // Refers to the state inside the workspace, so the checks after the answer and after
        // closing see the current values without fetching it again.
        const singleFileEditState& e = w->singleEdit;
        EXPECT_EQ(e.mode, SingleFileMode::Edit);
        EXPECT_TRUE(e.loading);
        EXPECT_EQ(e.request, 8u);
        EXPECT_EQ(e.path, "/study/b.dcm");
        EXPECT_EQ(e.query, "");
        EXPECT_TRUE(e.values.empty());
        EXPECT_EQ(e.list, listState{});

        held.opens[0].answer(c.snapshot ? std::optional(snapshotOfB()) : std::nullopt, c.error);
        EXPECT_FALSE(e.loading);
        EXPECT_EQ(e.mode, SingleFileMode::Edit);
        EXPECT_EQ(e.err, c.err);
        // The snapshot is kept only if no error came with it. In the third case both are given and
        // the snapshot is dropped, so nothing can be edited from a file whose opening was reported
        // as failed.
        EXPECT_EQ(e.snapshot.has_value(), c.snapshot && !c.error);
        EXPECT_EQ(e.selected, "");
        // Nothing staged, nothing typed: closing closes at once.
        closeSingleFileEdit(*w);
        EXPECT_FALSE(e.active());
        EXPECT_EQ(e.request, 9u);
    }
}

// Closing is allowed while the file is still being read, and the read itself is not called back.
// Its answer arrives at an editor that has moved on, and must neither reopen it nor leave a
// snapshot behind.
TEST_F(SingleFileFlow, AnOpenAnswerForAnEditorClosedMeanwhileIsDropped) {
    beginSingleFileEdit(*w, "/study/b.dcm");
    closeSingleFileEdit(*w); // while the file is still read
    EXPECT_FALSE(w->singleEdit.active());
    held.opens[0].answer(snapshotOfB(), std::nullopt);
    EXPECT_FALSE(w->singleEdit.active());
    EXPECT_FALSE(w->singleEdit.snapshot);

    // Opened again: only the newer answer counts, whatever their order.
    beginSingleFileEdit(*w, "/study/b.dcm");
    // Three openings are now held: 0 from the first part, 1 for b.dcm, closed again, and 2 for
    // a.dcm, still open. Answering 2 before 1 shows that the last answer to arrive does not win;
    // the one belonging to the open editor does.
    closeSingleFileEdit(*w);
    beginSingleFileEdit(*w, "/study/a.dcm");
    ASSERT_EQ(held.opens.size(), 3u);
    held.opens[2].answer(std::nullopt, Error{"新的回答"});
    held.opens[1].answer(snapshotOfB(), std::nullopt);
    EXPECT_EQ(w->singleEdit.path, "/study/a.dcm");
    EXPECT_EQ(w->singleEdit.err, "新的回答");
    EXPECT_FALSE(w->singleEdit.snapshot);
}

// ---- Editing ------------------------------------------------------------------------------------

TEST_F(SingleFileFlow, SelectingStagingAndUndoingAField) {
    // One session runs through the whole test, so each part starts from the selection and staged
    // values the part before it left. Moving a block changes what the counts below should be.
    openB();
    singleFileEditState& e = w->singleEdit;

    selectSingleFileField(*w, "00080018"); // read-only: not offered
    EXPECT_EQ(e.selected, "");
    EXPECT_FALSE(e.selectedField());
    EXPECT_FALSE(e.stageValue(*w->engine));

    // An old error is planted to show that selecting a field clears it; otherwise the message of
    // one field would be read as belonging to the next.
    e.err = "上一次的错误";
    selectSingleFileField(*w, "00100010");
    EXPECT_EQ(e.value, "Doe^John");
    EXPECT_EQ(e.err, "");
    EXPECT_FALSE(e.unstaged());

    // A typed change holds the selection until it is staged or undone.
    e.value = "Roe^Richard";
    // unstaged() compares the typed text with what is staged for the field, or with the value as
    // opened if nothing is. While the two differ, selecting another field does nothing, so typed
    // text cannot be lost by a stray click.
    EXPECT_TRUE(e.unstaged());
    selectSingleFileField(*w, "00100020");
    EXPECT_EQ(e.selected, "00100010");
    ASSERT_TRUE(e.stageValue(*w->engine));
    EXPECT_EQ(e.values, (std::map<std::string, std::string>{{"00100010", "Roe^Richard"}}));
    EXPECT_FALSE(e.unstaged());

    // Another field, then back: the staged value is shown, not the value as opened.
    selectSingleFileField(*w, "00100020");
    EXPECT_EQ(e.value, "P-1");
    selectSingleFileField(*w, "00100010");
    EXPECT_EQ(e.value, "Roe^Richard");

    // Refused values stage nothing and say why; the typed value stays.
    struct Refusal {
        // The field to select, the text to type into it and the message expected. The first value
        // fails on the character set, the second on the date itself, since 20241301 has a month
        // 13.
        const char* tag;
        const char* value;
        const char* err;
    };
    for (const Refusal& r : {Refusal{"00100010", "王^小明", kNonAscii},
                             Refusal{"00080020", "20241301", "DA 必须为有效日期 YYYYMMDD"}}) {
        SCOPED_TRACE(r.value);
        // Puts the field back to its staged or opened value so the selection is free to move. In
        // the second round the refused "王^小明" is still typed; without this line it would count as
        // a pending change, PatientName would stay selected, and the date would be checked against
        // the wrong field.
        e.value = e.values.count(e.selected) ? e.values.at(e.selected) : e.selectedField()->Value;
        selectSingleFileField(*w, r.tag);
        e.value = r.value;
        EXPECT_FALSE(e.stageValue(*w->engine));
        EXPECT_EQ(e.err, r.err);
        EXPECT_EQ(e.value, r.value);
        // The one entry is the PatientName staged earlier. A refusal neither adds an entry nor
        // drops those already there.
        EXPECT_EQ(e.values.size(), 1u);
    }

    // An empty value asks to empty the element; typed back to the value as opened it unstages.
    undoSingleFileField(*w);
    EXPECT_EQ(e.value, "20240101");
    EXPECT_EQ(e.err, "");
    selectSingleFileField(*w, "00100020");
    // An empty string is a value like others here, so it is staged as an entry and not taken as
    // "no change". That makes two entries; typing "P-1", the value as opened, removes this one
    // again, and the count below is 1 for PatientName.
    e.value = "";
    ASSERT_TRUE(e.stageValue(*w->engine));
    EXPECT_EQ(e.values.at("00100020"), "");
    e.value = "P-1";
    ASSERT_TRUE(e.stageValue(*w->engine));
    EXPECT_EQ(e.stagedCount(), 1u);

    // Undo unstages without asking the engine.
    selectSingleFileField(*w, "00100010");
    undoSingleFileField(*w);
    EXPECT_EQ(e.value, "Doe^John");
    EXPECT_EQ(e.stagedCount(), 0u);
}

// Going to the save choice also tries to stage what is typed. If that is refused the editor stays
// on its page with the reason, so a value that failed validation cannot be left out of a save
// unnoticed.
TEST_F(SingleFileFlow, TheSaveChoiceStagesAPendingChangeFirst) {
    openB();
    singleFileEditState& e = w->singleEdit;
    toSingleFileSaveChoice(*w); // nothing staged, nothing typed
    EXPECT_EQ(e.mode, SingleFileMode::Edit);

    stage("00100010", "Roe^Richard");
    selectSingleFileField(*w, "00080020");
    // Typed but not staged, and no date. PatientName is already staged, so there is something to
    // save; the refusal of the pending value still holds the editor back.
    e.value = "tomorrow";
    toSingleFileSaveChoice(*w);
    EXPECT_EQ(e.mode, SingleFileMode::Edit);
    EXPECT_EQ(e.err, "DA 必须为有效日期 YYYYMMDD");

    // Typed back to the value as opened: unstaged, and the choice opens with nothing to save.
    selectSingleFileField(*w, "00080020");
    // The typed text equals the opened value again, so it no longer counts as pending and the
    // selection may go on to PatientName. There "Doe^John" differs from the staged "Roe^Richard"
    // and is therefore pending; staging it on the way to the choice removes the last entry.
    e.value = "20240101";
    selectSingleFileField(*w, "00100010");
    e.value = "Doe^John";
    toSingleFileSaveChoice(*w);
    EXPECT_EQ(e.mode, SingleFileMode::SaveChoice);
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(e.stagedCount(), 0u);
    // With nothing staged, both ways of saving return without calling a writer or a dialog. The
    // saving flag must stay false too: no answer would ever come to clear it, and closing is
    // refused while it is set.
    saveSingleEdits(*w, true);
    saveSingleEdits(*w, false);
    EXPECT_TRUE(held.saves.empty());
    EXPECT_TRUE(held.picks.empty());
    EXPECT_FALSE(e.saving);

    backToSingleFileEdit(*w);
    EXPECT_EQ(e.mode, SingleFileMode::Edit);
    // PatientName is still selected after coming back, so this text belongs to it and is staged on
    // the way to the choice.
    e.value = "Roe^Richard";
    toSingleFileSaveChoice(*w);
    EXPECT_EQ(e.mode, SingleFileMode::SaveChoice);
    EXPECT_EQ(e.values.at("00100010"), "Roe^Richard");
}

// ---- Saving -------------------------------------------------------------------------------------

TEST_F(SingleFileFlow, SaveAsAsksForTheDestinationAndACancelKeepsTheChoice) {
    // Follows a save under a new name through two dialogs, one cancelled and one answered, and
    // then repeats it from the files page. Such a save makes the batch state stale but leaves the
    // source as it is, so the batch state is dropped while the scan and its source tags stay.
    readyToSave();
    showPage(*w, Page::Result);
    w->query = "results";
    w->preview = workspacePreview{};
    w->result = workspaceResult{};
    // Together with the preview and result above, this gives the save something to clear. An
    // approval that outlived it could let a batch run on the strength of a preview made before the
    // edit.
    plantApproval(*w->engine);
    // Both counters are noted so the end can tell them apart: the output side has to move on,
    // which outdates its pending answers, while the source side has to stay where it is.
    const auto outputRequest = w->outputTags.request;
    const auto sourceRequest = w->sourceTags.request;

    saveSingleEdits(*w, false);
    ASSERT_EQ(held.picks.size(), 1u);
    EXPECT_EQ(held.picks[0].path, "/study/b.dcm");
    // Saving starts when the dialog is asked for, not when writing begins. The flag therefore
    // covers the time the dialog is open, which is what stops the second click and the close just
    // below.
    EXPECT_TRUE(w->singleEdit.saving);
    saveSingleEdits(*w, false); // a second click while the dialog is up
    EXPECT_EQ(held.picks.size(), 1u);
    closeSingleFileEdit(*w);
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::SaveChoice);

    held.picks[0].answer("", std::nullopt); // cancelled
    EXPECT_FALSE(w->singleEdit.saving);
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::SaveChoice);
    EXPECT_EQ(w->singleEdit.stagedCount(), 2u);
    EXPECT_TRUE(held.saves.empty());

    saveSingleEdits(*w, false);
    ASSERT_EQ(held.picks.size(), 2u);
    EXPECT_EQ(held.picks[1].path, "/study/b.dcm");
    held.picks[1].answer("/study/b-edited.dcm", std::nullopt);
    ASSERT_EQ(held.saves.size(), 1u);
    // The request carries the hash taken when the file was opened, not just its path, so the
    // writer can tell whether the file has changed since. Both staged values go out in one
    // request.
    const auto& sent = held.saves[0].request;
    EXPECT_EQ(sent.SourcePath, "/study/b.dcm");
    EXPECT_EQ(sent.SourceHash, std::string(64, 'a'));
    EXPECT_EQ(sent.DestinationPath, "/study/b-edited.dcm");
    EXPECT_FALSE(sent.OverwriteSource);
    EXPECT_EQ(sent.Values, (std::map<std::string, std::string>{{"00100010", "Roe^Richard"},
                                                               {"00100020", "P-2"}}));
    EXPECT_TRUE(w->singleEdit.saving);

    SingleFileSaveResult result = savedB();
    // Turns the prepared answer into that of a save under a new name: another path, and no backup
    // because the source was not replaced.
    result.Path = "/study/b-edited.dcm";
    result.BackupPath.clear();
    held.saves[0].answer(result, std::nullopt);
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Saved);
    EXPECT_TRUE(w->singleEdit.verified);
    EXPECT_FALSE(w->singleEdit.saving);
    // The batch preview, result and approval are gone; the files page shows; no rescan.
    EXPECT_FALSE(w->preview);
    EXPECT_FALSE(w->result);
    EXPECT_FALSE(holdsApproval(*w->engine));
    EXPECT_GT(w->outputTags.request, outputRequest);
    EXPECT_EQ(w->page, Page::Files);
    EXPECT_EQ(w->query, "") << "the result page's search does not carry over";
    EXPECT_TRUE(held.scans.empty());
    EXPECT_EQ(w->busy, "");
    EXPECT_EQ(w->sourceTags.request, sourceRequest);
    ASSERT_TRUE(w->scan);
    EXPECT_EQ(w->scan->Files.size(), 2u) << "the new file is not added";
    EXPECT_EQ(w->fileIndex, 1);

    // Saved again from the files page: its search stays.
    closeSingleFileEdit(*w);
    // In the first round the search was cleared along with the switch from the result page to the
    // files page. Here the files page is already showing, so there is no switch and the search for
    // "b.dcm" has to survive.
    w->query = "b.dcm";
    readyToSave();
    saveSingleEdits(*w, false);
    held.picks.back().answer("/study/b-edited-2.dcm", std::nullopt);
    held.saves.back().answer(result, std::nullopt);
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Saved);
    EXPECT_EQ(w->page, Page::Files);
    EXPECT_EQ(w->query, "b.dcm");
}

// What decides the page is whether there is a result, not whether there is an error. Without a
// result nothing is known to be written, so the editor returns to Edit with everything staged;
// with one the file is on disk, and the editor goes to Saved even if an error came along.
TEST_F(SingleFileFlow, TheThreeAnswersOfASave) {
    struct Case {
        const char* name;
        std::optional<SingleFileSaveResult> result;
        std::optional<Error> error;
        SingleFileMode mode;
        const char* err;
        bool verified;
    };
    const char* readBack =
        "文件已保存，但保存后的完整性回读未通过；请检查保存位置，直接保存的原件备份已保留";
    // A save is verified only with a result, a preview and no error. The fourth case lacks just
    // the preview and is saved without a message, but not verified. In the last case a null err
    // marks the text put together below from a prefix and the read-back message.
    const Case cases[] = {
        {"nothing written", std::nullopt,
         Error{"文件已被修改，请重新打开 Tag 预览后再编辑；未保存任何更改"}, SingleFileMode::Edit,
         "文件已被修改，请重新打开 Tag 预览后再编辑；未保存任何更改", false},
        {"neither result nor error", std::nullopt, std::nullopt, SingleFileMode::Edit,
         "未能确认保存结果，请保留修改并检查文件。", false},
        {"committed and verified", savedB(), std::nullopt, SingleFileMode::Saved, "", true},
        {"committed without a preview", savedB(false), std::nullopt, SingleFileMode::Saved, "",
         false},
        {"committed, read-back failed", savedB(false), Error{readBack}, SingleFileMode::Saved,
         nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Workspace and held operations start afresh in each case, so index 0 below is this case's
        // own save. The operations have to be bound again because they belong to the workspace
        // just replaced.
        w = NewWorkspace({});
        held = {};
        held.bind(*w);
        w->inspectSources = nullptr; // no rescan here
        readyToSave();
        w->singleEdit.query = "Patient";
        w->preview = workspacePreview{};
        showPage(*w, Page::ChangePreview);
        saveSingleEdits(*w, true);
        ASSERT_EQ(held.saves.size(), 1u);
        EXPECT_TRUE(held.picks.empty());
        EXPECT_TRUE(held.saves[0].request.OverwriteSource);
        EXPECT_EQ(held.saves[0].request.DestinationPath, "");
        held.saves[0].answer(c.result, c.error);

        const singleFileEditState& e = w->singleEdit;
        EXPECT_FALSE(e.saving);
        EXPECT_EQ(e.mode, c.mode);
        EXPECT_EQ(e.err,
                  c.err ? c.err : "文件已经保存；保存后校验未完成：" + std::string(readBack));
        EXPECT_EQ(e.verified, c.verified);
        EXPECT_EQ(e.query, "Patient");
        if (e.mode == SingleFileMode::Edit) { // the same save can be tried again
            EXPECT_EQ(e.stagedCount(), 2u);
            // The field staged last by readyToSave. Selection and typed value survive a failed
            // save, so the user is back exactly where the save was asked for.
            EXPECT_EQ(e.selected, "00100020");
            EXPECT_EQ(e.value, "P-2");
            EXPECT_FALSE(e.saved);
            EXPECT_TRUE(w->preview);
            EXPECT_EQ(w->page, Page::ChangePreview);
        } else {
            // After a committed save the staged values are gone. If they were kept, closing would
            // ask about losing changes that are already on disk.
            EXPECT_EQ(e.stagedCount(), 0u);
            EXPECT_EQ(e.selected, "");
            EXPECT_EQ(e.value, "");
            ASSERT_TRUE(e.saved);
            EXPECT_EQ(e.saved->BackupPath, "/study/.tagwright-backups/original-1.dcm.bak");
            EXPECT_FALSE(w->preview);
            EXPECT_EQ(w->page, Page::Files);
            // Nothing is left to lose: closing closes at once.
            closeSingleFileEdit(*w);
            EXPECT_FALSE(e.active());
        }
    }
}

TEST_F(SingleFileFlow, WhenTheDestinationCannotBeAskedForTheEditsStay) {
    // Two failures of the dialog that end differently. A dialog that answers with an error sends
    // the editor back to Edit; a chooser that is not bound leaves it on the save choice with a
    // message. Both keep the staged values and clear the saving flag, so a save can be tried
    // again.
    readyToSave();
    saveSingleEdits(*w, false);
    // A path and an error together: the error wins and the path is not used for a save.
    held.picks[0].answer("/ignored", Error{"保存窗口尚未就绪"});
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Edit);
    EXPECT_EQ(w->singleEdit.err, "保存窗口尚未就绪");
    EXPECT_FALSE(w->singleEdit.saving);
    EXPECT_EQ(w->singleEdit.stagedCount(), 2u);
    EXPECT_TRUE(held.saves.empty());

    toSingleFileSaveChoice(*w);
    w->chooseSingleDestination = nullptr;
    saveSingleEdits(*w, false);
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::SaveChoice);
    EXPECT_EQ(w->singleEdit.err, "无法打开另存为窗口。");
    EXPECT_FALSE(w->singleEdit.saving);
    EXPECT_TRUE(held.saves.empty());
}

// Saving over the source makes the scan outdated, so the workspace drops it and asks for another
// over the same sources. The test looks at the state twice, while the rescan is pending and after
// its answer, because the editor must stay open in between.
TEST_F(SingleFileFlow, ASaveOverTheSourceScansAgainAndSelectsTheSavedFile) {
    struct Case {
        const char* name;
        std::optional<workspaceScan> scan;
        std::optional<Error> error;
        // The index expected in the new scan. The value -1 marks the cases without a scan, where
        // the loop stops early after checking the error.
        std::int64_t fileIndex;
        std::string err = ""; // the strip after a rescan that found a scan
    };
    // Three warnings with one of them repeated. The strip shows each text once, in order of first
    // appearance and closed by "。", which gives two sentences and not three.
    auto unread = scanOf("scan-2", {"/study/a.dcm", "/study/b.dcm"});
    unread.Warnings = {"部分文件无法读取", "部分目录无法读取", "部分文件无法读取"};
    // The saved file is looked up by its exact path. In the first case b.dcm has moved from index
    // 1 to 2, so keeping the old index would select a.dcm. When the path is missing, or differs as
    // "/study/B.dcm" does, the selection falls back to index 0.
    const Case cases[] = {
        {"the saved file is listed",
         scanOf("scan-2", {"/study/0.dcm", "/study/a.dcm", "/study/b.dcm"}), std::nullopt, 2},
        {"the saved file is gone", scanOf("scan-2", {"/study/a.dcm", "/study/c.dcm"}), std::nullopt,
         0},
        {"the path differs in letter case", scanOf("scan-2", {"/study/a.dcm", "/study/B.dcm"}),
         std::nullopt, 0},
        // The scan left entries out, as the import's does: the strip says so in the same words.
        {"files and folders were not read", unread, std::nullopt, 1,
         "部分文件无法读取。部分目录无法读取。"},
        {"the rescan fails", std::nullopt, Error{"输入路径不可访问"}, -1},
        {"no scan and no error", std::nullopt, std::nullopt, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w = NewWorkspace({});
        held = {};
        held.bind(*w);
        w->scan = scanOf("scan-1", {"/study/a.dcm", "/study/b.dcm"});
        // Two sources, although the saved file lies in the first, so that the check on the rescan
        // shows the whole list is read again and not just the folder of the file.
        w->scan->Sources = {"/study", "/more"};
        w->tags = {{"00100010", "PatientName", "PatientName", "PN", true, "Doe^John"}};
        w->fileIndex = 1;
        w->query = "b.dcm";
        w->tagQuery = "Patient";
        w->fileList = {.scrollY = 40, .rowHeights = {30, 30}, .selected = 1};
        // A key, an open full-tag view and two request numbers tied to the old scan. All must be
        // reset or moved on by the save, or the workspace could go on showing tags and an image
        // read before the file changed.
        w->sourceTags.key = "scan-1:scan-1-1:/study/b.dcm";
        w->fullTag.open = true;
        const auto sourceRequest = w->sourceTags.request;
        const auto imageRequest = w->sourceImageRequest;
        readyToSave();
        w->singleEdit.query = "Patient";
        saveSingleEdits(*w, true);
        held.saves[0].answer(savedB(), std::nullopt);

        // The scan is asked again, under the busy label, with the editor still open.
        EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Saved);
        EXPECT_EQ(w->busy, "正在更新文件信息");
        EXPECT_FALSE(w->scan);
        EXPECT_TRUE(w->tags.empty());
        EXPECT_GT(w->sourceTags.request, sourceRequest);
        EXPECT_EQ(w->sourceTags.key, "");
        EXPECT_FALSE(w->fullTag.open);
        EXPECT_EQ(w->sourceImageRequest, imageRequest + 1);
        ASSERT_EQ(held.scans.size(), 1u);
        EXPECT_EQ(held.scans[0].paths, (std::vector<std::string>{"/study", "/more"}));
        closeSingleFileEdit(*w);
        EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Saved) << "closing waits for the rescan";

        held.scans[0].answer(c.scan, {}, c.error);
        EXPECT_EQ(w->busy, "");
        EXPECT_EQ(w->tagQuery, "Patient");
        EXPECT_EQ(w->singleEdit.query, "Patient") << "the editor's search stays";
        // The file is saved even though the rescan failed, so the message says both and the editor
        // stays on its saved page. The old scan is not brought back.
        if (c.fileIndex < 0) {
            EXPECT_FALSE(w->scan);
            EXPECT_EQ(w->err, "文件已保存；重新扫描失败，请重新导入文件。");
            EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Saved);
            continue;
        }
        ASSERT_TRUE(w->scan);
        EXPECT_EQ(w->scan->ScanID, "scan-2");
        EXPECT_EQ(w->fileIndex, c.fileIndex);
        EXPECT_EQ(w->query, "") << "the new file list is shown whole, with the file selected";
        // The old scroll position and row heights were measured on the old list, so they are
        // dropped together with it.
        EXPECT_EQ(w->fileList, listState{});
        EXPECT_EQ(w->err, c.err);
        closeSingleFileEdit(*w);
        EXPECT_FALSE(w->singleEdit.active());
    }
}

TEST_F(SingleFileFlow, AnswersForAnEditorThatWasResetAreDropped) {
    readyToSave();
    saveSingleEdits(*w, false);
    w->singleEdit.reset(); // as if closed, which the editor refuses while it saves
    beginSingleFileEdit(*w, "/study/a.dcm");
    // The answer belongs to the save for b.dcm, but the editor is now loading a.dcm. If it were
    // accepted, a save would start from an editor that has no snapshot yet.
    held.picks[0].answer("/study/b-edited.dcm", std::nullopt);
    EXPECT_TRUE(held.saves.empty());

    held.opens.back().answer(snapshotOfB(), std::nullopt);
    stage("00100010", "Roe^Richard");
    toSingleFileSaveChoice(*w);
    saveSingleEdits(*w, true);
    w->singleEdit.reset();
    // The write has been confirmed but its editor is gone. The answer may not bring the editor
    // back, set the busy label or start a rescan.
    held.saves[0].answer(savedB(), std::nullopt);
    EXPECT_FALSE(w->singleEdit.active());
    EXPECT_FALSE(w->singleEdit.saved);
    EXPECT_EQ(w->busy, "");
    EXPECT_TRUE(held.scans.empty());
}

TEST_F(SingleFileFlow, TheDiscardQuestionComesOnlyWhenSomethingWouldBeLost) {
    openB();
    selectSingleFileField(*w, "00100010");
    w->singleEdit.value = "Roe";
    closeSingleFileEdit(*w); // typed, not staged
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Discard);
    answerSingleFileDiscard(*w, false);
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Edit);
    EXPECT_EQ(w->singleEdit.value, "Roe");

    ASSERT_TRUE(w->singleEdit.stageValue(*w->engine));
    closeSingleFileEdit(*w); // staged
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Discard);
    // Taken before the changes are thrown away: closing raises the number by one, as it does
    // without the question, so answers still on their way are outdated in both cases.
    const auto request = w->singleEdit.request;
    answerSingleFileDiscard(*w, true);
    EXPECT_FALSE(w->singleEdit.active());
    EXPECT_TRUE(w->singleEdit.values.empty());
    EXPECT_EQ(w->singleEdit.request, request + 1);

    // From the save choice too; and never while a job runs.
    readyToSave();
    w->busy = "任务";
    closeSingleFileEdit(*w);
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::SaveChoice);
    w->busy.clear();
    closeSingleFileEdit(*w);
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Discard);
    // Declining leads to the Edit page even though the question was asked from the save choice;
    // the earlier page is not remembered.
    answerSingleFileDiscard(*w, false);
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Edit);
}

TEST_F(SingleFileFlow, TheOpenEditorHoldsTheRestOfTheWorkspace) {
    std::vector<std::vector<std::string>> imported;
    // Records what is asked for and does not answer, so the import at the end stays pending and
    // the count of calls is all that is checked.
    w->inspectSources = [&](std::vector<std::string> paths, auto) {
        imported.push_back(std::move(paths));
    };
    // Everything the three actions need is set up first and confirmed by the assertion below. Only
    // then does a later "false" come from the open editor and not from a missing rule, output or
    // result.
    w->rules = {dicomcore::Rule{.ID = "r", .Enabled = true, .TargetTag = "00100010"}};
    w->output = "/out";
    w->preview = workspacePreview{.ChangeCount = 1};
    w->result = workspaceResult{.Succeeded = 1};
    w->associatedReady = true;
    w->associatedFiles = {"/new/c.dcm"};
    ASSERT_TRUE(canImportSources(*w) && canPreview(*w) && canExecute(*w));

    beginSingleFileEdit(*w, "/study/b.dcm"); // still loading
    // The first round uses the state that opening really produced; the others set the mode by
    // hand. Even the saved page, where no change is left to lose, holds the workspace until it is
    // closed.
    for (const SingleFileMode mode : {SingleFileMode::Edit, SingleFileMode::SaveChoice,
                                      SingleFileMode::Discard, SingleFileMode::Saved}) {
        SCOPED_TRACE(static_cast<int>(mode));
        if (mode != SingleFileMode::Edit)
            w->singleEdit.mode = mode;
        EXPECT_FALSE(canImportSources(*w));
        EXPECT_FALSE(canPreview(*w));
        EXPECT_FALSE(canExecute(*w));
        runPreview(*w);
        runExecute(*w);
        clearResults(*w);
        drainAssociatedFiles(*w);
        EXPECT_TRUE(w->preview && w->result);
        EXPECT_EQ(w->associatedFiles.size(), 1u) << "the file waits in the queue";
        EXPECT_TRUE(imported.empty());
    }
    // Sets back the mode forced by the last round. Nothing is staged or typed, so closing needs no
    // question, and the file that waited in the queue is then imported once.
    w->singleEdit.mode = SingleFileMode::Edit;
    closeSingleFileEdit(*w);
    drainAssociatedFiles(*w);
    EXPECT_EQ(imported.size(), 1u);
}

TEST_F(SingleFileFlow, WithoutAWindowTheBoundOperationsSaySo) {
    auto ws = NewWorkspace({}); // the real operations, no window
    // Only the dialog is replaced, so that saving under a new name gets past the choice of path
    // and reaches the real save operation, whose refusal is what this test is after.
    ws->chooseSingleDestination = [](const std::string&, auto answer) {
        answer("/study/b-edited.dcm", std::nullopt);
    };
    beginSingleFileEdit(*ws, "/study/b.dcm");
    EXPECT_EQ(ws->singleEdit.mode, SingleFileMode::Edit);
    // Checked straight after the call: without a window the operation answers before it returns,
    // so code that starts one has to be ready for its callback to run at once.
    EXPECT_FALSE(ws->singleEdit.loading);
    EXPECT_EQ(ws->singleEdit.err, "编辑窗口尚未就绪");
    EXPECT_FALSE(ws->singleEdit.snapshot);

    // The opening has failed, so the state it would have led to is planted by hand to get as far
    // as saving.
    ws->singleEdit.snapshot = snapshotOfB();
    ws->singleEdit.err.clear();
    ws->singleEdit.values = {{"00100010", "Roe^Richard"}};
    for (bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite);
        // The failed save of the round before has returned the editor to Edit, so the save choice
        // is set again for the second way of saving.
        ws->singleEdit.mode = SingleFileMode::SaveChoice;
        saveSingleEdits(*ws, overwrite);
        EXPECT_EQ(ws->singleEdit.mode, SingleFileMode::Edit);
        EXPECT_EQ(ws->singleEdit.err, "保存窗口尚未就绪");
        EXPECT_FALSE(ws->singleEdit.saving);
        EXPECT_EQ(ws->singleEdit.stagedCount(), 1u);
    }
}

TEST(SingleFileDestination, TheProposalSitsBesideTheFileWithEditedInItsName) {
    // "-edited" goes before the last dot of the file name, and the extension keeps its letter
    // case. Dots in folder names do not count, so "/a.b/IM0001" has no extension, and of several
    // dots in "CT.1.2.dcm" only the last one splits. In ".hidden" that dot is the first character,
    // so the part before it is empty and the suffix comes first.
    const std::pair<const char*, const char*> cases[] = {
        {"/study/IM0001.dcm", "/study/IM0001-edited.dcm"},
        {"/study/IM0001", "/study/IM0001-edited"},
        {"/a.b/IM0001", "/a.b/IM0001-edited"},
        {"/study/IM.0001.dcm", "/study/IM.0001-edited.dcm"},
        {"/study/CT.1.2.dcm", "/study/CT.1.2-edited.dcm"},
        {"/study/.hidden", "/study/-edited.hidden"},
        // Joined as written; the save dialog cleans the folder it shows.
        {"/study//x/../IM.dcm", "/study//x/../IM-edited.dcm"},
        {"IM0001.DCM", "IM0001-edited.DCM"},
        {"/IM0001.dcm", "/IM0001-edited.dcm"},
        {"/study/影像 1.dcm", "/study/影像 1-edited.dcm"},
    };
    for (const auto& [path, proposed] : cases)
        EXPECT_EQ(proposedSingleFileDestination(path), proposed) << path;
#ifndef _WIN32
    // A "\" in a name here is part of the name, not a folder; no extension follows it.
    EXPECT_EQ(proposedSingleFileDestination("/study/a.b\\IM0001"), "/study/a.b\\IM0001-edited");
#endif
}

// ---- The dialog ---------------------------------------------------------------------------------

class SingleFileDialog : public testing::SingleFileTest {
protected:
    // Records each text that is drawn, whichever frame it comes from. The callback writes to a
    // member through this, so it must not outlive the fixture.
    SingleFileDialog() {
        observeDrawnText([this](std::string_view text) { m_shown.emplace_back(text); });
    }
    // Takes the observer away before m_shown is destroyed; a text drawn later would otherwise be
    // appended to a vector that no longer exists.
    ~SingleFileDialog() override { observeDrawnText(nullptr); }

    // The texts of one frame.
    std::vector<std::string> texts() {
        // settle() and press() draw frames as well and their texts pile up in the same vector.
        // Without the clear, a text from an earlier page would pass as still being shown.
        m_shown.clear();
        ui.frame(draw);
        return m_shown;
    }
    // Compares whole drawn texts, not parts of them, so an expected string has to match a complete
    // label or line.
    static bool has(const std::vector<std::string>& shown, const std::string& text) {
        return std::find(shown.begin(), shown.end(), text) != shown.end();
    }
    // Settles the dialog's panel (a new panel measures itself in its first frame).
    void settle() {
        ui.frame(draw);
        ui.frame(draw);
    }
    // An ImGui id depends on the window and on the scopes the item is nested in, so the path lists
    // those scopes from the outside in. The window has to have been drawn once before it can be
    // found.
    static ImGuiID item(const char* window, std::initializer_list<std::string_view> path) {
        return HeadlessFrame::itemId(HeadlessFrame::window(window), path);
    }
    void press(const char* window, std::initializer_list<std::string_view> path) {
        ui.press(item(window, path), draw);
    }

    HeadlessFrame ui;
    std::string buttonPath = "/study/b.dcm"; // the file the page's edit button names
    // Run by every frame, so a test changes the workspace or buttonPath and simply draws again.
    // The page's button is drawn ahead of the dialog and is found in the window "test".
    std::function<void()> draw = [this] {
        installTheme(workspaceTheme());
        singleFileEditButton(*w, buttonPath);
        singleFileDialog(*w);
    };

private:
    std::vector<std::string> m_shown;
};

// Names the windows are looked up by. In ImGui the part from "##" on belongs to the identity of a
// window but is not drawn as a label.
constexpr const char* kPanel = "##single-file-editor";
constexpr const char* kList = "单文件全部 Tag";
constexpr const char* kEditPanel = "single-file-edit-panel";
constexpr const char* kAlert = "##alert-single-file-discard";

TEST_F(SingleFileDialog, TheEditButtonOpensTheEditorWhenTheWorkspaceIsFree) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> change;
        bool drawn, opens;
    };
    // "free" has to stay last: it leaves the editor open, and the press after the loop relies on
    // that. The demonstration case is the one in which the button is missing altogether and not
    // just disabled.
    const Case cases[] = {
        {"demonstration data", [](Workspace& ws) { ws.demo = true; }, false, false},
        {"a job runs", [](Workspace& ws) { ws.busy = "任务"; }, true, false},
        {"no path", [](Workspace&) {}, true, false},
        {"free", [](Workspace&) {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->singleEdit = {};
        buttonPath = std::string(c.name) == "no path" ? "" : "/study/b.dcm";
        w->demo = false;
        w->busy.clear();
        held.opens.clear();
        c.change(*w);
        EXPECT_EQ(has(texts(), "修改此文件"), c.drawn);
        press("test", {"修改此文件"});
        EXPECT_EQ(held.opens.size(), c.opens ? 1u : 0u);
        EXPECT_EQ(w->singleEdit.active(), c.opens);
    }
    // Open already: the button is drawn disabled.
    press("test", {"修改此文件"});
    EXPECT_EQ(held.opens.size(), 1u);
}

TEST_F(SingleFileDialog, EachModeDrawsItsPage) {
    // One session passes through the pages in the order a user would meet them, and the texts are
    // read again after each step. Failed opening, editing, filtering, saving and both kinds of
    // saved page are covered on the way.
    beginSingleFileEdit(*w, "/study/b.dcm");
    auto shown = texts();
    for (const char* text : {"编辑单个 DICOM 文件", "/study/b.dcm", "正在读取文件和编辑权限…"})
        EXPECT_TRUE(has(shown, text)) << text;
    EXPECT_FALSE(has(shown, "取消编辑"));

    held.opens[0].answer(std::nullopt, Error{"DICOM 文件路径不可访问"});
    shown = texts();
    EXPECT_TRUE(has(shown, "DICOM 文件路径不可访问"));
    EXPECT_FALSE(has(shown, "取消编辑")) << "after a failed open only closing is offered";
    closeSingleFileEdit(*w);

    openB();
    shown = texts();
    for (const char* text :
         {"选择左侧标签修改；原值保留到保存完成。只支持已有的顶层文本标签。", "PatientName",
          "00100010 · PN", "Doe^John", "只读", "选择一个可编辑标签", "5 / 5 个标签 · 0 项待保存",
          "取消编辑", "保存修改"})
        EXPECT_TRUE(has(shown, text)) << text;

    stage("00100010", "Roe^Richard");
    // A search that matches no row empties the list but not the panel beside it. The selection
    // does not depend on the filter, so a staged field can still be seen and undone.
    w->singleEdit.query = "zzz";
    shown = texts();
    EXPECT_TRUE(has(shown, "0 / 5 个标签 · 1 项待保存"));
    EXPECT_TRUE(has(shown, "PatientName")) << "the selected field stays in the panel";
    EXPECT_TRUE(has(shown, "00100010 · VR PN · VM 1"));
    EXPECT_TRUE(has(shown, "通过标签格式校验 · 保存时再次校验"));
    // Matches PatientName and PatientID whatever the letter case, hence 2 of 5. The staged count
    // is not filtered.
    w->singleEdit.query = "patient";
    shown = texts();
    EXPECT_TRUE(has(shown, "2 / 5 个标签 · 1 项待保存"));
    EXPECT_TRUE(has(shown, "待保存"));
    EXPECT_TRUE(has(shown, "Doe^John")) << "the row keeps its value as opened";

    toSingleFileSaveChoice(*w);
    shown = texts();
    for (const char* text : {"选择保存方式", "1 个标签即将保存，选择保存位置。", "返回编辑",
                             "保存到当前路径", "另存为…"})
        EXPECT_TRUE(has(shown, text)) << text;
    EXPECT_FALSE(has(shown, "正在保存并校验，请稍候…"));
    saveSingleEdits(*w, true);
    EXPECT_TRUE(has(texts(), "正在保存并校验，请稍候…"));

    // Without a scan operation the save ends on its saved page with no rescan to wait for. It is
    // removed before the answer, since the answer is what would start one.
    w->inspectSources = nullptr;
    held.saves[0].answer(savedB(false), Error{"文件已保存，但保存后的 Tag 预览无法读取；请检查保存"
                                              "位置，直接保存的原件备份已保留"});
    shown = texts();
    for (const char* text :
         {"文件已保存 · 请检查", "/study/b.dcm",
          "原文件备份：/study/.tagwright-backups/original-1.dcm.bak",
          "文件已经保存；保存后校验未完成：文件已保存，但保存后的 Tag "
          "预览无法读取；请检查保存位置，直接保存的原件备份已保留",
          "文件已写入磁盘，但无法完成回读。请检查保存文件；备份路径如上。此前批量记录已清空，需要"
          "重新预览。",
          "打开保存目录", "完成单文件修改"})
        EXPECT_TRUE(has(shown, text)) << text;

    // Puts the state of a verified save in place directly instead of running a second one, so the
    // two saved pages can be compared within one session.
    w->singleEdit.saved = savedB();
    w->singleEdit.saved->BackupPath.clear(); // as after a save as a new file
    w->singleEdit.verified = true;
    w->singleEdit.err.clear();
    // "roe" occurs in the value of the saved row but not in its tag, keyword or VR, so the row
    // being shown tells that the search covers values too.
    w->singleEdit.query = "roe";
    shown = texts();
    for (const char* text :
         {"已保存并校验", "以下为保存后从磁盘重新读取的实际值；此前批量记录已清空。",
          "00100010 · PatientName · PN", "Roe^Richard"})
        EXPECT_TRUE(has(shown, text)) << text;
    EXPECT_FALSE(has(shown, "原文件备份：")) << "no backup line";
}

TEST_F(SingleFileDialog, TheListAndThePanelDriveTheEdit) {
    openB();
    settle();
    // The rows are keyed by their place in the shown list and their tag.
    press(kList, {"2:00100010", "编辑 00100010"});
    // Key 2 is the place of PatientName in the unfiltered list, counted from 0 with the read-only
    // row included. A search would shift these numbers.
    EXPECT_EQ(w->singleEdit.selected, "00100010");
    EXPECT_EQ(w->singleEdit.value, "Doe^John");

    w->singleEdit.value = "Roe^Richard";
    EXPECT_TRUE(has(texts(), "请先加入修改或撤销此标签，再选择其他标签。"));
    press(kList, {"3:00100020", "编辑 00100020"}); // disabled while the change is not staged
    EXPECT_EQ(w->singleEdit.selected, "00100010");

    // Written straight into the state instead of typed. The panel checks the value as it draws, so
    // the message appears before anything is staged.
    w->singleEdit.value = "王^小明";
    EXPECT_TRUE(has(texts(), kNonAscii));
    press(kEditPanel, {"加入修改"}); // disabled: the value is refused
    press(kPanel, {"保存修改"});
    EXPECT_TRUE(w->singleEdit.values.empty());
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Edit);

    w->singleEdit.value = "Roe^Richard";
    press(kEditPanel, {"加入修改"});
    EXPECT_EQ(w->singleEdit.values.at("00100010"), "Roe^Richard");
    press(kList, {"3:00100020", "编辑 00100020"});
    EXPECT_EQ(w->singleEdit.selected, "00100020");
    w->singleEdit.value = "P-2";
    press(kEditPanel, {"撤销此标签"});
    // Nothing was staged for PatientID, so undo goes back to the value as opened.
    EXPECT_EQ(w->singleEdit.value, "P-1");

    // "保存修改" stages a pending change on its way to the choice.
    w->singleEdit.value = "P-2";
    press(kPanel, {"保存修改"});
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::SaveChoice);
    EXPECT_EQ(w->singleEdit.stagedCount(), 2u);
    // The save choice has its own layout and size, so frames are drawn before its buttons are
    // pressed. The same goes for each change of page below.
    settle();
    press(kPanel, {"返回编辑"});
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Edit);
    settle();
    press(kPanel, {"保存修改"});
    settle();
    press(kPanel, {"另存为…"});
    ASSERT_EQ(held.picks.size(), 1u);
    // The dialog is still open, so this button and the two after it must do nothing. A save
    // started here would run beside the one already waiting for its path.
    press(kPanel, {"保存到当前路径"}); // disabled while saving
    press(kPanel, {"返回编辑"});
    press(kPanel, {"关闭单文件编辑"});
    EXPECT_TRUE(held.saves.empty());
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::SaveChoice);
    // An empty path means cancelled. It clears the saving flag, and only then does the button that
    // was just refused work.
    held.picks[0].answer("", std::nullopt);
    settle();
    press(kPanel, {"保存到当前路径"});
    ASSERT_EQ(held.saves.size(), 1u);
    EXPECT_TRUE(held.saves[0].request.OverwriteSource);
}

TEST_F(SingleFileDialog, TheDiscardAlertAnswersOnlyToItsButtons) {
    openB();
    stage("00100010", "Roe^Richard");
    settle();
    press(kPanel, {"取消编辑"});
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Discard);
    auto shown = texts();
    for (const char* text :
         {"放弃未保存的修改？", "此文件的修改尚未写入磁盘。", "继续编辑", "放弃修改"})
        EXPECT_TRUE(has(shown, text)) << text;
    EXPECT_FALSE(has(shown, "取消编辑")) << "the panel is not drawn";

    // Escape and a click outside dismiss the editor's panel, but here they would have to stand for
    // one of two answers, one of which loses data. They are therefore ignored and the question
    // stays.
    ui.tap(HeadlessFrame::kEscape, draw);
    ui.pointer(ImVec2(5, 5), false);
    ui.click(ImVec2(5, 5), draw); // beside the alert
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Discard);

    press(kAlert, {"继续编辑"});
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Edit);
    EXPECT_EQ(w->singleEdit.stagedCount(), 1u);
    settle();
    // ImGui keeps a window it has drawn before, so it can still be found; Active tells that it is
    // no longer drawn.
    EXPECT_EQ(HeadlessFrame::window(kAlert)->Active, false);

    // The last button has the keyboard focus: Enter throws the changes away.
    press(kPanel, {"关闭单文件编辑"});
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Discard);
    settle();
    ui.tap(HeadlessFrame::kEnter, draw);
    EXPECT_FALSE(w->singleEdit.active());
    EXPECT_TRUE(w->singleEdit.values.empty());
}

TEST_F(SingleFileDialog, EscapeOrAClickBesideThePanelIsADismissal) {
    // Both ways are put through the same sequence, since what a dismissal does depends on the
    // page: back one step, ask, close, or nothing.
    auto escape = [&] { ui.tap(HeadlessFrame::kEscape, draw); };
    auto clickBeside = [&] { ui.click(ImVec2(3, 3), draw); };
    for (const auto& dismiss :
         {std::function<void()>(escape), std::function<void()>(clickBeside)}) {
        w->singleEdit = {};
        held = {};
        held.bind(*w);
        readyToSave();
        settle();
        dismiss(); // the save choice: back to the editor
        EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Edit);
        settle();
        dismiss(); // the editor with staged values: the question
        EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Discard);
        answerSingleFileDiscard(*w, true);

        openB();
        settle();
        dismiss(); // nothing staged or typed: closed
        EXPECT_FALSE(w->singleEdit.active());

        readyToSave();
        saveSingleEdits(*w, true);
        settle();
        dismiss(); // while saving: nothing
        EXPECT_EQ(w->singleEdit.mode, SingleFileMode::SaveChoice);
        EXPECT_TRUE(w->singleEdit.saving);
        held.saves[0].answer(savedB(), std::nullopt);
        ASSERT_EQ(w->busy, "正在更新文件信息");
        settle();
        // The rescan keeps the workspace busy, and closing waits for it. The finish button is held
        // back in the same way, so neither route leaves the page early.
        dismiss(); // the saved page while the rescan runs: nothing
        EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Saved);
        press(kPanel, {"完成单文件修改"});
        EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Saved);
        held.scans[0].answer(scanOf("scan-2", {"/study/b.dcm"}), {}, std::nullopt);
        settle();
        dismiss();
        EXPECT_FALSE(w->singleEdit.active());
        // The rescan has replaced the scan by one that lists a single file. The next round needs
        // the two files of the fixture again.
        w->scan = scanOf("scan-1", {"/study/a.dcm", "/study/b.dcm"});
    }
}

TEST_F(SingleFileDialog, TheSavedPageOpensTheFolderOfTheSavedFile) {
    std::vector<std::string> opened;
    std::optional<std::string> failure;
    // Returns nothing on success and the reason on failure. Since failure is captured by
    // reference, the test can change the outcome between two presses without binding the operation
    // again.
    w->openOutputPath = [&](const std::string& path) {
        opened.push_back(path);
        return failure;
    };
    // No rescan follows the save, so the workspace is not busy and the finish button at the end
    // closes the editor at once.
    w->inspectSources = nullptr;
    readyToSave();
    saveSingleEdits(*w, true);
    held.saves[0].answer(savedB(), std::nullopt);
    settle();
    press(kPanel, {"打开保存目录"});
    EXPECT_EQ(opened, std::vector<std::string>{"/study"});
    EXPECT_EQ(w->singleEdit.err, "");
    failure = "没有可用的文件管理器";
    press(kPanel, {"打开保存目录"});
    EXPECT_EQ(w->singleEdit.err, "无法打开保存目录：没有可用的文件管理器");
    EXPECT_TRUE(has(texts(), "无法打开保存目录：没有可用的文件管理器"));

    w->openOutputPath = nullptr;
    press(kPanel, {"打开保存目录"}); // disabled without a file manager
    // Still the two earlier presses; the one without a file manager bound adds none.
    EXPECT_EQ(opened.size(), 2u);
    press(kPanel, {"完成单文件修改"});
    EXPECT_FALSE(w->singleEdit.active());
}

TEST_F(SingleFileDialog, ThePanelShrinksWithTheWindow) {
    struct Case {
        ImVec2 display;
        bool choice;
        ImVec2 panel;
    };
    // The panel takes its full size, 980 by 720 for editing and 680 by 300 for the save choice,
    // unless the window less 64 in that direction is smaller. So 700 by 500 gives 636 by 436, and
    // 600 by 330 gives 536 by 266.
    const Case cases[] = {
        {{1200, 800}, false, {980, 720}},
        {{700, 500}, false, {636, 436}},
        {{1200, 800}, true, {680, 300}},
        {{600, 330}, true, {536, 266}},
    };
    openB();
    // The save choice does not open with nothing staged or typed, so the last two cases need this
    // value to see the smaller panel.
    stage("00100010", "Roe^Richard");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display.x);
        ImGui::GetIO().DisplaySize = c.display;
        if (c.choice)
            toSingleFileSaveChoice(*w);
        else
            backToSingleFileEdit(*w);
        // The size of the window and the page may both have changed, so four frames are drawn
        // before the panel is measured.
        settle();
        settle();
        const ImGuiWindow* panel = HeadlessFrame::window(kPanel);
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->Size.x, c.panel.x);
        EXPECT_EQ(panel->Size.y, c.panel.y);
    }
}

// Up and Down move along the editable fields of the list once the search field, which has the
// keyboard when the editor opens, is left by Tab; read-only fields are passed over, a typed change
// that is not staged holds them, and Enter never goes on to the save choice.
TEST_F(SingleFileDialog, UpAndDownMoveAlongTheEditableTags) {
    openB();
    settle();
    settle();
    const ImGuiID search = item(kPanel, {"search-input", "##搜索待编辑 Tag"});
    EXPECT_EQ(GImGui->ActiveId, search) << "the editor's first field has the keyboard";
    ui.tap(HeadlessFrame::kDown, draw);
    EXPECT_EQ(w->singleEdit.selected, "") << "the search field holds the keys";

    ui.tap(HeadlessFrame::kTab, draw);
    EXPECT_NE(GImGui->ActiveId, search);
    // With nothing selected the first press passes over the read-only SOPInstanceUID and lands on
    // StudyDate. The last tag is listed twice on purpose: below PatientID there is only the
    // read-only Rows, so the selection stays and does not wrap to the top.
    for (const char* tag : {"00080020", "00100010", "00100020", "00100020"}) {
        ui.tap(HeadlessFrame::kDown, draw);
        EXPECT_EQ(w->singleEdit.selected, tag) << "down to " << tag;
    }
    ui.tap(HeadlessFrame::kUp, draw);
    EXPECT_EQ(w->singleEdit.selected, "00100010");
    EXPECT_EQ(w->singleEdit.value, "Doe^John");

    // Arrow keys follow the same rule as a click: the selection is held until the typed value is
    // staged, and the next Up then moves to StudyDate.
    w->singleEdit.value = "Roe^Richard"; // typed, not staged
    ui.tap(HeadlessFrame::kUp, draw);
    EXPECT_EQ(w->singleEdit.selected, "00100010");
    press(kEditPanel, {"加入修改"});
    ui.tap(HeadlessFrame::kUp, draw);
    EXPECT_EQ(w->singleEdit.selected, "00080020");
    ui.tap(HeadlessFrame::kUp, draw);
    EXPECT_EQ(w->singleEdit.selected, "00080020") << "the first field is read-only";

    // The value field is reached by Tab; Enter there, or in the list, stays on the editor page
    // although a change is staged.
    const ImGuiID value = item(kEditPanel, {"##单文件新值"});
    // Stops after 20 presses, so a value field that Tab cannot reach fails the assertion below
    // instead of looping forever.
    for (int i = 0; i < 20 && GImGui->ActiveId != value; ++i)
        ui.tap(HeadlessFrame::kTab, draw);
    ASSERT_EQ(GImGui->ActiveId, value);
    ui.tap(HeadlessFrame::kEnter, draw);
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Edit);
    ui.shiftTap(HeadlessFrame::kTab, draw); // the last edit button of the list
    ui.tap(HeadlessFrame::kEnter, draw);
    EXPECT_EQ(w->singleEdit.mode, SingleFileMode::Edit);
    EXPECT_EQ(w->singleEdit.stagedCount(), 1u);
}

} // namespace
} // namespace tagwright
