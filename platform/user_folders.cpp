/*
 * Finds the home and configuration folders from environment variables first, then from fallbacks.
 */
#include "user_folders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tagwright::platform {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

FolderAnswer userHomeFolder() {
    if (std::string home = environment("HOME"); !home.empty())
        return {std::move(home), {}};
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no fixed limit.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry also returns 0, but with found null. The folder text points into buffer and
    // is copied out on return.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return {found->pw_dir, {}};
    return {{}, "无法确定用户目录"};
}

FolderAnswer userConfigFolder() {
    if (std::string config = environment("XDG_CONFIG_HOME"); !config.empty() && config[0] == '/')
        return {std::move(config), {}};
    FolderAnswer home = userHomeFolder();
    if (!home.error.empty())
        return {{}, "无法确定用户配置目录"};
    // The folder is never empty here, so back() is valid; "/" gives "/.config".
    if (home.folder.back() != '/')
        home.folder += '/';
    return {home.folder + ".config", {}};
}

} // namespace tagwright::platform
