// qtr subcommands that read trace files: rows, detail, log, readers, info,
// convert.
//
// Exit status (ExitStatus.h): 0 when the whole file was read; 2 for bad
// arguments or a file that cannot be opened, is no trace file or has an
// unsupported version (nothing printed); 3 when it breaks off or its counts
// cannot be met (what was read is printed, then the message); 1 when an
// output cannot be written.
#include "BlockOrder.h"
#include "Command.h"
#include "Options.h"
#include "SafeOutput.h"
#include "TraceLoad.h"
#include "TraceRows.h"

#include "decode/Decode.h"
#include "decode/Summary.h"
#include "filter/Filter.h"
#include "engine/RowList.h"
#include "files/StoreFile.h"
#include "store/StoreTrace.h"
#include "store/TraceStore.h"
#include "text/TimeDisplay.h"
#include "text/Timing.h"
#include "text/Vocabulary.h"

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace qtr;

using Loaded = LoadedTrace;

// A trace read straight from its store (nothing copied), for the commands
// that want its readers and message lines only.
struct StoreLoaded {
    std::unique_ptr<CStoreTrace> trace;
    TraceFileResult result;
    std::string path;

    // LoadStore's answer: -1 to go on (the whole file or a part was read).
    int Load(const std::string& file)
    {
        path = file;
        auto store = std::make_unique<CTraceStore>();
        if (const int rc = LoadStore(*store, file, result); rc >= 0)
            return rc;
        trace = std::make_unique<CStoreTrace>(std::move(store));
        return -1;
    }
    int Finish() const
    {
        std::fflush(stdout);
        return result.Ok() ? kExitOk : ReportPartial(path, result);
    }
};

// Cell and field texts go on one line each: TAB, CR and LF inside a text
// (a reader name from a file may hold any character) are shown as spaces.
std::string OneLine(std::string s)
{
    for (char& c : s)
        if (c == '\t' || c == '\r' || c == '\n')
            c = ' ';
    return s;
}

// The rows of a store in list order, for the filter, which looks at a row's
// neighbours too: the items are viewed where they lie, the last few kept
// (a row and the rows around it are there at once).
class CStoreRowList final : public IDecodeList {
public:
    CStoreRowList(const CTraceStore& store, const CStoreRowOrder& order) : m_store(store), m_order(order) {}
    size_t GetDecodeCount() const override { return m_order.Count(); }
    const CTraceItem* GetDecodeItem(size_t row) const override
    {
        if (row >= m_order.Count())
            return nullptr;
        Slot& slot = m_slots[row % kSlots];
        if (slot.row != row) {
            CTraceItem& item = slot.view.View(m_store, m_order.Item(row));
            item.ItemId = m_order.Number(row);
            slot.row = row;
            slot.item = &item;
        }
        return slot.item;
    }

private:
    static constexpr size_t kSlots = 16;
    struct Slot {
        size_t row = SIZE_MAX;
        CTraceItem* item = nullptr;
        CStoreItemView view;
    };
    const CTraceStore& m_store;
    const CStoreRowOrder& m_order;
    mutable Slot m_slots[kSlots];
};

// OneLine of s, appended to line.
void AppendOneLine(std::string& line, const std::string& s)
{
    const size_t at = line.size();
    line += s;
    unsigned char* p = reinterpret_cast<unsigned char*>(line.data());
    for (size_t i = at; i < line.size(); ++i) {
        const unsigned char c = p[i];
        const bool control = c == '\t' || c == '\r' || c == '\n';
        p[i] = control ? static_cast<unsigned char>(' ') : c;
    }
}

std::string Crlf2Lf(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
            continue;
        out += s[i];
    }
    return out;
}

// The reading of a command that takes one FILE and no option.
bool OneFileArg(const char* name, const std::vector<std::string>& args, std::string& file)
{
    COptions options(name);
    options.Operands(OneOperand(file, "FILE is empty", "one FILE only"));
    if (!options.Parse(args))
        return false;
    if (file.empty()) {
        options.Error("FILE is missing");
        return false;
    }
    return true;
}

