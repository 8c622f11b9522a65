#include "background.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace tagwright::platform {
namespace {

// Every slow request starts a task of its own, so a long session starts thousands: the threads
// of ended tasks must not pile up until the process ends.
TEST(TaskGroup, JoinsTheThreadsOfEndedTasksAsNewOnesStart) {
    TaskGroup tasks;
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i) {
        tasks.start([&] { ++ran; });
        while (ran <= i)
            std::this_thread::yield();
    }
    EXPECT_LT(tasks.held(), 50u) << "the threads of 200 ended tasks are still held";

    // A task may start the next one; joinAll waits for both.
    tasks.start([&] { tasks.start([&] { ran += 1000; }); });
    tasks.joinAll();
    EXPECT_EQ(ran, 1200);
    EXPECT_EQ(tasks.held(), 0u);
}

} // namespace
} // namespace tagwright::platform
