#include "shell/VarnoltApp.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/SystemCalls.h"
#include "engine/Platform.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/TraceFile.h"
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

namespace {

enum class Switch { None, Install, Uninstall, Other };

// The switch an argument names: one of the known switch names after "-" or
// "/", in any letter case. Anything else is not a switch, whatever it starts
// with ("/home/u/t.qtr" is a file).
Switch SwitchOf(const QString& a)
{
    if (a.size() < 2 || !(a.startsWith(QLatin1Char('-')) || a.startsWith(QLatin1Char('/'))))
        return Switch::None;
    const QString sw = a.mid(1);
    auto is = [&sw](const char* name) { return sw.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
    if (is("Register") || is("Regserver"))
        return Switch::Install;
    if (is("Unregister") || is("Unregserver"))
        return Switch::Uninstall;
    // The framework's other shell switches (print, print to, DDE, automation).
    for (const char* other : {"p", "pt", "dde", "Embedding", "Automation"})
        if (is(other))
            return Switch::Other;
    return Switch::None;
}

// Qt's own options in their "--" spelling (it takes "-platform" and
// "--platform" alike); they are still on the command line when it is first
// looked at, before the toolkit takes them off.
bool IsToolkitOption(const QString& a)
{
    const QString name = a.mid(2).section(QLatin1Char('='), 0, 0);
    for (const char* known : {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                              "qwindowicon", "qwindowtitle", "session", "display", "geometry", "style", "stylesheet",
                              "widgetcount", "reverse", "qmljsdebugger", "dialogs", "fontengine"})
        if (name == QLatin1String(known))
            return true;
    return false;
}

}  // namespace

// "Recover the recording of <date time>, N items?" for each journal left in
// the recordings folder: Recover opens it as an unsaved trace (and ends the
// questions: one trace at a time), Discard removes it, Later keeps it for
// the next start.
void CVarnoltApp::OfferRecoveries(QWidget& frame, CVarnoltDoc& doc)
{
    for (const auto& j : CVarnoltDoc::FindRecoverableJournals(doc.GetRecordingsFolder())) {
        // 100 ns units since 1601 to milliseconds since 1970.
        const qint64 ms = static_cast<qint64>((j.Started - 116444736000000000ull) / 10000u);
        const QString when = QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        QMessageBox box(QMessageBox::Question, QApplication::applicationName(),
                        QStringLiteral("Recover the recording of %1, %2 items?").arg(when).arg(j.Items),
                        QMessageBox::NoButton, &frame);
        // Alt+R, Alt+D, Alt+L as in the save question.
        QPushButton* recover = box.addButton(QStringLiteral("&Recover"), QMessageBox::AcceptRole);
        QPushButton* discard = box.addButton(QStringLiteral("&Discard"), QMessageBox::DestructiveRole);
        box.addButton(QStringLiteral("&Later"), QMessageBox::RejectRole);
        box.setDefaultButton(recover);
        box.exec();
        if (box.clickedButton() == recover) {
            const TraceFileResult r = FileCommands::RecoverJournal(doc, j.Path);
            if (!r.Ok() && r.Code != kTraceFileEndOfFile)
                QMessageBox::warning(&frame, QApplication::applicationName(), QString::fromStdString(r.Message));
            return;
        }
        if (box.clickedButton() == discard) {
            std::error_code ec;
            std::filesystem::remove(PathFromUtf8(j.Path), ec);
        }
    }
}

CVarnoltApp::CommandLine CVarnoltApp::ParseCommandLine(const QStringList& args)
{
    CommandLine cl;
    for (const QString& a : args) {
        if (a == QLatin1String("--"))
            break;
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            cl.action = Action::Help;
            return cl;
        }
        if (a == QLatin1String("--version")) {
            cl.action = Action::Version;
            return cl;
        }
    }
    // The last of the install and remove switches given wins, as with the
    // framework's parser; either one turns the run into an install or
    // removal only, whatever file is named. A word that begins with "--" is
    // an option (an unknown one is a usage error); after "--" alone every
    // word is a file name.
    bool options = true;
    for (const QString& a : args) {
        if (options && a == QLatin1String("--")) {
            options = false;
            continue;
        }
        if (options && a.startsWith(QLatin1String("--"))) {
            if (IsToolkitOption(a))
                continue;
            cl.action = Action::Usage;
            cl.file.clear();
            cl.error = QStringLiteral("unknown option '%1'").arg(a);
            return cl;
        }
        switch (options ? SwitchOf(a) : Switch::None) {
        case Switch::Install: cl.action = Action::Install; break;
        case Switch::Uninstall: cl.action = Action::Uninstall; break;
        case Switch::Other:
            // Printing and the shell's DDE and automation have no meaning
            // here and are ignored.
            break;
        case Switch::None:
            if (cl.file.isEmpty())
                cl.file = a;
            break;
        }
    }
    if (cl.action != Action::Run)
        cl.file.clear();
    return cl;
}

