// Open and save dialogs drawn with the UI toolkit inside the main window, since the system offers
// none here. A background task asks for a dialog and waits; the dialog is shown on the UI thread,
// above everything the window's content draws, and its answer goes back to the waiting task.
//
// Answers: the chosen paths (several only where the dialog allows it), no path and no error when
// the user cancelled, or the error text of a dialog that could not be shown.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tagwright::platform {

class UiQueue;

// A choice of file types: files whose extension (without the dot, in any letter case) is one of
// `extensions` are listed; "*" lists every file.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    std::string title;
    // What the dialog is for: a dialog without a default path starts in the folder that the last
    // dialog of the same purpose was left in, or in the home folder; dialogs of other purposes
    // keep their own (the sources chosen never become where the output goes).
    std::string purpose;
    std::string defaultPath; // the folder (or a file in it) shown first; empty: the last folder
    std::string buttonLabel; // empty: "打开"
    std::string message;
    std::vector<FileFilter> filters;
    bool folders = false; // folders are chosen instead of files
    bool multiple = false;
    bool showHidden = false;
    bool createFolders = false;
};

struct SaveDialogOptions {
    std::string title;
    std::string purpose;     // as for the open dialog
    std::string defaultPath; // the folder shown first and the name proposed
    std::string buttonLabel; // empty: "保存"
    std::string message;
    std::string nameFieldLabel; // empty: "文件名"
    std::vector<FileFilter> filters;
    bool showHidden = false;
    bool createFolders = false;
};

struct DialogAnswer {
    std::vector<std::string> paths;
    std::string error;
};

// What the workspace asks of the open and save dialogs. The shell's FileDialogs draws them; the
// workspace's core knows only this, and builds without the toolkit that draws them.
class DialogRequests {
public:
    virtual ~DialogRequests() = default;
    // From a background task: shows the dialog and waits for its answer.
    virtual DialogAnswer showOpen(OpenDialogOptions options) = 0;
    virtual DialogAnswer showSave(SaveDialogOptions options) = 0;
};

class FileDialogs final : public DialogRequests {
public:
    // `ui` is the queue of the thread that draws the dialogs.
    explicit FileDialogs(UiQueue& ui);
    ~FileDialogs() override;
    FileDialogs(const FileDialogs&) = delete;
    FileDialogs& operator=(const FileDialogs&) = delete;

    // From a background task: shows the dialog and waits for its answer.
    DialogAnswer showOpen(OpenDialogOptions options) override;
    DialogAnswer showSave(SaveDialogOptions options) override;

    // On the UI thread: puts the dialog after those already waiting; `answer` is called once,
    // on the UI thread.
    void open(OpenDialogOptions options, std::function<void(DialogAnswer)> answer);
    void save(SaveDialogOptions options, std::function<void(DialogAnswer)> answer);

    // On the UI thread, in every frame after the window's content: draws the first waiting
    // dialog as a modal dialog above every other, the content's own dialogs included.
    void draw();
    bool waiting() const { return !m_waiting.empty(); }

    // What the first waiting dialog shows once drawn: what was asked (its texts, whether it
    // saves, chooses folders, several entries, offers a new folder), the folder, the path and
    // name fields, the line that says why the last action did nothing, and the entries listed
    // (a folder's name ends in "/"); none while no dialog waits.
    struct Shown {
        std::string title, message, button;
        bool save = false, folders = false, multiple = false, createFolders = false;
        std::string folder, pathField, nameField, note;
        std::vector<std::string> entries;
    };
    std::optional<Shown> shown() const;

    // On the UI thread: answers every waiting dialog with an error saying that the window is
    // closing; the shell calls it as its event loop ends, so no task waits for ever.
    void closeAll();

    struct Dialog; // one waiting dialog and what the user did in it so far

private:
    void enqueue(std::unique_ptr<Dialog> dialog);
    DialogAnswer wait(std::shared_ptr<Dialog> dialog);
    void finish(Dialog& dialog);

    UiQueue& m_ui;
    std::deque<std::unique_ptr<Dialog>> m_waiting;
    // Where the next dialog of each purpose without a default path starts.
    std::map<std::string, std::string> m_lastFolders;
};

// The window name of the dialog, for finding its items.
inline constexpr const char* kFileDialogWindow = "##tagwright-file-dialog";

} // namespace tagwright::platform
