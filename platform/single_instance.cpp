/*
 * Decides with an exclusive flock whether this launch becomes the instance or passes its arguments
 * on. A launch that wins the lock binds a Unix socket and starts a thread that polls it; a launch
 * that finds the lock taken connects to that socket, sends one encoded message and waits for a
 * one-byte answer. Both ends check the peer's user id before message bytes flow. The destructor
 * stops the thread, removes the socket and only then gives up the lock, so whoever holds the lock
 * may replace the socket file.
 */
#include "single_instance.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tagwright::platform {

namespace {

// Bounds the body, not the 8-byte header: 1 << 20 is 1,048,576 bytes. The sender checks it before
// sending and the receiver before allocating, so both must use the same value.
constexpr std::size_t kMaxMessage = 1 << 20;
// The working folder counts as a text too, so 4096 leaves room for 4095 arguments.
constexpr std::uint32_t kMaxTexts = 4096;
// Limits each wait for readiness, not a whole transfer, so a peer that keeps making progress is
// not cut off.
constexpr int kIoTimeoutMs = 5000;
constexpr char kMagic[4] = {'T', 'W', 'H', 'O'};

// Lowest byte first whatever the host's byte order: 0x00000102 is appended as 02 01 00 00, and
// getU32 reads it back the same way.
void putU32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

std::uint32_t getU32(const unsigned char* p) {
    // The bytes are widened to unsigned before shifting; as a plain int, a top byte of 0x80 or
    // more would land in the sign bit. The caller guarantees four readable bytes.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads errno, so it has to run before another system call can overwrite the value.
std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Waits for `fd` to become ready; false on time-out or error.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        // A hang-up or error reported without the requested event counts as not ready, which ends
        // the transfer in the callers.
        return n > 0 && (p.revents & events) != 0;
    }
}

bool sendAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        if (!waitFor(fd, POLLOUT, kIoTimeoutMs))
            return false;
        // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE, which ends the
        // process by default; this way send reports an error instead. It may also take only part
        // of the data, hence the loop.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, unsigned char* data, std::size_t size) {
    while (size > 0) {
        if (!waitFor(fd, POLLIN, kIoTimeoutMs))
            return false;
        const ssize_t n = ::recv(fd, data, size, 0);
        // Zero means the peer closed its end; bytes still missing will never come, so a partial
        // read is a failure.
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The kernel supplies these credentials, so the peer cannot state a false user id. A failed query
// counts as a foreign user.
bool peerIsThisUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool hasExtension(const std::string& path, const std::vector<std::string>& extensions) {
    const std::string ext = std::filesystem::path(path).extension().string();
    // A name ending in a dot yields just ".", and one without an extension yields nothing; neither
    // can match. "Song.MP3" yields ".MP3", which is compared as "mp3", so the list has to be lower
    // case without dots.
    if (ext.size() < 2)
        return false;
    std::string lower = ext.substr(1);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(extensions.begin(), extensions.end(), lower) != extensions.end();
}

} // namespace

// Folder "/a" with the single argument "b" gives a count of 2 and a body of 4 + (4 + 2) + (4 + 1)
// = 15 bytes, so the message is 23 bytes long.
std::vector<unsigned char> encodeHandOver(const HandOver& handOver) {
    std::vector<unsigned char> body;
    putU32(body, static_cast<std::uint32_t>(handOver.arguments.size() + 1));
    auto text = [&](const std::string& s) {
        putU32(body, static_cast<std::uint32_t>(s.size()));
        body.insert(body.end(), s.begin(), s.end());
    };
    text(handOver.workingDirectory);
    for (const auto& a : handOver.arguments)
        text(a);
    std::vector<unsigned char> out(kMagic, kMagic + 4);
    putU32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<HandOver> decodeHandOver(const std::vector<unsigned char>& message) {
    // Twelve bytes are the magic, the body length and the count. This minimum keeps the
    // subtractions of 8 and 4 below from wrapping around.
    if (message.size() < 12 || std::memcmp(message.data(), kMagic, 4) != 0)
        return std::nullopt;
    const std::size_t bodySize = getU32(message.data() + 4);
    if (bodySize != message.size() - 8)
        return std::nullopt;
    const unsigned char* p = message.data() + 8;
    std::size_t left = bodySize;
    const std::uint32_t count = getU32(p);
    p += 4;
    left -= 4;
    if (count == 0 || count > kMaxTexts)
        return std::nullopt;
    HandOver out;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (left < 4)
            return std::nullopt;
        const std::size_t len = getU32(p);
        p += 4;
        left -= 4;
        // The length comes from the sender, so it is compared with the bytes left before p moves;
        // p therefore never passes the end of the message.
        if (len > left)
            return std::nullopt;
        std::string s(reinterpret_cast<const char*>(p), len);
        p += len;
        left -= len;
        // The texts end up as C strings in system calls, where an embedded null would silently cut
        // a path short.
        if (s.find('\0') != std::string::npos)
            return std::nullopt;
        if (i == 0)
            out.workingDirectory = std::move(s);
        else
            out.arguments.push_back(std::move(s));
    }
    // Bytes after the last text mean the count and the lengths disagree with the body size, so the
    // whole message is rejected.
    if (left != 0)
        return std::nullopt;
    return out;
}

