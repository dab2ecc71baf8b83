// View > Sessions and View > Statistics: the analysis of the rows the list
// shows (so it follows the filter), computed on a worker thread while the
// pane or the window is shown; rows a recording adds are analysed on top.
#include "shell/MainFrame.h"

#include <QAction>
#include <QDockWidget>
#include <QItemSelection>
#include <QMenu>
#include <QTimer>
#include <QTreeView>

#include "analysis/gui/AnalysisJob.h"
#include "analysis/gui/SessionsPane.h"
#include "analysis/gui/StatsWindow.h"
#include "engine/VarnoltDoc.h"
#include "shell/CommandIds.h"
#include "shell/FilterBar.h"
#include "views/CmdListView.h"

// Keeps a background analysis in step with the rows the list shows. Model signals that rows go
// away or change order invalidate the job and ask for a full run, while rows added at the end ask
// for an append. Both requests share one single-shot timer, and m_analysisAppendOnly tells it
// which of the two is due. While neither the pane nor the window is visible the timer does
// nothing, and CatchUpAnalysis makes up for it when one is shown. CreateAnalysisActions has to run
// first, and needs the list to exist, since the other methods use the job, dock and timer it
// makes.
void CMainFrame::CreateAnalysisActions()
{
    AddAction(ID_VIEW_SESSIONS, QStringLiteral("Sess&ions"),
              QStringLiteral("Show the card sessions, applications, secure channels and PIN checks\nSessions"),
              &CMainFrame::OnViewSessions)
        ->setCheckable(true);
    AddAction(ID_VIEW_STATISTICS, QStringLiteral("Stat&istics..."),
              QStringLiteral("Show charts of the rows shown: requests over time, durations, INS and SW\nStatistics"),
              &CMainFrame::OnViewStatistics);

    m_analysisJob = new CAnalysisJob(this);
    m_sessionsPane = new CSessionsPane(m_analysisJob);
    m_sessionsDock = new QDockWidget(QStringLiteral("Sessions"), this);
    m_sessionsDock->setObjectName(QStringLiteral("sessionsDock"));
    m_sessionsDock->setWidget(m_sessionsPane);
    m_sessionsDock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
    addDockWidget(Qt::RightDockWidgetArea, m_sessionsDock);
    m_sessionsDock->hide();
    // Covers every way the dock can become visible, not just the menu command.
    connect(m_sessionsDock, &QDockWidget::visibilityChanged, this, [this](bool shown) {
        if (shown)
            CatchUpAnalysis();
    });
    connect(m_sessionsPane, &CSessionsPane::rowsChosen, this, &CMainFrame::SelectListRows);
    connect(m_sessionsPane, &CSessionsPane::filterRequested, this, &CMainFrame::FilterToExpression);

    // The rows handed to the worker must not go away under it: it stops
    // before the list lets go of them (File New, Open, Cut, a new filter).
    m_analysisTimer = new QTimer(this);
    m_analysisTimer->setSingleShot(true);
    connect(m_analysisTimer, &QTimer::timeout, this, [this] {
        // Rows that came while both are hidden stay unanalysed until CatchUpAnalysis runs.
        if (!AnalysisShown())
            return;
        if (!m_analysisAppendOnly) {
            RefreshAnalysis();
            return;
        }
        const size_t have = m_analysisJob->RowCount();
        // There is nothing to add to yet, so an append turns into a full run.
        if (have == 0) {
            RefreshAnalysis();
            return;
        }
        // With 1200 rows analysed and 1250 shown, rows 1200 to 1249 are appended. This relies on
        // the analysed rows being the first ones in the list, which the rowsInserted handler below
        // protects.
        const int shown = m_cmdList->RowCount();
        CRowRefs more;
        for (int r = static_cast<int>(have); r < shown; ++r)
            more.push_back(m_cmdList->RowRef(r));
        m_analysisJob->Append(more);
    });
    CCmdListModel* model = m_cmdList->Model();
    auto invalidate = [this] {
        m_analysisJob->Invalidate();
        ScheduleAnalysis(false);
    };
    // The connections are direct so that Invalidate runs inside the signal, while the model still
    // has its rows. A queued call would come after they are gone.
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, invalidate, Qt::DirectConnection);
    connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this, invalidate, Qt::DirectConnection);
    connect(model, &QAbstractItemModel::layoutAboutToBeChanged, this, invalidate, Qt::DirectConnection);
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int) {
        // Rows after the ones analysed are added on top; others start over.
        const bool atEnd = static_cast<size_t>(first) >= m_analysisJob->RowCount();
        if (!atEnd)
            m_analysisJob->Invalidate();
        ScheduleAnalysis(atEnd);
    });
}

