// Background tasks that the process waits for before it ends, so no task outlives the window or
// the state it reports to.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tagwright::platform {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { joinAll(); }

    // Starts `task` on a thread of its own. Threads of tasks that have ended are joined here, so
    // a long session that starts a task per request does not keep every ended thread.
    void start(std::function<void()> task);
    void joinAll();
    // Threads started and not joined yet.
    std::size_t held();

private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    std::mutex m_mutex;
    std::vector<Running> m_running;
};

} // namespace tagwright::platform
