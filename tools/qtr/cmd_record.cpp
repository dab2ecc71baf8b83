// qtr record: a recording from the command line, through the same document
// and monitor control as the window; the file is saved as File Save saves.
#include "Command.h"
#include "LinkOptions.h"

#include "engine/SystemCalls.h"
#include "engine/VarnoltDoc.h"
#include "readers/SCDevice.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int)
{
    g_stopSignal = 1;
}

// Prints every message-log line as it is written: time TAB text.
class CPrintedLog final : public IMessageLogView {
public:
    void AddLine(const CMessageLine* line) override
    {
        const LocalTime& t = line->Time;
        std::printf("%02d:%02d:%02d.%03d\t%s\n", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                    line->Text.c_str());
        std::fflush(stdout);
    }
    void ClearLines() override {}
};

// The reader tree of a headless recording: the position given on the
// command line is the selection.
class CFixedSelection final : public IReaderTreeView {
public:
    explicit CFixedSelection(int position) : m_position(position) {}
    int GetSelectedReader() const override { return m_position; }
    void FillTree(IReader*) override {}

private:
    int m_position;
};

bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long& value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0' && value <= max;
}

bool ParseSeconds(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && value > 0 && value < 1e9;
}

int Usage(const char* why)
{
    std::fprintf(stderr,
                 "qtr record: %s\nusage: qtr record --reader POS -o FILE [--items N] [--seconds S] "
                 "[--dir DIR]\n",
                 why);
    return 2;
}

int RunRecord(const std::vector<std::string>& args)
{
    qtr::LinkOptions opt;
    if (!qtr::ParseLinkOptions("record", args, {}, opt))
        return 2;
    long long position = -1;
    std::string out;
    unsigned long long items = 0;
    double seconds = 0;
    const auto& a = opt.rest;
    for (size_t i = 0; i < a.size(); ++i) {
        auto value = [&](const char* name) -> const std::string* {
            if (i + 1 >= a.size()) {
                std::fprintf(stderr, "qtr record: %s needs a value\n", name);
                return nullptr;
            }
            return &a[++i];
        };
        unsigned long long n = 0;
        if (a[i] == "--reader") {
            const std::string* v = value("--reader");
            if (!v)
                return 2;
            if (!ParseNumber(*v, 0x7FFFFFFF, n))
                return Usage("--reader takes a position in the reader list (see qtr readers --live)");
            position = static_cast<long long>(n);
        } else if (a[i] == "-o" || a[i] == "--output") {
            const std::string* v = value("-o");
            if (!v)
                return 2;
            out = *v;
        } else if (a[i] == "--items") {
            const std::string* v = value("--items");
            if (!v)
                return 2;
            if (!ParseNumber(*v, 0xFFFFFFFF, n) || n == 0)
                return Usage("--items takes a positive count");
            items = n;
        } else if (a[i] == "--seconds") {
            const std::string* v = value("--seconds");
            if (!v)
                return 2;
            if (!ParseSeconds(*v, seconds))
                return Usage("--seconds takes a positive number");
        } else {
            return Usage(("unexpected argument '" + a[i] + "'").c_str());
        }
    }
    if (position < 0)
        return Usage("--reader POS is required");
    if (out.empty())
        return Usage("-o FILE is required");
    if (!CVarnoltDoc::IsUsablePath(out))
        return Usage("the output path must be longer than 4 characters");
    if (!qtr::InstallLinkPlatform(opt))
        return 2;

    OnStopRequests(OnStopSignal);

    CPrintedLog log;
    CFixedSelection selection(static_cast<int>(position));
    CVarnoltDoc doc(MakeSystemReaderList());
    doc.AddView(&log);
    doc.AddView(&selection);
    doc.OnNewDocument();

    int status = 0;
    IReader* readers = doc.GetReaders();
    if (!readers || !readers->GetAt(static_cast<unsigned>(position))) {
        std::fprintf(stderr, "qtr record: no reader at position %lld (see qtr readers --live)\n",
                     position);
        status = 3;
    }
    doc.OnMonitorStart();
    if (status == 0 && !doc.OnUpdateMonitorStop()) {
        std::fprintf(stderr, "qtr record: the recording did not start\n");
        status = 4;
    }
    if (doc.OnUpdateMonitorStop()) {
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            // The monitor thread ends by itself only when its read fails.
            if (doc.Dispatcher().WaitRunningTasksFor(doc.MonitorIdle(), 20))
                break;
            if (g_stopSignal)
                break;
            if (items && doc.GetItemCount() >= items)
                break;
            if (seconds > 0 &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >=
                    seconds)
                break;
        }
        doc.OnMonitorStop();
    }

    TraceFileResult saved = doc.SaveFile(out);
    if (!saved.Ok()) {
        std::fprintf(stderr, "qtr record: %s\n",
                     saved.Message.empty() ? "the file could not be saved" : saved.Message.c_str());
        status = 1;
    }
    doc.OnCloseDocument();
    doc.RemoveView(&log);
    doc.RemoveView(&selection);
    return status;
}

qtr::Register g_record(
    "record", "record --reader POS -o FILE [--items N] [--seconds S] [--dir DIR]",
    "records the reader at POS of the live list until Ctrl-C, N items or S seconds; saves FILE",
    RunRecord);

}  // namespace