std::vector<std::string> openFileArguments(const HandOver& handOver,
                                           const std::vector<std::string>& extensions) {
    std::vector<std::string> files;
    for (const auto& arg : handOver.arguments) {
        if (arg.empty() || !hasExtension(arg, extensions))
            continue;
        std::filesystem::path p(arg);
        if (p.is_relative()) {
            // Without a sender's folder a relative path has no base; resolving it here would use
            // this process's folder instead.
            if (handOver.workingDirectory.empty())
                continue;
            p = std::filesystem::path(handOver.workingDirectory) / p;
        }
        p = p.lexically_normal();
        struct stat st {};
        // stat follows links, so a link to a regular file is accepted, while folders, devices and
        // missing files are skipped.
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        files.push_back(p.string());
    }
    return files;
}

FolderAnswer singleInstanceFolder(const std::string& sharedTemp) {
    std::string folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        folder = std::string(runtime) + "/tagwright";
    else
        folder = sharedTemp + "/tagwright-" + std::to_string(::getuid());
    // An existing entry is no error here, since earlier launches leave the folder behind; the
    // checks below decide whether it may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {"", errnoText("cannot create " + folder)};
    struct stat st {};
    // lstat examines the entry itself; stat would follow a link and hide it from the next check.
    if (::lstat(folder.c_str(), &st) != 0)
        return {"", errnoText("cannot examine " + folder)};
    if (S_ISLNK(st.st_mode))
        return {"", folder + " is a symbolic link, not a folder of this user"};
    if (!S_ISDIR(st.st_mode))
        return {"", folder + " is not a folder"};
    if (st.st_uid != ::getuid())
        return {"", folder + " belongs to another user (uid " + std::to_string(st.st_uid) + ")"};
    // The mask keeps the group and other bits: 0700 leaves 0 and passes, 0755 leaves 055 and is
    // refused.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return {"", folder + " is open to other users (mode " + mode + ")"};
    }
    return {folder, ""};
}

SingleInstance::SingleInstance(std::string folder)
    : m_folder(std::move(folder)), m_socketPath(m_folder + "/instance.sock") {}

