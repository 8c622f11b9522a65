// Writes a preview image as Netpbm: gray as binary PGM (P5), RGBA as PAM (P7, RGB_ALPHA), so
// a test, the engine driver or a person with any image viewer can look at what was rendered.
#pragma once

#include "dicomcore/records.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tagwright::testing {

inline std::string netpbmHeader(const dicomcore::PreviewImage& image) {
    const std::string w = std::to_string(image.Width);
    const std::string h = std::to_string(image.Height);
    if (image.Kind == dicomcore::PreviewImageKind::Gray)
        return "P5\n" + w + " " + h + "\n255\n";
    return "P7\nWIDTH " + w + "\nHEIGHT " + h +
           "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
}

// True when the whole file was written.
inline bool writeNetpbm(const dicomcore::PreviewImage& image, const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string header = netpbmHeader(image);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(image.Pixels.data()),
              static_cast<std::streamsize>(image.Pixels.size()));
    out.close();
    return static_cast<bool>(out);
}

// Reads what writeNetpbm writes, and the plain P5 files of other tools (dcm2pnm).
inline std::optional<dicomcore::PreviewImage> readNetpbm(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    in >> magic;
    dicomcore::PreviewImage image;
    int maxval = 0;
    if (magic == "P5") {
        image.Kind = dicomcore::PreviewImageKind::Gray;
        in >> image.Width >> image.Height >> maxval;
    } else if (magic == "P7") {
        image.Kind = dicomcore::PreviewImageKind::RGBA;
        std::string key;
        int depth = 0;
        while (in >> key && key != "ENDHDR") {
            if (key == "WIDTH")
                in >> image.Width;
            else if (key == "HEIGHT")
                in >> image.Height;
            else if (key == "DEPTH")
                in >> depth;
            else if (key == "MAXVAL")
                in >> maxval;
            else
                in >> key;
        }
        if (depth != 4)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    in.get(); // the one white-space byte before the pixels
    if (!in || maxval != 255)
        return std::nullopt;
    image.Pixels.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::size_t channels = image.Kind == dicomcore::PreviewImageKind::Gray ? 1 : 4;
    if (image.Pixels.size() != static_cast<std::size_t>(image.Width) * image.Height * channels)
        return std::nullopt;
    return image;
}

} // namespace tagwright::testing
