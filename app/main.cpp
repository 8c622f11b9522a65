// The process entry: command line, shell identity, update plug-in, theme, menu, the workspace,
// the single-instance lock, files opened with the application, the main window and the optional
// screenshot for visual testing.
#include "chrome.hpp"
#include "controls.hpp"
#include "core/command_line.hpp"
#include "core/demo.hpp"
#include "core/import_sources.hpp"
#include "core/output_preferences.hpp"
#include "core/workspace.hpp"
#include "icons.hpp"
#include "image_file.hpp"
#include "log.hpp"
#include "shell.hpp"
#include "source_preview_ui.hpp"
#include "theme.hpp"
#include "update_client.hpp"
#include "update_settings.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tagwright {

namespace {

constexpr const char* kName = "Tagwright";
constexpr const char* kVersion = "0.3.7";
// Compares the characters through string_view, not the addresses of the two literals, so the build
// stops as soon as the two version texts differ.
static_assert(std::string_view(kVersion) == TAGWRIGHT_VERSION, "the project version moved");

// The update item's action keeps references to both arguments, so they must outlive the menu; in
// run both are locals that stay in place until it returns. The item's label is read once, when the
// menu is built.
std::vector<platform::MenuItem> applicationMenu(platform::Shell& shell,
                                                platform::UpdateClient& updates) {
    platform::MenuItem updateItem;
    updateItem.label = updates.menuLabel();
    updateItem.action = [&shell, &updates] { updates.interactiveCheck(shell); };

    platform::MenuItem about, separator, quit;
    about.role = "about";
    separator.separator = true;
    quit.role = "quit";

    platform::MenuItem app;
    app.label = kName;
    app.submenu = {about, updateItem, separator, quit};

    platform::MenuItem file, edit, window;
    file.role = "fileMenu";
    edit.role = "editMenu";
    window.role = "windowMenu";
    return {app, file, edit, window};
}

// Saves the window as PNG 900 ms after it opens. It touches nothing of the workspace and
// reaches the UI thread only through the posted quit.
void screenshotTask(platform::Shell& shell, platform::Window* win, std::string path,
                    bool quitAfterCapture, std::atomic<bool>& captureFailed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    auto capture = win->capturePng();
    // Holds the failure of either step: the file is written only when the capture brought no
    // error, and a failed write puts its own reason here. Mode 0600 lets only the file's owner
    // read and write the picture.
    std::string error = capture.error;
    if (error.empty())
        if (auto writeError = platform::writeFileReplacing(path, capture.png, 0600))
            error = *writeError;
    if (!error.empty()) {
        platform::logLine("Window capture failed: " + error);
        // A run that was asked for a screenshot and made none must not end like a success.
        captureFailed = true;
    }
    // The quit is posted after a failed capture too, or an unattended run would stay open. The
    // failure flag is set before the post, so run finds it once the loop has ended.
    if (quitAfterCapture)
        shell.post([&shell] { shell.quit(); });
}

int run(int argc, char** argv) {
    // argc may be 0; the program then goes by its own name and the argument range starts and ends
    // at argv, which makes it empty. With argc 3 the range holds argv[1] and argv[2].
    const std::string program = argc > 0 ? argv[0] : kName;
    const CommandLine commandLine =
        parseCommandLine(program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    // A set exit status ends the run here, even when it is 0, before the shell exists.
    if (commandLine.exitStatus) {
        std::fputs(commandLine.message.c_str(), stderr);
        return *commandLine.exitStatus;
    }
    const Options& options = commandLine.options;

    platform::Shell shell;
    shell.setIdentity(kName, kVersion);
    shell.setAssociatedExtensions({"dcm", "dicom", "ima"});

    platform::ManifestUpdateClient updates({.production = kUpdateProduction,
                                            .name = kName,
                                            .version = kVersion,
                                            .manifestUrl = kUpdateManifestUrl,
                                            .publicKey = kUpdatePublicKey});
    if (auto error = shell.registerPlugin(updates)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return 1;
    }
    shell.setThemeSource("light");
    shell.setMenu(applicationMenu(shell, updates));

    // The workspace keeps using the shell's queue, tasks and dialogs and the update client through
    // pointers and references, so both are declared before it and are destroyed after it.
    auto workspace =
        NewWorkspace({&shell.queue(), &shell.tasks(), &updates,
                      [&shell, &updates] { updates.interactiveCheck(shell); }, &shell.dialogs()});
    bindCopyText(*workspace);
    restoreOutputDirectory(*workspace);
    if (options.demo)
        LoadDemo(*workspace);

    // The rest of the command line goes along with the request, which is how a running instance
    // gets the files. The error is tested before `acquired`: a failed hand-over must end with 1,
    // not with the 0 of a successful one.
    const auto lock = shell.requestSingleInstanceLock(commandLine.rest);
    if (!lock.error.empty()) {
        std::fprintf(stderr, "%s: the running instance could not be reached: %s\n", program.c_str(),
                     lock.error.c_str());
        return 1;
    }
    if (!lock.acquired)
        return 0; // the running instance has this launch's files

    shell.onOpenFile([&](std::string path) { openAssociatedFile(*workspace, std::move(path)); });

    // Atomic because the screenshot task sets it on its own thread while run reads it at the end.
    // It stands outside the callback below, which has returned long before the task writes.
    std::atomic<bool> captureFailed{false};
    shell.onReady([&] {
        platform::WindowOptions window;
        window.title = kName;
        window.width = 1440;
        window.height = 920;
        window.minWidth = 1100;
        window.minHeight = 760;
        window.titleBarStyle = "hiddenInset";
        window.titleBarHeight = 52;
        window.menuAutoHide = true;
        window.background = 0xFFFFFFFF;
        window.content = [&] { View(*workspace); };
        window.captionButtonX = 20;
        window.captionButtonY = 20;
        platform::Window* win = shell.createWindow(std::move(window));
        if (!win)
            return; // the shell ends its loop with the reason

        SetWindow(*workspace, win);
        // The handler is in place before the first check, so a change which that check brings
        // about is not missed.
        updates.onChange([&] { checkForUpdate(*workspace); });
        checkForUpdate(*workspace);
        if (auto error = win->setIcon(appIcon()))
            platform::logLine("Window icon could not be updated: " + *error);
        // The path and the quit flag are copied into the task, so it reads nothing of the options
        // later; only the failure flag is shared, by reference.
        if (!options.screenshot.empty())
            shell.tasks().start(
                [&shell, win, path = options.screenshot, quit = options.quitAfterCapture,
                 &captureFailed] { screenshotTask(shell, win, path, quit, captureFailed); });
    });

    shell.setFonts(workspaceFontPlan());
    if (auto error = shell.run()) {
        platform::logLine(*error);
        return 1;
    }
    // A failed capture changes the exit status only of a run that was to quit after it; a window
    // the user kept open and closed still ends with 0.
    if (options.quitAfterCapture && captureFailed)
        return 1;
    return 0;
}

} // namespace

} // namespace tagwright

int main(int argc, char** argv) {
    return tagwright::run(argc, argv);
}
