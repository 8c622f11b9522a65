#include "batch_write.hpp"

#include "change_row.hpp"
#include "dicomcore/answer_names.hpp"
#include "dicomcore/text.hpp"
#include "digest.hpp"
#include "document.hpp"
#include "document_reading.hpp"
#include "filesystem.hpp"
#include "fingerprint.hpp"
#include "json_text.hpp"
#include "output_paths.hpp"
#include "preflight.hpp"
#include "rule_application.hpp"
#include "serialised_output.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tagwright::dicomcore {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The rows a write must reproduce, keyed by tag: the last row of a tag decides.
Status verifyChanges(const document& written, const std::vector<ChangeRow>& rows) {
    std::map<Tag, const ChangeRow*> lastByTag;
    for (const ChangeRow& row : rows)
        lastByTag[row.tag] = &row;
    for (const auto& [tag, row] : lastByTag) {
        const element* found = written.find(tag);
        if (!row->after) {
            if (found != nullptr)
                return Error{"标签删除回读验证失败"};
            continue;
        }
        const std::string expected(trimTrailingBlanksAndNuls(*row->after));
        if (found == nullptr || written.value(tag) != expected)
            return Error{"修改值回读验证失败"};
    }
    return {};
}

struct readBack {
    document doc;
    bool asWritten = false; // the bytes read back are the bytes written
};

// Reads the written file back as a document. Bytes equal to those written whose digest is the
// one of the output the preview parsed are that very output, which the platform parser has
// already accepted: they are walked by our own reader alone. Anything else is read in full, gate
// included, and its failure is the file's.
Result<readBack> readOutputBack(int fd, const SerialisedOutput& written,
                                const std::string& previewed) {
    const WholeFile bytes = readWholeFile(fd);
    if (!bytes.bytes) {
        ReadOutcome full = readDocument(fd); // words the reading failure as every read does
        if (!full.doc)
            return full.error.value_or(Error{"无法读取文件"});
        return readBack{std::move(*full.doc), written.equals(*full.bytes)};
    }
    const bool asWritten = written.equals(*bytes.bytes);
    if (asWritten && !previewed.empty() && hashBytes(*bytes.bytes) == previewed) {
        if (auto walked = walkProvenOutput(bytes.bytes))
            return readBack{std::move(*walked), true};
    }
    TW_TRY_ASSIGN(document doc, parseDocument(bytes.bytes));
    return readBack{std::move(doc), asWritten};
}

// The re-examination of one plan before any write.
Status recheckPlan(const plan& p, const fs::path& root, const std::vector<fs::path>& folders) {
    const auto current = fileHash(p.source.path);
    if (!current || *current != p.sourceHash)
        return Error{"源文件在预览后已改变，请重新扫描预览"};
    const auto checked = canonicalOutput(p.output);
    if (!checked || checked->string() != p.output || !within(*checked, root))
        return Error{"输出路径在预览后已改变"};
    if (withinAny(*checked, folders))
        return Error{"输出目录必须位于源文件夹之外，避免覆盖或混入源文件"};
    int error = 0;
    if (existsNoFollow(p.output, error) || error != 0)
        return Error{"输出文件在预览后已存在，请重新预览"};
    return {};
}

// The most descriptors one file in flight holds at once: its source (read, or streamed into a
// digest), the temporary file and the duplicate its close step makes, and the folders on the way
// to its output, opened from the root's handle (a folder, its entry and its readable handle while
// the walk steps down), with room to spare; the room covers the one folder handle per file in
// flight that the batch's folder flushes may hold.
constexpr unsigned kDescriptorsPerFile = 8;

// The report's file, kept by identity so that it is listed only where its path leads to it.
struct writtenReport {
    std::string name;
    FileIdentity identity;
};

