// The batch engine's speed and memory beside the field, on the same files in one run. Run by hand
// (`make bench`, or build/bench/bench_engine [options] [cache folder]); never part of the tests.
//
// Files: 2,000 CT-like files of about 36 KB (one study, two series), made once into the cache
// folder ($TMPDIR or /tmp, then tagwright-bench) and reused; every file is read once before the
// first round, so all figures are on a warm cache.
//
// Rounds (3 by default, --rounds N): in each, every contender runs once in turn, so a slow spell
// of the machine hits all of them alike; each figure is the median over the rounds, with the
// lowest and highest in brackets, and each ratio is the median of the ratios taken round by round.
//   - engine Scan, Preview and Execute with TAGWRIGHT_WORKERS at 1, 8, 16 and 32, and unset (the
//     defaults: Scan and Preview on the cores, at most 16; Execute with 32 files in flight). Each
//     runs in a process of its own; Scan and Preview take at most 16 workers whatever the
//     variable says. Execute is the full verified batch write (read-back, digests, fsync, report);
//     the flushes it asks for (of files and of folders) are counted through the file-system seam
//     and given per file written.
//   - DCMTK's `dcmodify -nb` on copies of the files: in place, no backup, no verification, no
//     flush; one process at a time, 250 files each.
//   - GDCM's `gdcmanon --dumb` writing new files (no verification, no flush), one process.
//   - the floor of the same durable work as Execute's, per file: read the source, four SHA-256
//     passes, write an unnamed temporary file into the output's folder, flush it, read it back
//     and link it there; each folder is flushed once, after its last link (Execute's flushes of a
//     folder cover every name waiting in it, so it need not flush per file either); on one
//     thread, on the cores and on as many threads as Execute's default has files in flight.
//   - pydicom's read loop (dcmread of every file), timed inside Python, for Scan.
// All edit the same way: PatientName and PatientID set, birth date and referring physician
// cleared, institution name and address and operator removed, three UIDs regenerated (the engine:
// study, series and frame of reference, since it keeps SOP Instance UID read-only; dcmodify:
// study, series and instance; gdcmanon has no UID generation in dumb mode, so it writes three
// fixed new ones: the same bytes of work).
//
// Then the engine driver (tests/tools/engine-driver) scans and previews 100,000 tiny files of
// about 1 KB (identifying and image structure elements only, made once too) in one process with
// all workers: its peak resident size (--skip-memory: not).
// --memory-only: that alone. --large: also the peak of a Preview of one file of about 512 MiB
// against the file's size, and of its Preview and batch write together (--large-only: that alone).
//
// It prints the file system the outputs are written to and its journal (flushes cost what the
// disk and the journal make them cost: figures hold for that file system only), and the load
// average before and after. Other work on the machine moves the absolute figures; the ratios hold
// better. Needs dcmodify (dcmtk), gdcmanon (libgdcm-tools) and /usr/bin/python3 with pydicom; a
// missing one is said and left out.
#include "ct_corpus.hpp"
#include "dicomcore/engine.hpp"
#include "dicomcore/json_answer.hpp"
#include "filesystem.hpp"
#include "rule_json.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace tagwright::dicomcore;
using tagwright::bench::CTCorpus;
using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;
constexpr int kSmallFiles = 100000;
constexpr const char* kWorkersVariable = "TAGWRIGHT_WORKERS";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The edit -----------------------------------------------------------------------------

std::vector<Rule> anonymisation() {
    std::vector<Rule> rules;
    auto add = [&](const char* tag, const char* action, std::optional<std::string> value) {
        Rule r;
        r.ID = "bench-" + std::to_string(rules.size() + 1);
        r.TargetTag = tag;
        r.Action = action;
        r.Value = std::move(value);
        rules.push_back(std::move(r));
    };
    add("00100010", "set", "Anonymous^Patient");
    add("00100020", "set", "ANON-0001");
    add("00100030", "clear", std::nullopt);
    add("00080090", "clear", std::nullopt);
    add("00080080", "remove", std::nullopt);
    add("00080081", "remove", std::nullopt);
    add("00081070", "remove", std::nullopt);
    add("0020000D", "generate_uid", std::nullopt);
    add("0020000E", "generate_uid", std::nullopt);
    add("00200052", "generate_uid", std::nullopt);
    return rules;
}

