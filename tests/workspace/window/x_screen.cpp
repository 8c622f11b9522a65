/*
 * Copies a rectangle of the root window over a short-lived connection of its own and converts it
 * to RGBA rows, top first. The image's own masks split each pixel, so channel order and width may
 * vary.
 */
#include "x_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tagwright::testing {

namespace {

// The 8-bit channel of `pixel` under `mask`.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    // Without a set bit the loop below would never find its end.
    if (mask == 0)
        return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0)
        ++shift;
    const unsigned long value = (pixel & mask) >> shift;
    const unsigned long top = mask >> shift;
    // Scales to the full range, rounding down: mask 0xF800 gives shift 11 and top 31, so value 16
    // becomes 131 and 31 becomes 255.
    return static_cast<std::uint8_t>(value * 255 / top);
}

} // namespace

std::optional<Picture> screenPicture(int x, int y, int width, int height) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    // A rectangle reaching off the screen raises a BadMatch error, which Xlib's default handler
    // answers by ending the process.
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
    std::optional<Picture> picture;
    if (image) {
        platform::RgbaImage rgba{width, height, {}};
        rgba.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                const unsigned long p = XGetPixel(image, column, row);
                const std::size_t i =
                    (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(column)) *
                    4;
                rgba.pixels[i] = channel(p, image->red_mask);
                rgba.pixels[i + 1] = channel(p, image->green_mask);
                rgba.pixels[i + 2] = channel(p, image->blue_mask);
                rgba.pixels[i + 3] = 255;
            }
        picture = Picture{std::move(rgba)};
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return picture;
}

} // namespace tagwright::testing
