// The user's own folders as the system names them: the home folder and the configuration
// directory.
#pragma once

#include <string>

namespace tagwright::platform {

// A folder, or the error text of a system that does not name one.
struct FolderAnswer {
    std::string folder;
    std::string error;
};

// $HOME, else the user's entry in the password database.
FolderAnswer userHomeFolder();

// $XDG_CONFIG_HOME when it holds an absolute path (a relative one is ignored, as the base
// directory convention asks), else ".config" in the home folder.
FolderAnswer userConfigFolder();

} // namespace tagwright::platform
