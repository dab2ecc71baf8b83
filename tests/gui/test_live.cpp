// The window against a running quenwickd: a recording shown live and stopped
// with nothing lost, reader arrival and removal (also of the monitored
// reader), and a screenshot of the window with the recorded trace.
#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QLabel>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>

#include "HostProcess.h"
#include "engine/Platform.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/TraceFile.h"
#include "platform/posix/PosixPlatform.h"
#include "readers/SCDevice.h"
#include "readers/gui/DeviceView.h"
#include "shell/CommandIds.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "shell/TabWnd.h"
#include "views/CmdListView.h"
#include "views/ErrorListView.h"

namespace {

// Copies column 1 of the message log, top row first, so a test can check messages by position
// (value(0), last(), indexOf()). The list is a snapshot: messages logged later only show up after
// another call.
QStringList LogTexts(CErrorListView* log)
{
    QStringList out;
    for (int r = 0; r < log->RowCount(); ++r)
        out << log->CellText(r, 1);
    return out;
}

// The requests of one application session on reader 0.
QStringList SessionRequests()
{
    // Arguments for the qtr tool in pairs, a verb and its operand. The order is that of a real
    // session: power up, query, choose the protocol, transmit, power down.
    return {"power",    "cold",
            "attr",     "vendor-name",
            "attr",     "atr",
            "protocol", "T1",
            "transmit", "00A4040007A0000009990101",
            "transmit", "00B0000010",
            "transmit", "0020008108313233343536FFFF",
            "transmit", "0084000008",
            "power",    "down"};
}
// One record is expected per pair in SessionRequests(): 1 power, 2 attr, 1 protocol, 4 transmit
// and 1 power make 9. A request added or removed there must be counted here too, or the waits for
// row counts fail.
constexpr int kSessionRecords = 9;

}  // namespace

// QtTest runs init() and cleanup() around each test slot, so each test has its own host, document
// and window. Only m_base and the settings file in it live across the tests.
class LiveTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void recordingShownLiveAndStopped();
    void stopWhileTrafficFlows();
    void readerArrivalAndRemoval();
    void removalOfTheMonitoredReader();
    void twoReadersGoneBeforeTheFirstNotice();
    void closeWhileRecordingAsksToSave();

private:
    // The caller owns p and has to keep it alive until the tool exits, because destroying a
    // running QProcess kills it.
    void StartSession(QProcess& p, int repeat = 1);
    void Start();

    QTemporaryDir m_base;
    // The host directory of the current test. The host, the platform layer and each qtr command
    // must be given this same path to meet.
    QString m_dir;
    QProcess m_host;
    // The document is handed a raw pointer to the dispatcher, and the frame is built on the
    // document. Declared in this order, they would also be destroyed from the frame back to the
    // dispatcher.
    std::unique_ptr<CQtDispatcher> m_dispatcher;
    std::unique_ptr<CVarnoltDoc> m_doc;
    std::unique_ptr<CMainFrame> m_frame;
};

void LiveTest::initTestCase()
{
    QVERIFY(m_base.isValid());
}

void LiveTest::cleanupTestCase()
{
    SetPlatform(nullptr);
}

void LiveTest::init()
{
    // The time in milliseconds gives each test a fresh directory under m_base, so a host doesn't
    // start on what an earlier one left.
    m_dir = m_base.filePath(QStringLiteral("run-%1").arg(QDateTime::currentMSecsSinceEpoch()));
    QVERIFY(StartHost(m_host, m_dir, 1));
    // Set before the reader list and the document are made, and pointing at the directory of the
    // host just started.
    SetPlatform(MakePosixPlatform(m_dir.toStdString()));

    m_dispatcher = std::make_unique<CQtDispatcher>();
    m_doc = std::make_unique<CVarnoltDoc>(MakeSystemReaderList(), m_dispatcher.get());
    CMainFrame::Options o;
    o.settingsFile = m_base.filePath(QStringLiteral("settings.ini"));
    m_frame = std::make_unique<CMainFrame>(*m_doc, o);
    // Called once the frame exists; the checks below expect the driver message in the frame's log
    // and the host's one reader in its device view.
    QVERIFY(m_doc->OnNewDocument());
    m_frame->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_frame.get()));
    // value(0) yields an empty string for an empty log, so a missing message fails the check
    // instead of indexing out of range.
    QVERIFY(LogTexts(m_frame->MessageLog()).value(0).startsWith(QStringLiteral("Varnolt driver found ! (Version: ")));
    QCOMPARE(m_frame->DeviceView()->topLevelItemCount(), 1);
    // Reader 0 is selected without any click. Start() relies on this, as StartSession() sends its
    // requests to reader 0.
    QCOMPARE(m_frame->DeviceView()->GetSelectedReader(), 0);
}

