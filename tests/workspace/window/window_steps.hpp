// A step of a real-window test, taken from a background task as a user would: the step runs on the
// UI thread, then the test waits for what it should bring about.
#pragma once

#include "shell.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace tagwright::testing {

// Runs `step` on the UI thread with frames asked for, then looks at `done` there every 20 ms for
// up to a minute; answers whether it came to hold.
inline bool stepUntil(platform::Shell& shell, const std::function<void()>& step,
                      const std::function<bool()>& done) {
    shell.runAndWait([&] {
        step();
        shell.requestFrames(3);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shell.runAndWait([&] { reached = done(); });
    }
    return reached;
}

// The thread that runs the shell's event loop; asked on the UI thread itself.
inline pid_t uiThread(platform::Shell& shell) {
    pid_t id = 0;
    shell.runAndWait([&] { id = ::gettid(); });
    return id;
}

// Whether the window is at rest: its UI thread is blocked in the window system's wait for the
// next event with no time limit, which the event loop enters only when no frame is owed to an
// animation, to input or to posted work. That wait is a poll of the X connection and the wake-up
// pipe without a timeout; the X library's own waits for a reply poll the connection alone, and a
// window owed frames polls with a timeout. Read from the kernel, so looking wakes nothing.
inline bool atRest(pid_t ui) {
    const std::string path = "/proc/self/task/" + std::to_string(ui) + "/syscall";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    long number = -1;
    unsigned long long fds = 0, count = 0, timeout = 0;
    const int read = std::fscanf(f, "%ld %llx %llx %llx", &number, &fds, &count, &timeout);
    std::fclose(f);
    constexpr long kPoll = 7; // x86-64
    return read == 4 && number == kPoll && count >= 2 && (timeout & 0xFFFFFFFFu) == 0xFFFFFFFFu;
}

// Waits, without waking the window, until it is at rest; gives up after a minute, which only a
// window that never stops drawing takes.
inline bool waitUntilAtRest(pid_t ui) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!atRest(ui)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace tagwright::testing
