// Opening a folder in the file manager, with a stand-in xdg-open on PATH that records what it was
// given and ends as each case asks.
#include "core/workspace.hpp"
#include "file_manager.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tagwright {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr int kLeakProbe = 77; // a descriptor of ours that the file manager must not inherit

// Puts a shell script named xdg-open into a temporary directory and makes that the whole PATH, so
// the code under test starts the script instead of a real file manager. Environment variables tell
// the script where to record its arguments and how to end.
class FileManager : public ::testing::Test {
protected:
    FileManager()
        : path("PATH", (dir / "bin").string()),
          record("TAGWRIGHT_FAKE_RECORD", (dir / "record").string()) {
        const std::string script = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done > "$TAGWRIGHT_FAKE_RECORD"
[ -e /proc/$$/fd/77 ] && echo "descriptor 77 inherited" >> "$TAGWRIGHT_FAKE_RECORD"
[ -n "$TAGWRIGHT_FAKE_SLEEP" ] && /bin/sleep "$TAGWRIGHT_FAKE_SLEEP"
[ -n "$TAGWRIGHT_FAKE_STDERR" ] && printf '%s\n' "$TAGWRIGHT_FAKE_STDERR" >&2
exit "${TAGWRIGHT_FAKE_STATUS:-0}"
)";
        const fs::path program =
            dir.write("bin/xdg-open", std::vector<std::uint8_t>(script.begin(), script.end()));
        // Without the execute bit the script could not be started.
        fs::permissions(program, fs::perms(0755));
        // The copy that dup2 makes has no close-on-exec flag either, so descriptor 77 reaches the
        // script unless the launching code closes it.
        const int probe = ::open("/dev/null", O_RDONLY); // without close-on-exec, on purpose
        ::dup2(probe, kLeakProbe);
        ::close(probe);
    }
    ~FileManager() override { ::close(kLeakProbe); }

    std::string recorded() const {
        const auto bytes = readFile(dir / "record");
        return {bytes.begin(), bytes.end()};
    }

    // Declared before the two variables because their values are built from it, and members are
    // initialised in declaration order.
    TempDir dir;
    ScopedEnv path;
    ScopedEnv record;
};

TEST_F(FileManager, ThePathIsOneArgumentThatMeansItselfOnly) {
    struct Case {
        const char* name;
        std::string path;
        std::string argument;
    };
    // If a shell ever read this path, the touch inside it would create "pwned", which is looked
    // for after the loop.
    const std::string injected = "/x/$(touch " + (dir / "pwned").string() + ");`id`'\"*|&";
    const Case cases[] = {
        {"blanks", "/data/out dir", "/data/out dir"},
        {"a leading dash is never an option", "-rf", "./-rf"},
        {"a dash inside stays", "/data/-x", "/data/-x"},
        {"shell syntax", injected, injected},
        {"a line break", "/data/a\nb", "/data/a\nb"},
        {"Chinese", "/数据/输出", "/数据/输出"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::fileManagerArgument(c.path), c.argument);
        EXPECT_EQ(platform::openInFileManager(c.path), std::nullopt);
        // A path split at its blank would add a line to the record, and so would an inherited
        // descriptor.
        EXPECT_EQ(recorded(), c.argument + "\n") << "one argument, and no descriptor of ours";
    }
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_EQ(platform::openInFileManager(""), "路径为空或含无效字符");
}

TEST_F(FileManager, AFailureAnswersItsOwnText) {
    struct Case {
        const char* name;
        int status;
        std::string stderrText;
        std::string error;
    };
    // The first case also shows that what the program wrote to stderr is added in brackets after
    // the explanation.
    const Case cases[] = {
        {"the file is missing, with its line", 2, "xdg-open: file '/x' does not exist",
         "文件或文件夹不存在（xdg-open: file '/x' does not exist）"},
        {"no tool", 3, "", "系统中没有可以打开文件夹的程序"},
        {"the action failed", 4, "", "文件管理器未能打开文件夹"},
        {"a syntax error", 1, "", "xdg-open 无法识别给它的参数"},
        {"another status", 9, "", "xdg-open 以状态 9 结束"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv status("TAGWRIGHT_FAKE_STATUS", std::to_string(c.status));
        ScopedEnv text("TAGWRIGHT_FAKE_STDERR", c.stderrText.empty()
                                                    ? std::nullopt
                                                    : std::optional<std::string>(c.stderrText));
        EXPECT_EQ(platform::openInFileManager("/x"), c.error);
    }

    // Nothing creates this directory, so the search for xdg-open finds no program at all.
    ScopedEnv nowhere("PATH", (dir / "empty").string());
    EXPECT_EQ(platform::openInFileManager("/x"), "找不到 xdg-open，无法打开文件管理器");
}

TEST_F(FileManager, OneThatKeepsRunningHasOpenedTheFolder) {
    // The script sleeps two seconds but the call waits only 100 milliseconds. Still running by
    // then counts as success, so status 4, an error in the test above, comes after the answer.
    ScopedEnv slow("TAGWRIGHT_FAKE_SLEEP", "2");
    ScopedEnv status("TAGWRIGHT_FAKE_STATUS", "4"); // too late to count
    EXPECT_EQ(platform::openInFileManager("/data/out", std::chrono::milliseconds(100)),
              std::nullopt);
}

TEST_F(FileManager, TheWorkspaceOpensFoldersThroughIt) {
    auto w = NewWorkspace({});
    ASSERT_TRUE(w->openOutputPath);
    EXPECT_EQ(w->openOutputPath("/data/out"), std::nullopt);
    EXPECT_EQ(recorded(), "/data/out\n");
}

} // namespace
} // namespace tagwright
