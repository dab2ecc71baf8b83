// The post-and-wait seam between the monitor thread and the user-interface
// thread.
//
// The monitor thread hands the user-interface thread a task (inserting the
// row of a new trace item) and waits until it has run. The user-interface
// thread runs such tasks from its event loop, and also whenever it waits for
// the monitor thread (Stop waits for the monitor-idle event): it then runs
// posted tasks and nothing else, so the two threads never wait for each other.
#pragma once

#include "engine/Events.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class IUiDispatcher {
public:
    virtual ~IUiDispatcher() = default;

    // Whether the calling thread is the user-interface thread.
    virtual bool IsUiThread() const = 0;

    // Runs task on the user-interface thread and returns once it has run.
    // Called on the user-interface thread itself, it runs the task at once.
    virtual void RunOnUiThread(const std::function<void()>& task) = 0;

    // Has task run on the user-interface thread soon and returns at once
    // (a dispatcher without a queue of its own runs it as RunOnUiThread).
    virtual void PostToUiThread(const std::function<void()>& task) { RunOnUiThread(task); }

    // Called on the user-interface thread: waits until ev is signalled (an
    // auto-reset event is taken), running posted tasks while it waits and
    // nothing else.
    virtual void WaitRunningTasks(CEvent& ev) = 0;

    // The same with a time-out; false when ms passed without ev signalled.
    virtual bool WaitRunningTasksFor(CEvent& ev, unsigned ms) = 0;
};

// A dispatcher with a queue of its own; the user-interface thread is the one
// that constructed it. Headless programs and tests use it as it is: posted
// tasks run while the user-interface thread waits in WaitRunningTasks or
// calls RunPendingTasks. A windowed program derives from it and overrides
// OnTaskPosted to have its event loop call RunPendingTasks soon.
class CInlineDispatcher : public IUiDispatcher, private IEventObserver {
public:
    CInlineDispatcher() : m_uiThread(std::this_thread::get_id()) {}
    ~CInlineDispatcher() override = default;

    bool IsUiThread() const override { return std::this_thread::get_id() == m_uiThread; }

    void RunOnUiThread(const std::function<void()>& task) override
    {
        if (IsUiThread()) {
            task();
            return;
        }
        auto entry = std::make_shared<Entry>();
        entry->task = task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(entry);
        }
        m_cv.notify_all();
        OnTaskPosted();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return entry->done; });
    }

    void PostToUiThread(const std::function<void()>& task) override
    {
        if (IsUiThread()) {
            task();
            return;
        }
        auto entry = std::make_shared<Entry>();
        entry->task = task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(entry);
        }
        m_cv.notify_all();
        OnTaskPosted();
    }

    // Runs every task posted so far (user-interface thread only). Returns
    // the number run.
    size_t RunPendingTasks()
    {
        size_t n = 0;
        for (;;) {
            std::shared_ptr<Entry> entry;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_queue.empty())
                    return n;
                entry = m_queue.front();
                m_queue.pop_front();
            }
            entry->task();
            ++n;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                entry->done = true;
            }
            m_cv.notify_all();
        }
    }

    void WaitRunningTasks(CEvent& ev) override { WaitImpl(ev, nullptr); }

    bool WaitRunningTasksFor(CEvent& ev, unsigned ms) override
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        return WaitImpl(ev, &deadline);
    }

protected:
    // Called on the posting thread after a task was queued.
    virtual void OnTaskPosted() {}

private:
    struct Entry {
        std::function<void()> task;
        bool done = false;
    };

    void OnEventSet() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_wakeups;
        }
        m_cv.notify_all();
    }

    bool WaitImpl(CEvent& ev, const std::chrono::steady_clock::time_point* deadline)
    {
        ev.AddObserver(this);
        bool got = false;
        for (;;) {
            RunPendingTasks();
            std::unique_lock<std::mutex> lock(m_mutex);
            const uint64_t seen = m_wakeups;
            lock.unlock();
            if (ev.TryWait()) {
                got = true;
                break;
            }
            lock.lock();
            auto ready = [&] { return !m_queue.empty() || m_wakeups != seen; };
            if (deadline) {
                if (!m_cv.wait_until(lock, *deadline, ready)) {
                    lock.unlock();
                    got = ev.TryWait();
                    break;
                }
            } else {
                m_cv.wait(lock, ready);
            }
        }
        ev.RemoveObserver(this);
        RunPendingTasks();
        return got;
    }

    const std::thread::id m_uiThread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::shared_ptr<Entry>> m_queue;
    uint64_t m_wakeups = 0;
};
