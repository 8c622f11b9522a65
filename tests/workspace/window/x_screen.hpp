// The screen of the X server the window tests run on, read as another client reads it: what the
// window last presented, without waking the window or asking it for anything.
#pragma once

#include "image_file.hpp"
#include "shell.hpp"
#include "window_picture.hpp"
#include "window_steps.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace tagwright::testing {

// The rectangle of the screen at (x, y), `width` by `height`, as the X server holds it; none when
// the display cannot be opened or read. The window tests' windows lie at the origin of the screen.
// (Its own file: the X library's macros would clash with the test framework's names.)
std::optional<Picture> screenPicture(int x, int y, int width, int height);

// Where two pictures of the same size differ: how many pixels and the rectangle around them.
struct Difference {
    int pixels = 0;
    int left = 0, top = 0, right = -1, bottom = -1;

    std::string where() const {
        if (pixels < 0)
            return "pictures of different sizes";
        if (pixels == 0)
            return "nowhere";
        return std::to_string(pixels) + " pixels within x " + std::to_string(left) + "-" +
               std::to_string(right) + ", y " + std::to_string(top) + "-" + std::to_string(bottom);
    }
};

inline Difference difference(const Picture& a, const Picture& b) {
    Difference d;
    if (a.image.width != b.image.width || a.image.height != b.image.height) {
        d.pixels = -1;
        return d;
    }
    d.left = a.image.width;
    d.top = a.image.height;
    for (int y = 0; y < a.image.height; ++y)
        for (int x = 0; x < a.image.width; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * a.image.width + x) * 4;
            if (std::equal(&a.image.pixels[i], &a.image.pixels[i + 3], &b.image.pixels[i]))
                continue;
            ++d.pixels;
            d.left = std::min(d.left, x);
            d.top = std::min(d.top, y);
            d.right = std::max(d.right, x);
            d.bottom = std::max(d.bottom, y);
        }
    return d;
}

// What the window showed at rest against what it draws when asked afresh.
struct RestingScreen {
    std::string error; // why it could not be compared
    Picture resting;   // the screen at rest
    Difference stale;  // where the screen at rest differs from the fresh picture
};

// Waits until the window, drawn `width` by `height` at the origin of the screen, is at rest and
// reads what it shows there from the X server, which wakes nothing; then has it draw afresh and
// captures that picture (left in the build folder as `name`, the resting screen beside it as
// "resting_" and `name`). A window that drew everything an event changed shows at rest exactly
// what it draws afresh.
inline RestingScreen restingScreen(platform::Window* win, pid_t ui, int width, int height,
                                   const std::string& name) {
    RestingScreen out;
    if (!waitUntilAtRest(ui)) {
        out.error = "the window never came to rest";
        return out;
    }
    const auto resting = screenPicture(0, 0, width, height);
    if (!resting) {
        out.error = "the X server's screen could not be read";
        return out;
    }
    const std::string folder = std::string(TAGWRIGHT_ARTIFACTS) + "/";
    platform::writeFileReplacing(folder + "resting_" + name, platform::encodePng(resting->image),
                                 0600);
    std::vector<Picture> fresh;
    if (auto failed = capturePicture(win, name.c_str(), fresh); !failed.empty()) {
        out.error = failed;
        return out;
    }
    out.stale = difference(*resting, fresh.front());
    out.resting = std::move(*resting);
    return out;
}

} // namespace tagwright::testing
