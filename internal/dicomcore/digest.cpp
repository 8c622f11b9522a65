#include "digest.hpp"

#include "dicomcore/text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tagwright::dicomcore {

namespace {

namespace fs = std::filesystem;

} // namespace

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
    if (m_ctx == nullptr || EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(m_ctx);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(m_ctx);
}

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(m_ctx, data, size);
}

Digest Sha256::finish() {
    Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_ctx, out.data(), &length);
    return out;
}

std::string hashBytes(ByteView bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return hexText(sha.finish(), HexDigits::lower);
}

Result<std::string> fileHash(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Error{"无法检查源文件"};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error{"无法检查源文件"};
    }
    auto digest = descriptorHash(fd);
    ::close(fd);
    return digest;
}

Result<std::string> descriptorHash(int fd) {
    Sha256 sha;
    // One buffer per thread for every file it streams: a fresh 1 MiB per call is mapped, faulted
    // in and unmapped again each time, which costs more than digesting a small file. Left
    // unfilled: zeroing it would fault in the whole of it on each thread's first file, where a
    // small file touches only the pages its read fills.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    thread_local const std::unique_ptr<std::uint8_t[]> chunk =
        std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.get(), kChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error{"无法检查源文件"};
        if (n == 0)
            break;
        sha.update(chunk.get(), static_cast<std::size_t>(n));
    }
    return hexText(sha.finish(), HexDigits::lower);
}

namespace {

bool pixelElement(const element& e) {
    return e.tag == 0x7FE00010u || e.tag == 0x7FE00008u || e.tag == 0x7FE00009u;
}

} // namespace

std::vector<ByteView> pixelPieces(const document& doc) {
    std::vector<ByteView> pieces;
    for (const element& e : doc.elements) {
        if (pixelElement(e))
            pieces.push_back(e.raw);
    }
    return pieces;
}

std::string pixelHash(const document& doc) {
    Sha256 sha;
    bool any = false;
    for (const element& e : doc.elements) {
        if (pixelElement(e)) {
            sha.update(e.raw.data(), e.raw.size());
            any = true;
        }
    }
    return any ? hexText(sha.finish(), HexDigits::lower) : std::string();
}

bool samePixelBytes(std::span<const ByteView> left, std::span<const ByteView> right) {
    // As streams: the pieces may split the same bytes differently.
    std::size_t l = 0, r = 0, lAt = 0, rAt = 0;
    for (;;) {
        while (l < left.size() && lAt == left[l].size())
            ++l, lAt = 0;
        while (r < right.size() && rAt == right[r].size())
            ++r, rAt = 0;
        if (l == left.size() || r == right.size())
            return l == left.size() && r == right.size() && left.empty() == right.empty();
        const std::size_t n = std::min(left[l].size() - lAt, right[r].size() - rAt);
        if (std::memcmp(left[l].data() + lAt, right[r].data() + rAt, n) != 0)
            return false;
        lAt += n;
        rAt += n;
    }
}

} // namespace tagwright::dicomcore