const std::vector<std::string> kDcmodifyEdit = {
    "-nb",  "-q",
    "-m",   "(0010,0010)=Anonymous^Patient",
    "-m",   "(0010,0020)=ANON-0001",
    "-m",   "(0010,0030)=",
    "-m",   "(0008,0090)=",
    "-ea",  "(0008,0080)",
    "-ea",  "(0008,0081)",
    "-ea",  "(0008,1070)",
    "-gst", "-gse",
    "-gin",
};

const std::vector<std::string> kGdcmanonEdit = {
    "--dumb",
    "--replace",
    "0010,0010=Anonymous^Patient",
    "--replace",
    "0010,0020=ANON-0001",
    "--empty",
    "0010,0030",
    "--empty",
    "0008,0090",
    "--remove",
    "0008,0080",
    "--remove",
    "0008,0081",
    "--remove",
    "0008,1070",
    "--replace",
    "0020,000d=2.25.301229431864375219838153012284958128807",
    "--replace",
    "0020,000e=2.25.301229431864375219838153012284958128808",
    "--replace",
    "0020,0052=2.25.301229431864375219838153012284958128809",
};

// ---- Processes ----------------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int in = -1;  // its standard input, when asked for
    int out = -1; // its standard output, when asked for
};

struct Finished {
    int status = -1;
    double peakMiB = 0;
    int maxThreads = 0;
};

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t end = std::min(rest.find(':', start), rest.size());
        const fs::path candidate = fs::path(rest.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Starts argv[0] (looked up on PATH) with workers in TAGWRIGHT_WORKERS when given; standard
// input and output are pipes when asked for, else /dev/null, and so is standard error when quiet.
Child start(const std::vector<std::string>& argv, std::optional<int> workers, bool pipeIn,
            bool pipeOut, bool quiet) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, kWorkersVariable, std::strlen(kWorkersVariable)) != 0 ||
            (*e)[std::strlen(kWorkersVariable)] != '=')
            env.emplace_back(*e);
    if (workers)
        env.push_back(std::string(kWorkersVariable) + "=" + std::to_string(*workers));
    std::vector<char*> envp, args;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    if ((pipeIn && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
        (pipeOut && ::pipe2(outPipe, O_CLOEXEC) != 0))
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeIn)
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (pipeOut)
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Child child;
    const int failed =
        posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipeIn) {
        ::close(inPipe[0]);
        child.in = inPipe[1];
    }
    if (pipeOut) {
        ::close(outPipe[1]);
        child.out = outPipe[0];
    }
    if (failed != 0) {
        child.pid = -1;
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(failed));
    }
    return child;
}

int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return 0;
}

// Reads from the child's output until a line feed (line: true) or the end, looking at its thread
// count every few milliseconds meanwhile. False: the output ended before the line did.
bool readWatching(const Child& child, std::string& into, bool line, int& maxThreads) {
    char chunk[1 << 16];
    for (;;) {
        if (line && into.find('\n') != std::string::npos)
            return true;
        pollfd p{child.out, POLLIN, 0};
        const int ready = ::poll(&p, 1, 5);
        maxThreads = std::max(maxThreads, threadsOf(child.pid));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(child.out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return !line;
        into.append(chunk, static_cast<std::size_t>(n));
    }
}

Finished finish(Child& child) {
    Finished f;
    if (child.in >= 0)
        ::close(child.in);
    if (child.out >= 0)
        ::close(child.out);
    child.in = child.out = -1;
    if (child.pid < 0)
        return f;
    struct rusage usage {};
    while (::wait4(child.pid, &f.status, 0, &usage) < 0 && errno == EINTR) {
    }
    f.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return f;
}

bool succeeded(const Finished& f) {
    return WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0;
}

bool runQuietly(const std::vector<std::string>& argv) {
    Child child = start(argv, std::nullopt, false, false, true);
    return child.pid > 0 && succeeded(finish(child));
}

std::string selfPath() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
}

// ---- Engine processes (this program started again in a child mode) -----------------------

// An engine answer's value; null when the operation failed.
json valueOf(const Result<JsonAnswer>& answer) {
    if (!answer)
        return nullptr;
    auto value = readJsonAnswer(*answer);
    return value ? std::move(value).value() : json();
}

std::atomic<std::int64_t> flushedFiles{0}, flushedFolders{0};

// Counts every flush the engine asks for, of a file or of a folder, through its file-system seam.
void countFlushes() {
    fileSystemOps().fsync = [](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
            ++flushedFolders;
        else
            ++flushedFiles;
        return ::fsync(fd);
    };
}

