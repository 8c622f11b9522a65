// The one file buffer and the views into it. Every read of file bytes goes through these
// bounds-checked helpers: the check is always "n > size - offset", never "offset + n > size".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__clang__)
#define TW_LIFETIMEBOUND [[clang::lifetimebound]]
#else
#define TW_LIFETIMEBOUND
#endif

namespace tagwright::dicomcore {

using FileBytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using SharedBytes = std::shared_ptr<const FileBytes>;

// Whether n bytes are available at offset in a buffer of size bytes (offset may exceed size).
constexpr bool fits(std::size_t size, std::size_t offset, std::size_t n) {
    return offset <= size && n <= size - offset;
}

// Callers check bounds first; these only assemble little-endian numbers.
inline std::uint16_t loadU16(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t loadU32(ByteView b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint64_t loadU64(ByteView b, std::size_t at) {
    return static_cast<std::uint64_t>(loadU32(b, at)) |
           (static_cast<std::uint64_t>(loadU32(b, at + 4)) << 32);
}

inline void appendU16(FileBytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void appendU32(FileBytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
}

inline std::string_view asText(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline ByteView asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

} // namespace tagwright::dicomcore
