/*
 * Passes functions from other threads to the UI thread through a list guarded by one mutex. post
 * appends and wakes the event loop, drain runs the batch, and runAndWait builds on post by waiting
 * on a condition variable until its function has run or the queue closes.
 */
#include "ui_queue.hpp"

#include <memory>
#include <utility>

namespace tagwright::platform {

void UiQueue::bindToCurrentThread() {
    std::lock_guard lock(m_mutex);
    m_uiThread = std::this_thread::get_id();
}

bool UiQueue::onUiThread() const {
    std::lock_guard lock(m_mutex);
    return m_uiThread == std::this_thread::get_id();
}

void UiQueue::setWakeUp(std::function<void()> wakeUp) {
    std::lock_guard lock(m_mutex);
    m_wakeUp = std::move(wakeUp);
}

bool UiQueue::post(Function fn) {
    std::function<void()> wakeUp;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_pending.push_back(std::move(fn));
        // Copied so that it is called after the lock is released; a wake-up that used the queue
        // would otherwise deadlock.
        wakeUp = m_wakeUp;
    }
    if (wakeUp)
        wakeUp();
    return true;
}

bool UiQueue::runAndWait(Function fn) {
    if (onUiThread()) {
        fn();
        return true;
    }
    // Shared with the posted function, which can outlive this call when the queue closes.
    auto done = std::make_shared<bool>(false);
    const bool posted = post([this, fn = std::move(fn), done] {
        fn();
        {
            std::lock_guard lock(m_mutex);
            *done = true;
        }
        m_ran.notify_all();
    });
    if (!posted)
        return false;
    std::unique_lock lock(m_mutex);
    m_ran.wait(lock, [&] { return *done || m_closed; });
    return *done;
}

std::size_t UiQueue::drain() {
    std::vector<Function> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_pending);
    }
    for (auto& fn : batch)
        fn();
    return batch.size();
}

void UiQueue::close() {
    // Destroyed after the lock is released, since destroying captured objects may run code that
    // uses the queue.
    std::vector<Function> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_pending);
    }
    m_ran.notify_all();
}

bool UiQueue::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

} // namespace tagwright::platform
