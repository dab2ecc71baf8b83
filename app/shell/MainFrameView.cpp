// The main frame's find and filter bars, Follow New Rows, Highlight
// Failures, the status bar's count panes, the filter history and the print
// of the rows shown.
#include "shell/MainFrame.h"

#include <QAction>
#include <QLabel>
#include <QSettings>
#include <QStatusBar>
#include <QVBoxLayout>

#include "engine/VarnoltDoc.h"
#ifdef HAVE_VARNOLT_PRINT_QT
#include "print/DocPrintSource.h"
#include "print/gui/TracePrinter.h"
#endif
#include "shell/CommandIds.h"
#include "shell/FilterBar.h"
#include "shell/FindBar.h"
#include "views/CmdListView.h"

namespace {
// Settings group that LoadFilterHistory reads and SaveFilterHistory clears and rewrites, with the
// keys Filter1, Filter2 and so on. Renaming it would orphan the history already stored.
const QString kFilterHistoryGroup = QStringLiteral("Filter History");
}

// m_cmdList must exist before this runs, as both bars are built on it. The pane is returned
// without a parent, so the caller has to place it in a window; adding the list to the layout makes
// it a child of the pane.
QWidget* CMainFrame::CreateListPane()
{
    // The bars sit over the command list, in its pane.
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("listPane"));
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_findBar = new CFindBar(m_cmdList, pane);
    m_filterBar = new CFilterBar(m_cmdList, pane);
    layout->addWidget(m_findBar);
    layout->addWidget(m_filterBar);
    // Only the list has a stretch factor, so it takes the height that opening or closing a bar
    // frees or uses.
    layout->addWidget(m_cmdList, 1);
    pane->setMinimumSize(10, 10);
    connect(m_filterBar, &CFilterBar::historyChanged, this, [this] { SaveFilterHistory(); });
    // The check of an expression being typed speaks in the status bar too.
    connect(m_filterBar, &CFilterBar::checkMessage, this, [this](const QString& text) {
        if (text.isEmpty())
            statusBar()->clearMessage();
        else
            statusBar()->showMessage(text);
    });
    return pane;
}

void CMainFrame::CreateViewActions()
{
    using K = QKeySequence;
    // The key after the tab character is only the text shown in the menu; setShortcut is what
    // makes the key work. Change both together.
    AddAction(ID_EDIT_FIND, QStringLiteral("&Find...\tCtrl+F"),
              QStringLiteral("Find a row by its text or by bytes of its data\nFind"), &CMainFrame::OnEditFind)
        ->setShortcut(K(Qt::CTRL | Qt::Key_F));
    AddAction(ID_EDIT_REPEAT, QStringLiteral("Find &Next\tF3"), QStringLiteral("Find the next matching row\nFind Next"),
              &CMainFrame::OnEditFindNext)
        ->setShortcut(K(Qt::Key_F3));
    AddAction(ID_EDIT_FIND_PREVIOUS, QStringLiteral("Find Pre&vious\tShift+F3"),
              QStringLiteral("Find the previous matching row\nFind Previous"), &CMainFrame::OnEditFindPrevious)
        ->setShortcut(K(Qt::SHIFT | Qt::Key_F3));
    QAction* filter = AddAction(ID_VIEW_FILTER, QStringLiteral("&Filter\tCtrl+L"),
                                QStringLiteral("Show only the rows that an expression keeps\nFilter"),
                                &CMainFrame::OnViewFilter);
    filter->setShortcut(K(Qt::CTRL | Qt::Key_L));
    filter->setCheckable(true);
    QAction* follow = AddAction(ID_VIEW_FOLLOW_NEW_ROWS, QStringLiteral("Follow &New Rows"),
                                QStringLiteral("Keep the newest row in view while recording\nFollow New Rows"),
                                &CMainFrame::OnViewFollowNewRows);
    follow->setCheckable(true);
    // A starting value only: UpdateViewCommandUI replaces the tick with the list's own setting
    // once there is a list.
    follow->setChecked(true);
    AddAction(ID_VIEW_HIGHLIGHT_FAILURES, QStringLiteral("&Highlight Failures"),
              QStringLiteral("Mark the rows of failed requests\nHighlight Failures"),
              &CMainFrame::OnViewHighlightFailures)
        ->setCheckable(true);
}

void CMainFrame::CreateCountPanes()
{
    // Before the keyboard indicators.
    QStatusBar* sb = statusBar();
    auto make = [](const char* name) {
        auto* l = new QLabel;
        l->setObjectName(QString::fromLatin1(name));
        l->setFrameShape(QFrame::Panel);
        l->setFrameShadow(QFrame::Sunken);
        l->setAlignment(Qt::AlignCenter);
        return l;
    };
    m_rowsPane = make("rowCount");
    m_selectedPane = make("selectedCount");
    m_ratePane = make("itemRate");
    m_ratePane->hide();
    // (The message pane is item 0 of the bar.)
    sb->insertPermanentWidget(1, m_rowsPane);
    sb->insertPermanentWidget(2, m_selectedPane);
    sb->insertPermanentWidget(3, m_ratePane);
    // Started before the first UpdateCountPanes, which reads the elapsed time when a recording is
    // on.
    m_rateClock.start();
    UpdateCountPanes();
}

