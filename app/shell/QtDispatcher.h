// The document's post-and-wait dispatcher over the Qt event loop: a task that
// the monitor thread posts is run by the user-interface thread's event loop
// (or by a wait of that thread for the monitor thread) while the poster waits.
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>

#include "engine/Dispatcher.h"

class CQtDispatcher : public CInlineDispatcher {
public:
    // The user-interface thread is the constructing one.
    CQtDispatcher();
    ~CQtDispatcher() override;

protected:
    void OnTaskPosted() override;

private:
    void RunBurst();
    QObject* m_context;  // lives on the user-interface thread
    std::atomic<bool> m_wakePending{false};
};
