// The Sessions pane and the Statistics window in the real main window:
// choosing a node selects its rows, Filter to This filters to them, rows
// that come in are added, a new trace starts over, the charts follow the
// filter and are saved. With VARNOLT_SHOTS=DIR screenshots are kept there.
#include <QtTest>

#include <QApplication>
#include <QDockWidget>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>

#include "AnalysisFixture.h"
#include "analysis/gui/AnalysisJob.h"
#include "decode/Decode.h"
#include "analysis/gui/SessionsPane.h"
#include "analysis/gui/StatsWindow.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/gui/FileDialogs.h"
#include "shell/CommandIds.h"
#include "shell/FilterBar.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "views/CmdListView.h"

using namespace analysis_test;

namespace {

// Gives no path to a request for one and drops error messages, so no modal dialog can hold up an
// unattended run. The frame gets a raw pointer to this object, which therefore has to outlive it.
class NoDialogs : public IFileDialogs {
public:
    std::optional<QString> AskOpenPath(QWidget*) override { return std::nullopt; }
    std::optional<QString> AskSavePath(QWidget*) override { return std::nullopt; }
    void ShowFileError(QWidget*, const QString&) override {}
};

// Does nothing when the variable is unset or empty. The result of save is ignored, so a screenshot
// that cannot be written does not fail a test.
void Shot(QWidget* w, const QString& name)
{
    const QString dir = qEnvironmentVariable("VARNOLT_SHOTS");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    w->grab().save(dir + "/" + name);
}

}  // namespace

// Qt Test calls init before and cleanup after each test slot, so the frame, document and
// dispatcher are new for each one. The slots run on one object, though, so m_dir and the settings
// file in it are shared between them.
class AnalysisWindowTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void nodeSelectsItsRowsAndFilters();
    void recordingAddsRowsAndNewStartsOver();
    void statisticsFollowTheFilterAndSave();
    void longTraceRunsOffTheWindowThread();

private:
    void Fill();
    // The node of the pane whose text begins so.
    uint32_t FindNode(const std::string& prefix) const;
    void WaitForResult();
    CCmdListView* List() const { return m_frame->CmdList(); }
    CAnalysisJob* Job() const { return m_frame->AnalysisJob(); }

    QTemporaryDir m_dir;
    NoDialogs m_dialogs;
    // The document holds on to the dispatcher and the frame to the document. Members are destroyed
    // in reverse order of declaration, so keep these three in this order.
    std::unique_ptr<CQtDispatcher> m_dispatcher;
    std::unique_ptr<CVarnoltDoc> m_doc;
    std::unique_ptr<CMainFrame> m_frame;
};

void AnalysisWindowTest::init()
{
    m_dispatcher = std::make_unique<CQtDispatcher>();
    m_doc = std::make_unique<CVarnoltDoc>(nullptr, m_dispatcher.get());
    CMainFrame::Options o;
    o.watchDevices = false;
    o.dialogs = &m_dialogs;
    o.settingsFile = m_dir.filePath(QStringLiteral("settings.ini"));
    m_frame = std::make_unique<CMainFrame>(*m_doc, o);
    m_frame->resize(1500, 900);
    m_frame->show();
    // The result of the wait is discarded on purpose: a platform that does not activate windows
    // should not fail the tests here.
    QApplication::setActiveWindow(m_frame.get());
    (void)QTest::qWaitForWindowActive(m_frame.get());
}

void AnalysisWindowTest::cleanup()
{
    // The reverse of init: the frame goes before the document it refers to, and the document
    // before its dispatcher.
    m_frame.reset();
    m_doc.reset();
    m_dispatcher.reset();
}

void AnalysisWindowTest::Fill()
{
    Trace t;
    EmvFlow(t);
    // Items made from here on belong to reader 2. The first flow gives 12 rows and the second 7,
    // with ids 1 to 19 in row order, so row n holds item n + 1. The numbers in the tests rest on
    // this.
    t.reader = 2;
    PivFlow(t);
    for (auto& it : t.owned)
        m_doc->AppendItem(std::move(it));
    // Runs the events already posted, so that the window has had its turn before a test looks at
    // it.
    QCoreApplication::processEvents();
}

void AnalysisWindowTest::WaitForResult()
{
    // Both conditions are needed: a result that is present while the job still runs may be about
    // to be replaced.
    QTRY_VERIFY_WITH_TIMEOUT(Job()->Result() != nullptr && !Job()->Running(), 20000);
    QCoreApplication::processEvents();
}

// Searches the analysis that the pane shows at this moment. The index returned belongs to that
// analysis, so look a node up again after the rows or the filter have changed. With no analysis or
// no match the answer is kNoNode, and of several matches the first wins.
uint32_t AnalysisWindowTest::FindNode(const std::string& prefix) const
{
    const CTraceAnalysis* a = m_frame->SessionsPane()->Model()->Analysis();
    if (a == nullptr)
        return kNoNode;
    // Index 0 is left out of the search. The rfind with position 0 can match only at the start,
    // which makes it a test for a prefix.
    for (uint32_t n = 1; n < a->Sessions.Nodes.size(); ++n)
        if (SessionNodeText(a->Sessions.Nodes[n]).rfind(prefix, 0) == 0)
            return n;
    return kNoNode;
}

