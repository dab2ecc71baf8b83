// A quenwickd of the test's own and the qtr tool beside it, for the window
// tests that need a live capture host.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>
#include <sys/prctl.h>

// Starts quenwickd on dir with the given number of virtual readers and
// waits for its "ready" line. False when it did not come up.
inline bool StartHost(QProcess& host, const QString& dir, int readers)
{
    host.setProgram(QStringLiteral(QUENWICKD_PATH));
    host.setArguments({"--dir", dir, "--readers", QString::number(readers)});
    host.setProcessChannelMode(QProcess::SeparateChannels);
    // The host ends with the test, even when the test itself dies.
    host.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    host.start();
    if (!host.waitForStarted(10000))
        return false;
    QByteArray said;
    QElapsedTimer t;
    t.start();
    while (!(said += host.readAllStandardOutput()).contains("ready\n")) {
        if (t.elapsed() > 20000 || host.state() == QProcess::NotRunning)
            return false;
        host.waitForReadyRead(50);
    }
    return true;
}

// Ends a running host with SIGTERM (killed if it does not end in 20 s).
// Returns whether it was running; exitCode() then says how it ended.
inline bool StopHost(QProcess& host)
{
    if (host.state() == QProcess::NotRunning)
        return false;
    ::kill(static_cast<pid_t>(host.processId()), SIGTERM);
    if (!host.waitForFinished(20000)) {
        host.kill();
        host.waitForFinished(5000);
    }
    return true;
}

#ifdef QTR_PATH
// Runs qtr with args while the window's event loop goes on; its exit code
// (-1 when it crashed), its output in *out.
inline int RunQtr(const QStringList& args, QString* out = nullptr)
{
    QProcess p;
    p.start(QStringLiteral(QTR_PATH), args);
    // The window keeps running while the tool talks to the host.
    QElapsedTimer t;
    t.start();
    while (!p.waitForFinished(10) && t.elapsed() < 30000)
        QCoreApplication::processEvents();
    if (out != nullptr)
        *out = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}
#endif
