// What the workspace asks of the application's main window. The shell's window is one; tests
// bring their own.
#pragma once

namespace tagwright::platform {

class MainWindow {
public:
    virtual ~MainWindow() = default;
    // How much room the window's own buttons take at the left and the right edge of a hidden
    // title bar, for the content to keep clear of.
    struct Insets {
        float left = 0;
        float right = 0;
    };

    // All run on the UI thread.
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual Insets titleBarInsets() const { return {}; }
};

} // namespace tagwright::platform