#define VARNOLT_USAGE_LINES                                                                                            \
    "usage: varnolt [FILE]\n"                                                                                          \
    "       varnolt /Register | /Unregister\n"

QString CVarnoltApp::HelpText()
{
    return QStringLiteral(VARNOLT_USAGE_LINES
                          "  The window of Varnolt: records smart card traffic through the Quenwick\n"
                          "  capture driver, opens, saves, exports and prints trace files (.qtr).\n"
                          "\n"
                          "  FILE         a trace file to open at the start (a missing or unusable one\n"
                          "               is named in a message box; the window stays)\n"
                          "  /Register    installs the capture driver (on Linux above pcscd's readers,\n"
                          "               as root), then ends; -Register, -regserver, /Regserver too\n"
                          "  /Unregister  removes it again, then ends; -Unregister, -unregserver too\n"
                          "  -h, --help   this text\n"
                          "  --version    the version\n"
                          "  --           ends the options: the word after it is a file name\n"
                          "  Qt's own options (-platform offscreen, -style Fusion, ...) are taken too.\n"
                          "\n"
                          "example:\n"
                          "  varnolt trace.qtr\n"
                          "\n"
                          "exit status: 0 done; 1 no display, or the driver could not be installed or\n"
                          "removed (the installer's own status where it gives one); 2 usage error (an\n"
                          "unknown option)\n");
}

QString CVarnoltApp::VersionText()
{
#ifndef VARNOLT_VERSION
#define VARNOLT_VERSION "unknown"
#endif
    return QStringLiteral("varnolt %1 (Varnolt %1)\n").arg(QStringLiteral(VARNOLT_VERSION));
}

QString CVarnoltApp::StartFileProblem(const QString& path)
{
    const QFileInfo info(path);
    const QString name = QDir::toNativeSeparators(path);
    if (!info.exists())
        return QStringLiteral("%1: cannot open: not found").arg(name);
    if (info.isDir())
        return QStringLiteral("%1: cannot open: is a folder").arg(name);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("%1: cannot open: %2")
            .arg(name, file.error() == QFileDevice::PermissionsError ? QStringLiteral("permission denied")
                                                                     : file.errorString().toLower());
    const QByteArray head = file.read(4);
    if (head.size() < 4)
        return head.isEmpty() ? QStringLiteral("%1: not a trace file (it is empty)").arg(name)
                              : QStringLiteral("%1: not a trace file (it holds only %2 byte%3)")
                                    .arg(name)
                                    .arg(head.size())
                                    .arg(head.size() == 1 ? "" : "s");
    const auto* b = reinterpret_cast<const unsigned char*>(head.constData());
    const uint32_t version = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    if (!IsReadableTraceVersion(static_cast<int32_t>(version)))
        return QStringLiteral("%1: unsupported trace file version %2").arg(name).arg(version);
    return QString();
}

