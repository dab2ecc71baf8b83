// qtr print FILE --pdf OUT.pdf: the trace printed as File > Print would, into
// a PDF file.
#include "Command.h"
#include "SafeOutput.h"
#include "TraceLoad.h"

#include <cstdio>
#include <string>
#include <vector>

#ifdef HAVE_VARNOLT_PRINT_QT
#include "engine/VarnoltDoc.h"
#include "print/DocPrintSource.h"
#include "print/gui/TracePrinter.h"

#include <QGuiApplication>
#include <QtGlobal>
#include <QString>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>
#endif

namespace {

#ifdef HAVE_VARNOLT_PRINT_QT
// Qt's own warnings (a painter that could not begin, a missing runtime
// folder) are not for the user of qtr: qtr says what failed in its words.
void QuietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "qtr print: %s\n", text.toLocal8Bit().constData());
        std::abort();
    }
}
#endif

int RunPrint(const std::vector<std::string>& args)
{
    std::string in, out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--pdf") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return qtr::UsageError("print", "--pdf needs a file name");
            if (!out.empty())
                return qtr::UsageError("print", "one --pdf OUT only");
            out = args[++i];
        } else if (in.empty() && !args[i].empty() && args[i][0] != '-') {
            in = args[i];
        } else {
            return qtr::UsageError("print", "unexpected argument '" + args[i] + "'");
        }
    }
    if (in.empty() || out.empty())
        return qtr::UsageError("print", in.empty() ? "FILE is missing" : "--pdf OUT is missing");
#ifndef HAVE_VARNOLT_PRINT_QT
    std::fprintf(stderr, "qtr print: this qtr was built without printing (Qt 6 PrintSupport)\n");
    return qtr::kExitFailed;
#else
    CVarnoltDoc doc;
    TraceFileResult r;
    if (const int rc = qtr::LoadTrace(doc, in, r); rc >= 0)
        return rc;
    // As in the window, a trace that was not read whole is not printed.
    if (!r.Ok())
        return qtr::ReportPartialNotWritten(in, r, out);

    qtr::CSafeOutput output(out);
    std::string error;
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return qtr::kExitFailed;
    }

    qInstallMessageHandler(QuietQtMessages);
    // Headless: Qt needs a platform for its fonts; without a display use the
    // offscreen one.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr
        && std::getenv("WAYLAND_DISPLAY") == nullptr)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt wants a private runtime directory; give it a temporary one when the
    // session has none.
    std::unique_ptr<QTemporaryDir> runtime;
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        runtime = std::make_unique<QTemporaryDir>();
        if (runtime->isValid())
            qputenv("XDG_RUNTIME_DIR", runtime->path().toLocal8Bit());
    }
    static int argc = 1;
    static char name[] = "qtr";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QGuiApplication> app;
    if (QGuiApplication::instance() == nullptr)
        app = std::make_unique<QGuiApplication>(argc, argv);

    const CDocPrintSource source(doc);
    if (!TracePrinter::PrintToPdf(source, QString::fromStdString(output.TempPath()))) {
        std::fprintf(stderr, "qtr: %s: cannot write the PDF file\n", out.c_str());
        return qtr::kExitFailed;
    }
    if (!output.Commit(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return qtr::kExitFailed;
    }
    return qtr::kExitOk;
#endif
}

const qtr::Register kPrint("print", "print FILE --pdf OUT.pdf",
    "prints the trace (readers, items, message log) into a PDF file as File > Print does",
    "  FILE         a trace file; one that breaks off is not printed (exit 3), as in\n"
    "               the window\n"
    "  --pdf OUT    the PDF file to write (A4); it appears only when it was written whole\n",
    RunPrint);

}  // namespace
