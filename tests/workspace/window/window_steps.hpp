// A step of a real-window test, taken from a background task as a user would: the step runs on the
// UI thread, then the test waits for what it should bring about.
#pragma once

#include "shell.hpp"

#include <chrono>
#include <functional>
#include <thread>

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

} // namespace tagwright::testing
