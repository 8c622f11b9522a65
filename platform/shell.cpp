#include "shell.hpp"

#include "bitmap.hpp"
#include "file_drop.hpp"
#include "gl_prototypes.h"
#include "image_file.hpp"
#include "log.hpp"
#include "redraw.hpp"
#include "update_client.hpp"

#include <GLFW/glfw3.h>
#include <algorithm>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <cstring>
#include <future>
#include <imgui_internal.h>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace tagwright::platform {

namespace {

// How long a capture waits for the window's animations to end.
constexpr double kCaptureSettleSeconds = 2.0;

// The menu bar's window, a popup (see drawMenu).
constexpr const char* kMenuBarWindow = "##tagwright-menu-bar";

std::mutex g_glfwErrorMutex;
std::string g_glfwError;

void glfwError(int, const char* description) {
    std::lock_guard lock(g_glfwErrorMutex);
    g_glfwError = description ? description : "unknown window system error";
}

std::string takeGlfwError() {
    std::lock_guard lock(g_glfwErrorMutex);
    return std::exchange(g_glfwError, {});
}

std::string currentDirectory() {
    std::string buf(4096, '\0');
    if (!::getcwd(buf.data(), buf.size()))
        return {};
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

struct CapturedPixels {
    RgbaImage image;
    std::string error;
};
using CapturePromise = std::promise<CapturedPixels>;

ImVec4 rgba(std::uint32_t c) {
    return {static_cast<float>((c >> 24) & 0xFF) / 255.0f,
            static_cast<float>((c >> 16) & 0xFF) / 255.0f,
            static_cast<float>((c >> 8) & 0xFF) / 255.0f, static_cast<float>(c & 0xFF) / 255.0f};
}

} // namespace

Window::Window(Shell& shell, GLFWwindow* handle, WindowOptions options)
    : m_shell(shell), m_handle(handle), m_options(std::move(options)) {}

std::optional<std::string> Window::setIcon(std::span<const std::uint8_t> png) {
    const auto image = decodePng(png);
    if (!image)
        return std::string("the icon is not a valid PNG image");
    // The window system keeps every size in one property; a few usual sizes serve.
    std::vector<RgbaImage> sizes;
    for (int side : {256, 128, 64, 48, 32, 16})
        sizes.push_back(scaledSquare(*image, side));
    std::vector<GLFWimage> images;
    for (auto& s : sizes)
        images.push_back({s.width, s.height, s.pixels.data()});
    takeGlfwError();
    glfwSetWindowIcon(m_handle, static_cast<int>(images.size()), images.data());
    if (auto err = takeGlfwError(); !err.empty())
        return err;
    return std::nullopt;
}

Window::Capture Window::capturePng() {
    if (m_shell.m_queue.onUiThread())
        return {{}, "the window can only be captured from a background task"};
    auto promise = std::make_shared<CapturePromise>();
    auto future = promise->get_future();
    const bool posted = m_shell.post([this, promise] {
        if (m_shell.m_captures.empty())
            m_shell.m_captureAsked = glfwGetTime();
        m_shell.m_captures.push_back(promise);
        m_shell.requestFrames(2);
    });
    if (!posted)
        return {{}, "the window is closed"};
    CapturedPixels pixels;
    try {
        pixels = future.get();
    } catch (const std::future_error&) {
        return {{}, "the window closed before it could be captured"};
    }
    if (!pixels.error.empty())
        return {{}, pixels.error};
    auto png = encodePng(pixels.image);
    if (png.empty())
        return {{}, "the captured image could not be encoded as PNG"};
    return {std::move(png), {}};
}

void Window::show() {
    glfwShowWindow(m_handle);
}
void Window::focus() {
    glfwFocusWindow(m_handle);
}

ImVec2 Window::contentSize() const {
    int w = 0, h = 0;
    glfwGetWindowSize(m_handle, &w, &h);
    return {static_cast<float>(w), static_cast<float>(h)};
}

Shell::Shell() {
    m_queue.bindToCurrentThread();
}

Shell::~Shell() {
    shutdown();
}

void Shell::setIdentity(std::string name, std::string version) {
    m_name = std::move(name);
    m_version = std::move(version);
}

void Shell::setAssociatedExtensions(std::vector<std::string> extensions) {
    m_extensions = std::move(extensions);
}

std::optional<std::string> Shell::registerPlugin(UpdateClient& plugin) {
    if (auto err = plugin.attach(*this))
        return err;
    m_plugins.push_back(&plugin);
    return std::nullopt;
}

void Shell::setThemeSource(std::string source) {
    m_themeSource = std::move(source);
}
void Shell::setMenu(std::vector<MenuItem> menu) {
    m_menu = std::move(menu);
}
void Shell::setFonts(FontPlan plan) {
    m_fontPlan = std::move(plan);
}

Shell::LockAnswer Shell::requestSingleInstanceLock(const std::vector<std::string>& arguments) {
    const HandOver self{currentDirectory(), arguments};
    // Another local user can take the shared folder first; this launch then runs on its own
    // rather than not at all.
    const auto folder = singleInstanceFolder();
    if (!folder.error.empty()) {
        logLine("Running without the single-instance hand-over: " + folder.error +
                "; later launches will open their own windows");
        openOwnFiles(self);
        return {true, {}};
    }
    m_instance = std::make_unique<SingleInstance>(folder.folder);
    // The launch is told its files were taken only once they are on the UI queue, all of them
    // in one posting; a queue that has closed refuses them and the launch tries again.
    const auto answer = m_instance->request(self, [this](HandOver later) {
        auto paths = openFileArguments(later, m_extensions);
        return paths.empty() || post([this, paths = std::move(paths)] {
                   for (const auto& path : paths)
                       if (m_openFile)
                           m_openFile(path);
               });
    });
    if (answer.outcome == SingleInstance::Outcome::Failed) {
        m_instance.reset();
        return {false, answer.error};
    }
    if (answer.outcome == SingleInstance::Outcome::HandedOver) {
        m_instance.reset();
        return {false, {}};
    }
    openOwnFiles(self);
    return {true, {}};
}

// This launch's own files arrive as handed-over ones do, once the event loop runs.
void Shell::openOwnFiles(const HandOver& self) {
    for (auto& path : openFileArguments(self, m_extensions))
        post([this, path = std::move(path)] {
            if (m_openFile)
                m_openFile(path);
        });
}

void Shell::onOpenFile(std::function<void(std::string)> listener) {
    m_openFile = std::move(listener);
}

void Shell::onReady(std::function<void()> callback) {
    m_ready = std::move(callback);
}

void Shell::quit() {
    m_quit = true;
    if (m_uiStarted)
        glfwPostEmptyEvent();
}

void Shell::requestFrames(int count) {
    m_framesWanted = std::max(m_framesWanted, count);
}

void Shell::showMessage(std::string title, std::string text) {
    m_messageTitle = std::move(title);
    m_messageText = std::move(text);
    m_messageOpen = true;
    requestFrames(2);
}

std::optional<std::string> Shell::startUi() {
    glfwSetErrorCallback(glfwError);
    if (!glfwInit())
        return "the window system could not be started: " + takeGlfwError();
    m_uiStarted = true;
    setRedrawHook([this](int frames) {
        m_redrawAsked = true;
        requestFrames(frames);
    });
    m_queue.setWakeUp([] { glfwPostEmptyEvent(); });
    // The atlas is finished before the first frame, so the first frame already shows text.
    if (!m_fontPlan.file.empty()) {
        if (auto err = m_fonts.build(m_fontPlan))
            return err;
    }
    IMGUI_CHECKVERSION();
    ImGui::CreateContext(m_fontPlan.file.empty() ? nullptr : m_fonts.textAtlas());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr; // nothing of the window may persist
    io.LogFilename = nullptr;
    if (m_fonts.defaultFont())
        io.FontDefault = m_fonts.defaultFont();
    setActiveFonts(m_fontPlan.file.empty() ? nullptr : &m_fonts);
    ImGui::StyleColorsLight();
    return std::nullopt;
}

Window* Shell::createWindow(WindowOptions options) {
    if (m_window)
        return nullptr; // one main window
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
    GLFWwindow* handle =
        glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!handle) {
        m_windowError = "the main window could not be created: " + takeGlfwError();
        return nullptr;
    }
    glfwSetWindowSizeLimits(handle, options.minWidth, options.minHeight, GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
    glfwMakeContextCurrent(handle);
    glfwSwapInterval(1);
    glfwSetWindowUserPointer(handle, this);
    glfwSetDropCallback(handle, dropCallback);
    ImGui_ImplGlfw_InitForOpenGL(handle, true);
    // Keys, typed text and mouse buttons reach the toolkit through the keyboard layer, in their
    // order, not through the backend. Every event of the window asks for frames, whether the
    // window rests or is drawing already: an event met while frames were still owed would
    // otherwise be seen in the last of them, and what it changed not drawn.
    glfwSetKeyCallback(handle, keyCallback);
    glfwSetCharCallback(handle, charCallback);
    glfwSetMouseButtonCallback(handle, buttonCallback);
    glfwSetCursorPosCallback(handle, pointerCallback);
    glfwSetScrollCallback(handle, scrollCallback);
    glfwSetCursorEnterCallback(handle, enterCallback);
    glfwSetWindowFocusCallback(handle, focusCallback);
    glfwSetWindowRefreshCallback(handle, redrawCallback);
    glfwSetFramebufferSizeCallback(handle, sizeCallback);
    m_keyboard.onKey([this](int key, bool down) { return handleKey(key, down); });
    ImGui_ImplOpenGL3_Init("#version 330 core");
    m_fonts.uploadAtlases();
    installTextureMaker(&openGlTextures());
    m_imguiReady = true;
    m_window.reset(new Window(*this, handle, std::move(options)));
    requestFrames(3);
    return m_window.get();
}

void Shell::keyCallback(GLFWwindow* w, int key, int, int action, int) {
    if (auto* shell = static_cast<Shell*>(glfwGetWindowUserPointer(w))) {
        shell->m_keyboard.keyEvent(key, action);
        shell->requestFrames(3);
    }
}

void Shell::charCallback(GLFWwindow* w, unsigned int codepoint) {
    if (auto* shell = static_cast<Shell*>(glfwGetWindowUserPointer(w))) {
        shell->m_keyboard.charEvent(codepoint);
        shell->requestFrames(3);
    }
}

void Shell::wantFrames(GLFWwindow* w) {
    if (auto* shell = static_cast<Shell*>(glfwGetWindowUserPointer(w)))
        shell->requestFrames(3);
}

void Shell::buttonCallback(GLFWwindow* w, int button, int action, int) {
    if (auto* shell = static_cast<Shell*>(glfwGetWindowUserPointer(w))) {
        shell->m_keyboard.buttonEvent(button, action);
        shell->requestFrames(3);
    }
}

void Shell::pointerCallback(GLFWwindow* w, double x, double y) {
    if (auto* shell = static_cast<Shell*>(glfwGetWindowUserPointer(w))) {
        shell->m_keyboard.pointerEvent(ImVec2(static_cast<float>(x), static_cast<float>(y)));
        shell->requestFrames(3);
    }
}

void Shell::scrollCallback(GLFWwindow* w, double x, double y) {
    ImGui_ImplGlfw_ScrollCallback(w, x, y);
    wantFrames(w);
}

void Shell::enterCallback(GLFWwindow* w, int entered) {
    ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    wantFrames(w);
}

void Shell::focusCallback(GLFWwindow* w, int focused) {
    ImGui_ImplGlfw_WindowFocusCallback(w, focused);
    wantFrames(w);
}

void Shell::redrawCallback(GLFWwindow* w) {
    wantFrames(w);
}

void Shell::sizeCallback(GLFWwindow* w, int, int) {
    wantFrames(w);
}

void Shell::dropCallback(GLFWwindow* w, int count, const char** paths) {
    std::vector<std::string> dropped;
    for (int i = 0; i < count; ++i)
        if (paths[i])
            dropped.emplace_back(paths[i]);
    deliverDrop(std::move(dropped));
    if (auto* shell = static_cast<Shell*>(glfwGetWindowUserPointer(w)))
        shell->requestFrames(3);
}

// The window's own keys, taken in their order with the rest (see Keyboard); answers whether the
// toolkit must not see the event.
bool Shell::handleKey(int key, bool down) {
    // Escape hides a shown menu bar, and only that: the dialog below it never sees the key.
    if (key == GLFW_KEY_ESCAPE && down && m_menuVisible) {
        m_menuVisible = false;
        m_keyboard.restoreFocus();
        return true;
    }
    if (key == GLFW_KEY_LEFT_ALT || key == GLFW_KEY_RIGHT_ALT) {
        if (down) {
            m_altAlone = true;
        } else if (m_altAlone) {
            m_altAlone = false;
            if (m_window && m_window->m_options.menuAutoHide) {
                m_menuVisible = !m_menuVisible;
                if (!m_menuVisible)
                    m_keyboard.restoreFocus();
            }
        }
        return false;
    }
    if (!down)
        return false;
    m_altAlone = false;
    if (m_keyboard.ctrlDown() && key == GLFW_KEY_Q)
        post([this] { quit(); });
    if (m_keyboard.ctrlDown() && key == GLFW_KEY_W && m_window)
        glfwSetWindowShouldClose(m_window->m_handle, GLFW_TRUE);
    return false;
}

std::optional<std::string> Shell::run() {
    if (auto err = startUi()) {
        shutdown();
        return err;
    }
    if (m_ready)
        m_ready();
    if (!m_windowError.empty()) {
        shutdown();
        return m_windowError;
    }
    while (!m_quit) {
        if (m_window && glfwWindowShouldClose(m_window->m_handle))
            break;
        // Events that wait for a frame are not kept waiting for the window system's next one.
        if (m_keyboard.pending() && m_window)
            glfwPollEvents();
        else if (m_framesWanted > 0 && m_window)
            glfwWaitEventsTimeout(1.0 / 60.0);
        else {
            glfwWaitEvents();
            requestFrames(3);
        }
        if (m_quit)
            break;
        if (!m_window) {
            m_queue.drain();
            continue;
        }
        frame();
    }
    shutdown();
    return std::nullopt;
}

void Shell::frame() {
    // This frame is one of those asked for; whatever it draws may ask for the next one.
    if (m_framesWanted > 0)
        --m_framesWanted;
    m_redrawAsked = false;
    freeDroppedTextures(); // the last frame that drew them has been rendered
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    if (m_keyboard.beforeFrame())
        requestFrames(1); // the rest of the keys and text in the next frame
    // Counted from here: events that waited behind others (a click behind quick typing) would
    // otherwise have spent the frames asked for when they arrived before they were taken.
    if (m_keyboard.took())
        requestFrames(3);
    ImGui::NewFrame();
    if (m_queue.drain() > 0)
        requestFrames(3);
    if (m_window->m_options.content)
        m_window->m_options.content();
    forgetDrop();     // a drop is reported once: what the content did not take is gone
    m_dialogs.draw(); // above whatever the content drew, its own dialogs included
    drawMenu();
    drawMessage();
    m_keyboard.afterFrame(m_menuVisible);
    // The toolkit keeps a window that appears hidden for a frame or two while it measures it: the
    // frames go on until it shows.
    int hidden = 0;
    for (const ImGuiWindow* window : GImGui->Windows)
        if (window->Active)
            hidden = std::max({hidden, static_cast<int>(window->HiddenFramesCannotSkipItems),
                               static_cast<int>(window->HiddenFramesForRenderOnly)});
    if (hidden > 0) {
        m_redrawAsked = true;
        requestFrames(hidden + 1);
    } else if (frameUnsettled() || fittedContentChanged()) {
        m_redrawAsked = true;
        requestFrames(1);
    }
    ImGui::Render();
    m_fonts.makeShownGlyphs(ImGui::GetDrawData());

    int width = 0, height = 0;
    glfwGetFramebufferSize(m_window->m_handle, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 bg = rgba(m_window->m_options.background);
    glClearColor(bg.x, bg.y, bg.z, bg.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

    // The picture shows the window settled: taken in a frame that asked for no other, once its
    // animations have ended, unless something keeps moving for longer.
    if (!m_captures.empty() &&
        (!m_redrawAsked || glfwGetTime() - m_captureAsked > kCaptureSettleSeconds)) {
        CapturedPixels pixels;
        if (width <= 0 || height <= 0) {
            pixels.error = "the window has no visible content to capture";
        } else {
            RgbaImage image{width, height, {}};
            image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
            std::vector<std::uint8_t> rows(image.pixels.size());
            glReadBuffer(GL_BACK);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
            if (const GLenum err = glGetError(); err != GL_NO_ERROR) {
                pixels.error =
                    "reading the window's pixels failed (OpenGL error " + std::to_string(err) + ")";
            } else {
                const std::size_t stride = static_cast<std::size_t>(width) * 4;
                for (int y = 0; y < height; ++y) // OpenGL rows run bottom-up
                    std::memcpy(&image.pixels[static_cast<std::size_t>(y) * stride],
                                &rows[static_cast<std::size_t>(height - 1 - y) * stride], stride);
                for (std::size_t i = 3; i < image.pixels.size(); i += 4)
                    image.pixels[i] = 255;
                pixels.image = std::move(image);
            }
        }
        for (auto& p : m_captures)
            static_cast<CapturePromise*>(p.get())->set_value(pixels);
        m_captures.clear();
    }
    glfwSwapBuffers(m_window->m_handle);
}

// Whether this frame leaves for the next one what it decided: a popup closed in it was still
// drawn in it, one opened in it is drawn from the next, the keyboard asked to move takes it there
// in the next, and a dialog's backdrop fades in over its first frames.
bool Shell::frameUnsettled() const {
    const ImGuiContext& g = *GImGui;
    for (const ImGuiPopupData& popup : g.OpenPopupStack)
        if (popup.OpenFrameCount == g.FrameCount)
            return true;
    for (const ImGuiWindow* window : g.Windows)
        if (window->Active && (window->Flags & ImGuiWindowFlags_Popup) &&
            !(window->Flags & ImGuiWindowFlags_Tooltip) &&
            !ImGui::IsPopupOpen(window->PopupId, ImGuiPopupFlags_AnyPopupLevel))
            return true;
    if (g.NavNextActivateId != 0 || g.NavMoveSubmitted || g.NavMoveForwardToNextFrame)
        return true;
    return ImGui::GetTopMostPopupModal() != nullptr && g.DimBgRatio < 1.0f;
}

// Whether a window that fits its content (a dialog, a list, a tooltip) drew content of another
// size than the one it was fitted to in this frame: the toolkit sizes it from what it drew in the
// frame before, so the next frame shows it at its new size, no longer cut off or too large.
bool Shell::fittedContentChanged() const {
    for (const ImGuiWindow* window : GImGui->Windows) {
        if (!window->Active || !(window->Flags & ImGuiWindowFlags_AlwaysAutoResize))
            continue;
        // The toolkit keeps the sizes of a collapsed window and of one that skipped its items.
        if (window->Collapsed || (window->Hidden && window->HiddenFramesCanSkipItems > 0))
            continue;
        const ImGuiWindowTempData& dc = window->DC;
        const float x = IM_FLOOR(ImMax(dc.CursorMaxPos.x, dc.IdealMaxPos.x) - dc.CursorStartPos.x);
        const float y = IM_FLOOR(ImMax(dc.CursorMaxPos.y, dc.IdealMaxPos.y) - dc.CursorStartPos.y);
        if (x != window->ContentSizeIdeal.x || y != window->ContentSizeIdeal.y)
            return true;
    }
    return false;
}

void Shell::drawMenuItems(const std::vector<MenuItem>& items) {
    auto item = [&](const char* label, const char* shortcut, auto&& action) {
        if (ImGui::MenuItem(label, shortcut)) {
            m_menuVisible = false;
            action();
        }
    };
    auto edit = [&](const char* label, const char* shortcut, Keyboard::Command command) {
        if (ImGui::MenuItem(label, shortcut, false, m_keyboard.available(command))) {
            m_menuVisible = false;
            m_keyboard.run(command);
            requestFrames(3);
        }
    };
    for (const auto& it : items) {
        if (it.separator) {
            ImGui::Separator();
        } else if (!it.submenu.empty()) {
            if (ImGui::BeginMenu(it.label.c_str())) {
                drawMenuItems(it.submenu);
                ImGui::EndMenu();
            }
        } else if (it.role == "about") {
            item(("About " + m_name).c_str(), nullptr,
                 [&] { showMessage("About " + m_name, m_name + "\nVersion " + m_version); });
        } else if (it.role == "quit") {
            item(("Quit " + m_name).c_str(), "Ctrl+Q", [&] { post([this] { quit(); }); });
        } else if (it.role == "fileMenu") {
            if (ImGui::BeginMenu("File")) {
                item("Close Window", "Ctrl+W",
                     [&] { glfwSetWindowShouldClose(m_window->m_handle, GLFW_TRUE); });
                ImGui::EndMenu();
            }
        } else if (it.role == "editMenu") {
            if (ImGui::BeginMenu("Edit")) {
                // They act on the text field that had the keyboard, as its own shortcuts do.
                using Command = Keyboard::Command;
                edit("Undo", "Ctrl+Z", Command::Undo);
                edit("Redo", "Ctrl+Y", Command::Redo);
                ImGui::Separator();
                edit("Cut", "Ctrl+X", Command::Cut);
                edit("Copy", "Ctrl+C", Command::Copy);
                edit("Paste", "Ctrl+V", Command::Paste);
                edit("Select All", "Ctrl+A", Command::SelectAll);
                ImGui::EndMenu();
            }
        } else if (it.role == "windowMenu") {
            if (ImGui::BeginMenu("Window")) {
                item("Minimize", nullptr, [&] { glfwIconifyWindow(m_window->m_handle); });
                item("Zoom", nullptr, [&] {
                    if (glfwGetWindowAttrib(m_window->m_handle, GLFW_MAXIMIZED))
                        glfwRestoreWindow(m_window->m_handle);
                    else
                        glfwMaximizeWindow(m_window->m_handle);
                });
                item("Close", nullptr,
                     [&] { glfwSetWindowShouldClose(m_window->m_handle, GLFW_TRUE); });
                ImGui::EndMenu();
            }
        } else {
            item(it.label.c_str(), nullptr, [&] {
                if (it.action)
                    it.action();
            });
        }
    }
}

// The bar is a popup above the dialogs that are open, up to the top-most modal one: the toolkit
// keeps the pointer from everything below a modal dialog, and a click there would close the
// dialog. So the menu answers while a dialog is open, as a desktop application's menu does, and
// its Edit menu reaches the dialog's fields. Drawn after everything else of the frame.
void Shell::drawMenu() {
    ImGuiContext& g = *GImGui;
    if (!m_menuVisible || m_menu.empty()) {
        if (m_menuShown)
            for (int i = 0; i < g.OpenPopupStack.Size; ++i)
                if (const ImGuiWindow* popup = g.OpenPopupStack[i].Window;
                    popup && std::strcmp(popup->Name, kMenuBarWindow) == 0) {
                    ImGui::ClosePopupToLevel(i, false);
                    break;
                }
        m_menuShown = false;
        return;
    }
    int below = 0;
    for (int i = g.OpenPopupStack.Size; i-- > 0;)
        if (const ImGuiWindow* popup = g.OpenPopupStack[i].Window;
            popup && (popup->Flags & ImGuiWindowFlags_Modal)) {
            below = i + 1;
            break;
        }
    // Back into those dialogs (the toolkit appends to a window begun again in the same frame), so
    // that the bar opens on the level above them.
    int entered = 0;
    for (; entered < below; ++entered) {
        ImGuiWindow* popup = g.OpenPopupStack[entered].Window;
        if (!popup || popup->LastFrameActive != g.FrameCount ||
            (popup->Flags & ImGuiWindowFlags_ChildWindow))
            break;
        ImGui::Begin(popup->Name, nullptr, popup->Flags);
    }
    if (entered == below) {
        const ImGuiID id = ImGui::GetID(kMenuBarWindow);
        const bool open = ImGui::IsPopupOpen(id, ImGuiPopupFlags_None);
        // A click anywhere else hides the bar, as an auto-hidden menu does (the toolkit has
        // closed it already when the click reached a window).
        if (m_menuShown && (!open || (ImGui::IsMouseClicked(0) && !inMenuBar(g.HoveredWindow)))) {
            m_menuVisible = false;
            if (open)
                ImGui::ClosePopupToLevel(g.BeginPopupStack.Size, false);
        } else {
            if (!open)
                ImGui::OpenPopupEx(id, ImGuiPopupFlags_None);
            const ImGuiViewport* viewport = ImGui::GetMainViewport();
            ImGui::SetNextWindowPos(viewport->Pos);
            ImGui::SetNextWindowSize(ImVec2(viewport->Size.x, ImGui::GetFrameHeight()));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
            ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
            ImGui::PushStyleColor(ImGuiCol_MenuBarBg, ImVec4(0.96f, 0.97f, 0.98f, 1));
            ImGui::Begin(kMenuBarWindow, nullptr,
                         ImGuiWindowFlags_Popup | ImGuiWindowFlags_MenuBar |
                             ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNavFocus);
            ImGui::PopStyleVar(3);
            if (ImGui::BeginMenuBar()) {
                drawMenuItems(m_menu);
                ImGui::EndMenuBar();
            }
            ImGui::EndPopup();
            ImGui::PopStyleColor();
        }
        m_menuShown = m_menuVisible;
    }
    while (entered-- > 0)
        ImGui::EndPopup();
}

void Shell::drawMessage() {
    if (!m_messageOpen)
        return;
    const std::string id = m_messageTitle + "###shell-message";
    if (!ImGui::IsPopupOpen(id.c_str()))
        ImGui::OpenPopup(id.c_str());
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal(id.c_str(), nullptr,
                               ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove)) {
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 28);
        ImGui::TextUnformatted(m_messageText.c_str());
        ImGui::PopTextWrapPos();
        ImGui::Spacing();
        if (ImGui::Button("OK", ImVec2(90, 0)) ||
            ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)) ||
            ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter))) {
            m_messageOpen = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

void Shell::shutdown() {
    // Release every task waiting for the UI thread, then wait for the tasks themselves.
    m_queue.close();
    // From here on no handed-over file could reach the UI thread: give the lock up at once, so
    // a launch waiting for it becomes the instance instead of waiting for the tasks to end.
    m_instance.reset();
    m_dialogs.closeAll();
    m_captures.clear();
    m_tasks.joinAll();
    if (m_imguiReady) {
        freeDroppedTextures();
        installTextureMaker(nullptr); // pictures still held go with the context
        m_fonts.releaseAtlases();
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        m_imguiReady = false;
    }
    if (ImGui::GetCurrentContext()) {
        setActiveFonts(nullptr);
        setRedrawHook(nullptr);
        ImGui::DestroyContext();
    }
    if (m_window) {
        glfwDestroyWindow(m_window->m_handle);
        m_window.reset();
    }
    if (m_uiStarted) {
        glfwTerminate();
        m_uiStarted = false;
    }
}

void beginContentArea(const char* id, ImU32 background) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, background);
    ImGui::Begin(id, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoNavFocus);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

void endContentArea() {
    ImGui::End();
}

} // namespace tagwright::platform
