// First-frame preview timings and peak memory, run by hand: `build/bench/bench_image`.
// Each case runs in a child process of its own, so its peak resident size (ru_maxrss) is its
// own: a 512 x 512 CT, a 4096 x 4096 image, and the first frame of JPEG-LS files of 50 and 500
// frames (only the first frame may be decoded, so memory must follow the file, not the frames).
// Needs DCMTK's dcmcjpls on the PATH to make the JPEG-LS frame.
#include "compressed.hpp"
#include "document_reading.hpp"
#include "image.hpp"
#include "support/dicom_bytes.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tagwright::dicomcore;
using namespace tagwright::testing;

namespace {

Bytes us(std::uint32_t tag, std::uint32_t v) {
    Bytes b;
    putU16(b, v);
    return explicitElement(tag, "US", b);
}

// A 16-bit signed CT-like image: a disc of soft tissue in air with a gradient and some noise.
Bytes ctPixels(std::uint32_t size) {
    Bytes pixels;
    pixels.reserve(std::size_t{size} * size * 2);
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            noise = noise * 1103515245u + 12345u;
            const double dx = x - size / 2.0, dy = y - size / 2.0;
            const bool inside = dx * dx + dy * dy < (size * 0.45) * (size * 0.45);
            const int value = inside ? 1000 + static_cast<int>(x % 256) + (noise >> 28) : 0;
            putU16(pixels, static_cast<std::uint32_t>(value));
        }
    }
    return pixels;
}

Bytes imageDataset(std::uint32_t size, const Bytes& pixelData, const Bytes& frames = {}) {
    return cat({us(0x00280002u, 1), explicitElement(0x00280004u, "CS", "MONOCHROME2"), frames,
                us(0x00280010u, size), us(0x00280011u, size), us(0x00280100u, 16),
                us(0x00280101u, 16), us(0x00280102u, 15), us(0x00280103u, 1),
                explicitElement(0x00281050u, "DS", "40"), explicitElement(0x00281051u, "DS", "400"),
                explicitElement(0x00281052u, "DS", "-1024"),
                explicitElement(0x00281053u, "DS", "1"), pixelData});
}

Bytes nativeFile(std::uint32_t size) {
    return part10(kExplicitLE,
                  imageDataset(size, explicitElement(0x7FE00010u, "OW", ctPixels(size))));
}

// A multi-frame JPEG-LS file: one real codestream (made by dcmcjpls) repeated, with a Basic
// Offset Table.
Bytes jpegLSFile(const TempDir& dir, std::uint32_t frames) {
    const auto native = dir.write("frame.dcm", nativeFile(512));
    const auto compressed = dir / "frame_jpegls.dcm";
    const std::string command =
        "dcmcjpls " + native.string() + " " + compressed.string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "dcmcjpls failed\n");
        std::exit(1);
    }
    const auto read = readDocument(compressed);
    if (!read.doc) {
        std::fprintf(stderr, "cannot read the JPEG-LS frame\n");
        std::exit(1);
    }
    const auto pixel = pixelFragments(*read.doc->rawValue(kPixelDataTag));
    const Bytes codestream(pixel->fragments.front().begin(), pixel->fragments.front().end());
    Bytes table;
    for (std::uint32_t k = 0; k < frames; ++k)
        putU32(table, static_cast<std::uint32_t>(k * (8 + codestream.size())));
    Bytes value = cat({tagAndLength(0x7FE00010u, "OB", 0xFFFFFFFFu),
                       item(static_cast<std::uint32_t>(table.size())), table});
    const Bytes fragment = cat({item(static_cast<std::uint32_t>(codestream.size())), codestream});
    value.reserve(value.size() + frames * fragment.size() + 8);
    for (std::uint32_t k = 0; k < frames; ++k)
        value.insert(value.end(), fragment.begin(), fragment.end());
    const Bytes end = sequenceEnd();
    value.insert(value.end(), end.begin(), end.end());
    return part10(
        "1.2.840.10008.1.2.4.80",
        imageDataset(512, value, explicitElement(0x00280008u, "IS", std::to_string(frames))));
}

struct Measure {
    double bestMs = 0;
    double medianMs = 0;
    long peakKiB = 0;
    bool ok = false;
};

// Runs the work in a child process: its timings and its own peak resident size.
Measure inChild(const std::function<bool()>& once, int runs) {
    int fds[2];
    if (pipe(fds) != 0)
        std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Measure m;
        std::vector<double> times;
        m.ok = true;
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            m.ok = once() && m.ok;
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        std::sort(times.begin(), times.end());
        m.bestMs = times.front();
        m.medianMs = times[times.size() / 2];
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        m.peakKiB = usage.ru_maxrss;
        (void)!write(fds[1], &m, sizeof m);
        _exit(0);
    }
    close(fds[1]);
    Measure m;
    (void)!read(fds[0], &m, sizeof m);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return m;
}

void report(const char* name, std::size_t fileBytes, const Measure& m) {
    std::printf("%-34s %9.1f MiB %9.2f ms %9.2f ms %9.1f MiB %s\n", name,
                static_cast<double>(fileBytes) / 1048576.0, m.bestMs, m.medianMs,
                static_cast<double>(m.peakKiB) / 1024.0, m.ok ? "" : "(FAILED)");
}

} // namespace

int main() {
    TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::size_t bytes;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, const std::string& file, const Bytes& bytes) {
        cases.push_back({name, dir.write(file, bytes), bytes.size()});
    };
    add("512 x 512 CT, 16-bit native", "ct512.dcm", nativeFile(512));
    add("4096 x 4096, 16-bit native", "big4096.dcm", nativeFile(4096));
    add("JPEG-LS 512 x 512, 50 frames", "jls50.dcm", jpegLSFile(dir, 50));
    add("JPEG-LS 512 x 512, 500 frames", "jls500.dcm", jpegLSFile(dir, 500));

    std::printf("%-34s %13s %12s %12s %13s\n", "PreviewImageFile", "file", "best", "median",
                "peak RSS");
    report("baseline (a file that is missing)", 0,
           inChild(
               [] {
                   auto r = previewImageFile("/nonexistent");
                   return !r;
               },
               1));
    for (const Case& c : cases) {
        const auto path = c.path;
        report(c.name, c.bytes, inChild([path] { return previewImageFile(path).ok(); }, 7));
    }
    return 0;
}
