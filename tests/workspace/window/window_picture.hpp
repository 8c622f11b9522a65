// What the real-window tests read back from a window: its picture, pixels of it as "#rrggbb",
// and the capture that also leaves the picture in the build folder for a look.
#pragma once

#include "image_file.hpp"
#include "shell.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace tagwright::testing {

struct Picture {
    platform::RgbaImage image;

    std::string pixel(float x, float y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                               static_cast<std::size_t>(x)) *
                              4;
        char buf[8];
        std::snprintf(buf, sizeof buf, "#%02x%02x%02x", image.pixels[i], image.pixels[i + 1],
                      image.pixels[i + 2]);
        return buf;
    }
    // The shades found in the rectangle, every `step`-th pixel each way.
    std::size_t shades(float x0, float y0, float x1, float y1, float step) const {
        std::set<std::string> found;
        for (float y = y0; y < y1; y += step)
            for (float x = x0; x < x1; x += step)
                found.insert(pixel(x, y));
        return found.size();
    }
    // The pixels in the rectangle, every `step`-th each way, as dark as text drawn at full
    // strength in the ink colour; a page that is still fading in has none.
    int inked(float x0, float y0, float x1, float y1, float step = 1) const {
        int n = 0;
        for (float y = y0; y < y1; y += step)
            for (float x = x0; x < x1; x += step) {
                const std::size_t i =
                    (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                     static_cast<std::size_t>(x)) *
                    4;
                n += image.pixels[i] + image.pixels[i + 1] + image.pixels[i + 2] < 330;
            }
        return n;
    }
    // The longest run of pixels down the column `x` for which `wanted` holds of their red, green
    // and blue.
    template <class Wanted> int longestRun(float x, Wanted wanted) const {
        int longest = 0, run = 0;
        for (int y = 0; y < image.height; ++y) {
            const std::size_t i =
                (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                 static_cast<std::size_t>(x)) *
                4;
            const std::array<int, 3> rgb{image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
            run = wanted(rgb) ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    }
    // The pixels in the rectangle, every `step`-th each way, that differ from `background`.
    int differing(float x0, float y0, float x1, float y1, const std::string& background,
                  float step = 1) const {
        int n = 0;
        for (float y = y0; y < y1; y += step)
            for (float x = x0; x < x1; x += step)
                n += pixel(x, y) != background;
        return n;
    }
};

// Captures the window's content, leaves it in the build folder as `name`, and adds it to
// `pictures`; answers the capture's error text, empty when it was taken.
inline std::string capturePicture(platform::Window* win, const char* name,
                                  std::vector<Picture>& pictures) {
    auto shot = win->capturePng();
    if (!shot.error.empty())
        return shot.error;
    platform::writeFileReplacing(std::string(TAGWRIGHT_ARTIFACTS) + "/" + name, shot.png, 0600);
    pictures.push_back({*platform::decodePng(shot.png)});
    return {};
}

} // namespace tagwright::testing