// Writes the report through the root's handle; none when no file could be created.
std::optional<writtenReport> writeReport(json& answer, const outputFolder& root) {
    CreatedFile created;
    int error = 0;
    if (!createExclusive(root.fd, "tagwright-report-", ".json", created, error)) {
        answer[answer::result::warnings] = json::array({"文件已导出，但无法保存验证报告"});
        return std::nullopt;
    }
    answer[answer::result::reportPath] = (root.path / created.name).string();
    const std::string text = reportText(answer);
    const bool written = writeAll(created.fd, asBytes(text));
    const auto identity = identityOf(created.fd);
    const bool closed = fileSystemOps().close(created.fd) == 0;
    if (!written || !closed || !identity) {
        answer[answer::result::reportPath] = "";
        answer[answer::result::warnings] = json::array({"文件已导出，但验证报告写入不完整"});
    }
    if (!identity)
        return std::nullopt;
    return writtenReport{created.name, *identity};
}

const char* folderFailureText(FolderFailure failure) {
    switch (failure) {
    case FolderFailure::redirected:
        return "输出目录安全检查失败";
    case FolderFailure::sync:
        return "输出同步失败";
    default:
        return "无法创建输出目录";
    }
}

// The output's path below the root, refused when it would leave the root or name no file.
Result<fs::path> belowRoot(const outputFolder& root, const plan& p) {
    fs::path relative = fs::path(p.output).lexically_relative(root.path);
    const std::string name = relative.filename().string();
    if (!within(p.output, root.path) || relative.empty() || name.empty() || name == "." ||
        name == "..")
        return Error{"输出目录安全检查失败"};
    return relative;
}

// What became of one plan.
struct fileOutcome {
    std::optional<Error> failure; // none: written, verified and committed
    writtenOutput written;
};

// As the answer is made, every output it lists must be reached by its own path, from "/" and
// without a link, as the very file written: the root's path must lead to the root held, and the
// output's path below it to the file. Someone who may rename folders on the way could otherwise
// make a listed path name another file, or none. The files of one folder are checked against one
// state of it: once all are found, the folder's path must still lead to the folder each of them
// was found in (two folders swapping names meanwhile fail the files found before the swap). An
// output that fails is taken back where its path still leads to it; folders are never reopened
// by their paths. Answers whether any output failed now.
bool confirmOutputs(const std::vector<plan>& plans, const outputFolder& root,
                    std::vector<fileOutcome>& outcomes) {
    if (std::all_of(outcomes.begin(), outcomes.end(),
                    [](const fileOutcome& o) { return o.failure.has_value(); }))
        return false;
    const bool rootInPlace = pathLeadsTo(root.path, root.identity);
    bool failedNow = false;
    const auto fail = [&](std::size_t i) {
        fileOutcome& outcome = outcomes[i];
        if (const auto relative = belowRoot(root, plans[i]))
            removeBelow(root.fd, *relative, outcome.written.identity);
        outcome.failure = Error{"输出目录安全检查失败"};
        failedNow = true;
    };
    std::map<fs::path, std::vector<std::pair<std::size_t, FileIdentity>>> byFolder;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (outcomes[i].failure)
            continue;
        const auto relative = belowRoot(root, plans[i]);
        const auto holding = rootInPlace && relative
                                 ? folderHolding(root.fd, *relative, outcomes[i].written.identity)
                                 : std::nullopt;
        if (holding)
            byFolder[relative->parent_path()].emplace_back(i, *holding);
        else
            fail(i);
    }
    for (const auto& [folder, files] : byFolder) {
        const auto now = folderAt(root.fd, folder);
        for (const auto& [i, seen] : files) {
            if (now != seen)
                fail(i);
        }
    }
    return failedNow;
}

using foldersOfFailed =
    std::map<std::pair<dev_t, ino_t>, std::vector<std::pair<std::string, FileIdentity>>>;

// Takes back the failed outputs of `elsewhere` found in the folder held at `folder`; whether that
// folder was one of theirs.
bool takeBackIn(int folder, foldersOfFailed& elsewhere) {
    const auto identity = identityOf(folder);
    const auto names =
        identity ? elsewhere.find({identity->device, identity->inode}) : elsewhere.end();
    if (names == elsewhere.end())
        return false;
    for (const auto& [name, file] : names->second)
        removeName(folder, name, file);
    elsewhere.erase(names);
    return true;
}

