// The command line: three options in the standard form (one or two dashes, the name, and for
// the text option its value after a blank or "="); parsing stops at the first argument that is
// not an option, and the rest are left to the shell as files to open.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tagwright {

struct Options {
    std::string screenshot;
    bool quitAfterCapture = false;
    bool demo = false;
};

struct CommandLine {
    Options options;
    std::vector<std::string> rest;
    // Set when the process must end now: 0 after the help options, 2 after a bad option; the
    // usage (and the reason) is in `message`, for standard error.
    std::optional<int> exitStatus;
    std::string message;
};

CommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& args);
std::string usageText(const std::string& program);

} // namespace tagwright
