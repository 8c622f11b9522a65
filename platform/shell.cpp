#include "shell.hpp"

#include "bitmap.hpp"
#include "file_drop.hpp"
#include "gl_prototypes.h"
#include "image_file.hpp"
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

// A menu command of the Edit menu, replayed as its key chord into the text field that had the
// keyboard before the menu took it.
struct Shell::Injection {
    ImGuiID input = 0;
    ImGuiID window = 0;
    int key = 0;
    bool shift = false;
    int stage = 0; // 0 remembered, 1 armed, 2 keys down this frame
};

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
    const auto folder = singleInstanceFolder();
    if (!folder.error.empty())
        return {false, folder.error};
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
    // This launch's own files arrive the same way, once the event loop runs.
    for (auto& path : openFileArguments(self, m_extensions))
        post([this, path = std::move(path)] {
            if (m_openFile)
                m_openFile(path);
        });
    return {true, {}};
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
    setRedrawHook([this](int frames) { requestFrames(frames); });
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
    // Installed before the toolkit's own callbacks, which chain to it.
    glfwSetKeyCallback(handle, keyCallback);
    glfwSetDropCallback(handle, dropCallback);
    ImGui_ImplGlfw_InitForOpenGL(handle, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    m_fonts.uploadAtlases();
    installTextureMaker(&openGlTextures());
    m_imguiReady = true;
    m_window.reset(new Window(*this, handle, std::move(options)));
    requestFrames(3);
    return m_window.get();
}

void Shell::keyCallback(GLFWwindow* w, int key, int, int action, int mods) {
    if (auto* shell = static_cast<Shell*>(glfwGetWindowUserPointer(w)))
        shell->handleKey(key, action, mods);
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

void Shell::handleKey(int key, int action, int mods) {
    requestFrames(3);
    const bool alt = key == GLFW_KEY_LEFT_ALT || key == GLFW_KEY_RIGHT_ALT;
    if (alt) {
        if (action == GLFW_PRESS)
            m_altAlone = true;
        else if (action == GLFW_RELEASE && m_altAlone) {
            m_altAlone = false;
            if (m_window && m_window->m_options.menuAutoHide)
                m_menuVisible = !m_menuVisible;
        }
        return;
    }
    if (action != GLFW_PRESS)
        return;
    m_altAlone = false;
    if (key == GLFW_KEY_ESCAPE && m_menuVisible)
        m_menuVisible = false;
    if ((mods & GLFW_MOD_CONTROL) && key == GLFW_KEY_Q)
        post([this] { quit(); });
    if ((mods & GLFW_MOD_CONTROL) && key == GLFW_KEY_W && m_window)
        glfwSetWindowShouldClose(m_window->m_handle, GLFW_TRUE);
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
        if (m_framesWanted > 0 && m_window)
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

void Shell::rememberTextInput() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (m_menuVisible || g.ActiveId == 0)
        return;
    if (g.InputTextState.ID == g.ActiveId && g.ActiveIdWindow) {
        if (!m_injection)
            m_injection = std::make_unique<Injection>();
        *m_injection = {g.ActiveId, g.ActiveIdWindow->ID, 0, false, 0};
    } else if (m_injection && m_injection->stage == 0) {
        m_injection.reset();
    }
}

void Shell::applyInjection() {
    if (!m_injection)
        return;
    ImGuiIO& io = ImGui::GetIO();
    Injection& in = *m_injection;
    if (in.stage == 2) { // release the chord a frame after pressing it
        io.KeysDown[in.key] = false;
        io.KeyCtrl = false;
        io.KeyShift = false;
        in.stage = 0;
        return;
    }
    if (in.stage != 1)
        return;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* window = ImGui::FindWindowByID(in.window);
    if (!window || g.InputTextState.ID != in.input) {
        m_injection.reset();
        return;
    }
    ImGui::SetActiveID(in.input, window);
    ImGui::FocusWindow(window);
    io.KeysDown[in.key] = true;
    io.KeyCtrl = true;
    io.KeyShift = in.shift;
    in.stage = 2;
    requestFrames(3);
}

void Shell::frame() {
    freeDroppedTextures(); // the last frame that drew them has been rendered
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    applyInjection();
    ImGui::NewFrame();
    if (m_queue.drain() > 0)
        requestFrames(3);
    if (m_window->m_options.content)
        m_window->m_options.content();
    forgetDrop();     // a drop is reported once: what the content did not take is gone
    m_dialogs.draw(); // above whatever the content drew, its own dialogs included
    rememberTextInput();
    drawMenu();
    drawMessage();
    ImGui::Render();
    m_fonts.makeShownGlyphs(ImGui::GetDrawData());

    int width = 0, height = 0;
    glfwGetFramebufferSize(m_window->m_handle, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 bg = rgba(m_window->m_options.background);
    glClearColor(bg.x, bg.y, bg.z, bg.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

    if (!m_captures.empty()) {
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
    if (m_framesWanted > 0)
        --m_framesWanted;
}

void Shell::drawMenuItems(const std::vector<MenuItem>& items) {
    auto item = [&](const char* label, const char* shortcut, auto&& action) {
        if (ImGui::MenuItem(label, shortcut)) {
            m_menuVisible = false;
            action();
        }
    };
    auto editKey = [&](int key, bool shift) {
        return [this, key, shift] {
            if (m_injection) {
                m_injection->key = key;
                m_injection->shift = shift;
                m_injection->stage = 1;
                requestFrames(3);
            }
        };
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
                const bool text = m_injection != nullptr;
                ImGui::BeginDisabled(!text);
                item("Undo", "Ctrl+Z", editKey(GLFW_KEY_Z, false));
                item("Redo", "Ctrl+Y", editKey(GLFW_KEY_Y, false));
                ImGui::Separator();
                item("Cut", "Ctrl+X", editKey(GLFW_KEY_X, false));
                item("Copy", "Ctrl+C", editKey(GLFW_KEY_C, false));
                item("Paste", "Ctrl+V", editKey(GLFW_KEY_V, false));
                item("Select All", "Ctrl+A", editKey(GLFW_KEY_A, false));
                ImGui::EndDisabled();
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

void Shell::drawMenu() {
    if (!m_menuVisible || m_menu.empty())
        return;
    ImGui::PushStyleColor(ImGuiCol_MenuBarBg, ImVec4(0.96f, 0.97f, 0.98f, 1));
    if (ImGui::BeginMainMenuBar()) {
        drawMenuItems(m_menu);
        // A click anywhere else hides the bar again, as an auto-hidden menu does.
        if (ImGui::IsMouseClicked(0) && !ImGui::IsAnyItemHovered() &&
            !ImGui::IsWindowHovered(ImGuiHoveredFlags_AnyWindow))
            m_menuVisible = false;
        ImGui::EndMainMenuBar();
    }
    ImGui::PopStyleColor();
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
