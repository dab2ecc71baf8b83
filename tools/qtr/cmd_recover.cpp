// qtr recover: the trace file of a recording's journal, after a crash or a
// kill (or of one still being written: what is whole so far).
#include "Command.h"
#include "Options.h"
#include "SafeOutput.h"
#include "TraceLoad.h"

#include "files/StoreFile.h"
#include "store/TraceStore.h"

#include <cstdio>
#include <string>

namespace {

using namespace qtr;

int RunRecover(const std::vector<std::string>& args)
{
    std::string in, out;
    COptions options("recover");
    options.Value({"-o"}, "-o needs a file name", KeepOnce(out, "one -o OUT only"), true)
        .Operands(OneOperand(in, "unexpected argument '%s'", "unexpected argument '%s'"));
    if (!options.Parse(args))
        return kExitUsage;
    if (in.empty() || out.empty())
        return options.Error(in.empty() ? "JOURNAL is missing" : "-o OUT is missing");
    // The journal may be all that is left of a recording: never written over.
    if (IsSameFile(in, out))
        return RefuseOwnInput("recover", out);
    // OUT is looked at before the journal is read.
    CSafeOutput output(out);
    std::string error;
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return output.FailureStatus();
    }
    CTraceStore store;
    TraceFileResult result;
    if (int rc = LoadStore(store, in, result); rc >= 0)
        return rc;
    if (!result.Journal) {
        std::fprintf(stderr, "qtr recover: %s is a trace file, not a journal (qtr convert copies trace files)\n",
                     in.c_str());
        return kExitUsage;
    }
    const bool cut = result.Code == kTraceFileEndOfFile;
    if (!result.Ok() && !cut) {
        // Memory or a read error: what was read is not all there is.
        ReportPartialNotWritten(in, result, out);
        return kExitPartial;
    }
    if (!SaveStoreInto(output, store, 0, error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return kExitFailed;
    }
    const size_t saved = store.Count();
    std::fprintf(stderr, "qtr recover: %zu item%s saved in %s\n", saved, saved == 1 ? "" : "s", output.Name().c_str());
    if (cut) {
        std::fprintf(stderr,
                     "qtr recover: %s: the last record is cut at byte %llu: it is dropped, everything "
                     "before it is saved\n",
                     in.c_str(), static_cast<unsigned long long>(result.Offset));
        return kExitPartial;
    }
    return kExitOk;
}

qtr::Register g_recover("recover", "recover JOURNAL -o OUT",
                        "writes the trace file of a recording's journal (left by a crash, a kill or a "
                        "recording still running); exit 3 when its last record was cut (OUT is written)",
                        qtr::Help{.options = "  JOURNAL      a recording's journal (qtr record -o FILE writes\n"
                                             "               FILE.journal; the window keeps its journals in\n"
                                             "               ~/.local/state/varnolt/recordings/)\n"
                                             "  -o OUT       the trace file to write (version 160 when the items have\n"
                                             "               timing, else 150; '-' for standard output); it appears\n"
                                             "               only when it was written whole\n",
                                  .examples = "qtr recover card.qtr.journal -o card.qtr\n"},
                        RunRecover);

}  // namespace
