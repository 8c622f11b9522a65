// The real window under a virtual X server: the program as a user starts it, and the shared
// components drawn by the real renderer.
#include "change_pages.hpp"
#include "controls.hpp"
#include "demo.hpp"
#include "image_file.hpp"
#include "inspector_fakes.hpp"
#include "release_notes_ui.hpp"
#include "rules_page.hpp"
#include "shell.hpp"
#include "support/temp_dir.hpp"
#include "window_picture.hpp"
#include "workspace.hpp"

#include <array>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <optional>
#include <regex>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tagwright {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

struct Ended {
    int status = -1; // exit status; -1 when it did not end in time or died by a signal
    std::string err;
};

class Program {
public:
    Program(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& errFile)
        : m_errFile(errFile) {
        std::vector<std::string> all{TAGWRIGHT_EXECUTABLE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envCopy = env;
        for (auto& e : envCopy)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (m_pid > 0) { // never left running: end the one process this test started
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    Ended wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
        Ended ended;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_pid > 0) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                if (WIFEXITED(status))
                    ended.status = WEXITSTATUS(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto bytes = testing::readFile(m_errFile);
        ended.err.assign(bytes.begin(), bytes.end());
        return ended;
    }

private:
    pid_t m_pid = -1;
    fs::path m_errFile;
};

class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir / "home");
    }

    // The environment of a user session of our own: its own runtime folder (so a running
    // instance elsewhere never takes these launches) and home.
    std::vector<std::string> environment(bool display = true) const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            for (const char* drop :
                 {"XDG_RUNTIME_DIR=", "HOME=", "XDG_CONFIG_HOME=", "DISPLAY=", "WAYLAND_DISPLAY="})
                if (var.rfind(drop, 0) == 0)
                    goto skip;
            env.push_back(var);
        skip:;
        }
        env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        env.push_back("HOME=" + (dir / "home").string());
        if (display && std::getenv("DISPLAY"))
            env.push_back(std::string("DISPLAY=") + std::getenv("DISPLAY"));
        return env;
    }

    Ended run(const std::vector<std::string>& args, bool display = true) {
        Program p(args, environment(display), dir / ("stderr-" + std::to_string(++m_runs)));
        return p.wait();
    }

    TempDir dir;
    fs::path runtime = dir / "run";
    int m_runs = 0;
};

// The first window as the program draws it: the sidebar, the top bar and tabs, the bottom bar,
// the demonstration strip when asked for, and the page in full ink: the welcome page, or the
// files page of the demonstration.
void expectChromeScreenshot(const fs::path& png, bool demo) {
    ASSERT_TRUE(fs::exists(png));
    EXPECT_EQ(fs::status(png).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const auto image = platform::decodePng(testing::readFile(png));
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 1440);
    EXPECT_EQ(image->height, 920);
    auto pixel = [&](int x, int y) {
        const std::size_t i =
            (static_cast<std::size_t>(y) * 1440 + static_cast<std::size_t>(x)) * 4;
        char buf[8];
        std::snprintf(buf, sizeof buf, "#%02x%02x%02x", image->pixels[i], image->pixels[i + 1],
                      image->pixels[i + 2]);
        return std::string(buf);
    };
    EXPECT_EQ(pixel(8, 700), "#f3f5f9") << "the sidebar, 248 wide";
    EXPECT_EQ(pixel(247, 700), "#eceef2") << "its right border";
    EXPECT_EQ(pixel(248, 700), "#ffffff") << "the main column";
    EXPECT_EQ(pixel(1300, 54 + 39 - 1), "#eceef2") << "the line under the tabs";
    EXPECT_EQ(pixel(1000, 920 - 82 - 25), "#eceef2") << "the line over the bottom bar";
    EXPECT_EQ(pixel(1420, 54 + 39 + 5), demo ? "#f2f6fc" : "#ffffff")
        << "the demonstration strip under the tabs";
    EXPECT_GT(testing::Picture{*image}.inked(260, 140, 1430, 800), 1000) << "the page's body";
}

