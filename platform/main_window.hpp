// What the workspace asks of the application's main window. The shell's window is one; tests
// bring their own.
#pragma once

namespace tagwright::platform {

class MainWindow {
public:
    virtual ~MainWindow() = default;
    // Both run on the UI thread.
    virtual void show() = 0;
    virtual void focus() = 0;
};

} // namespace tagwright::platform
