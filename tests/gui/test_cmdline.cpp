// The program's command line, run for real: an absolute POSIX path is a file
// to open, the toolkit's own options are not taken for one, and the install
// switches fail loudly (exit status and a reason) when they cannot install.
// The install runs are made as an unprivileged user, so that they are
// refused before anything of the machine's configuration is touched.
#include <QtTest>

#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <unistd.h>

#include "engine/VarnoltDoc.h"
#include "files/TraceFile.h"
#include "shell/VarnoltApp.h"

namespace {

const QString kVarnolt = QStringLiteral(VARNOLT_PATH);

}  // namespace

class CmdLineTest : public QObject {
    Q_OBJECT
private slots:
    void opensNamedFile_data();
    void opensNamedFile();
    void installSwitchesFailLoudly_data();
    void installSwitchesFailLoudly();
};

void CmdLineTest::opensNamedFile_data()
{
    QTest::addColumn<QStringList>("before");  // arguments before the file
    QTest::newRow("absolute path alone") << QStringList{};
    QTest::newRow("toolkit options first") << QStringList{"-style", "Fusion"};
    QTest::newRow("shell switch first") << QStringList{"/dde"};
}

void CmdLineTest::opensNamedFile()
{
    QFETCH(QStringList, before);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString trace = dir.filePath(QStringLiteral("t.qtr"));  // an absolute path, starting with "/"
    {
        CVarnoltDoc doc;
        QVERIFY(WriteTraceFile(doc, trace.toStdString()).Ok());
    }
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));  // the option on the command line says it
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    p.setProcessEnvironment(env);
    p.start(kVarnolt, QStringList{"-platform", "offscreen"} + before + QStringList{trace});
    QVERIFY(p.waitForStarted());
    // A file opened from the command line goes on the recent-file list.
    const QString ini = dir.filePath(QStringLiteral("config/Local AppWizard-Generated Applications/Varnolt.ini"));
    QString recent;
    for (int i = 0; i < 200 && recent.isEmpty() && p.state() == QProcess::Running; ++i) {
        QTest::qWait(50);
        recent = QSettings(ini, QSettings::IniFormat).value(QStringLiteral("Recent File List/File1")).toString();
    }
    const bool ran = p.state() == QProcess::Running;
    p.kill();
    p.waitForFinished(5000);
    QVERIFY2(ran, p.readAllStandardError().constData());
    QCOMPARE(recent, trace);
}

void CmdLineTest::installSwitchesFailLoudly_data()
{
    QTest::addColumn<QString>("sw");
    QTest::addColumn<QString>("what");
    QTest::newRow("/Register") << QStringLiteral("/Register") << QStringLiteral("installed");
    QTest::newRow("-regserver") << QStringLiteral("-regserver") << QStringLiteral("installed");
    QTest::newRow("/Unregister") << QStringLiteral("/Unregister") << QStringLiteral("removed");
    QTest::newRow("-UNREGSERVER") << QStringLiteral("-UNREGSERVER") << QStringLiteral("removed");
}

void CmdLineTest::installSwitchesFailLoudly()
{
    QFETCH(QString, sw);
    QFETCH(QString, what);
    QProcess p;
    if (::geteuid() == 0) {
        // Never as root: as nobody, the installer refuses before it looks at
        // the machine's reader configuration.
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("setpriv is not installed: no way to run the switch without root");
        p.start(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--", kVarnolt, sw});
    } else {
        p.start(kVarnolt, {sw});
    }
    QVERIFY(p.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() != 0, qPrintable(err));
    // The reason, and that nothing was done.
    QVERIFY2(err.contains(QStringLiteral("could not be %1").arg(what)) ||
                 err.contains(QStringLiteral("nothing was %1").arg(what)),
             qPrintable(err));
#ifdef HAVE_VARNOLT_PCSC_INSTALL
    QVERIFY2(err.contains(QStringLiteral("needs root")), qPrintable(err));
#endif
    // No window was shown and nothing was written to standard output.
    QCOMPARE(p.readAllStandardOutput(), QByteArray());
}

QTEST_MAIN(CmdLineTest)
#include "test_cmdline.moc"