void LiveTest::cleanup()
{
    if (m_doc)
        m_doc->SetModifiedFlag(false);  // the recorded trace is not kept: no question
    if (m_frame)
        m_frame->close();  // stops a recording that still runs
    // Teardown runs against the order of construction: frame, document, dispatcher, then the
    // platform. The host goes last, so it is still there while a recording is being stopped.
    m_frame.reset();
    m_doc.reset();
    m_dispatcher.reset();
    SetPlatform(nullptr);
    if (StopHost(m_host))
        QCOMPARE(m_host.exitCode(), 0);  // nothing leaked in the host
}

void LiveTest::StartSession(QProcess& p, int repeat)
{
    // All repeats go into one qtr process: repeat = 3 appends 27 requests to a single command
    // line.
    QStringList args = {"send", "--dir", m_dir, "--reader", "0"};
    for (int i = 0; i < repeat; ++i)
        args << SessionRequests();
    // Returns once the process runs, not when it is done, so the test can watch the window while
    // requests are being sent.
    p.start(QStringLiteral(QTR_PATH), args);
    QVERIFY(p.waitForStarted(10000));
}

void LiveTest::Start()
{
    // Brings the enabled states up to date before they are read.
    m_frame->UpdateCommandUI();
    QVERIFY(m_frame->Action(ID_MONITOR_START)->isEnabled());
    m_frame->RunCommand(ID_MONITOR_START);
    QVERIFY(m_frame->Action(ID_MONITOR_STOP)->isEnabled());
    QVERIFY(!m_frame->Action(ID_MONITOR_START)->isEnabled());
    QVERIFY(!m_frame->Action(ID_FILE_OPEN)->isEnabled());
    QVERIFY(LogTexts(m_frame->MessageLog()).contains(QStringLiteral("Waiting for data...")));
}

void LiveTest::recordingShownLiveAndStopped()
{
    Start();
    QProcess app;
    StartSession(app, 3);
    // Rows appear while the application is still talking to the reader.
    QTRY_VERIFY_WITH_TIMEOUT(m_frame->CmdList()->RowCount() >= 1, 20000);
    // The tool's exit doesn't mean that all records have reached the list, hence the separate wait
    // for the rows below.
    QTRY_COMPARE_WITH_TIMEOUT(app.state(), QProcess::NotRunning, 30000);
    QCOMPARE(app.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->CmdList()->RowCount(), 3 * kSessionRecords, 20000);
    // Follow New Rows (on by default): the newest row came into view; the
    // status bar shows the recording's rate.
    CCmdListView* list = m_frame->CmdList();
    // A partly visible last row is enough, since only an overlap with the viewport is tested.
    QTRY_VERIFY(list->viewport()->rect().intersects(list->visualRect(list->model()->index(list->RowCount() - 1, 0))));
    // Shows that the check above means something: if all 27 rows fitted without scrolling, the
    // last one would be in view anyway.
    QVERIFY(list->verticalScrollBar()->maximum() > 0);
    m_frame->UpdateCommandUI();
    QVERIFY(m_frame->RatePane()->isVisible());
    m_frame->RunCommand(ID_MONITOR_STOP);

    const int rows = m_frame->CmdList()->RowCount();
    QCOMPARE(rows, 3 * kSessionRecords);
    QCOMPARE(m_doc->GetItemCount(), size_t(rows));
    // Ids start at 0 and match the row, so row 26 must hold item 26. A lost, doubled or swapped
    // record breaks the match.
    for (int r = 0; r < rows; ++r)
        QCOMPARE(m_frame->CmdList()->RowItem(r)->ItemId, static_cast<uint32_t>(r));
    QCOMPARE(m_frame->CmdList()->CellText(0, 3), QStringLiteral("Smartcard power."));
    const QStringList log = LogTexts(m_frame->MessageLog());
    QVERIFY(log.contains(QStringLiteral("Total items: %1").arg(rows)));
    QCOMPARE(log.last(), QStringLiteral("Stop monitor"));
    m_frame->UpdateCommandUI();
    QVERIFY(m_frame->Action(ID_FILE_SAVE)->isEnabled());
    QVERIFY(m_frame->Action(ID_MONITOR_START)->isEnabled());

    // The window with its recorded trace, for whoever looks at the build.
    m_frame->resize(1100, 720);
    // Rows 0 to 8 are the first session, so row 9 is the first record of the second.
    m_frame->CmdList()->selectRow(9);
    m_frame->TabWnd()->SelectTab(2);
    // Runs the event loop for a moment so the new size, selection and tab are painted before the
    // grab.
    QTest::qWait(100);
    const QString shot = QDir(qEnvironmentVariable("VARNOLT_TEST_OUTPUT", QDir::tempPath()))
                             .filePath(QStringLiteral("varnolt-window.png"));
    QVERIFY(m_frame->grab().save(shot));
    qInfo("screenshot: %s", qPrintable(shot));
    // The same with the message log showing and the reader's group open.
    m_frame->TabWnd()->SelectTab(0);
    m_frame->DeviceView()->expandAll();
    QTest::qWait(100);
    // replace() edits in place, so it works on a copy of the const path: varnolt-window.png
    // becomes varnolt-window-history.png.
    QVERIFY(m_frame->grab().save(QString(shot).replace(QStringLiteral(".png"), QStringLiteral("-history.png"))));
}