struct RowsOptions {
    std::string file;
    std::optional<std::string> expression;
    bool duration = false;
    bool info = false;
    std::optional<TimeDisplay> time;
};

// --duration appends the Duration column (empty for items without timing),
// --info the Info column; --time FORM shows the Time column in that form;
// --filter EXPR keeps the rows EXPR keeps.
bool ParseRowsOptions(const std::vector<std::string>& args, RowsOptions& o)
{
    COptions options("rows");
    options.Flag("--duration", o.duration)
        .Flag("--info", o.info)
        .Value({"--time"}, "--time needs absolute, relative or delta",
               [&o](const std::string& form) -> Why {
                   if (o.time)
                       return "one --time FORM only";
                   o.time = TimeDisplayFromOption(form);
                   return o.time ? Why() : "--time is absolute, relative or delta, not '" + form + "'";
               })
        .Value({"--filter"}, "--filter needs an expression (qtr rows --help describes them)",
               KeepOnce(o.expression, "one --filter EXPR only"))
        .Operands(OneOperand(o.file, "FILE is empty", "one FILE only"));
    if (!options.Parse(args))
        return false;
    if (o.file.empty()) {
        options.Error("FILE is missing");
        return false;
    }
    return true;
}

// The lines of qtr rows over a store in list order: the title line, then
// the rows the filter keeps, made in blocks (by several threads at once).
class CRowsText {
public:
    CRowsText(const RowsOptions& o, const CTraceStore& store, const CStoreRowOrder& order, const CFilter& filter)
        : m_o(o), m_store(store), m_order(order), m_filter(filter)
    {
        m_relative = o.time && (*o.time == TimeDisplay::SinceFirst || *o.time == TimeDisplay::SincePrevious);
        if (m_relative && order.Count() > 0) {
            CStoreRowList list(store, order);
            m_firstTime = TimeOf(*list.GetDecodeItem(0));
        }
    }

    std::string Titles() const
    {
        std::string text;
        for (int c = 0; c < kColumnCount; ++c) {
            if (c)
                text += '\t';
            text += kColumns[c].Title;
        }
        if (m_o.duration)
            text += std::string("\t") + kDurationColumnTitle;
        if (m_o.info)
            text += std::string("\t") + kInfoColumnTitle;
        return text + '\n';
    }

    // The lines of rows [from, to).
    void MakeBlock(size_t from, size_t to, std::string& out) const
    {
        CStoreRowList list(m_store, m_order);
        const bool delta = m_o.time && *m_o.time == TimeDisplay::SincePrevious;
        // The relative forms count from the first row's time; delta from
        // the previous row written, before this block the filter's last.
        CTraceItem previousTime;
        bool havePrevious = delta && PreviousShown(list, from, previousTime);
        for (size_t row = from; row < to; ++row) {
            const CTraceItem& item = *list.GetDecodeItem(row);
            const ReaderInfo* reader = ReaderOf(item.ReaderId);
            if (!m_filter.Matches(list, row, reader))
                continue;
            RowTexts texts = BuildRowTexts(item, reader);
            if (m_o.time && *m_o.time != TimeDisplay::TimeOfDay)
                texts[1] = TimeDisplayText(item, *m_o.time, m_relative ? &m_firstTime : nullptr,
                                           havePrevious ? &previousTime : nullptr);
            if (delta) {
                previousTime = TimeOf(item);
                havePrevious = true;
            }
            AppendRow(out, item, texts);
        }
    }

private:
    static CTraceItem TimeOf(const CTraceItem& item)
    {
        CTraceItem t;
        t.TimeInsert = item.TimeInsert;
        t.HasTiming = item.HasTiming;
        t.TimeComplete = item.TimeComplete;
        return t;
    }

