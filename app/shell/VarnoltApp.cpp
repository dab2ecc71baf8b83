#include "shell/VarnoltApp.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "engine/Platform.h"
#include "engine/VarnoltDoc.h"
#include "readers/SCDevice.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"

#ifdef HAVE_VARNOLT_PLATFORM_POSIX
#include "platform/posix/PosixPlatform.h"
#endif
#ifdef HAVE_VARNOLT_PLATFORM_WIN32
#include "platform/win32/Win32Platform.h"
#endif
#ifdef HAVE_VARNOLT_PCSC_INSTALL
#include "PcscInstall.h"
#endif

CVarnoltApp::CommandLine CVarnoltApp::ParseCommandLine(const QStringList& args)
{
    CommandLine cl;
    bool install = false;
    bool uninstall = false;
    for (const QString& a : args) {
        if (a.size() > 1 && (a.startsWith(QLatin1Char('-')) || a.startsWith(QLatin1Char('/')))) {
            const QString sw = a.mid(1);
            if (sw.compare(QLatin1String("Register"), Qt::CaseInsensitive) == 0 ||
                sw.compare(QLatin1String("Regserver"), Qt::CaseInsensitive) == 0)
                install = true;
            else if (sw.compare(QLatin1String("Unregister"), Qt::CaseInsensitive) == 0 ||
                     sw.compare(QLatin1String("Unregserver"), Qt::CaseInsensitive) == 0)
                uninstall = true;
            // Other switches of the shell (print, DDE, automation) have no
            // meaning here and are ignored.
            continue;
        }
        if (cl.file.isEmpty())
            cl.file = a;
    }
    // The last of the two switches given wins as the framework's parser does;
    // either one turns the run into an install or removal only.
    if (install || uninstall) {
        bool lastInstall = install;
        for (const QString& a : args) {
            const QString sw = a.mid(1);
            if (sw.compare(QLatin1String("Register"), Qt::CaseInsensitive) == 0 ||
                sw.compare(QLatin1String("Regserver"), Qt::CaseInsensitive) == 0)
                lastInstall = true;
            else if (sw.compare(QLatin1String("Unregister"), Qt::CaseInsensitive) == 0 ||
                     sw.compare(QLatin1String("Unregserver"), Qt::CaseInsensitive) == 0)
                lastInstall = false;
        }
        cl.action = lastInstall ? Action::Install : Action::Uninstall;
        cl.file.clear();
    }
    return cl;
}

int CVarnoltApp::RunInstaller(bool install, const std::string& exePath)
{
    if (exePath.empty())
        return 1;
    const std::string command = BuildInfCommand(install, exePath);
    const int rc = GetPlatform().RunInfInstaller(command);
    if (rc == 10) {
        std::fprintf(stderr,
                     "varnolt: no driver installer is available on this system; nothing was %s.\n"
                     "varnolt: installer command: %s\n",
                     install ? "installed" : "removed", command.c_str());
        return 1;
    }
    return 0;
}

namespace {
std::string ExecutablePath(const char* argv0)
{
#ifdef HAVE_VARNOLT_PLATFORM_WIN32
    const std::string module = Win32ExecutablePath();
    if (!module.empty())
        return module;
#endif
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty())
        return self.string();
    const auto abs = std::filesystem::absolute(argv0 != nullptr ? argv0 : "", ec);
    return ec ? std::string() : abs.string();
}

void InstallSystemPlatform()
{
#ifdef HAVE_VARNOLT_PLATFORM_POSIX
    InstallPosixPlatform();
#endif
#ifdef HAVE_VARNOLT_PLATFORM_WIN32
    InstallWin32Platform();
#endif
#ifdef HAVE_VARNOLT_PCSC_INSTALL
    // Register / Unregister put the capture driver above pcscd's readers.
    qwpcsc::RegisterPcscInstaller();
#endif
}
}  // namespace

int CVarnoltApp::Main(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const CommandLine cl = ParseCommandLine(args);
    InstallSystemPlatform();

    // Install and remove runs make no window, document or driver connection.
    if (cl.action != Action::Run)
        return RunInstaller(cl.action == Action::Install, ExecutablePath(argc > 0 ? argv[0] : nullptr));

    // Without a display the window cannot open: say so instead of failing
    // somewhere inside the toolkit.
#ifndef _WIN32
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "varnolt: no display (set DISPLAY, or QT_QPA_PLATFORM=offscreen to run without one)\n");
        return 1;
    }
#endif
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Varnolt 1.07"));
    QApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));

    CQtDispatcher dispatcher;
    // The document enumerates the readers at once; the frame builds its
    // panes; then the document's new-document step checks the driver.
    CVarnoltDoc doc(MakeSystemReaderList(), &dispatcher);
    int status = 0;
    {
        CMainFrame frame(doc);
        if (!doc.OnNewDocument())
            return 1;
        frame.show();
        frame.ApplyPaneProportions();
        if (!cl.file.isEmpty()) {
            const QString file = cl.file;
            QTimer::singleShot(0, &frame, [&frame, file] { frame.OpenDocumentFile(file); });
        }
        status = QApplication::exec();
    }
    return status;
}