void LiveTest::stopWhileTrafficFlows()
{
    Start();
    QProcess app;
    // 40 sessions are 360 requests; stopping soon after 20 rows leaves the tool with plenty still
    // to send.
    StartSession(app, 40);
    QTRY_VERIFY_WITH_TIMEOUT(m_frame->CmdList()->RowCount() >= 20, 20000);
    // Stop in the middle: everything captured before the stop is in the
    // list, in order, and nothing arrives after the summary.
    m_frame->RunCommand(ID_MONITOR_STOP);
    // Read straight after the stop with no event loop run in between, so the stop command itself
    // must have delivered what was captured.
    const int rows = m_frame->CmdList()->RowCount();
    QCOMPARE(m_doc->GetItemCount(), size_t(rows));
    QVERIFY(LogTexts(m_frame->MessageLog()).contains(QStringLiteral("Total items: %1").arg(rows)));
    for (int r = 0; r < rows; ++r)
        QCOMPARE(m_frame->CmdList()->RowItem(r)->ItemId, static_cast<uint32_t>(r));
    QTRY_COMPARE_WITH_TIMEOUT(app.state(), QProcess::NotRunning, 60000);
    // The tool has finished its remaining requests by now; this pause handles events, so a record
    // arriving late would change the counts below.
    QTest::qWait(200);
    QCOMPARE(m_frame->CmdList()->RowCount(), rows);
    QCOMPARE(m_doc->GetItemCount(), size_t(rows));
}

