/*
 * Asks the user where the copy of an edited file goes, by running a save dialog as a background
 * call whose answer is a path, an error, or neither when the user cancels.
 */
#include "core/single_file_destination.hpp"

#include "core/single_file_edit.hpp"
#include "file_dialogs.hpp"

#include <utility>

namespace tagwright {

void pickSingleDestination(Workspace& w, const std::string& path,
                           std::function<void(std::string, Failure)> answer) {
    using Chosen = Answered<std::string>;
    // The task works on its own copies of the dialogs handle and the path, so it reads neither `w`
    // nor the caller's string while the dialog is open.
    callInBackground(
        w, "保存窗口尚未就绪",
        [dialogs = w.host.dialogs, path]() -> Chosen {
            if (!dialogs)
                return {{}, dicomcore::Error{"无法显示保存窗口"}};
            platform::SaveDialogOptions options;
            options.title = "另存 DICOM 文件";
            options.purpose = "single-file copy";
            options.defaultPath = proposedSingleFileDestination(path);
            options.buttonLabel = "保存副本";
            options.message = "选择新的文件名；已有文件不会被覆盖。";
            options.createFolders = true;
            platform::DialogAnswer dialog = dialogs->showSave(std::move(options));
            if (!dialog.error.empty())
                return {{}, dicomcore::Error{dialog.error}};
            // `saveSingleEdits` tells a cancel from a failure by this: an empty path without an
            // error.
            if (dialog.paths.empty())
                return {}; // cancelled
            return {std::move(dialog.paths.front()), std::nullopt};
        },
        std::move(answer));
}

void bindSingleDestination(Workspace& w) {
    // The callback keeps the workspace's address, so the workspace must outlive it and must not
    // move.
    w.chooseSingleDestination = [ws = &w](const std::string& path, auto answer) {
        pickSingleDestination(*ws, path, std::move(answer));
    };
}

} // namespace tagwright
