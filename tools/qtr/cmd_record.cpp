// qtr record: a recording from the command line, through the same document
// and monitor control as the window; the file is saved as File Save saves.
#include "Command.h"
#include "LinkOptions.h"
#include "SafeOutput.h"

#include "base/SystemCalls.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "readers/SCDevice.h"
#include "store/Journal.h"
#include "files/StoreFile.h"
#include "files/TraceFile.h"
#include "store/TraceStore.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using namespace qtr;

volatile std::sig_atomic_t g_stopSignal = 0;

// The first interrupt (Ctrl-C), termination request or hang-up (the
// terminal closed) ends the recording, which is then saved; a second one
// aborts at once, leaving no file.
extern "C" void OnStopSignal(int signal)
{
    if (g_stopSignal) {
        RemovePendingTempFile();
        static const char text[] = "\nqtr record: aborted, nothing saved\n";
        ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
        (void)ignored;
        ::_exit(128 + signal);
    }
    g_stopSignal = signal;
}

// Prints every message-log line as it is written: time TAB text.
class CPrintedLog final : public IMessageLogView {
public:
    explicit CPrintedLog(std::FILE* to) : m_to(to) {}
    void AddLine(const CMessageLine* line) override
    {
        const LocalTime& t = line->Time;
        std::fprintf(m_to, "%02d:%02d:%02d.%03d\t%s\n", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                     line->Text.c_str());
        std::fflush(m_to);
    }
    void ClearLines() override {}

private:
    std::FILE* m_to;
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

// qtr-record-PID.journal in $TMPDIR (or /tmp).
std::string TempJournalPath()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder + "/qtr-record-" + std::to_string(::getpid()) + ".journal";
}

int Usage(const std::string& why)
{
    return UsageError("record", why);
}

int RunRecord(const std::vector<std::string>& args)
{
    qtr::LinkOptions opt;
    if (!qtr::ParseLinkOptions("record", args, {}, opt))
        return kExitUsage;
    long long position = -1;
    std::string out;
    unsigned long long items = 0;
    double seconds = 0;
    const auto& a = opt.rest;
    for (size_t i = 0; i < a.size(); ++i) {
        auto value = [&](const char* name) -> const std::string* {
            if (i + 1 >= a.size()) {
                Usage(std::string(name) + " needs a value");
                return nullptr;
            }
            return &a[++i];
        };
        unsigned long long n = 0;
        if (a[i] == "--reader") {
            const std::string* v = value("--reader");
            if (!v)
                return kExitUsage;
            if (!ParseNumber(*v, 0x7FFFFFFF, n))
                return Usage("--reader takes a position in the reader list (see qtr readers --live)");
            position = static_cast<long long>(n);
        } else if (a[i] == "-o" || a[i] == "--output") {
            const std::string* v = value("-o");
            if (!v)
                return kExitUsage;
            out = *v;
        } else if (a[i] == "--items") {
            const std::string* v = value("--items");
            if (!v)
                return kExitUsage;
            if (!ParseNumber(*v, 0xFFFFFFFF, n) || n == 0)
                return Usage("--items takes a positive count");
            items = n;
        } else if (a[i] == "--seconds") {
            const std::string* v = value("--seconds");
            if (!v)
                return kExitUsage;
            if (!ParseSeconds(*v, seconds))
                return Usage("--seconds takes a positive number");
        } else {
            return Usage("unexpected argument '" + a[i] + "'");
        }
    }
    if (position < 0)
        return Usage("--reader POS is required");
    if (out.empty())
        return Usage("-o FILE is required");
    if (out != "-" && !FileCommands::IsUsablePath(out))
        return Usage("the output path must be longer than 4 characters");

    // Everything is checked before the recording starts: a failure ends at
    // once and leaves no file.
    CSafeOutput output(out);
    std::string error;
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return output.FailureStatus();
    }
    // While recording, only the journal OUT.journal is on the disk (a kill
    // leaves it and nothing else); the temporary file comes at the save.
    // For an output written in place (standard output, a FIFO, a device)
    // the journal goes to the temporary folder: never beside a device node.
    const std::string journalPath = output.InPlace() ? TempJournalPath() : out + ".journal";
    output.Discard();
    if (!qtr::InstallLinkPlatform(opt))
        return kExitFailed;
    if (!DriverAnswers()) {
        std::fprintf(stderr, "Varnolt driver not found !\n");
        ReportNoHost("record", opt);
        return kExitDriverAbsent;
    }

    OnStopRequests(OnStopSignal);
