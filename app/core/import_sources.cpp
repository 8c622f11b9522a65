/*
 * Brings DICOM files and folders into the workspace. Paths from the open dialog, or from the queue
 * of files opened with the application, meet in importPaths, which clears the previous scan's
 * state and calls the inspectSources hook. Behind it, readSourcePaths runs in the background: it
 * normalises the paths, scans them and reads the tag statistics. The answer comes back on the UI
 * thread, fills the workspace or sets its error text, and then lets the next queued file start.
 */
#include "core/import_sources.hpp"

#include "core/single_viewer.hpp"
#include "core/strings.hpp"
#include "file_dialogs.hpp"
#include "ui_queue.hpp"
#include "user_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tagwright {

using dicomcore::Error;
using dicomcore::Result;

namespace {

constexpr const char* kNotLocal = "请使用本机文件地址";

// Repeated separators, "." and ".." resolved as written, no separator at the end; "." for
// nothing.
std::string cleaned(const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    // Normalising keeps a final separator, so "/data/ct/" would differ from "/data/ct" when
    // repeats are dropped. The size check keeps the root "/" whole.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out.empty() ? "." : out;
}

// Any failure of stat counts as absent, including a link whose target is gone or a folder that may
// not be searched.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The path made absolute against the process's current folder, then cleaned.
Result<std::string> absoluteForm(const std::string& path) {
    if (!path.empty() && path.front() == '/')
        return cleaned(path);
    std::string folder(4096, '\0');
    // A buffer that is too small is reported as ERANGE and doubled, from 4096 to 8192 and so on;
    // any other error ends the attempt.
    while (!::getcwd(folder.data(), folder.size())) {
        if (errno != ERANGE)
            return Error{"无法确定当前目录：" + std::string(std::strerror(errno))};
        folder.resize(folder.size() * 2);
    }
    // Cuts the buffer at the terminator, since the unused zero bytes would otherwise stay inside
    // the joined path.
    folder.resize(std::strlen(folder.c_str()));
    return cleaned(folder + "/" + path);
}

// A "file:" address as the local path it names: "file:" then "//" and an empty or "localhost"
// host, or a path directly; percent escapes decoded. Everything else an address may carry
// (another host, user information, a port, a query, a fragment, an opaque part) is refused.
Result<std::string> fileAddressPath(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return Error{kNotLocal};
    if (text.find_first_of("?#") != std::string::npos)
        return Error{kNotLocal};
    std::string_view rest = std::string_view(text).substr(5);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = std::min(rest.find('/'), rest.size());
        const std::string_view host = rest.substr(0, end);
        if (!host.empty() && !equalIgnoringCase(host, "localhost"))
            return Error{kNotLocal}; // also user information and ports
        rest.remove_prefix(end);
    } else if (!rest.empty() && !rest.starts_with("/")) {
        return Error{kNotLocal}; // opaque: "file:C:/Data"
    }
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // Both digits must lie inside the text, so an escape cut short at the end, such as "%4",
        // yields -1 and is refused.
        const int hi = i + 2 < rest.size() ? hexDigitValue(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? hexDigitValue(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return Error{kNotLocal};
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own step passes the percent sign,
        // and the addition below passes the two digits.
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Checked after decoding because "%00" only becomes a zero byte here, and C calls such as stat
    // would end the path at it.
    if (path.find('\0') != std::string::npos)
        return Error{kNotLocal};
    if (path.empty() || path.front() != '/')
        return Error{"文件地址必须包含绝对路径"};
    return cleaned(path);
}

} // namespace

std::string scanWarningText(const std::vector<std::string>& warnings) {
    constexpr std::string_view kStop = "。";
    std::vector<std::string_view> said;
    std::string text;
    for (const std::string& warning : warnings) {
        if (warning.empty() || std::find(said.begin(), said.end(), warning) != said.end())
            continue;
        // The views point into the strings of `warnings`, which stay unchanged for the whole call.
        // The warnings "A", "A" and "B。" come out as "A。B。".
        said.push_back(warning);
        text += warning;
        if (!warning.ends_with(kStop))
            text += kStop;
    }
    return text;
}

Result<std::string> expandSourceHome(const std::string& text) {
    // "/" is the only separator here: "~\Data" is a name like any other.
    if (text != "~" && !text.starts_with("~/"))
        return text;
    const platform::FolderAnswer home = platform::userHomeFolder();
    if (!home.error.empty() || home.folder.empty())
        return Error{"无法确定用户目录，请拖入文件夹或使用绝对路径"};
    if (text == "~")
        return home.folder;
    return cleaned(home.folder + "/" + text.substr(2));
}

Result<std::string> normalizeSourcePath(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos)
        return Error{"文件路径为空或含无效字符"};
    if (text.size() >= 5 && equalIgnoringCase(std::string_view(text).substr(0, 5), "file:"))
        return fileAddressPath(text);
    if (text.find("://") != std::string::npos)
        return Error{"仅支持本机 DICOM 文件或文件夹"};
    auto expanded = expandSourceHome(text);
    if (!expanded)
        return expanded.error();
    // A path pasted with its quotes: the quotes go only when the path with them names nothing.
    if (!exists(*expanded) && text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
        text.back() == text.front()) {
        // The quotes come off the original text before the home folder is put in, so '~/Data' in
        // quotes still expands. If the unquoted path names nothing either, the quoted form goes on
        // and the scan reports it.
        auto unquoted = expandSourceHome(text.substr(1, text.size() - 2));
        if (unquoted && exists(*unquoted))
            return absoluteForm(*unquoted);
    }
    return absoluteForm(*expanded);
}

