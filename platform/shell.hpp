// The application shell: identity, plug-ins, menu, single instance, files opened with the
// application, the one main window, the event loop on the UI thread and posting to it.
//
// Platform decisions here: the window is a decorated system window (no hidden title bar, so the
// title-bar insets are 0), the menu is a bar of our own drawn over the content, hidden until
// Alt is pressed, and files dropped on the window are handed to the content of the next frame
// (file_drop.hpp); the window system reports the drop alone, not a drag hovering over it.
#pragma once

#include "background.hpp"
#include "file_dialogs.hpp"
#include "fonts.hpp"
#include "keyboard.hpp"
#include "main_window.hpp"
#include "single_instance.hpp"
#include "ui_queue.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct GLFWwindow;

namespace tagwright::platform {

class UpdateClient;
class Shell;

struct WindowOptions {
    std::string title;
    int width = 800;
    int height = 600;
    int minWidth = 0;
    int minHeight = 0;
    // "hiddenInset" asks for caption buttons drawn over the content; this platform keeps the
    // system's title bar instead, so the style, its height and the button position are kept
    // only as the application's request.
    std::string titleBarStyle;
    int titleBarHeight = 0;
    float captionButtonX = 0, captionButtonY = 0;
    bool menuAutoHide = true;
    std::uint32_t background = 0xFFFFFFFF; // 0xRRGGBBAA
    std::function<void()> content;         // called inside every frame
};

// A menu entry: a role item ("about", "quit", "fileMenu", "editMenu", "windowMenu"), a
// separator, a plain item with an action, or a submenu.
struct MenuItem {
    std::string label;
    std::string role;
    bool separator = false;
    std::function<void()> action;
    std::vector<MenuItem> submenu;
};

class Window final : public MainWindow {
public:
    struct Capture {
        std::vector<std::uint8_t> png;
        std::string error; // set when the capture failed
    };

    // Answers the error text, or none.
    std::optional<std::string> setIcon(std::span<const std::uint8_t> png);
    // The window content as PNG bytes; called from a background task. It waits on the UI thread
    // for the next frame that asks for no other, so the picture shows the window settled after
    // its animations (or after two seconds of something that keeps moving).
    Capture capturePng();
    void show() override;
    void focus() override;
    // The system's title bar stays, so the content needs to keep clear of nothing.
    Insets titleBarInsets() const override { return {}; }
    ImVec2 contentSize() const;

private:
    friend class Shell;
    Window(Shell& shell, GLFWwindow* handle, WindowOptions options);

    Shell& m_shell;
    GLFWwindow* m_handle;
    WindowOptions m_options;
};

class Shell {
public:
    Shell();
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    void setIdentity(std::string name, std::string version);
    const std::string& name() const { return m_name; }
    const std::string& version() const { return m_version; }
    // The file extensions associated with the application, lower case, without the dot.
    void setAssociatedExtensions(std::vector<std::string> extensions);
    std::optional<std::string> registerPlugin(UpdateClient& plugin);
    // Only "light" is offered: the application never follows a dark system theme.
    void setThemeSource(std::string source);
    void setMenu(std::vector<MenuItem> menu);
    void setFonts(FontPlan plan);

    struct LockAnswer {
        bool acquired = false;
        std::string error; // set when neither holding nor handing over worked
    };
    // `arguments`: this launch's arguments that are not options. When another instance holds
    // the lock they and the working folder are handed to it and `acquired` is false. When no
    // private folder for the lock can be had, the reason is logged and the launch runs as an
    // instance of its own, without the hand-over.
    LockAnswer requestSingleInstanceLock(const std::vector<std::string>& arguments);

    // Called on the UI thread with one absolute path per file opened with the application.
    void onOpenFile(std::function<void(std::string)> listener);
    void onReady(std::function<void()> callback);
    // Blocks until quit; answers the error that stopped the loop, or none.
    std::optional<std::string> run();
    void quit();

    // UI thread, inside the ready callback or later.
    Window* createWindow(WindowOptions options);
    void showMessage(std::string title, std::string text);

    bool post(UiQueue::Function fn) { return m_queue.post(std::move(fn)); }
    bool runAndWait(UiQueue::Function fn) { return m_queue.runAndWait(std::move(fn)); }
    UiQueue& queue() { return m_queue; }
    TaskGroup& tasks() { return m_tasks; }
    // Open and save dialogs, drawn in every frame after the window's content, above it.
    FileDialogs& dialogs() { return m_dialogs; }
    // Asks for `count` more frames without input. Animations ask through requestRedraw() in
    // every frame they draw until they have ended; the window then rests until an event.
    void requestFrames(int count = 1);

private:
    friend class Window;
    std::optional<std::string> startUi();
    void frame();
    void drawMenu();
    void drawMenuItems(const std::vector<MenuItem>& items);
    void drawMessage();
    bool handleKey(int key, bool down);
    void openOwnFiles(const HandOver& self);
    void shutdown();
    static void keyCallback(GLFWwindow* w, int key, int scancode, int action, int mods);
    static void charCallback(GLFWwindow* w, unsigned int codepoint);
    static void dropCallback(GLFWwindow* w, int count, const char** paths);
    static void buttonCallback(GLFWwindow* w, int button, int action, int mods);
    static void pointerCallback(GLFWwindow* w, double x, double y);
    static void scrollCallback(GLFWwindow* w, double x, double y);
    static void enterCallback(GLFWwindow* w, int entered);
    static void focusCallback(GLFWwindow* w, int focused);
    static void redrawCallback(GLFWwindow* w);
    static void sizeCallback(GLFWwindow* w, int width, int height);
    static void wantFrames(GLFWwindow* w);
    bool frameUnsettled() const;
    bool fittedContentChanged() const;

    std::string m_name, m_version;
    std::vector<std::string> m_extensions;
    std::vector<UpdateClient*> m_plugins;
    std::string m_themeSource = "light";
    std::vector<MenuItem> m_menu;
    FontPlan m_fontPlan;
    FontLibrary m_fonts;
    std::unique_ptr<SingleInstance> m_instance;
    std::function<void(std::string)> m_openFile;
    std::function<void()> m_ready;
    std::unique_ptr<Window> m_window;
    UiQueue m_queue;
    FileDialogs m_dialogs{m_queue};
    TaskGroup m_tasks;
    std::atomic<bool> m_quit{false};
    int m_framesWanted = 0;     // frames still owed to input, posted work and animations
    bool m_redrawAsked = false; // the frame being drawn asked for the next one
    double m_captureAsked = 0;  // when the oldest pending capture was asked for
    bool m_uiStarted = false;
    bool m_imguiReady = false;
    std::string m_windowError;

    bool m_menuVisible = false;
    bool m_menuShown = false; // the bar was open at the end of the last frame
    bool m_altAlone = false;
    std::string m_messageTitle, m_messageText;
    bool m_messageOpen = false;
    std::vector<std::shared_ptr<void>> m_captures; // pending capture promises, UI thread only
    Keyboard m_keyboard;
};

// Opens a borderless toolkit window that covers the main window's content; content views draw
// their root inside it. `background` is drawn behind everything.
void beginContentArea(const char* id, ImU32 background);
void endContentArea();

} // namespace tagwright::platform
