// Per-file work of a batch on several threads, answered as if it had run file after file: every
// result is handed over in index order, on the calling thread, so answers, failure rows and the
// first failure come out exactly as a loop would give them. Files run side by side only while
// the bytes they hold stay within a budget.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

namespace tagwright::dicomcore {

// Workers of a scan or a preview, whose files keep a core busy: TAGWRIGHT_WORKERS when it holds
// a positive number, else the cores; at most 16 either way.
unsigned configuredWorkers();

// Files a batch write keeps in flight: TAGWRIGHT_WORKERS when it holds a positive number, else
// 32; at most 64. Its files wait on the disk's flushes most of their time, and a disk takes more
// flushes side by side than the machine has cores.
unsigned configuredWriters();

// At most `wanted` tasks, fewer when `perTask` descriptors for each would take more than half of
// the process's descriptor limit (the rest stays for everything else); at least one.
unsigned withinDescriptorLimit(unsigned wanted, unsigned perTask);

// Bytes that files running side by side may hold together: what the largest of them needs alone,
// or 256 MiB when that is more, so a job of small files never waits on a large budget and a
// job with one large file holds no more than that file needs.
std::uint64_t byteBudget(std::span<const std::uint64_t> needs);

class OrderedRun;

// What a running task counts as holding of the budget. A task admitted by the size its file had
// when it was listed learns the size of the file it really opened only then; it holds that from
// there on, waiting for room when it needs more.
class TaskBytes {
public:
    TaskBytes() = default; // a task that runs alone: holding changes nothing
    TaskBytes(OrderedRun& run, std::size_t index) : m_run(&run), m_index(index) {}

    // The task holds `bytes` from now on. Less than before gives the rest back at once; more
    // waits until the tasks running leave room for it, or until it runs alone when it needs more
    // than the whole budget; meanwhile no further task starts.
    void hold(std::uint64_t bytes);

private:
    OrderedRun* m_run = nullptr;
    std::size_t m_index = 0;
};

// The index-ordered pool's machinery; runOrdered below is what callers use.
class OrderedRun {
public:
    OrderedRun(unsigned workers, std::vector<std::uint64_t> needs,
               std::function<void(std::size_t, TaskBytes&)> work);
    ~OrderedRun(); // stops admitting and waits for the tasks that run
    OrderedRun(const OrderedRun&) = delete;
    OrderedRun& operator=(const OrderedRun&) = delete;

    // Waits until task i has finished (tasks finish in any order).
    void waitFor(std::size_t i);
    // No task after i starts from now on.
    void stopAfter(std::size_t i);
    // Task i, running, holds `bytes` from now on (TaskBytes::hold).
    void hold(std::size_t i, std::uint64_t bytes);

private:
    void loop();

    std::vector<std::uint64_t> m_needs;
    std::function<void(std::size_t, TaskBytes&)> m_work;
    std::uint64_t m_budget;
    std::mutex m_mu;
    std::condition_variable m_changed;
    std::size_t m_next = 0;  // the next task to admit: admission is in index order
    std::size_t m_limit = 0; // no task at or after this index is admitted
    std::uint64_t m_held = 0;
    std::vector<std::uint64_t> m_holding; // what each task holds while it runs
    std::set<std::size_t> m_growing;      // running tasks waiting to hold more
    unsigned m_running = 0;
    std::vector<bool> m_finished;
    std::vector<std::thread> m_threads;
};

// Runs work(i) for each i below needs.size(), up to `workers` at once, task i counted as holding
// needs[i] bytes while it runs; a work(i, TaskBytes&) may change that once it knows better.
// take(i, result) sees every result in index order on the calling thread; when it answers false, no
// later task starts and no later result is taken. An exception thrown by work(i) is thrown again
// from here when index i comes to be taken, after the tasks still running have ended. With one
// worker everything runs on the calling thread, in order.
template <class T, class Work, class Take>
void runOrdered(unsigned workers, std::vector<std::uint64_t> needs, Work work, Take take) {
    const auto call = [&work](std::size_t i, TaskBytes& bytes) {
        if constexpr (std::is_invocable_v<Work&, std::size_t, TaskBytes&>)
            return work(i, bytes);
        else
            return work(i);
    };
    const std::size_t count = needs.size();
    if (workers <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            TaskBytes alone;
            T result = call(i, alone);
            if (!take(i, result))
                return;
        }
        return;
    }
    std::vector<std::optional<T>> results(count);
    std::vector<std::exception_ptr> thrown(count);
    OrderedRun run(workers, std::move(needs), [&](std::size_t i, TaskBytes& bytes) {
        try {
            results[i].emplace(call(i, bytes));
        } catch (...) {
            thrown[i] = std::current_exception();
        }
    });
    for (std::size_t i = 0; i < count; ++i) {
        run.waitFor(i);
        if (thrown[i]) {
            run.stopAfter(i);
            std::rethrow_exception(thrown[i]);
        }
        T result = std::move(*results[i]);
        results[i].reset();
        if (!take(i, result)) {
            run.stopAfter(i);
            return;
        }
    }
}

} // namespace tagwright::dicomcore
