// qtr subcommands of the clipboard text: xml (what Copy places on the
// clipboard for rows of a trace) and paste (a clipboard text pasted into a
// trace, saved as a new file).
//
// Exit status (ExitStatus.h): 0 on success; 2 for bad arguments or an input
// that cannot be read; 1 when the output cannot be written; 3 when the trace
// file breaks off or its counts cannot be met.
#include "Command.h"
#include "Options.h"
#include "SafeOutput.h"
#include "TraceLoad.h"
#include "TraceRows.h"

#include "engine/RowList.h"
#include "base/SystemCalls.h"
#include "engine/VarnoltDoc.h"
#include "files/EditCommands.h"
#include "files/Clipboard.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace qtr;

// The command list's order with a selection of rows, as the window has it.
class CSelectableRows : public CRowList {
public:
    // n counts within the selection, not within the list: with rows 1 and 3 selected, n = 1 gives
    // row 3. An n below zero or past the last selected row gives nullptr.
    CTraceItem* GetSelectedItem(int n) const override
    {
        if (n < 0 || static_cast<size_t>(n) >= Selected.size())
            return nullptr;
        return GetRow(Selected[static_cast<size_t>(n)]);
    }
    // Makes these row positions the selection (ascending, each once).
    void Select(std::vector<size_t> rows)
    {
        // Sorting has to come first, as std::unique drops only neighbouring duplicates: 3 1 3
        // becomes 1 3 3, then 1 3. The selection therefore follows the order of the rows and not
        // the order in which they were typed.
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        Selected = std::move(rows);
    }

private:
    std::vector<size_t> Selected;
};

// A document with what Copy and Paste need around it: a view that holds the selection and a
// clipboard in memory. The constructor hands doc the addresses of its neighbours, so a Document is
// used where it was made and not copied or moved.
struct Document {
    CVarnoltDoc doc;
    CSelectableRows rows;
    CMemoryClipboard clipboard;

    Document()
    {
        doc.AddView(&rows);
        doc.SetClipboard(&clipboard);
    }
};

// The row numbers are collected while the options are parsed, but can be checked against the trace
// only once it is loaded. The text itself comes from EditCommands::Copy, which works on the
// selection made here and leaves its result in d.clipboard.
int RunXml(const std::vector<std::string>& args)
{
    std::string file;
    std::vector<size_t> wanted;
    auto row = [&wanted](const std::string& word) -> Why {
        size_t n = 0;
        if (!ParseRowNumber(word, n))
            return "ROW is a row number from 0";
        wanted.push_back(n);
        return Why();
    };
    COptions options("xml");
    options
        .First([&file](const std::string& word) -> Why {
            file = word;
            return word.empty() ? "FILE is missing" : Why();
        })
        .Operands(row)
        .Unknown(row);
    if (!options.Parse(args))
        return kExitUsage;
    if (file.empty())
        return options.Error("FILE is missing");
    Document d;
    TraceFileResult result;
    // A status of 0 or more ends the command here. A negative one means there is a trace to work
    // on, though result may still say that it is incomplete; that case is reported after the
    // output.
    if (int rc = LoadTrace(d.doc, file, result); rc >= 0)
        return rc;
    const size_t count = d.rows.GetRowCount();
    // Every requested row is checked before anything is copied, so one bad number means no text at
    // all on standard output. With 5 rows the last valid number is 4.
    for (size_t row : wanted) {
        if (row >= count) {
            std::fprintf(stderr, "qtr xml: %s: no row %zu (the file has %zu row%s)\n", file.c_str(), row, count,
                         count == 1 ? "" : "s");
            // In a trace that was read only in part, the row may lie behind the break, so the
            // status tells of the partial file and not of a wrong argument.
            return result.Ok() ? kExitUsage : ReportPartial(file, result);
        }
    }
    // No ROW means the whole list. For a trace without rows wanted stays empty here too, and so
    // does the selection.
    if (wanted.empty()) {
        for (size_t row = 0; row < count; ++row)
            wanted.push_back(row);
    }
    d.rows.Select(std::move(wanted));
    EditCommands::Copy(d.doc);
    if (d.clipboard.Text) {
        // Written by length, with no newline added, so the output is exactly the clipboard's
        // bytes. A failed write is not looked at here: main checks standard output after the
        // command returns.
        std::fwrite(d.clipboard.Text->data(), 1, d.clipboard.Text->size(), stdout);
    } else {
        std::fprintf(stderr, "qtr xml: %s: the trace has no rows: nothing to copy\n", file.c_str());
    }
    // What could be copied goes out before the partial read is reported; the rows that were read
    // are still printed in that case.
    std::fflush(stdout);
    if (!result.Ok())
        return ReportPartial(file, result);
    return kExitOk;
}

