#include "background.hpp"
#include "files_page.hpp"
#include "headless_frame.hpp"
#include "inspector_fakes.hpp"
#include "support/dicom_bytes.hpp"
#include "support/temp_dir.hpp"
#include "ui_queue.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <imgui_internal.h>

namespace tagwright {
namespace {

using dicomcore::Error;
using dicomcore::TagPreview;
using dicomcore::TagValue;
using testing::HeadlessFrame;
namespace fs = std::filesystem;

// The ID and the path both become part of the load key. The file itself need not exist, since no
// test opens it.
const workspaceFile kFileA{.ID = "f1", .Path = "/scans/a.dcm", .FileName = "a.dcm"};
const workspaceFile kFileB{.ID = "f2", .Path = "/scans/b.dcm", .FileName = "b.dcm"};

// Returns an optional so that the result can be passed to an Answer as it is.
std::optional<TagPreview> listOf(const std::string& path) {
    return TagPreview{.Path = path,
                      .FileName = fs::path(path).filename().string(),
                      .Rows = {{.Path = "00100010",
                                .Tag = "00100010",
                                .Keyword = "PatientName",
                                .VR = "PN",
                                .Value = "Doe^John"}}};
}

// The list holds pointers to rows kept elsewhere; the paths are copied out so that a comparison
// does not depend on them.
std::vector<std::string> pathsOf(const TagRowList& list) {
    std::vector<std::string> out;
    for (const TagValue* row : list.rows)
        out.push_back(row->Path);
    return out;
}

// The test's thread is the UI thread: it runs what background tasks post, as the event loop does.
class SourceTags : public ::testing::Test {
protected:
    using Answer = std::function<void(std::optional<TagPreview>, Failure)>;
    // One request to the reader: the path asked for and the callback, kept until the test chooses
    // to answer.
    struct Call {
        std::string path;
        Answer answer;
    };

    // The queue is bound to the test's thread, which later drains it. The scan is set because its
    // ID begins every load key.
    SourceTags() {
        queue.bindToCurrentThread();
        w->scan = workspaceScan{.ScanID = "scan-1", .Files = {kFileA, kFileB}};
    }
    // Waits for the tasks while the workspace and the queue they may use still exist; the members
    // are destroyed only after this body.
    ~SourceTags() override { tasks.joinAll(); }

    // The tag reader answers only when the test says so.
    void holdAnswers() {
        w->inspectSource = [this](const std::string& path, Answer answer) {
            calls.push_back({path, std::move(answer)});
        };
    }
    // A drained callback may start a new task, so joining and draining repeat until a drain finds
    // nothing to run.
    void settle() {
        do
            tasks.joinAll();
        while (queue.drain() > 0);
    }

