/*
 * Exercises the queue that carries functions from other threads to the UI thread, which here is
 * the test's own thread after bindToCurrentThread(). Functions go in through post() or
 * runAndWait() and run inside drain(), whose return value is the number it ran. The threaded tests
 * depend on this thread draining, or closing the queue, before it joins a thread that waits on it.
 */
#include "ui_queue.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace tagwright::platform {
namespace {

TEST(UiQueue, RunsPostedFunctionsInOrderAndLaterPostsInTheNextDrain) {
    UiQueue queue;
    queue.bindToCurrentThread();
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(queue.post([&, i] {
            // The function with i = 1 posts during the drain; the count stays 3 and the new
            // function waits for the next drain.
            ran.push_back(i);
            if (i == 1)
                queue.post([&] { ran.push_back(10); });
        }));
    EXPECT_EQ(queue.drain(), 3u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(queue.drain(), 1u);
    EXPECT_EQ(ran.back(), 10);
    EXPECT_EQ(queue.drain(), 0u);
}

TEST(UiQueue, KeepsEachThreadsOrderUnderConcurrentPosting) {
    UiQueue queue;
    queue.bindToCurrentThread();
    int wakeUps = 0;
    // The wake-up runs on the posting threads, hence the atomic add.
    queue.setWakeUp([&] { __atomic_add_fetch(&wakeUps, 1, __ATOMIC_RELAXED); });
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                queue.post([&, t, i] { seen[static_cast<std::size_t>(t)].push_back(i); });
        });
    // `seen` needs no lock, since the posted functions touch it only inside drain() on this
    // thread.
    std::size_t total = 0;
    while (total < static_cast<std::size_t>(kThreads * kEach))
        total += queue.drain();
    for (auto& t : threads)
        t.join();
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(s[static_cast<std::size_t>(i)], i);
    }
    EXPECT_EQ(__atomic_load_n(&wakeUps, __ATOMIC_RELAXED), kThreads * kEach);
}

TEST(UiQueue, RunAndWaitRunsInlineOnTheUiThreadAndWaitsElsewhere) {
    UiQueue queue;
    queue.bindToCurrentThread();
    bool inline_ = false;
    EXPECT_TRUE(queue.runAndWait([&] { inline_ = true; }));
    EXPECT_TRUE(inline_);
    EXPECT_EQ(queue.drain(), 0u);

    std::atomic<bool> returned{false};
    std::thread::id ranOn;
    std::thread caller([&] {
        EXPECT_TRUE(queue.runAndWait([&] { ranOn = std::this_thread::get_id(); }));
        returned = true;
    });
    // The caller blocks until its function has run here, so joining before this loop would hang.
    while (queue.drain() == 0)
        std::this_thread::yield();
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(UiQueue, CloseReleasesWaitersAndRefusesPosts) {
    UiQueue queue;
    queue.bindToCurrentThread();
    std::atomic<bool> posted{false};
    queue.setWakeUp([&] { posted = true; });
    std::atomic<int> answer{-1};
    std::atomic<bool> ran{false};
    std::thread caller([&] { answer = queue.runAndWait([&] { ran = true; }) ? 1 : 0; });
    // The wake-up shows that the function is queued, so close() meets a waiter instead of refusing
    // a new call.
    while (!posted)
        std::this_thread::yield();
    queue.close(); // the waiter's function is still queued: it never runs
    caller.join();
    EXPECT_EQ(answer, 0);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(queue.post([] {}));
    std::thread late([&] { EXPECT_FALSE(queue.runAndWait([] {})); });
    late.join();
    EXPECT_EQ(queue.drain(), 0u);
}

} // namespace
} // namespace tagwright::platform
