#include "filesystem.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <openssl/rand.h>
#include <random>
#include <unistd.h>
#include <utility>

namespace tagwright::dicomcore {

namespace fs = std::filesystem;

FileSystemOps realFileSystemOps() {
    return FileSystemOps{
        [](int folder, const char* name, int flags, mode_t mode) {
            return ::openat(folder, name, flags, mode);
        },
        [](int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); },
        [](int fd) { return ::fsync(fd); },
        [](int fd) { return ::close(fd); },
        [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
            return ::linkat(fromFolder, from, toFolder, to, flags);
        },
        [](int fromFolder, const char* from, int toFolder, const char* to) {
            return ::renameat(fromFolder, from, toFolder, to);
        },
        [](int folder, const char* name, int flags) { return ::unlinkat(folder, name, flags); },
        [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
        [](int folder, const char* name, mode_t mode) { return ::mkdirat(folder, name, mode); },
        [](int fd, void* buffer, std::size_t size, off_t offset) {
            return ::pread(fd, buffer, size, offset);
        },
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

// ---- Descriptor -------------------------------------------------------------------------------

Descriptor::~Descriptor() {
    if (m_fd >= 0)
        ::close(m_fd);
}

Descriptor::Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

// ---- Folders ----------------------------------------------------------------------------------

namespace {

// A name that stays inside its folder: no separator, and neither "." nor "..".
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The folder name in parent, never following a link: readable where it may be read, else a
// handle that only reaches below it. -1 on failure, with the reason and errno. The entry is
// opened as it is and then examined, so a link swapped in is seen as a link, never as whatever
// it points to.
int openFolderFd(int parent, const std::string& name, FolderFailure& why) {
    const int entry =
        fileSystemOps().openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (entry < 0) {
        why = FolderFailure::create;
        return -1;
    }
    struct stat st {};
    if (::fstat(entry, &st) != 0 || !S_ISDIR(st.st_mode)) {
        const bool link = S_ISLNK(st.st_mode);
        ::close(entry);
        why = link ? FolderFailure::redirected : FolderFailure::create;
        errno = link ? ELOOP : ENOTDIR;
        return -1;
    }
    // "." below the handle is that same folder, reached by no name that could change.
    const int readable = fileSystemOps().openat(entry, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (readable < 0 && errno == EACCES)
        return entry;
    const int error = errno;
    ::close(entry);
    why = FolderFailure::create;
    errno = error;
    return readable;
}

} // namespace

// The batch's record of the folders it makes, as the walk below uses it.
struct NewFolderWalk {
    using state = NewFolders::state;
    using folder = NewFolders::folder;
    using key = std::tuple<dev_t, ino_t, std::string>;

    // The folder's record, made when there is none; whether the caller is to make the folder:
    // the first to ask, or the first after its maker could not make it.
    static std::pair<folder*, bool> claim(NewFolders& batch, const key& k) {
        const std::lock_guard lock(batch.m_mu);
        std::unique_ptr<folder>& slot = batch.m_folders[k];
        if (!slot)
            slot = std::make_unique<folder>();
        else if (slot->now != state::unmade)
            return {slot.get(), false};
        slot->now = state::making;
        return {slot.get(), true};
    }
    static const folder* find(NewFolders& batch, const key& k, state& now) {
        const std::lock_guard lock(batch.m_mu);
        const auto found = batch.m_folders.find(k);
        if (found == batch.m_folders.end())
            return nullptr;
        now = found->second->now;
        return found->second.get();
    }
    static void settle(NewFolders& batch, folder& f, state now) {
        {
            const std::lock_guard lock(batch.m_mu);
            f.now = now;
        }
        batch.m_changed.notify_all();
    }
    // The maker's mkdir is quick: a writer that finds the folder being made waits for it alone.
    static state madeOrNot(NewFolders& batch, const folder& f) {
        std::unique_lock lock(batch.m_mu);
        batch.m_changed.wait(lock, [&] { return f.now != state::making; });
        return f.now;
    }
};

namespace {

// Makes the folder name in parent and flushes the parent, once for the batch: a writer that meets
// the folder being made by another lists it in `made` instead, to be proven before its file
// counts.
FolderFailure makeFolder(int parent, const std::string& name, NewFolders* batch,
                         std::vector<NewFolders::Proof>& made) {
    using state = NewFolderWalk::state;
    if (batch == nullptr) {
        if (fileSystemOps().mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
            return FolderFailure::create;
        // Also when someone made it a moment ago: its flush may not have happened yet.
        return fileSystemOps().fsync(parent) == 0 ? FolderFailure::none : FolderFailure::sync;
    }
    const auto parentIdentity = identityOf(parent);
    if (!parentIdentity)
        return FolderFailure::create;
    const NewFolderWalk::key key{parentIdentity->device, parentIdentity->inode, name};
    for (;;) {
        auto [f, maker] = NewFolderWalk::claim(*batch, key);
        if (!maker) {
            const state now = NewFolderWalk::madeOrNot(*batch, *f);
            if (now == state::unmade)
                continue; // its maker could not make it: this writer tries
            if (now == state::failed)
                return FolderFailure::sync;
            if (now == state::flushing)
                made.emplace_back(f);
            return FolderFailure::none;
        }
        if (fileSystemOps().mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
            NewFolderWalk::settle(*batch, *f, state::unmade);
            return FolderFailure::create;
        }
        // Also when someone outside the batch made it a moment ago.
        NewFolderWalk::settle(*batch, *f, state::flushing);
        const bool flushed = fileSystemOps().fsync(parent) == 0;
        NewFolderWalk::settle(*batch, *f, flushed ? state::flushed : state::failed);
        return flushed ? FolderFailure::none : FolderFailure::sync;
    }
}

// An existing folder that the batch made is noted in `made` while its parent's flush is still to
// end; one whose flush failed fails the walk, and one its maker could not make (someone else
// did) is made anew, so that its parent is flushed.
FolderFailure foundFolder(int parent, const std::string& name, NewFolders& batch,
                          std::vector<NewFolders::Proof>& made) {
    using state = NewFolderWalk::state;
    const auto parentIdentity = identityOf(parent);
    if (!parentIdentity)
        return FolderFailure::create;
    state now = state::flushed;
    const auto* f = NewFolderWalk::find(
        batch, NewFolderWalk::key{parentIdentity->device, parentIdentity->inode, name}, now);
    if (f == nullptr || now == state::flushed)
        return FolderFailure::none;
    if (now == state::failed)
        return FolderFailure::sync;
    if (now == state::unmade)
        return makeFolder(parent, name, &batch, made);
    made.emplace_back(f);
    return FolderFailure::none;
}

FolderOutcome walkFolders(int base, const fs::path& relative, bool create,
                          NewFolders* batch = nullptr) {
    FolderOutcome out;
    out.folder = Descriptor(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!out.folder) {
        out.failure = FolderFailure::create;
        return out;
    }
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (!plainName(name)) {
            out.folder = Descriptor();
            out.failure = FolderFailure::redirected;
            return out;
        }
        const int parent = out.folder.get();
        FolderFailure why = FolderFailure::none;
        int fd = openFolderFd(parent, name, why);
        FolderFailure made = FolderFailure::none;
        if (fd < 0 && errno == ENOENT && create) {
            made = makeFolder(parent, name, batch, out.made);
            if (made == FolderFailure::none)
                fd = openFolderFd(parent, name, why);
        } else if (fd >= 0 && batch != nullptr) {
            made = foundFolder(parent, name, *batch, out.made);
        }
        if (made != FolderFailure::none) {
            if (fd >= 0)
                ::close(fd);
            out.folder = Descriptor();
            out.failure = made;
            return out;
        }
        if (fd < 0) {
            out.failure = why;
            out.folder = Descriptor();
            return out;
        }
        out.folder = Descriptor(fd);
    }
    return out;
}

FolderOutcome walkFromTop(const fs::path& absolute, bool create) {
    FolderOutcome out;
    if (!absolute.is_absolute()) {
        out.failure = FolderFailure::create;
        return out;
    }
    const Descriptor top(
        fileSystemOps().openat(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!top) {
        out.failure = FolderFailure::create;
        return out;
    }
    return walkFolders(top.get(), absolute.relative_path(), create);
}

} // namespace

FolderOutcome openFolder(int parent, const std::string& name) {
    return walkFolders(parent, fs::path(name), false);
}

FolderOutcome openFolderPath(const fs::path& absolute) {
    return walkFromTop(absolute, false);
}

FolderOutcome makeFolders(int base, const fs::path& relative, NewFolders* batch) {
    return walkFolders(base, relative, true, batch);
}

bool NewFolders::prove(const Proof& proof) const {
    std::unique_lock lock(m_mu);
    m_changed.wait(lock, [&] {
        return proof.m_folder->now != state::making && proof.m_folder->now != state::flushing;
    });
    return proof.m_folder->now == state::flushed;
}

FolderOutcome makeFolderPath(const fs::path& absolute) {
    return walkFromTop(absolute, true);
}

namespace {

FileIdentity identityOf(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino};
}

// Walks the folder names of `folders` from `from`, each step opened without following a link and
// only as a way through (O_PATH), and gives use() the folder reached: `from` itself when there is
// no name. False when a step fails.
template <class Use> bool walkThrough(int from, const fs::path& folders, Use use) {
    Descriptor step;
    int at = from;
    for (const fs::path& part : folders) {
        const std::string name = part.string();
        if (!plainName(name))
            return false;
        step = Descriptor(fileSystemOps().openat(at, name.c_str(),
                                                 O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0));
        if (!step)
            return false;
        at = step.get();
    }
    return use(at);
}

Descriptor openTop() {
    return Descriptor(fileSystemOps().openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
}

} // namespace

std::optional<FileIdentity> identityOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return identityOf(st);
}

std::optional<FileIdentity> folderHolding(int folder, const fs::path& relative,
                                          const FileIdentity& expected) {
    const std::string name = relative.filename().string();
    std::optional<FileIdentity> holding;
    if (plainName(name)) {
        walkThrough(folder, relative.parent_path(), [&](int at) {
            struct stat st {};
            if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                identityOf(st) == expected)
                holding = identityOf(at);
            return true;
        });
    }
    return holding;
}

std::optional<FileIdentity> folderAt(int folder, const fs::path& relative) {
    std::optional<FileIdentity> reached;
    walkThrough(folder, relative, [&](int at) {
        reached = identityOf(at);
        return true;
    });
    return reached;
}

bool leadsTo(int folder, const fs::path& relative, const FileIdentity& expected) {
    if (relative.empty())
        return identityOf(folder) == expected;
    return folderHolding(folder, relative, expected).has_value();
}

bool pathLeadsTo(const fs::path& absolute, const FileIdentity& expected) {
    const Descriptor top = openTop();
    return absolute.is_absolute() && top && leadsTo(top.get(), absolute.relative_path(), expected);
}

std::vector<FileIdentity> foldersOnPath(const fs::path& absolute) {
    std::vector<FileIdentity> out;
    if (!absolute.is_absolute())
        return out;
    const fs::path names = absolute.relative_path();
    auto next = names.begin();
    for (Descriptor at = openTop(); at;) {
        const auto identity = identityOf(at.get());
        if (!identity)
            break;
        out.push_back(*identity);
        if (next == names.end())
            break;
        const std::string name = (next++)->string();
        if (!plainName(name))
            break;
        at = Descriptor(fileSystemOps().openat(at.get(), name.c_str(),
                                               O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0));
    }
    return out;
}

bool removeName(int folder, const std::string& name, const FileIdentity& expected) {
    struct stat found {};
    return plainName(name) && ::fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
           identityOf(found) == expected && fileSystemOps().unlinkat(folder, name.c_str(), 0) == 0;
}

bool removeBelow(int folder, const fs::path& relative, const FileIdentity& expected) {
    const std::string name = relative.filename().string();
    return walkThrough(folder, relative.parent_path(),
                       [&](int at) { return removeName(at, name, expected); });
}

// ---- Files ------------------------------------------------------------------------------------

namespace {

bool createNamed(int folder, const std::string& prefix, const std::string& suffix, int access,
                 CreatedFile& out, int& error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + randomDecimal() + suffix;
        const int fd = fileSystemOps().openat(
            folder, name.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            out = CreatedFile{std::move(name), fd};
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

// The descriptor's entry in /proc, through which a file open at it gets a name: the entry is the
// file itself, not a path looked up again. (Linking the descriptor directly, AT_EMPTY_PATH,
// needs a privilege that even root lacks in some containers.)
std::string descriptorEntry(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// A name for the file open at fd, which may have none yet.
int linkDescriptor(int fd, int folder, const char* name) {
    return fileSystemOps().linkat(AT_FDCWD, descriptorEntry(fd).c_str(), folder, name,
                                  AT_SYMLINK_FOLLOW);
}

} // namespace

bool createExclusive(int folder, const std::string& prefix, const std::string& suffix,
                     CreatedFile& out, int& error) {
    return createNamed(folder, prefix, suffix, O_WRONLY, out, error);
}

TemporaryFile::~TemporaryFile() {
    reset();
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : m_folder(other.m_folder), m_fd(std::exchange(other.m_fd, -1)),
      m_name(std::exchange(other.m_name, {})), m_prefix(std::move(other.m_prefix)),
      m_suffix(std::move(other.m_suffix)), m_keep(other.m_keep) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        reset();
        m_folder = other.m_folder;
        m_fd = std::exchange(other.m_fd, -1);
        m_name = std::exchange(other.m_name, {});
        m_prefix = std::move(other.m_prefix);
        m_suffix = std::move(other.m_suffix);
        m_keep = other.m_keep;
    }
    return *this;
}

void TemporaryFile::reset() {
    if (m_fd >= 0)
        fileSystemOps().close(m_fd);
    m_fd = -1;
    dropName();
    m_keep = false;
}

bool TemporaryFile::create(int folder, const std::string& prefix, const std::string& suffix,
                           int& error) {
    reset();
    m_folder = folder;
    m_prefix = prefix;
    m_suffix = suffix;
    // Without /proc an unnamed file could never be given its name: the named file serves.
    int fd = -1;
    if (::access("/proc/self/fd", F_OK) == 0)
        fd = fileSystemOps().openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    else
        errno = EOPNOTSUPP; // not the access's own ENOENT, which would fail the named file too
    if (fd >= 0) {
        m_fd = fd;
        return true;
    }
    // EOPNOTSUPP: this file system has no unnamed files (vfat, NFS, ...); EISDIR: the kernel
    // predates them. Anything else would fail a named file as well.
    if (errno != EOPNOTSUPP && errno != EISDIR) {
        error = errno;
        return false;
    }
    CreatedFile named;
    if (!createNamed(folder, prefix, suffix, O_RDWR, named, error))
        return false;
    m_fd = named.fd;
    m_name = std::move(named.name);
    return true;
}

bool TemporaryFile::close() {
    const int kept = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    const bool closed = fileSystemOps().close(m_fd) == 0;
    m_fd = kept;
    return closed && kept >= 0;
}

bool TemporaryFile::linkAs(int folder, const std::string& name) const {
    if (!m_name.empty())
        return fileSystemOps().linkat(m_folder, m_name.c_str(), folder, name.c_str(), 0) == 0;
    return linkDescriptor(m_fd, folder, name.c_str()) == 0;
}

bool TemporaryFile::giveName() {
    if (!m_name.empty())
        return true;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = m_prefix + randomDecimal() + m_suffix;
        if (linkDescriptor(m_fd, m_folder, name.c_str()) == 0) {
            m_name = std::move(name);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

void TemporaryFile::dropName() {
    if (!m_name.empty() && !m_keep)
        fileSystemOps().unlinkat(m_folder, m_name.c_str(), 0);
    m_name.clear();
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

bool syncFolder(int folder) {
    return fileSystemOps().fsync(folder) == 0;
}

bool existsNoFollow(const fs::path& path, int& error) {
    struct stat st {};
    error = 0;
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    if (errno != ENOENT)
        error = errno;
    return false;
}

} // namespace tagwright::dicomcore