    platform::UiQueue queue;
    testing::FakeWindow window;
    std::unique_ptr<Workspace> w = NewWorkspace({&queue, &tasks, nullptr});
    platform::TaskGroup tasks;
    // In order of the requests, so calls[0] is the oldest.
    std::vector<Call> calls;
};

TEST_F(SourceTags, OnlyTheNewestLoadOfTheShownFileFillsTheList) {
    holdAnswers();
    // ensureSourceTags loads only when the key differs from the one shown, so it can be called
    // every frame; loadSourceTags starts a new request each time.
    ensureSourceTags(*w, kFileA);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/scans/a.dcm");
    EXPECT_EQ(w->sourceTags.key, "scan-1:f1:/scans/a.dcm");
    EXPECT_TRUE(w->sourceTags.loading);
    ensureSourceTags(*w, kFileA); // the next frame: same key, no new load
    EXPECT_EQ(calls.size(), 1u);

    // Gives the list a position and heights, so that the reset by the next load can be seen.
    w->tagsList = {.scrollY = 300, .rowHeights = {60, 60}};
    ensureSourceTags(*w, kFileB); // another file while the first still loads
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(w->tagsList, listState{}) << "a new load starts the list afresh";
    // The answer for the first file comes after the second was requested: it must neither fill the
    // list nor end the loading state.
    calls[0].answer(listOf("/scans/a.dcm"), std::nullopt);
    EXPECT_TRUE(w->sourceTags.loading);
    EXPECT_FALSE(w->sourceTags.preview);
    calls[1].answer(listOf("/scans/b.dcm"), std::nullopt);
    EXPECT_FALSE(w->sourceTags.loading);
    ASSERT_TRUE(w->sourceTags.preview);
    EXPECT_EQ(w->sourceTags.preview->Path, "/scans/b.dcm");

    // A reload keeps the key and advances the request: the older of two reloads is dropped.
    const std::uint64_t before = w->sourceTags.request;
    // These two reloads become calls[2] and calls[3], for the same file under the same key; only
    // the request number tells them apart.
    loadSourceTags(*w, kFileB);
    loadSourceTags(*w, kFileB);
    EXPECT_EQ(w->sourceTags.request, before + 2);
    EXPECT_EQ(w->sourceTags.key, "scan-1:f2:/scans/b.dcm");
    EXPECT_FALSE(w->sourceTags.preview);
    // The outdated answer is an error here, which shows that a late failure is dropped like a late
    // list.
    calls[2].answer(std::nullopt, Error{"旧的回答"});
    EXPECT_EQ(w->sourceTags.err, "");
    calls[3].answer(listOf("/scans/b.dcm"), std::nullopt);
    EXPECT_TRUE(w->sourceTags.preview);
}

TEST_F(SourceTags, AnAnswerIsDroppedWhenWhatItWasAskedForChanged) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> change;
    };
    // Each case changes one thing between the request and its answer, and that alone must be
    // enough to drop the answer.
    const Case cases[] = {
        {"the view was reset", [](Workspace& ws) { resetSourceTags(ws); }},
        {"a scan with another id", [](Workspace& ws) { ws.scan->ScanID = "scan-2"; }},
        {"no scan any more", [](Workspace& ws) { ws.scan.reset(); }},
        {"demonstration data", [](Workspace& ws) { ws.demo = true; }},
        {"another file's key", [](Workspace& ws) { ws.sourceTags.key = "scan-1:f2:/b.dcm"; }},
        {"a newer request", [](Workspace& ws) { ++ws.sourceTags.request; }},
    };
    holdAnswers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back what the previous case changed in the scan; the demonstration flag follows.
        w->scan = workspaceScan{.ScanID = "scan-1", .Files = {kFileA}};
        w->demo = false;
        calls.clear();
        // Not ensureSourceTags: the key of the previous round may still stand, and then it would
        // not load at all.
        loadSourceTags(*w, kFileA);
        ASSERT_EQ(calls.size(), 1u);
        c.change(*w);
        // Read after the change, which may alter the flag itself; a dropped answer must leave it
        // as it was.
        const bool loading = w->sourceTags.loading;
        calls[0].answer(listOf("/scans/a.dcm"), std::nullopt);
        EXPECT_FALSE(w->sourceTags.preview);
        EXPECT_EQ(w->sourceTags.err, "");
        EXPECT_EQ(w->sourceTags.loading, loading);
    }
}

TEST_F(SourceTags, AnAcceptedAnswerFillsTheListOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::optional<TagPreview> list;
        Failure error;
        bool listed;
        std::string err;
    };
    // An error is shown behind a lead-in, while an answer with neither list nor error gets a
    // sentence of its own instead of an empty list.
    const Case cases[] = {
        {"a list", listOf("/scans/a.dcm"), std::nullopt, true, ""},
        {"the engine's error behind the lead-in", std::nullopt,
         Error{"DICOM 文件缺少标准 DICM 文件头"}, false,
         "无法读取文件的完整 Tag：DICOM 文件缺少标准 DICM 文件头"},
        {"neither list nor error", std::nullopt, std::nullopt, false, "文件没有可读取的 Tag。"},
    };
    holdAnswers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        loadSourceTags(*w, kFileA);
        calls[0].answer(c.list, c.error);
        EXPECT_FALSE(w->sourceTags.loading);
        EXPECT_EQ(w->sourceTags.preview.has_value(), c.listed);
        EXPECT_EQ(w->sourceTags.err, c.err);
    }
}

