// qtr sessions and qtr stats: the card sessions of a trace file as a tree,
// and its statistics.
//
// Both read the file as the window lists it (command-list order), keep the
// rows a --filter keeps, and print text (default), JSON or (stats) CSV on
// standard output. Exit status as qtr rows (ExitStatus.h): 0 the whole file
// was read; 2 bad arguments or a file that cannot be used; 3 it breaks off
// (what was read is shown, then the message); 1 the output could not be
// written.
#include "Command.h"
#include "Options.h"
#include "SafeOutput.h"
#include "PlotRender.h"
#include "TraceLoad.h"
#include "TraceRows.h"

#include "analysis/Analysis.h"
#include "analysis/AnalysisText.h"
#include "decode/Decode.h"
#include "filter/Filter.h"
#include "engine/RowList.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qtr;

// What ParseOptions collects and Run reads. filter, plot and out are optional so that "not given"
// stays distinct from any text the user typed.
struct Options {
    std::string file;
    std::optional<std::string> filter;
    // Stays in force when no --format is given, so it has to be a name that both commands accept.
    std::string format = "text";
    std::optional<std::string> plot;
    std::optional<std::string> out;
    // 0 means that --size was not given. An accepted size is at least 100 each way, so a nonzero
    // width is enough to tell that the option was used.
    int width = 0, height = 0;
};

// Serves both as the message for a missing value and as the answer to a malformed or out-of-range
// one. Its limits repeat the numbers tested in the --size handler, so change them together.
constexpr const char* kSizeWhy = "--size needs WIDTHxHEIGHT in pixels, 100 to 8000 each";

// Reads FILE [--filter EXPR] [--format F] (and for stats --plot KIND -o OUT
// [--size WxH]); returns -1 when the arguments are good, else the exit status.
int ParseOptions(const std::string& command, const std::vector<std::string>& args,
                 const std::vector<std::string>& formats, bool plot, Options& o)
{
    COptions options(command);
    // Needed because o.format holds "text" both by default and after --format text, and only the
    // explicit one conflicts with --plot.
    bool formatGiven = false;
    options
        .First([&o](const std::string& word) -> Why {
            // The handlers share one convention: an empty Why accepts the word, a text refuses it
            // and says what was wrong.
            if (word.empty())
                return "FILE is missing";
            // Catches an option put where FILE belongs, which would otherwise be taken as a file
            // name.
            if (word[0] == '-')
                return "unknown option '" + word + "' (FILE comes first)";
            o.file = word;
            return Why();
        })
        .Value({"--filter"}, "--filter needs an expression", KeepOnce(o.filter, "one --filter only"))
        .Value({"--format"}, "--format needs one of the formats", [&](const std::string& v) -> Why {
            // Collects the names passed over on the way, so a value that matches nothing ends with
            // the full list: --format xml gives "text, json, csv" for stats and "text, json" for
            // sessions.
            std::string list;
            for (const auto& f : formats) {
                if (f == v) {
                    o.format = v;
                    formatGiven = true;
                    return Why();
                }
                list += (list.empty() ? "" : ", ") + f;
            }
            return "unknown format '" + v + "' (" + list + ")";
        });
    // Only stats passes plot as true; for sessions these three options are not registered at all.
    if (plot) {
        options
            .Value({"--plot"}, "--plot needs a kind: timeline, durations, ins or sw",
                   [&o](const std::string& v) -> Why {
                       // The kinds are also spelled out in the two messages here and in the help
                       // of stats; a new one has to be added in each place.
                       if (v != "timeline" && v != "durations" && v != "ins" && v != "sw")
                           return "unknown plot '" + v + "' (timeline, durations, ins, sw)";
                       o.plot = v;
                       return Why();
                   })
            .Value(
                {"-o"}, "-o needs a file name",
                [&o](const std::string& v) {
                    o.out = v;
                    return Why();
                },
                true)
            .Value({"--size"}, kSizeWhy, [&o](const std::string& v) -> Why {
                int w = 0, h = 0;
                char x = 0, extra = 0;
                // Exactly three conversions must succeed. "1000x600" gives 1000, 'x' and 600;
                // "1000x" stops at two, and "1000x600px" fills extra as the fourth, so trailing
                // characters are refused.
                if (std::sscanf(v.c_str(), "%d%c%d%c", &w, &x, &h, &extra) != 3 || x != 'x' || w < 100 || h < 100 ||
                    w > 8000 || h > 8000)
                    return kSizeWhy;
                // Stored only after the checks on both numbers passed, so width and height are
                // either both set or both 0.
                o.width = w;
                o.height = h;
                return Why();
            });
    }
    options.Operands([](const std::string& word) { return "unknown option '" + word + "'"; });
    if (!options.Parse(args))
        return kExitUsage;
    // With no arguments there is no word for the FILE handler to refuse, so the missing file is
    // noticed here.
    if (o.file.empty())
        return options.Error("FILE is missing");
    // These rules concern combinations, so they wait until the whole command line is read and do
    // not depend on the order of the options.
    if (plot) {
        if (o.plot && !o.out)
            return UsageError(command, "--plot needs -o OUT.png or -o OUT.svg");
        if (!o.plot && (o.out || o.width))
            return UsageError(command, "-o and --size go with --plot");
        if (o.plot && formatGiven)
            return UsageError(command, "--plot draws a chart: --format does not go with it");
        // Dereferencing out relies on the first check above, which has already returned for a
        // --plot without -o.
        if (o.plot && !PlotFormatOf(*o.out))
            return UsageError(command, "OUT must end in .png or .svg");
        // Keeps the chart from being written over the trace it is drawn from.
        if (o.out && IsSameFile(o.file, *o.out))
            return RefuseOwnInput(command, *o.out);
    }
    // Outside the range of exit statuses, which start at 0; this is why callers test for rc >= 0
    // and not for nonzero.
    return -1;
}

