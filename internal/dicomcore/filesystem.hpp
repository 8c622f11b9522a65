// The host file system as the engine uses it to make new files. Everything that writes works from
// folder handles opened without following links: a folder is reached once, component by
// component, and every file in it is created, linked, renamed and removed relative to that
// handle, so another process that swaps a folder for a link meanwhile cannot redirect a write.
// New files are unnamed until they are complete where the file system allows it, are created
// exclusively, flushed to disk, and committed by links that never replace anything; folders are
// made for the owner only.
//
// The calls that create, write, commit and remove, the opens of folders on the way and the reads
// of whole files go through one small table of functions so that tests can make each of them
// fail or race; nothing else uses the table.
#pragma once

#include "bytes.hpp"
#include "dicomcore/result.hpp"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <tuple>
#include <vector>

namespace tagwright::dicomcore {

struct FileSystemOps {
    int (*openat)(int folder, const char* name, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* buffer, std::size_t size);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to, int flags);
    int (*renameat)(int fromFolder, const char* from, int toFolder, const char* to);
    int (*unlinkat)(int folder, const char* name, int flags);
    int (*fchmod)(int fd, mode_t mode);
    int (*mkdirat)(int folder, const char* name, mode_t mode);
    ssize_t (*pread)(int fd, void* buffer, std::size_t size, off_t offset);
};

// The table in use; tests replace entries and restore them with realFileSystemOps().
FileSystemOps& fileSystemOps();
FileSystemOps realFileSystemOps();

// A random decimal number for temporary and report names.
std::string randomDecimal();

// An open descriptor of our own, closed with its owner.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept;
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// ---- Folders ----------------------------------------------------------------------------------

// Why a folder could not be reached or made.
enum class FolderFailure {
    none,
    create,     // missing and could not be made, or something other than a folder is in the way
    redirected, // a symbolic link stands where a folder should be
    sync,       // made, but its entry could not be flushed to disk
};

// The folders one batch makes, each known by its parent and its name, with the flush of the
// parent that makes its entry durable. The writer that makes a folder flushes the parent; a writer
// that finds the folder made learns nothing from the file system of whether that flush has ended,
// or failed, and a flush of its own would not tell: the file system reports a failed write-back
// once, to the flush that met it. So the finder keeps a proof of the maker's flush, which its
// file needs before it counts, and the parent is flushed once per folder made.
class NewFolders {
    struct folder;

public:
    NewFolders() = default;
    NewFolders(const NewFolders&) = delete;
    NewFolders& operator=(const NewFolders&) = delete;

    // A folder of the batch on a file's way.
    class Proof {
    public:
        explicit Proof(const folder* made) : m_folder(made) {}

    private:
        friend class NewFolders;
        const folder* m_folder;
    };

    // True once the folder's parent has been flushed since it was made, waiting while the flush
    // runs; false when the flush failed, or the folder could not be made.
    bool prove(const Proof& proof) const;

private:
    friend struct NewFolderWalk;
    enum class state { making, flushing, flushed, failed, unmade };
    struct folder {
        state now = state::making;
    };

    mutable std::mutex m_mu;
    mutable std::condition_variable m_changed;
    std::map<std::tuple<dev_t, ino_t, std::string>, std::unique_ptr<folder>> m_folders;
};

struct FolderOutcome {
    Descriptor folder;
    FolderFailure failure = FolderFailure::none;
    // The folders on the way that the batch made, each to be proven before the file counts.
    std::vector<NewFolders::Proof> made;
};

// Opens the folder named name in parent, never following a link. The handle can be read and
// flushed where the folder may be read, else it only serves to reach what is below it.
FolderOutcome openFolder(int parent, const std::string& name);

// Opens an existing folder by its absolute path, one component at a time from "/", never
// following a link: a path with a link in it is refused, not resolved.
FolderOutcome openFolderPath(const std::filesystem::path& absolute);

// Opens the folders of relative below base, one component at a time, making each missing one
// (0700) and flushing its parent after each creation, so that a file later committed in it
// cannot lose its path in a power loss. Never follows a link. With `batch`, the folders are
// those of one batch written side by side: a folder another writer made is not flushed again,
// and the outcome lists every folder on the way that the batch made.
FolderOutcome makeFolders(int base, const std::filesystem::path& relative,
                          NewFolders* batch = nullptr);