    // The readers of the file once its reader section was read whole (the
    // document's active list), else none.
    const ReaderInfo* ReaderOf(uint32_t id) const
    {
        if (!m_store.ReadersWhole())
            return nullptr;
        for (const ReaderInfo& r : m_store.Readers())
            if (static_cast<uint32_t>(r.Id) == id)
                return &r;
        return nullptr;
    }

    // The time of the last row before `from` that the filter keeps.
    bool PreviousShown(const CStoreRowList& list, size_t from, CTraceItem& time) const
    {
        for (size_t back = from; back-- > 0;) {
            const CTraceItem& item = *list.GetDecodeItem(back);
            if (m_filter.Matches(list, back, ReaderOf(item.ReaderId))) {
                time = TimeOf(item);
                return true;
            }
        }
        return false;
    }

    void AppendRow(std::string& out, const CTraceItem& item, const RowTexts& texts) const
    {
        for (int c = 0; c < kColumnCount; ++c) {
            if (c)
                out += '\t';
            // Numbers, times and hex bytes (number, time, lengths, status,
            // data, data returned) never hold a line end or a tab.
            if (c == 0 || c == 1 || c == 5 || c == 6 || c == 7 || c == 9 || c == 16 || c == 19)
                out += texts[c];
            else
                AppendOneLine(out, texts[c]);
        }
        if (m_o.duration) {
            out += '\t';
            out += DurationText(item);
        }
        if (m_o.info) {
            out += '\t';
            AppendOneLine(out, ItemSummary(item));
        }
        out += '\n';
    }

    const RowsOptions& m_o;
    const CTraceStore& m_store;
    const CStoreRowOrder& m_order;
    const CFilter& m_filter;
    bool m_relative = false;
    CTraceItem m_firstTime;
};

int RunRows(const std::vector<std::string>& args)
{
    RowsOptions o;
    if (!ParseRowsOptions(args, o))
        return kExitUsage;
    CFilter filter;
    if (!ParseFilterOption(o.expression, filter))
        return kExitUsage;
    // Straight from the store: the rows' items are viewed where they lie.
    CTraceStore store;
    TraceFileResult result;
    if (int rc = LoadStore(store, o.file, result); rc >= 0)
        return rc;
    CStoreRowOrder order;
    order.Build(store);
    const CRowsText rows(o, store, order, filter);
    const std::string titles = rows.Titles();
    std::fwrite(titles.data(), 1, titles.size(), stdout);
    ForEachBlockInOrder(
        order.Count(), [&rows](size_t from, size_t to, std::string& out) { rows.MakeBlock(from, to, out); },
        [](const std::string& block) { std::fwrite(block.data(), 1, block.size(), stdout); });
    std::fflush(stdout);
    if (result.Ok())
        return kExitOk;
    return ReportPartial(o.file, result);
}

int RunDetail(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    COptions options("detail");
    options.Operands(AllOperands(words));
    if (!options.Parse(args))
        return kExitUsage;
    size_t row = 0;
    if (words.size() != 2 || !ParseRowNumber(words[1], row))
        return options.Error(words.size() != 2 ? "FILE and ROW are needed"
                                               : "ROW is a row number from 0: '" + words[1] + "'");
    const std::string& file = words[0];
    Loaded t;
    if (int rc = t.Load(file); rc >= 0)
        return rc;
    const CTraceItem* item = row < t.rows.GetRowCount() ? t.rows.GetRow(row) : nullptr;
    if (!item) {
        std::fprintf(stderr, "qtr detail: %s: no row %zu (the file has %zu row%s)\n", file.c_str(), row,
                     t.rows.GetRowCount(), t.rows.GetRowCount() == 1 ? "" : "s");
        return t.result.Ok() ? kExitUsage : Finish(t);
    }
    std::printf("%s\n--\n%s\n--\n%s\n", Crlf2Lf(CommandDetailText(*item)).c_str(),
                BytesDetailText(item->DataIn.get(), item->DataInLen).c_str(),
                BytesDetailText(item->DataOut.get(), item->DataOutLen).c_str());
    return Finish(t);
}