// The body of both commands: arguments and filter first, then either the chart or load, analysis,
// text and output. Returns the process's exit status.
int Run(const std::string& command, const std::vector<std::string>& args, bool stats)
{
    Options o;
    // The accepted formats per command. The selection of the text further down must have a branch
    // for each name, since its last branch takes whatever is left as text.
    const std::vector<std::string> formats = stats ? std::vector<std::string>{"text", "json", "csv"}
                                                   : std::vector<std::string>{"text", "json"};
    if (int rc = ParseOptions(command, args, formats, stats, o); rc >= 0)
        return rc;

    // Parsed before the file is opened, so a bad expression ends the run without loading a trace,
    // and before the plot branch, so it is refused there too.
    CFilter filter;
    if (!ParseFilterOption(o.filter, filter))
        return kExitUsage;

    // The chart is drawn by the helper, which reads the file itself.
    if (o.plot)
        return RenderPlot(o.file, o.filter.value_or(""), *o.plot, *o.out, o.width, o.height);

    // Owns what doc and result refer to, so it has to outlive the analysis and the making of the
    // text.
    LoadedTrace t;
    // Going on does not mean that the file was whole: a trace that breaks off is also analysed,
    // and result tells the difference at the end.
    if (int rc = t.Load(o.file); rc >= 0)
        return rc;
    const ITraceView& doc = t.Trace();
    const TraceFileResult& result = t.result;

    const CDecodeRowList list(t.rows);
    // The analysis gets the full list together with the filter, not a list already thinned out.
    // The lookup may yield null for an id without a reader.
    const CTraceAnalysis a = AnalyseList(list, &filter,
                                         [&doc](uint32_t id) -> const ReaderInfo* { return doc.GetReader(id); });
    // An unknown id and a reader without a name both become an empty string, so the text makers
    // need not deal with null.
    const AnalysisReaderName name = [&doc](uint32_t id) -> std::string {
        const ReaderInfo* r = doc.GetReader(id);
        return r != nullptr && r->Name ? *r->Name : std::string();
    };

    // The output is built whole before the first byte is written. Sessions uses the entire
    // analysis, stats only its Stats part.
    std::string text;
    if (!stats)
        text = o.format == "json" ? SessionsJson(a, name) : SessionsText(a, name);
    else if (o.format == "json")
        text = StatsJson(a.Stats, name);
    else if (o.format == "csv")
        text = StatsCsv(a.Stats, name);
    else
        text = StatsText(a.Stats, name);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A failed write to standard output is reported as for every command
    // (main checks it to the last byte).
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return kExitFailed;
    // Comes after the write check, so when the output failed and the trace is also incomplete, the
    // status is 1 and not 3. The flush above has already sent the text out before this message
    // appears.
    if (!result.Ok())
        return ReportPartial(o.file, result);
    return kExitOk;
}