// Scan (once untimed, to load dictionaries and warm the allocator), then Scan, Preview and
// Execute timed; prints "scan S", "preview S", "execute S" and "flushes FILES FOLDERS" lines.
int engineChild(const fs::path& folder, const fs::path& out) {
    countFlushes();
    auto engine = New();
    if (!engine->Scan({folder.string()}, true)) {
        std::fprintf(stderr, "scan failed\n");
        return 1;
    }
    auto started = Clock::now();
    const auto scan = engine->Scan({folder.string()}, true);
    const double scanSeconds = secondsSince(started);
    if (!scan || valueOf(scan)["valid"] != kFiles) {
        std::fprintf(stderr, "scan: %s\n",
                     scan ? "not every file valid" : scan.error().message.c_str());
        return 1;
    }
    JobRequest request;
    request.ScanID = valueOf(scan)["scanId"];
    request.Sources = valueOf(scan)["sources"].get<std::vector<std::string>>();
    request.Rules = anonymisation();
    request.OutputDir = out.string();
    request.PreserveStructure = true;
    request.ConflictStrategy = "error";
    started = Clock::now();
    const auto preview = engine->Preview(request);
    const double previewSeconds = secondsSince(started);
    if (!preview) {
        std::fprintf(stderr, "preview: %s\n", preview.error().message.c_str());
        return 1;
    }
    flushedFiles = 0;
    flushedFolders = 0;
    started = Clock::now();
    const auto result = engine->Execute(request);
    const double executeSeconds = secondsSince(started);
    if (!result || valueOf(result)["succeeded"] != kFiles || valueOf(result)["failed"] != 0) {
        std::fprintf(stderr, "execute: %s\n",
                     result ? valueOf(result)["failures"].dump().substr(0, 400).c_str()
                            : result.error().message.c_str());
        return 1;
    }
    std::printf("scan %.6f\npreview %.6f\nexecute %.6f\nflushes %lld %lld\n", scanSeconds,
                previewSeconds, executeSeconds, static_cast<long long>(flushedFiles.load()),
                static_cast<long long>(flushedFolders.load()));
    return 0;
}

// Scan and Preview of one file, and its batch write when asked; the parent reads the peak.
int largeChild(const fs::path& file, const fs::path& out, bool execute) {
    auto engine = New();
    const auto scan = engine->Scan({file.string()}, false);
    if (!scan)
        return 1;
    JobRequest request;
    request.ScanID = valueOf(scan)["scanId"];
    request.Sources = valueOf(scan)["sources"].get<std::vector<std::string>>();
    request.Rules = anonymisation();
    request.OutputDir = out.string();
    request.ConflictStrategy = "error";
    if (!engine->Preview(request))
        return 1;
    if (!execute)
        return 0;
    const auto result = engine->Execute(request);
    return result && valueOf(result)["succeeded"] == 1 ? 0 : 1;
}

struct EngineRun {
    double scan = 0, preview = 0, execute = 0; // seconds
    long long fileFlushes = 0, folderFlushes = 0;
    double peakMiB = 0;
    int maxThreads = 0;
    bool ok = false;
};

EngineRun runEngine(const fs::path& folder, const fs::path& out, std::optional<int> workers) {
    EngineRun run;
    Child child = start({selfPath(), "--engine-child", folder.string(), out.string()}, workers,
                        false, true, false);
    if (child.pid < 0)
        return run;
    std::string output;
    readWatching(child, output, false, run.maxThreads);
    const Finished f = finish(child);
    run.peakMiB = f.peakMiB;
    run.ok =
        succeeded(f) &&
        std::sscanf(output.c_str(), "scan %lf preview %lf execute %lf flushes %lld %lld", &run.scan,
                    &run.preview, &run.execute, &run.fileFlushes, &run.folderFlushes) == 5;
    return run;
}

// ---- The other tools ----------------------------------------------------------------------

// Copies the files (untimed), then dcmodify edits them in place, 250 files a process.
std::optional<double> runDcmodify(const fs::path& folder, const fs::path& copies) {
    fs::create_directories(copies.parent_path());
    fs::copy(folder, copies, fs::copy_options::recursive);
    const auto files = tagwright::bench::listFiles(copies);
    ::sync();
    const auto started = Clock::now();
    for (std::size_t first = 0; first < files.size(); first += 250) {
        std::vector<std::string> argv = {"dcmodify"};
        argv.insert(argv.end(), kDcmodifyEdit.begin(), kDcmodifyEdit.end());
        for (std::size_t i = first; i < std::min(files.size(), first + 250); ++i)
            argv.push_back(files[i].string());
        if (!runQuietly(argv))
            return std::nullopt;
    }
    return secondsSince(started);
}

