// CVarnoltApp: start-up. Either hands the driver's setup information file to
// the installer (Register / Unregister switches) and exits, or creates the
// document and the main window and shows it.
#pragma once

#include <QString>
#include <QStringList>

#include <string>

class CVarnoltApp {
public:
    enum class Action { Run, Install, Uninstall };
    struct CommandLine {
        Action action = Action::Run;
        QString file;  // a file named on the command line (opened at start)
    };

    // Arguments after the program name. Switches start with "-" or "/"; the
    // register and unregister switches are recognised in any letter case.
    static CommandLine ParseCommandLine(const QStringList& args);

    // Install or remove: builds the installer command from the executable's
    // path and hands it to the platform's installer. Returns the exit status:
    // 0 once handed over (its outcome is not examined), 1 when this system
    // has no installer (a message says so on standard error).
    static int RunInstaller(bool install, const std::string& exePath);

    // The whole program: argc/argv as main gets them.
    static int Main(int argc, char** argv);
};