// Enables the commands when there is a list and the frame is not busy. The ticks are read back
// from the filter bar and the list, which own those states, so a change made elsewhere shows in
// the menu too.
void CMainFrame::UpdateViewCommandUI()
{
    auto set = [this](int id, bool enabled) {
        if (QAction* a = Action(id))
            a->setEnabled(enabled && !m_busy);
    };
    const bool list = m_cmdList != nullptr;
    set(ID_EDIT_FIND, list);
    set(ID_EDIT_REPEAT, list);
    set(ID_EDIT_FIND_PREVIOUS, list);
    set(ID_VIEW_FILTER, list);
    set(ID_VIEW_FOLLOW_NEW_ROWS, list);
    set(ID_VIEW_HIGHLIGHT_FAILURES, list);
    // isHidden rather than isVisible: a bar that is open in a frame not yet shown is not visible,
    // but still counts as open.
    if (QAction* a = Action(ID_VIEW_FILTER))
        a->setChecked(m_filterBar != nullptr && !m_filterBar->isHidden());
    if (list) {
        if (QAction* a = Action(ID_VIEW_FOLLOW_NEW_ROWS))
            a->setChecked(m_cmdList->FollowNewRows());
        if (QAction* a = Action(ID_VIEW_HIGHLIGHT_FAILURES))
            a->setChecked(m_cmdList->HighlightFailures());
        // OnUpdateMonitorStop serves as a query here and in UpdateCountPanes: true is taken to
        // mean that a recording runs.
        m_cmdList->SetRecording(m_doc.OnUpdateMonitorStop());
    }
    UpdateListCommandUI();
    UpdateCountPanes();
}

// Shows for example "Rows: 12 / 340" with a filter and "Rows: 340" without one. The rate comes
// from m_rateSamples, pairs of clock time and total row count, oldest first; it counts all rows,
// whether the filter shows them or not.
void CMainFrame::UpdateCountPanes()
{
    // The command update can come here before CreateCountPanes has made the labels.
    if (m_rowsPane == nullptr || m_cmdList == nullptr)
        return;
    const int total = m_cmdList->TotalRowCount();
    m_rowsPane->setText(m_cmdList->IsFiltered() ? QStringLiteral("Rows: %1 / %2").arg(m_cmdList->RowCount()).arg(total)
                                                : QStringLiteral("Rows: %1").arg(total));
    m_selectedPane->setText(QStringLiteral("Selected: %1").arg(m_cmdList->SelectedCount()));
    // Items per second while recording, over the last few seconds: rows
    // that come in bursts, or slower than one a second, keep a rate above
    // 0 until none has come for the whole span.
    if (!m_doc.OnUpdateMonitorStop()) {
        // Dropping the samples keeps the pause between two recordings out of the next one's rate.
        m_rateSamples.clear();
        m_ratePane->hide();
        return;
    }
    const qint64 now = m_rateClock.elapsed();
    const size_t items = static_cast<size_t>(total);
    // The counts are unsigned, so a total below an older sample would wrap round to a huge rate.
    // Comparing with the newest sample is enough, because the counts in the queue never fall.
    if (!m_rateSamples.empty() && items < m_rateSamples.back().second)
        m_rateSamples.clear();  // rows were cut meanwhile: start again
    if (m_rateSamples.empty()) {
        m_rateSamples.emplace_back(now, items);
        m_ratePane->setText(QStringLiteral("- items/s"));
    } else {
        // However often the panes are updated, samples are at least kRateSampleMs apart, which
        // keeps the queue short.
        if (now - m_rateSamples.back().first >= kRateSampleMs)
            m_rateSamples.emplace_back(now, items);
        // Drops the front while the sample after it already covers the whole span. Taking a span
        // of 4000 ms as an example, of samples aged 5200, 4100 and 2000 ms the first goes and the
        // second stays as the start of the measurement.
        while (m_rateSamples.size() > 2 && now - m_rateSamples[1].first >= kRateSpanMs)
            m_rateSamples.pop_front();
        const auto& [since, before] = m_rateSamples.front();
        // Until the front sample is old enough the text stays as it was; this also keeps the
        // divisor from being zero or tiny.
        if (now - since >= kRateSampleMs) {
            // From 50 rows to 80 in 2000 ms gives 30 * 1000 / 2000 = 15 items/s. Below 10 one
            // decimal is shown, so slow rates such as 0.5 don't become 0 or 1; from 10 on, adding
            // 0.5 rounds to the nearest whole number.
            const double rate = static_cast<double>(items - before) * 1000.0 / static_cast<double>(now - since);
            m_ratePane->setText(rate < 10 ? QStringLiteral("%1 items/s").arg(rate, 0, 'f', 1)
                                          : QStringLiteral("%1 items/s").arg(static_cast<qint64>(rate + 0.5)));
        }
    }
    m_ratePane->show();
}