std::optional<double> runGdcmanon(const fs::path& folder, const fs::path& out) {
    fs::create_directories(out);
    std::vector<std::string> argv = {"gdcmanon"};
    argv.insert(argv.end(), kGdcmanonEdit.begin(), kGdcmanonEdit.end());
    argv.insert(argv.end(), {"-r", "-i", folder.string(), "-o", out.string()});
    const auto started = Clock::now();
    if (!runQuietly(argv))
        return std::nullopt;
    const double seconds = secondsSince(started);
    if (tagwright::bench::listFiles(out).size() != static_cast<std::size_t>(kFiles))
        return std::nullopt;
    return seconds;
}

// The least a verified, durable write must do for one file, as Execute does it, on each of
// threads threads: read the source, four SHA-256 passes (the source before and after, the output
// written and read back), an unnamed temporary file in the output's folder written and flushed,
// read back and linked under its name. A folder is flushed once, by the thread that made its
// last link, after it: one flush makes every name in it durable. The outputs keep the files'
// folders.
std::optional<double> runFloor(const fs::path& folder, const std::vector<fs::path>& files,
                               const fs::path& out, unsigned threads) {
    // Opened before the clock starts, as Execute's root is.
    std::map<fs::path, std::size_t> folderOf;
    std::vector<int> folders;
    std::vector<std::size_t> into(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path path = out / files[i].parent_path().lexically_relative(folder);
        if (folderOf.count(path) == 0) {
            fs::create_directories(path);
            folderOf[path] = folders.size();
            folders.push_back(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        into[i] = folderOf[path];
    }
    // Links still to be made in each folder.
    const auto unlinked = std::make_unique<std::atomic<std::size_t>[]>(folders.size());
    for (const std::size_t f : into)
        ++unlinked[f];
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        std::vector<char> bytes, back;
        unsigned char digest[EVP_MAX_MD_SIZE];
        auto sha = [&](const std::vector<char>& b) {
            unsigned int length = 0;
            EVP_Digest(b.data(), b.size(), digest, &length, EVP_sha256(), nullptr);
        };
        for (std::size_t i = next++; i < files.size(); i = next++) {
            const int in = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (in < 0 || ::fstat(in, &st) != 0) {
                failed = true;
                return;
            }
            bytes.resize(static_cast<std::size_t>(st.st_size));
            back.resize(bytes.size());
            const bool read = ::read(in, bytes.data(), bytes.size()) == st.st_size;
            ::close(in);
            sha(bytes);
            sha(bytes);
            const int target = folders[into[i]];
            const int fd = ::openat(target, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == st.st_size;
            const bool synced = fd >= 0 && ::fsync(fd) == 0;
            const bool readBack = fd >= 0 && ::pread(fd, back.data(), back.size(), 0) == st.st_size;
            sha(back);
            sha(bytes);
            const std::string entry = "/proc/self/fd/" + std::to_string(fd);
            const std::string name = files[i].filename().string();
            const bool linked = fd >= 0 && ::linkat(AT_FDCWD, entry.c_str(), target, name.c_str(),
                                                    AT_SYMLINK_FOLLOW) == 0;
            if (fd >= 0)
                ::close(fd);
            const bool last = --unlinked[into[i]] == 0;
            if (!read || !written || !synced || !readBack || !linked ||
                (last && ::fsync(target) != 0)) {
                failed = true;
                return;
            }
        }
    };
    const auto started = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (auto& t : pool)
        t.join();
    const double seconds = secondsSince(started);
    for (const int fd : folders)
        ::close(fd);
    return failed ? std::nullopt : std::optional<double>(seconds);
}

// pydicom.dcmread of every file, timed inside Python (start-up and import left out).
std::optional<double> runPydicom(const fs::path& folder) {
    static const char* script = "import os, sys, time, pydicom\n"
                                "paths = sorted(os.path.join(d, n) for d, _, ns in "
                                "os.walk(sys.argv[1]) for n in ns)\n"
                                "t = time.perf_counter()\n"
                                "for p in paths: pydicom.dcmread(p)\n"
                                "print(time.perf_counter() - t, len(paths))\n";
    Child child =
        start({"/usr/bin/python3", "-c", script, folder.string()}, std::nullopt, false, true, true);
    if (child.pid < 0)
        return std::nullopt;
    std::string output;
    int threads = 0;
    readWatching(child, output, false, threads);
    double seconds = 0;
    int count = 0;
    if (!succeeded(finish(child)) || std::sscanf(output.c_str(), "%lf %d", &seconds, &count) != 2 ||
        count != kFiles)
        return std::nullopt;
    return seconds;
}

// ---- Memory at archive scale --------------------------------------------------------------

struct DriverRun {
    double peakMiB = 0, scanSeconds = 0, previewSeconds = 0;
    int maxThreads = 0;
    std::string error;
};

// The top-level members of an answer line, without building its per-file arrays.
json topLevel(const std::string& line) {
    return json::parse(line, [](int depth, json::parse_event_t event, json& parsed) {
        return !(depth == 1 && event == json::parse_event_t::key &&
                 (parsed == "files" || parsed == "changes"));
    });
}

DriverRun runDriver(const std::string& driver, const fs::path& folder, const fs::path& out,
                    int workers) {
    DriverRun run;
    Child child = start({driver}, workers, true, true, false);
    if (child.pid < 0) {
        run.error = "cannot start the engine driver";
        return run;
    }
    auto ask = [&](const json& request, double& seconds) -> std::optional<json> {
        const std::string line = request.dump() + "\n";
        const auto started = Clock::now();
        if (::write(child.in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return std::nullopt;
        std::string reply;
        if (!readWatching(child, reply, true, run.maxThreads))
            return std::nullopt;
        seconds = secondsSince(started);
        json answer = topLevel(reply);
        if (answer.contains("error")) {
            run.error = answer["error"].dump();
            return std::nullopt;
        }
        return answer;
    };
    const auto scan =
        ask({{"op", "scan"}, {"sources", {folder.string()}}, {"recursive", true}}, run.scanSeconds);
    if (scan) {
        const json preview = {{"op", "preview"},
                              {"scanId", (*scan)["scanId"]},
                              {"sources", (*scan)["sources"]},
                              {"rules", anonymisation()},
                              {"outputDir", out.string()},
                              {"preserveStructure", true},
                              {"conflictStrategy", "error"}};
        (void)ask(preview, run.previewSeconds);
    }
    const Finished f = finish(child);
    run.peakMiB = f.peakMiB;
    if (run.error.empty() && (!succeeded(f) || run.previewSeconds == 0))
        run.error = "the engine driver failed";
    return run;
}

// ---- Figures ------------------------------------------------------------------------------

struct Samples {
    std::vector<double> values;

    void add(double v) { values.push_back(v); }
    bool empty() const { return values.empty(); }
    double median() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    std::string rate() const { // files/s: median (lowest-highest)
        if (values.empty())
            return "        failed     ";
        char text[64];
        std::snprintf(text, sizeof text, "%6.0f (%4.0f-%4.0f)", median(),
                      *std::min_element(values.begin(), values.end()),
                      *std::max_element(values.begin(), values.end()));
        return text;
    }
};

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0;
    in >> one >> five;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f (1 min), %.1f (5 min)", one, five);
    return text;
}

void warm(const std::vector<fs::path>& files) {
    std::vector<char> bytes(1 << 20);
    for (const auto& path : files) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        while (fd >= 0 && ::read(fd, bytes.data(), bytes.size()) > 0) {
        }
        if (fd >= 0)
            ::close(fd);
    }
}

void clear(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    ::sync();
}

struct Options {
    int rounds = 3;
    bool memory = true;
    bool speed = true;
    bool large = false;
    fs::path cache;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    const char* tmp = std::getenv("TMPDIR");
    o.cache = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "tagwright-bench";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
            o.rounds = std::atoi(argv[++i]);
        else if (a == "--skip-memory")
            o.memory = false;
        else if (a == "--memory-only")
            o.speed = false;
        else if (a == "--large")
            o.large = true;
        else if (a == "--large-only")
            o.large = true, o.speed = false, o.memory = false;
        else if (!a.empty() && a[0] != '-')
            o.cache = a;
        else
            return std::nullopt;
    }
    return o;
}

std::string ratio(const std::vector<double>& perRound, const char* target) {
    if (perRound.empty())
        return "  n/a";
    Samples s{perRound};
    char text[96];
    std::snprintf(text, sizeof text, "%6.2fx   (target %s)", s.median(), target);
    return text;
}

int allWorkers() {
    return static_cast<int>(std::min(std::max(1u, std::thread::hardware_concurrency()), 16u));
}

// Execute's files in flight when TAGWRIGHT_WORKERS is unset, as the engine counts them.
unsigned defaultInFlight() {
    const char* saved = std::getenv(kWorkersVariable);
    const std::string kept = saved != nullptr ? saved : "";
    ::unsetenv(kWorkersVariable);
    const unsigned writers = configuredWriters();
    if (saved != nullptr)
        ::setenv(kWorkersVariable, kept.c_str(), 1);
    return writers;
}

std::string firstLine(const std::vector<std::string>& argv, const std::string& prefix) {
    Child child = start(argv, std::nullopt, false, true, true);
    if (child.pid < 0)
        return {};
    std::string output;
    int threads = 0;
    readWatching(child, output, false, threads);
    finish(child);
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = std::min(output.find('\n', at), output.size());
        const std::string line = output.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0)
            return line;
        at = end + 1;
    }
    return {};
}

