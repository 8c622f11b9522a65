/*
 * Turns PNG bytes into RGBA pixels and back, scales pictures by averaging, and replaces files
 * through a temporary neighbour. The pixel functions share one layout, rows of four-byte pixels
 * without padding, so one's result can feed the next. Failure comes back as a value: no picture
 * from decoding, an error text from writing.
 */
#include "image_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tagwright::platform {

namespace {

std::string systemError(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

} // namespace

std::optional<RgbaImage> decodePng(std::span<const std::uint8_t> png) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The signature test keeps out the other formats stb_image would detect, and the size limit
    // protects the cast to int below.
    if (png.size() < sizeof kSignature || std::memcmp(png.data(), kSignature, 8) != 0 ||
        png.size() > static_cast<std::size_t>(INT32_MAX))
        return std::nullopt;
    int w = 0, h = 0, channels = 0;
    stbi_uc* data =
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
    if (!data)
        return std::nullopt;
    RgbaImage image{w, h, {}};
    image.pixels.assign(data, data + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    stbi_image_free(data);
    return image;
}

std::vector<std::uint8_t> encodePng(const RgbaImage& image) {
    std::vector<std::uint8_t> out;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* bytes = static_cast<std::vector<std::uint8_t>*>(context);
            const auto* p = static_cast<const std::uint8_t*>(data);
            bytes->insert(bytes->end(), p, p + size);
        },
        &out, image.width, image.height, 4, image.pixels.data(), image.width * 4);
    return out;
}

RgbaImage scaledSquare(const RgbaImage& image, int size) {
    RgbaImage out{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
    for (int y = 0; y < size; ++y) {
        // Each output row covers source rows y0 up to but not including y1: 5 rows into 2 gives
        // 0-1 and 2-4. When enlarging, the max keeps a box one row high, so 2 rows into 4 gives 0,
        // 0, 1, 1 and the divisor below is never zero.
        const int y0 = y * image.height / size,
                  y1 = std::max(y0 + 1, (y + 1) * image.height / size);
        for (int x = 0; x < size; ++x) {
            const int x0 = x * image.width / size,
                      x1 = std::max(x0 + 1, (x + 1) * image.width / size);
            unsigned sum[4] = {0, 0, 0, 0};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 4; ++c)
                        sum[c] +=
                            image.pixels[(static_cast<std::size_t>(sy) * image.width + sx) * 4 + c];
            const unsigned n = static_cast<unsigned>((y1 - y0) * (x1 - x0));
            for (int c = 0; c < 4; ++c)
                out.pixels[(static_cast<std::size_t>(y) * size + x) * 4 + c] =
                    static_cast<std::uint8_t>(sum[c] / n);
        }
    }
    return out;
}

std::optional<std::string> writeFileReplacing(const std::string& path,
                                              std::span<const std::uint8_t> bytes, mode_t mode) {
    std::filesystem::path target(path);
    std::filesystem::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    // In the target's own directory, since rename cannot cross file systems; mkostemp fills in the
    // real name in place.
    std::string temp = (dir / ".tagwright-write-XXXXXX").string();
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return systemError("open", path, errno);
    // Takes the error number as an argument because close and unlink may overwrite errno.
    auto fail = [&](const char* op, int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return systemError(op, path, err);
    };
    // mkostemp creates the file for its owner only; fchmod sets `mode` unaffected by the umask.
    if (::fchmod(fd, mode) != 0)
        return fail("chmod", errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("write", errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave `path` naming an
    // incomplete file.
    if (::fsync(fd) != 0)
        return fail("sync", errno);
    // Does not go through `fail`, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return systemError("close", path, err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return systemError("rename", path, err);
    }
    return std::nullopt;
}

} // namespace tagwright::platform