int RunLog(const std::vector<std::string>& args)
{
    std::string file;
    if (!OneFileArg("log", args, file))
        return kExitUsage;
    StoreLoaded t;
    if (int rc = t.Load(file); rc >= 0)
        return rc;
    for (size_t i = 0; i < t.trace->GetLineCount(); ++i) {
        const CMessageLine* line = t.trace->GetLine(i);
        std::printf("%02d:%02d:%02d.%03d\t%s\n", line->Time.wHour, line->Time.wMinute, line->Time.wSecond,
                    line->Time.wMilliseconds, OneLine(line->Text).c_str());
    }
    return t.Finish();
}

int RunReaders(const std::vector<std::string>& args)
{
    std::string file;
    if (!OneFileArg("readers", args, file))
        return kExitUsage;
    StoreLoaded t;
    if (int rc = t.Load(file); rc >= 0)
        return rc;
    // The readers of the file, once its reader section was read whole.
    const IReader* readers = t.trace->GetReaders();
    const unsigned n = readers->GetCount();
    for (unsigned i = 0; i < n; ++i) {
        const ReaderInfo* r = readers->GetAt(i);
        auto text = [](const std::optional<std::string>& s) { return s ? OneLine(*s) : std::string(); };
        std::printf("%d\t%s\t%s\t%s\t%s\t%s\t%d\n", r->Id, r->Name ? OneLine(*r->Name).c_str() : "-",
                    text(r->Product).c_str(), text(r->Manufacturer).c_str(), text(r->InstanceId).c_str(),
                    text(r->Service).c_str(), r->Removed ? 1 : 0);
    }
    return t.Finish();
}

int RunInfo(const std::vector<std::string>& args)
{
    std::string file;
    if (!OneFileArg("info", args, file))
        return kExitUsage;
    // Counts and sums only: the mapped file is checked and counted, no index
    // is built.
    CTraceStore store;
    TraceFileResult result;
    if (int rc = LoadStore(store, file, result, true); rc >= 0)
        return rc;
    const uint64_t in = store.InBytes(), out = store.OutBytes();
    if (result.Journal)
        std::printf("version: journal\n");
    else
        std::printf("version: %d\n", result.Version);
    std::printf("readers: %zu\n", store.ReadersWhole() ? store.Readers().size() : size_t(0));
    std::printf("items: %zu\n", store.Count());
    std::printf("messages: %zu\n", store.Lines().size());
    std::printf("input bytes: %llu\n", static_cast<unsigned long long>(in));
    std::printf("output bytes: %llu\n", static_cast<unsigned long long>(out));
    std::printf("total bytes: %llu\n", static_cast<unsigned long long>(in + out));
    if (const size_t timed = store.TimedCount())
        std::printf("timing: yes (%zu of %zu items)\n", timed, store.Count());
    else
        std::printf("timing: no\n");
    std::fflush(stdout);
    if (result.Ok())
        return kExitOk;
    return ReportPartial(file, result);
}

