// Opening a folder in the system's file manager, through xdg-open.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tagwright::platform {

// Opens `path` with xdg-open, found on PATH and run directly, never through a shell, so no
// character of the path means anything but itself. Answers the error text, or none.
//
// xdg-open usually hands the folder to the file manager and ends at once, with a status that
// tells whether that worked; when it is still running after `patience`, it is taken to have
// opened the folder, and it is reaped in the background whenever it ends.
std::optional<std::string>
openInFileManager(const std::string& path,
                  std::chrono::milliseconds patience = std::chrono::seconds(5));

// The argument xdg-open gets for `path`: one that begins with "-" gets "./" in front, so that
// it is never taken for an option.
std::string fileManagerArgument(const std::string& path);

} // namespace tagwright::platform