void AnalysisWindowTest::nodeSelectsItsRowsAndFilters()
{
    Fill();
    QVERIFY(!m_frame->SessionsDock()->isVisible());
    m_frame->RunCommand(ID_VIEW_SESSIONS);
    QVERIFY(m_frame->SessionsDock()->isVisible());
    WaitForResult();
    CSessionsPane* pane = m_frame->SessionsPane();
    QCOMPARE(pane->Model()->rowCount(), 2);  // the two readers
    QCOMPARE(pane->StatusLabel()->text(), QStringLiteral("19 rows, 2 card sessions"));
    // With no node chosen yet there is nothing to filter to.
    QVERIFY(!pane->FilterButton()->isEnabled());

    // The Visa application: rows 4 to 10.
    const uint32_t visa = FindNode("application Visa");
    QVERIFY(visa != kNoNode);
    pane->SetCurrentNode(visa);
    // Rows 4 to 10 are seven rows, and the first of them is item 5 because ids start at 1 and rows
    // at 0.
    QCOMPARE(List()->SelectedCount(), 7);
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 5u);
    QCOMPARE(List()->currentIndex().row(), 4);
    // A PIN verification: its one row.
    const uint32_t pin = FindNode("PIN verification, reference 80 (PIV Card Application PIN): failed");
    QVERIFY(pin != kNoNode);
    pane->SetCurrentNode(pin);
    QCOMPARE(List()->SelectedCount(), 1);
    QCOMPARE(List()->GetSelectedItem(0)->ItemId, 16u);
    Shot(m_frame.get(), QStringLiteral("sessions-pane.png"));

    // Filter to This: the PIV application's rows.
    pane->SetCurrentNode(FindNode("application PIV"));
    QVERIFY(pane->FilterButton()->isEnabled());
    QTest::mouseClick(pane->FilterButton(), Qt::LeftButton);
    // The bounds are exclusive: above 13 and below 20 leaves items 14 to 19, the six rows checked
    // next. Reader 2 has seven rows, so its item 13 falls outside the application.
    QCOMPARE(m_frame->FilterBar()->Expression(),
             QStringLiteral("reader == 2 and item > 13 and item < 20 and channel == 0"));
    QCOMPARE(List()->RowCount(), 6);
    // The pane now shows the rows shown.
    WaitForResult();
    QCOMPARE(pane->StatusLabel()->text(), QStringLiteral("6 rows, 1 card session"));
    Shot(m_frame.get(), QStringLiteral("sessions-filtered.png"));
    // Within a filter already on, the node's filter is added to it.
    pane->SetCurrentNode(FindNode("PIN verification, reference 80 (PIV Card Application PIN): passed"));
    QTest::mouseClick(pane->FilterButton(), Qt::LeftButton);
    // Both parts are put in brackets, so an "or" inside either could not change the meaning of the
    // whole.
    QCOMPARE(
        m_frame->FilterBar()->Expression(),
        QStringLiteral("(reader == 2 and item > 13 and item < 20 and channel == 0) and (reader == 2 and item == 17)"));
    QCOMPARE(List()->RowCount(), 1);
}

void AnalysisWindowTest::recordingAddsRowsAndNewStartsOver()
{
    Fill();
    m_frame->RunCommand(ID_VIEW_SESSIONS);
    WaitForResult();
    const int filled = m_frame->CmdList()->RowCount();
    // Rows arriving at the end (as from a recording) are added on top: the
    // first ones after the analysis was handed over whole, then more.
    Trace t;
    // Ids go on after the 19 of Fill.
    t.nextId = 20;
    t.reader = 3;
    RemovalFlow(t);
    for (auto& it : t.owned)
        m_doc->AppendItem(std::move(it));
    // Polls, since the rows reach the pane through the event loop. The flow adds 7 rows and 2
    // sessions to the 19 and 2 already there.
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->SessionsPane()->StatusLabel()->text(),
                              QStringLiteral("26 rows, 4 card sessions"), 10000);
    QCOMPARE(m_frame->SessionsPane()->Model()->rowCount(), 3);
    Trace more;
    more.nextId = 40;
    more.reader = 3;
    RemovalFlow(more);
    for (auto& it : more.owned)
        m_doc->AppendItem(std::move(it));
    // The same as an analysis of every row from scratch.
    m_frame->CmdList()->FlushRows();
    // FlushRows has to come first, so that AllRows includes the batch just appended.
    const CDecodeRowRefs rows(m_frame->CmdList()->AllRows());
    const CTraceAnalysis whole = AnalyseList(rows);
    // The second batch is as long as the first, 26 - 19 = 7 rows, so the total is 26 + 7 = 33,
    // which is 2 * 26 - 19.
    QCOMPARE(whole.Stats.Rows, uint64_t(2 * 26 - filled));
    QTRY_COMPARE_WITH_TIMEOUT(
        m_frame->SessionsPane()->StatusLabel()->text(),
        QStringLiteral("%1 rows, %2 card sessions").arg(whole.Stats.Rows).arg(whole.Stats.Sessions), 10000);

    // File New: the rows go, and so does the analysis.
    FileCommands::New(*m_doc);
    QCoreApplication::processEvents();
    QTRY_COMPARE(m_frame->SessionsPane()->StatusLabel()->text(), QStringLiteral("0 rows, 0 card sessions"));
    QCOMPARE(m_frame->SessionsPane()->Model()->rowCount(), 0);
}

