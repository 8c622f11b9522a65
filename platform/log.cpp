/*
 * Writes one stamped line per call to standard error, kept whole when several threads log
 * together.
 */
#include "log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tagwright::platform {

void logLine(std::string_view text) {
    static std::mutex mutex;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Runs outside the lock, so it fills a local buffer, not localtime's shared one.
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp;
    line.append(text);
    line.push_back('\n');
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace tagwright::platform
