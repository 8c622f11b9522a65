// The files page drawn in headless frames: its search, the selection that follows its file, the
// file inspector it opens, and the table's columns and scroll position.
#include "core/demo.hpp"
#include "core/import_sources.hpp"
#include "core/workspace_records.hpp"
#include "dicomcore/engine.hpp"
#include "files_page.hpp"
#include "keyboard_order.hpp"
#include "page_support.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <string>
#include <vector>

namespace tagwright {
namespace {

using testing::HeadlessFrame;

workspaceFile file(const std::string& id, const std::string& name, const std::string& modality,
                   const std::string& series, const std::string& patient) {
    workspaceFile f;
    f.ID = id;
    f.FileName = name;
    f.Path = "/data/study/" + name;
    f.Size = 526336;
    f.Valid = true;
    f.Status = "valid";
    f.Modality = modality;
    f.SeriesDescription = series;
    f.PatientID = patient;
    f.PatientName = "DOE^" + patient;
    return f;
}

workspaceScan fourFiles(const std::string& prefix = "f") {
    workspaceScan scan;
    scan.ScanID = prefix + "-scan";
    scan.Sources = {"/data/study"};
    scan.Files = {file(prefix + "0", "a.dcm", "CT", "Chest axial", "P-1"),
                  file(prefix + "1", "b.dcm", "MR", "Brain", "P-2"),
                  file(prefix + "2", "c.dcm", "CT", "Chest axial", "P-3"),
                  file(prefix + "3", "d.dcm", "CT", "Abdomen", "P-4")};
    scan.Files[1].Status = "warning";
    scan.Files[2].Valid = false;
    scan.Files[2].Status = "invalid";
    scan.Files[2].Error = "文件在偏移 128 处意外结束";
    scan.Total = 4;
    scan.Valid = 3;
    scan.Unreadable = 1;
    scan.Studies = 1;
    scan.Series = 3;
    return scan;
}

class FilesPage : public ::testing::Test {
protected:
    FilesPage() : w(NewWorkspace({})) {
        ImGui::GetIO().DisplaySize = ImVec2(1192, 760);
        observeDrawnText([this](std::string_view text) { m_shown.emplace_back(text); });
        w->scan = fourFiles();
        w->fileIndex = 0;
    }
    ~FilesPage() override { observeDrawnText(nullptr); }

    std::function<void()> page() {
        return [this] {
            installTheme(workspaceTheme());
            filesPage(*w);
        };
    }
    std::vector<std::string> frame() {
        m_shown.clear();
        ui.frame(page());
        return m_shown;
    }
    static long count(const std::vector<std::string>& shown, std::string_view text) {
        return std::count(shown.begin(), shown.end(), text);
    }
    // The file whose tags the inspector shows, by its position in the scan; none when closed.
    std::optional<std::size_t> inspected() const {
        if (w->fileIndex < 0)
            return std::nullopt;
        for (std::size_t i = 0; i < w->scan->Files.size(); ++i)
            if (w->sourceTags.key == sourceTagKey(w->scan, w->scan->Files[i]))
                return i;
        return std::nullopt;
    }
    static ImGuiID tableId() {
        return HeadlessFrame::itemId(HeadlessFrame::window("test"), {"DICOM 文件列表"});
    }
    // The row of the scan's file at `position`, wherever the search put it.
    static ImGuiID rowId(int position) {
        return ImHashStr("##file", 0, ImHashData(&position, sizeof position, tableId()));
    }
    void press(ImGuiID id) { ui.press(id, page()); }
    void pressInInspector(std::string_view name) {
        press(HeadlessFrame::itemId(HeadlessFrame::window("file-inspector"), {name}));
    }

