// The process's standard log: standard error, each line headed by the local date and time.
#pragma once

#include <string_view>

namespace tagwright::platform {

void logLine(std::string_view text);

} // namespace tagwright::platform
