// Scan, CommonTags, Preview and Execute over a folder of realistic files, beside the same work
// done by other tools in the same run: a pydicom dcmread loop, DCMTK's dcmodify, and the floor
// of any verified write (read, four SHA-256 passes, write to a temporary name, fsync, link).
//
//   bench_engine [folder]        (default: $TMPDIR/tagwright-bench; built once, then reused)
#include "bytes.hpp"
#include "dicomcore/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tagwright::dicomcore;
using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr int kMultiFrame = 5;

void put16(FileBytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(FileBytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void element(FileBytes& b, std::uint32_t tag, const char* vr, const std::string& value) {
    std::string v = value;
    if (v.size() % 2)
        v.push_back(std::string(vr) == "UI" ? '\0' : ' ');
    put16(b, tag >> 16);
    put16(b, tag & 0xFFFF);
    b.push_back(static_cast<std::uint8_t>(vr[0]));
    b.push_back(static_cast<std::uint8_t>(vr[1]));
    const std::string longVRs = "OBOWUNUTSQ";
    if (longVRs.find(vr) != std::string::npos) {
        put16(b, 0);
        put32(b, static_cast<std::uint32_t>(v.size()));
    } else {
        put16(b, static_cast<std::uint32_t>(v.size()));
    }
    b.insert(b.end(), v.begin(), v.end());
}
std::string us(std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

FileBytes ctFile(int index, int frames, std::mt19937& rng) {
    const std::string study = "1.2.826.0.1.3680043.2.1125." + std::to_string(1 + index / 200);
    const std::string series = study + "." + std::to_string(1 + index / 50);
    const std::string instance = series + "." + std::to_string(index);
    FileBytes meta;
    element(meta, 0x00020001u, "OB", std::string("\0\1", 2));
    element(meta, 0x00020002u, "UI", "1.2.840.10008.5.1.4.1.1.2");
    element(meta, 0x00020003u, "UI", instance);
    element(meta, 0x00020010u, "UI", "1.2.840.10008.1.2.1");
    element(meta, 0x00020012u, "UI", "1.2.826.0.1.3680043.2.1125.99");
    FileBytes b;
    b.reserve(1 << 20);
    b.resize(128);
    for (char c : std::string("DICM"))
        b.push_back(static_cast<std::uint8_t>(c));
    std::string length(4, '\0');
    for (int i = 0; i < 4; ++i)
        length[static_cast<std::size_t>(i)] = static_cast<char>((meta.size() >> (8 * i)) & 0xFF);
    element(b, 0x00020000u, "UL", length);
    b.insert(b.end(), meta.begin(), meta.end());
    element(b, 0x00080005u, "CS", "ISO_IR 192");
    element(b, 0x00080008u, "CS", "ORIGINAL\\PRIMARY\\AXIAL");
    element(b, 0x00080016u, "UI", "1.2.840.10008.5.1.4.1.1.2");
    element(b, 0x00080018u, "UI", instance);
    element(b, 0x00080020u, "DA", "20240101");
    element(b, 0x00080060u, "CS", "CT");
    element(b, 0x00080080u, "LO", "Bench Hospital");
    element(b, 0x00081030u, "LO", "CHEST");
    element(b, 0x0008103Eu, "LO", "AXIAL " + std::to_string(index / 50));
    element(b, 0x00100010u, "PN", "Bench^Patient" + std::to_string(index / 200));
    element(b, 0x00100020u, "LO", "PID" + std::to_string(index / 200));
    element(b, 0x00100030u, "DA", "19700101");
    element(b, 0x00100040u, "CS", "O");
    element(b, 0x00180050u, "DS", "1.25");
    element(b, 0x0020000Du, "UI", study);
    element(b, 0x0020000Eu, "UI", series);
    element(b, 0x00200013u, "IS", std::to_string(index));
    element(b, 0x00280002u, "US", us(1));
    element(b, 0x00280004u, "CS", "MONOCHROME2");
    if (frames > 1)
        element(b, 0x00280008u, "IS", std::to_string(frames));
    element(b, 0x00280010u, "US", us(512));
    element(b, 0x00280011u, "US", us(512));
    element(b, 0x00280100u, "US", us(16));
    element(b, 0x00280101u, "US", us(12));
    element(b, 0x00280102u, "US", us(11));
    element(b, 0x00280103u, "US", us(0));
    element(b, 0x00281050u, "DS", "40");
    element(b, 0x00281051u, "DS", "400");
    std::string pixels(static_cast<std::size_t>(512) * 512 * 2 * static_cast<std::size_t>(frames),
                       '\0');
    for (std::size_t i = 0; i < pixels.size(); i += 2)
        pixels[i] = static_cast<char>(rng() & 0xFF);
    element(b, 0x7FE00010u, "OW", pixels);
    return b;
}

void writeFile(const fs::path& path, const FileBytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

fs::path buildFolder(const fs::path& root) {
    const fs::path folder = root / "ct";
    if (fs::exists(folder / "done")) {
        return folder;
    }
    std::printf("building %d CT files and %d multi-frame files in %s ...\n", kFiles, kMultiFrame,
                folder.c_str());
    std::mt19937 rng(42);
    for (int i = 0; i < kFiles; ++i)
        writeFile(folder / ("series" + std::to_string(i / 50)) /
                      ("ct" + std::to_string(i) + ".dcm"),
                  ctFile(i, 1, rng));
    for (int i = 0; i < kMultiFrame; ++i)
        writeFile(folder / "multiframe" / ("mf" + std::to_string(i) + ".dcm"),
                  ctFile(kFiles + i, 40, rng));
    std::ofstream(folder / "done") << "ok\n";
    fs::remove(folder / "done.dcm");
    return folder;
}

std::uint64_t folderBytes(const fs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && e.path().extension() == ".dcm")
            total += e.file_size();
    return total;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One warm-up run (page cache, allocator), then the median of the counted runs.
template <class F> double median(int runs, F&& body) {
    body();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        body();
        times.push_back(seconds(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Runs body in a child and answers its peak resident memory in MiB.
double peakMiB(const std::function<void()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double runTimedCommand(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
    return seconds(Clock::now() - start);
}

double pythonLoopSeconds(const fs::path& folder) {
    const std::string script = "import os,sys,time,pydicom\n"
                               "paths=[os.path.join(d,n) for d,_,ns in os.walk(sys.argv[1]) for n "
                               "in sorted(ns) if n.endswith('.dcm')]\n"
                               "t=time.perf_counter()\n"
                               "for p in paths: pydicom.dcmread(p)\n"
                               "print(time.perf_counter()-t)\n";
    const fs::path file = fs::temp_directory_path() / "tagwright-bench-pydicom.py";
    std::ofstream(file) << script;
    FILE* pipe = popen(("/usr/bin/python3 " + file.string() + " " + folder.string()).c_str(), "r");
    double value = -1;
    if (pipe != nullptr) {
        if (std::fscanf(pipe, "%lf", &value) != 1)
            value = -1;
        pclose(pipe);
    }
    return value;
}

std::vector<Rule> typicalRules() {
    std::vector<Rule> rules;
    auto add = [&](const char* id, const char* tag, const char* action,
                   std::optional<std::string> value) {
        Rule r;
        r.ID = id;
        r.TargetTag = tag;
        r.Action = action;
        r.Value = std::move(value);
        rules.push_back(r);
    };
    add("name", "00100010", "set", "Anonymous^Patient");
    add("study", "0020000D", "generate_uid", std::nullopt);
    add("series", "0020000E", "generate_uid", std::nullopt);
    add("institution", "00080080", "remove", std::nullopt);
    return rules;
}

// The least any verified write must do: read, hash four times, write a temporary, fsync, link.
void floorLoop(const std::vector<fs::path>& files, const fs::path& out) {
    fs::create_directories(out);
    std::vector<unsigned char> digest(32);
    int n = 0;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        for (int i = 0; i < 4; ++i) {
            unsigned int len = 0;
            EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
        }
        const fs::path temp = out / (".tmp" + std::to_string(n));
        const fs::path final = out / ("f" + std::to_string(n++) + ".dcm");
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            continue;
        [[maybe_unused]] const auto w = ::write(fd, bytes.data(), bytes.size());
        ::fsync(fd);
        ::close(fd);
        ::link(temp.c_str(), final.c_str());
        ::unlink(temp.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    const fs::path root =
        argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tagwright-bench";
    const fs::path folder = buildFolder(root);
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && e.path().extension() == ".dcm")
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    const double mb = static_cast<double>(folderBytes(folder)) / 1e6;
    const double count = static_cast<double>(files.size());
    std::printf("folder: %zu files, %.0f MB\n", files.size(), mb);

    auto engine = New();
    std::string scanId;
    json sources;
    const double scanTime = median(5, [&] {
        const auto scan = engine->Scan({folder.string()}, true);
        scanId = (*scan)["scanId"];
        sources = (*scan)["sources"];
    });
    const double tagsTime = median(5, [&] { (void)engine->CommonTags(scanId, ""); });
    const double scanPeak = peakMiB([&] { (void)New()->Scan({folder.string()}, true); });
    const double pydicom = pythonLoopSeconds(folder);
    std::printf("Scan:        %8.0f files/s %8.0f MB/s  (%.3f s, peak %.0f MiB)\n",
                count / scanTime, mb / scanTime, scanTime, scanPeak);
    std::printf("pydicom loop:%8.0f files/s %8.0f MB/s  (%.3f s)  -> Scan is %.1fx faster\n",
                count / pydicom, mb / pydicom, pydicom, pydicom / scanTime);
    std::printf("CommonTags:  %8.0f files/s             (%.4f s)\n", count / tagsTime, tagsTime);

    JobRequest request;
    request.ScanID = scanId;
    request.Sources = sources.get<std::vector<std::string>>();
    request.Rules = typicalRules();
    request.PreserveStructure = true;
    request.ConflictStrategy = "error";
    const fs::path outputs = root / "out";
    fs::remove_all(outputs);
    request.OutputDir = (outputs / "tagwright").string();
    const double previewTime = median(3, [&] {
        const auto preview = engine->Preview(request);
        if (!preview)
            std::fprintf(stderr, "preview: %s\n", preview.error().message.c_str());
    });
    std::printf("Preview:     %8.0f files/s %8.0f MB/s  (%.3f s)\n", count / previewTime,
                mb / previewTime, previewTime);

    const auto executeStart = Clock::now();
    const auto result = engine->Execute(request);
    const double executeTime = seconds(Clock::now() - executeStart);
    if (!result || (*result)["succeeded"] != files.size())
        std::fprintf(stderr, "execute did not write every file\n");
    std::printf("Execute:     %8.0f files/s %8.0f MB/s  (%.3f s, full verification)\n",
                count / executeTime, mb / executeTime, executeTime);

    // dcmodify edits copies in place, without backups: copy first (not timed), then time it.
    const fs::path copies = outputs / "dcmodify";
    fs::create_directories(outputs);
    fs::copy(folder, copies, fs::copy_options::recursive);
    fs::remove(copies / "done");
    const double dcmodify = runTimedCommand(
        "find '" + copies.string() +
        "' -name '*.dcm' -print0 | xargs -0 -n 200 dcmodify -nb -q "
        "-m '(0010,0010)=Anonymous^Patient' -gst -gse -ea '(0008,0080)' > /dev/null 2>&1");
    std::printf("dcmodify -nb:%8.0f files/s %8.0f MB/s  (%.3f s)  -> Execute/dcmodify %.2fx\n",
                count / dcmodify, mb / dcmodify, dcmodify, dcmodify / executeTime);
    const auto floorStart = Clock::now();
    floorLoop(files, outputs / "floor");
    const double floorTime = seconds(Clock::now() - floorStart);
    std::printf("floor loop:  %8.0f files/s %8.0f MB/s  (%.3f s)  -> Execute/floor %.2fx\n",
                count / floorTime, mb / floorTime, floorTime, floorTime / executeTime);

    // One 512 MiB multi-frame file: the preview's peak memory against the file's size.
    const fs::path big = root / "big" / "mf512.dcm";
    if (!fs::exists(big)) {
        std::mt19937 rng(7);
        writeFile(big, ctFile(9999, 1020, rng));
    }
    const double bigMiB = static_cast<double>(fs::file_size(big)) / (1024.0 * 1024.0);
    const double bigPeak = peakMiB([&] {
        auto e = New();
        const auto scan = e->Scan({big.string()}, true);
        JobRequest r = request;
        r.ScanID = (*scan)["scanId"];
        r.Sources = (*scan)["sources"].get<std::vector<std::string>>();
        r.OutputDir = (root / "big-out").string();
        (void)e->Preview(r);
    });
    std::printf("Preview of one %.0f MiB file: peak %.0f MiB (%.2fx the file)\n", bigMiB, bigPeak,
                bigPeak / bigMiB);
    fs::remove_all(outputs);
    return 0;
}
