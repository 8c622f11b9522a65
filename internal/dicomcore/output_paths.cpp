#include "output_paths.hpp"

#include "dicomcore/text.hpp"
#include "filesystem.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace tagwright::dicomcore {
namespace {

namespace fs = std::filesystem;

// The folder of a source: the source itself when it is a folder, else its parent.
Result<fs::path> sourceFolder(const std::string& source, struct stat* folderInfo = nullptr) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        return Error{"源目录状态已改变，请重新扫描"};
    const fs::path path(source);
    if (S_ISDIR(st.st_mode)) {
        if (folderInfo != nullptr)
            *folderInfo = st;
        return path;
    }
    if (folderInfo != nullptr && ::stat(path.parent_path().c_str(), folderInfo) != 0)
        return Error{"源目录状态已改变，请重新扫描"};
    return path.parent_path();
}

// The folder above a normalised absolute path text; empty for a name at the top.
std::string_view parentText(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

} // namespace

Result<fs::path> canonicalOutput(const std::string& text) {
    if (trimWhiteSpace(text).empty())
        return Error{"请选择输出目录"};
    std::error_code ec;
    fs::path path = fs::absolute(fs::path(text), ec);
    if (ec)
        return Error{"输出路径无效"};
    path = path.lexically_normal();
    if (path.has_relative_path() && path.filename().empty())
        path = path.parent_path();

    std::vector<fs::path> missing;
    for (;;) {
        int error = 0;
        if (existsNoFollow(path, error))
            break;
        if (error != 0)
            return Error{"输出路径不可访问"};
        const fs::path parent = path.parent_path();
        if (parent == path)
            return Error{"输出路径无效"};
        missing.push_back(path.filename());
        path = parent;
    }
    fs::path resolved = fs::canonical(path, ec);
    if (ec)
        return Error{"输出路径不可访问"};
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        resolved /= *it;
    return resolved;
}

bool within(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    if (relative.empty())
        return false;
    const auto first = *relative.begin();
    return first != "..";
}

Result<fs::path> outputRoot(const std::vector<std::string>& sources, const std::string& requested) {
    TW_TRY_ASSIGN(const fs::path root, canonicalOutput(requested));
    // One folder can have two paths (a bind mount, a share mounted twice): a source folder is
    // also known by its identity, found among the folders the root's path passes through.
    const std::vector<FileIdentity> onPath = foldersOnPath(root);
    // One source at a time: an output folder inside an earlier source is named as such even
    // when a later source has gone since the scan.
    for (const std::string& source : sources) {
        struct stat st {};
        TW_TRY_ASSIGN(const fs::path folder, sourceFolder(source, &st));
        const FileIdentity identity{st.st_dev, st.st_ino};
        if (within(root, folder) ||
            std::find(onPath.begin(), onPath.end(), identity) != onPath.end())
            return Error{"输出目录必须位于源文件夹之外，避免覆盖或混入源文件"};
    }
    return root;
}

Result<std::vector<fs::path>> sourceFolders(const std::vector<std::string>& sources) {
    std::vector<fs::path> folders;
    for (const std::string& source : sources) {
        TW_TRY_ASSIGN(fs::path folder, sourceFolder(source));
        folders.push_back(std::move(folder));
    }
    return folders;
}

bool withinAny(const fs::path& path, const std::vector<fs::path>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const fs::path& folder) { return within(path, folder); });
}

std::string renamed(const std::string& relative, int n) {
    const auto dot = extensionStart(relative);
    const bool hasExtension = dot != std::string::npos;
    const std::string stem = hasExtension ? relative.substr(0, dot) : relative;
    const std::string extension = hasExtension ? relative.substr(dot) : std::string();
    return stem + "_" + std::to_string(n) + extension;
}

OutputClaims::Clash OutputClaims::clash(const fs::path& candidate) const {
    const std::string& text = candidate.native();
    if (m_paths.count(text) != 0 || m_folders.count(text) != 0)
        return Clash::taken;
    for (std::string_view folder = parentText(text); !folder.empty(); folder = parentText(folder)) {
        if (m_paths.count(folder) != 0)
            return Clash::belowClaim;
    }
    return Clash::none;
}

void OutputClaims::claim(const fs::path& candidate) {
    const std::string& text = candidate.native();
    m_paths.insert(text);
    // The folders above a folder already listed are listed too.
    for (std::string_view folder = parentText(text); !folder.empty(); folder = parentText(folder)) {
        if (!m_folders.emplace(folder).second)
            break;
    }
}

} // namespace tagwright::dicomcore