// Appends the bytes of the file to text, unchanged because of the binary mode. On false, errno
// holds the reason for the caller's message, and text may already hold the part read before the
// error.
bool ReadWholeFile(const std::string& path, std::string& text)
{
    std::FILE* f = OpenStdioFile(path, "rb");
    if (f == nullptr)
        return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    // fread returns 0 both at the end and on an error, and only ferror tells them apart. errno is
    // saved at once and put back after fclose, which may change it.
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    errno = err;
    return !failed;
}

// Arguments are checked first, then the output is begun, and only then are the inputs read. OUT
// gets its content in one place, SaveTraceInto near the end, so each earlier return happens before
// any trace data is written.
int RunPaste(const std::vector<std::string>& args)
{
    std::string xml, into, out;
    COptions options("paste");
    options.Value({"-o"}, "-o needs a file name", KeepOnce(out, "one -o OUT only"), true)
        .Value({"--into"}, "--into needs a trace file", KeepOnce(into, "one --into FILE only"), true)
        .Operands(OneOperand(xml, "XMLFILE is empty", "unexpected argument '%s'"));
    if (!options.Parse(args))
        return kExitUsage;
    // --into is optional, so an empty name is accepted for it but not for XMLFILE and OUT. Equal
    // names are caught here by spelling alone.
    if (xml.empty() || out.empty() || (!into.empty() && into == out))
        return options.Error(xml.empty()   ? "XMLFILE is missing"
                             : out.empty() ? "-o OUT is missing"
                                           : "OUT must be another file than FILE");
    // Two different spellings can still name one file, for instance a path and a link to it, so
    // the files themselves are compared as well. This must precede output.Begin, which starts work
    // on OUT.
    if (IsSameFile(xml, out) || IsSameFile(into, out))
        return RefuseOwnInput("paste", out);
    CSafeOutput output(out);
    std::string error;
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return output.FailureStatus();
    }
    std::string text;
    if (!ReadWholeFile(xml, text)) {
        std::fprintf(stderr, "qtr: %s: cannot open: %s\n", xml.c_str(), SystemReason(errno).c_str());
        return kExitCannotRead;
    }

    Document d;
    if (!into.empty()) {
        TraceFileResult result;
        if (int rc = LoadTrace(d.doc, into, result); rc >= 0)
            return rc;
        // Stricter than xml: a trace that was read only in part is not pasted into, since the
        // saved file would look like a whole one.
        if (!result.Ok())
            return ReportPartialNotWritten(into, result, out);
    }
    // Paste's effect is measured by the growth of the document: 5 items before and 8 after make 3
    // added. The count has to be taken after --into is loaded, or its items would be counted too.
    const size_t before = d.doc.GetItemCount();
    // Noted before the move below, after which the content of text can no longer be relied on.
    const bool emptyText = text.empty();
    d.clipboard.Text = std::move(text);
    EditCommands::Paste(d.doc);
    const size_t added = d.doc.GetItemCount() - before;
    // Copy never makes a text without items: one that gives none is no
    // clipboard text (or an empty file).
    if (added == 0) {
        std::fprintf(stderr, "qtr: %s: not a clipboard text%s\n", xml.c_str(), emptyText ? " (it is empty)" : "");
        return kExitUsage;
    }

    if (!SaveTraceInto(output, d.doc, 0, error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return kExitFailed;
    }
    // Beside a trace written to standard output the count goes to stderr.
    std::fprintf(output.InPlace() && output.Path() == "-" ? stderr : stdout, "%zu item%s added\n", added,
                 added == 1 ? "" : "s");
    return kExitOk;
}

// Constructed during static initialisation, so the command is known before main looks it up; no
// other file has to name it.
qtr::Register g_xml("xml", "xml FILE [ROW...]",
                    "the clipboard text Copy makes for those rows (from 0; all rows when none are given)",
                    qtr::Help{.options = "  FILE         a trace file\n"
                                         "  ROW...       rows of the command list, counted from 0 (as qtr rows\n"
                                         "               lists them)\n",
                              .examples = "qtr xml trace.qtr 0 1 > items.xml\n"},
                    RunXml);
qtr::Register g_paste("paste", "paste XMLFILE [--into FILE] -o OUT",
                      "pastes the items of a clipboard text into FILE (or an empty trace) and saves OUT",
                      qtr::Help{.options = "  XMLFILE      a clipboard text (as qtr xml writes it); one that holds no\n"
                                           "               items is not a clipboard text (exit 2)\n"
                                           "  --into FILE  the trace to paste into (default: an empty trace)\n"
                                           "  -o OUT       the file to write, other than FILE ('-' for standard\n"
                                           "               output): version 150, or 160 when items carry timing; it\n"
                                           "               appears only when it was written whole\n",
                                .examples = "qtr paste items.xml --into trace.qtr -o more.qtr\n"},
                      RunPaste);

}  // namespace
