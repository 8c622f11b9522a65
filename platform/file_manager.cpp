/*
 * Opens a path by starting xdg-open as a child process and turns its outcome into an optional
 * error text. openInFileManager collects the child's standard error in a temporary file, polls for
 * its exit until the patience runs out, and on failure joins statusText with the last line
 * written. No value means success, but also an outcome still unknown at the deadline or lost to
 * another reaper.
 */
#include "file_manager.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tagwright::platform {

namespace {

constexpr std::size_t kErrorTextLimit = 300;

// An unlinked file that takes what xdg-open writes to standard error. A file rather than a pipe:
// the file manager that xdg-open starts inherits it and may write to it long after we stopped
// reading, which a pipe would answer with SIGPIPE.
int errorCapture() {
    std::string folder = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/')
        folder = tmp;
    // O_TMPFILE makes a file that never has a name. Where that fails, a named file is created
    // below and unlinked at once; if that fails too, the caller gets a negative descriptor and
    // goes on without captured text.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string pattern = folder + "/.tagwright-open-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(pattern.c_str());
    return fd;
}

// The last line that xdg-open wrote, cut to a readable length; empty when it wrote nothing.
std::string lastErrorLine(int fd) {
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // pread uses its own offset and leaves the file position alone. The child shares that
        // position through the duplicated descriptor, so reading from the start does not move
        // where it writes next.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
        // Only the end of the output is needed: past 64 KiB the text is trimmed to its last 16
        // KiB, which bounds the memory used.
        if (text.size() > 64 * 1024)
            text.erase(0, text.size() - 16 * 1024);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (const auto newline = text.find_last_of('\n'); newline != std::string::npos)
        text.erase(0, newline + 1);
    if (text.size() > kErrorTextLimit) {
        std::size_t cut = kErrorTextLimit;
        // A byte of the form 10xxxxxx continues a UTF-8 character. If byte 300 is the second of
        // three, cut steps back to 299 and the whole character is dropped.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut; // never inside a character
        text = text.substr(0, cut) + "…";
    }
    return text;
}

std::string statusText(int status) {
    if (WIFSIGNALED(status))
        return "xdg-open 被信号 " + std::to_string(WTERMSIG(status)) + " 中止";
    switch (WEXITSTATUS(status)) {
    case 1:
        return "xdg-open 无法识别给它的参数";
    case 2:
        return "文件或文件夹不存在";
    case 3:
        return "系统中没有可以打开文件夹的程序";
    case 4:
        return "文件管理器未能打开文件夹";
    default:
        return "xdg-open 以状态 " + std::to_string(WEXITSTATUS(status)) + " 结束";
    }
}

} // namespace

std::string fileManagerArgument(const std::string& path) {
    // A relative name such as "-x" would look like an option; "./-x" names the same entry.
    if (!path.empty() && path.front() == '-')
        return "./" + path;
    return path;
}

std::optional<std::string> openInFileManager(const std::string& path,
                                             std::chrono::milliseconds patience) {
    // The argument is passed as a C string, so a null byte inside it would silently shorten the
    // path.
    if (path.empty() || path.find('\0') != std::string::npos)
        return std::string("路径为空或含无效字符");

    const int capture = errorCapture();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (capture >= 0)
        posix_spawn_file_actions_adddup2(&actions, capture, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The file manager outlives us: it must not hold any descriptor of ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string program = "xdg-open";
    std::string argument = fileManagerArgument(path);
    std::vector<char*> argv{program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted here.
    if (spawned != 0) {
        if (capture >= 0)
            ::close(capture);
        if (spawned == ENOENT)
            return std::string("找不到 xdg-open，无法打开文件管理器");
        return "无法启动 xdg-open：" + std::string(std::strerror(spawned));
    }

    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            break;
        if (ended < 0 && errno != EINTR) {
            // Someone else reaped it (SIGCHLD ignored): its outcome cannot be known.
            if (capture >= 0)
                ::close(capture);
            return std::nullopt;
        }
        // Checked after waitpid, so even a patience of zero looks once for an exit.
        if (std::chrono::steady_clock::now() >= deadline) {
            if (capture >= 0)
                ::close(capture);
            // The child must still be reaped, or it would stay a zombie after it ends. The
            // detached thread captures only the pid, so it can outlast this call.
            std::thread([pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const std::string written = lastErrorLine(capture);
    if (capture >= 0)
        ::close(capture);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::nullopt;
    std::string error = statusText(status);
    if (!written.empty())
        error += "（" + written + "）";
    return error;
}

} // namespace tagwright::platform
