/*
 * Tests how launches share one instance: the message bytes, the choice of files to open, the lock
 * and socket in a folder, the choice of that folder, and a shell that has to do without it. The
 * first instance lives in this process and later launches are child processes started by runPeer,
 * whose exit status is 0 for handed over, 2 for lock acquired and 1 for failed. A test must have
 * the lock Acquired before it starts the peer, or the peer takes the lock itself. The listener
 * runs while the test waits in runPeer, so what it collects is read under a mutex.
 */
#include "shell.hpp"
#include "single_instance.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tagwright::platform {
namespace {

using tagwright::testing::ScopedEnv;
using tagwright::testing::TempDir;
namespace fs = std::filesystem;

// Runs the peer program and answers its exit status (-1 when it did not end in time).
int runPeer(const std::vector<std::string>& args) {
    // posix_spawn does not search PATH, so the macro has to name the program by its path.
    std::vector<std::string> all{TAGWRIGHT_SINGLE_INSTANCE_PEER};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of all, which must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    // The argument array must end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A failed spawn answers -1 as well, the same as a timeout or a death by signal.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    // waitpid has no timeout of its own, so the loop polls with WNOHANG every 10 ms against a
    // steady clock, which a change of the system time does not move.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // With WNOHANG, waitpid answers 0 while the child still runs and its pid once it has
        // ended.
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so that no zombie process stays behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Collects what the listener receives.
struct Received {
    // Guards handOvers, which the listener fills while the test's thread is elsewhere.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HandOver> handOvers;

    // The listener keeps a pointer to this object, so the Received must outlive the instance it is
    // given to. Its answer true makes the peer end with 0; false would make that launch wait and
    // try again.
    SingleInstance::Listener listener() {
        return [this](HandOver h) {
            std::lock_guard lock(mutex);
            handOvers.push_back(std::move(h));
            changed.notify_all();
            return true;
        };
    }
    // Answers a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<HandOver> taken() {
        std::lock_guard lock(mutex);
        return handOvers;
    }
};

TEST(HandOverMessage, RoundTripsAndRefusesDamagedMessages) {
    // The texts include an empty one, one with a blank and non-ASCII characters, and one that
    // looks like an option: all must come back unchanged.
    const HandOver h{"/home/u/scans", {"a.dcm", "", "卷 1/b.DCM", "--demo"}};
    const auto bytes = encodeHandOver(h);
    ASSERT_EQ(decodeHandOver(bytes), h);

    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    // Applies one edit to a copy of the valid message, so a refusal can only come from that one
    // damage.
    auto edited = [&](auto&& edit) {
        auto b = bytes;
        edit(b);
        return b;
    };
    // The edits depend on the layout: byte 0 belongs to the magic, byte 12 to the length of the
    // first text and byte 16 to its characters. If the format changes, these offsets must move
    // with it.
    const Case cases[] = {
        {"empty", {}},
        {"bad magic", edited([](auto& b) { b[0] = 'X'; })},
        {"cut short", edited([](auto& b) { b.pop_back(); })},
        {"trailing byte", edited([](auto& b) { b.push_back(0); })},
        {"no texts", {'T', 'W', 'H', 'O', 4, 0, 0, 0, 0, 0, 0, 0}},
        {"text longer than the body", edited([](auto& b) { b[12] = 0xFF; })},
        {"NUL inside a text", edited([](auto& b) { b[16] = 0; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeHandOver(c.bytes).has_value());
    }
}

TEST(OpenFileArguments, ExistingFilesWithAssociatedExtensionsInArgumentOrder) {
    TempDir dir;
    dir.write("a.dcm", {1});
    dir.write("b.DICOM", {1});
    dir.write("sub/c.Ima", {1});
    dir.write("d.txt", {1});
    dir.write("dcm", {1});
    // The name matches an extension, but a folder is not a file to open.
    std::filesystem::create_directory(dir / "folder.dcm");
    const std::string root = dir.path().string();
    // Of these nine arguments three remain. Relative ones are resolved against the hand-over's
    // folder, "./b.DICOM" loses its "./", and extensions match in any case. The file "dcm" exists
    // but has no extension, so it is left out.
    const HandOver h{root,
                     {"sub/c.Ima", "missing.dcm", "d.txt", "folder.dcm", "dcm", root + "/a.dcm",
                      "./b.DICOM", "", "--demo"}};
    EXPECT_EQ(openFileArguments(h, {"dcm", "dicom", "ima"}),
              (std::vector<std::string>{root + "/sub/c.Ima", root + "/a.dcm", root + "/b.DICOM"}));
}

// Gives each test a folder of its own for the lock and the socket; as a fixture member it outlives
// the instances the tests create in it.
class SingleInstanceTest : public ::testing::Test {
protected:
    // Sets the owner-only mode outright, so the tests do not depend on the mode TempDir gives.
    void SetUp() override { ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0); }
    std::string folder() const { return dir.path().string(); }
    TempDir dir;
};

TEST_F(SingleInstanceTest, ALaterLaunchInAnotherProcessHandsOverItsArgumentsAndFolder) {
    // Declared before the instance and so destroyed after it, because the listener points into it.
    Received received;
    SingleInstance first(folder());
    ASSERT_EQ(first.request({"/", {}}, received.listener()).outcome,
              SingleInstance::Outcome::Acquired);

    EXPECT_EQ(runPeer({folder(), "/data/scans", "scan.dcm", "其他.IMA"}), 0);
    EXPECT_EQ(runPeer({folder(), "/tmp"}), 0);
    // No waiting is needed: the peer ends with 0 only after the listener has accepted, and by then
    // the hand-over is stored.
    const auto taken = received.taken();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], (HandOver{"/data/scans", {"scan.dcm", "其他.IMA"}}));
    EXPECT_EQ(taken[1], (HandOver{"/tmp", {}}));
}

