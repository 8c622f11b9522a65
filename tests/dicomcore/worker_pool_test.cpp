#include "support/scoped_env.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace tagwright::dicomcore;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// What ran alongside what: the bytes held at once, at their highest, and the order of results.
struct Watch {
    std::mutex mu;
    std::uint64_t held = 0;
    std::uint64_t peak = 0;
    int running = 0;
    int peakRunning = 0;

    void enter(std::uint64_t need) {
        const std::lock_guard lock(mu);
        held += need;
        peak = std::max(peak, held);
        peakRunning = std::max(peakRunning, ++running);
    }
    void leave(std::uint64_t need) {
        const std::lock_guard lock(mu);
        held -= need;
        --running;
    }
};

// Later tasks finish first, so only the gathering can put the results back in order.
int slowEarly(std::size_t i, std::size_t count) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (count - i)));
    return static_cast<int>(i);
}

TEST(WorkerPool, ResultsComeInIndexOrderWithinTheByteBudget) {
    struct Case {
        const char* name;
        unsigned workers;
        std::vector<std::uint64_t> needs;
        std::uint64_t budget;
        int mostAtOnce; // at most this many at once; 0: not checked
    };
    const Case cases[] = {
        {"one worker runs on the calling thread", 1, std::vector<std::uint64_t>(20, kMiB),
         256 * kMiB, 1},
        {"small files: all workers at once", 8, std::vector<std::uint64_t>(40, kMiB), 256 * kMiB,
         0},
        {"files of 100 MiB: two at a time within 256 MiB", 8,
         std::vector<std::uint64_t>(12, 100 * kMiB), 256 * kMiB, 2},
        {"a file that needs the whole budget runs alone",
         8,
         {kMiB, kMiB, 600 * kMiB, kMiB, kMiB, 600 * kMiB, kMiB},
         600 * kMiB,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(byteBudget(c.needs), c.budget);
        Watch watch;
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> offCaller{false};
        std::vector<int> taken;
        runOrdered<int>(
            c.workers, c.needs,
            [&](std::size_t i) {
                watch.enter(c.needs[i]);
                offCaller = offCaller || std::this_thread::get_id() != caller;
                const int r = slowEarly(i, c.needs.size());
                watch.leave(c.needs[i]);
                return r;
            },
            [&](std::size_t i, int result) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                EXPECT_EQ(result, static_cast<int>(i));
                taken.push_back(result);
                return true;
            });
        ASSERT_EQ(taken.size(), c.needs.size());
        EXPECT_LE(watch.peak, c.budget);
        if (c.mostAtOnce != 0) {
            EXPECT_LE(watch.peakRunning, c.mostAtOnce);
        }
        EXPECT_EQ(offCaller, c.workers > 1);
    }
}

// A task is admitted by the size its file had when it was listed, but the file it opens may have
// grown since: from then on it holds the size it opened, waiting for room beside the others, and
// runs alone when that is more than the whole budget. No later task starts meanwhile.
TEST(WorkerPool, ATaskHoldsTheSizeOfTheFileItOpened) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> opened; // MiB; every file was listed at 1 MiB
        int mostAtOnce;
    };
    const Case cases[] = {
        {"one file grew past the budget", {1, 1, 1, 600, 1, 1, 1, 1, 1, 1}, 8},
        {"files grew within the budget: two at a time", {100, 100, 100, 100, 100, 100}, 2},
        {"every file grew past the budget: one at a time", {600, 600, 600, 600, 600, 600}, 1},
        {"the first file grew past the budget", {600, 1, 1, 1, 1, 1}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint64_t> listed(c.opened.size(), kMiB);
        const std::uint64_t budget = byteBudget(listed);
        ASSERT_EQ(budget, 256 * kMiB);
        Watch watch;
        bool crowded = false; // more than the budget held while another task ran
        runOrdered<int>(
            8, listed,
            [&](std::size_t i, TaskBytes& bytes) {
                const std::uint64_t size = c.opened[i] * kMiB;
                bytes.hold(size);
                watch.enter(size);
                {
                    const std::lock_guard lock(watch.mu);
                    crowded = crowded || (watch.held > budget && watch.running > 1);
                }
                const int r = slowEarly(i, c.opened.size());
                watch.leave(size);
                return r;
            },
            [&](std::size_t i, int result) {
                EXPECT_EQ(result, static_cast<int>(i));
                return true;
            });
        EXPECT_FALSE(crowded);
        EXPECT_LE(watch.peakRunning, c.mostAtOnce);
    }
}

TEST(WorkerPool, AFalseTakeStopsLaterTasksAndAThrowSurfacesInOrder) {
    for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        // Tasks after the fourth wait until its result has been refused, so only those already
        // admitted then can have started.
        std::atomic<int> started{0};
        std::atomic<bool> refused{false};
        std::vector<std::size_t> taken;
        runOrdered<int>(
            workers, std::vector<std::uint64_t>(200, 0),
            [&](std::size_t i) {
                ++started;
                while (i > 3 && !refused)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                return static_cast<int>(i);
            },
            [&](std::size_t i, int) {
                taken.push_back(i);
                refused = i == 3;
                return i < 3;
            });
        EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 3}));
        EXPECT_LE(started.load(), 4 + static_cast<int>(workers)) << "tasks started after the stop";

        // Task 5 throws, task 2 too: the first in order is the one that surfaces, after 0 and 1.
        taken.clear();
        try {
            runOrdered<int>(
                workers, std::vector<std::uint64_t>(10, 0),
                [&](std::size_t i) -> int {
                    if (i == 2 || i == 5)
                        throw std::runtime_error("task " + std::to_string(i));
                    return slowEarly(i, 10);
                },
                [&](std::size_t i, int) {
                    taken.push_back(i);
                    return true;
                });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task 2");
        }
        EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1}));
    }
}

// Scan and Preview take the cores (at most 16); a batch write keeps 32 files in flight, since
// they wait on the disk's flushes rather than on a core (at most 64). The variable sets both.
TEST(WorkerPool, WorkersAndFilesInFlightComeFromTheEnvironment) {
    const struct {
        std::optional<std::string> value;
        unsigned workers; // 0: the cores
        unsigned writers;
    } cases[] = {{"1", 1, 1},  {"3", 3, 3},  {"32", 16, 32}, {"64", 16, 64}, {"100", 16, 64},
                 {"0", 0, 32}, {"x", 0, 32}, {"", 0, 32},    {"8x", 0, 32},  {std::nullopt, 0, 32}};
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const tagwright::testing::ScopedEnv env("TAGWRIGHT_WORKERS", c.value);
        EXPECT_EQ(configuredWorkers(), c.workers == 0 ? cores : c.workers);
        EXPECT_EQ(configuredWriters(), c.writers);
    }
}

// Under a small descriptor limit fewer tasks run at once, so that the descriptors they hold
// together stay within half of it; never none.
TEST(WorkerPool, TasksInFlightStayWithinHalfTheDescriptorLimit) {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const struct {
        rlim_t limit;
        unsigned wanted, perTask, expected;
    } cases[] = {
        {128, 32, 8, 8}, {128, 4, 8, 4}, {1024, 32, 8, 32}, {20, 32, 8, 1}, {128, 0, 8, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        struct rlimit limit = saved;
        limit.rlim_cur = std::min(c.limit, saved.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_cur != c.limit)
            continue; // the hard limit is below this case
        EXPECT_EQ(withinDescriptorLimit(c.wanted, c.perTask), c.expected);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

} // namespace