Result<sourceScan> readSourcePaths(dicomcore::Engine& engine,
                                   const std::vector<std::string>& paths) {
    std::vector<std::string> normalised;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto path = normalizeSourcePath(paths[i]);
        if (!path)
            return Error{"第 " + std::to_string(i + 1) + " 个输入路径无效：" +
                         path.error().message};
        // Repeats are compared in normalised form, so "/a/b/" and "/a/./b" are scanned once. The
        // position in the error above still counts the entries as given, starting at 1.
        if (std::find(normalised.begin(), normalised.end(), *path) == normalised.end())
            normalised.push_back(std::move(*path));
    }
    auto answer = engine.Scan(normalised, true);
    if (!answer)
        return answer.error();
    sourceScan read;
    if (auto decoded = decodeModel(*answer, read.scan); !decoded)
        return decoded.error();
    // The statistics are asked for by the scan's identifier, so the scan's answer has to be
    // decoded first. If any step fails, the whole import fails, and no scan is returned without
    // its tags.
    auto rows = engine.CommonTags(read.scan.ScanID, "");
    if (!rows)
        return rows.error();
    if (auto decoded = decodeModel(*rows, read.tags); !decoded)
        return decoded.error();
    return read;
}

void inspectSourcePaths(
    Workspace& w, std::vector<std::string> paths,
    std::function<void(std::optional<workspaceScan>, std::vector<workspaceTag>, Failure)> answer) {
    callInBackground(
        w, "导入窗口尚未就绪",
        [engine = w.engine.get(), paths = std::move(paths)] {
            return answerOf(readSourcePaths(*engine, paths));
        },
        [answer = std::move(answer)](std::optional<sourceScan> read, Failure error) {
            // The receiver gets either a scan with its tags, or no scan and an empty list beside
            // the error.
            if (read)
                answer(std::move(read->scan), std::move(read->tags), std::move(error));
            else
                answer(std::nullopt, {}, std::move(error));
        });
}

void bindSourceInspector(Workspace& w) {
    w.inspectSources = [ws = &w](std::vector<std::string> paths, auto answer) {
        inspectSourcePaths(*ws, std::move(paths), std::move(answer));
    };
}

void importSources(Workspace& w, bool folder) {
    assertUiThread(w);
    if (!canImportSources(w))
        return;
    // The job captures the dialogs and the folder flag but not the workspace. It returns a step
    // that is handed the workspace, and that step starts the import.
    start(w, "选择要导入的文件", [dialogs = w.host.dialogs, folder]() -> JobOutcome {
        if (!dialogs)
            return {{}, Error{"无法显示选择文件窗口"}};
        platform::OpenDialogOptions options;
        options.title = folder ? "选择 DICOM 文件夹" : "选择 DICOM 文件";
        options.purpose = "sources";
        options.buttonLabel = "导入";
        options.message = "文件仅在本机读取；批量修改写入独立目录。";
        options.folders = folder;
        options.multiple = true;
        platform::DialogAnswer answer = dialogs->showOpen(std::move(options));
        if (!answer.error.empty())
            return {{}, Error{answer.error}};
        if (answer.paths.empty())
            return {}; // cancelled
        return {[paths = std::move(answer.paths)](Workspace& ws) { importPaths(ws, paths); },
                std::nullopt};
    });
}

