// The one way background work reaches the UI thread: functions posted here run on the UI thread,
// first in, first out, each followed by a redraw of the window.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tagwright::platform {

class UiQueue {
public:
    using Function = std::function<void()>;

    // The thread that calls this becomes the UI thread: `drain` runs there and `runAndWait`
    // runs inline when called from it.
    void bindToCurrentThread();
    bool onUiThread() const;

    // Called after every post so the event loop wakes up; set once by the shell before posting.
    void setWakeUp(std::function<void()> wakeUp);

    // Returns false (and drops the function) once the queue is closed.
    bool post(Function fn);

    // Runs `fn` on the UI thread and waits for it. From the UI thread itself it runs inline, so
    // a caller there can never wait for itself. Returns false when the queue closed first and
    // `fn` never ran.
    bool runAndWait(Function fn);

    // Runs every function posted so far, in order. The batch is swapped out under the lock and
    // run outside it, so a function may post again (that one runs in the next drain). Returns
    // how many ran, which the event loop turns into redraws.
    std::size_t drain();

    // Refuses further posts and releases every `runAndWait` caller whose function has not run;
    // the shell closes the queue when its event loop ends.
    void close();
    bool closed() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ran;
    std::vector<Function> m_pending;
    std::function<void()> m_wakeUp;
    std::thread::id m_uiThread;
    bool m_closed = false;
};

} // namespace tagwright::platform
