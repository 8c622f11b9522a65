#include "document_reading.hpp"

#include "filesystem.hpp"
#include "preflight.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tagwright::dicomcore {

namespace {

// Faulting in fresh memory one 4 KiB page at a time is what reading a large file costs most;
// asking for huge pages makes reading 512 MiB several times faster. Only a hint: where the
// system has none, nothing changes.
void adviseHugePages(std::uint8_t* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
    if (last > first)
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace

WholeFile readWholeFile(const std::filesystem::path& path, const ReadHold& hold) {
    const int fd = fileSystemOps().openat(AT_FDCWD, path.c_str(),
                                          O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) {
        WholeFile out;
        out.failure = WholeFile::Failure::open;
        return out;
    }
    WholeFile out = readWholeFile(fd, hold);
    ::close(fd);
    return out;
}

WholeFile readWholeFile(int fd, const ReadHold& hold) {
    WholeFile out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
        out.failure = WholeFile::Failure::sizeOrKind;
        return out;
    }
    const auto holds = [&hold](std::size_t bytes) { return !hold || hold(bytes); };
    if (!holds(static_cast<std::size_t>(st.st_size) + 1)) {
        out.failure = WholeFile::Failure::read;
        return out;
    }

    // Read one byte past the limit so that a file that grew since fstat is caught.
    auto buffer = std::make_shared<FileBytes>();
    bool failed = false;
    try {
        buffer->reserve(static_cast<std::size_t>(st.st_size) + 1);
        adviseHugePages(buffer->data(), buffer->capacity());
        buffer->resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t total = 0;
        for (;;) {
            if (total == buffer->size()) {
                const std::size_t more = std::min<std::size_t>(total * 2 + 4096, kMaxFileSize + 1);
                if (total > kMaxFileSize || !holds(more)) {
                    failed = true;
                    break;
                }
                buffer->resize(more);
            }
            const ssize_t n = fileSystemOps().pread(
                fd, buffer->data() + total, buffer->size() - total, static_cast<off_t>(total));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0)
                break;
            total += static_cast<std::size_t>(n);
        }
        buffer->resize(total);
        failed = failed || total > kMaxFileSize;
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    if (failed) {
        out.failure = WholeFile::Failure::read;
        return out;
    }
    out.bytes = std::move(buffer);
    return out;
}

ReadOutcome readDocument(WholeFile file, Gate gate, std::size_t expectedElements) {
    ReadOutcome out;
    if (file.failure) {
        out.error = Error{*file.failure == WholeFile::Failure::sizeOrKind
                              ? "文件不可读取或超过 512 MiB 限制"
                              : "无法读取文件"};
        return out;
    }
    out.bytes = file.bytes;
    auto parsed = parseDocument(std::move(file.bytes), gate, expectedElements);
    if (parsed)
        out.doc = std::move(parsed).value();
    else
        out.error = parsed.error();
    return out;
}

ReadOutcome readDocument(const std::filesystem::path& path, const ReadHold& hold) {
    return readDocument(readWholeFile(path, hold));
}

ReadOutcome readDocument(int fd, const ReadHold& hold) {
    return readDocument(readWholeFile(fd, hold));
}

} // namespace tagwright::dicomcore
