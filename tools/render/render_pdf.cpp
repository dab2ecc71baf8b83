// qtr-render pdf TRACE OUT.pdf [--as NAME]: the trace printed as File > Print would,
// into OUT (qtr hands over the temporary file of its careful output and
// renames it once this succeeds).
#include "Render.h"

#include "engine/VarnoltDoc.h"
#include "files/TraceFile.h"
#include "print/DocPrintSource.h"
#include "print/gui/TracePrinter.h"

#include <QString>

#include <cstdio>

namespace {

int RunPdf(const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    std::string name;  // the name of OUT in messages
    bool hide = true;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--show-secrets")
            hide = false;
        else if (args[i] == "--as" && i + 1 < args.size())
            name = args[++i];
        else if (!args[i].empty() && args[i][0] != '-')
            files.push_back(args[i]);
        else
            return render::UsageError("pdf", "unexpected argument '" + args[i] + "'");
    }
    if (files.size() != 2)
        return render::UsageError("pdf", "needs TRACE and OUT.pdf");
    const std::string& in = files[0];
    const std::string& out = files[1];
    if (name.empty())
        name = out;
    CVarnoltDoc doc;
    const TraceFileResult r = ReadTraceFile(doc, in);
    if (!r.Ok()) {
        // As in the window, a trace that was not read whole is not printed.
        std::fprintf(stderr, "qtr-render pdf: %s: %s\n", in.c_str(),
                     r.Message.empty() ? "cannot be read" : r.Message.c_str());
        return r.Code == kTraceFileEndOfFile ? render::kExitPartial : render::kExitUsage;
    }
    render::StartQt();
    const CDocPrintSource whole(doc);
    const CHiddenSecretsPrintSource hidden(whole);
    const IPrintSource& source = hide ? static_cast<const IPrintSource&>(hidden) : whole;
    QString why;
    if (!TracePrinter::PrintToPdf(source, QString::fromStdString(out), &why)) {
        std::fprintf(stderr, "qtr: %s: cannot write the PDF file%s%s\n", name.c_str(),
                     why.isEmpty() ? "" : ": ", why.toStdString().c_str());
        return render::kExitFailed;
    }
    return render::kExitOk;
}

const render::Register kPdf("pdf", "pdf TRACE OUT.pdf [--as NAME] [--show-secrets]",
                            "prints the trace into a PDF file (A4) as File > Print does; messages call OUT NAME",
                            RunPdf);

}  // namespace
