#include "single_file_destination.hpp"

#include "background.hpp"
#include "file_dialogs.hpp"
#include "ui_queue.hpp"

#include <filesystem>
#include <utility>

namespace tagwright {

std::string proposedSingleDestination(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The extension runs from the last dot, unless a separator of either kind follows it.
    const auto dot = path.find_last_of('.');
    const bool hasExtension =
        dot != std::string::npos && path.find_first_of("/\\", dot) == std::string::npos;
    const std::string extension = hasExtension ? path.substr(dot) : std::string();
    const std::string stem = name.substr(0, name.size() - extension.size());
    const std::string proposed = stem + "-edited" + extension;
    if (folder.empty())
        return proposed;
    return std::filesystem::path(folder == "/" ? "/" + proposed : folder + "/" + proposed)
        .lexically_normal()
        .string();
}

void pickSingleDestination(Workspace& w, const std::string& path,
                           std::function<void(std::string, Failure)> answer) {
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
                    options.defaultPath = proposedSingleDestination(path);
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
    w.chooseSingleDestination = [ws = &w](const std::string& path, auto answer) {
        pickSingleDestination(*ws, path, std::move(answer));
    };
}

} // namespace tagwright
