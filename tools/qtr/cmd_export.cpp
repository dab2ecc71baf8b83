// qtr export: a trace in the formats other tools read (pcapng for
// Wireshark, JSON Lines, CSV, the decoded text).
//
// Exit status as qtr rows (ExitStatus.h): 0 when the whole file was read and
// exported; 2 for bad arguments or a file that cannot be opened or has an
// unsupported version; 1 when OUT cannot be written (OUT is then left as it
// was); 3 when the file breaks off or its counts cannot be met (what was
// read is exported, then the message).
#include "Command.h"
#include "Options.h"
#include "SafeOutput.h"
#include "TraceLoad.h"
#include "TraceRows.h"

#include "filter/Filter.h"
#include "engine/RowList.h"
#include "export/Export.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace qtr;

const char kOptions[] = "  Exports the rows of FILE (list order, from 0; all rows when none are given)\n"
                        "  to OUT ('-' for standard output). A file OUT is written to a temporary file\n"
                        "  beside it and renamed once the export is complete.\n"
                        "  --filter EXPR     only the rows (of those given) that EXPR keeps (described\n"
                        "                    below)\n"
                        "  --format pcapng   card exchanges for Wireshark (GSMTAP SIM over UDP port\n"
                        "                    4729)\n"
                        "  --format jsonl    one JSON object per row\n"
                        "  --format csv      the 20 columns of the command list (RFC 4180)\n"
                        "  --format text     the decoded tree of every row\n"
                        "  --hide-secrets    the data of commands that carry a PIN or key (VERIFY,\n"
                        "                    CHANGE REFERENCE DATA, RESET RETRY COUNTER, PUT KEY, ...)\n"
                        "                    is written as 2A bytes (pcapng) or ** per byte (text\n"
                        "                    formats)\n";

int RunExport(const std::vector<std::string>& args)
{
    std::string in, out, format;
    std::optional<std::string> expression;
    bool hide = false;
    std::vector<size_t> wanted;
    COptions options("export");
    options.Value({"-o"}, "-o needs a file name", KeepOnce(out, "one -o OUT only"), true)
        .Value({"--format"}, "--format needs pcapng, jsonl, csv or text", KeepOnce(format, "one --format only"))
        .Flag("--hide-secrets", hide)
        .Value({"--filter"}, "--filter needs an expression", KeepOnce(expression, "one --filter only"))
        .Operands([&](const std::string& a) -> Why {
            // FILE, then the rows.
            size_t row = 0;
            if (in.empty()) {
                if (a.empty())
                    return "FILE is empty";
                in = a;
                return Why();
            }
            if (a.empty() || a[0] < '0' || a[0] > '9' || !ParseRowNumber(a, row))
                return "'" + a + "' is no row number";
            wanted.push_back(row);
            return Why();
        });
    if (!options.Parse(args))
        return kExitUsage;
    EExportFormat fmt = EExportFormat::Jsonl;
    if (!format.empty() && !ParseExportFormat(format, fmt))
        return options.Error("unknown export format '" + format + "' (pcapng, jsonl, csv or text)");
    if (in.empty() || out.empty() || format.empty())
        return options.Error(in.empty()       ? "FILE is missing"
                             : format.empty() ? "--format is missing"
                                              : "-o OUT is missing");

    if (IsSameFile(in, out))
        return RefuseOwnInput("export", out);
    // OUT is looked at before the trace is read.
    CSafeOutput output(out);
    std::string error;
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return output.FailureStatus();
    }

    CFilter filter;
    if (!ParseFilterOption(expression, filter))
        return kExitUsage;

    LoadedTrace t;
    if (int rc = t.Load(in); rc >= 0)
        return rc;
    const ITraceView& doc = t.Trace();
    const CRowList& rows = t.rows;
    const TraceFileResult& result = t.result;
    const size_t count = rows.GetRowCount();
    for (size_t row : wanted) {
        if (row >= count) {
            std::fprintf(stderr, "qtr export: %s: no row %zu (the file has %zu row%s)\n", in.c_str(), row, count,
                         count == 1 ? "" : "s");
            return result.Ok() ? kExitUsage : ReportPartial(in, result);
        }
    }

    CExportJob job;
    job.Format = fmt;
    job.HideSecrets = hide;
    job.Rows = rows.Rows();
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    job.AllRows = wanted.empty() && filter.IsEmpty();
    if (!filter.IsEmpty()) {
        if (wanted.empty())
            for (size_t i = 0; i < count; ++i)
                wanted.push_back(i);
        const CRowDecodeList list(rows);
        std::erase_if(wanted, [&](size_t row) {
            list.Release();
            const CTraceItem* item = list.GetDecodeItem(row);
            return !filter.Matches(list, row, doc.GetReader(item->ReaderId));
        });
    }
    job.Selected = std::move(wanted);
    FillExportReaders(doc, job);

    std::FILE* stream = output.Stream(error);
    if (stream == nullptr) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return kExitFailed;
    }
    const CExportResult r = ExportToStream(job, stream);
    if (!r.Ok()) {
        output.Discard();
        const std::string why = r.SystemError ? "cannot write: " + SystemReason(r.SystemError) : r.Message;
        std::fprintf(stderr, "qtr: %s: %s\n", output.Name().c_str(), why.c_str());
        return kExitFailed;
    }
    if (!output.Commit(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return kExitFailed;
    }
    if (!result.Ok())
        return ReportPartial(in, result);
    return kExitOk;
}

qtr::Register g_export("export",
                       "export FILE --format pcapng|jsonl|csv|text -o OUT [--filter EXPR] [--hide-secrets] [ROW...]",
                       "exports rows (from 0; all when none are given) for Wireshark, scripts or spreadsheets",
                       qtr::Help{.options = kOptions,
                                 .examples = "qtr export trace.qtr --format pcapng -o trace.pcapng\n"
                                             "qtr export trace.qtr --format csv --filter failed -o - | less\n",
                                 .filter = true},
                       RunExport);

}  // namespace