void CMainFrame::AddAnalysisMenu(QMenu* view)
{
    view->addSeparator();
    view->addAction(Action(ID_VIEW_SESSIONS));
    view->addAction(Action(ID_VIEW_STATISTICS));
    // The dock has its own close button, so the check mark is read from the dock each time the
    // menu opens.
    connect(view, &QMenu::aboutToShow, this,
            [this] { Action(ID_VIEW_SESSIONS)->setChecked(m_sessionsDock->isVisible()); });
}

bool CMainFrame::AnalysisShown() const
{
    return (m_sessionsDock != nullptr && m_sessionsDock->isVisible()) ||
           (m_statsWindow != nullptr && m_statsWindow->isVisible());
}

// A full run wins over an append: once the flag is false, an append request cannot set it back
// while the timer is pending. A running timer is not restarted, so steady new rows cannot put the
// analysis off for ever. An append asked for at 0 ms and a full run at 200 ms give one full run at
// 500 ms.
void CMainFrame::ScheduleAnalysis(bool appendOnly)
{
    if (!appendOnly)
        m_analysisAppendOnly = false;
    else if (!m_analysisTimer->isActive())
        m_analysisAppendOnly = true;
    if (!m_analysisTimer->isActive())
        m_analysisTimer->start(appendOnly ? 500 : 100);
}

void CMainFrame::CatchUpAnalysis()
{
    // Shown again: what came while hidden is added (or all is done anew).
    if (m_analysisJob->Result() == nullptr && !m_analysisJob->Running())
        RefreshAnalysis();
    else
        ScheduleAnalysis(true);
}

void CMainFrame::RefreshAnalysis()
{
    // A full run takes in all rows shown, so it also covers an append that was waiting.
    m_analysisAppendOnly = true;
    m_cmdList->FlushRows();
    CRowRefs rows = m_cmdList->Model()->ShownRows();
    std::map<uint32_t, std::string> names;
    // Readers without a name are left out, and if two share an Id the first name stays.
    if (IReader* readers = m_doc.GetReaders())
        for (unsigned i = 0; i < readers->GetCount(); ++i)
            if (const ReaderInfo* r = readers->GetAt(i); r != nullptr && r->Name)
                names.emplace(static_cast<uint32_t>(r->Id), *r->Name);
    m_analysisJob->Start(std::move(rows), std::move(names));
}

void CMainFrame::OnViewSessions()
{
    m_sessionsDock->setVisible(!m_sessionsDock->isVisible());
    Action(ID_VIEW_SESSIONS)->setChecked(m_sessionsDock->isVisible());
    if (m_sessionsDock->isVisible()) {
        // A third of the window, so that the nodes' texts can be read.
        resizeDocks({m_sessionsDock}, {std::max(300, width() / 3)}, Qt::Horizontal);
        CatchUpAnalysis();
        m_sessionsPane->Tree()->setFocus();
    }
}

void CMainFrame::OnViewStatistics()
{
    if (m_statsWindow == nullptr)
        m_statsWindow = new CStatsWindow(m_analysisJob, this);
    // Shown before catching up, because the timer drops its work while AnalysisShown is false.
    m_statsWindow->show();
    CatchUpAnalysis();
    m_statsWindow->raise();
    m_statsWindow->activateWindow();
}

// Expects the rows in ascending order: 3, 4, 5, 9 become the ranges 3 to 5 and 9 to 9, which keeps
// the selection small for long runs.
void CMainFrame::SelectListRows(const std::vector<size_t>& rows)
{
    if (rows.empty())
        return;
    QAbstractItemModel* model = m_cmdList->model();
    const int columns = model->columnCount();
    const int count = model->rowCount();
    QItemSelection selection;
    size_t i = 0;
    while (i < rows.size()) {
        // Runs of consecutive rows are one range.
        size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        if (rows[j] < static_cast<size_t>(count))
            selection.select(model->index(static_cast<int>(rows[i]), 0),
                             model->index(static_cast<int>(rows[j]), columns - 1));
        i = j + 1;
    }
    if (rows.front() >= static_cast<size_t>(count))
        return;
    const QModelIndex first = model->index(static_cast<int>(rows.front()), 0);
    // NoUpdate moves the current cell without touching the selection, which the next call then
    // replaces in one step.
    m_cmdList->selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
    m_cmdList->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_cmdList->scrollTo(first);
}

void CMainFrame::FilterToExpression(const QString& expression)
{
    // Within the filter on, if any: the node's rows are among the rows it keeps.
    QString e = expression;
    // With the filter A on, the expression B becomes "(A) and (B)". The parentheses keep an "or"
    // inside either part from mixing with the "and" between them.
    const QString current = m_cmdList->IsFiltered() && m_filterBar != nullptr ? m_filterBar->Expression().trimmed()
                                                                              : QString();
    if (!current.isEmpty() && !expression.isEmpty())
        e = QStringLiteral("(%1) and (%2)").arg(current, expression);
    if (m_filterBar != nullptr)
        m_filterBar->Apply(e);
}
