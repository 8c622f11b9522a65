// The output folder: the bottom bar's job that chooses it in a folder dialog, and the small
// preferences file under the user's configuration directory that remembers it across launches.
#pragma once

#include "core/workspace_state.hpp"

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace tagwright {

// The bottom bar's output-folder job: chooses a folder in the folder dialog, remembers it in the
// preferences file and makes it the output folder (the preview is dropped when it changed).
void chooseOutput(Workspace& w);
// Restores the remembered output folder; `main` calls it once, before the window exists.
void restoreOutputDirectory(Workspace& w);

// The preferences file's one record; its JSON member is "outputDirectory".
struct outputPreferences {
    std::string OutputDirectory;
};

// Bytes of the file that are read at most, and of a folder that is stored at most.
inline constexpr std::size_t kPreferencesReadLimit = 65537;
inline constexpr std::size_t kOutputDirectoryLimit = 32768;

// "tag-wright/preferences.json" in the user configuration directory.
dicomcore::Result<std::string> outputPreferencesPath();

// The stored folder (empty when the file does not exist or stores none), or why it cannot be
// used; a file that another user owns or that everyone may write is not read.
dicomcore::Result<std::string> readOutputPreferences(const std::string& path);

// The file's text for `folder`: the record as JSON indented by two blanks, without a line break
// at the end; "<", ">" and "&" written as \u003c, \u003e and \u0026.
dicomcore::Result<std::string> encodeOutputPreferences(const std::string& folder);

// Replaces the file with one that stores `folder`: written to a new private temporary file
// beside it, flushed, closed and renamed over it, so that a reader sees the old file or the new
// one and never a part. Its folder is created (0700) when missing.
dicomcore::Status writeOutputPreferences(const std::string& path, const std::string& folder);

// Writes `folder` to the file at `outputPreferencesPath`; on the output-folder job's task.
dicomcore::Status rememberOutputDirectory(const std::string& folder);

// The steps of the write that can fail, for tests that make each of them fail.
struct preferencesFileSystem {
    int (*createTemporary)(char* pattern, int suffixLength); // mkostemps, 0600
    ssize_t (*write)(int fd, const void* buffer, std::size_t size);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
};
preferencesFileSystem& preferencesFileOps();
preferencesFileSystem realPreferencesFileOps();

} // namespace tagwright