// Several launches each: the picture is taken when the page has entered, however the launch's
// first frames fall.
TEST_F(Launch, ScreenshotOfTheFirstWindowWithAndWithoutDemo) {
    for (bool demo : {false, true})
        for (int launch = 0; launch < 3; ++launch) {
            SCOPED_TRACE(std::string(demo ? "demo" : "plain") + " launch " +
                         std::to_string(launch + 1));
            const fs::path png = dir / (demo ? "demo.png" : "plain.png");
            fs::remove(png);
            std::vector<std::string> args{"--screenshot", png.string(), "--quit-after-capture"};
            if (demo)
                args.push_back("--demo");
            const auto ended = run(args);
            EXPECT_EQ(ended.status, 0) << ended.err;
            expectChromeScreenshot(png, demo);
        }
}

TEST_F(Launch, ScreenshotReplacesAnExistingFileAsPrivate) {
    const fs::path png = dir.write("shot.png", {'o', 'l', 'd'});
    fs::permissions(png, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    const auto ended = run({"-screenshot=" + png.string(), "-quit-after-capture"});
    EXPECT_EQ(ended.status, 0) << ended.err;
    expectChromeScreenshot(png, false);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".tagwright-", 0), std::string::npos)
            << "left behind: " << entry.path();
}

TEST_F(Launch, AFailedCaptureIsLoggedAndDoesNotEndAsSuccess) {
    const fs::path png = dir / "missing" / "shot.png";
    const auto ended = run({"--screenshot", png.string(), "--quit-after-capture"});
    EXPECT_EQ(ended.status, 1);
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Window capture failed: open )" +
                          png.string() + R"(: No such file or directory\n)");
    EXPECT_TRUE(std::regex_search(ended.err, line)) << ended.err;
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(Launch, OptionsOutsideTheTableEndBeforeAnyWindow) {
    const auto bad = run({"--bogus", "x.dcm"}, false);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("flag provided but not defined: -bogus\nUsage of ", 0), 0u) << bad.err;
    EXPECT_NE(bad.err.find("Save the initial native window as a PNG for visual testing"),
              std::string::npos);
    const auto help = run({"-help"}, false);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err.rfind("Usage of ", 0), 0u) << help.err;
}

TEST_F(Launch, AnEventLoopThatCannotStartIsLoggedWithStatus1) {
    const auto ended = run({}, false); // no display to open a window on
    EXPECT_EQ(ended.status, 1);
    EXPECT_TRUE(
        std::regex_search(ended.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << ended.err;
}

TEST_F(Launch, ASecondLaunchHandsItsFileToTheRunningInstanceAndEnds) {
    const fs::path scan = dir.write("scans/chest.dcm", {1, 2, 3});
    const fs::path png = dir / "first.png";
    Program first({"--screenshot", png.string(), "--quit-after-capture"}, environment(),
                  dir / "first.err");
    const fs::path socket = dir / "run" / "tagwright" / "instance.sock";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(socket)) << first.wait(std::chrono::seconds(0)).err;

    // The second launch needs no display: it never gets as far as a window.
    const auto second = run({"--demo", scan.string()}, false);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    const auto ended = first.wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_FALSE(fs::exists(socket));
}

// A DICOM file named at launch arrives as a file opened with the application, once the window
// exists: the first window shows it in the single-file viewer, its first frame and its summary.
// Also when the launch can have no private folder for the single-instance lock (its runtime
// folder does not exist): it says why in one line of the log and runs on its own.
TEST_F(Launch, AFileNamedAtLaunchOpensInTheSingleFileViewer) {
    fs::copy_file(testing::pydicomFiles() / "CT_small.dcm", dir / "CT_small.dcm");
    for (bool privateFolder : {true, false}) {
        SCOPED_TRACE(privateFolder ? "its own runtime folder" : "a missing runtime folder");
        runtime = dir / (privateFolder ? "run" : "missing");
        const fs::path png = dir / "viewer.png";
        fs::remove(png);
        const auto ended = run({"--screenshot", png.string(), "--quit-after-capture",
                                (dir / "CT_small.dcm").string()});
        EXPECT_EQ(ended.status, 0) << ended.err;
        if (privateFolder)
            EXPECT_EQ(ended.err, "");
        else
            EXPECT_TRUE(std::regex_match(
                ended.err,
                std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Running without the )"
                           R"(single-instance hand-over: cannot create .*/missing/tagwright: No )"
                           R"(such file or directory; later launches will open their own )"
                           R"(windows\n)")))
                << ended.err;
        ASSERT_TRUE(fs::exists(png));
        auto image = platform::decodePng(testing::readFile(png));
        ASSERT_TRUE(image.has_value());
        ASSERT_EQ(image->width, 1440);
        const testing::Picture picture{std::move(*image)};
        EXPECT_EQ(picture.pixel(8, 700), "#ffffff") << "no sidebar in the viewer";
        EXPECT_EQ(picture.pixel(1300, 54 + 39 - 1), "#ffffff") << "no tabs";
        EXPECT_EQ(picture.pixel(40, 920 - 30), "#f7f9fc") << "the file summary";
        EXPECT_GT(picture.shades(150, 250, 550, 650, 5), 40u)
            << "the first frame in the image card";
    }
}

