// The output tags page of the result page: which written files it offers, how their loads are
// accepted or dropped, its states as drawn, its search, the table, the opening of the output
// folder, and a real batch read back from disk.
#include "background.hpp"
#include "change_pages.hpp"
#include "headless_frame.hpp"
#include "inspector_fakes.hpp"
#include "output_preview_ui.hpp"
#include "support/dicom_bytes.hpp"
#include "support/temp_dir.hpp"
#include "ui_queue.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <system_error>

namespace tagwright {
namespace {

using dicomcore::Error;
using dicomcore::TagPreview;
using dicomcore::TagValue;
using testing::HeadlessFrame;
namespace fs = std::filesystem;

// The shared fixture: three entries, of which the second has an output path of blanks alone. The
// third has no relative path, so its label must come from the file name in its output path. The
// numbers and texts that the tests expect, such as "2 · 2.dcm", depend on these entries.
workspaceResult written() {
    workspaceResult r;
    r.OutputDir = "/out";
    r.Succeeded = 2;
    r.Failed = 1;
    r.Files = {{"f1", "a/1.dcm", "/out/a/1.dcm"}, {"f2", "", " \t "}, {"f3", "", "/out/b/2.dcm"}};
    r.Failures = {{"3.dcm", "文件在偏移 128 处意外结束"}};
    return r;
}

// A made-up answer of the tag reader for the given path. Each of the five rows serves a case: a
// plain value, a name to search for, a sequence, a nested row with an empty value, and a long
// value marked as cut. Several tests count on five rows in this order.
TagPreview listOf(const std::string& path) {
    return TagPreview{.Path = path,
                      .FileName = fs::path(path).filename().string(),
                      .Rows = {
                          {.Path = "00080060",
                           .Tag = "00080060",
                           .Keyword = "Modality",
                           .VR = "CS",
                           .Value = "CT"},
                          {.Path = "00100010",
                           .Tag = "00100010",
                           .Keyword = "PatientName",
                           .VR = "PN",
                           .Value = "Roe^Richard"},
                          {.Path = "00081111",
                           .Tag = "00081111",
                           .Keyword = "ReferencedPerformedProcedureStepSequence",
                           .VR = "SQ",
                           .Value = "Sequence · 1 项"},
                          {.Path = "00081111[1]/00100020",
                           .Tag = "00100020",
                           .Keyword = "PatientID",
                           .VR = "LO",
                           .Value = "",
                           .Depth = 1},
                          {.Path = "00204000",
                           .Tag = "00204000",
                           .Keyword = "ImageComments",
                           .VR = "LT",
                           .Value = std::string(100, 'c'),
                           .Truncated = true},
                      }};
}

// A grey picture of four bytes a pixel, so 4 by 4 gives 64 bytes. Tests tell pictures apart by
// their width, not by their content.
std::shared_ptr<const Bitmap> picture(int width, int height) {
    return std::make_shared<const Bitmap>(platform::RgbaImage{
        width, height,
        std::vector<std::uint8_t>(static_cast<std::size_t>(width * height) * 4, 0x80)});
}

// The test's thread is the UI thread: it runs what background tasks post, as the event loop does.
class OutputTags : public ::testing::Test {
protected:
    using TagAnswer = std::function<void(std::optional<TagPreview>, Failure)>;
    using ImageAnswer = std::function<void(std::shared_ptr<const Bitmap>, Failure)>;
    // What the held readers were asked, in order of the calls. paths and tags grow together, so
    // tags[i] answers the read of paths[i]. Assigning {} drops the answers kept so far and lets
    // the next load start again at index 0.
    struct Calls {
        std::vector<std::string> paths;
        std::vector<TagAnswer> tags;
        std::vector<ImageAnswer> images;
    };

    // Each test starts on the result page with the fixture's result and no window set. The
    // observer adds every drawn text to m_shown for as long as the test lives.
    OutputTags() {
        queue.bindToCurrentThread();
        observeDrawnText([this](std::string_view text) { m_shown.emplace_back(text); });
        w->result = written();
        showPage(*w, Page::Result);
    }
    // The observer captures this, so it is taken off before the fixture goes. Joining the tasks
    // here keeps background work from running on while the members it may use are destroyed.
    ~OutputTags() override {
        observeDrawnText(nullptr);
        tasks.joinAll();
    }

    // The readers answer only when the test says so.
    void holdAnswers() {
        // Stores the answer without calling it, so the load stays pending until the test calls the
        // stored function itself. It must be in place before the load under test starts.
        w->inspectOutput = [this](const std::string& path, TagAnswer answer) {
            calls.paths.push_back(path);
            calls.tags.push_back(std::move(answer));
        };
        w->inspectImage = [this](const std::string&, ImageAnswer answer) {
            calls.images.push_back(std::move(answer));
        };
    }
    // Runs background work to its end. A drained callback may start further tasks, so joining once
    // is not enough: the loop ends when a drain finds nothing left to run.
    void settle() {
        do
            tasks.joinAll();
        while (queue.drain() > 0);
    }

