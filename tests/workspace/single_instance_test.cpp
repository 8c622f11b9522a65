#include "single_instance.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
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

using tagwright::testing::TempDir;

// Runs the peer program and answers its exit status (-1 when it did not end in time).
int runPeer(const std::vector<std::string>& args) {
    std::vector<std::string> all{TAGWRIGHT_SINGLE_INSTANCE_PEER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Collects what the listener receives.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HandOver> handOvers;

    SingleInstance::Listener listener() {
        return [this](HandOver h) {
            std::lock_guard lock(mutex);
            handOvers.push_back(std::move(h));
            changed.notify_all();
            return true;
        };
    }
    std::vector<HandOver> taken() {
        std::lock_guard lock(mutex);
        return handOvers;
    }
};

TEST(HandOverMessage, RoundTripsAndRefusesDamagedMessages) {
    const HandOver h{"/home/u/scans", {"a.dcm", "", "卷 1/b.DCM", "--demo"}};
    const auto bytes = encodeHandOver(h);
    ASSERT_EQ(decodeHandOver(bytes), h);

    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    auto edited = [&](auto&& edit) {
        auto b = bytes;
        edit(b);
        return b;
    };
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
    std::filesystem::create_directory(dir / "folder.dcm");
    const std::string root = dir.path().string();
    const HandOver h{root,
                     {"sub/c.Ima", "missing.dcm", "d.txt", "folder.dcm", "dcm", root + "/a.dcm",
                      "./b.DICOM", "", "--demo"}};
    EXPECT_EQ(openFileArguments(h, {"dcm", "dicom", "ima"}),
              (std::vector<std::string>{root + "/sub/c.Ima", root + "/a.dcm", root + "/b.DICOM"}));
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0); }
    std::string folder() const { return dir.path().string(); }
    TempDir dir;
};

TEST_F(SingleInstanceTest, ALaterLaunchInAnotherProcessHandsOverItsArgumentsAndFolder) {
    Received received;
    SingleInstance first(folder());
    ASSERT_EQ(first.request({"/", {}}, received.listener()).outcome,
              SingleInstance::Outcome::Acquired);

    EXPECT_EQ(runPeer({folder(), "/data/scans", "scan.dcm", "其他.IMA"}), 0);
    EXPECT_EQ(runPeer({folder(), "/tmp"}), 0);
    const auto taken = received.taken();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], (HandOver{"/data/scans", {"scan.dcm", "其他.IMA"}}));
    EXPECT_EQ(taken[1], (HandOver{"/tmp", {}}));
}

TEST_F(SingleInstanceTest, TheLockIsFreeAgainWhenTheInstanceEnds) {
    {
        SingleInstance first(folder());
        ASSERT_EQ(first.request({"/", {}}, nullptr).outcome, SingleInstance::Outcome::Acquired);
    }
    EXPECT_EQ(runPeer({folder(), "/"}), 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "instance.sock"));
}

// An instance that is ending refuses the files it could no longer open; the launch is not told
// they were taken, waits, and becomes the instance once the lock is free.
TEST_F(SingleInstanceTest, ALaunchRefusedByAnEndingInstanceTakesTheLockOnceItIsFree) {
    std::atomic<int> refused{0};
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
        while (refused == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        first.reset();
    });
    EXPECT_EQ(runPeer({folder(), "/w", "x.dcm"}), 2);
    ending.join();
    EXPECT_GE(refused, 1);
}

TEST_F(SingleInstanceTest, AStaleSocketLeftByACrashedInstanceIsReplaced) {
    // A socket file that nobody listens on, as a killed instance leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "instance.sock").string();
    std::strcpy(addr.sun_path, path.c_str());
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
    ASSERT_EQ(::chmod((dir / "instance.sock").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir / "instance.lock").c_str(), 0666), 0);
    EXPECT_EQ(runPeer({"--as-nobody", folder(), "/w", "x.dcm"}), 1);
    EXPECT_TRUE(received.taken().empty());
    // The instance still serves its own user afterwards.
    EXPECT_EQ(runPeer({folder(), "/w", "y.dcm"}), 0);
    EXPECT_EQ(received.taken().size(), 1u);
}

} // namespace
} // namespace tagwright::platform
