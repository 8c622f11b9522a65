// SHA-256 digests: of bytes in memory, of whole files read as a stream, and of a document's
// pixel data. Written as 64 lower-case hexadecimal digits; the empty text stands for "no pixel
// data".
#pragma once

#include "bytes.hpp"
#include "dicomcore/result.hpp"
#include "document.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

struct evp_md_ctx_st;

namespace tagwright::dicomcore {

using Digest = std::array<std::uint8_t, 32>;

// One SHA-256 computation fed piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    Digest finish();

private:
    evp_md_ctx_st* m_ctx;
};

std::string hashBytes(ByteView bytes);
// The digest of a regular file's whole content, read as a stream; "无法检查源文件" when it cannot
// be opened or read.
Result<std::string> fileHash(const std::filesystem::path& path);
// The digest of what is left to read from an open descriptor; the descriptor stays open.
Result<std::string> descriptorHash(int fd);
// The digest of the stored bytes (header and value) of every top-level (7FE0,0010), (7FE0,0008)
// and (7FE0,0009), in document order; the empty text when there is none.
std::string pixelHash(const document& doc);
// The bytes pixelHash digests, as views in document order.
std::vector<ByteView> pixelPieces(const document& doc);
// Whether two such lists hold the same bytes one after another, as their digests would say,
// without computing either.
bool samePixelBytes(std::span<const ByteView> left, std::span<const ByteView> right);

} // namespace tagwright::dicomcore
