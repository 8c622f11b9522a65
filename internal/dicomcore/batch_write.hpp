// The batch write: it accepts only the request whose preview it approved, re-examines every
// source and output path before writing anything, writes each planned file through a verified
// temporary file committed by a hard link, and stores the report of the batch.
#pragma once

#include "dicomcore/records.hpp"
#include "dicomcore/result.hpp"
#include "filesystem.hpp"
#include "preview.hpp"
#include "scan.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tagwright::dicomcore {

// Told the output path of each file at the moment it counts as written (tests only).
using WrittenHook = void (*)(const std::string& output);

// Runs the batch of the approval taken from the engine (none: no preview to repeat), the files
// on up to `workers` threads, fewer when the descriptors they would hold come near the limit.
Result<nlohmann::json> executeJob(const sessionMap& sessions, std::optional<approval> taken,
                                  const JobRequest& request, unsigned workers,
                                  WrittenHook written = nullptr);

// The output root as the batch write holds it: its canonical path, a handle opened once without
// following links, from which every output below it is reached, and the identity of that folder,
// which its path must still lead to whenever an output is answered for.
struct outputFolder {
    std::filesystem::path path;
    int fd = -1;
    FileIdentity identity;
};

// The new names of one batch, folder by folder, and the folder flushes that make them durable.
// A flush of a folder is what makes a new name in it survive a power loss, and it costs as much
// for one name as for many: a file's name is listed as waiting in its folder, and each flush
// covers exactly the names waiting when it began. After its link a writer flushes the folder
// only when no flush of it is running, and otherwise goes on: writers never wait for each other.
// Before a file counts as written, its taker (prove) makes sure that a flush begun after the
// link has succeeded, waiting for one that runs or flushing itself.
//
// A failed flush fails every name it covered and every name linked while it ran: the file system
// reports a failed write-back once to each open file, so no later flush could prove them. Each is
// removed through the folder's handle, where it still names its file.
//
// Each folder with names waiting keeps a handle of its own (a duplicate of its writer's), at most
// `maxHeld` of them at once; a folder that cannot be held has its writer flush it at once.
class FolderFlushes {
    struct folder;

public:
    explicit FolderFlushes(unsigned maxHeld) : m_maxHeld(maxHeld) {}
    ~FolderFlushes();
    FolderFlushes(const FolderFlushes&) = delete;
    FolderFlushes& operator=(const FolderFlushes&) = delete;

    // One listed name; empty when its folder could not be held.
    class Ticket {
    public:
        explicit operator bool() const { return m_folder != nullptr; }

    private:
        friend class FolderFlushes;
        folder* m_folder = nullptr;
        std::size_t m_index = 0;
    };

    enum class Linked { listed, unlisted, failed };
    struct Listing {
        Linked linked = Linked::failed;
        Ticket ticket; // when listed
    };

    // Lists `name` as waiting in the folder held at `into` and links the temporary file under it,
    // as one step under the folder's lock: no flush can begin between the two unseen, and a list
    // that cannot grow leaves no name behind. When the folder cannot be held, nothing is listed
    // and nothing linked: `unlisted`, and the caller links and flushes on its own.
    Listing link(int into, const std::string& name, const FileIdentity& file,
                 const TemporaryFile& temporary);

    // The writer's flush after its link: only when no flush of the folder runs and the name is
    // still waiting. Answers whether the name is still good (false: a failed flush took it).
    bool flushIfIdle(const Ticket& ticket);

    // The writer takes its name back (its checks after the link failed): removed where it still
    // names its file. False when a failed flush had already taken it.
    bool withdraw(const Ticket& ticket);

    // The taker's proof before the file counts: true once a flush of the folder begun after the
    // link has succeeded, waiting for one that runs or flushing itself; false when one failed.
    bool prove(const Ticket& ticket);

private:
    enum class state { waiting, flushed, failed, withdrawn };
    struct entry {
        std::string name;
        FileIdentity file;
        state now = state::waiting;
    };
    struct folder {
        std::mutex mu;
        std::condition_variable ended; // a flush of the folder ended
        int handle = -1;               // held while names wait or a flush runs
        bool running = false;
        std::vector<entry> names;
        std::vector<std::size_t> waiting;  // not yet covered by a flush that began
        std::vector<std::size_t> covering; // covered by the flush that runs
    };

    folder& folderOf(const FileIdentity& identity);
    bool takeHandle(folder& f, int into);
    void releaseWhenIdle(folder& f);
    void flush(folder& f, std::unique_lock<std::mutex>& lock);

    const unsigned m_maxHeld;
    std::atomic<unsigned> m_held{0};
    std::mutex m_mu; // guards m_folders; a folder's own state is guarded by its lock
    std::map<std::pair<dev_t, ino_t>, std::unique_ptr<folder>> m_folders;
};

// One file written and verified: whether its pixel digest was compared, the file's identity,
// which its path must lead to when the answer lists it, that of the folder it was linked into,
// through which it is taken back should it fail later, its name as listed for a flush of its
// folder (empty when its writer flushed the folder itself), and the folders on its way that other
// writers of the batch made, whose parents' flushes it needs as well.
struct writtenOutput {
    bool pixels = false;
    FileIdentity identity;
    FileIdentity folder;
    FolderFlushes::Ticket listed;
    std::vector<NewFolders::Proof> folders;
};

// The batch's shared records of its new names: those of the files, and those of the folders.
struct batchNames {
    FolderFlushes files;
    NewFolders folders;
};

// Writes and verifies one planned file. Shares nothing with other calls but what it is given: the
// root's handle is only read, the UID map is safe to share between threads, and so are the
// batch's records of its new names.
Result<writtenOutput> writeOne(const std::vector<Rule>& rules, UIDMap& uids,
                               const outputFolder& root, batchNames& names, const plan& p);

} // namespace tagwright::dicomcore
