#include "shell/QtDispatcher.h"

#include <QMetaObject>

#include <chrono>
#include <thread>

CQtDispatcher::CQtDispatcher() : m_context(new QObject) {}

CQtDispatcher::~CQtDispatcher()
{
    // Queued wake-ups addressed to the context are dropped with it.
    delete m_context;
}

void CQtDispatcher::OnTaskPosted()
{
    // One wake-up in flight is enough: it runs every task posted until then.
    if (m_wakePending.exchange(true))
        return;
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            m_wakePending.store(false);
            RunBurst();
        },
        Qt::QueuedConnection);
}

void CQtDispatcher::RunBurst()
{
    // A recording posts one task per record and waits for each: rather than
    // going back to sleep between two of them, keep serving for a moment
    // while they come, within a slice that leaves the window responsive.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto lastTask = start;
    for (;;) {
        const auto now = Clock::now();
        if (RunPendingTasks() > 0)
            lastTask = Clock::now();
        else if (now - lastTask > std::chrono::microseconds(100))
            return;
        if (now - start > std::chrono::milliseconds(15))
            break;
        std::this_thread::yield();
    }
    // Slice used up with tasks still coming: let the event loop paint and
    // take input, then go on.
    if (!m_wakePending.exchange(true))
        QMetaObject::invokeMethod(
            m_context,
            [this] {
                m_wakePending.store(false);
                RunBurst();
            },
            Qt::QueuedConnection);
}
