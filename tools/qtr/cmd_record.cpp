// qtr record: a recording from the command line, through the same document
// and monitor control as the window; the file is saved as File Save saves.
#include "Command.h"
#include "LinkOptions.h"
#include "Options.h"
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
#include <filesystem>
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

struct RecordOptions {
    LinkOptions link;
    long long position = -1;
    std::string out;
    unsigned long long items = 0;
    double seconds = 0;
};

// The window's rule on a path is about the full path a dialog gives; a
// relative OUT ("a.q") is measured as the path it names. A folder ("/tmp")
// is left to the output's own check, which says what it is.
bool IsShortPath(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path p = PathFromUtf8(path);
    if (std::filesystem::is_directory(p, ec))
        return false;
    const std::filesystem::path full = std::filesystem::absolute(p, ec);
    return !FileCommands::IsUsablePath(ec ? path : PathToUtf8(full));
}

bool ParseRecordOptions(const std::vector<std::string>& args, RecordOptions& o)
{
    COptions options("record");
    AddDirOption(options, o.link);
    options
        .Value({"--reader"}, "--reader needs a value",
               [&o](const std::string& v) -> Why {
                   unsigned long long n = 0;
                   if (!ParseNumber(v, 0x7FFFFFFF, n))
                       return "--reader takes a position in the reader list (see qtr readers --live)";
                   o.position = static_cast<long long>(n);
                   return Why();
               })
        .Value({"-o", "--output"}, "-o needs a value", Keep(o.out))
        .Value({"--items"}, "--items needs a value",
               [&o](const std::string& v) -> Why {
                   unsigned long long n = 0;
                   if (!ParseNumber(v, 0xFFFFFFFF, n) || n == 0)
                       return "--items takes a positive count";
                   o.items = n;
                   return Why();
               })
        .Value({"--seconds"}, "--seconds needs a value", [&o](const std::string& v) -> Why {
            return ParseSeconds(v, o.seconds) ? Why() : "--seconds takes a positive number";
        });
    auto unexpected = [](const std::string& word) { return "unexpected argument '" + word + "'"; };
    options.Operands(unexpected).Unknown(unexpected);
    if (!options.Parse(args))
        return false;
    const char* why = o.position < 0                       ? "--reader POS is required"
                      : o.out.empty()                      ? "-o FILE is required"
                      : o.out != "-" && IsShortPath(o.out) ? "the output path must be longer than 4 characters"
                                                           : nullptr;
    if (why != nullptr) {
        options.Error(why);
        return false;
    }
    return true;
}

// The document of a headless recording: the message log printed as it
// grows, the reader at the position given selected; closed when it goes.
class CRecordingDocument {
public:
    CRecordingDocument(std::FILE* logTo, int position)
        : m_log(logTo), m_selection(position), m_doc(MakeSystemReaderList())
    {
        m_doc.AddView(&m_log);
        m_doc.AddView(&m_selection);
        m_doc.OnNewDocument();
    }
    ~CRecordingDocument()
    {
        m_doc.OnCloseDocument();
        m_doc.RemoveView(&m_log);
        m_doc.RemoveView(&m_selection);
    }
    CVarnoltDoc& Doc() { return m_doc; }

private:
    CPrintedLog m_log;
    CFixedSelection m_selection;
    CVarnoltDoc m_doc;
};

// Whether the reader at the position is there; tells which there are when not.
bool CheckReader(CVarnoltDoc& doc, long long position)
{
    IReader* readers = doc.GetReaders();
    if (readers && readers->GetAt(static_cast<unsigned>(position)))
        return true;
    const unsigned n = readers ? readers->GetCount() : 0;
    std::fprintf(stderr, "qtr record: no reader at position %lld (there %s %u; see qtr readers --live)\n", position,
                 n == 1 ? "is" : "are", n);
    return false;
}

bool CreateJournal(CJournalWriter& journal, const std::string& path)
{
    const int err = journal.Create(path);
    if (err == 0)
        return true;
    if (err == EEXIST)
        std::fprintf(stderr,
                     "qtr record: %s exists: a recording that did not end? qtr recover %s -o FILE saves "
                     "it; remove it to record anew\n",
                     path.c_str(), path.c_str());
    else
        std::fprintf(stderr, "qtr record: %s\n", FileErrorText(err, path).c_str());
    return false;
}