// The folders among the entries of the folder held at `parent`, each looked into.
void takeBackAmongEntries(int parent, foldersOfFailed& elsewhere) {
    const int listing = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0)
            ::close(listing);
        return;
    }
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (name != "." && name != ".." &&
            ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            elsewhere.count({st.st_dev, st.st_ino}) != 0)
            folders.push_back(name);
    }
    ::closedir(entries);
    for (const std::string& name : folders) {
        const FolderOutcome held = openFolder(parent, name);
        if (held.folder && takeBackIn(held.folder.get(), elsewhere) && elsewhere.empty())
            return;
    }
}

// An output that failed its check after it had its name may have been where its path did not
// lead at that moment, folders being swapped: it goes wherever its path leads to it now, and else
// through the folder it was linked into, wherever among the batch's output folders that folder is
// now (two folders that swapped names hold each other's outputs), or beside them under another
// name (a folder exchanged with a link). One folder is held at a time.
void takeBackFailedOutputs(const std::vector<plan>& plans, const outputFolder& root,
                           const std::vector<fileOutcome>& outcomes) {
    foldersOfFailed elsewhere;
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const auto relative = belowRoot(root, plans[i]);
        if (!relative)
            continue;
        folders.insert(relative->parent_path());
        const writtenOutput& written = outcomes[i].written;
        if (!outcomes[i].failure || written.identity == FileIdentity{} ||
            removeBelow(root.fd, *relative, written.identity))
            continue;
        elsewhere[{written.folder.device, written.folder.inode}].emplace_back(
            relative->filename().string(), written.identity);
    }
    // Folders that keep swapping names may show one of them at two paths in one pass: another
    // pass follows as long as the last one found a folder.
    for (bool found = true; found && !elsewhere.empty();) {
        found = false;
        for (const fs::path& folder : folders) {
            const FolderOutcome held = openFolder(root.fd, folder.string());
            if (held.folder && takeBackIn(held.folder.get(), elsewhere)) {
                found = true;
                if (elsewhere.empty())
                    return;
            }
        }
    }
    std::set<fs::path> parents;
    for (const fs::path& folder : folders) {
        if (!folder.empty())
            parents.insert(folder.parent_path());
    }
    for (const fs::path& parent : parents) {
        const FolderOutcome held = openFolder(root.fd, parent.string());
        if (held.folder)
            takeBackAmongEntries(held.folder.get(), elsewhere);
        if (elsewhere.empty())
            return;
    }
}

} // namespace

// ---- Folder flushes ---------------------------------------------------------------------------

FolderFlushes::~FolderFlushes() {
    for (const auto& [identity, f] : m_folders) {
        if (f && f->handle >= 0)
            ::close(f->handle);
    }
}

FolderFlushes::folder& FolderFlushes::folderOf(const FileIdentity& identity) {
    const std::lock_guard lock(m_mu);
    std::unique_ptr<folder>& slot = m_folders[{identity.device, identity.inode}];
    if (!slot)
        slot = std::make_unique<folder>();
    return *slot;
}

// Under the folder's lock.
bool FolderFlushes::takeHandle(folder& f, int into) {
    if (f.handle >= 0)
        return true;
    unsigned held = m_held.load();
    do {
        if (held >= m_maxHeld)
            return false;
    } while (!m_held.compare_exchange_weak(held, held + 1));
    f.handle = ::fcntl(into, F_DUPFD_CLOEXEC, 0);
    if (f.handle >= 0)
        return true;
    --m_held;
    return false;
}

// Under the folder's lock: with no name waiting and no flush running, nobody needs the handle.
void FolderFlushes::releaseWhenIdle(folder& f) {
    if (f.handle < 0 || f.running || !f.waiting.empty())
        return;
    ::close(f.handle);
    f.handle = -1;
    --m_held;
}

