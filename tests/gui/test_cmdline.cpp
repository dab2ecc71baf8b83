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

// Qt Test pairs each slot with the slot of the same name ending in _data and runs it once per row.
// Each run starts the built program as a separate process and judges it by exit status, output
// streams and the files it leaves. A failed QVERIFY or QCOMPARE returns from the slot at once,
// which is why the tests kill a running program before checking results.
class CmdLineTest : public QObject {
    Q_OBJECT
private slots:
    void opensNamedFile_data();
    void opensNamedFile();
    void installSwitchesFailLoudly_data();
    void installSwitchesFailLoudly();
    void helpAndVersionNeedNoWindow_data();
    void helpAndVersionNeedNoWindow();
    void unknownOptionIsAUsageError_data();
    void unknownOptionIsAUsageError();
    void unusableStartFileIsNamedAndTheWindowStays_data();
    void unusableStartFileIsNamedAndTheWindowStays();
};

void CmdLineTest::helpAndVersionNeedNoWindow_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("starts");
    QTest::newRow("--help") << QStringList{"--help"} << QStringLiteral("usage: varnolt [FILE]\n");
    // The help text must win wherever the option stands, so the file named before it is not
    // opened.
    QTest::newRow("-h after a file") << QStringList{"/tmp/t.qtr", "-h"} << QStringLiteral("usage: varnolt [FILE]\n");
    // Help also wins over an install switch; the zero exit status checked later would not fit a
    // refused install.
    QTest::newRow("--help before /Register")
        << QStringList{"--help", "/Register"} << QStringLiteral("usage: varnolt [FILE]\n");
    // The newline is part of the expected start, so the whole first line must match, not just the
    // version number.
    QTest::newRow("--version") << QStringList{"--version"} << QStringLiteral("varnolt 1.07 (Varnolt 1.07)\n");
}

void CmdLineTest::helpAndVersionNeedNoWindow()
{
    QFETCH(QStringList, args);
    QFETCH(QString, starts);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No display at all: the text comes before any window would.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    p.setProcessEnvironment(env);
    p.start(kVarnolt, args);
    // This is false both when the program did not start and when it is still running after 10
    // seconds, for instance because it opened a window.
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    QVERIFY2(out.startsWith(starts), qPrintable(out));
    QCOMPARE(p.readAllStandardError(), QByteArray());
    // The text after the final newline is an empty piece of length 0, which passes the width
    // limit.
    for (const QString& line : out.split(QLatin1Char('\n')))
        QVERIFY2(line.size() <= 79, qPrintable(line));
}

void CmdLineTest::unknownOptionIsAUsageError_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("option");
    QTest::newRow("alone") << QStringList{"--bogus"} << QStringLiteral("--bogus");
    QTest::newRow("after a file") << QStringList{"/tmp/t.qtr", "--bogus"} << QStringLiteral("--bogus");
    // The message must quote the argument whole, "=x" included, and the bad option must stop the
    // run before the install switch acts.
    QTest::newRow("with /Register") << QStringList{"/Register", "--open=x"} << QStringLiteral("--open=x");
}

void CmdLineTest::unknownOptionIsAUsageError()
{
    QFETCH(QStringList, args);
    QFETCH(QString, option);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No display: the error comes before any window, document or install.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    p.setProcessEnvironment(env);
    p.start(kVarnolt, args);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 2);
    QCOMPARE(p.readAllStandardOutput(), QByteArray());
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    // The whole of standard error is compared, so an extra toolkit warning would fail the row as
    // surely as a wrong message.
    QCOMPARE(err, QStringLiteral("varnolt: unknown option '%1'\n"
                                 "usage: varnolt [FILE]\n"
                                 "       varnolt /Register | /Unregister\n"
                                 "(varnolt --help says more)\n")
                      .arg(option));
}

void CmdLineTest::unusableStartFileIsNamedAndTheWindowStays_data()
{
    QTest::addColumn<QByteArray>("content");  // "-" for no file
    QTest::addColumn<QString>("says");
    QTest::newRow("missing") << QByteArray("-") << QStringLiteral(": cannot open: not found");
    // Empty content differs from "-", so a file of zero bytes is created.
    QTest::newRow("empty") << QByteArray() << QStringLiteral(": not a trace file (it is empty)");
    // The explicit length 8 keeps the zero bytes; without it the array would end at the first one.
    // The byte 0x97 is 9 * 16 + 7 = 151, the number in the message.
    QTest::newRow("unknown version") << QByteArray("\x97\0\0\0\0\0\0\0", 8)
                                     << QStringLiteral(": unsupported trace file version 151");
}