TEST_F(SingleInstanceTest, TheLockIsFreeAgainWhenTheInstanceEnds) {
    {
        // The inner block ends this instance before the peer starts.
        SingleInstance first(folder());
        ASSERT_EQ(first.request({"/", {}}, nullptr).outcome, SingleInstance::Outcome::Acquired);
    }
    EXPECT_EQ(runPeer({folder(), "/"}), 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "instance.sock"));
}

// An instance that is ending refuses the files it could no longer open; the launch is not told
// they were taken, waits, and becomes the instance once the lock is free.
TEST_F(SingleInstanceTest, ALaunchRefusedByAnEndingInstanceTakesTheLockOnceItIsFree) {
    // Atomic because the listener counts while the thread below reads.
    std::atomic<int> refused{0};
    // Held by pointer so that the other thread can end the instance while the peer is still
    // waiting.
    auto first = std::make_unique<SingleInstance>(folder());
    ASSERT_EQ(first
                  ->request({"/", {}},
                            [&](HandOver) {
                                ++refused;
                                return false;
                            })
                  .outcome,
              SingleInstance::Outcome::Acquired);
    std::thread ending([&] {
        // The lock is kept until the first refusal; freed earlier, it could go to the peer without
        // any refusal being tested.
        while (refused == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        first.reset();
    });
    EXPECT_EQ(runPeer({folder(), "/w", "x.dcm"}), 2);
    ending.join();
    // The peer may ask more than once before the lock is free, so the exact count is not fixed.
    EXPECT_GE(refused, 1);
}

TEST_F(SingleInstanceTest, AStaleSocketLeftByACrashedInstanceIsReplaced) {
    // A socket file that nobody listens on, as a killed instance leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "instance.sock").string();
    std::strcpy(addr.sun_path, path.c_str());
    // bind creates the socket file and close does not remove it, so the path exists while a
    // connection to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);

    Received received;
    SingleInstance first(folder());
    ASSERT_EQ(first.request({"/", {}}, received.listener()).outcome,
              SingleInstance::Outcome::Acquired);
    EXPECT_EQ(runPeer({folder(), "/w", "x.dcm"}), 0);
    ASSERT_EQ(received.taken().size(), 1u);
}

TEST_F(SingleInstanceTest, AnotherUsersLaunchIsNotHeard) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run the peer as another user";
    Received received;
    SingleInstance first(folder());
    ASSERT_EQ(first.request({"/", {}}, received.listener()).outcome,
              SingleInstance::Outcome::Acquired);
    // Open the folder and socket to everyone, so only the peer check stands in the way.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    // The socket and lock files are there to be changed only after the request has acquired the
    // lock.
    ASSERT_EQ(::chmod((dir / "instance.sock").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir / "instance.lock").c_str(), 0666), 0);
    // 1 and not 2: the lock is still held, so the other user can neither hand over nor become the
    // instance.
    EXPECT_EQ(runPeer({"--as-nobody", folder(), "/w", "x.dcm"}), 1);
    EXPECT_TRUE(received.taken().empty());
    // The instance still serves its own user afterwards.
    EXPECT_EQ(runPeer({folder(), "/w", "y.dcm"}), 0);
    EXPECT_EQ(received.taken().size(), 1u);
}