int RunConvert(const std::vector<std::string>& args)
{
    std::string in, out;
    int32_t version = 0;  // 0: 160 when the trace holds timing, else 150
    COptions options("convert");
    options.Value({"-o"}, "-o needs a file name", KeepOnce(out, "one -o OUT only"), true)
        .Value({"--version"}, "--version takes 150 (the version without timing), once",
               [&version](const std::string& v) -> Why {
                   if (v != "150" || version != 0)
                       return "--version takes 150 (the version without timing), once";
                   version = kTraceFileVersion;
                   return Why();
               })
        .Operands(OneOperand(in, "unexpected argument '%s'", "unexpected argument '%s'"));
    if (!options.Parse(args))
        return kExitUsage;
    if (in.empty() || out.empty())
        return options.Error(in.empty() ? "IN is missing" : "-o OUT is missing");
    if (IsSameFile(in, out))
        return RefuseOwnInput("convert", out);
    // OUT is looked at before IN is read: one that cannot be written ends
    // the run at once.
    CSafeOutput output(out);
    std::string error;
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return output.FailureStatus();
    }
    // The store's blocks are written as they lie: no document in between.
    CTraceStore store;
    TraceFileResult result;
    if (int rc = LoadStore(store, in, result); rc >= 0)
        return rc;
    if (!result.Ok()) {
        // Save stays disabled for a partial trace: nothing is written.
        return ReportPartialNotWritten(in, result, out);
    }
    if (!SaveStoreInto(output, store, version, error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

qtr::Register g_rows("rows", "rows FILE [--duration] [--info] [--time absolute|relative|delta] [--filter EXPR]",
                     "the command list: the 20 column titles, then one line per row (TAB-separated); "
                     "--duration appends the Duration column, --info the Info column",
                     qtr::Help{
                         .options = "  FILE           a trace file (.qtr, versions 100, 105, 106, 150, 160) or a\n"
                                    "                 recording's journal\n"
                                    "  --duration     appends the Duration column (empty for items without\n"
                                    "                 timing)\n"
                                    "  --info         appends the Info column: the command and what its answer\n"
                                    "                 means (\"VERIFY key 81 -> 63 C2: wrong, 2 tries left\"),\n"
                                    "                 for other requests the request, its value and the status\n"
                                    "  --time FORM    the Time column as absolute (date and time), relative\n"
                                    "                 (seconds since the first item) or delta (since the\n"
                                    "                 previous row shown); to the microsecond for items with\n"
                                    "                 timing\n"
                                    "  --filter EXPR  only the rows that EXPR keeps (described below); a bad\n"
                                    "                 EXPR is a usage error\n",
                         .examples = "qtr rows trace.qtr --info\n"
                                     "qtr rows trace.qtr --time relative --filter 'ins == VERIFY and sw != 9000'\n",
                         .filter = true},
                     RunRows);
qtr::Register g_detail("detail", "detail FILE ROW",
                       "the Command, Send and Receive texts of row ROW (from 0), separated by '--' lines",
                       qtr::Help{.options = "  FILE         a trace file\n"
                                            "  ROW          a row of the command list, counted from 0 (as qtr rows\n"
                                            "               lists them)\n",
                                 .examples = "qtr detail trace.qtr 0\n"},
                       RunDetail);
qtr::Register g_log("log", "log FILE", "the message log: time, TAB, text",
                    qtr::Help{.options = "  FILE         a trace file (versions before 105 have no message log)\n",
                              .examples = "qtr log trace.qtr\n"},
                    RunLog);
qtr::Register g_readers("readers", "readers FILE",
                        "the readers of the file: Id, Name, Product, Manufacturer, InstanceId, Service, "
                        "Removed (TAB-separated)",
                        qtr::Help{.options = "  FILE         a trace file\n", .examples = "qtr readers trace.qtr\n"},
                        RunReaders);
qtr::Register g_info("info", "info FILE",
                     "version, reader, item and message counts, byte totals, whether the items have timing",
                     qtr::Help{.options = "  FILE         a trace file\n", .examples = "qtr info trace.qtr\n"},
                     RunInfo);
qtr::Register g_convert("convert", "convert IN -o OUT [--version 150]",
                        "opens IN (any readable version) and saves it as OUT: version 160 when it has timing, "
                        "else 150",
                        qtr::Help{
                            .options = "  IN           a trace file; one that breaks off is not converted (exit 3)\n"
                                       "  -o OUT       the file to write ('-' for standard output); it appears only\n"
                                       "               when it was written whole\n"
                                       "  --version 150  writes version 150 (without the timing)\n",
                            .examples = "qtr convert old.qtr -o new.qtr\n"
                                        "qtr convert timed.qtr -o plain.qtr --version 150\n"},
                        RunConvert);

}  // namespace