    // The result page as the chrome draws it, with the dialogs above it.
    std::function<void()> view() {
        return [this] {
            installTheme(workspaceTheme());
            resultPage(*w);
            fullTagDialog(*w);
        };
    }
    // The texts of exactly one new frame. Without the clear, texts of earlier frames would stay in
    // the list and the checks that something is not shown would fail. The copy returned does not
    // change with later frames.
    std::vector<std::string> texts() {
        m_shown.clear();
        ui.frame(view());
        return m_shown;
    }
    // Compares whole texts: a part of a drawn text is not found, so callers must give the full
    // sentence.
    static bool has(const std::vector<std::string>& shown, const std::string& text) {
        return std::find(shown.begin(), shown.end(), text) != shown.end();
    }
    // The id of a widget from its window and label. ImGui knows a window only after a frame has
    // drawn it, so the tests draw before they ask. The page's own buttons lie in "test", those of
    // the output view in "output-tags".
    static ImGuiID item(const char* window, const char* label) {
        return HeadlessFrame::itemId(HeadlessFrame::window(window), {label});
    }

    testing::FakeTextures textures;
    platform::UiQueue queue;
    testing::FakeWindow window;
    HeadlessFrame ui;
    // tasks is declared after w, so it is destroyed first, and only its address exists when
    // NewWorkspace receives it: the group must not be used during that call.
    std::unique_ptr<Workspace> w = NewWorkspace({&queue, &tasks, nullptr});
    platform::TaskGroup tasks;
    Calls calls;

private:
    // Grows with every frame drawn, whoever draws it; texts() empties it before its own frame.
    std::vector<std::string> m_shown;
};

// Each case changes one thing in the fixture's result and checks that the labels, canInspectOutput
// and showOutputTags agree on whether there is anything to offer.
TEST_F(OutputTags, OnlyWrittenFilesWithAnOutputPathAreOffered) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> change;
        std::vector<std::string> labels;
    };
    // The number counts the offered files, not the result's entries: the blank second entry is
    // skipped, so the third becomes number 2. The first label uses the relative path, the second
    // falls back to the file name of "/out/b/2.dcm".
    const std::vector<std::string> both = {"1 · a/1.dcm", "2 · 2.dcm"};
    const Case cases[] = {
        {"a write with a failure and a blank path", [](Workspace&) {}, both},
        {"no result", [](Workspace& ws) { ws.result.reset(); }, {}},
        {"nothing written", [](Workspace& ws) { ws.result->Succeeded = 0; }, {}},
        {"demonstration data", [](Workspace& ws) { ws.demo = true; }, {}},
        {"only blank paths",
         [](Workspace& ws) {
             for (auto& f : ws.result->Files)
                 f.OutputPath = "  ";
         },
         {}},
        {"a path with blanks around it is kept as it is",
         [](Workspace& ws) {
             // Blanks decide only whether a path counts as empty; they are not trimmed off. That
             // is why the label ends in a blank: the file name of " /out/c.dcm " is "c.dcm ".
             ws.result->Files = {{"f1", "", " /out/c.dcm "}};
         },
         {"1 · c.dcm "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are set anew because a case may have removed the result or turned demo on, which
        // would spoil the next one.
        w->result = written();
        w->demo = false;
        c.change(*w);
        std::vector<std::string> labels;
        const auto files = outputFiles(*w);
        for (std::size_t i = 0; i < files.size(); ++i)
            labels.push_back(outputFileChoice(i, files[i]));
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(canInspectOutput(*w), !c.labels.empty());

        // Without files the page offers nothing: no button, no view.
        showOutputTags(*w);
        EXPECT_EQ(w->outputTags.visible, !c.labels.empty());
        // Closes the view again. Otherwise a case that offers nothing would still find it visible
        // from the case before.
        resetOutputTags(*w);
    }
}

TEST_F(OutputTags, ThePageShowsTheFirstFileItsImageAndTagsAndKeepsItWhenShownAgain) {
    holdAnswers();
    ui.frame(view());
    ui.press(item("test", "查看输出文件 Tag"), view());
    EXPECT_TRUE(w->outputTags.visible);
    EXPECT_EQ(w->outputTags.choice, "1 · a/1.dcm");
    EXPECT_EQ(w->outputTags.path, "/out/a/1.dcm");
    // One press starts one read of the tags and one of the image, both for the first file offered.
    ASSERT_EQ(calls.paths, std::vector<std::string>{"/out/a/1.dcm"});
    ASSERT_EQ(calls.images.size(), 1u);

    // Both answers are still held, so this frame shows the loading state of the image panel and of
    // the table side by side.
    auto shown = texts();
    for (const char* text : {"输出文件", "1 · a/1.dcm", "/out/a/1.dcm", "输出文件影像",
                             "直接读取修改后的 DICOM 文件", "首帧 · 仅供快速查看，非诊断用途",
                             "正在加载图像…", "正在读取输出文件", "直接读取磁盘中的 DICOM Tag。"})
        EXPECT_TRUE(has(shown, text)) << text;

    // The stored answers are called on the test's own thread and take effect at once, so no
    // settle() is needed before the checks.
    calls.tags[0](listOf("/out/a/1.dcm"), std::nullopt);
    calls.images[0](picture(4, 4), std::nullopt);
    EXPECT_FALSE(w->outputTags.loading);
    ui.frame(view());
    shown = texts();
    // "空值" stands for the nested row's empty value, and the two texts about long values come from
    // the row marked as truncated.
    for (const char* text :
         {"Tag", "关键词", "VR", "输出文件中的实际值", "00080060", "Modality", "CS", "CT",
          "Roe^Richard", "00081111[1]/00100020", "空值", "长值已截断显示",
          "查看已读取值（超长值已截断）", "5 / 5 个 Tag · 从输出文件读取 · 二进制值以摘要显示"})
        EXPECT_TRUE(has(shown, text)) << text;
    EXPECT_FALSE(has(shown, "正在读取输出文件"));
    EXPECT_FALSE(has(shown, "3.dcm：文件在偏移 128 处意外结束")) << "the summary is hidden";

    // The search ignores case: "ROE^" finds "Roe^Richard" and nothing else. The count's first
    // number follows the search, while the second stays at the file's five rows.
    w->outputTags.query = "ROE^";
    shown = texts();
    EXPECT_TRUE(has(shown, "1 / 5 个 Tag · 从输出文件读取 · 二进制值以摘要显示"));
    EXPECT_FALSE(has(shown, "Modality"));
    // No row holds this text, so the page shows its hint for an empty search in place of rows, and
    // still counts 0 of 5.
    w->outputTags.query = "胸部";
    shown = texts();
    for (const char* text : {"没有匹配的 Tag", "更换关键词，或清除搜索条件。",
                             "0 / 5 个 Tag · 从输出文件读取 · 二进制值以摘要显示"})
        EXPECT_TRUE(has(shown, text)) << text;

    // To the summary and back: the same file, its search and its tags, and no new read.
    w->outputTags.query = "roe";
    ui.press(item("test", "结果概要"), view());
    EXPECT_FALSE(w->outputTags.visible);
    EXPECT_TRUE(has(texts(), "3.dcm：文件在偏移 128 处意外结束"));
    ui.press(item("test", "查看输出文件 Tag"), view());
    EXPECT_TRUE(w->outputTags.visible);
    // Still one call each since the first press: showing the view again reuses what was loaded
    // instead of reading the disk.
    EXPECT_EQ(calls.paths.size(), 1u);
    EXPECT_EQ(calls.images.size(), 1u);
    EXPECT_EQ(w->outputTags.query, "roe");
    EXPECT_TRUE(w->outputTags.preview);
    EXPECT_TRUE(w->outputTags.image.bitmap);
    EXPECT_TRUE(has(texts(), "1 / 5 个 Tag · 从输出文件读取 · 二进制值以摘要显示"));
}

TEST_F(OutputTags, ChoosingAnotherFileWhileOneLoadsKeepsOnlyTheNewestAnswers) {
    holdAnswers();
    showOutputTags(*w);
    ui.frame(view());
    ui.frame(view());

    // The chooser: open it, type the second file's number, take the first entry found.
    ui.press(item("output-tags", "选择输出文件"), view());
    // The character goes to the chooser's filter. Of the two labels only "2 · 2.dcm" contains a 2,
    // so it is the first entry found and Enter takes it.
    ImGui::GetIO().AddInputCharacter('2');
    ui.frame(view());
    ui.tap(HeadlessFrame::kEnter, view());
    EXPECT_EQ(w->outputTags.choice, "2 · 2.dcm");
    // The second load starts although the first has not answered; choosing a file does not wait.
    ASSERT_EQ(calls.paths, (std::vector<std::string>{"/out/a/1.dcm", "/out/b/2.dcm"}));
    EXPECT_EQ(w->outputTags.path, "/out/b/2.dcm");

    // The first file's answers arrive late, after the choice has moved on. Accepting them would
    // show one file's tags under another file's path.
    calls.tags[0](listOf("/out/a/1.dcm"), std::nullopt);
    calls.images[0](picture(2, 2), std::nullopt);
    EXPECT_TRUE(w->outputTags.loading) << "the first file's answers are dropped";
    EXPECT_FALSE(w->outputTags.preview);
    EXPECT_TRUE(w->outputTags.image.loading);
    // The image answers before the tags this time: the two halves of a load are independent, and
    // neither order may lose one of them.
    calls.images[1](picture(8, 2), std::nullopt);
    calls.tags[1](listOf("/out/b/2.dcm"), std::nullopt);
    EXPECT_FALSE(w->outputTags.loading);
    ASSERT_TRUE(w->outputTags.preview);
    EXPECT_EQ(w->outputTags.preview->Path, "/out/b/2.dcm");
    ASSERT_TRUE(w->outputTags.image.bitmap);
    // Width 8 belongs to the second file's picture; the dropped one was 2 wide.
    EXPECT_EQ(w->outputTags.image.bitmap->width(), 8);

    // "重新读取" reads the same file again under a new number, from the top of its list.
    w->outputTags.list = {.scrollY = 200, .rowHeights = {40, 40}};
    const std::uint64_t before = w->outputTags.request;
    ui.press(item("output-tags", "重新读取"), view());
    EXPECT_EQ(w->outputTags.request, before + 1);
    EXPECT_EQ(calls.paths.back(), "/out/b/2.dcm");
    // Three image reads by now: the first file, the second, and the second again.
    EXPECT_EQ(calls.images.size(), 3u);
    EXPECT_TRUE(w->outputTags.loading);
    EXPECT_FALSE(w->outputTags.preview);
    EXPECT_EQ(w->outputTags.list, listState{});
    // The reread is still held, so this press must leave the three recorded reads as they are.
    ui.press(item("output-tags", "重新读取"), view());
    EXPECT_EQ(calls.paths.size(), 3u) << "refused while the file loads";
}

TEST_F(OutputTags, AnAnswerIsDroppedWhenItsLoadNoLongerCounts) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> change;
    };
    // Five ways for a load to go stale. In the second the path is the same as before, so comparing
    // paths cannot tell the old answer from the new load; the request number has to. In the last
    // the number is unchanged and only the path differs.
    const Case cases[] = {
        {"a reset", [](Workspace& ws) { resetOutputTags(ws); }},
        {"a newer load of the same file",
         [](Workspace& ws) { loadOutputTags(ws, "/out/a/1.dcm"); }},
        {"the result cleared", [](Workspace& ws) { ws.result.reset(); }},
        {"no file written any more", [](Workspace& ws) { ws.result->Succeeded = 0; }},
        {"another path", [](Workspace& ws) { ws.outputTags.path = "/out/b/2.dcm"; }},
    };
    holdAnswers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->result = written();
        resetOutputTags(*w);
        calls = {};
        loadOutputTags(*w, "/out/a/1.dcm");
        ASSERT_EQ(calls.tags.size(), 1u);
        c.change(*w);
        // Taken after the change, because its value differs by case: the newer load is still
        // loading, for one. The late answer must leave it as it is, neither ending nor restarting
        // anything.
        const bool loading = w->outputTags.loading;
        // Carries a list and an error together, so that applying either half would show up in
        // preview or in err.
        calls.tags[0](listOf("/out/a/1.dcm"), Error{"旧的回答"});
        calls.images[0](picture(2, 2), std::nullopt);
        EXPECT_EQ(w->outputTags.loading, loading);
        EXPECT_FALSE(w->outputTags.preview);
        EXPECT_EQ(w->outputTags.err, "");
        EXPECT_FALSE(w->outputTags.image.bitmap);
    }

    // A path that is no output file of the result, or no reader: nothing starts.
    w->result = written();
    resetOutputTags(*w);
    calls = {};
    // A refused load must not use up a number: request, path and the recorded calls all stay as
    // they were after the reset.
    const std::uint64_t request = w->outputTags.request;
    loadOutputTags(*w, "/etc/passwd");
    // With no reader bound, even a path that belongs to the result starts nothing.
    w->inspectOutput = nullptr;
    loadOutputTags(*w, "/out/a/1.dcm");
    EXPECT_TRUE(calls.paths.empty());
    EXPECT_EQ(w->outputTags.request, request);
    EXPECT_EQ(w->outputTags.path, "");
}