void AnalysisWindowTest::statisticsFollowTheFilterAndSave()
{
    Fill();
    m_frame->RunCommand(ID_VIEW_STATISTICS);
    CStatsWindow* stats = m_frame->StatsWindow();
    QVERIFY(stats != nullptr && stats->isVisible());
    WaitForResult();
    QCOMPARE(stats->Tabs()->count(), 4);
    QCOMPARE(stats->Tabs()->tabText(0), QStringLiteral("Requests over time"));
    QCOMPARE(stats->StatusLabel()->text(), QStringLiteral("19 rows, 15 transmits"));
    // A kind can have several views, and each must have drawn at least one series.
    for (int k = 0; k < kStatsChartKinds; ++k)
        for (QChartView* v : stats->Views(static_cast<StatsChartKind>(k)))
            QVERIFY2(!v->chart()->series().isEmpty(), qPrintable(v->chart()->title()));
    stats->Tabs()->setCurrentIndex(1);
    QCoreApplication::processEvents();
    Shot(stats, QStringLiteral("statistics-durations.png"));

    // The charts follow the filter.
    m_frame->FilterBar()->Apply(QStringLiteral("reader == 2"));
    // The old text stays until the new result is in, hence the polling. Reader 2 accounts for 7 of
    // the 19 rows.
    QTRY_COMPARE_WITH_TIMEOUT(stats->StatusLabel()->text(), QStringLiteral("7 rows, 6 transmits"), 10000);
    stats->Tabs()->setCurrentIndex(3);
    QCoreApplication::processEvents();
    Shot(stats, QStringLiteral("statistics-sw-filtered.png"));

    // The two calls differ only in the extension of the path, which is what selects the format.
    for (const char* name : {"sw.png", "sw.svg"}) {
        const QString path = m_dir.filePath(QString::fromLatin1(name));
        QString error;
        QVERIFY2(stats->SaveChart(StatsChartKind::Sw, path, &error), qPrintable(error));
        QVERIFY(QFileInfo(path).size() > 1000);
    }
    const QImage png(m_dir.filePath(QStringLiteral("sw.png")));
    // The saved picture has the fixed chart size, whatever the size of the window.
    QCOMPARE(png.size(), QSize(kChartWidth, kChartHeight));
    QString error;
    // The folder "none" does not exist. Saving must fail with a message and not create it.
    QVERIFY(!stats->SaveChart(StatsChartKind::Sw, m_dir.filePath(QStringLiteral("none/sw.png")), &error));
    QVERIFY(!error.isEmpty());
}

void AnalysisWindowTest::longTraceRunsOffTheWindowThread()
{
    // 300k rows: the pane opens at once and says it is working; the result
    // comes while the window goes on.
    for (uint32_t i = 0; i < 300000; ++i) {
        auto it = std::make_unique<CTraceItem>();
        it->ItemId = i + 1;
        it->CmdId = kIoctlSmartcardTransmit;
        // Readers alternate from row to row, yet the rows must still be gathered into one session
        // per reader.
        it->ReaderId = 1 + i % 2;
        const std::vector<uint8_t> in = Bytes("02 00 00 00 08 00 00 00 00 B0 00 00 00");
        const std::vector<uint8_t> out = Bytes(i % 100 == 0 ? "02 00 00 00 08 00 00 00 6A 82"
                                                            : "02 00 00 00 08 00 00 00 90 00");
        it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        it->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
        m_doc->AppendItem(std::move(it));
    }
    QCoreApplication::processEvents();
    m_frame->RunCommand(ID_VIEW_SESSIONS);
    // Either state is right here: on a fast machine the result may be in before this line is
    // reached.
    QVERIFY(Job()->Running() || Job()->Result() != nullptr);
    WaitForResult();
    QCOMPARE(m_frame->SessionsPane()->StatusLabel()->text(), QStringLiteral("300000 rows, 2 card sessions"));
}

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// here, after the class.
QTEST_MAIN(AnalysisWindowTest)
#include "test_analysis_window.moc"