// The thread uses the listening socket and the pipe, so it is joined before they are closed. Each
// descriptor is tested because request may have stopped at an earlier step, leaving some at -1.
SingleInstance::~SingleInstance() {
    if (m_thread.joinable()) {
        const char stop = 1;
        [[maybe_unused]] ssize_t n = ::write(m_stopPipe[1], &stop, 1);
        m_thread.join();
    }
    if (m_listenFd >= 0) {
        // Remove the socket only while it is still ours, never a later instance's.
        struct stat st {};
        if (::lstat(m_socketPath.c_str(), &st) == 0 && st.st_ino == m_socketInode)
            ::unlink(m_socketPath.c_str());
        ::close(m_listenFd);
    }
    for (int fd : m_stopPipe)
        if (fd >= 0)
            ::close(fd);
    // Closing the descriptor releases the flock. The lock file itself stays on disk for the next
    // launch.
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

SingleInstance::Answer SingleInstance::request(const HandOver& self, Listener listener) {
    // The terminating null has to fit into sun_path as well, hence >=. Both memcpy calls that copy
    // size() + 1 bytes rely on this check.
    if (m_socketPath.size() >= sizeof(sockaddr_un{}.sun_path))
        return {Outcome::Failed, "the instance socket path is too long: " + m_socketPath};
    const std::string lockPath = m_folder + "/instance.lock";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        // The flock belongs to the open file, so a child program inheriting the descriptor would
        // keep the lock alive; O_CLOEXEC prevents that. O_NOFOLLOW refuses a link in place of the
        // lock file.
        m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_lockFd < 0)
            return {Outcome::Failed, errnoText("open " + lockPath)};
        if (::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0)
            return becomeInstance(std::move(listener));
        if (errno != EWOULDBLOCK)
            return {Outcome::Failed, errnoText("lock " + lockPath)};
        ::close(m_lockFd);
        m_lockFd = -1;
        std::string error;
        switch (handOver(self, error)) {
        case Attempt::Taken:
            return {Outcome::HandedOver, ""};
        case Attempt::Failed:
            return {Outcome::Failed, error};
        case Attempt::Refused:
            // The instance holds the lock but does not listen yet, or no longer takes files.
            if (std::chrono::steady_clock::now() > deadline)
                return {Outcome::Failed, error};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

SingleInstance::Answer SingleInstance::becomeInstance(Listener listener) {
    // We hold the lock, so a socket still there was left by an instance that ended without
    // cleaning up: replace it.
    ::unlink(m_socketPath.c_str());
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return {Outcome::Failed, errnoText("socket")};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);
    // bind creates the socket file with permissions cut by the umask, so 077 leaves access to this
    // user alone. The umask belongs to the whole process and is put back at once.
    const mode_t old = ::umask(077);
    const int bound = ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0)
        return {Outcome::Failed, errnoText("bind " + m_socketPath)};
    struct stat st {};
    // The inode lets the destructor recognise this socket file later, since the path alone could
    // name a newer one.
    if (::lstat(m_socketPath.c_str(), &st) == 0)
        m_socketInode = st.st_ino;
    if (::listen(m_listenFd, 16) != 0)
        return {Outcome::Failed, errnoText("listen " + m_socketPath)};
    if (::pipe2(m_stopPipe, O_CLOEXEC) != 0)
        return {Outcome::Failed, errnoText("pipe")};
    m_listener = std::move(listener);
    // Started last, once the listener, socket and pipe are in place, because the thread reads them
    // without a lock.
    m_thread = std::thread([this] { listen(); });
    return {Outcome::Acquired, ""};
}

SingleInstance::Attempt SingleInstance::handOver(const HandOver& self, std::string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errnoText("socket");
        return Attempt::Failed;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        error = errnoText("connect " + m_socketPath);
        // No socket file, nobody listening and a full backlog can all pass with time, so request
        // tries again; other errors end the attempt.
        return err == ENOENT || err == ECONNREFUSED || err == EAGAIN ? Attempt::Refused
                                                                     : Attempt::Failed;
    }
    if (!peerIsThisUser(fd)) {
        ::close(fd);
        error = "the running instance belongs to another user";
        return Attempt::Failed;
    }
    const auto message = encodeHandOver(self);
    // Starts as neither 0 nor 1, the two answers that serve sends.
    unsigned char ack = 0xFF;
    error = "the running instance did not take the hand-over";
    if (message.size() - 8 > kMaxMessage) {
        ::close(fd);
        return Attempt::Failed;
    }
    // A message that did not arrive whole cannot have been taken, so it may go again.
    if (!sendAll(fd, message.data(), message.size())) {
        ::close(fd);
        return Attempt::Refused;
    }
    const bool answered = receiveAll(fd, &ack, 1);
    ::close(fd);
    if (answered && ack == 1)
        return Attempt::Taken;
    if (answered && ack == 0)
        return Attempt::Refused;
    // The message went out whole but no valid answer came back, so the listener may already have
    // acted on it; reporting Refused would send it a second time.
    return Attempt::Failed;
}

void SingleInstance::listen() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The stop pipe is looked at before the socket, so shutdown wins over a launch that is
        // waiting to connect.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int connection = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // Connections are served one after another on this thread, so the listener is never
        // entered twice at once.
        serve(connection);
        ::close(connection);
    }
}

void SingleInstance::serve(int connection) {
    if (!peerIsThisUser(connection))
        return;
    unsigned char head[8];
    if (!receiveAll(connection, head, sizeof head) || std::memcmp(head, kMagic, 4) != 0)
        return;
    const std::size_t bodySize = getU32(head + 4);
    // Checked before the resize, so a length claimed in the header cannot demand a huge
    // allocation.
    if (bodySize > kMaxMessage)
        return;
    std::vector<unsigned char> message(head, head + 8);
    message.resize(8 + bodySize);
    if (!receiveAll(connection, message.data() + 8, bodySize))
        return;
    auto decoded = decodeHandOver(message);
    if (!decoded)
        return;
    // The listener finishes before the answer goes out, and the sender waits a limited time for
    // it, so it should return quickly. Without a listener the hand-over counts as taken.
    const bool taken = !m_listener || m_listener(std::move(*decoded));
    const unsigned char ack = taken ? 1 : 0;
    sendAll(connection, &ack, 1);
}

} // namespace tagwright::platform