TEST_F(OutputTags, AnAcceptedAnswerFillsTheTableOrShowsWhyNot) {
    struct Case {
        const char* name;
        std::optional<TagPreview> list;
        Failure error;
        std::string err;
    };
    const std::string gone =
        "无法读取 DICOM 文件，请确认文件仍存在且可访问，并使用受支持的 DICOM 格式";
    // The three shapes of an answer: a list, an error, or neither. The last must not pass for an
    // empty table, so it gets a sentence of its own.
    const Case cases[] = {
        {"a list", listOf("/out/a/1.dcm"), std::nullopt, ""},
        {"the engine's error behind the lead-in", std::nullopt, Error{gone},
         "无法读取输出文件：" + gone},
        {"neither list nor error", std::nullopt, std::nullopt, "输出文件没有可预览的 Tag。"},
    };
    holdAnswers();
    // Makes the view visible so that the texts can be drawn. The load it starts is never answered;
    // the loop replaces it.
    showOutputTags(*w);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the answers held from the load before, so index 0 is the load started next.
        // loadOutputTags may be called while another load is pending; it is the reload button that
        // refuses.
        calls = {};
        loadOutputTags(*w, "/out/a/1.dcm");
        calls.tags[0](c.list, c.error);
        // An image that cannot be made shows only in its panel.
        calls.images[0](nullptr, Error{"快速图像预览暂只支持 MONOCHROME 灰度图像；仍可查看标签"});
        EXPECT_EQ(w->outputTags.err, c.err);
        EXPECT_EQ(w->outputTags.preview.has_value(), c.list.has_value());
        // The image's error is drawn in every case, also beside a good list, while the hints about
        // an unreadable file depend on the tag reader's error alone.
        const auto shown = texts();
        EXPECT_TRUE(has(shown, "快速图像预览暂只支持 MONOCHROME 灰度图像；仍可查看标签"));
        EXPECT_EQ(has(shown, "文件暂时无法预览"), !c.err.empty());
        EXPECT_EQ(has(shown, "检查文件是否被移动或删除，再点击「重新读取」。"), !c.err.empty());
        if (!c.err.empty()) {
            EXPECT_TRUE(has(shown, c.err)) << "in the error strip";
        }
        EXPECT_EQ(has(shown, "Roe^Richard"), c.list.has_value());
        EXPECT_EQ(w->err, "") << "the workspace's own strip stays empty";
    }
}

