// qtr decode: the decode tree of rows of a trace file.
//
// For each row (list order, from 0; all rows when none are given) a line
// "#ROW item ITEMNUMBER", the tree as "label: value" lines indented by two
// blanks per level, then an empty line. Exit status as `qtr rows`: 0 the
// whole file was read, 2 it cannot be opened, 3 it breaks off (what was read
// is decoded, then the message); 1 for bad arguments or a row the file does
// not have.
#include "Command.h"
#include "TraceLoad.h"

#include "decode/Decode.h"
#include "engine/RowList.h"
#include "engine/VarnoltDoc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace qtr;

class CRowDecodeList final : public IDecodeList {
public:
    explicit CRowDecodeList(const CRowList& rows) : m_rows(rows) {}
    size_t GetDecodeCount() const override { return m_rows.GetRowCount(); }
    const CTraceItem* GetDecodeItem(size_t index) const override { return m_rows.GetRow(index); }

private:
    const CRowList& m_rows;
};

constexpr const char* kUsage = "usage: qtr decode FILE [ROW...]   (ROW counts from 0)\n";

int RunDecode(const std::vector<std::string>& args)
{
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::printf("%s\nPrints the decode tree of each row given (all rows when none are):\n"
                    "a line \"#ROW item ITEMNUMBER\", the tree as \"label: value\" lines indented\n"
                    "by two blanks per level, and an empty line.\n",
                    kUsage);
        return kExitOk;
    }
    if (args.empty() || args[0].empty() || args[0][0] == '-') {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::vector<size_t> wanted;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = a.empty() || a[0] == '-' ? 0 : std::strtoull(a.c_str(), &end, 10);
        if (a.empty() || a[0] == '-' || end == nullptr || *end != '\0' || errno == ERANGE) {
            std::fprintf(stderr, "qtr decode: '%s' is no row number\n%s", a.c_str(), kUsage);
            return kExitUsage;
        }
        wanted.push_back(static_cast<size_t>(v));
    }

    CVarnoltDoc doc;
    CRowList rows;
    doc.AddView(&rows);
    TraceFileResult result;
    if (int rc = LoadTrace(doc, args[0], result); rc >= 0)
        return rc;

    const size_t count = rows.GetRowCount();
    for (size_t row : wanted) {
        if (row >= count && result.Ok()) {
            std::fprintf(stderr, "qtr: no row %zu (the file has %zu rows)\n", row, count);
            return kExitUsage;
        }
    }
    if (wanted.empty())
        for (size_t i = 0; i < count; ++i)
            wanted.push_back(i);

    CRowDecodeList list(rows);
    std::string text;
    CDecodeNode root;  // rebuilt in place for each row
    for (size_t row : wanted) {
        const CTraceItem* item = rows.GetRow(row);
        if (item == nullptr)
            continue;  // past the end of a file that broke off: its message follows
        DecodeItemInto(root, list, row);
        text = "#" + std::to_string(row) + " item " + root.Value + "\n";
        text += DecodeTreeText(root);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::fflush(stdout);
    if (!result.Ok()) {
        std::fprintf(stderr, "%s\n", result.Message.c_str());
        return kExitPartial;
    }
    return kExitOk;
}

qtr::Register g_decode("decode", "decode FILE [ROW...]",
                       "the decode tree of rows (all when none are given): request, status, APDU, answer",
                       RunDecode);

}  // namespace