FolderFlushes::Listing FolderFlushes::link(int into, const std::string& name,
                                           const FileIdentity& file,
                                           const TemporaryFile& temporary) {
    const auto identity = identityOf(into);
    if (!identity)
        return {Linked::unlisted, {}};
    folder& f = folderOf(*identity);
    const std::lock_guard lock(f.mu);
    if (!takeHandle(f, into))
        return {Linked::unlisted, {}};
    const std::size_t index = f.names.size();
    const auto unlist = [&] {
        if (f.names.size() > index)
            f.names.pop_back();
        if (!f.waiting.empty() && f.waiting.back() == index)
            f.waiting.pop_back();
        releaseWhenIdle(f);
    };
    // Listed first: a list that cannot grow must fail the file before its name exists.
    try {
        f.names.push_back(entry{name, file});
        f.waiting.push_back(index);
        if (!temporary.linkAs(into, name)) {
            unlist();
            return {Linked::failed, {}};
        }
    } catch (...) {
        unlist();
        throw;
    }
    Listing listing{Linked::listed, {}};
    listing.ticket.m_folder = &f;
    listing.ticket.m_index = index;
    return listing;
}

// Under the folder's lock, no flush of it running and its handle held; the lock is let go while
// the disk works.
void FolderFlushes::flush(folder& f, std::unique_lock<std::mutex>& lock) {
    f.running = true;
    std::swap(f.covering, f.waiting); // the list that was emptied last keeps its room
    const int handle = f.handle;
    lock.unlock();
    const bool flushed = syncFolder(handle);
    lock.lock();
    f.running = false;
    const auto settle = [&](std::size_t i) {
        entry& e = f.names[i];
        if (e.now != state::waiting)
            return; // withdrawn by its writer meanwhile
        e.now = flushed ? state::flushed : state::failed;
        if (!flushed)
            removeName(handle, e.name, e.file);
    };
    for (const std::size_t i : f.covering)
        settle(i);
    f.covering.clear();
    if (!flushed) {
        // Linked while the failed flush ran: a later flush of this handle would not report the
        // write-back that failed, and could not prove them.
        for (const std::size_t i : f.waiting)
            settle(i);
        f.waiting.clear();
    }
    releaseWhenIdle(f);
    f.ended.notify_all();
}

bool FolderFlushes::flushIfIdle(const Ticket& ticket) {
    folder& f = *ticket.m_folder;
    std::unique_lock lock(f.mu);
    if (f.names[ticket.m_index].now == state::waiting && !f.running)
        flush(f, lock);
    return f.names[ticket.m_index].now != state::failed;
}

bool FolderFlushes::withdraw(const Ticket& ticket) {
    folder& f = *ticket.m_folder;
    const std::lock_guard lock(f.mu);
    entry& e = f.names[ticket.m_index];
    if (e.now == state::failed)
        return false;
    if (e.now == state::waiting)
        std::erase(f.waiting, ticket.m_index); // when it is covered, the flush passes over it
    e.now = state::withdrawn;
    releaseWhenIdle(f);
    return true;
}

bool FolderFlushes::prove(const Ticket& ticket) {
    folder& f = *ticket.m_folder;
    std::unique_lock lock(f.mu);
    for (;;) {
        const state now = f.names[ticket.m_index].now;
        if (now != state::waiting)
            return now == state::flushed;
        // A flush that runs either covers the name or began before its link: either way it
        // decides or makes room for one that will.
        if (f.running)
            f.ended.wait(lock);
        else
            flush(f, lock);
    }
}