void CMainFrame::LoadFilterHistory()
{
    if (m_filterBar == nullptr)
        return;
    QSettings s(m_options.settingsFile, QSettings::IniFormat);
    QStringList history;
    // Keys count from 1. Empty or absent entries are skipped, so a gap in the file closes up in
    // the list.
    for (int i = 1; i <= CFilterBar::kHistorySize; ++i) {
        const QString f = s.value(QStringLiteral("%1/Filter%2").arg(kFilterHistoryGroup).arg(i)).toString();
        if (!f.isEmpty())
            history << f;
    }
    m_filterBar->SetHistory(history);
}

void CMainFrame::SaveFilterHistory() const
{
    if (m_filterBar == nullptr)
        return;
    QSettings s(m_options.settingsFile, QSettings::IniFormat);
    // The group is cleared first: when five entries shrink to three, Filter4 and Filter5 would
    // otherwise come back at the next load.
    s.remove(kFilterHistoryGroup);
    const QStringList history = m_filterBar->History();
    for (int i = 0; i < history.size(); ++i)
        s.setValue(QStringLiteral("%1/Filter%2").arg(kFilterHistoryGroup).arg(i + 1), history[i]);
}

void CMainFrame::OnEditFind()
{
    // m_busy is tested here as well as in UpdateViewCommandUI, since the action's enabled state is
    // only as fresh as the last update.
    if (m_findBar != nullptr && !m_busy)
        m_findBar->Open();
}

void CMainFrame::OnEditFindNext()
{
    if (m_findBar != nullptr && !m_busy)
        m_findBar->FindNext();
}

void CMainFrame::OnEditFindPrevious()
{
    if (m_findBar != nullptr && !m_busy)
        m_findBar->FindPrevious();
}

// The bar's own state decides between opening and closing, not the tick, which Qt has already
// flipped when the action is triggered. UpdateCommandUI then sets the tick from the bar.
void CMainFrame::OnViewFilter()
{
    if (m_filterBar == nullptr || m_busy)
        return;
    if (m_filterBar->isHidden())
        m_filterBar->Open();
    else
        m_filterBar->Close();
    UpdateCommandUI();
}

void CMainFrame::OnViewFollowNewRows()
{
    // Flips the list's setting, not the action's; the update that follows brings the tick into
    // line.
    if (m_cmdList != nullptr)
        m_cmdList->SetFollowNewRows(!m_cmdList->FollowNewRows());
    UpdateCommandUI();
}

void CMainFrame::OnViewHighlightFailures()
{
    if (m_cmdList != nullptr)
        m_cmdList->SetHighlightFailures(!m_cmdList->HighlightFailures());
    UpdateCommandUI();
}

void CMainFrame::PrintRows(bool preview)
{
#ifdef HAVE_VARNOLT_PRINT_QT
    // Without a filter the whole trace is printed; with one, the rows it
    // shows. Print also offers the selected rows (of those shown).
    const CDocPrintSource whole(m_doc);
    std::unique_ptr<CDocItemsPrintSource> shown;
    // Flushed before the filter state and the shown rows are read, so that both describe the same,
    // flushed list.
    m_cmdList->FlushRows();
    if (m_cmdList->IsFiltered())
        shown = std::make_unique<CDocItemsPrintSource>(m_doc, m_cmdList->Model()->ShownRows());
    // The cast gives both branches a common base type; without it the two unrelated source classes
    // would not compile in one conditional. The reference copies nothing, so whole and shown must
    // outlive the print calls.
    const IPrintSource& source = shown ? static_cast<const IPrintSource&>(*shown) : whole;
    if (preview) {
        TracePrinter::Preview(this, source, m_printer.get());
        return;
    }
    CRowRefs selected;
    // Walks the selection by position until a reference with no bits set marks its end.
    for (int n = 0;; ++n) {
        const CItemRef row = m_cmdList->SelectedRef(n);
        if (row.Bits() == 0)
            break;
        selected.push_back(row);
    }
    // Stays null when nothing is selected, and the dialog is then passed a null selection.
    std::unique_ptr<CDocItemsPrintSource> selection;
    if (!selected.empty())
        selection = std::make_unique<CDocItemsPrintSource>(m_doc, std::move(selected));
    TracePrinter::PrintWithDialog(this, source, m_printer.get(), selection.get());
#else
    (void)preview;
#endif
}