// Registers the command when the program's static objects are constructed. The name is repeated in
// the call of Run, which uses it for its messages, and the formats listed in the help must match
// those in Run.
qtr::Register g_sessions(
    "sessions", "sessions FILE [--filter EXPR] [--format text|json]",
    "the card sessions: applications, secure channels, PIN checks, failures",
    qtr::Help{.options = "  FILE          a trace file\n"
                         "  --filter EXPR only the rows EXPR keeps (described below)\n"
                         "  --format F    text (default): one line per node, indented by level:\n"
                         "                  reader ID \"NAME\"\n"
                         "                    card session (how it began), ATR, protocol, how it ended\n"
                         "                      application NAME (AID) or file/path, channel N\n"
                         "                        secure channel SCP0x, key version, security level\n"
                         "                        PIN verification, reference XX: passed/failed/...\n"
                         "                        failed: COMMAND -> SW or status\n"
                         "                each followed by its items and rows, first and last\n"
                         "                (\"items 3-9 (rows 2-8), 7 rows, 1.250 ms\"; the time from\n"
                         "                the first request's start to the last one's end, with\n"
                         "                timing); json: the same tree as one object (README)\n"
                         "  A card session runs from a power-up (or the first request after a card\n"
                         "  insertion or at the trace's start) to the power-down, the card's\n"
                         "  removal or a request that finds no card. An application runs from its\n"
                         "  SELECT to the next SELECT on its logical channel (class byte, MANAGE\n"
                         "  CHANNEL) or the session's end. A failure is a row that 'failed' keeps\n"
                         "  (described below); a failed VERIFY is shown as its PIN verification.\n",
              .examples = "qtr sessions trace.qtr\nqtr sessions trace.qtr --format json --filter 'reader == 2'\n",
              .filter = true},
    [](const std::vector<std::string>& args) { return Run("sessions", args, false); });

// Shares Run with sessions; the true turns on csv and the plot options. Without --size Run hands
// on 0 and 0, so the 1000x600 in this help is not set here but has to agree with what the drawing
// side uses.
qtr::Register g_stats(
    "stats", "stats FILE [--filter EXPR] [--format F | --plot KIND -o OUT]",
    "counts per reader, request, INS, SW and outcome; durations; rates",
    qtr::Help{.options = "  FILE          a trace file\n"
                         "  --filter EXPR only the rows EXPR keeps (described below)\n"
                         "  --format F    text (default), json or csv (the README has the layouts):\n"
                         "                rows per reader, request, status, outcome (ok, failed, PIN\n"
                         "                checks), INS by class family and SW; with timing the\n"
                         "                durations of transmits per INS (count, min, median, p95,\n"
                         "                max in ms; median and p95 by nearest rank) and as a\n"
                         "                histogram; requests per second per reader\n"
                         "  --plot KIND   draws a chart instead: timeline (requests per second per\n"
                         "                reader), durations (histogram and per-INS medians), ins\n"
                         "                (the INS mix) or sw (the SW mix)\n"
                         "  -o OUT        the chart's file: OUT.png or OUT.svg (with --plot)\n"
                         "  --size WxH    the chart's size in pixels (default 1000x600)\n",
              .examples = "qtr stats trace.qtr\nqtr stats trace.qtr --format csv --filter 'code == transmit'\n"
                          "qtr stats trace.qtr --plot durations -o durations.png\n",
              .filter = true},
    [](const std::vector<std::string>& args) { return Run("stats", args, true); });

}  // namespace