// The file system the outputs go to, as /proc/mounts names it, with its journal where the ext
// tools can read it (they need the block device: not from inside every container).
void printFileSystem(const fs::path& path) {
    std::ifstream mounts("/proc/mounts");
    std::string device, point, type, options, best, line;
    std::string bestDevice, bestType, bestOptions;
    const std::string where = fs::weakly_canonical(path).string();
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        fields >> device >> point >> type >> options;
        const bool contains = where == point || point == "/" || where.rfind(point + "/", 0) == 0;
        if (contains && point.size() >= best.size()) {
            best = point;
            bestDevice = device;
            bestType = type;
            bestOptions = options;
        }
    }
    std::printf("outputs in %s: %s on %s (%s), mounted at %s\n", where.c_str(), bestType.c_str(),
                bestDevice.c_str(), bestOptions.c_str(), best.c_str());
    if (bestType.rfind("ext", 0) != 0) {
        std::printf("  journal: not an ext file system; the figures hold for %s only\n",
                    bestType.c_str());
        return;
    }
    std::string features;
    if (onPath("dumpe2fs"))
        features = firstLine({"dumpe2fs", "-h", bestDevice}, "Filesystem features:");
    if (!features.empty()) {
        std::printf("  journal: %s (dumpe2fs: %s)\n",
                    features.find("has_journal") != std::string::npos ? "yes" : "none",
                    features.c_str());
        return;
    }
    // Without the device (a container may not open it), the kernel says it: a file system with
    // a journal has its journal's entry in /proc/fs/jbd2, "<device>-8".
    const std::string name = fs::path(bestDevice).filename().string();
    bool journal = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/fs/jbd2", ec))
        journal = journal || entry.path().filename().string().rfind(name + "-", 0) == 0;
    if (!fs::exists("/proc/fs/ext4/" + name, ec))
        std::printf("  journal: unknown (neither dumpe2fs nor /proc/fs/ext4 knows %s)\n",
                    bestDevice.c_str());
    else
        std::printf("  journal: %s (%s /proc/fs/jbd2/%s-*; dumpe2fs could not open the device)\n",
                    journal ? "yes" : "none", journal ? "found" : "no", name.c_str());
}

