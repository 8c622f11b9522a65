// Background tasks that the process waits for before it ends, so no task outlives the window or
// the state it reports to.
#pragma once

#include <functional>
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

    void start(std::function<void()> task);
    void joinAll();

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

} // namespace tagwright::platform
