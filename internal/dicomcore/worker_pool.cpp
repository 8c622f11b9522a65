#include "worker_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/resource.h>

namespace tagwright::dicomcore {
namespace {

constexpr unsigned kMaxWorkers = 16;
constexpr unsigned kDefaultWriters = 32;
constexpr unsigned kMaxWriters = 64;
constexpr std::uint64_t kMinBudget = std::uint64_t{256} << 20;

// TAGWRIGHT_WORKERS when it holds a positive number.
std::optional<unsigned long> workersVariable() {
    const char* text = std::getenv("TAGWRIGHT_WORKERS");
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value == 0)
        return std::nullopt;
    return value;
}

} // namespace

unsigned configuredWorkers() {
    if (const auto value = workersVariable())
        return static_cast<unsigned>(std::min<unsigned long>(*value, kMaxWorkers));
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
}

unsigned configuredWriters() {
    return static_cast<unsigned>(
        std::min<unsigned long>(workersVariable().value_or(kDefaultWriters), kMaxWriters));
}

unsigned withinDescriptorLimit(unsigned wanted, unsigned perTask) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::max(wanted, 1u);
    const rlim_t room = limit.rlim_cur / 2 / std::max(perTask, 1u);
    return static_cast<unsigned>(std::clamp<rlim_t>(room, 1, std::max(wanted, 1u)));
}

std::uint64_t byteBudget(std::span<const std::uint64_t> needs) {
    std::uint64_t largest = 0;
    for (const std::uint64_t need : needs)
        largest = std::max(largest, need);
    return std::max(largest, kMinBudget);
}

void TaskBytes::hold(std::uint64_t bytes) {
    if (m_run != nullptr)
        m_run->hold(m_index, bytes);
}

OrderedRun::OrderedRun(unsigned workers, std::vector<std::uint64_t> needs,
                       std::function<void(std::size_t, TaskBytes&)> work)
    : m_needs(std::move(needs)), m_work(std::move(work)), m_budget(byteBudget(m_needs)),
      m_limit(m_needs.size()), m_holding(m_needs.size(), 0), m_finished(m_needs.size(), false) {
    const std::size_t threads = std::min<std::size_t>(workers, m_needs.size());
    m_threads.reserve(threads);
    try {
        for (std::size_t t = 0; t < threads; ++t)
            m_threads.emplace_back([this] { loop(); });
    } catch (...) {
        // Fewer threads than asked for still finish every task; none at all cannot.
        if (m_threads.empty())
            throw;
    }
}

OrderedRun::~OrderedRun() {
    {
        const std::lock_guard lock(m_mu);
        m_limit = std::min(m_limit, m_next);
    }
    m_changed.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void OrderedRun::waitFor(std::size_t i) {
    std::unique_lock lock(m_mu);
    m_changed.wait(lock, [&] { return m_finished[i]; });
}

void OrderedRun::stopAfter(std::size_t i) {
    {
        const std::lock_guard lock(m_mu);
        m_limit = std::min(m_limit, i + 1);
    }
    m_changed.notify_all();
}

void OrderedRun::hold(std::size_t i, std::uint64_t bytes) {
    std::unique_lock lock(m_mu);
    const std::uint64_t before = m_holding[i];
    if (bytes > before) {
        // Holding what it has meanwhile: a task that has already read part of its file keeps it.
        // When every task still running waits to grow, the first in order goes on alone.
        m_growing.insert(i);
        // Another task waiting to grow may now be the first of those that are all waiting.
        m_changed.notify_all();
        m_changed.wait(lock, [&] {
            return m_held - before + bytes <= m_budget ||
                   (m_running == m_growing.size() && *m_growing.begin() == i);
        });
        m_growing.erase(i);
    }
    m_held = m_held - before + bytes;
    m_holding[i] = bytes;
    lock.unlock();
    m_changed.notify_all();
}

void OrderedRun::loop() {
    std::unique_lock lock(m_mu);
    for (;;) {
        // Only the next task in order may start, so a large file is not passed over for ever by
        // small ones; it starts once what runs leaves room for it, or alone. A task that learnt
        // it needs more than it was admitted for goes first.
        m_changed.wait(lock, [&] {
            return m_next >= m_limit ||
                   (m_growing.empty() &&
                    (m_running == 0 || m_needs[m_next] <= m_budget - std::min(m_held, m_budget)));
        });
        if (m_next >= m_limit)
            return;
        const std::size_t i = m_next++;
        m_holding[i] = m_needs[i];
        m_held += m_holding[i];
        ++m_running;
        lock.unlock();
        TaskBytes bytes(*this, i);
        m_work(i, bytes);
        lock.lock();
        m_held -= m_holding[i];
        m_holding[i] = 0;
        --m_running;
        m_finished[i] = true;
        m_changed.notify_all();
    }
}

} // namespace tagwright::dicomcore