// The shared components drawn by the real renderer, checked by their colours; the picture is
// left in the build folder for a look.
TEST(ComponentGallery, DrawsTheThemeColoursAndTextOfEveryFont) {
    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    std::string query = "胸部";
    const ImVec2 primary(40, 40), secondary(260, 40), strip(40, 120), info(40, 200),
        search(40, 280), title(40, 340), icons(40, 460);
    auto content = [&] {
        installTheme(workspaceTheme());
        platform::beginContentArea("gallery", ImGui::GetColorU32(installedTheme().background));
        ImGui::SetCursorScreenPos(primary);
        actionButton("安全写入", &downloadIcon, true, false);
        ImGui::SetCursorScreenPos(secondary);
        actionButton("修改预览 · Dry Run", &tableIcon, false, false);
        ImGui::SetCursorScreenPos(ImVec2(520, 40));
        actionButton("选择输出目录", &folderIcon, true, true);
        ImGui::SetCursorScreenPos(strip);
        ImGui::PushItemWidth(600);
        ImGui::BeginChild("strips", ImVec2(700, 140));
        messageStrip("无法读取输出文件：患者姓名为张三的文件在偏移 128 处意外结束", true);
        ImGui::SetCursorScreenPos(info);
        messageStrip("合成演示：未读取患者文件，安全写入已停用。", false);
        ImGui::EndChild();
        ImGui::PopItemWidth();
        ImGui::SetCursorScreenPos(search);
        searchInput(query, "源文件 Tag", "搜索 Tag、关键字或值", 420);
        ImGui::SetCursorScreenPos(title);
        sectionTitle("EDIT WITH INTENTION", "编辑规则", "每一次修改，都清晰可见。");
        ImGui::SetCursorScreenPos(icons);
        const Icon* all[] = {&folderIcon,   &documentIcon,    &slidersIcon, &tableIcon,
                             &checkIcon,    &shieldCheckIcon, &plusIcon,    &arrowRightIcon,
                             &downloadIcon, &pencilIcon,      &trashIcon,   &closeIcon,
                             &warningIcon,  &checkCircleIcon, &sidebarIcon, &searchIcon,
                             &refreshIcon};
        float x = icons.x;
        for (const Icon* icon : all) {
            ImGui::SetCursorScreenPos(ImVec2(x, icons.y));
            animatedIcon(*icon, {}, false).item(46, accentColor);
            ImGui::SetCursorScreenPos(ImVec2(x, icons.y + 60));
            smallIconButton("图标", *icon, false);
            x += 56;
        }
        platform::endContentArea();
    };

    std::optional<platform::RgbaImage> image;
    std::string error;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "gallery";
        options.width = 1100;
        options.height = 760;
        options.content = content;
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        shell.tasks().start([&, win] {
            // The capture waits for the first frame that asks for no other.
            auto capture = win->capturePng();
            error = capture.error;
            if (error.empty()) {
                image = platform::decodePng(capture.png);
                platform::writeFileReplacing(
                    std::string(TAGWRIGHT_ARTIFACTS) + "/component_gallery.png", capture.png, 0600);
            }
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(image.has_value());

    auto pixel = [&](ImVec2 p) {
        const std::size_t i =
            (static_cast<std::size_t>(p.y) * static_cast<std::size_t>(image->width) +
             static_cast<std::size_t>(p.x)) *
            4;
        char buf[8];
        std::snprintf(buf, sizeof buf, "#%02x%02x%02x", image->pixels[i], image->pixels[i + 1],
                      image->pixels[i + 2]);
        return std::string(buf);
    };
    // Pixels that differ from the background: glyphs and strokes are anti-aliased, so few
    // of them are exactly their colour.
    auto count = [&](ImVec2 from, ImVec2 to, const std::string& background) {
        int n = 0;
        for (float y = from.y; y < to.y; ++y)
            for (float x = from.x; x < to.x; ++x)
                n += pixel(ImVec2(x, y)) != background;
        return n;
    };
    EXPECT_EQ(pixel(ImVec2(primary.x + 4, primary.y + 20)), "#3974de");
    EXPECT_EQ(pixel(ImVec2(secondary.x + 4, secondary.y + 20)), "#ffffff");
    EXPECT_EQ(pixel(ImVec2(strip.x + 690, strip.y + 3)), "#fff4f3");
    EXPECT_EQ(pixel(ImVec2(info.x + 690, info.y + 3)), "#f2f6fc");
    // Text in the full CJK font (characters that the program's own texts lack) is drawn.
    EXPECT_GT(count(ImVec2(strip.x + 40, strip.y), ImVec2(strip.x + 690, strip.y + 36), "#fff4f3"),
              400);
    EXPECT_GT(count(ImVec2(title.x, title.y), ImVec2(title.x + 200, title.y + 70), "#ffffff"), 400);
    EXPECT_GT(count(ImVec2(icons.x, icons.y), ImVec2(icons.x + 56 * 17, icons.y + 46), "#ffffff"),
              17 * 40);
}

// The pages of the demonstration state drawn by the real renderer, each left in the build folder
// as a picture to look at; they are drawn without the chrome, in a page area of its margins.
TEST(DemonstrationPages, RulesEditorPreviewResultAndReleaseNotes) {
    platform::Shell shell;
    shell.setFonts(workspaceFontPlan());
    auto w = NewWorkspace({});
    LoadDemo(*w);
    void (*page)(Workspace&) = rulesPage;
    auto content = [&] {
        installTheme(workspaceTheme());
        platform::beginContentArea("pages", ImGui::GetColorU32(installedTheme().background));
        const ImVec2 size = ImGui::GetContentRegionAvail();
        ImGui::SetCursorPos(ImVec2(26, 20));
        ImGui::BeginChild("page", ImVec2(size.x - 52, size.y - 36));
        page(*w);
        ImGui::EndChild();
        platform::endContentArea();
        ruleDialog(*w);
        releaseNotesDialog(*w);
    };

    struct Shot {
        const char* file;
        std::function<void()> prepare; // on the UI thread
        std::optional<platform::RgbaImage> image;
    };
    std::vector<Shot> shots = {
        {"demo_rules.png", [&] { page = rulesPage; }, {}},
        {"demo_rule_editor.png",
         [&] {
             openRule(*w, 0);
             w->draft.action = "查找并替换";
             w->draft.search = "DEMO";
             w->ruleError = "请输入查找值";
         },
         {}},
        {"demo_preview.png",
         [&] {
             w->ruleOpen = false;
             runPreview(*w);
             page = previewPage;
         },
         {}},
        {"demo_result.png",
         [&] {
             workspaceResult r;
             r.OutputDir = "/home/radiology/out";
             r.Succeeded = 11;
             r.Failed = 1;
             r.ElapsedMS = 1234;
             r.PixelDataVerified = 11;
             r.ReportPath = "/home/radiology/out/tagwright-report-2.25.1.json";
             r.Files = {{"demo-0", "CT_0001.dcm", "/home/radiology/out/CT_0001.dcm"}};
             r.Failures = {{"CT_0012.dcm", "源文件在预览后已被修改，原文件保持不变"}};
             w->demo = false;
             w->result = r;
             page = resultPage;
         },
         {}},
        {"demo_release_notes.png", [&] { w->releaseNotesOpen = true; }, {}},
        {nullptr,
         [&] {
             w->releaseNotesOpen = false;
             openRule(*w, -1);
         },
         {}},
        {nullptr,
         [&] {
             ImGuiWindow* dialog = ImGui::FindWindowByName("##rule-editor");
             ImGui::ActivateItem(ImHashStr("选择并搜索 Tag", 0, dialog ? dialog->ID : 0));
         },
         {}},
        {"demo_tag_combobox.png", [&] { ImGui::GetIO().AddInputCharactersUTF8("id"); }, {}},
    };
    std::string error;
    shell.onReady([&] {
        platform::WindowOptions options;
        options.title = "pages";
        options.width = 1440 - 248; // the page area beside the sidebar
        options.height = 760;
        options.content = content;
        platform::Window* win = shell.createWindow(options);
        ASSERT_NE(win, nullptr);
        shell.tasks().start([&, win] {
            for (auto& shot : shots) {
                shell.runAndWait([&] { shot.prepare(); });
                // Every step is followed by a capture, which waits for the window to settle:
                // what the step opened or activated has been drawn, its entrance ended, before
                // the next step. Only the named pictures are kept.
                auto capture = win->capturePng();
                if (!capture.error.empty()) {
                    error = capture.error;
                    break;
                }
                if (!shot.file)
                    continue;
                shot.image = platform::decodePng(capture.png);
                platform::writeFileReplacing(std::string(TAGWRIGHT_ARTIFACTS) + "/" + shot.file,
                                             capture.png, 0600);
            }
            shell.post([&] { shell.quit(); });
        });
    });
    ASSERT_EQ(shell.run(), std::nullopt);
    ASSERT_EQ(error, "");
    for (const auto& shot : shots) {
        if (shot.file) {
            ASSERT_TRUE(shot.image.has_value()) << shot.file;
        }
    }

    auto pixel = [](const platform::RgbaImage& image, int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                               static_cast<std::size_t>(x)) *
                              4;
        return std::array<int, 3>{image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
    };
    auto count = [&](const platform::RgbaImage& image, std::array<int, 3> colour) {
        int n = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                n += pixel(image, x, y) == colour;
        return n;
    };
    const std::array<int, 3> accent{0x39, 0x74, 0xde}, white{255, 255, 255};
    // The primary "添加规则" and the switch of the one rule are drawn in the accent colour.
    EXPECT_GT(count(*shots[0].image, accent), 400);
    // Dialogs darken what lies behind them and stand on a white panel in the middle.
    for (auto [k, panel] : {std::pair{1, 570}, {4, 650}}) {
        SCOPED_TRACE(shots[k].file);
        const auto& image = *shots[k].image;
        const auto corner = pixel(image, 3, image.height - 3);
        EXPECT_LT(corner[0], 240);
        EXPECT_LT(corner[2], 245);
        EXPECT_EQ(pixel(image, image.width / 2 - panel / 2 + 8, image.height / 2), white);
    }
    // The preview's new values are drawn in the accent colour (anti-aliased: blue, not exact);
    // the result's headline in the theme's warning colour.
    int blue = 0;
    const auto& preview = *shots[2].image;
    for (int y = 0; y < preview.height; ++y)
        for (int x = preview.width / 2; x < preview.width; ++x) {
            const auto p = pixel(preview, x, y);
            blue += p[2] > p[0] + 80;
        }
    EXPECT_GT(blue, 500);
    EXPECT_GT(count(*shots[3].image, std::array<int, 3>{0xb5, 0x47, 0x08}), 50);
}

} // namespace
} // namespace tagwright
