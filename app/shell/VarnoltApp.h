// CVarnoltApp: start-up. Either hands the driver's setup information file to
// the installer (Register / Unregister switches) and exits, or creates the
// document and the main window and shows it.
#pragma once

#include <QString>
#include <QStringList>

#include <string>

class CVarnoltDoc;
class QWidget;

class CVarnoltApp {
public:
    enum class Action { Run, Install, Uninstall, Help, Version, Usage };
    struct CommandLine {
        Action action = Action::Run;
        QString file;   // a file named on the command line (opened at start)
        QString error;  // why the command line is not usable (Action::Usage)
    };

    // Arguments after the program name (and after the toolkit's own
    // options). An argument is a switch only when it is a known switch name
    // after "-" or "/", in any letter case ("Register", "Regserver",
    // "Unregister", "Unregserver", and the shell's "p", "pt", "dde",
    // "Embedding", "Automation", which are ignored); any other argument is a
    // file name, so "/home/u/t.qtr" is a file. The first file name is opened.
    // --help (-h) and --version print their text and end the run, before
    // any install switch or window. Any other word beginning with "--" (but
    // Qt's own options) is an unknown option: Action::Usage, with the reason
    // in error. After "--" alone, every word is a file name.
    static CommandLine ParseCommandLine(const QStringList& args);

    // Why a file named on the command line cannot be opened ("T.qtr: cannot
    // open: not found", "... unsupported trace file version 151"), in qtr's
    // words; empty when it can be tried.
    static QString StartFileProblem(const QString& path);

    // Says why on standard error, with the usage lines, as qtr does; returns
    // the exit status of a usage error (2).
    static int UsageError(const QString& why);

    // The texts of --help and --version.
    static QString HelpText();
    static QString VersionText();

    // Install or remove: builds the installer command from the executable's
    // path and hands it to the platform's installer. Returns the exit status:
    // 0 when the installer succeeded (or, where the system's installer tells
    // nothing, once handed over); otherwise non-zero, with the reason on
    // standard error: no installer on this system (1), or the installer's
    // own failure (its result, for example 1 when root is needed).
    static int RunInstaller(bool install, const std::string& exePath);

    // Asks "Recover the recording of <date time>, N items?" (Recover /
    // Discard / Later) for each journal a recording left in the document's
    // recordings folder, oldest first: Recover opens it as an unsaved trace
    // (and asks no more: one trace at a time), Discard removes it, Later
    // keeps it for the next start. Run once the window is shown.
    static void OfferRecoveries(QWidget& frame, CVarnoltDoc& doc);

    // The whole program: argc/argv as main gets them.
    static int Main(int argc, char** argv);
};