TEST_F(OutputTags, WithoutAWindowBothReadersAnswerAtOnceAndTheAnswersAreShown) {
    showOutputTags(*w); // the readers NewWorkspace bound; no window yet
    // Nothing was settled or drained, so both answers must have come within the call itself, and
    // no task is left held.
    EXPECT_FALSE(w->outputTags.loading);
    EXPECT_EQ(w->outputTags.err, "无法读取输出文件：输出预览窗口尚未就绪");
    EXPECT_FALSE(w->outputTags.image.loading);
    EXPECT_EQ(w->outputTags.image.err, "图像预览窗口尚未就绪");
    EXPECT_EQ(tasks.held(), 0u);
}

TEST_F(OutputTags, SearchFindsRowsByTheirTextsOrTheirTagButNotByACommonTagName) {
    // Gives 00080060 a common name in the workspace. The query "检查类型" below must still find
    // nothing, since the match sees only the file's own rows and the query.
    w->tags = {{.Tag = "00080060", .Keyword = "Modality", .Name = "检查类型"}};
    const TagPreview preview = listOf("/out/a/1.dcm");
    struct Case {
        const char* query;
        std::vector<std::string> paths;
    };
    const std::vector<std::string> all = {"00080060", "00100010", "00081111",
                                          "00081111[1]/00100020", "00204000"};
    // A blank query finds every row. A tag may be typed with or without comma and brackets. "CS
    // ct" spans two columns, so the texts are searched as one. "00081111" also finds the nested
    // row, whose path begins with it, and "0010,0020" finds that row by its own tag.
    const Case cases[] = {
        {"", all},
        {"  ", all},
        {"0008,0060", {"00080060"}},
        {"(0008,0060)", {"00080060"}},
        {"00080060", {"00080060"}},
        {"modality", {"00080060"}},
        {"CS ct", {"00080060"}}, // across the VR and the value
        {"检查类型", {}},
        {"0010,0020", {"00081111[1]/00100020"}},
        {"00081111", {"00081111", "00081111[1]/00100020"}},
        {"(7fe0,0010)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<std::string> paths;
        // Rows are told apart by path, and must come in the file's order.
        for (const TagValue* row : matchingOutputRows(preview, c.query))
            paths.push_back(row->Path);
        EXPECT_EQ(paths, c.paths);
    }
}

// The fields of the table's first column (the tags), top to bottom.
std::vector<ImGuiWindow*> tagFields() {
    ImGuiWindow* table = HeadlessFrame::window("输出文件实际 Tag");
    std::vector<ImGuiWindow*> fields;
    // No table drawn, as before a file has loaded, gives an empty list rather than a crash.
    if (!table)
        return fields;
    // Each text field is a child window of the table with "##text" in its name, and Active leaves
    // out those not drawn in the latest frame. The limit of 170 from the table's left edge keeps
    // the first column only, with room for the deepest indent of 80.
    for (ImGuiWindow* field : GImGui->Windows)
        if (field->Active && field->ParentWindow == table &&
            std::string_view(field->Name).find("##text") != std::string_view::npos &&
            field->Pos.x < table->Pos.x + 170)
            fields.push_back(field);
    // ImGui's list of windows is not ordered by position, so sorting by height on the screen is
    // what makes index i the i-th row in view.
    std::sort(fields.begin(), fields.end(),
              [](const ImGuiWindow* a, const ImGuiWindow* b) { return a->Pos.y < b->Pos.y; });
    return fields;
}

TEST_F(OutputTags, NestedRowsIndentByTenUpToEightLevels) {
    holdAnswers();
    showOutputTags(*w);
    TagPreview nested{.Path = "/out/a/1.dcm", .FileName = "1.dcm"};
    // No indent, one step, the last level that still moves, and one beyond it: 0, 10, 80 and again
    // 80 instead of 90.
    for (int depth : {0, 1, 8, 9})
        nested.Rows.push_back({.Path = "00081111/" + std::to_string(depth),
                               .Tag = "00100020",
                               .Keyword = "PatientID",
                               .VR = "LO",
                               .Value = "v",
                               .Depth = depth});
    calls.tags[0](nested, std::nullopt);
    for (int i = 0; i < 3; ++i)
        ui.frame(view());
    const auto fields = tagFields();
    ASSERT_EQ(fields.size(), 4u);
    const float x = fields[0]->Pos.x;
    EXPECT_EQ(fields[1]->Pos.x - x, 10);
    EXPECT_EQ(fields[2]->Pos.x - x, 80);
    EXPECT_EQ(fields[3]->Pos.x - x, 80);
}

// The chooser's labels are made once per result: a new result offers its own files.
TEST_F(OutputTags, TheChooserOffersTheFilesOfTheCurrentResult) {
    holdAnswers();
    // Picks a file as a user would: opens the chooser, types a part of the label and takes the
    // first entry with Enter. Returns the label chosen.
    const auto chooseFirst = [&](const char* typed) {
        ui.frame(view());
        ui.press(item("output-tags", "选择输出文件"), view());
        ImGui::GetIO().AddInputCharactersUTF8(typed);
        ui.frame(view());
        ui.tap(HeadlessFrame::kEnter, view());
        return w->outputTags.choice;
    };
    showOutputTags(*w);
    EXPECT_EQ(chooseFirst("2.dcm"), "2 · 2.dcm");

    workspaceResult next = written();
    // Again two files, so labels kept from the old result would not be noticed by their number.
    // None of the old labels contains an 8, so typing it against them would find nothing.
    next.Files = {{"f9", "x/9.dcm", "/out/x/9.dcm"}, {"f8", "x/8.dcm", "/out/x/8.dcm"}};
    invalidate(*w); // as every new preview and batch write does first
    w->result = next;
    showOutputTags(*w);
    EXPECT_EQ(chooseFirst("8"), "2 · x/8.dcm");
    EXPECT_EQ(calls.paths.back(), "/out/x/8.dcm");
}

// The rows' heights follow the rows a search finds, also when it finds as many as before.
TEST_F(OutputTags, ASearchMeasuresTheRowsItFinds) {
    holdAnswers();
    showOutputTags(*w);
    // Each query below finds exactly one of these two rows, so the number of rows found stays the
    // same while the height needed changes.
    TagPreview two{.Path = "/out/a/1.dcm", .FileName = "1.dcm"};
    two.Rows = {{.Path = "00100010",
                 .Tag = "00100010",
                 .Keyword = "PatientName",
                 .VR = "PN",
                 .Value = "short"},
                {.Path = "00204000",
                 .Tag = "00204000",
                 .Keyword = "ImageComments",
                 .VR = "LT",
                 .Value = std::string(600, 'x')}};
    calls.tags[0](two, std::nullopt);
    // The height of the single row found. list.rowHeights holds the rows' tops and then the end,
    // so one row gives two entries and their difference is its height. Any other number of rows
    // gives -1, which fails the checks.
    const auto height = [&](const char* query) {
        w->outputTags.query = query;
        ui.frame(view());
        ui.frame(view());
        const std::vector<float>& tops = w->outputTags.list.rowHeights;
        return tops.size() == 2 ? tops[1] - tops[0] : -1;
    };
    const float shortRow = height("PatientName");
    const float longRow = height("ImageComments");
    EXPECT_GT(shortRow, 0);
    EXPECT_GT(longRow, shortRow + 40) << "four lines of the long value";
    // Going back to the first search must bring back the first height, not keep the long row's.
    EXPECT_EQ(height("PatientName"), shortRow);
}

// Each row of the file is laid out once for the table's column widths, its height kept: a search
// only adds up the heights kept of the rows it finds. A new answer for the file, or other widths,
// lay the rows out again.
TEST_F(OutputTags, ASearchAddsUpTheHeightsKeptOfTheRowsItFinds) {
    holdAnswers();
    showOutputTags(*w);
    calls.tags[0](listOf("/out/a/1.dcm"), std::nullopt);
    ui.frame(view());
    ui.frame(view());
    // Two lists are in play: outputTags.rowHeights has one height for each row of the file, five
    // here, while list.rowHeights has the running tops of the rows found, one entry more than
    // those rows.
    const std::vector<float> laidOut = w->outputTags.rowHeights;
    ASSERT_EQ(laidOut.size(), 5u);
    EXPECT_GT(laidOut[4], laidOut[0]) << "the long value takes more lines";
    // Heights no layout gives (small enough that the table needs no scroll bar, which would
    // narrow its columns): only a search that adds up the kept ones shows them.
    const std::vector<float> others = {3, 6, 9, 12, 15};
    const auto keepOthers = [&] { w->outputTags.rowHeights = others; };
    keepOthers();
    const auto tops = [&](const char* query) {
        w->outputTags.query = query;
        ui.frame(view());
        return w->outputTags.list.rowHeights;
    };
    // The rows found are the second and the fourth, with kept heights 6 and 12, so the tops are 0,
    // 6 and 18. With no query all five add up to 3, 9, 18, 30 and 45.
    EXPECT_EQ(tops("0010"), (std::vector<float>{0, 6, 18})) << "00100010 and 00100020";
    EXPECT_EQ(tops(""), (std::vector<float>{0, 3, 9, 18, 30, 45}));
    EXPECT_EQ(tops("ImageComments"), (std::vector<float>{0, 15}));

    // The file read again, its rows maybe where the old ones were.
    loadOutputTags(*w, "/out/a/1.dcm");
    ASSERT_EQ(calls.tags.size(), 2u);
    // The same rows at the same widths, so only a fresh layout can bring the first heights back;
    // the made-up ones would otherwise survive the reload.
    calls.tags[1](listOf("/out/a/1.dcm"), std::nullopt);
    w->outputTags.query.clear();
    ui.frame(view());
    EXPECT_EQ(w->outputTags.rowHeights, laidOut);

    // Puts the made-up heights back, so that a layout caused by the new width can be told from
    // heights that were merely kept.
    keepOthers();
    ImGui::GetIO().DisplaySize.x -= 300; // the value column narrower
    ui.frame(view());
    ui.frame(view());
    ASSERT_EQ(w->outputTags.rowHeights.size(), 5u);
    // A short value still fits on its line in the narrower column, so the first row returns to its
    // real height instead of the made-up 3.
    EXPECT_EQ(w->outputTags.rowHeights[0], laidOut[0]);
    EXPECT_NE(w->outputTags.rowHeights, others);
}

TEST_F(OutputTags, TheTableBuildsOnlyTheRowsInViewAndKeepsItsScrollInTheListState) {
    holdAnswers();
    showOutputTags(*w);
    TagPreview big{.Path = "/out/a/1.dcm", .FileName = "1.dcm"};
    for (int i = 0; i < 3000; ++i) {
        char tag[9];
        // Eight hex digits and the closing zero fill the nine chars. The tags run from 00090000 to
        // 00090BB7, so a tag gives back its row's index. Every fifth value is long, which makes
        // the rows' heights differ.
        std::snprintf(tag, sizeof tag, "%08X", 0x00090000 + i);
        big.Rows.push_back({.Path = tag,
                            .Tag = tag,
                            .Keyword = "Unknown",
                            .VR = "LO",
                            .Value = i % 5 == 0 ? std::string(300, 'v') : "value"});
    }
    calls.tags[0](big, std::nullopt);
    for (int i = 0; i < 3; ++i)
        ui.frame(view());
    EXPECT_EQ(w->outputTags.list.rowHeights.size(), 3001u) << "the rows' tops, and the end";
    // Fields in the first column, one for each row built. The bounds are loose on purpose: a
    // handful that fill the view, far from 3000.
    const std::size_t built = tagFields().size();
    EXPECT_GT(built, 3u);
    EXPECT_LT(built, 60u);

    w->outputTags.list.scrollY = 60000; // a position set in the list state: the table goes there
    ui.frame(view());
    ui.frame(view());
    EXPECT_NEAR(w->outputTags.list.scrollY, 60000, 1);
    EXPECT_LT(tagFields().size(), 60u);
    // The first drawn text of eight characters that begins with 0009 is the tag of the topmost row
    // built. Read as hex, less 00090000, it is that row's index.
    int firstShown = -1;
    for (const std::string& text : texts())
        if (text.size() == 8 && text.rfind("0009", 0) == 0 && firstShown < 0)
            firstShown = std::stoi(text, nullptr, 16) - 0x00090000;
    EXPECT_GT(firstShown, 500) << "the rows in view lie far down the list";
    w->outputTags.list = {}; // a new load starts at the top
    ui.frame(view());
    EXPECT_EQ(w->outputTags.list.scrollY, 0);

    w->outputTags.list.scrollY = 60000;
    ui.frame(view());
    ui.frame(view());
    // Each of the 3000 tags contains 0009, so the number of rows found does not change here: the
    // change of the query alone must send the table to its top.
    w->outputTags.query = "0009"; // a search finds other rows: the table starts at its top
    ui.frame(view());
    ui.frame(view());
    EXPECT_EQ(w->outputTags.list.scrollY, 0);
    // ImGui's own scroll must agree with the list state, or the table would stand elsewhere than
    // the state says.
    EXPECT_EQ(HeadlessFrame::window("输出文件实际 Tag")->Scroll.y, 0);
}

// Read by the keys alone: nothing in the table is reached by Tab, so Up and Down scroll it, a
// row (of whatever height) at a time.
TEST_F(OutputTags, UpAndDownScrollTheTableARowAtATime) {
    holdAnswers();
    showOutputTags(*w);
    TagPreview big{.Path = "/out/a/1.dcm", .FileName = "1.dcm"};
    // Long and short values alternate, so neighbouring rows differ in height and a scroll by a
    // fixed step would miss their tops.
    for (int i = 0; i < 40; ++i) {
        char tag[9];
        std::snprintf(tag, sizeof tag, "%08X", 0x00090000 + i);
        big.Rows.push_back({.Path = tag,
                            .Tag = tag,
                            .Keyword = "Unknown",
                            .VR = "LO",
                            .Value = i % 2 == 0 ? std::string(300, 'v') : "value"});
    }
    calls.tags[0](big, std::nullopt);
    for (int i = 0; i < 3; ++i)
        ui.frame(view());
    // A copy of the 40 tops and the end, taken before any key is pressed, to compare the scroll
    // positions with.
    const std::vector<float> tops = w->outputTags.list.rowHeights;
    ASSERT_EQ(tops.size(), 41u);
    ASSERT_NE(tops[1] - tops[0], tops[2] - tops[1]) << "rows of two heights";
    ImGuiWindow* table = HeadlessFrame::window("输出文件实际 Tag");
    ASSERT_NE(table, nullptr);
    const float end = table->ScrollMax.y;
    // The table must be able to scroll past the fourth row's top; otherwise the three Down presses
    // would be cut off at the end.
    ASSERT_GT(end, tops[3]);

    const auto draw = view();
    for (int row = 1; row <= 3; ++row) {
        ui.tap(HeadlessFrame::kDown, draw);
        EXPECT_EQ(w->outputTags.list.scrollY, tops[static_cast<std::size_t>(row)]) << row;
        EXPECT_EQ(table->Scroll.y, w->outputTags.list.scrollY) << "in the same frame";
    }
    ui.tap(HeadlessFrame::kUp, draw);
    EXPECT_EQ(w->outputTags.list.scrollY, tops[2]);
    // More presses than there are rows, so the end is surely reached. It is the largest scroll
    // ImGui allows, which need not be a row's top.
    for (int i = 0; i < 60; ++i)
        ui.tap(HeadlessFrame::kDown, draw);
    EXPECT_EQ(w->outputTags.list.scrollY, end) << "to the end and no further";
    for (int i = 0; i < 60; ++i)
        ui.tap(HeadlessFrame::kUp, draw);
    EXPECT_EQ(w->outputTags.list.scrollY, 0);
}

TEST_F(OutputTags, OpeningTheOutputFolderShowsItsErrorBehindTheLeadIn) {
    testing::TempDir dir;
    fs::create_directories(dir / "out");
    dir.write("plain", {1, 2, 3});
    std::vector<std::string> opened;
    std::optional<std::string> managerError;
    // Stands in for the file manager: it notes the path and gives back the error chosen by the
    // case. It refers to the test's locals, so it must not be called after the test body ends.
    w->openOutputPath = [&](const std::string& path) {
        opened.push_back(path);
        return managerError;
    };
    struct Case {
        const char* name;
        std::string folder;
        std::optional<std::string> managerError;
        std::string err; // what the strip holds afterwards; it starts with "旧的错误"
        bool opens;
    };
    // Taken from the system instead of written out, because its wording depends on the platform.
    const std::string missing =
        std::make_error_code(std::errc::no_such_file_or_directory).message();
    // In the second and third case the folder check fails first, so the file manager is never
    // asked. In the fourth it is asked and its own message follows the lead-in.
    const Case cases[] = {
        {"the folder", (dir / "out").string(), std::nullopt, "", true},
        {"the folder is gone", (dir / "gone").string(), std::nullopt,
         "无法打开输出目录：" + missing, false},
        {"a plain file stands in its place", (dir / "plain").string(), std::nullopt,
         "无法打开输出目录：保存位置已不是目录", false},
        {"the file manager fails", (dir / "out").string(), "找不到可用的文件管理器",
         "无法打开输出目录：找不到可用的文件管理器", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->result->OutputDir = c.folder;
        // An old error is there beforehand: a successful opening has to clear it, and a failure
        // has to replace it.
        w->err = "旧的错误";
        managerError = c.managerError;
        opened.clear();
        ui.frame(view());
        ui.press(item("test", "打开输出目录"), view());
        EXPECT_EQ(w->err, c.err);
        EXPECT_EQ(opened,
                  c.opens ? std::vector<std::string>{c.folder} : std::vector<std::string>{});
    }

    // Refused while a job runs, without output files, or without a file manager.
    struct Refusal {
        const char* name;
        std::function<void(Workspace&)> change;
    };
    // The last case takes the file manager away and the loop does not give it back, so it must
    // stay last.
    const Refusal refusals[] = {
        {"a job runs", [](Workspace& ws) { ws.busy = "正在扫描 DICOM 文件"; }},
        {"nothing written", [](Workspace& ws) { ws.result->Succeeded = 0; }},
        {"no file manager", [](Workspace& ws) { ws.openOutputPath = nullptr; }},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // A folder that does not exist: had the call gone past its refusal, the error strip would
        // now tell of the missing folder.
        w->result->OutputDir = (dir / "gone").string();
        w->err = "旧的错误";
        opened.clear();
        r.change(*w);
        // Called directly, not through the button, so it is the function's own refusal that is
        // checked.
        openResultDirectory(*w);
        EXPECT_EQ(w->err, "旧的错误");
        EXPECT_TRUE(opened.empty());
        w->busy.clear();
        w->result->Succeeded = 2;
    }
}

TEST_F(OutputTags, ARealBatchIsReadBackFromDiskAndAFileDeletedAfterwardsSaysSo) {
    testing::TempDir dir;
    dir.write("src/a.dcm", testing::sampleFile({.instanceUid = "1.2.3.1"}));
    // Lies in a subfolder, so the scan must go down into it, and the output must keep "sub/" for
    // the label checked below.
    dir.write("src/sub/b.dcm", testing::sampleFile({.instanceUid = "1.2.3.2", .pixelSeed = 5}));
    const auto scanned = w->engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(scanned) << scanned.error().message;
    workspaceScan scan;
    ASSERT_TRUE(decodeModel(*scanned, scan));
    w->scan = scan;
    // Removes the fixture's made-up result, so that the one checked later can only come from this
    // batch.
    w->result.reset();
    dicomcore::Rule rule;
    rule.ID = "r1";
    rule.Enabled = true;
    rule.TargetTag = "00100010";
    rule.Action = "set";
    rule.Value = "Roe^Richard";
    w->rules = {rule};
    w->output = (dir / "out").string();
    // Without a window the bound readers answer at once that they are not ready, so it has to be
    // set before anything is read.
    SetWindow(*w, &window);
    runPreview(*w);
    // The preview is delivered through the queue, so the batch may start only after it has
    // arrived.
    settle();
    ASSERT_TRUE(w->preview) << w->err;
    runExecute(*w);
    settle();
    ASSERT_TRUE(w->result) << w->err;
    ASSERT_EQ(w->result->Succeeded, 2);

    showOutputTags(*w);
    EXPECT_EQ(w->outputTags.choice, "1 · a.dcm");
    // The real readers work in the background here; their answers reach the page when the queue is
    // drained.
    settle();
    ASSERT_TRUE(w->outputTags.preview) << w->outputTags.err;
    const auto found = matchingOutputRows(*w->outputTags.preview, "(0010,0010)");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->Value, "Roe^Richard") << "the value as written to the output file";
    ASSERT_TRUE(w->outputTags.image.bitmap) << w->outputTags.image.err;
    EXPECT_EQ(w->outputTags.image.bitmap->width(), 4);

    // The second file, chosen by its label, is read from its own place.
    const auto files = outputFiles(*w);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(outputFileChoice(1, files[1]), "2 · sub/b.dcm");
    loadOutputTags(*w, files[1].OutputPath);
    settle();
    ASSERT_TRUE(w->outputTags.preview);
    EXPECT_EQ(w->outputTags.preview->Path, files[1].OutputPath);

    // Deleted after the batch: the engine's sentence behind the lead-in, and a reload tries again.
    fs::remove(files[1].OutputPath);
    // The deletion alone changes nothing on the page, which still holds the tags read earlier. It
    // takes the reload to notice.
    ui.frame(view());
    ui.press(item("output-tags", "重新读取"), view());
    settle();
    const auto shown = texts();
    EXPECT_TRUE(has(shown, "无法读取输出文件：无法读取 DICOM 文件，请确认文件仍存在且可访问，"
                           "并使用受支持的 DICOM 格式"));
    EXPECT_TRUE(has(shown, "文件暂时无法预览"));
    // Puts a readable file back at the same path. The source file will do, since only the success
    // of the reload is checked, not the values.
    dir.write("out/sub/b.dcm", testing::readFile(dir / "src/sub/b.dcm"));
    ui.press(item("output-tags", "重新读取"), view());
    settle();
    EXPECT_TRUE(w->outputTags.preview);
    EXPECT_EQ(w->outputTags.err, "");

    // The output folder replaced by a plain file.
    w->openOutputPath = [](const std::string&) { return std::optional<std::string>(); };
    // The file manager set above reports no error, so the message expected below can come only
    // from the check of the folder itself.
    fs::remove_all(dir / "out");
    dir.write("out", {0});
    openResultDirectory(*w);
    EXPECT_EQ(w->err, "无法打开输出目录：保存位置已不是目录");
}

} // namespace
} // namespace tagwright
