#include "shell/QtDispatcher.h"

#include <QMetaObject>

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
            RunPendingTasks();
        },
        Qt::QueuedConnection);
}
