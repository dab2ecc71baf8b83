// qtr decode: the decode tree of rows of a trace file.
//
// For each row (list order, from 0; all rows when none are given) a line
// "#ROW item ITEMNUMBER", the tree as "label: value" lines indented by two
// blanks per level, then an empty line. Exit status as `qtr rows`
// (ExitStatus.h): 0 the whole file was read; 2 for bad arguments, a row the
// file does not have or a file that cannot be used; 3 it breaks off (what
// was read is decoded, then the message).
#include "BlockOrder.h"
#include "Command.h"
#include "Options.h"
#include "TraceLoad.h"
#include "TraceRows.h"

#include "decode/Decode.h"
#include "decode/Secrets.h"
#include "filter/Filter.h"
#include "engine/RowList.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qtr;

int RunDecode(const std::vector<std::string>& args)
{
    std::string file;
    std::vector<size_t> wanted;
    std::optional<std::string> expression;
    bool hideSecrets = false;
    auto row = [&wanted](const std::string& word) -> Why {
        size_t n = 0;
        if (!ParseRowNumber(word, n))
            return "'" + word + "' is no row number";
        wanted.push_back(n);
        return Why();
    };
    COptions options("decode");
    options
        .First([&file](const std::string& word) -> Why {
            if (word.empty())
                return "FILE is missing";
            if (word[0] == '-')
                return "unknown option '" + word + "'";
            file = word;
            return Why();
        })
        .Flag("--hide-secrets", hideSecrets)
        .Value({"--filter"}, "--filter needs an expression", KeepOnce(expression, "one --filter only"))
        .Operands(row)
        .Unknown(row);
    if (!options.Parse(args))
        return kExitUsage;
    if (file.empty())
        return options.Error("FILE is missing");

    CFilter filter;
    if (!ParseFilterOption(expression, filter))
        return kExitUsage;

    LoadedTrace t;
    if (int rc = t.Load(file); rc >= 0)
        return rc;
    const ITraceView& doc = t.Trace();
    const CRowList& rows = t.rows;
    const TraceFileResult& result = t.result;

    const size_t count = rows.GetRowCount();
    for (size_t row : wanted) {
        if (row >= count && result.Ok()) {
            std::fprintf(stderr, "qtr decode: %s: no row %zu (the file has %zu row%s)\n", file.c_str(), row, count,
                         count == 1 ? "" : "s");
            return kExitUsage;
        }
    }
    // Every row when none are given (no list of them is made).
    const bool all = wanted.empty();

    // The rows are decoded in blocks on a few threads (the decoder keeps no
    // state between calls, the trace is only read) and written in order;
    // each block reads the items where they lie, into views of its own.
    const auto decodeBlock = [&](size_t from, size_t to, std::string& text) {
        CDecodeNode root;  // rebuilt in place for each row
        const CRowDecodeList list(rows);
        for (size_t k = from; k < to; ++k) {
            list.Release();
            const size_t row = all ? k : wanted[k];
            const CTraceItem* item = list.GetDecodeItem(row);
            if (item == nullptr)
                continue;  // past the end of a file that broke off: its message follows
            if (!filter.Matches(list, row, doc.GetReader(item->ReaderId)))
                continue;  // the rows keep their numbers; the others are left out
            if (hideSecrets)
                DecodeItemHidingSecrets(root, list, row);
            else
                DecodeItemInto(root, list, row);
            text += '#';
            text += std::to_string(row);
            text += " item ";
            text += root.Value;
            text += '\n';
            AppendDecodeTreeText(text, root);
            text += '\n';
        }
    };
    ForEachBlockInOrder(all ? count : wanted.size(), decodeBlock,
                        [](const std::string& block) { std::fwrite(block.data(), 1, block.size(), stdout); });
    std::fflush(stdout);
    if (!result.Ok())
        return ReportPartial(file, result);
    return kExitOk;
}

qtr::Register g_decode("decode", "decode FILE [--filter EXPR] [--hide-secrets] [ROW...]",
                       "the decode tree of rows (all when none are given): request, status, APDU, answer",
                       qtr::Help{
                           .options = "  FILE           a trace file\n"
                                      "  ROW...         rows of the command list, counted from 0 (all rows when\n"
                                      "                 none are given); for each a line \"#ROW item ITEMNUMBER\",\n"
                                      "                 the tree as \"label: value\" lines indented by two blanks\n"
                                      "                 per level, and an empty line\n"
                                      "  --filter EXPR  only the rows (of those given) that EXPR keeps (described\n"
                                      "                 below)\n"
                                      "  --hide-secrets PINs and keys (the data of VERIFY, CHANGE REFERENCE DATA,\n"
                                      "                 PUT KEY, LOAD KEYS ...) as ** per byte; shown without it\n",
                           .examples = "qtr decode trace.qtr 0 2\n"
                                       "qtr decode trace.qtr --filter failed --hide-secrets\n",
                           .filter = true},
                       RunDecode);

}  // namespace