void LiveTest::readerArrivalAndRemoval()
{
    QString out;
    QCOMPARE(RunQtr({"admin", "--dir", m_dir, "add"}, &out), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->DeviceView()->topLevelItemCount(), 2, 20000);
    QStringList log = LogTexts(m_frame->MessageLog());
    // The arrival must be the newest message: the driver was already announced in init() and is
    // not announced again.
    QVERIFY2(log.last().startsWith(QStringLiteral("New device found: ")), qPrintable(log.last()));
    QVERIFY2(log.last().endsWith(QStringLiteral(" Path: ROOT\\SMARTCARDREADER\\0001")), qPrintable(log.last()));

    QCOMPARE(RunQtr({"admin", "--dir", m_dir, "remove", "1"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->DeviceView()->topLevelItemCount(), 1, 20000);
    log = LogTexts(m_frame->MessageLog());
    QVERIFY2(log.last().startsWith(QStringLiteral("Device removed: ")), qPrintable(log.last()));
    QVERIFY(log.last().endsWith(QStringLiteral(" Path: ROOT\\SMARTCARDREADER\\0001")));
    m_frame->UpdateCommandUI();
    QVERIFY(m_frame->Action(ID_MONITOR_START)->isEnabled());
}

void LiveTest::removalOfTheMonitoredReader()
{
    Start();
    QProcess app;
    StartSession(app);
    QTRY_COMPARE_WITH_TIMEOUT(app.state(), QProcess::NotRunning, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->CmdList()->RowCount(), kSessionRecords, 20000);
    QCOMPARE(RunQtr({"admin", "--dir", m_dir, "remove", "0", "surprise"}), 0);
    // This is the last message expected, so once it is there the snapshot below holds the earlier
    // ones too.
    QTRY_VERIFY_WITH_TIMEOUT(LogTexts(m_frame->MessageLog()).contains(QStringLiteral("Call stop monitor!")), 20000);
    const QStringList log = LogTexts(m_frame->MessageLog());
    qsizetype removedAt = -1;
    for (qsizetype i = 0; i < log.size() && removedAt < 0; ++i)
        if (log[i].startsWith(QStringLiteral("Device removed: ")))
            removedAt = i;
    QVERIFY2(removedAt >= 0, qPrintable(log.join(QStringLiteral(" | "))));
    // indexOf() gives -1 when the text is missing, and removedAt is at least 0 here, so this fails
    // for a missing message as well as for a wrong order.
    QVERIFY(removedAt < log.indexOf(QStringLiteral("Stop monitor")));
    QCOMPARE(log.last(), QStringLiteral("Call stop monitor!"));
    // The reader stays, marked removed; Start waits for File New.
    QCOMPARE(m_frame->DeviceView()->topLevelItemCount(), 1);
    QVERIFY(m_frame->DeviceView()->topLevelItem(0)->text(0).endsWith(QStringLiteral(" - Removed")));
    m_frame->UpdateCommandUI();
    QVERIFY(!m_frame->Action(ID_MONITOR_START)->isEnabled());
    QVERIFY(!m_frame->Action(ID_MONITOR_STOP)->isEnabled());
    QVERIFY(m_frame->Action(ID_FILE_SAVE)->isEnabled());
    QCOMPARE(m_frame->CmdList()->RowCount(), kSessionRecords);
    m_doc->SetModifiedFlag(false);  // thrown away without a question
    m_frame->RunCommand(ID_FILE_NEW);
    QCOMPARE(m_frame->DeviceView()->topLevelItemCount(), 0);
}

void LiveTest::twoReadersGoneBeforeTheFirstNotice()
{
    for (int i = 0; i < 2; ++i)
        QCOMPARE(RunQtr({"admin", "--dir", m_dir, "add"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->DeviceView()->topLevelItemCount(), 3, 20000);
    // Marks the end of the log so far; mid(before) below then leaves just the messages of the two
    // removals.
    const int before = m_frame->MessageLog()->RowCount();
    // Both go away while the window is busy elsewhere (no event is handled
    // in between); the first notice finds both gone, the second nothing.
    for (const char* pos : {"1", "2"})
        QCOMPARE(QProcess::execute(QStringLiteral(QTR_PATH), {"admin", "--dir", m_dir, "remove", pos}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->DeviceView()->topLevelItemCount(), 1, 20000);
    QTest::qWait(300);  // the second notice
    const QStringList log = LogTexts(m_frame->MessageLog()).mid(before);
    // Two notices but exactly one message per reader: the second notice must not report a reader
    // again.
    QCOMPARE(log.size(), 2);
    QVERIFY(log[0].startsWith(QStringLiteral("Device removed: ")) && log[0].endsWith(QStringLiteral("0001")));
    QVERIFY(log[1].startsWith(QStringLiteral("Device removed: ")) && log[1].endsWith(QStringLiteral("0002")));
}

// Closing the window during a recording asks "Save the trace?": Cancel
// leaves the recording running; Save stops it, writes the whole trace to the
// file chosen in the real file dialog, and closes.
void LiveTest::closeWhileRecordingAsksToSave()
{
    Start();
    QProcess app;
    StartSession(app);
    QTRY_COMPARE_WITH_TIMEOUT(app.state(), QProcess::NotRunning, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->CmdList()->RowCount(), kSessionRecords, 20000);
    const QString path = m_base.filePath(QStringLiteral("closed-while-recording.qtr"));
    QMessageBox::StandardButton answer = QMessageBox::Cancel;
    int questions = 0;
    // close() blocks in the dialog's own event loop, so the answers have to come from a timer that
    // fires inside it.
    QTimer answerer;
    // Clears itself when the dialog is deleted, so a later dialog at the same address still counts
    // as new.
    QPointer<QWidget> last;
    connect(&answerer, &QTimer::timeout, this, [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (w == nullptr || w == last)
            return;
        // Set before the dialog is handled, so a tick that comes during the handling leaves it
        // alone.
        last = w;
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            ++questions;
            QCOMPARE(box->text(), QStringLiteral("Save the trace?"));
            QTest::mouseClick(box->button(answer), Qt::LeftButton);
        } else if (auto* files = qobject_cast<QFileDialog*>(w)) {
            // selectFile leaves the name field alone while it has the focus
            // (the dialog became the active window): type the name there.
            if (auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(path);
            else
                files->selectFile(path);
            // Called by name because accept() is protected in QFileDialog, and queued so that it
            // runs after this handler has returned.
            QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
        }
    });
    answerer.start(10);

    QVERIFY(!m_frame->close());
    QCOMPARE(questions, 1);
    m_frame->UpdateCommandUI();
    QVERIFY(m_frame->Action(ID_MONITOR_STOP)->isEnabled());  // still recording
    QCOMPARE(m_frame->CmdList()->RowCount(), kSessionRecords);

    // The handler captured answer by reference, so the next question gets Save without a new
    // connection.
    answer = QMessageBox::Save;
    QVERIFY(m_frame->close());
    QCOMPARE(questions, 2);
    CVarnoltDoc saved;
    QVERIFY(FileCommands::Open(saved, path.toStdString()).Ok());
    QCOMPARE(saved.GetItemCount(), size_t(kSessionRecords));
    // The message lines are saved with the items. Finding "Stop monitor" among them shows that the
    // recording was stopped before the file was written.
    bool stopped = false;
    for (size_t i = 0; i < saved.GetLineCount(); ++i)
        stopped = stopped || saved.GetLine(i)->Text == "Stop monitor";
    QVERIFY(stopped);
}

QTEST_MAIN(LiveTest)
#include "test_live.moc"
