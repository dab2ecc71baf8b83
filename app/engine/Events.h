// Small event objects over std::mutex and std::condition_variable, in the
// two flavours the document needs: auto-reset (the command lock) and manual
// reset (the monitor-idle event).
//
// An event can also wake an observer when it is set, which lets a thread wait
// for "this event or some other work" (see IUiDispatcher::WaitRunningTasks).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// Woken (from the setting thread) whenever an event it watches is set.
class IEventObserver {
public:
    virtual ~IEventObserver() = default;
    virtual void OnEventSet() = 0;
};

class CEvent {
public:
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // Signals the event. An auto-reset event lets exactly one waiter through
    // and is then non-signalled again; a manual-reset event stays signalled
    // until Reset.
    void Set()
    {
        std::vector<IEventObserver*> observers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_signalled = true;
            observers = m_observers;
        }
        if (m_manualReset)
            m_cv.notify_all();
        else
            m_cv.notify_one();
        // Outside the event's lock: an observer may take its own lock and
        // then look at this event again.
        for (IEventObserver* o : observers)
            o->OnEventSet();
    }

    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = false;
    }

    // Waits without time-out.
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_signalled; });
        Consume();
    }

    // Waits up to ms milliseconds; true when the event was (taken as)
    // signalled, false on time-out.
    bool WaitFor(unsigned ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_signalled; }))
            return false;
        Consume();
        return true;
    }

    // Takes the event if it is signalled, without waiting.
    bool TryWait()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_signalled)
            return false;
        Consume();
        return true;
    }

    // Whether the event is signalled now (does not consume an auto-reset
    // event).
    bool IsSet() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_signalled;
    }

    bool IsManualReset() const { return m_manualReset; }

    void AddObserver(IEventObserver* o)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_observers.push_back(o);
    }

    void RemoveObserver(IEventObserver* o)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), o), m_observers.end());
    }

protected:
    CEvent(bool manualReset, bool signalled) : m_manualReset(manualReset), m_signalled(signalled) {}
    ~CEvent() = default;

private:
    void Consume()
    {
        if (!m_manualReset)
            m_signalled = false;
    }

    const bool m_manualReset;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_signalled;
    std::vector<IEventObserver*> m_observers;
};

// Auto-reset: a successful wait takes the event (used as a lock: Wait to
// take, Set to release). Created signalled, that is free, by default.
class CAutoResetEvent : public CEvent {
public:
    explicit CAutoResetEvent(bool signalled = true) : CEvent(false, signalled) {}
};

// Manual reset: stays signalled until Reset. Created signalled by default.
class CManualResetEvent : public CEvent {
public:
    explicit CManualResetEvent(bool signalled = true) : CEvent(true, signalled) {}
};