    HeadlessFrame ui;
    std::unique_ptr<Workspace> w;

private:
    std::vector<std::string> m_shown;
};

TEST(FilesSearch, FindsFilesByTheirFiveFieldsAndAcrossTwoOfThem) {
    const workspaceScan scan = fourFiles();
    // "ct chest" is the modality, a blank and the start of the series description.
    const struct {
        const char* query;
        std::vector<std::size_t> rows;
    } cases[] = {
        {"", {0, 1, 2, 3}}, {"  ct  ", {0, 2, 3}}, {"ct chest", {0, 2}},
        {"ctchest", {}},    {"p-2", {1}},          {"doe^p-4", {3}},
        {"B.DCM", {1}},     {"brain", {1}},        {"zzz", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchingFiles(scan, c.query), c.rows) << c.query;
}

// The scan of pydicom's character-set files as the engine answers it and the workspace decodes
// it. Their plain ASCII values read as themselves whatever the file's character set, so a search
// finds them; the values searched here are the files' own, as pydicom reads them.
TEST_F(FilesPage, ASearchFindsTheASCIIValuesOfFilesInEveryCharacterSet) {
    const std::string names[] = {"chrArab",        "chrFren", "chrGreek", "chrH31",
                                 "chrH32",         "chrHbrw", "chrI2",    "chrJapMulti",
                                 "chrKoreanMulti", "chrRuss", "chrX1",    "chrX2"};
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "src");
    for (const std::string& name : names)
        std::filesystem::copy_file(std::string(TAGWRIGHT_PYDICOM_DATA) + "/charset_files/" + name +
                                       ".dcm",
                                   dir / "src" / (name + ".dcm"));
    auto engine = dicomcore::New();
    const auto answer = engine->Scan({(dir / "src").string()}, true);
    ASSERT_TRUE(answer) << answer.error().message;
    workspaceScan scan;
    ASSERT_TRUE(decodeModel(*answer, scan));
    ASSERT_EQ(scan.Valid, 12);
    w->scan = scan;
    w->fileIndex = -1;

    const struct {
        const char* query;
        std::vector<std::string> found;
    } cases[] = {
        {"SCSRUSS", {"chrRuss.dcm"}}, // Russian (ISO_IR 144): its patient ID
        {"scs", {"chrArab.dcm", "chrFren.dcm", "chrGreek.dcm", "chrHbrw.dcm", "chrRuss.dcm"}},
        {"chest pa", {"chrJapMulti.dcm", "chrKoreanMulti.dcm"}}, // their series, ISO 2022
        {"2008-", {"chrJapMulti.dcm", "chrKoreanMulti.dcm"}},
        {"example", {"chrH31.dcm", "chrH32.dcm", "chrI2.dcm", "chrX1.dcm", "chrX2.dcm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        w->query = c.query;
        const auto shown = frame();
        std::vector<std::string> listed;
        for (const std::string& name : names)
            if (count(shown, name + ".dcm") > 0)
                listed.push_back(name + ".dcm");
        EXPECT_EQ(listed, c.found);
    }
    // The table's series line of a file in ISO 2022 shows its series, not a summary of bytes.
    w->query = "chrJapMulti";
    EXPECT_EQ(count(frame(), "Chest PA PA"), 1);
}

bool same(const ImVec4& a, const ImVec4& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

TEST_F(FilesPage, TheStatusIsTheFirstRuleThatHolds) {
    installTheme(workspaceTheme());
    const Theme& theme = installedTheme();
    workspaceFile f;
    f.Valid = false;
    f.Status = "warning";
    EXPECT_EQ(fileStatusLabel(f).text, "无效");
    EXPECT_TRUE(same(fileStatusLabel(f).colour, theme.danger));
    f.Valid = true;
    EXPECT_EQ(fileStatusLabel(f).text, "需留意");
    EXPECT_TRUE(same(fileStatusLabel(f).colour, theme.warning));
    for (const char* status : {"valid", "", "invalid"}) {
        f.Status = status;
        EXPECT_EQ(fileStatusLabel(f).text, "可处理") << status;
        EXPECT_TRUE(same(fileStatusLabel(f).colour, successColor));
    }
}

TEST(FilesInspector, TheFirstFrameGrowsWithTheWindowBetween60And148) {
    const std::pair<float, float> cases[] = {{500, 60},  {772, 60},  {832, 60},
                                             {880, 108}, {920, 148}, {1000, 148}};
    for (auto [window, image] : cases)
        EXPECT_EQ(inspectorImageHeight(window), image) << window;
}

TEST_F(FilesPage, ShowsTheScanSummaryAndEveryFileWithItsStatus) {
    const auto shown = frame();
    EXPECT_EQ(count(shown, "文件工作区"), 1);
    EXPECT_EQ(count(shown, "4 个文件 · 1 项检查 · 3 个序列"), 1);
    EXPECT_EQ(count(shown, "3 个可处理"), 1);
    EXPECT_EQ(count(shown, "  ·  1 个无法读取"), 1);
    EXPECT_EQ(count(shown, "可处理"), 2);
    EXPECT_EQ(count(shown, "需留意"), 1);
    EXPECT_EQ(count(shown, "无效"), 1);
    EXPECT_EQ(count(shown, "514 KB"), 4);
    EXPECT_EQ(count(shown, "首帧 · 仅供快速查看，非诊断用途"), 1);
    EXPECT_EQ(count(shown, "合成样本"), 0);

    for (auto& f : w->scan->Files)
        f.Valid = false;
    w->scan->Valid = 0;
    w->scan->Unreadable = 4;
    const auto unreadable = frame();
    EXPECT_EQ(count(unreadable, "0 个可处理"), 1);
    EXPECT_EQ(count(unreadable, "  ·  4 个无法读取"), 1);
    EXPECT_EQ(count(unreadable, "无效"), 4);
}

// Values arrive whole, some of megabytes: a series line of a million characters is cut to the
// table as one of five hundred is, not measured whole in every frame.
TEST_F(FilesPage, AHugeSeriesLineIsCutAsALongOneIs) {
    auto seriesLine = [&](std::size_t length) {
        w->scan->Files[1].SeriesDescription = std::string(length, 'S') + "end";
        frame(); // the table settles its columns
        std::vector<std::string> lines;
        for (const std::string& text : frame())
            if (text.rfind("SSS", 0) == 0)
                lines.push_back(text);
        return lines;
    };
    const auto huge = seriesLine(1000000);
    ASSERT_EQ(huge.size(), 1u);
    EXPECT_EQ(huge, seriesLine(500));
    EXPECT_LT(huge[0].size(), 200u);
    EXPECT_EQ(huge[0].substr(huge[0].size() - 3), "…");
}

TEST_F(FilesPage, TheInspectorShowsTheSelectedFileAndItsScanError) {
    frame();
    EXPECT_EQ(inspected(), 0u);
    press(rowId(2));
    EXPECT_EQ(w->fileIndex, 2);
    const auto shown = frame();
    EXPECT_EQ(inspected(), 2u);
    EXPECT_EQ(count(shown, "c.dcm"), 2) << "in its row and the inspector's header";
    EXPECT_EQ(count(shown, "文件在偏移 128 处意外结束"), 1);

    pressInInspector("关闭 Tag 预览");
    EXPECT_EQ(w->fileIndex, -1);
    EXPECT_EQ(count(frame(), "DICOM TAG"), 0);
}

TEST_F(FilesPage, TheReloadReadsTheFileAgain) {
    frame();
    const auto request = w->sourceTags.request;
    pressInInspector("重新读取源文件 Tag");
    EXPECT_GT(w->sourceTags.request, request);
    EXPECT_EQ(inspected(), 0u);
}

TEST_F(FilesPage, SettingUpRulesSelectsTheRulesPageAndClearsTheSearch) {
    w->query = "ct";
    w->tagQuery = "Patient";
    frame();
    press(HeadlessFrame::itemId(HeadlessFrame::window("test"), {"设置编辑规则"}));
    EXPECT_EQ(w->page, Page::Rules);
    EXPECT_EQ(w->query, "");
    EXPECT_EQ(w->tagQuery, "Patient");
}

TEST_F(FilesPage, WhileTheEditorIsOpenTheTableAndTheInspectorsButtonsAreInert) {
    frame();
    w->singleEdit.mode = SingleFileMode::Edit;
    const auto request = w->sourceTags.request;
    frame();
    press(rowId(3));
    pressInInspector("关闭 Tag 预览");
    pressInInspector("重新读取源文件 Tag");
    press(HeadlessFrame::itemId(HeadlessFrame::window("test"), {"设置编辑规则"}));
    EXPECT_EQ(w->fileIndex, 0);
    EXPECT_EQ(w->sourceTags.request, request);
    EXPECT_EQ(w->page, Page::Files);
}

TEST_F(FilesPage, TheDemonstrationShowsSamplesWithoutAnImage) {
    LoadDemo(*w);
    const auto request = w->sourceTags.request;
    const auto shown = frame();
    EXPECT_EQ(count(shown, "合成样本"), 1);
    EXPECT_EQ(count(shown, "CT_0001.dcm"), 2);
    EXPECT_EQ(count(shown, "首帧 · 仅供快速查看，非诊断用途"), 0);
    EXPECT_EQ(w->sourceTags.request, request) << "nothing is read";
}

// The selection follows its file through searches, by the list state's key, after the page's
// own check of the index.
TEST_F(FilesPage, TheSelectionFollowsItsFileThroughASearch) {
    struct Case {
        const char* name;
        std::int64_t selected;
        const char* query;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"the file moves up: the selection moves with it", 2, "ct", 1},
        {"as many rows as the old index: cleared, though the file is listed", 3, "ct", -1},
        {"the file is left out: cleared", 1, "ct", -1},
        {"nothing matches: cleared", 0, "zzz", -1},
        {"the file stays where it was", 0, "ct", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w->query.clear();
        w->fileIndex = c.selected;
        frame();
        w->query = c.query;
        frame();
        EXPECT_EQ(w->fileIndex, c.expected);
        if (c.expected >= 0) {
            EXPECT_EQ(inspected(), static_cast<std::size_t>(c.selected));
        }
        // Back in its place, or still closed: clearing the search reopens nothing.
        w->query.clear();
        frame();
        EXPECT_EQ(w->fileIndex, c.expected < 0 ? -1 : c.selected);
    }
}

TEST_F(FilesPage, AnIndexSetAnewIsTakenAsItIs) {
    w->fileIndex = 2;
    frame();
    // A new scan selects its first file; the old file is in no list of it.
    w->scan = fourFiles("g");
    w->fileIndex = 0;
    frame();
    EXPECT_EQ(w->fileIndex, 0);
    EXPECT_EQ(inspected(), 0u);

    w->fileIndex = 2;
    frame();
    w->query = "ct";
    w->fileList = {}; // a rescan empties the list state
    w->fileIndex = 1;
    frame();
    EXPECT_EQ(w->fileIndex, 1);
    EXPECT_EQ(inspected(), 2u);
}

TEST_F(FilesPage, TheNameColumnKeepsItsWidthAndANarrowTableScrollsSideways) {
    for (float display : {1440.0f, 600.0f}) {
        SCOPED_TRACE(display);
        ImGui::GetIO().DisplaySize = ImVec2(display, 760);
        frame();
        frame();
        ImGuiTable* table = ImGui::TableFindByID(tableId());
        ASSERT_NE(table, nullptr);
        EXPECT_GE(table->Columns[0].WidthGiven + table->CellSpacingX1 + table->CellSpacingX2, 175);
        ImGuiWindow* inner = HeadlessFrame::window("DICOM 文件列表");
        ASSERT_NE(inner, nullptr);
        if (display < 1000) {
            EXPECT_GT(inner->ScrollMax.x, 0);
        } else {
            EXPECT_EQ(inner->ScrollMax.x, 0) << "wide enough: no sideways scrolling";
        }
    }
}

// The four files and 296 more, named by their position, enough for the table to scroll.
workspaceScan manyFiles(const std::string& prefix = "f") {
    workspaceScan scan = fourFiles(prefix);
    for (int i = 4; i < 300; ++i)
        scan.Files.push_back(file(prefix + std::to_string(i),
                                  prefix + "-" + std::to_string(i) + ".dcm", "CT", "", ""));
    scan.Total = 300;
    return scan;
}

// At the smallest window the page is 800 wide (the sidebar, 248, and the page's margins, 2 x 26,
// beside it): the table beside the inspector holds its four columns, the status whole, with no
// sideways scrolling, also with its vertical scroll bar.
TEST_F(FilesPage, AtTheSmallestWindowTheColumnsFitBesideTheInspector) {
    w->scan = manyFiles();
    installTheme(workspaceTheme());
    ImGui::GetIO().DisplaySize = ImVec2(800 + 2 * ImGui::GetStyle().WindowPadding.x, 760);
    const auto shown = frame();
    frame();
    ImGuiWindow* inner = HeadlessFrame::window("DICOM 文件列表");
    ImGuiTable* table = ImGui::TableFindByID(tableId());
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(inner->ScrollbarY);
    EXPECT_FALSE(inner->ScrollbarX);
    EXPECT_EQ(inner->ScrollMax.x, 0);
    EXPECT_LE(table->Columns[3].MaxX - table->CellSpacingX2, inner->InnerRect.Max.x)
        << "the status column in view";
    EXPECT_GE(table->Columns[3].WidthGiven, measureText({12}, "可处理").x);
    EXPECT_GE(table->Columns[0].WidthGiven + table->CellSpacingX1 + table->CellSpacingX2, 175);
    EXPECT_EQ(count(shown, "a.dcm"), 2) << "in its row and the inspector";
}

TEST_F(FilesPage, ANewImportStartsTheTableAtItsTopWithItsFirstFileShown) {
    w->scan = manyFiles();
    frame();
    ImGuiWindow* inner = HeadlessFrame::window("DICOM 文件列表");
    ASSERT_NE(inner, nullptr);
    ImGui::SetScrollY(inner, 4000); // the user scrolls far down
    frame();
    frame();
    ASSERT_EQ(w->fileList.scrollY, 4000);

    w->inspectSources = [](std::vector<std::string>, auto answer) {
        answer(manyFiles("g"), {}, std::nullopt);
    };
    importPaths(*w, {"/data/other"});
    ASSERT_EQ(w->scan->ScanID, "g-scan");
    const auto shown = frame();
    frame();
    EXPECT_EQ(inner->Scroll.y, 0);
    EXPECT_EQ(w->fileList.scrollY, 0);
    EXPECT_EQ(w->fileIndex, 0);
    EXPECT_EQ(inspected(), 0u);
    EXPECT_EQ(count(shown, "a.dcm"), 2) << "the first file in its row and the inspector";
}

// A search finds other rows: the table starts at its top, or, when the selection lies below
// its view, where the selected row is the last in view.
TEST_F(FilesPage, ASearchStartsTheTableAtItsTopWithTheSelectionInView) {
    w->scan = manyFiles();
    w->fileIndex = 5;
    frame();
    ImGuiWindow* inner = HeadlessFrame::window("DICOM 文件列表");
    ASSERT_NE(inner, nullptr);
    ImGui::SetScrollY(inner, 4000);
    frame();
    frame();
    w->query = "dcm"; // every file: the rows stay in their places
    auto shown = frame();
    frame();
    EXPECT_EQ(inner->Scroll.y, 0);
    EXPECT_EQ(count(shown, "f-5.dcm"), 2) << "the selected file in its row and the inspector";

    w->fileIndex = 250;
    frame();
    EXPECT_EQ(count(frame(), "f-250.dcm"), 1) << "only in the inspector";
    for (const char* query : {"", " DCM "}) {
        SCOPED_TRACE(query);
        ImGui::SetScrollY(inner, 0);
        frame();
        w->query = query;
        shown = frame();
        frame();
        EXPECT_EQ(w->fileIndex, 250);
        EXPECT_GT(inner->Scroll.y, 0);
        EXPECT_EQ(count(shown, "f-250.dcm"), 2) << "the selected file in its row and the inspector";
        EXPECT_EQ(count(shown, "f-251.dcm"), 0) << "the selected row is the last in view";
    }
}

TEST_F(FilesPage, TheTableScrollsWithItsListState) {
    w->scan = manyFiles();
    frame();
    w->fileList.scrollY = 2000;
    frame();
    ImGuiWindow* inner = HeadlessFrame::window("DICOM 文件列表");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->Scroll.y, 2000);

    ImGui::SetScrollY(inner, 900); // the user scrolls
    frame();
    frame();
    EXPECT_EQ(w->fileList.scrollY, 900);

    w->fileList = {}; // a rescan empties the list state: back to the top
    frame();
    frame();
    EXPECT_EQ(inner->Scroll.y, 0);
    EXPECT_EQ(w->fileList.scrollY, 0);
}

// Up and Down move the table's selection while no field holds the keyboard; the table scrolls
// just enough to show the selected row below its header, and the inspector follows.
TEST_F(FilesPage, UpAndDownMoveTheSelectionAndScrollItIntoView) {
    w->scan = manyFiles();
    w->fileIndex = 0;
    frame();
    const auto tap = [&](int key) {
        ui.tap(key, page());
        return frame();
    };
    auto name = [](std::int64_t i) {
        return i < 4 ? std::string(1, static_cast<char>('a' + i)) + ".dcm"
                     : "f-" + std::to_string(i) + ".dcm";
    };
    ImGuiWindow* inner = HeadlessFrame::window("DICOM 文件列表");
    ASSERT_NE(inner, nullptr);
    tap(HeadlessFrame::kUp);
    EXPECT_EQ(w->fileIndex, 0) << "nothing above the first row";
    std::vector<std::string> shown;
    for (std::int64_t i = 1; i <= 40; ++i) {
        shown = tap(HeadlessFrame::kDown);
        ASSERT_EQ(w->fileIndex, i);
        EXPECT_EQ(count(shown, name(i)), 2) << "in its row and in the inspector: " << i;
    }
    EXPECT_GT(inner->Scroll.y, 0);
    EXPECT_EQ(count(shown, name(41)), 0) << "the selected row is the last in view";
    EXPECT_EQ(inspected(), 40u);
    const float bottom = inner->Scroll.y;
    shown = tap(HeadlessFrame::kUp);
    EXPECT_EQ(inner->Scroll.y, bottom) << "a row still in view scrolls nothing";
    for (std::int64_t i = 38; i >= 20; --i)
        shown = tap(HeadlessFrame::kUp);
    EXPECT_EQ(w->fileIndex, 20);
    EXPECT_EQ(count(shown, name(20)), 2);
    EXPECT_EQ(count(shown, name(19)), 0) << "the selected row is the first below the header";

    // The search field holds the keys: they move its caret, not the selection.
    GImGui->NavInputSource = ImGuiInputSource_Keyboard; // as by Tab: the field takes the keys
    ui.press(HeadlessFrame::itemId(HeadlessFrame::window("test"), {"search-input", "##搜索文件"}),
             page());
    ASSERT_NE(GImGui->ActiveId, 0u);
    tap(HeadlessFrame::kDown);
    EXPECT_EQ(w->fileIndex, 20);
}

} // namespace
} // namespace tagwright
