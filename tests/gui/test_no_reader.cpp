// The window against a quenwickd without readers: the driver comes with the
// first reader (its control device is made with the first filter device),
// so with none the window says the driver is not found, as `qtr version`
// does; an added reader brings it back.
#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include "HostProcess.h"
#include "engine/Platform.h"
#include "engine/VarnoltDoc.h"
#include "platform/posix/PosixPlatform.h"
#include "readers/SCDevice.h"
#include "readers/gui/DeviceView.h"
#include "shell/CommandIds.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "views/ErrorListView.h"

namespace {

QStringList LogTexts(CErrorListView* log)
{
    QStringList out;
    for (int r = 0; r < log->RowCount(); ++r)
        out << log->CellText(r, 1);
    return out;
}

}  // namespace

class NoReaderTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void driverNotFoundUntilAReaderComes();

private:
    QTemporaryDir m_base;
    QString m_dir;
    QProcess m_host;
};

void NoReaderTest::initTestCase()
{
    QVERIFY(m_base.isValid());
    m_dir = m_base.filePath(QStringLiteral("qw"));
    QVERIFY(StartHost(m_host, m_dir, 0));
    SetPlatform(MakePosixPlatform(m_dir.toStdString()));
}

void NoReaderTest::cleanupTestCase()
{
    SetPlatform(nullptr);
    if (StopHost(m_host))
        QCOMPARE(m_host.exitCode(), 0);  // nothing leaked in the host
}

void NoReaderTest::driverNotFoundUntilAReaderComes()
{
    // The tool and the window agree.
    QString said;
    QCOMPARE(RunQtr({"version", "--dir", m_dir}, &said), 4);
    QVERIFY2(said.startsWith(QStringLiteral("Varnolt driver not found !\n")), qPrintable(said));

    CQtDispatcher dispatcher;
    CVarnoltDoc doc(MakeSystemReaderList(), &dispatcher);
    CMainFrame::Options o;
    o.settingsFile = m_base.filePath(QStringLiteral("settings.ini"));
    CMainFrame frame(doc, o);
    QVERIFY(doc.OnNewDocument());
    frame.resize(1000, 640);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QCOMPARE(LogTexts(frame.MessageLog()), QStringList{QStringLiteral("Varnolt driver not found !")});
    QCOMPARE(frame.DeviceView()->topLevelItemCount(), 0);
    frame.UpdateCommandUI();
    QVERIFY(!frame.Action(ID_MONITOR_START)->isEnabled());
    QVERIFY(!frame.Action(ID_MONITOR_STOP)->isEnabled());

    QTest::qWait(100);
    const QString shot = QDir(qEnvironmentVariable("VARNOLT_TEST_OUTPUT", QDir::tempPath()))
                             .filePath(QStringLiteral("varnolt-driver-not-found.png"));
    QVERIFY(frame.grab().save(shot));
    qInfo("screenshot: %s", qPrintable(shot));

    // A reader arrives: the window lists it, finds the driver and can
    // record from it; a window started now finds the driver at once.
    QCOMPARE(RunQtr({"admin", "--dir", m_dir, "add"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(frame.DeviceView()->topLevelItemCount(), 1, 20000);
    {
        // The window looks for the driver again and says it is found.
        const QStringList log = LogTexts(frame.MessageLog());
        QCOMPARE(log.size(), 3);
        QVERIFY(log[1].startsWith(QStringLiteral("New device found: ")));
        QCOMPARE(log[2], QStringLiteral("Varnolt driver found ! (Version: 1.5.0.0)"));
    }
    frame.UpdateCommandUI();
    QVERIFY(frame.Action(ID_MONITOR_START)->isEnabled());
    QCOMPARE(RunQtr({"version", "--dir", m_dir}), 0);
    {
        CQtDispatcher d2;
        CVarnoltDoc doc2(MakeSystemReaderList(), &d2);
        CMainFrame frame2(doc2, o);
        QVERIFY(doc2.OnNewDocument());
        QVERIFY(LogTexts(frame2.MessageLog())
                    .value(0)
                    .startsWith(QStringLiteral("Varnolt driver found ! (Version: 1.5.0.0)")));
        QCOMPARE(frame2.DeviceView()->topLevelItemCount(), 1);
    }

    // The last reader goes, and the driver with it.
    QCOMPARE(RunQtr({"admin", "--dir", m_dir, "remove", "0"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(frame.DeviceView()->topLevelItemCount(), 0, 20000);
    QCOMPARE(RunQtr({"version", "--dir", m_dir}), 4);
    // Found once, it is not announced again for the next reader.
    QCOMPARE(RunQtr({"admin", "--dir", m_dir, "add"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(frame.DeviceView()->topLevelItemCount(), 1, 20000);
    QCOMPARE(LogTexts(frame.MessageLog()).filter(QStringLiteral("Varnolt driver found")).size(), 1);
    frame.close();
}

QTEST_MAIN(NoReaderTest)
#include "test_no_reader.moc"