void importPaths(Workspace& w, std::vector<std::string> paths) {
    assertUiThread(w);
    if (!canImportSources(w) || !w.inspectSources)
        return; // a viewer request stays pending
    // Taken only once the import is accepted, and cleared in the same step, so the viewer request
    // applies to this import and not to a later one.
    const bool viewer = std::exchange(w.pendingSingleViewer, false);

    std::vector<std::string> kept;
    for (std::string& path : paths)
        if (!path.empty() && std::find(kept.begin(), kept.end(), path) == kept.end())
            kept.push_back(std::move(path));
    // Nothing has been reset yet, so a list of empty entries leaves the current scan in place.
    if (kept.empty())
        return;

    if (!viewer)
        leaveSingleViewer(w);
    // The busy label and all resets come before the request, because without a window the
    // inspector answers at once; resetting later would wipe out that answer.
    w.busy = "正在扫描 DICOM 文件";
    w.err.clear();
    invalidate(w);
    resetSourceTags(w);
    w.scan.reset();
    w.tags.clear();
    // Leaving the demonstration puts back the output folder set aside for it and empties the saved
    // copy. This has to read the flag before it is cleared below.
    if (w.demo) {
        w.output = std::exchange(w.outputBeforeDemo, std::string());
    }
    w.demo = false;
    w.fileIndex = -1;
    w.fileList = {};
    w.query.clear();
    w.tagQuery.clear();

    // The answer holds the workspace by reference, so the workspace must outlive the scan.
    // `viewer` is copied, as the pending flag may by then belong to another import.
    w.inspectSources(std::move(kept), [&w, viewer](std::optional<workspaceScan> scan,
                                                   std::vector<workspaceTag> tags, Failure error) {
        assertUiThread(w);
        w.busy.clear();
        // An answer with neither error nor scan is turned into an error, so the success branch can
        // use the scan without checking it.
        if (!error && !scan)
            error = Error{"未找到 DICOM 文件"};
        if (error) {
            if (viewer)
                w.singleViewer = false;
            w.err = "无法导入：" + error->message + "。请拖入可读取的 DICOM 文件或文件夹。";
        } else {
            w.scan = std::move(scan);
            w.tags = std::move(tags);
            // After a successful scan the error text carries the engine's warnings, and is empty
            // when there were none.
            w.err = scanWarningText(w.scan->Warnings);
            showPage(w, Page::Files);
            w.fileIndex = 0;
            if (viewer) {
                w.singleViewer = true;
                w.singleViewerAllTags = false;
                w.singleViewerPath = w.scan->Files.empty() ? "" : w.scan->Files.front().Path;
            }
        }
        // Runs after success and failure alike, so an unreadable file does not hold up those
        // behind it. Several queued files are imported one by one, each replacing the scan before
        // it.
        drainAssociatedFiles(w);
    });
}

// ---- Files opened with the application ------------------------------------------------------

void openAssociatedFile(Workspace& w, std::string path) {
    assertUiThread(w);
    if (path.empty())
        return;
    // Queued first, whatever the state: if the import cannot start yet, the path waits here for a
    // later drain.
    w.associatedFiles.push_back(std::move(path));
    if (w.win) {
        platform::MainWindow* win = w.win;
        // Called on the UI thread, so each step runs at once, in order.
        w.host.ui->runAndWait([win] { win->show(); });
        w.host.ui->runAndWait([win] { win->focus(); });
    }
    drainAssociatedFiles(w);
}

void drainAssociatedFiles(Workspace& w) {
    assertUiThread(w);
    // These conditions cover the ones importPaths checks, so a path leaves the queue only when its
    // import will be accepted; otherwise it would be lost.
    if (!w.associatedReady || w.associatedFiles.empty() || !canImportSources(w) ||
        !w.inspectSources)
        return;
    std::string path = std::move(w.associatedFiles.front());
    w.associatedFiles.pop_front();
    // Set directly before the call that takes it, which is how importPaths knows to open this file
    // in the single-file viewer.
    w.pendingSingleViewer = true;
    importPaths(w, {std::move(path)});
}

} // namespace tagwright
