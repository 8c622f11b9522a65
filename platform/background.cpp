#include "background.hpp"

#include <algorithm>
#include <utility>

namespace tagwright::platform {

void TaskGroup::start(std::function<void()> task) {
    std::vector<Running> ended;
    {
        std::lock_guard lock(m_mutex);
        const auto done = std::partition(m_running.begin(), m_running.end(),
                                         [](const Running& r) { return !r.ended->load(); });
        std::move(done, m_running.end(), std::back_inserter(ended));
        m_running.erase(done, m_running.end());
        auto flag = std::make_shared<std::atomic<bool>>(false);
        m_running.push_back({std::thread([task = std::move(task), flag] {
                                 task();
                                 flag->store(true);
                             }),
                             flag});
    }
    // Their work is done; joining only waits for the thread itself to finish leaving.
    for (auto& r : ended)
        r.thread.join();
}

void TaskGroup::joinAll() {
    // A task may start another while we join, so keep taking the list until it stays empty.
    for (;;) {
        std::vector<Running> running;
        {
            std::lock_guard lock(m_mutex);
            running.swap(m_running);
        }
        if (running.empty())
            return;
        for (auto& r : running)
            r.thread.join();
    }
}

std::size_t TaskGroup::held() {
    std::lock_guard lock(m_mutex);
    return m_running.size();
}

} // namespace tagwright::platform
