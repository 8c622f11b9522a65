// Every page of the real View in a window of the smallest size the application allows, over real
// files: each fits its columns without a horizontal scroll bar, and a list whose rows are
// replaced starts at its top. The pictures are left in the build folder for a look.
#include "chrome.hpp"
#include "core/import_sources.hpp"
#include "headless_frame.hpp"
#include "inspector_fakes.hpp"
#include "output_preview_ui.hpp"
#include "rules_page.hpp"
#include "shell.hpp"
#include "support/as_nobody.hpp"
#include "support/temp_dir.hpp"
#include "window_picture.hpp"
#include "window_steps.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <set>
#include <thread>

namespace tagwright {
namespace {

namespace fs = std::filesystem;

// The windows of the toolkit (pages, tables, lists) drawn in the last frame that show a
// horizontal scroll bar.
std::vector<std::string> sidewaysScrolling() {
    std::vector<std::string> found;
    for (ImGuiWindow* window : GImGui->Windows)
        if (window->WasActive && !window->Hidden && window->ScrollbarX)
            found.emplace_back(window->Name);
    return found;
}

// Where a list stands in the window: its view's rectangle and how far it is scrolled.
struct ListView {
    ImRect view;
    float scrollY = -1;
};

ListView listView(const char* name) {
    ImGuiWindow* window = testing::HeadlessFrame::window(name);
    if (!window || !window->WasActive)
        return {};
    return {window->InnerRect, window->Scroll.y};
}

TEST(PagesWindow, EveryPageFitsItsColumnsAtTheMinimumSizeAndReplacedRowsStartAtTheTop) {
    testing::TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "out");
    // Enough files that the tables scroll and show their vertical scroll bar.
    for (int i = 0; i < 30; ++i)
        fs::copy_file(testing::pydicomFiles() / "CT_small.dcm",
                      dir / ("src/ct-" + std::to_string(i) + ".dcm"));

    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr, nullptr, &shell.dialogs()});

    constexpr int kWidth = 1100, kHeight = 760;
    constexpr const char* kFileTable = "DICOM 文件列表";
    constexpr const char* kChangeTable = "原值与修改值对照";
    struct Shot {
        std::string name;
        std::vector<std::string> sideways;
        ListView files, changes;
        bool inspectsFirstFile = false;
    };
    std::vector<Shot> shots;
    std::vector<testing::Picture> pictures;
    std::string error;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "pages";
        options.width = kWidth;
        options.height = kHeight;
        options.minWidth = kWidth;
        options.minHeight = kHeight;
        options.content = [&] { View(*w); };
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        shell.tasks().start([&, win] {
            // Runs `step` on the UI thread, waits until `done` holds, then takes the settled
            // page's picture and what its lists show.
            auto shoot = [&](const char* name, const std::function<void()>& step,
                             const std::function<bool()>& done) {
                if (!testing::stepUntil(shell, step, done) && error.empty())
                    error = std::string("did not finish: ") + name;
                // The capture waits for the window to settle (entrances ended); what the lists
                // show is read after it, from that settled frame.
                if (auto failed = testing::capturePicture(win, name, pictures); !failed.empty())
                    error = failed;
                Shot shot{name, {}, {}, {}, false};
                shell.runAndWait([&] {
                    shot.sideways = sidewaysScrolling();
                    shot.files = listView(kFileTable);
                    shot.changes = listView(kChangeTable);
                    shot.inspectsFirstFile =
                        w->scan && !w->scan->Files.empty() && w->fileIndex == 0 &&
                        w->sourceTags.key == sourceTagKey(w->scan, w->scan->Files.front());
                });
                shots.push_back(shot);
            };
            auto idle = [&] { return w->busy.empty(); };
            auto inspected = [&] { return w->sourceTags.preview && w->sourceImage.bitmap; };
            // As the user's wheel does, far down.
            auto scrollDown = [&](const char* list) {
                return [list] {
                    if (ImGuiWindow* window = testing::HeadlessFrame::window(list))
                        ImGui::SetScrollY(window, 100000);
                };
            };

            shoot(
                "min_welcome.png", [] {}, [] { return true; });
            shoot(
                "min_files.png", [&] { importPaths(*w, {(dir / "src").string()}); }, inspected);
            shoot("min_files_scrolled.png", scrollDown(kFileTable), [] { return true; });
            shoot(
                "min_files_imported_again.png", [&] { importPaths(*w, {(dir / "src").string()}); },
                inspected);
            shoot(
                "min_rules.png",
                [&] {
                    w->output = (dir / "out").string();
                    openRule(*w, -1);
                    if (const workspaceTag* id = tagByID(*w, "00100020"))
                        w->draft.tag = tagChoice(*id);
                    w->draft.value = "ANON-7";
                    saveRule(*w);
                    selectPage(*w, Page::Rules);
                },
                idle);
            shoot(
                "min_preview.png", [&] { runPreview(*w); }, idle);
            shoot("min_preview_scrolled.png", scrollDown(kChangeTable), [] { return true; });
            shoot(
                "min_preview_searched.png", [&] { w->query = "ct-1"; }, [] { return true; });
            shoot(
                "min_result.png", [&] { runExecute(*w); }, idle);
            shoot(
                "min_output_tags.png", [&] { showOutputTags(*w); },
                [&] { return w->outputTags.preview && w->outputTags.image.bitmap; });
            shoot(
                "min_viewer.png", [&] { openAssociatedFile(*w, (dir / "src/ct-0.dcm").string()); },
                [&] { return w->singleViewer && inspected(); });
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    ASSERT_EQ(error, "") << w->err;
    ASSERT_EQ(pictures.size(), shots.size());
    auto shot = [&](const char* name) {
        for (std::size_t i = 0; i < shots.size(); ++i)
            if (shots[i].name == name)
                return i;
        ADD_FAILURE() << "no picture " << name;
        return std::size_t{0};
    };
    for (const Shot& s : shots) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.sideways, std::vector<std::string>{});
    }

    // The files table beside the inspector: its status column whole ("可处理" in the success
    // colour, as wide as it is drawn, inside the table's view), below its header.
    {
        const std::size_t at = shot("min_files.png");
        const testing::Picture& picture = pictures[at];
        const ImRect view = shots[at].files.view;
        ASSERT_GT(view.GetWidth(), 300);
        float left = view.Max.x, right = view.Min.x;
        for (float y = view.Min.y + 30; y < view.Max.y; ++y)
            for (float x = view.Max.x - 90; x < view.Max.x; ++x) {
                const std::string p = picture.pixel(x, y);
                const int r = std::stoi(p.substr(1, 2), nullptr, 16);
                const int g = std::stoi(p.substr(3, 2), nullptr, 16);
                const int b = std::stoi(p.substr(5, 2), nullptr, 16);
                if (g > r + 40 && g > b) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        EXPECT_GT(right - left, 24) << "the status label";
        EXPECT_LT(right, view.Max.x - 4) << "ends inside the table";
    }

    // A new scan: the table at its top, its first row selected and in view, the inspector on it.
    {
        const std::size_t scrolled = shot("min_files_scrolled.png");
        EXPECT_GT(shots[scrolled].files.scrollY, 300);
        const std::size_t at = shot("min_files_imported_again.png");
        EXPECT_EQ(shots[at].files.scrollY, 0);
        EXPECT_TRUE(shots[at].inspectsFirstFile);
        const ImRect view = shots[at].files.view;
        const testing::Picture& picture = pictures[at];
        int selected = 0; // the first row's pale blue, under the header
        for (float y = view.Min.y; y < view.Min.y + 110; ++y)
            selected += picture.pixel(view.Min.x + 200, y) == "#edf3fe";
        EXPECT_GT(selected, 20);
    }

    // A new search of the changes: the table at its top.
    EXPECT_GT(shots[shot("min_preview_scrolled.png")].changes.scrollY, 300);
    EXPECT_EQ(shots[shot("min_preview_searched.png")].changes.scrollY, 0);
}