struct Contender {
    std::string label;
    std::optional<int> workers; // TAGWRIGHT_WORKERS; none: unset
};

int speed(const Options& o, const fs::path& out) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned inFlight = defaultInFlight();
    std::vector<Contender> engines;
    for (int workers : {1, 8, 16, 32})
        engines.push_back({std::to_string(workers), workers});
    engines.push_back({"unset (" + std::to_string(inFlight) + " in flight)", std::nullopt});
    std::vector<unsigned> floorThreads = {1, cores, inFlight};
    std::sort(floorThreads.begin(), floorThreads.end());
    floorThreads.erase(std::unique(floorThreads.begin(), floorThreads.end()), floorThreads.end());

    const fs::path folder = o.cache / "ct-2000";
    const auto files = tagwright::bench::ensureCorpus(folder, CTCorpus{.files = kFiles});
    if (files.size() != static_cast<std::size_t>(kFiles)) {
        std::fprintf(stderr, "the files in %s are not complete: remove the folder and run again\n",
                     folder.c_str());
        return 1;
    }
    std::uintmax_t bytes = 0;
    for (const auto& f : files)
        bytes += fs::file_size(f);
    warm(files);

    const bool haveDcmodify = onPath("dcmodify"), haveGdcmanon = onPath("gdcmanon");
    std::printf("%d CT files of %.1f KB in %s, %u cores, %d round(s)\n", kFiles,
                static_cast<double>(bytes) / kFiles / 1024.0, folder.c_str(), cores, o.rounds);
    fs::create_directories(out);
    printFileSystem(out);
    std::fflush(stdout);

    const std::size_t count = engines.size();
    std::vector<Samples> scan(count), preview(count), execute(count), fileFlushes(count),
        folderFlushes(count);
    std::vector<double> peak(count, 0);
    int maxThreads = 0;
    std::map<unsigned, Samples> floors;
    Samples dcmodify, gdcmanon, pydicom;
    std::vector<double> vsGdcmanon, vsDcmodify, vsFloor, scanVsPydicom;
    const double n = kFiles;
    for (int round = 1; round <= o.rounds; ++round) {
        std::printf("round %d of %d ...\n", round, o.rounds);
        std::fflush(stdout);
        std::optional<EngineRun> atDefault;
        for (std::size_t e = 0; e < count; ++e) {
            const EngineRun run =
                runEngine(folder, out / ("engine-" + std::to_string(e)), engines[e].workers);
            clear(out);
            if (!run.ok) {
                std::fprintf(stderr, "engine at TAGWRIGHT_WORKERS=%s failed\n",
                             engines[e].label.c_str());
                continue;
            }
            scan[e].add(n / run.scan);
            preview[e].add(n / run.preview);
            execute[e].add(n / run.execute);
            fileFlushes[e].add(static_cast<double>(run.fileFlushes) / n);
            folderFlushes[e].add(static_cast<double>(run.folderFlushes) / n);
            peak[e] = std::max(peak[e], run.peakMiB);
            maxThreads = std::max(maxThreads, run.maxThreads);
            if (!engines[e].workers)
                atDefault = run;
        }
        std::optional<double> d, g;
        if (haveDcmodify && (d = runDcmodify(folder, out / "dcmodify")))
            dcmodify.add(n / *d);
        clear(out);
        if (haveGdcmanon && (g = runGdcmanon(folder, out / "gdcmanon")))
            gdcmanon.add(n / *g);
        clear(out);
        std::optional<double> floorAtDefault;
        for (unsigned threads : floorThreads) {
            const auto f =
                runFloor(folder, files, out / ("floor-" + std::to_string(threads)), threads);
            clear(out);
            if (f)
                floors[threads].add(n / *f);
            if (threads == inFlight)
                floorAtDefault = f;
        }
        const auto py = runPydicom(folder);
        if (py)
            pydicom.add(n / *py);
        // This round's ratios at the defaults; files/s over files/s is the other's time over ours.
        if (atDefault) {
            if (g)
                vsGdcmanon.push_back(*g / atDefault->execute);
            if (d)
                vsDcmodify.push_back(*d / atDefault->execute);
            if (floorAtDefault)
                vsFloor.push_back(*floorAtDefault / atDefault->execute);
            if (py)
                scanVsPydicom.push_back(*py / atDefault->scan);
        }
    }

    std::printf("\nfiles/s, median (lowest-highest) of %d round(s); Scan and Preview take at most "
                "16 workers\n",
                o.rounds);
    std::printf("engine, TAGWRIGHT_WORKERS=      Scan                Preview             Execute  "
                "           flushes a file       peak MiB\n");
    for (std::size_t e = 0; e < count; ++e) {
        const double perFile = fileFlushes[e].empty() ? 0 : fileFlushes[e].median();
        const double folders = folderFlushes[e].empty() ? 0 : folderFlushes[e].median();
        std::printf("  %-28s %s  %s  %s  %.2f + %.2f folder  %5.0f\n", engines[e].label.c_str(),
                    scan[e].rate().c_str(), preview[e].rate().c_str(), execute[e].rate().c_str(),
                    perFile, folders, peak[e]);
    }
    std::printf("  (most threads seen in an engine process: %d)\n", maxThreads);
    std::printf("other tools\n");
    std::printf("  dcmodify -nb, copies in place, 1 process  %s\n",
                haveDcmodify ? dcmodify.rate().c_str() : "not installed (dcmtk)");
    std::printf("  gdcmanon --dumb, new files, 1 process     %s\n",
                haveGdcmanon ? gdcmanon.rate().c_str() : "not installed (libgdcm-tools)");
    for (unsigned threads : floorThreads)
        std::printf("  floor, %2u thread(s)                       %s\n", threads,
                    floors[threads].rate().c_str());
    std::printf("  pydicom dcmread loop                      %s\n", pydicom.rate().c_str());
    std::printf("ratios at the defaults (median of the rounds' ratios)\n");
    std::printf("  Execute / gdcmanon            %s\n", ratio(vsGdcmanon, ">= 1").c_str());
    std::printf("  Execute / dcmodify -nb        %s\n", ratio(vsDcmodify, ">= 2").c_str());
    std::printf("  Execute / floor, %2u threads   %s\n", inFlight,
                ratio(vsFloor, ">= 0.8").c_str());
    std::printf("  Scan / pydicom loop           %s\n", ratio(scanVsPydicom, ">= 4").c_str());
    std::fflush(stdout);
    return 0;
}