int CVarnoltApp::RunInstaller(bool install, const std::string& exePath)
{
    const char* what = install ? "installed" : "removed";
    if (exePath.empty()) {
        std::fprintf(stderr, "varnolt: the program's own path is not known; the capture driver was not %s.\n", what);
        return 1;
    }
    const std::string command = BuildInfCommand(install, exePath);
    const int rc = GetPlatform().RunInfInstaller(command);
    if (rc == 10) {
        std::fprintf(stderr,
                     "varnolt: no driver installer is available on this system; nothing was %s.\n"
                     "varnolt: installer command: %s\n",
                     what, command.c_str());
        return 1;
    }
    if (rc != 0) {
        // The window stays silent; the exit status and this line tell a
        // script or a user at a terminal (the installer said why above).
        std::fprintf(stderr, "varnolt: the capture driver could not be %s (installer result %d).\n", what, rc);
        return rc > 0 && rc < 126 ? rc : 1;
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

int CVarnoltApp::UsageError(const QString& why)
{
    std::fprintf(stderr, "varnolt: %s\n", why.toLocal8Bit().constData());
    std::fputs(VARNOLT_USAGE_LINES "(varnolt --help says more)\n", stderr);
    return 2;
}

int CVarnoltApp::Main(int argc, char** argv)
{
    // Install and remove are decided before any window system is reached;
    // the file to open is read once the toolkit has taken its own options
    // (-platform, -style, ...) off the command line.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const CommandLine early = ParseCommandLine(args);
    if (early.action == Action::Usage)
        return UsageError(early.error);
    if (early.action == Action::Help || early.action == Action::Version) {
        const QByteArray text = (early.action == Action::Help ? HelpText() : VersionText()).toUtf8();
        const bool written = std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout) ==
                                 static_cast<size_t>(text.size()) &&
                             std::fflush(stdout) == 0;
        if (!written)
            std::fprintf(stderr, "varnolt: standard output: cannot write\n");
        return written ? 0 : 1;
    }
    InstallSystemPlatform();

    // Install and remove runs make no window, document or driver connection.
    if (early.action != Action::Run)
        return RunInstaller(early.action == Action::Install, ExecutablePath(argc > 0 ? argv[0] : nullptr));

        // Without a display the window cannot open: say so instead of failing
        // somewhere inside the toolkit.
#ifndef _WIN32
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !args.contains(QStringLiteral("-platform")) &&
        !args.contains(QStringLiteral("--platform"))) {
        std::fprintf(stderr, "varnolt: no display (set DISPLAY, or QT_QPA_PLATFORM=offscreen to run without one)\n");
        return 1;
    }
#endif
    // Letting a long trace go must leave no heap work behind for the window.
    MergeFreedBlocksAtOnce();
    QApplication app(argc, argv);
    const CommandLine cl = ParseCommandLine(QApplication::arguments().mid(1));
    QApplication::setApplicationName(QStringLiteral("Varnolt 1.07"));
    QApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));

    CQtDispatcher dispatcher;
    // The document enumerates the readers at once; the frame builds its
    // panes; then the document's new-document step checks the driver.
    CVarnoltDoc doc(MakeSystemReaderList(), &dispatcher);
    // Every recording is journaled there until it is saved or discarded.
    doc.SetRecordingsFolder(CVarnoltDoc::DefaultRecordingsFolder());
    int status = 0;
    {
        CMainFrame frame(doc);
        if (!doc.OnNewDocument())
            return 1;
        frame.show();
        frame.ApplyPaneProportions();
        // Recordings that a crash left behind are offered, one question each.
        QTimer::singleShot(0, &frame, [&frame, &doc] { CVarnoltApp::OfferRecoveries(frame, doc); });
        if (!cl.file.isEmpty()) {
            const QString file = cl.file;
            const QString problem = StartFileProblem(file);
            if (problem.isEmpty()) {
                QTimer::singleShot(0, &frame, [&frame, file] { frame.OpenDocumentFile(file); });
            } else {
                // Said on the terminal and in the window, which stays open
                // with its new trace.
                std::fprintf(stderr, "varnolt: %s\n", problem.toLocal8Bit().constData());
                QTimer::singleShot(0, &frame, [&frame, problem] {
                    QMessageBox::warning(&frame, QStringLiteral("Varnolt 1.07"), problem);
                });
            }
        }
        status = QApplication::exec();
    }
    return status;
}