TEST_F(SourceTags, NothingLoadsInDemonstrationModeWithoutAScanOrWithoutAReader) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> change;
    };
    const Case cases[] = {
        {"demonstration data", [](Workspace& ws) { ws.demo = true; }},
        {"no scan", [](Workspace& ws) { ws.scan.reset(); }},
        {"no reader", [](Workspace& ws) { ws.inspectSource = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh workspace for each case, so that a removed scan or a demonstration flag does not
        // carry over.
        w = NewWorkspace({&queue, &tasks, nullptr});
        w->scan = workspaceScan{.ScanID = "scan-1", .Files = {kFileA}};
        holdAnswers();
        calls.clear();
        // Must follow holdAnswers, which would otherwise put a reader back in the "no reader"
        // case.
        c.change(*w);
        const sourceTagState before = w->sourceTags;
        // Both ways in are tried, and neither may ask the reader or advance the request number.
        ensureSourceTags(*w, kFileA);
        loadSourceTags(*w, kFileA);
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(w->sourceTags.request, before.request);
        EXPECT_FALSE(w->sourceTags.loading);
    }
}

TEST_F(SourceTags, WithoutAWindowTheReaderAnswersAtOnceAndTheListShowsIt) {
    // NewWorkspace bound the real reader; no window exists yet.
    loadSourceTags(*w, kFileA);
    // No settle is needed: without a window the answer comes inside the call, and no task is
    // started.
    EXPECT_FALSE(w->sourceTags.loading);
    EXPECT_EQ(w->sourceTags.err, "无法读取文件的完整 Tag：输出预览窗口尚未就绪");
    EXPECT_EQ(tasks.held(), 0u);

    std::vector<std::string> answers;
    // The same failure as above but without the lead-in, which belongs to the source tag view and
    // not to the reader.
    w->inspectOutput("/scans/a.dcm", [&](std::optional<TagPreview> list, Failure error) {
        answers.push_back(list ? "list" : error ? error->message : "neither");
    });
    EXPECT_EQ(answers, std::vector<std::string>{"输出预览窗口尚未就绪"});
}

TEST_F(SourceTags, TheReaderReadsARealFileOnABackgroundTask) {
    testing::TempDir dir;
    // Copied alone into a new folder, so the scan finds exactly one file.
    fs::copy_file(testing::pydicomFiles() / "CT_small.dcm", dir / "CT_small.dcm");
    const auto answer = w->engine->Scan({dir.path().string()}, true);
    ASSERT_TRUE(answer) << answer.error().message;
    workspaceScan scan;
    // The engine's answer is decoded into the workspace's own scan type, the form that the key and
    // the file list are taken from.
    ASSERT_TRUE(decodeModel(*answer, scan));
    ASSERT_EQ(scan.Files.size(), 1u);
    w->scan = scan;
    // Without a window the reader would only answer that the window is not ready, as the test
    // before shows.
    SetWindow(*w, &window);

    ensureSourceTags(*w, scan.Files[0]);
    // Still loading even if the task has already ended: its result waits in the queue until settle
    // drains it on this thread.
    EXPECT_TRUE(w->sourceTags.loading);
    settle();
    EXPECT_FALSE(w->sourceTags.loading);
    ASSERT_TRUE(w->sourceTags.preview) << w->sourceTags.err;
    EXPECT_EQ(w->sourceTags.preview->FileName, "CT_small.dcm");
    EXPECT_EQ(w->sourceTags.preview->Path, (dir / "CT_small.dcm").string());
    const TagRowList rows = sourceTagRows(*w, scan.Files[0]);
    const TagRowList found = matchingTagRows(*w, rows, "(0010,0010)");
    ASSERT_EQ(found.rows.size(), 1u);
    EXPECT_EQ(found.rows[0]->Value, "CompressedSamples^CT1");
    EXPECT_EQ(found.rows[0]->VR, "PN");

    // The output reader is the same one: a file that is gone answers the engine's sentence.
    std::vector<std::string> answers;
    w->inspectOutput((dir / "gone.dcm").string(),
                     [&](std::optional<TagPreview> list, Failure error) {
                         answers.push_back(list ? "list" : error ? error->message : "neither");
                     });
    settle();
    EXPECT_EQ(answers, std::vector<std::string>{"无法读取 DICOM 文件，请确认文件仍存在且可访问，"
                                                "并使用受支持的 DICOM 格式"});
}

// ---- Rows ------------------------------------------------------------------------------------

class TagRows : public SourceTags {
protected:
    // The first two entries name the same tag in two notations. The first one gives the tag its
    // name, so "另一个名字" must find nothing.
    TagRows() {
        w->tags = {{.Tag = "0010,0010", .Keyword = "PatientName", .Name = "患者姓名"},
                   {.Tag = "00100010", .Keyword = "PatientName", .Name = "另一个名字"},
                   {.Tag = "00080060", .Keyword = "Modality", .Name = "检查类型"}};
    }

    // The path of a nested row holds the sequence's tag, the item number and the inner tag, as in
    // 00400275[1]/00100010. Its Tag is the inner one alone, so it equals that of the top-level
    // patient name.
    std::vector<TagValue> rows = {
        {.Path = "00080060", .Tag = "00080060", .Keyword = "Modality", .VR = "CS", .Value = "CT"},
        {.Path = "00100010",
         .Tag = "00100010",
         .Keyword = "PatientName",
         .VR = "PN",
         .Value = "Doe^John"},
        {.Path = "00400275",
         .Tag = "00400275",
         .Keyword = "RequestAttributesSequence",
         .VR = "SQ",
         .Value = "Sequence · 1 项"},
        {.Path = "00400275[1]/00100010",
         .Tag = "00100010",
         .Keyword = "PatientName",
         .VR = "PN",
         .Value = "张三",
         .Depth = 1},
        {.Path = "00211001",
         .Tag = "00211001",
         .Keyword = "Unknown",
         .VR = "UN",
         .Value = "二进制 · 4 字节 · 01020AFF"},
    };
};

TEST_F(TagRows, SearchFindsRowsByTheirTextsTheirTagInAnyFormAndTheCommonTagName) {
    struct Case {
        const char* query;
        std::vector<std::string> paths;
    };
    const std::vector<std::string> all = {"00080060", "00100010", "00400275",
                                          "00400275[1]/00100010", "00211001"};
    // A search by tag finds the top-level row and the one inside the sequence, since both carry
    // the same Tag.
    const std::vector<std::string> patientName = {"00100010", "00400275[1]/00100010"};
    // A blank query keeps all rows, and letter case does not matter. "0040,0275" can match only as
    // a tag and finds one row; "00400275" is also plain text and finds the nested row through its
    // path.
    const Case cases[] = {
        {"", all},
        {" \t ", all},
        {"(0010,0010)", patientName},
        {"0010 0010", patientName},
        {"00100010", patientName},
        {"( 0010 , 0010 )", patientName},
        {"patientname", patientName},
        {"患者姓名", patientName}, // the name of the first statistics row of the tag
        {"另一个名字", {}},
        {"检查类型", {"00080060"}},
        {"ct", {"00080060"}},
        {"PN doe", {"00100010"}}, // across the blank between the VR and the value
        {"0040,0275", {"00400275"}},
        {"00400275", {"00400275", "00400275[1]/00100010"}}, // the path holds it too
        {"01020aff", {"00211001"}},
        {"(7fe0,0010)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(pathsOf(matchingTagRows(*w, tagRowList(rows), c.query)), c.paths);
    }
}

TEST_F(TagRows, TheViewersCommonTagsAreTheTopLevelRowsInListOrder) {
    // Deliberately out of tag order, with a nested row, a repeated tag and two tags that the
    // viewer does not list as common.
    const std::vector<TagValue> file = {
        {.Path = "00280010", .Tag = "00280010", .Keyword = "Rows", .Value = "512"},
        {.Path = "00081111", .Tag = "00081111", .Value = "Sequence · 1 项"},
        {.Path = "00081111[1]/00100010", .Tag = "00100010", .Value = "Inner^Name", .Depth = 1},
        {.Path = "00080060", .Tag = "00080060", .Value = "CT"},
        {.Path = "00020010", .Tag = "00020010", .Value = "1.2.840.10008.1.2.1"},
        {.Path = "00080060", .Tag = "00080060", .Value = "MR"},
        {.Path = "00091001", .Tag = "00091001", .Value = "private"},
    };
    struct Case {
        const char* name;
        bool viewer, allTags;
        std::vector<std::string> values;
    };
    const std::vector<std::string> unchanged = {
        "512", "Sequence · 1 项", "Inner^Name", "CT", "1.2.840.10008.1.2.1", "MR", "private"};
    // For the viewer's common tags, seven rows become three: the nested name, the sequence and the
    // private tag drop out, and of the two 00080060 rows the later one, "MR", stays. It comes
    // before "512" although the file has it after, because the viewer's list sets the order.
    const Case cases[] = {
        {"the viewer's common tags", true, false, {"MR", "512", "1.2.840.10008.1.2.1"}},
        {"the viewer's all tags", true, true, unchanged},
        {"the file inspector", false, false, unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->singleViewer = c.viewer;
        w->singleViewerAllTags = c.allTags;
        std::vector<std::string> values;
        // The row list points into file, which outlives the loop.
        for (const TagValue* row : visibleSourceTagRows(*w, tagRowList(file)).rows)
            values.push_back(row->Value);
        EXPECT_EQ(values, c.values);
    }
}

TEST_F(TagRows, DemonstrationRowsComeFromTheTagMapSortedByPath) {
    // The recording reader is set so that a load in demonstration mode would show up in calls.
    holdAnswers();
    w->demo = true;
    w->tags = {{.Tag = "00100010", .Keyword = "PatientName", .Name = "患者姓名", .VR = "PN"}};
    workspaceFile file = kFileA;
    // Three notations of a tag, all brought to eight digits before sorting: 00080020, 00080060,
    // 00100010.
    file.Tags = {{"0010,0010", "张三"}, {"00080060", "CT"}, {"(0008,0020)", "20240101"}};
    ensureSourceTags(*w, file);
    EXPECT_TRUE(calls.empty());

    const TagRowList list = sourceTagRows(*w, file);
    ASSERT_EQ(list.rows.size(), 3u);
    // Where the tag statistics have no entry, the key as written in the map stands in for the
    // keyword, so "(0008,0020)" keeps its brackets there.
    const std::vector<TagValue> expected = {
        {.Path = "00080020", .Tag = "00080020", .Keyword = "(0008,0020)", .Value = "20240101"},
        {.Path = "00080060", .Tag = "00080060", .Keyword = "00080060", .Value = "CT"},
        {.Path = "00100010",
         .Tag = "00100010",
         .Keyword = "PatientName",
         .VR = "PN",
         .Value = "张三"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(*list.rows[i], expected[i]) << i;
    EXPECT_EQ(pathsOf(matchingTagRows(*w, list, "患者姓名")), std::vector<std::string>{"00100010"});
}

// ---- Drawing ---------------------------------------------------------------------------------

class TagDrawing : public TagRows {
protected:
    // The member ui is constructed before this body runs, so the theme is installed after the
    // frame exists.
    TagDrawing() { installTheme(workspaceTheme()); }
    HeadlessFrame ui;
};

TEST_F(TagDrawing, ALongOrMultiLineOrCutValueGetsTheLinkToItsFullValue) {
    struct Case {
        const char* name;
        std::string value;
        bool truncated;
        const char* link; // null: none
    };
    // Each of these characters takes 3 bytes in UTF-8, so 30 of them make 90 bytes, over 64 bytes
    // but under 64 characters.
    const std::string chinese30 = [] {
        std::string s;
        for (int i = 0; i < 30; ++i)
            s += "值";
        return s;
    }();
    // The limit counts characters, not bytes: 64 get no link and 65 do, and 30 + 30 + 5 Chinese
    // characters make the same 65. A line break or a cut value brings the link at any length.
    const Case cases[] = {
        {"64 characters", std::string(64, 'a'), false, nullptr},
        {"65 characters", std::string(65, 'a'), false, "查看完整值"},
        {"30 Chinese characters are 90 bytes", chinese30, false, nullptr},
        {"65 Chinese characters", chinese30 + chinese30 + "值值值值值", false, "查看完整值"},
        {"a line feed", "a\nb", false, "查看完整值"},
        {"a carriage return", "a\rb", false, "查看完整值"},
        {"a short cut value", "abc", true, "查看已读取值（超长值已截断）"},
        {"empty", "", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TagValue row{.Path = "00204000",
                           .Keyword = "ImageComments",
                           .VR = "LT",
                           .Value = c.value,
                           .Truncated = c.truncated};
        EXPECT_EQ(needsFullValueLink(row), c.link != nullptr);
        // Both IDs are taken while drawing, because ImGui derives an ID from the window and ID
        // stack current at that moment.
        ImGuiID drawn = 0, expected = 0;
        w->fullTag = {};
        auto draw = [&] {
            ImGui::SetCursorScreenPos(ImVec2(20, 20));
            // A Dummy has the ID 0, so when tagValueButton draws nothing, GetItemID answers 0 and
            // not the ID of an earlier item.
            ImGui::Dummy(ImVec2(1, 1)); // the last item when no link is drawn
            ImGui::SetCursorScreenPos(ImVec2(20, 40));
            tagValueButton(*w, "a.dcm", row);
            drawn = ImGui::GetItemID();
            // The link's ID is made from its label, a blank and the row's path, which keeps links
            // with the same label apart.
            if (c.link)
                expected = ImGui::GetID((std::string(c.link) + " 00204000").c_str());
        };
        // The link starts at (20, 40), so this point lies just inside it; without a link the click
        // must leave the dialog closed.
        ui.click(ImVec2(24, 46), draw);
        EXPECT_EQ(drawn, c.link ? expected : 0u);
        EXPECT_EQ(w->fullTag.open, c.link != nullptr);
        if (c.link) {
            EXPECT_EQ(w->fullTag.fileName, "a.dcm");
            EXPECT_EQ(w->fullTag.row, row);
            EXPECT_FALSE(w->fullTag.copied);
        }
    }
}

// The dialog's panel, once drawn.
ImRect dialogPanel() {
    // Without an open modal the empty rectangle has width 0, which the tests below read as
    // "closed".
    ImGuiWindow* modal = ImGui::GetTopMostPopupModal();
    if (!modal)
        return {};
    return {modal->Pos, ImVec2(modal->Pos.x + modal->Size.x, modal->Pos.y + modal->Size.y)};
}

TEST_F(TagDrawing, TheDialogCopiesTheValueAsReadAndWarnsOfACutValue) {
    std::vector<std::string> clipboard;
    // Takes the place of the clipboard, so the test sees exactly which text is copied and how
    // often.
    w->copyText = [&](const std::string& text) { clipboard.push_back(text); };
    // The notice of the cut is part of Value itself, so it is expected in the copied text too.
    const TagValue cut{.Path = "00204000",
                       .Keyword = "ImageComments",
                       .VR = "LT",
                       .Value = std::string(16384, 'x') + "…（值过长，已截断）",
                       .Truncated = true};
    const TagValue whole{
        .Path = "00081030", .Keyword = "StudyDescription", .VR = "LO", .Value = "第一行\n第二行"};
    auto draw = [&] { fullTagDialog(*w); };
    // A popup that sizes itself to its content needs more than one frame to settle, so the panel
    // is measured after three.
    auto settleFrames = [&] {
        for (int i = 0; i < 3; ++i)
            ui.frame(draw);
    };

    w->fullTag = {.open = true, .fileName = "a.dcm", .row = whole};
    settleFrames();
    const ImRect plain = dialogPanel();
    EXPECT_EQ(plain.GetWidth(), 690);
    w->fullTag = {.open = true, .fileName = "a.dcm", .row = cut};
    settleFrames();
    const ImRect warned = dialogPanel();
    // One value has two lines and the other over 16000 characters, yet the panels differ by 26
    // alone: the height does not follow the length of the value.
    EXPECT_EQ(warned.GetHeight() - plain.GetHeight(), 12 + 14) << "the warning line and its gap";

    // "复制值" sits left of "完成" in the footer, 26 inside the panel's corner.
    const float done = actionButtonWidth("完成", &checkIcon);
    // Counted from the lower right corner: 26 of padding, the width of "完成", a gap of 10, then 20
    // into the copy button; vertically 26 of padding and 20 into the button.
    const ImVec2 copyButton(warned.Max.x - 26 - done - 10 - 20, warned.Max.y - 26 - 20);
    ui.click(copyButton, draw);
    EXPECT_EQ(clipboard, std::vector<std::string>{cut.Value}) << "only the text that was read";
    EXPECT_TRUE(w->fullTag.copied);
    EXPECT_TRUE(w->fullTag.open);

    // Closed, then another row's link: a new record, and "已复制" is gone.
    w->fullTag.open = false;
    // One frame with the flag off lets ImGui close its popup; while the modal is open it would
    // block the click on the link behind it.
    ui.frame(draw);
    // The link and the dialog are drawn in the same frame, as the link only fills the record that
    // the dialog then shows. The value has a line feed, so it gets a link.
    ui.click(ImVec2(24, 46), [&] {
        ImGui::SetCursorScreenPos(ImVec2(20, 40));
        tagValueButton(*w, "b.dcm", whole);
        draw();
    });
    EXPECT_TRUE(w->fullTag.open);
    EXPECT_FALSE(w->fullTag.copied);
    EXPECT_EQ(w->fullTag.fileName, "b.dcm");
    EXPECT_EQ(w->fullTag.row, whole);
}

TEST_F(TagDrawing, TheDialogClosesByItsButtonsEscapeOrAClickBesideIt) {
    struct Case {
        const char* name;
        // Gets the drawing function too, because a click or a key takes effect only when the
        // dialog is drawn again.
        std::function<void(const ImRect& panel, const std::function<void()>& draw)> act;
        bool closes;
    };
    const Case cases[] = {
        {"完成",
         [&](const ImRect& p, const auto& draw) {
             // 40 from the right edge and 46 from the bottom: 26 of padding and 20 into the
             // button.
             ui.click(ImVec2(p.Max.x - 40, p.Max.y - 46), draw);
         },
         true},
        {"the close icon",
         [&](const ImRect& p, const auto& draw) {
             ui.click(ImVec2(p.Max.x - 26 - 15, p.Min.y + 26 + 15), draw);
         },
         true},
        {"Escape",
         [&](const ImRect&, const auto& draw) {
             // Pressed in one frame and released in the next, so that ImGui sees a full key stroke
             // and the next case starts with the key up.
             ui.key(HeadlessFrame::kEscape, true);
             ui.frame(draw);
             ui.key(HeadlessFrame::kEscape, false);
             ui.frame(draw);
         },
         true},
        {"a click beside the panel",
         [&](const ImRect& p, const auto& draw) {
             // 20 to the left of the panel, so outside it.
             ui.click(ImVec2(p.Min.x - 20, p.Min.y + 40), draw);
         },
         true},
        {"a click on the panel",
         [&](const ImRect& p, const auto& draw) {
             ui.click(ImVec2(p.Min.x + 200, p.Min.y + 80), draw);
         },
         false},
    };
    const std::function<void()> draw = [&] { fullTagDialog(*w); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->fullTag = {.open = true, .fileName = "a.dcm", .row = rows[1]};
        // Positions can be taken from the panel only once it has its final size.
        for (int i = 0; i < 3; ++i)
            ui.frame(draw);
        const ImRect panel = dialogPanel();
        ASSERT_GT(panel.GetWidth(), 0);
        c.act(panel, draw);
        EXPECT_EQ(w->fullTag.open, !c.closes);
        // The flag changes during drawing; one more frame lets ImGui's own popup follow it.
        ui.frame(draw);
        EXPECT_EQ(dialogPanel().GetWidth() > 0, !c.closes)
            << "the toolkit's dialog follows the flag";
        // Closes the dialog of the case that left it open, so the next case starts without a
        // popup.
        w->fullTag = {};
        ui.frame(draw);
    }
}

// A file that holds one tag twice at the top level lists two rows with the same path: each is
// a row of its own, with its own value field.
TEST_F(TagDrawing, RowsWithTheSamePathAreRowsOfTheirOwn) {
    TagPreview repeated{.Path = "/scans/a.dcm", .FileName = "a.dcm"};
    // The values are out of order on purpose; apart from them the two rows are equal.
    for (const char* value : {"B", "A"})
        repeated.Rows.push_back({.Path = "00100010",
                                 .Tag = "00100010",
                                 .Keyword = "PatientName",
                                 .VR = "PN",
                                 .Value = value});
    holdAnswers();
    auto draw = [&] { fileInspector(*w, kFileA); };
    // The first frame makes the inspector request the tags itself; the rows can be drawn only
    // after the answer below.
    ui.frame(draw);
    ASSERT_EQ(calls.size(), 1u);
    calls[0].answer(repeated, std::nullopt);
    ui.frame(draw);
    ui.frame(draw);

    std::vector<std::string> fields;
    // ImGui's list also keeps windows that are no longer drawn, so only active ones count. Each
    // value field has a child window named after its ID; two rows sharing an ID would share that
    // window and the count would be 1.
    for (ImGuiWindow* field : GImGui->Windows) {
        const std::string name = field->Name;
        if (field->Active && name.find("Tag 原始值") != std::string::npos &&
            name.find("##text") != std::string::npos)
            fields.push_back(name);
    }
    EXPECT_EQ(fields.size(), 2u) << "one value field per row";
}

TEST_F(TagDrawing, TheListBuildsOnlyTheRowsInViewAndKeepsItsScrollInTheWorkspace) {
    TagPreview big{.Path = "/scans/a.dcm", .FileName = "a.dcm"};
    for (int i = 0; i < 2000; ++i) {
        char tag[9];
        // Eight hex digits and the closing NUL fill the 9 bytes: the rows run from 00090000 to
        // 000907CF.
        std::snprintf(tag, sizeof tag, "%08X", 0x00090000 + i);
        // Every seventh row holds 200 characters among short ones, so the rows need not all have
        // one height.
        big.Rows.push_back({.Path = tag,
                            .Tag = tag,
                            .Keyword = "Unknown",
                            .VR = "LO",
                            .Value = i % 7 == 0 ? std::string(200, 'v') : "value"});
    }
    holdAnswers();
    auto draw = [&] { fileInspector(*w, kFileA); };
    ui.frame(draw);
    ASSERT_EQ(calls.size(), 1u);
    calls[0].answer(big, std::nullopt);
    ui.frame(draw);
    ui.frame(draw);
    // Heights are kept for all 2000 rows although only those in view are built, so a scroll
    // position can be turned into a row.
    EXPECT_EQ(w->tagsList.rowHeights.size(), 2000u);

    // Each row's value is one selectable field: count the fields the list holds.
    auto fieldsBuilt = [] {
        int n = 0;
        for (ImGuiWindow* field : GImGui->Windows) {
            const std::string name = field->Name;
            if (field->Active && name.find("Tag 原始值") != std::string::npos &&
                name.find("##text") != std::string::npos)
                ++n;
        }
        return n;
    };
    const int built = fieldsBuilt();
    // The bounds are loose so that a change of font or row height does not break the test; what
    // counts is that the number is far below 2000.
    EXPECT_GT(built, 3);
    EXPECT_LT(built, 40);

    // The list must apply this position and not overwrite it with the one ImGui last had.
    w->tagsList = {.scrollY = 50000}; // an emptied state with a position: the list goes there
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_NEAR(w->tagsList.scrollY, 50000, 1);
    w->tagsList = {}; // a new load or reset starts at the top
    ui.frame(draw);
    EXPECT_EQ(w->tagsList.scrollY, 0);
    // Also after jumping to and fro, only the rows near the view are built.
    EXPECT_LT(fieldsBuilt(), 40);

    // Sets the position again for the search, this time by clearing the heights instead of
    // replacing the whole state.
    w->tagsList.scrollY = 50000;
    w->tagsList.rowHeights.clear();
    ui.frame(draw);
    ui.frame(draw);
    ASSERT_NEAR(w->tagsList.scrollY, 50000, 1);
    // All 2000 tags begin with 0009, so the list stays long enough for position 50000; the return
    // to 0 comes from the changed query, not from a shorter list.
    w->tagQuery = "0009"; // a search finds other rows: the list starts at its top
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_EQ(w->tagsList.scrollY, 0);
}

} // namespace
} // namespace tagwright