int memory(const Options& o, const fs::path& out) {
#ifdef TAGWRIGHT_ENGINE_DRIVER
    const fs::path small = o.cache / "tiny-100000";
    const auto files = tagwright::bench::ensureCorpus(
        small,
        CTCorpus{.files = kSmallFiles, .rows = 8, .columns = 8, .perFolder = 1000, .tiny = true});
    std::uintmax_t bytes = 0;
    for (const auto& f : files)
        bytes += fs::file_size(f);
    warm(files);
    const DriverRun run = runDriver(TAGWRIGHT_ENGINE_DRIVER, small, out / "memory", allWorkers());
    clear(out);
    if (!run.error.empty()) {
        std::printf("memory: the engine driver failed: %s\n", run.error.c_str());
        return 1;
    }
    const double count = static_cast<double>(std::max<std::size_t>(1, files.size()));
    std::printf("memory: engine driver, scan + preview of %zu files of %.1f KB, "
                "TAGWRIGHT_WORKERS=%d: peak %.0f MiB, %.1f KB a file (target <= 1024 MiB); "
                "scan %.1f s, preview %.1f s%s\n",
                files.size(), static_cast<double>(bytes) / count / 1024.0, allWorkers(),
                run.peakMiB, run.peakMiB * 1024.0 / count, run.scanSeconds, run.previewSeconds,
                run.maxThreads > 1 ? "" : " (one thread)");
    return 0;
#else
    (void)o;
    (void)out;
    std::printf("memory: not measured (built without the engine driver)\n");
    return 1;
#endif
}