Result<writtenOutput> writeOne(const std::vector<Rule>& rules, UIDMap& uids,
                               const outputFolder& root, batchNames& names, const plan& p) {
    FolderFlushes& flushes = names.files;
    const std::string& sourcePath = p.source.path;
    // A source of another size than the one planned has changed: it is refused before a byte of
    // it is read, so that a file swapped for a larger one never takes more memory than planned.
    const Descriptor source(fileSystemOps().openat(
        AT_FDCWD, sourcePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0));
    if (!source)
        return Error{"无法读取文件"};
    struct stat opened {};
    if (::fstat(source.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
        static_cast<std::uint64_t>(opened.st_size) != p.sourceLength)
        return Error{"源文件已改变，未导出此文件"};
    bool grew = false;
    WholeFile whole = readWholeFile(source.get(), [&](std::uint64_t bytes) {
        grew = bytes > p.sourceLength + 1;
        return !grew;
    });
    if (grew)
        return Error{"源文件已改变，未导出此文件"};
    const std::string sourceHash = whole.bytes ? hashBytes(*whole.bytes) : std::string();
    // Bytes of the digest and length of those that the preview read are the very bytes the gate
    // accepted then: our own reader checks them again, the platform parser need not.
    const bool proven =
        whole.bytes && whole.bytes->size() == p.sourceLength && sourceHash == p.sourceHash;
    ReadOutcome read =
        readDocument(std::move(whole), proven ? Gate::proven : Gate::run, p.source.tags.size());
    if (!read.doc)
        return *read.error;
    if (sourceHash != p.sourceHash)
        return Error{"源文件已改变，未导出此文件"};
    document& doc = *read.doc;
    TW_TRY_ASSIGN(const auto rows, applyRules(doc, rules, uids, p.source.id));
    if (rows != p.changes)
        return Error{"执行修改与预览不一致"};
    // Views into the source's buffer: the output is never held whole in memory.
    TW_TRY_ASSIGN(const SerialisedOutput output, SerialisedOutput::of(doc));

    // The output is reached from the root's handle only, one folder at a time and never through
    // a link, so no path checked here can be swapped for another before it is used.
    TW_TRY_ASSIGN(const fs::path relative, belowRoot(root, p));
    const std::string name = relative.filename().string();
    FolderOutcome folder = makeFolders(root.fd, relative.parent_path(), &names.folders);
    if (folder.failure != FolderFailure::none)
        return Error{folderFailureText(folder.failure)};
    const int into = folder.folder.get();

    TemporaryFile temporary;
    int error = 0;
    if (!temporary.create(into, ".tagwright-", ".partial", error))
        return Error{"无法创建输出文件"};
    if (!output.writeTo(temporary.fd()))
        return Error{"输出写入失败"};
    if (fileSystemOps().fsync(temporary.fd()) != 0)
        return Error{"输出同步失败"};
    if (!temporary.close())
        return Error{"输出关闭失败"};

    TW_TRY_ASSIGN(const readBack back, readOutputBack(temporary.fd(), output, p.outputHash));
    if (pixelHash(back.doc) != p.pixelHash)
        return Error{"像素完整性校验失败，未保留输出"};
    TW_TRY(verifyChanges(back.doc, p.changes));
    // The checks above look at the pixels and the edited elements only; the file read back must
    // also be exactly what was written, so that damage anywhere else cannot be committed.
    if (!back.asWritten)
        return Error{"输出写入失败"};
    const auto after = fileHash(sourcePath);
    if (!after || *after != p.sourceHash)
        return Error{"源文件完整性校验失败"};
    const auto identity = identityOf(temporary.fd());
    if (!identity)
        return Error{"无法安全提交输出文件，可能已存在同名文件"};
    const FolderFlushes::Listing listing = flushes.link(into, name, *identity, temporary);
    const FolderFlushes::Ticket& listed = listing.ticket;
    if (listing.linked == FolderFlushes::Linked::failed ||
        (listing.linked == FolderFlushes::Linked::unlisted && !temporary.linkAs(into, name)))
        return Error{"无法安全提交输出文件，可能已存在同名文件"};

    // On every way out but success the name is taken back where it still names the output; a
    // failed flush of the folder may have taken it first (false), which is then the reason.
    const auto takeBack = [&] {
        const bool ours = !listed || flushes.withdraw(listed);
        if (ours)
            removeName(into, name, *identity);
        return ours;
    };
    try {
        // The folders held may have been moved since they were opened, the root among them: the
        // answer and the report may only name an output that its path, from "/", really leads to.
        if (!pathLeadsTo(root.path, root.identity) || !leadsTo(root.fd, relative, *identity))
            return Error{takeBack() ? "输出目录安全检查失败" : "输出同步失败"};
        temporary.dropName();
        // Until the folder is flushed, a power loss could take the new name away again. A listed
        // name is flushed here when no flush of its folder runs, else by whoever flushes next;
        // the taker makes sure of it before the file counts.
        if (!listed && !syncFolder(into)) {
            takeBack();
            return Error{"输出同步失败"};
        }
        if (listed && !flushes.flushIfIdle(listed))
            return Error{"输出同步失败"};
    } catch (...) {
        takeBack();
        throw;
    }
    return writtenOutput{!p.pixelHash.empty(), *identity, identityOf(into).value_or(FileIdentity{}),
                         listed, std::move(folder.made)};
}

Result<json> executeJob(const sessionMap& sessions, std::optional<approval> taken,
                        const JobRequest& request, unsigned workers, WrittenHook written) {
    if (!taken || taken->fingerprint != fingerprint(request))
        return Error{"请先预览，并保持规则及输出设置与预览一致"};
    const auto found = sessions.find(request.ScanID);
    if (found == sessions.end())
        return Error{"扫描已失效"};
    const session& scan = found->second;
    TW_TRY_ASSIGN(const fs::path root, outputRoot(scan.sources, request.OutputDir));
    TW_TRY_ASSIGN(const auto folders, sourceFolders(scan.sources));
    workers = withinDescriptorLimit(workers, kDescriptorsPerFile);

    // Every plan is examined before anything is written; sources are streamed, so the checks
    // hold next to nothing and all may run side by side. The first failure in plan order wins.
    const std::vector<plan>& plans = taken->plans;
    std::optional<Error> refused;
    runOrdered<Status>(
        workers, std::vector<std::uint64_t>(plans.size(), 0),
        [&](std::size_t i) { return recheckPlan(plans[i], root, folders); },
        [&](std::size_t, Status& checked) {
            if (!checked)
                refused = checked.error();
            return !refused;
        });
    if (refused)
        return *refused;

    const auto start = std::chrono::steady_clock::now();
    // The root and its missing parents are made and opened once; every output is reached from
    // this handle. When that fails, every file fails with the reason.
    FolderOutcome rootFolder;
    if (!plans.empty())
        rootFolder = makeFolderPath(root);
    outputFolder output{root, rootFolder.folder.get(), {}};
    if (rootFolder.failure == FolderFailure::none && rootFolder.folder) {
        // Before the first write, the root's path must still lead to the folder held.
        const auto identity = identityOf(output.fd);
        if (identity && pathLeadsTo(root, *identity))
            output.identity = *identity;
        else
            rootFolder.failure = FolderFailure::redirected;
    }
    const std::vector<Rule> rules = request.Rules.value_or(std::vector<Rule>{});
    // A file holds its source and its read-back while it is written: by the size planned, since
    // a source of any other size is refused before it is read.
    std::vector<std::uint64_t> needs;
    needs.reserve(plans.size());
    for (const plan& p : plans)
        needs.push_back(2 * p.sourceLength);
    std::vector<fileOutcome> outcomes(plans.size());
    // One folder handle at most per file in flight: past that, a writer flushes its folder at once.
    batchNames names{FolderFlushes(workers), {}};
    runOrdered<Result<writtenOutput>>(
        workers, std::move(needs),
        [&](std::size_t i) -> Result<writtenOutput> {
            if (rootFolder.failure != FolderFailure::none)
                return Error{folderFailureText(rootFolder.failure)};
            try {
                return writeOne(rules, taken->uids, output, names, plans[i]);
            } catch (const std::bad_alloc&) {
                // One file too large for the memory left fails alone: the files already
                // committed must still be reported, and the report written.
                return Error{"内存不足，未导出此文件"};
            }
        },
        [&](std::size_t i, Result<writtenOutput>& done) {
            if (!done) {
                outcomes[i].failure = done.error();
                return true;
            }
            outcomes[i].written = *done;
            // Nothing counts a file (row, report entry, "succeeded") before a flush of its folder
            // begun after its link has succeeded, nor before the folders on its way that other
            // writers made have their entries flushed: a file found there after such a flush
            // failed fails as well, and is taken back with the other failed outputs.
            const auto folderFlushed = [&](const NewFolders::Proof& made) {
                return names.folders.prove(made);
            };
            if ((done->listed && !names.files.prove(done->listed)) ||
                !std::all_of(done->folders.begin(), done->folders.end(), folderFlushed)) {
                outcomes[i].failure = Error{"输出同步失败"};
                return true;
            }
            if (written != nullptr)
                written(plans[i].output);
            return true;
        });
    confirmOutputs(plans, output, outcomes);

    const auto answerOf = [&] {
        json files = json::array(), failures = json::array();
        std::int64_t succeeded = 0, verifiedPixels = 0;
        for (std::size_t i = 0; i < plans.size(); ++i) {
            const plan& p = plans[i];
            const fileOutcome& outcome = outcomes[i];
            if (outcome.failure) {
                failures.push_back({{answer::failure::fileName, baseName(p.source.path)},
                                    {answer::failure::reason, outcome.failure->message}});
                continue;
            }
            ++succeeded;
            verifiedPixels += outcome.written.pixels ? 1 : 0;
            files.push_back({
                {answer::outputFile::fileId, p.source.id},
                {answer::outputFile::relativePath, p.source.relative},
                {answer::outputFile::outputPath, p.output},
                {"sourceUnchanged", true},
                {"pixelDataVerified", outcome.written.pixels},
                {"changeCount", p.changes.size()},
            });
        }
        const auto processed = static_cast<std::int64_t>(plans.size());
        const auto failed = processed - succeeded;
        return json{
            {"jobId", randomID()},
            {answer::result::outputDir, root.string()},
            {"processed", processed},
            {answer::result::succeeded, succeeded},
            {answer::result::skipped, static_cast<std::int64_t>(scan.files.size()) - processed},
            {answer::result::failed, failed},
            {answer::result::cancelled, false},
            {answer::result::elapsedMs, millisecondsSince(start)},
            {answer::result::pixelDataVerified, verifiedPixels},
            {answer::result::sourceIntegrityVerified, failed == 0},
            {answer::result::failures, std::move(failures)},
            {answer::result::files, std::move(files)},
            {answer::result::reportPath, ""},
            {answer::result::warnings, json::array()},
        };
    };
    const auto takeBackFailed = [&] { takeBackFailedOutputs(plans, output, outcomes); };
    json answer = answerOf();
    if (answer[answer::result::succeeded] == 0) {
        takeBackFailed();
        return answer;
    }
    const std::optional<writtenReport> report = writeReport(answer, output);

    // Once more right before the answer, after the report took its time: outputs that are no
    // longer where the answer would say fail now, and the report, which lists them, is taken back.
    const bool failedLate = confirmOutputs(plans, output, outcomes);
    takeBackFailed();
    if (failedLate) {
        if (report)
            removeName(output.fd, report->name, report->identity);
        const std::string jobId = answer["jobId"];
        answer = answerOf();
        answer["jobId"] = jobId;
        if (answer[answer::result::succeeded] != 0)
            answer[answer::result::warnings] = json::array({"文件已导出，但无法保存验证报告"});
        return answer;
    }
    if (report && answer[answer::result::reportPath] != "" &&
        !leadsTo(output.fd, report->name, report->identity)) {
        answer[answer::result::reportPath] = "";
        answer[answer::result::warnings] = json::array({"文件已导出，但无法保存验证报告"});
    }
    return answer;
}

} // namespace tagwright::dicomcore
