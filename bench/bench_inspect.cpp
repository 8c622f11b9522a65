// Tag lists of two large files, timed beside dcmdump on the same files in the same run: one of
// 100000 elements and one multi-frame image of almost 512 MiB. Each measurement runs in a child
// process so that its peak memory is its own. Run by hand: build/bench/bench_inspect [folder].
#include "dataset_parser.hpp"
#include "document_reading.hpp"
#include "inspect.hpp"
#include "preflight.hpp"
#include "support/dicom_bytes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tagwright::dicomcore;
using namespace tagwright::testing;

namespace {

// 100000 elements in all: texts, numbers, and sequences whose items hold more of them.
Bytes manyElementsFile() {
    // Tags must ascend through the data set, so the groups run 0x0011, 0x0013, 0x7FD1, 0x7FD3 in
    // the order they are appended.
    Bytes body;
    // Starts at 6 because the total includes the meta elements that part10 puts in front of the
    // body.
    int count = 6; // the meta group
    auto add = [&](const Bytes& element) {
        body.insert(body.end(), element.begin(), element.end());
        ++count;
    };
    // Comes first and declares UTF-8, which the Chinese person names below need in order to be
    // decoded.
    add(explicitElement(kSpecificCharacterSetTag, "CS", "ISO_IR 192"));
    // A group supplies 61440 tags (0x1000 to 0xFFFF). Counting starts at 7, so group 0x0011 brings
    // it to 61447 and 0x0013 stops part way, at 90000. The step of 2 keeps the groups odd, that
    // is, private.
    for (std::uint32_t group = 0x0011; count < 90000; group += 2) {
        for (std::uint32_t e = 0x1000; e < 0x1000 + 0xF000 && count < 90000; ++e) {
            const std::uint32_t tag = (group << 16) | e;
            switch (e % 3) {
            case 0:
                add(explicitElement(tag, "LO", "Value " + std::to_string(count)));
                break;
            case 1:
                add(explicitElement(tag, "PN", "王^小东"));
                break;
            default: {
                Bytes v;
                // US holds 16 bits and count passes 65535, so the value wraps: 70000 would be
                // stored as 4464.
                putU16(v, static_cast<std::uint32_t>(count & 0xFFFF));
                add(explicitElement(tag, "US", v));
            }
            }
        }
    }
    // 999 sequences of one item with nine elements each: 9990 more.
    for (std::uint32_t s = 0; s < 999; ++s) {
        Bytes itemBody;
        for (std::uint32_t e = 0; e < 9; ++e) {
            const Bytes one = explicitElement(0x00100010u + e * 0x10, "LO", "In item");
            itemBody.insert(itemBody.end(), one.begin(), one.end());
        }
        const Bytes sq = sequence(0x7FD10000u | (0x1000 + s), {itemBody});
        body.insert(body.end(), sq.begin(), sq.end());
        // Appended without add, which would count the sequence as one element; it is the sequence
        // itself plus the nine in its item.
        count += 10;
    }
    // 90000 + 9990 leaves 10 to add. The number is fixed before the loop because add raises count
    // on each pass.
    const int rest = 100000 - count;
    for (int i = 0; i < rest; ++i)
        add(explicitElement(0x7FD30000u | static_cast<std::uint32_t>(0x1000 + i), "SH", "x"));
    return part10(kExplicitLE, body);
}

// 16-bit 512 x 512 frames, as many as fit below 512 MiB with the header.
void writeMultiFrameFile(const std::filesystem::path& path) {
    const std::uint32_t frameBytes = 512u * 512u * 2u;
    // The 4096 bytes leave room for the header. With a limit of 512 MiB and frames of 524288
    // bytes, the division rounds down to 1023 frames.
    const std::uint32_t frames = static_cast<std::uint32_t>((kMaxFileSize - 4096) / frameBytes);
    auto us = [&](std::uint32_t v) {
        Bytes b;
        putU16(b, v);
        return b;
    };
    // The pixel data element is written as tag and length only, so it must come last: the frames
    // streamed after the head are its value.
    const Bytes head = part10(
        kExplicitLE,
        cat({explicitElement(0x00080016u, "UI", kCTImageStorage),
             explicitElement(0x00280002u, "US", us(1)),
             explicitElement(0x00280004u, "CS", "MONOCHROME2"),
             explicitElement(0x00280008u, "IS", std::to_string(frames)),
             explicitElement(0x00280010u, "US", us(512)),
             explicitElement(0x00280011u, "US", us(512)),
             explicitElement(0x00280100u, "US", us(16)), explicitElement(0x00280101u, "US", us(16)),
             explicitElement(0x00280102u, "US", us(15)), explicitElement(0x00280103u, "US", us(0)),
             tagAndLength(kPixelDataTag, "OW", frames * frameBytes)}));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    // One buffer is written again for every frame, so the image is never held in memory whole.
    std::vector<char> frame(frameBytes);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<char>(i * 7);
    for (std::uint32_t f = 0; f < frames; ++f)
        out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
}

// Result of one run. The child supplies seconds and rows, while peakKiB is known only to the
// parent once the child has ended.
struct Measured {
    double seconds = 0;
    long peakKiB = 0;
    std::size_t rows = 0;
};

// Runs job in a child; the child writes the time and the row count into a pipe.
template <class Job> Measured inChild(Job job) {
    int fds[2];
    if (::pipe(fds) != 0)
        std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const Measured m = job();
        // Text with six decimals, so times are passed on to the microsecond.
        const std::string line = std::to_string(m.seconds) + " " + std::to_string(m.rows);
        (void)!::write(fds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    char buffer[128] = {};
    // Blocks until the child writes or its end of the pipe closes. A child that has become dcmdump
    // writes nothing here, so the read returns 0 when it exits and m keeps its zeros. This works
    // only because the parent has closed its own write end.
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    int status = 0;
    // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would give the largest
    // peak among all children so far.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Measured m;
    if (n > 0)
        std::sscanf(buffer, "%lf %zu", &m.seconds, &m.rows);
    m.peakKiB = usage.ru_maxrss;
    return m;
}

Measured inspectOnce(const std::filesystem::path& path) {
    return inChild([&] {
        // The parser's dictionary loads once per process; keep that out of the timing.
        initialisePlatformParser();
        const auto start = std::chrono::steady_clock::now();
        const auto preview = inspectFile(path);
        const auto stop = std::chrono::steady_clock::now();
        if (!preview) {
            std::fprintf(stderr, "inspection failed: %s\n", preview.error().message.c_str());
            std::_Exit(1);
        }
        // The 0 is a placeholder for peakKiB, which inChild fills in.
        return Measured{std::chrono::duration<double>(stop - start).count(), 0,
                        preview->Rows.size()};
    });
}

// Reading the whole file into memory, the floor under every figure above.
Measured readOnce(const std::filesystem::path& path) {
    return inChild([&] {
        const auto start = std::chrono::steady_clock::now();
        const WholeFile file = readWholeFile(path);
        const auto stop = std::chrono::steady_clock::now();
        // Here rows carries the number of bytes read, or 0 if there are none; report does not
        // print it.
        return Measured{std::chrono::duration<double>(stop - start).count(), 0,
                        file.bytes ? file.bytes->size() : 0};
    });
}

// Timed from the parent, since exec replaces the child's code and nothing is left to report a
// time. The figure therefore includes fork, program start and exit, which inspectOnce leaves out.
Measured dcmdumpOnce(const std::filesystem::path& path, const char* option) {
    const auto start = std::chrono::steady_clock::now();
    Measured m = inChild([&] {
        // dcmdump still formats its full output, but no terminal or disk slows it down.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (option != nullptr)
            ::execlp("dcmdump", "dcmdump", option, path.c_str(), static_cast<char*>(nullptr));
        else
            ::execlp("dcmdump", "dcmdump", path.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails.
        std::_Exit(127);
        // Never executed, but it gives the lambda the return type that inChild needs.
        return Measured{};
    });
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return m;
}

void report(const char* name, const std::filesystem::path& path) {
    const int runs = 5;
    std::vector<Measured> ours;
    std::vector<Measured> theirs;
    std::vector<Measured> theirsShort;
    std::vector<Measured> reads;
    // The four measurements take turns, so a change in machine load is spread over them instead of
    // falling on one.
    for (int i = 0; i < runs; ++i) {
        reads.push_back(readOnce(path));
        ours.push_back(inspectOnce(path));
        theirs.push_back(dcmdumpOnce(path, nullptr));
        theirsShort.push_back(dcmdumpOnce(path, "-M"));
    }
    // Picks a whole run by its time, the third fastest of five. The peak printed is the one from
    // that run, not a median of the peaks. The vector is taken by value because sorting reorders
    // it.
    auto median = [](std::vector<Measured> v) {
        std::sort(v.begin(), v.end(),
                  [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
        return v[v.size() / 2];
    };
    const Measured a = median(ours);
    const Measured b = median(theirs);
    const Measured c = median(theirsShort);
    const Measured r = median(reads);
    // The row count comes from inspectFile, as the dcmdump runs return none.
    std::printf("%s (%.1f MiB, %zu rows), median of %d runs:\n", name,
                static_cast<double>(std::filesystem::file_size(path)) / (1 << 20), a.rows, runs);
    std::printf("  readWholeFile %8.3f s   peak %8.1f MiB\n", r.seconds, r.peakKiB / 1024.0);
    std::printf("  inspectFile   %8.3f s   peak %8.1f MiB\n", a.seconds, a.peakKiB / 1024.0);
    // A ratio below 1 means inspectFile was faster: 0.5 s against 2.0 s prints 0.25.
    std::printf("  dcmdump       %8.3f s   peak %8.1f MiB   (inspectFile / dcmdump = %.2f)\n",
                b.seconds, b.peakKiB / 1024.0, a.seconds / b.seconds);
    std::printf("  dcmdump -M    %8.3f s   peak %8.1f MiB   (inspectFile / dcmdump -M = %.2f)\n",
                c.seconds, c.peakKiB / 1024.0, a.seconds / c.seconds);
}

} // namespace

int main(int argc, char** argv) {
    // The folder must have room for both files, over 512 MiB together; they are deleted at the
    // end.
    const std::filesystem::path folder =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
    const auto many = folder / "tagwright-bench-100000.dcm";
    const auto frames = folder / "tagwright-bench-512mib.dcm";
    {
        // The block frees the file's bytes before any child is forked, since a child starts out
        // with its parent's memory.
        const Bytes file = manyElementsFile();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // it is measured.
        std::ofstream(many, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
    }
    writeMultiFrameFile(frames);
    report("100000 elements", many);
    report("multi-frame image", frames);
    std::filesystem::remove(many);
    std::filesystem::remove(frames);
    return 0;
}