int large(const Options& o, const fs::path& out) {
    const auto files = tagwright::bench::ensureCorpus(
        o.cache / "large-512mib",
        CTCorpus{.files = 1, .rows = 512, .columns = 512, .frames = 1020});
    if (files.size() != 1)
        return 1;
    const double mib = static_cast<double>(fs::file_size(files[0])) / (1024.0 * 1024.0);
    bool ok = true;
    for (const char* mode : {"--large-child", "--large-execute-child"}) {
        Child child = start({selfPath(), mode, files[0].string(), (out / "large").string()},
                            allWorkers(), false, false, false);
        const Finished f = finish(child);
        clear(out);
        const bool done = succeeded(f);
        ok = ok && done;
        std::printf("large: %s of one %.0f MiB file: peak %.0f MiB (%.2fx the file)%s\n",
                    std::string(mode) == "--large-child" ? "Preview" : "Preview and Execute", mib,
                    f.peakMiB, f.peakMiB / mib, done ? "" : " (failed)");
    }
    return ok ? 0 : 1;
}

int bench(const Options& o) {
    std::printf("engine bench; load average %s\n", loadAverage().c_str());
    const fs::path out = o.cache / "out";
    clear(out);
    int status = 0;
    if (o.speed)
        status |= speed(o, out);
    if (o.memory)
        status |= memory(o, out);
    if (o.large)
        status |= large(o, out);
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    return status;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--engine-child")
        return engineChild(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--large-child")
        return largeChild(argv[2], argv[3], false);
    if (argc == 4 && std::string(argv[1]) == "--large-execute-child")
        return largeChild(argv[2], argv[3], true);
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: bench_engine [--rounds N] [--skip-memory | --memory-only] [--large | "
                     "--large-only] [cache folder]\n");
        return 2;
    }
    return bench(*options);
}
