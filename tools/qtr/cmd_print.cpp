// qtr print FILE --pdf OUT.pdf: the trace printed as File > Print would, into
// a PDF file.
#include "Command.h"
#include "TraceLoad.h"

#include <cstdio>
#include <string>
#include <vector>

#ifdef HAVE_VARNOLT_PRINT_QT
#include "engine/VarnoltDoc.h"
#include "print/DocPrintSource.h"
#include "print/gui/TracePrinter.h"

#include <QGuiApplication>
#include <QString>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>
#endif

namespace {

int RunPrint(const std::vector<std::string>& args)
{
    std::string in, out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--pdf" && i + 1 < args.size())
            out = args[++i];
        else if (in.empty() && !args[i].empty() && args[i][0] != '-')
            in = args[i];
        else {
            std::fprintf(stderr, "qtr print: unexpected argument '%s'\n", args[i].c_str());
            return 2;
        }
    }
    if (in.empty() || out.empty()) {
        std::fprintf(stderr, "usage: qtr print FILE --pdf OUT.pdf\n");
        return 2;
    }
#ifndef HAVE_VARNOLT_PRINT_QT
    std::fprintf(stderr, "qtr print: this qtr was built without printing (Qt 6 PrintSupport)\n");
    return 2;
#else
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

    CVarnoltDoc doc;
    TraceFileResult r;
    if (const int rc = qtr::LoadTrace(doc, in, r); rc >= 0)
        return rc;
    // What was read is printed even when the file broke off.
    const CDocPrintSource source(doc);
    QString error;
    if (!TracePrinter::PrintToPdf(source, QString::fromStdString(out), &error)) {
        std::fprintf(stderr, "qtr print: %s\n", error.toLocal8Bit().constData());
        return 2;
    }
    if (!r.Ok()) {
        std::fprintf(stderr, "%s\n", r.Message.c_str());
        return 3;
    }
    return 0;
#endif
}

const qtr::Register kPrint("print", "print FILE --pdf OUT.pdf",
    "prints the trace (readers, items, message log) into a PDF file as File > Print does", RunPrint);

}  // namespace
