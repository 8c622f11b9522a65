// The host file system as the engine uses it to make new files: exclusive creation under random
// names, writes flushed to disk, hard-link commits that never replace anything, and folders made
// for the owner only. The calls that commit a file go through one small table of functions so
// that tests can make each of them fail; nothing else uses the table.
#pragma once

#include "bytes.hpp"
#include "dicomcore/result.hpp"

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace tagwright::dicomcore {

struct FileSystemOps {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* buffer, std::size_t size);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*link)(const char* from, const char* to);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*fchmod)(int fd, mode_t mode);
    int (*chmod)(const char* path, mode_t mode);
    int (*mkdir)(const char* path, mode_t mode);
};

// The table in use; tests replace entries and restore them with realFileSystemOps().
FileSystemOps& fileSystemOps();
FileSystemOps realFileSystemOps();

// A random decimal number for temporary and report names.
std::string randomDecimal();

// Creates "<folder>/<prefix><random><suffix>" exclusively with permission 0600, retrying on a
// clash; answers the path and the open descriptor, or the errno of the failure.
struct CreatedFile {
    std::filesystem::path path;
    int fd = -1;
};
bool createExclusive(const std::filesystem::path& folder, const std::string& prefix,
                     const std::string& suffix, CreatedFile& out, int& error);

// Removes a temporary name on every way out of a write, unless told the name is gone already
// or is to stay.
class TemporaryFile {
public:
    explicit TemporaryFile(CreatedFile file) : m_file(std::move(file)) {}
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return m_file.fd; }
    const std::filesystem::path& path() const { return m_file.path; }
    // Closes the descriptor; the close's own result is returned once.
    bool close();
    // Keeps the file: the name is neither closed nor removed on the way out.
    CreatedFile release();

private:
    CreatedFile m_file;
    bool m_kept = false;
};

// Writes every byte (retrying short writes); false on the first failure.
bool writeAll(int fd, ByteView bytes);

// Creates a folder and every missing parent with permission 0700.
bool createFolders(const std::filesystem::path& folder);

// Flushes a folder's entries to disk, so a new name in it survives a power loss.
bool syncFolder(const std::filesystem::path& folder);

// Whether anything (a dangling link included) exists at the path; error holds the errno of a
// failed examination other than absence, else 0.
bool existsNoFollow(const std::filesystem::path& path, int& error);

} // namespace tagwright::dicomcore