// The same from "/" for an absolute path: the folder and every missing parent.
FolderOutcome makeFolderPath(const std::filesystem::path& absolute);

// A file or folder as the file system tells it from any other: its device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what is open at fd; none when it cannot be examined.
std::optional<FileIdentity> identityOf(int fd);

// Whether relative, walked from the folder without following a link (its last name examined
// without following one either), leads to `expected`. Each folder on the way is opened for that
// step only, so the walk holds no handle afterwards.
bool leadsTo(int folder, const std::filesystem::path& relative, const FileIdentity& expected);

// The identity of the folder in which relative's last name was found as `expected`, walked as
// above; none when it does not lead there.
std::optional<FileIdentity> folderHolding(int folder, const std::filesystem::path& relative,
                                          const FileIdentity& expected);

// The identity of the folder that relative leads to from the folder, walked as above.
std::optional<FileIdentity> folderAt(int folder, const std::filesystem::path& relative);

// The same for an absolute path, walked from "/": where another user may rename a folder on the
// way, only this tells whether the path names the file now.
bool pathLeadsTo(const std::filesystem::path& absolute, const FileIdentity& expected);

// The identities of the folders on an absolute path, "/" first, walked without following a link,
// as far as they exist.
std::vector<FileIdentity> foldersOnPath(const std::filesystem::path& absolute);

// Removes name in folder when it still names `expected`, and only then; whether it did.
bool removeName(int folder, const std::string& name, const FileIdentity& expected);

// Removes relative below folder, reached without following a link, when it names `expected`;
// whether it did.
bool removeBelow(int folder, const std::filesystem::path& relative, const FileIdentity& expected);

// ---- Files ------------------------------------------------------------------------------------

// Creates "<prefix><random><suffix>" in folder exclusively with permission 0600, retrying on a
// clash; answers its name and the open descriptor, or the errno of the failure.
struct CreatedFile {
    std::string name;
    int fd = -1;
};
bool createExclusive(int folder, const std::string& prefix, const std::string& suffix,
                     CreatedFile& out, int& error);

// A new file that stays invisible until it is complete: unnamed (O_TMPFILE) where the folder's
// file system supports that (tmpfs, ext4, xfs, btrfs and most others on Linux) and /proc is
// there to name it through, so that even a crash leaves no trace of it; elsewhere (vfat, NFS)
// created exclusively as "<prefix><random><suffix>" (permission 0600 either way). Its temporary
// name, if it has one, is removed on every way out unless kept; the descriptor stays open, through
// the close step, until the file is committed, so that it can be read back and linked from. The
// folder handle is borrowed and must outlive the file.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // False with the errno of the failure.
    bool create(int folder, const std::string& prefix, const std::string& suffix, int& error);

    int fd() const { return m_fd; }
    int folder() const { return m_folder; }
    // The temporary name; empty while the file has none.
    const std::string& name() const { return m_name; }

    // The close step, where some file systems report a write that failed; the file stays open
    // through a duplicate for its read-back and its link.
    bool close();
    // Gives the file the name `name` in folder as a second name; never replaces anything.
    bool linkAs(int folder, const std::string& name) const;
    // Gives an unnamed file a temporary name of its own in its folder (as a rename needs one);
    // a named file keeps the one it has.
    bool giveName();
    // Removes the temporary name now; the file itself stays open.
    void dropName();
    // The temporary name is no longer ours to remove: it stays, or a rename took it away.
    void keepName() { m_keep = true; }

private:
    void reset();

    int m_folder = -1;
    int m_fd = -1;
    std::string m_name;
    std::string m_prefix;
    std::string m_suffix;
    bool m_keep = false;
};

// Writes every byte (retrying short writes); false on the first failure.
bool writeAll(int fd, ByteView bytes);

// Flushes a folder's entries to disk, so that a new name in it survives a power loss.
bool syncFolder(int folder);

// Whether anything (a dangling link included) exists at the path; error holds the errno of a
// failed examination other than absence, else 0.
bool existsNoFollow(const std::filesystem::path& path, int& error);

} // namespace tagwright::dicomcore
