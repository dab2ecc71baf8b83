// qtr-render: dispatch on the first word (see Render.h).
#include "Render.h"

#include "base/SystemCalls.h"

#include <QApplication>
#include <QGuiApplication>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace render {

// The list lives inside the function and is built on the first call, so a namespace-scope object
// in another source file can use it before main starts, whatever the initialization order.
std::vector<WorkInfo>& Registry()
{
    static std::vector<WorkInfo> registry;
    return registry;
}

// Returns kExitUsage so that a caller can report and leave in one return statement. A word that is
// not registered gets the reason without a usage line.
int UsageError(const std::string& word, const std::string& why)
{
    std::fprintf(stderr, "qtr-render %s: %s\n", word.c_str(), why.c_str());
    for (const WorkInfo& w : Registry())
        if (w.word == word)
            std::fprintf(stderr, "usage: qtr-render %s\n", w.usage.c_str());
    return kExitUsage;
}

namespace {

void QuietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "qtr-render: %s\n", text.toLocal8Bit().constData());
        std::abort();
    }
}

// Declared before g_app so that static destruction, which runs in reverse, also removes the folder
// after the application.
std::unique_ptr<QTemporaryDir> g_runtime;
std::unique_ptr<QGuiApplication> g_app;

}  // namespace

// The first call decides: a later one returns at once, even if it asks for widgets and the running
// application has none.
void StartQt(bool widgets)
{
    if (QGuiApplication::instance() != nullptr)
        return;
    // Installed before the application is constructed, so messages from its startup are filtered
    // too.
    qInstallMessageHandler(QuietQtMessages);
    // Qt needs a platform for its fonts; without a display use the offscreen
    // one.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
        std::getenv("WAYLAND_DISPLAY") == nullptr)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt wants a private runtime folder; a temporary one when the session
    // has none.
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        g_runtime = std::make_unique<QTemporaryDir>();
        if (g_runtime->isValid())
            qputenv("XDG_RUNTIME_DIR", g_runtime->path().toLocal8Bit());
    }
    // Qt keeps references to argc and argv for the application's whole life, so they must outlast
    // this call.
    static int argc = 1;
    static char name[] = "qtr-render";
    static char* argv[] = {name, nullptr};
    if (widgets)
        g_app = std::make_unique<QApplication>(argc, argv);
    else
        g_app = std::make_unique<QGuiApplication>(argc, argv);
}

void StopQt()
{
    // The application goes first, as it may still use the runtime folder that the next line
    // deletes. Both resets do nothing if StartQt never ran.
    g_app.reset();
    g_runtime.reset();
}

}  // namespace render

namespace {

void PrintHelp(std::FILE* to)
{
    std::fprintf(to, "usage: qtr-render WORD ARGS...\n"
                     "The Qt helper of qtr: qtr starts it for the work that needs Qt.\n\n");
    for (const render::WorkInfo& w : render::Registry())
        std::fprintf(to, "  qtr-render %-36s\n      %s\n", w.usage.c_str(), w.summary.c_str());
    std::fprintf(to, "\nexit status: 0 done, 1 failed, 2 usage error or an input that cannot be\n"
                     "used, 3 the input breaks off\n");
}

}  // namespace

int main(int argc, char** argv)
{
    SetBinaryStdio();
    std::vector<std::string> args = ProgramArguments(argc, argv);
    if (args.empty()) {
        PrintHelp(stderr);
        return render::kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        PrintHelp(stdout);
        return render::kExitOk;
    }
    for (const render::WorkInfo& w : render::Registry()) {
        if (w.word != args[0])
            continue;
        // The work sees only its own arguments: "pdf T O.pdf" arrives as {"T", "O.pdf"}.
        args.erase(args.begin());
        if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
            std::printf("usage: qtr-render %s\n%s\n", w.usage.c_str(), w.summary.c_str());
            return render::kExitOk;
        }
        // The status is held while Qt is torn down here, ahead of static destruction.
        const int rc = w.run(args);
        render::StopQt();
        return rc;
    }
    std::fprintf(stderr, "qtr-render: unknown work '%s' (qtr-render --help lists them)\n", args[0].c_str());
    return render::kExitUsage;
}