// Another local user can make the shared folder before this user does, and XDG_RUNTIME_DIR can
// name a folder that is not there: the folder is then refused with the reason.
TEST(SingleInstanceFolder, APrivateFolderOfThisUserOrTheReasonThereIsNone) {
    TempDir temp; // in place of /tmp
    const std::string shared = (temp / ("tagwright-" + std::to_string(::getuid()))).string();
    const std::string elsewhere = (temp / "elsewhere").string();
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    // Answers an action to run later, once the case's turn has come. The umask can take bits from
    // mkdir's mode, so chmod sets the exact one.
    auto folderOf = [](const std::string& path, mode_t mode) {
        return [path, mode] {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        };
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error; // empty: the folder is had
    };
    const Case cases[] = {
        {"missing, so made", [] {}, ""},
        {"made before by this user", folderOf(shared, 0700), ""},
        {"a link to a private folder",
         [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), shared.c_str()), 0); },
         shared + " is a symbolic link, not a folder of this user"},
        {"open to other users", folderOf(shared, 0755),
         shared + " is open to other users (mode 0755)"},
        {"a file", [&] { temp.write(fs::path(shared).filename().string(), {1}); },
         shared + " is not a folder"},
        {"another user's folder",
         [&] {
             folderOf(shared, 0700)();
             ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
         },
         shared + " belongs to another user (uid 65534)"},
    };
    {
        // With the variable unset, the folder is looked for under the path passed in.
        ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (std::string(c.name) == "another user's folder" && ::getuid() != 0)
                continue; // giving a folder away needs root
            // On a symbolic link this removes the link alone, so elsewhere survives for the last
            // check.
            fs::remove_all(shared);
            c.prepare();
            const FolderAnswer answer = singleInstanceFolder(temp.path().string());
            EXPECT_EQ(answer.error, c.error);
            if (c.error.empty()) {
                EXPECT_EQ(answer.folder, shared);
                // lstat does not follow links, so a link in place of the folder would not pass as
                // one.
                struct stat st {};
                ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0700u);
            }
        }
    }
    const std::string missing = (temp / "missing").string();
    ScopedEnv runtime("XDG_RUNTIME_DIR", missing);
    // Only the last folder is made, not its missing parent.
    EXPECT_EQ(singleInstanceFolder(temp.path().string()).error,
              "cannot create " + missing + "/tagwright: No such file or directory");
    EXPECT_FALSE(fs::exists(missing));
    ScopedEnv ownRuntime("XDG_RUNTIME_DIR", elsewhere);
    EXPECT_EQ(singleInstanceFolder(temp.path().string()).folder, elsewhere + "/tagwright");
}

// Without a private folder the launch runs on its own instead of not at all: one line of the log
// says why, and the files named at launch still reach this instance.
TEST(SingleInstanceShell, WithoutAPrivateFolderTheLaunchRunsAloneAndOpensItsFiles) {
    TempDir temp;
    const fs::path scan = temp.write("scans/chest.dcm", {1, 2, 3});
    fs::create_directories(temp / "runtime/elsewhere");
    fs::create_directory_symlink(temp / "runtime/elsewhere", temp / "runtime/tagwright");
    struct Case {
        const char* name;
        fs::path runtime;
        std::string reason;
    };
    const Case cases[] = {
        {"XDG_RUNTIME_DIR names a missing folder", temp / "gone",
         "cannot create " + (temp / "gone/tagwright").string() + ": No such file or directory"},
        {"the folder is a link", temp / "runtime",
         (temp / "runtime/tagwright").string() + " is a symbolic link, not a folder of this user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime.string());
        Shell shell;
        shell.setAssociatedExtensions({"dcm"});
        std::vector<std::string> opened;
        shell.onOpenFile([&](std::string path) { opened.push_back(std::move(path)); });
        ::testing::internal::CaptureStderr();
        const auto answer = shell.requestSingleInstanceLock({scan.string(), "notes.txt"});
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(answer.acquired);
        EXPECT_EQ(answer.error, "");
        // One line: the log's date and time, then the reason.
        ASSERT_GT(log.size(), 20u) << log;
        // The prefix is 20 characters: 10 for the date, a blank, 8 for the time and a blank.
        EXPECT_TRUE(std::regex_match(log.substr(0, 20),
                                     std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
            << log;
        EXPECT_EQ(log.substr(20), "Running without the single-instance hand-over: " + c.reason +
                                      "; later launches will open their own windows\n");
        // The files reach the callback through the queue, so nothing is opened until it is
        // drained.
        shell.queue().drain();
        EXPECT_EQ(opened, std::vector<std::string>{scan.string()});
        EXPECT_TRUE(fs::is_empty(temp / "runtime/elsewhere")) << "no lock nor socket anywhere";
    }
}

} // namespace
} // namespace tagwright::platform