// The files page of the real View over pydicom's character-set files: the plain ASCII values of
// files whose character set is never decoded (Russian, Arabic, ISO 2022 Japanese) are found by a
// search and drawn as text (the table's series line, the rule editor's sample).
TEST(PagesWindow, TheFilesPageFindsPlainTextsOfEveryCharacterSet) {
    testing::TempDir dir;
    fs::create_directories(dir / "src");
    const fs::path charsets = testing::pydicomFiles().parent_path() / "charset_files";
    const std::vector<std::string> names = {"chrArab", "chrFren", "chrH31",        "chrJapMulti",
                                            "chrRuss", "chrX1",   "chrKoreanMulti"};
    for (const std::string& name : names)
        fs::copy_file(charsets / (name + ".dcm"), dir / "src" / (name + ".dcm"));

    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr, nullptr, &shell.dialogs()});
    // Drawn on the UI thread and read there only.
    std::set<std::string> drawn;
    observeDrawnText([&](std::string_view text) { drawn.emplace(text); });
    struct Shot {
        std::string name;
        std::set<std::string> drawn;
    };
    std::vector<Shot> shots;
    std::vector<testing::Picture> pictures;
    std::string error;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "charsets";
        options.width = 1440;
        options.height = 920;
        options.content = [&] { View(*w); };
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        shell.tasks().start([&, win] {
            auto shoot = [&](const char* name, const std::function<void()>& step,
                             const std::function<bool()>& done) {
                if (!testing::stepUntil(shell, step, done) && error.empty())
                    error = std::string("did not finish: ") + name;
                shell.runAndWait([&] { drawn.clear(); });
                if (auto failed = testing::capturePicture(win, name, pictures); !failed.empty())
                    error = failed;
                shell.runAndWait([&] { shots.push_back({name, drawn}); });
            };
            shoot(
                "charsets_files.png", [&] { importPaths(*w, {(dir / "src").string()}); },
                [&] { return w->sourceTags.preview && w->sourceImage.bitmap; });
            shoot(
                "charsets_searched.png", [&] { w->query = "SCSRUSS"; }, [] { return true; });
            shoot(
                "charsets_rule_sample.png",
                [&] {
                    w->query.clear();
                    openRule(*w, -1);
                    if (const workspaceTag* id = tagByID(*w, "00100020"))
                        w->draft.tag = tagChoice(*id);
                },
                [] { return true; });
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    observeDrawnText(nullptr);
    ASSERT_EQ(error, "") << w->err;
    ASSERT_EQ(shots.size(), 3u);

    auto shows = [](const Shot& shot, const std::string& text) {
        return shot.drawn.count(text) > 0;
    };
    EXPECT_TRUE(shows(shots[0], "Chest PA PA")) << "the ISO 2022 files' series line";
    for (const std::string& name : names) {
        EXPECT_TRUE(shows(shots[0], name + ".dcm")) << name;
        EXPECT_EQ(shows(shots[1], name + ".dcm"), name == "chrRuss") << name;
    }
    // The sample is the first file's patient ID, under Arabic (ISO_IR 127).
    EXPECT_TRUE(shows(shots[2], "LO   原值示例：SCSARAB"));
}

// A folder of three readable files beside a file and a subfolder that its user may not read,
// imported into the real View by a user without root's right to read everything (the process's
// effective ids are switched to nobody's while the import runs): the files page counts the three
// files read, and the strip above it says what was left out.
TEST(PagesWindow, TheStripSaysWhatTheScanCouldNotRead) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user for the permission checks";
    testing::TempDir dir;
    for (const char* name : {"src/ct-1.dcm", "src/ct-2.dcm", "src/sub/ct-3.dcm",
                             "src/locked/ct-4.dcm", "src/secret.dcm"}) {
        fs::create_directories((dir / name).parent_path());
        fs::copy_file(testing::pydicomFiles() / "CT_small.dcm", dir / name);
    }
    fs::permissions(dir / "src/locked", fs::perms::none);
    fs::permissions(dir / "src/secret.dcm", fs::perms::none);

    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({&shell.queue(), &shell.tasks(), nullptr, nullptr, &shell.dialogs()});
    // Drawn on the UI thread and read there only.
    std::set<std::string> drawn;
    observeDrawnText([&](std::string_view text) { drawn.emplace(text); });
    std::set<std::string> shown;
    std::vector<testing::Picture> pictures;
    std::string error;
    bool asNobody = false;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "unreadable";
        options.width = 1440;
        options.height = 920;
        options.content = [&] { View(*w); };
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        SetWindow(*w, win);
        shell.tasks().start([&, win] {
            {
                testing::AsNobody nobody;
                asNobody = testing::AsNobody::inEffect();
                if (!testing::stepUntil(
                        shell, [&] { importPaths(*w, {(dir / "src").string()}); },
                        [&] { return w->busy.empty() && w->scan.has_value(); }))
                    error = "the import did not finish";
            }
            shell.runAndWait([&] { drawn.clear(); });
            if (auto failed = testing::capturePicture(win, "unreadable_strip.png", pictures);
                !failed.empty())
                error = failed;
            shell.runAndWait([&] { shown = drawn; });
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    observeDrawnText(nullptr);
    ASSERT_EQ(error, "") << w->err;
    ASSERT_TRUE(asNobody) << "the import did not run as nobody";
    ASSERT_TRUE(w->scan);
    EXPECT_EQ(w->scan->Total, 3);
    EXPECT_EQ(w->err, "部分目录无法读取。部分文件无法读取。");
    EXPECT_TRUE(shown.count("部分目录无法读取。部分文件无法读取。")) << "the strip's text";
    EXPECT_TRUE(shown.count("3 个文件 · 1 项检查 · 1 个序列"));
    EXPECT_TRUE(shown.count("3 个可处理"));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].pixel(1420, 54 + 39 + 5), "#fff4f3") << "the error strip under the tabs";
}

} // namespace
} // namespace tagwright