#ifdef SIGPIPE
    // A reader of the message log that goes away does not end the
    // recording: it is still saved.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    // Declared before the document, which refers to it while it lives.
    CJournalWriter journal;
    struct JournalGuard {
        CJournalWriter& journal;
        bool keep = false;
        ~JournalGuard()
        {
            if (!keep && journal.IsOpen())
                journal.Discard();
        }
    } journalGuard{journal};
    // With the trace on standard output the message log goes to stderr.
    CPrintedLog log(out == "-" ? stderr : stdout);
    CFixedSelection selection(static_cast<int>(position));
    CVarnoltDoc doc(MakeSystemReaderList());
    doc.AddView(&log);
    doc.AddView(&selection);
    struct Detach {
        CVarnoltDoc& doc;
        CPrintedLog& log;
        CFixedSelection& selection;
        ~Detach()
        {
            doc.OnCloseDocument();
            doc.RemoveView(&log);
            doc.RemoveView(&selection);
        }
    } detach{doc, log, selection};
    doc.OnNewDocument();

    IReader* readers = doc.GetReaders();
    if (!readers || !readers->GetAt(static_cast<unsigned>(position))) {
        const unsigned n = readers ? readers->GetCount() : 0;
        std::fprintf(stderr, "qtr record: no reader at position %lld (there %s %u; see qtr readers --live)\n", position,
                     n == 1 ? "is" : "are", n);
        return kExitUsage;
    }
    if (const int err = journal.Create(journalPath)) {
        if (err == EEXIST)
            std::fprintf(stderr,
                         "qtr record: %s exists: a recording that did not end? qtr recover %s -o FILE saves "
                         "it; remove it to record anew\n",
                         journalPath.c_str(), journalPath.c_str());
        else
            std::fprintf(stderr, "qtr record: %s\n", FileErrorText(err, journalPath).c_str());
        return kExitFailed;
    }
    // The items live in the journal only: the recording's memory does not
    // grow with it, and OUT is written from the journal at the end.
    doc.SetJournal(&journal, true);
    // The records arrive in batches: the N asked for are kept, none past them.
    doc.ItemLimit = static_cast<size_t>(items);
    doc.OnMonitorStart();
    if (!doc.OnUpdateMonitorStop()) {
        std::fprintf(stderr, "qtr record: the recording did not start (see the message log above)\n");
        return kExitFailed;
    }

    int status = kExitOk;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // The monitor thread ends by itself only when its read fails.
        if (doc.Dispatcher().WaitRunningTasksFor(doc.MonitorIdle(), 20)) {
            // A Ctrl-C from a terminal reaches a host started from the same
            // shell too, which may end before the recording does.
            if (const int err = doc.JournalError()) {
                std::fprintf(stderr,
                             "qtr record: the recording ended: the journal cannot be written: %s (it keeps the "
                             "items before)\n",
                             FileErrorText(err, journalPath).c_str());
                status = kExitFailed;
            } else if (!g_stopSignal) {
                std::fprintf(stderr, "qtr record: the recording ended early: the driver stopped answering\n");
                status = kExitFailed;
            }
            break;
        }
        if (g_stopSignal)
            break;
        if (items && doc.GetItemCount() >= items)
            break;
        if (seconds > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >= seconds)
            break;
    }
    doc.OnMonitorStop();
    doc.SetJournal(nullptr);
#ifdef SIGHUP
    // The terminal is gone: what could not be shown there is no failure.
    if (g_stopSignal == SIGHUP)
        StandardOutputIsGone();
#endif
    // The journal is whole on the disk before OUT is written; it goes only
    // once OUT is there.
    journal.Close();
    journalGuard.keep = true;
    auto keptIn = [&] {
        std::fprintf(stderr, "qtr record: the recording stays in %s (qtr recover %s -o FILE)\n", journalPath.c_str(),
                     journalPath.c_str());
    };
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        keptIn();
        return kExitFailed;
    }
    CTraceStore recorded;
    const StoreResult opened = recorded.Open(journalPath);
    if (!opened.Ok() && opened.Code != kStoreEndOfFile) {
        std::fprintf(stderr, "qtr record: %s cannot be read back: %s\n", journalPath.c_str(),
                     FileErrorText(opened.SystemError ? opened.SystemError : EIO, journalPath).c_str());
        keptIn();
        return kExitFailed;
    }
    if (!SaveStoreInto(output, recorded, 0, error)) {
        std::fprintf(stderr, "qtr record: %s\n", error.c_str());
        keptIn();
        return kExitFailed;
    }
    const size_t count = recorded.Count();
    recorded.Close();  // unmapped before the file goes (Windows keeps a mapped file)
    journal.Discard();
    std::fprintf(stderr, "qtr record: %zu item%s saved in %s\n", count, count == 1 ? "" : "s", output.Name().c_str());
    return status;
}

qtr::Register g_record(
    "record", "record --reader POS -o FILE [--items N] [--seconds S] [--dir DIR]",
    "records the reader at POS of the live list until Ctrl-C, N items or S seconds, then saves FILE; "
    "prints the message log as it grows",
    qtr::Help{.options = std::string("  --reader POS the reader's position in the live list (see qtr readers --live)\n"
                                     "  -o FILE      the trace file to write (version 150, or 160 when the items\n"
                                     "               carry timing; '-' for standard output); it appears only when\n"
                                     "               it was written whole; its folder, the host and the reader are\n"
                                     "               checked before the recording starts. While recording, every\n"
                                     "               item goes to FILE.journal at once (for '-', a FIFO or a\n"
                                     "               device: qtr-record-PID.journal in the temporary folder);\n"
                                     "               qtr recover FILE.journal -o FILE saves it after a crash; it\n"
                                     "               is removed once FILE is written\n"
                                     "  --items N    ends after N items and saves exactly N\n"
                                     "  --seconds S  ends after S seconds\n"
                                     "               Ctrl-C, a termination request (SIGTERM) or a hang-up (SIGHUP,\n"
                                     "               the terminal closed) ends the recording and saves it (exit 0);\n"
                                     "               a second one aborts without saving FILE (the journal stays)\n") +
                         kSocketHelp,
              .examples = "quenwickd --dir /tmp/qw &\n"
                          "qtr record --dir /tmp/qw --reader 0 -o card.qtr --seconds 30\n"},
    RunRecord);

}  // namespace
