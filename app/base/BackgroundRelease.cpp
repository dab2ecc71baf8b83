/*
 * Runs handed-over functions one after another on a single worker thread, so that the caller need
 * not wait for them. Hand queues a function and starts the thread when needed, Loop takes and runs
 * it, and Wait compares two counters, handed and done. One mutex guards the queue, the counters
 * and the flags, and is never held while a release runs.
 */
#include "base/BackgroundRelease.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// One thread for the program, started with the first release. The program's
// end waits for the releases still queued (the windows are gone by then).
class CReleaseThread {
public:
    ~CReleaseThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Set under the lock so that Loop cannot miss it between testing its condition and
            // going to sleep.
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void Hand(std::function<void()> release)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_thread.joinable() && !m_failed) {
                try {
                    m_thread = std::thread([this] { Loop(); });
                } catch (const std::system_error&) {
                    // Stays set: no later call tries to start a thread again.
                    m_failed = true;
                }
            }
            if (!m_failed) {
                m_queue.push_back(std::move(release));
                ++m_handed;
                m_wake.notify_all();
                return;
            }
        }
        // Reached only without a thread, and outside the lock, so a slow release does not block
        // other callers.
        release();
    }

    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Releases handed later do not prolong the wait: with 5 handed and 3 done it ends at 5,
        // even if a sixth arrives. A release must not call this, as it is not yet counted as done
        // itself.
        const unsigned long long handed = m_handed;
        m_idle.wait(lock, [&] { return m_done >= handed; });
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty())
                return;  // stopped, with nothing left to release
            std::function<void()> release = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            release();
            release = nullptr;  // what it held goes here too, not under the lock
            lock.lock();
            ++m_done;
            m_idle.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_queue;
    unsigned long long m_handed = 0;
    unsigned long long m_done = 0;
    bool m_stop = false;
    bool m_failed = false;
    std::thread m_thread;
};

CReleaseThread& ReleaseThread()
{
    static CReleaseThread thread;
    return thread;
}

}  // namespace

void ReleaseInBackground(std::function<void()> release)
{
    // An empty function is dropped here, since calling one would throw.
    if (release)
        ReleaseThread().Hand(std::move(release));
}

void WaitForBackgroundReleases()
{
    ReleaseThread().Wait();
}