// Waits until a stop signal, N items, S seconds or the recording's own end
// (the driver stopped answering, the journal cannot be written): the exit
// status so far.
int WaitForTheEnd(CVarnoltDoc& doc, const RecordOptions& o, const std::string& journalPath)
{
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
                return kExitFailed;
            }
            if (!g_stopSignal) {
                std::fprintf(stderr, "qtr record: the recording ended early: the driver stopped answering\n");
                return kExitFailed;
            }
            return kExitOk;
        }
        if (g_stopSignal)
            return kExitOk;
        if (o.items && doc.GetItemCount() >= o.items)
            return kExitOk;
        if (o.seconds > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >= o.seconds)
            return kExitOk;
    }
}

// Writes OUT from the closed journal, which goes once OUT is there; when
// OUT cannot be written the journal stays and says how to recover it.
bool SaveFromJournal(CSafeOutput& output, CJournalWriter& journal, const std::string& journalPath)
{
    auto keptIn = [&] {
        std::fprintf(stderr, "qtr record: the recording stays in %s (qtr recover %s -o FILE)\n", journalPath.c_str(),
                     journalPath.c_str());
        return false;
    };
    std::string error;
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return keptIn();
    }
    CTraceStore recorded;
    const StoreResult opened = recorded.Open(journalPath);
    if (!opened.Ok() && opened.Code != kStoreEndOfFile) {
        std::fprintf(stderr, "qtr record: %s cannot be read back: %s\n", journalPath.c_str(),
                     FileErrorText(opened.SystemError ? opened.SystemError : EIO, journalPath).c_str());
        return keptIn();
    }
    if (!SaveStoreInto(output, recorded, 0, error)) {
        std::fprintf(stderr, "qtr record: %s\n", error.c_str());
        return keptIn();
    }
    const size_t count = recorded.Count();
    recorded.Close();  // unmapped before the file goes (Windows keeps a mapped file)
    journal.Discard();
    std::fprintf(stderr, "qtr record: %zu item%s saved in %s\n", count, count == 1 ? "" : "s", output.Name().c_str());
    return true;
}

int RunRecord(const std::vector<std::string>& args)
{
    RecordOptions o;
    if (!ParseRecordOptions(args, o))
        return kExitUsage;

    // Everything is checked before the recording starts: a failure ends at
    // once and leaves no file.
    CSafeOutput output(o.out);
    std::string error;
    if (!output.Begin(error)) {
        std::fprintf(stderr, "qtr: %s\n", error.c_str());
        return output.FailureStatus();
    }
    // While recording, only the journal OUT.journal is on the disk (a kill
    // leaves it and nothing else); the temporary file comes at the save.
    // For an output written in place (standard output, a FIFO, a device)
    // the journal goes to the temporary folder: never beside a device node.
    const std::string journalPath = output.InPlace() ? TempJournalPath() : o.out + ".journal";
    output.Discard();
    if (!InstallLinkPlatform(o.link))
        return kExitFailed;
    if (!DriverAnswers()) {
        std::fprintf(stderr, "Varnolt driver not found !\n");
        ReportNoHost("record", o.link);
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
    CRecordingDocument recording(o.out == "-" ? stderr : stdout, static_cast<int>(o.position));
    CVarnoltDoc& doc = recording.Doc();
    if (!CheckReader(doc, o.position))
        return kExitUsage;
    if (!CreateJournal(journal, journalPath))
        return kExitFailed;
    // The items live in the journal only: the recording's memory does not
    // grow with it, and OUT is written from the journal at the end.
    doc.SetJournal(&journal, true);
    // The records arrive in batches: the N asked for are kept, none past them.
    doc.ItemLimit = static_cast<size_t>(o.items);
    doc.OnMonitorStart();
    if (!doc.OnUpdateMonitorStop()) {
        std::fprintf(stderr, "qtr record: the recording did not start (see the message log above)\n");
        return kExitFailed;
    }

    const int status = WaitForTheEnd(doc, o, journalPath);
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
    if (!SaveFromJournal(output, journal, journalPath))
        return kExitFailed;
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
