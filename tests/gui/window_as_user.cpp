// The window program itself (CVarnoltApp::Main, as varnolt runs it) with a
// user at the keyboard: once the window shows, the user clicks the toolbar's
// Start button with the first reader selected, and the line "recording" on
// standard output tells that the message log says "Waiting for data...".
// Tests run it to have a real window process to kill in the middle of a
// recording.
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <cstdio>

#include "shell/CommandIds.h"
#include "shell/MainFrame.h"
#include "shell/VarnoltApp.h"
#include "views/ErrorListView.h"

namespace {

CMainFrame* ShownFrame()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<CMainFrame*>(w); f && f->isVisible())
            return f;
    return nullptr;
}

bool LogSays(CMainFrame* frame, const QString& text)
{
    CErrorListView* log = frame->MessageLog();
    for (int r = 0; r < log->RowCount(); ++r)
        if (log->CellText(r, 1) == text)
            return true;
    return false;
}

void ActAsUser()
{
    auto* timer = new QTimer(qApp);
    auto clicked = std::make_shared<bool>(false);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, clicked] {
        CMainFrame* frame = ShownFrame();
        if (frame == nullptr || QApplication::activeModalWidget() != nullptr)
            return;
        if (!*clicked) {
            frame->UpdateCommandUI();
            QAction* start = frame->Action(ID_MONITOR_START);
            QWidget* button = frame->ToolBar()->widgetForAction(start);
            if (!start->isEnabled() || button == nullptr)
                return;
            QTest::mouseClick(button, Qt::LeftButton);
            *clicked = true;
            return;
        }
        if (LogSays(frame, QStringLiteral("Waiting for data..."))) {
            std::fputs("recording\n", stdout);
            std::fflush(stdout);
            timer->stop();
        }
    });
    timer->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(ActAsUser)

int main(int argc, char** argv)
{
    return CVarnoltApp::Main(argc, argv);
}
