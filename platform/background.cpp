#include "background.hpp"

#include <utility>

namespace tagwright::platform {

void TaskGroup::start(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    m_threads.emplace_back(std::move(task));
}

void TaskGroup::joinAll() {
    // A task may start another while we join, so keep taking the list until it stays empty.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        if (threads.empty())
            return;
        for (auto& t : threads)
            t.join();
    }
}

} // namespace tagwright::platform