void CmdLineTest::unusableStartFileIsNamedAndTheWindowStays()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, says);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString trace = dir.filePath(QStringLiteral("t.qtr"));
    if (content != "-") {
        // f goes out of scope with this block, which flushes and closes the file before anything
        // reads it.
        QFile f(trace);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // The message is checked first in this process, then below as the program prints it, with
    // "varnolt: " in front and a newline behind.
    QCOMPARE(CVarnoltApp::StartFileProblem(trace), trace + says);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Settings go into the temporary directory, so the run neither reads nor changes those of the
    // user running the test.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    p.setProcessEnvironment(env);
    p.start(kVarnolt, QStringList{"-platform", "offscreen", trace});
    QVERIFY(p.waitForStarted());
    QString err;
    const QString line = QStringLiteral("varnolt: ") + trace + says + QLatin1Char('\n');
    // Waits at most 200 * 50 ms = 10 seconds. Output may arrive in pieces and each read consumes
    // it, so the pieces are gathered in err until the full line is there.
    for (int i = 0; i < 200 && !err.contains(line) && p.state() == QProcess::Running; ++i) {
        QTest::qWait(50);
        err += QString::fromLocal8Bit(p.readAllStandardError());
    }
    // The window runs on (its message box waits for the user).
    QTest::qWait(300);
    // Sampled before kill(), after which the state would say nothing about the program itself.
    const bool running = p.state() == QProcess::Running;
    p.kill();
    p.waitForFinished(5000);
    QVERIFY2(running, qPrintable(err));
    QVERIFY2(err.contains(line), qPrintable(err));
}

void CmdLineTest::opensNamedFile_data()
{
    QTest::addColumn<QStringList>("before");  // arguments before the file
    QTest::newRow("absolute path alone") << QStringList{};
    // "Fusion" is the value of -style and must not be taken for the file to open.
    QTest::newRow("toolkit options first") << QStringList{"-style", "Fusion"};
    // "/dde" starts with a slash just as an absolute path does, yet the file after it must be the
    // one opened.
    QTest::newRow("shell switch first") << QStringList{"/dde"};
}

void CmdLineTest::opensNamedFile()
{
    QFETCH(QStringList, before);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString trace = dir.filePath(QStringLiteral("t.qtr"));  // an absolute path, starting with "/"
    {
        // A default document written by the program's own writer gives a trace file that can be
        // opened.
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
    // The second row, for example, gives: -platform offscreen -style Fusion, then the path of
    // t.qtr.
    p.start(kVarnolt, QStringList{"-platform", "offscreen"} + before + QStringList{trace});
    QVERIFY(p.waitForStarted());
    // A file opened from the command line goes on the recent-file list.
    const QString ini = dir.filePath(QStringLiteral("config/Local AppWizard-Generated Applications/Varnolt.ini"));
    QString recent;
    for (int i = 0; i < 200 && recent.isEmpty() && p.state() == QProcess::Running; ++i) {
        QTest::qWait(50);
        // A missing file or key yields an empty string, which keeps the loop polling. A new
        // QSettings each time picks up what the other process has written since.
        recent = QSettings(ini, QSettings::IniFormat).value(QStringLiteral("Recent File List/File1")).toString();
    }
    const bool ran = p.state() == QProcess::Running;
    p.kill();
    p.waitForFinished(5000);
    // Checked before the path, so that an early exit is reported with the program's own error
    // output.
    QVERIFY2(ran, p.readAllStandardError().constData());
    QCOMPARE(recent, trace);
}

void CmdLineTest::installSwitchesFailLoudly_data()
{
    QTest::addColumn<QString>("sw");
    // Completes the message: "installed" matches "could not be installed" or "nothing was
    // installed".
    QTest::addColumn<QString>("what");
    QTest::newRow("/Register") << QStringLiteral("/Register") << QStringLiteral("installed");
    QTest::newRow("-regserver") << QStringLiteral("-regserver") << QStringLiteral("installed");
    QTest::newRow("/Unregister") << QStringLiteral("/Unregister") << QStringLiteral("removed");
    // Upper case here and lower case in -regserver: the case of a switch must not matter.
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
        // setpriv replaces itself with the program, so exit status and output are the program's
        // own. The "--" ends setpriv's options; otherwise it would try to read a switch such as
        // -regserver itself.
        p.start(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--", kVarnolt, sw});
    } else {
        p.start(kVarnolt, {sw});
    }
    QVERIFY(p.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    // Comes before the exit code, which means nothing after a crash.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() != 0, qPrintable(err));
    // The reason, and that nothing was done.
    QVERIFY2(err.contains(QStringLiteral("could not be %1").arg(what)) ||
                 err.contains(QStringLiteral("nothing was %1").arg(what)),
             qPrintable(err));
#ifdef HAVE_VARNOLT_PCSC_INSTALL
    // Only a build with this installer can promise the specific reason; others need only one of
    // the two phrases above.
    QVERIFY2(err.contains(QStringLiteral("needs root")), qPrintable(err));
#endif
    // No window was shown and nothing was written to standard output.
    QCOMPARE(p.readAllStandardOutput(), QByteArray());
}

// Supplies main() with the application object whose event loop QTest::qWait runs. The moc output
// is included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(CmdLineTest)
#include "test_cmdline.moc"
