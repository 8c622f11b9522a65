// Writes a preview image as Netpbm: gray as binary PGM (P5), RGBA as PAM (P7, RGB_ALPHA), so
// a test, the engine driver or a person with any image viewer can look at what was rendered.
#pragma once

#include "records.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace tagwright::testing {

inline std::string netpbmHeader(const dicomcore::PreviewImage& image) {
    const std::string w = std::to_string(image.Width);
    const std::string h = std::to_string(image.Height);
    if (image.Kind == dicomcore::PreviewImageKind::Gray)
        return "P5\n" + w + " " + h + "\n255\n";
    return "P7\nWIDTH " + w + "\nHEIGHT " + h + "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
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

} // namespace tagwright::testing
