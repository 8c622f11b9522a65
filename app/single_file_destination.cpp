/*
 * Asks where to put a copy of a file, showing the save dialog from a background task and sending
 * the outcome back through the UI queue. The binding installs the picker as a hook on the
 * workspace.
 */
#include "single_file_destination.hpp"

#include "background.hpp"
#include "file_dialogs.hpp"
#include "single_file_ui.hpp"
#include "ui_queue.hpp"

#include <utility>

namespace tagwright {

// The answer carries a path, an error, or neither when the dialog ends without a choice.
void pickSingleDestination(Workspace& w, const std::string& path,
                           std::function<void(std::string, Failure)> answer) {
    // This refusal is answered inside the call itself; the task's answer arrives later, through
    // the queue.
    if (!w.win || !w.host.tasks || !w.host.ui) {
        answer(std::string(), dicomcore::Error{"保存窗口尚未就绪"});
        return;
    }
    // The task holds the dialogs, the queue, the path and the answer; nothing of the workspace.
    w.host.tasks->start(
        [dialogs = w.host.dialogs, ui = w.host.ui, path, answer = std::move(answer)]() mutable {
            std::string chosen;
            Failure error;
            try {
                if (!dialogs) {
                    error = dicomcore::Error{"无法显示保存窗口"};
                } else {
                    platform::SaveDialogOptions options;
                    options.title = "另存 DICOM 文件";
                    options.defaultPath = proposedSingleFileDestination(path);
                    options.buttonLabel = "保存副本";
                    options.message = "选择新的文件名；已有文件不会被覆盖。";
                    options.createFolders = true;
                    platform::DialogAnswer dialog = dialogs->showSave(std::move(options));
                    if (!dialog.error.empty())
                        error = dicomcore::Error{dialog.error};
                    else if (!dialog.paths.empty())
                        chosen = std::move(dialog.paths.front());
                }
            } catch (...) {
                // Keeps the rule that a path and an error are not handed over together.
                chosen.clear();
                error = dicomcore::Error{"后台任务意外中止"};
            }
            ui->post([answer = std::move(answer), chosen = std::move(chosen),
                      error = std::move(error)]() mutable {
                answer(std::move(chosen), std::move(error));
            });
        });
}

void bindSingleDestination(Workspace& w) {
    // The hook holds a plain pointer, so the workspace must stay at its address while the hook can
    // be called.
    w.chooseSingleDestination = [ws = &w](const std::string& path, auto answer) {
        pickSingleDestination(*ws, path, std::move(answer));
    };
}

} // namespace tagwright
