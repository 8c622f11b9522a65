#include "filesystem.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <openssl/rand.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tagwright::dicomcore {

FileSystemOps realFileSystemOps() {
    return FileSystemOps{
        [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
        [](int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); },
        [](int fd) { return ::fsync(fd); },
        [](int fd) { return ::close(fd); },
        [](const char* from, const char* to) { return ::link(from, to); },
        [](const char* from, const char* to) { return ::rename(from, to); },
        [](const char* path) { return ::unlink(path); },
        [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
        [](const char* path, mode_t mode) { return ::chmod(path, mode); },
        [](const char* path, mode_t mode) { return ::mkdir(path, mode); },
    };
}

FileSystemOps& fileSystemOps() {
    static FileSystemOps ops = realFileSystemOps();
    return ops;
}

std::string randomDecimal() {
    std::uint64_t value = 0;
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) == 1) {
        for (unsigned char b : bytes)
            value = (value << 8) | b;
    } else {
        std::random_device device;
        value = (static_cast<std::uint64_t>(device()) << 32) | device();
    }
    return std::to_string(value);
}

bool createExclusive(const std::filesystem::path& folder, const std::string& prefix,
                     const std::string& suffix, CreatedFile& out, int& error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto path = folder / (prefix + randomDecimal() + suffix);
        const int fd = fileSystemOps().open(
            path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            out = CreatedFile{path, fd};
            return true;
        }
        if (errno != EEXIST) {
            error = errno;
            return false;
        }
    }
    error = EEXIST;
    return false;
}

TemporaryFile::~TemporaryFile() {
    if (m_kept)
        return;
    if (m_file.fd >= 0)
        fileSystemOps().close(m_file.fd);
    fileSystemOps().unlink(m_file.path.c_str());
}

bool TemporaryFile::close() {
    const int fd = m_file.fd;
    m_file.fd = -1;
    return fileSystemOps().close(fd) == 0;
}

CreatedFile TemporaryFile::release() {
    m_kept = true;
    return std::exchange(m_file, CreatedFile{});
}

bool writeAll(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = fileSystemOps().write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool createFolders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    for (auto p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return false;
            break;
        }
        if (errno != ENOENT)
            return false;
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fileSystemOps().fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool existsNoFollow(const std::filesystem::path& path, int& error) {
    struct stat st {};
    error = 0;
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    if (errno != ENOENT)
        error = errno;
    return false;
}

} // namespace tagwright::dicomcore
