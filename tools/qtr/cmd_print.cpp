// qtr print FILE --pdf OUT.pdf: the trace printed as File > Print would, into
// a PDF file.
#include "Command.h"
#include "Options.h"
#include "RenderHelper.h"
#include "SafeOutput.h"
#include "TraceLoad.h"

#include "store/TraceStore.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

int RunPrint(const std::vector<std::string>& args)
{
    std::string in, out;
    bool hide = true;  // as the window's print dialog: PINs and keys hidden
    qtr::COptions options("print");
    options
        .Flag({"--hide-secrets"},
              [&hide] {
                  hide = true;
                  return qtr::Why();
              })
        .Flag({"--show-secrets"},
              [&hide] {
                  hide = false;
                  return qtr::Why();
              })
        .Value({"--pdf"}, "--pdf needs a file name", qtr::KeepOnce(out, "one --pdf OUT only"), true)
        .Operands(qtr::OneOperand(in, "unexpected argument '%s'", "unexpected argument '%s'"))
        .Unknown([](const std::string& word) { return "unexpected argument '" + word + "'"; });
    if (!options.Parse(args))
        return qtr::kExitUsage;
    if (in.empty() || out.empty())
        return options.Error(in.empty() ? "FILE is missing" : "--pdf OUT is missing");
    if (qtr::IsSameFile(in, out))
        return qtr::RefuseOwnInput("print", out);
    // OUT is looked at before the trace is read.
    qtr::CSafeOutput output(out);
    std::string error;
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return output.FailureStatus();
    }
    // Only looked at here, for its result: the helper prints it.
    CTraceStore store;
    TraceFileResult r;
    if (const int rc = qtr::LoadStore(store, in, r, true); rc >= 0)
        return rc;
    // As in the window, a trace that was not read whole is not printed.
    if (!r.Ok())
        return qtr::ReportPartialNotWritten(in, r, out);

    // The pages are drawn with Qt by the helper program, which makes the
    // PDF in memory, checks it whole and writes it with checked writes into
    // the temporary file (renamed to OUT only when the helper succeeded) or
    // in place (standard output, a FIFO, a device).
    std::vector<std::string> work = {in, output.HelperPath(), "--as", output.Name()};
    if (!hide)
        work.push_back("--show-secrets");
    const int rc = qtr::RunRenderHelper("print", "pdf", work);
    if (rc != qtr::kExitOk) {
        output.Discard();
        return rc == qtr::kExitPartial || rc == qtr::kExitUsage ? rc : qtr::kExitFailed;
    }
    if (!output.Commit(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return qtr::kExitFailed;
    }
    return qtr::kExitOk;
}

const qtr::Register kPrint(
    "print", "print FILE --pdf OUT.pdf [--show-secrets]",
    "prints the trace (readers, items, message log) into a PDF file as File > Print does",
    qtr::Help{.options = "  FILE         a trace file; one that breaks off is not printed (exit 3), as\n"
                         "               in the window\n"
                         "  --pdf OUT    the PDF file to write (A4; '-' for standard output); it\n"
                         "               appears only when it was written whole\n"
                         "  --hide-secrets  PINs and keys (the data of VERIFY, PUT KEY ...) printed as\n"
                         "               ** (the default, as the window's \"Hide PINs and keys\")\n"
                         "  --show-secrets  PINs and keys printed as they are\n",
              .examples = "qtr print trace.qtr --pdf trace.pdf\n"},
    RunPrint);

}  // namespace
