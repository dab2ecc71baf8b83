// The window's memory (offscreen unless a display is given):
//   open ITEMS [FILE]   the window's RSS after opening an ITEMS-item trace to
//                       the shown list, against the file's size + 48 B per
//                       item + the RSS of the empty window. FILE is written
//                       first when it does not exist (by a child process, so
//                       that its memory is not counted); kept for the next run.
//   use ITEMS [FILE]    the same open, then what the window does over every
//                       row: an export (JSON Lines and text), a print to PDF
//                       (its plan walks every item; two pages are drawn), a
//                       find that matches nothing and the sessions analysis.
//                       After each, the window's anonymous memory beyond the
//                       opened trace and the items it holds made. The limit,
//                       after the export, print and find: the opened trace's
//                       anonymous memory + 4 B per item (reading the items
//                       must leave nothing behind) and no item made beyond
//                       the rows painted. The analysis keeps its own result
//                       (a node per session, 12 B per row): shown apart.
//   record ITEMS        the window's anonymous memory (RssAnon) after a
//                       recording of ITEMS records from a fast virtual reader
//                       into the shown list, with the recording's journal
//                       kept as the window keeps it, against 32 B per item +
//                       64 MB.
// Each line prints the figures and the ratio to the limit (<= 1: met).
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPrinter>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "analysis/gui/AnalysisJob.h"
#include "engine/VarnoltDoc.h"
#include "export/gui/ExportDialog.h"
#include "filter/Filter.h"
#include "print/DocPrintSource.h"
#include "print/gui/TracePrinter.h"
#include "shell/CommandIds.h"
#include "store/StoreItems.h"
#include "files/TraceFile.h"
#include "protocol.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "store/Journal.h"
#include "views/CmdListView.h"

namespace {

// A field of /proc/self/status in bytes (its kB value), or -1.
long long StatusBytes(const char* field)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long long kb = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kb = std::atoll(line + n + 1);
            break;
        }
    std::fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

double Mb(long long b)
{
    return double(b) / (1024.0 * 1024.0);
}

// The records of a session: card commands of several lengths, power,
// attributes, some failing (the same mix as bench_gui's).
std::vector<uint8_t> MakeRecord(uint32_t i)
{
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    uint32_t code = 0x00310014u;
    uint32_t status = 0;
    const uint8_t ins[] = {0xA4, 0x20, 0x84, 0xCA, 0xD6, 0x88, 0xB2, 0x12};
    switch (i % 7) {
    case 0:
        code = 0x00310004u;
        in = {1, 0, 0, 0};
        out.assign(12 + i % 20, 0x3B);
        break;
    case 1:
        code = 0x00310008u;
        in = {0x03, 0x01, 0x01, 0x00};
        out = {'V', 'a', 'r'};
        break;
    case 2: code = 0x00310028u; break;
    case 3:
        status = 0xC0000120u;
        code = 0x0031002Cu;
        break;
    default: {
        const uint8_t n = static_cast<uint8_t>(i % 40);
        in = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, ins[(i / 7) % 8], 0x04, 0x00, n};
        for (uint8_t k = 0; k < n; ++k)
            in.push_back(static_cast<uint8_t>(i + k));
        out = {2, 0, 0, 0, 8, 0, 0, 0};
        for (uint32_t k = 0; k < i % 30; ++k)
            out.push_back(static_cast<uint8_t>(k));
        out.push_back(i % 5 == 0 ? 0x6A : 0x90);
        out.push_back(i % 5 == 0 ? 0x82 : 0x00);
        break;
    }
    }
    std::vector<uint8_t> rec(qw_record_size(static_cast<uint32_t>(in.size()), static_cast<uint32_t>(out.size())));
    const size_t n = qw_build_record(rec.data(), rec.size(), code, 0, in.data(), static_cast<uint32_t>(in.size()),
                                     out.data(), static_cast<uint32_t>(out.size()), status);
    rec.resize(n);
    return rec;
}

void Feed(CVarnoltDoc& doc, uint32_t i)
{
    const std::vector<uint8_t> r = MakeRecord(i);
    auto rec = std::make_unique<uint8_t[]>(r.size());
    std::memcpy(rec.get(), r.data(), r.size());
    doc.AddRecord(std::move(rec), static_cast<uint32_t>(r.size()));
}

// Writes the trace in a child process; 0 when the file is there.
int MakeTrace(const std::string& path, uint32_t items)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return 0;
    std::printf("writing %s (%u items)...\n", path.c_str(), items);
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0)
        return errno;
    if (child == 0) {
        CInlineDispatcher d;
        CVarnoltDoc doc(nullptr, &d);
        for (uint32_t i = 0; i < items; ++i)
            Feed(doc, i);
        const TraceFileResult w = WriteTraceFile(doc, path);
        if (!w.Ok())
            std::fprintf(stderr, "bench_window_memory: cannot write %s: %s\n", path.c_str(), w.Message.c_str());
        std::fflush(nullptr);
        ::_exit(w.Ok() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

CMainFrame::Options FrameOptions(const QTemporaryDir& dir)
{
    CMainFrame::Options o;
    o.watchDevices = false;
    o.settingsFile = dir.filePath(QStringLiteral("settings.ini"));
    return o;
}

void Settle(QApplication& app, int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        app.processEvents(QEventLoop::AllEvents, 20);
    malloc_trim(0);
}

int Usage()
{
    std::fprintf(stderr, "usage: bench_window_memory open ITEMS [FILE] | use ITEMS [FILE] | record ITEMS\n");
    return 2;
}

// Runs the event loop until done() holds (or a minute has passed).
template <class Done>
bool Await(QApplication& app, Done done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 60000)
        app.processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The window's anonymous memory and its made items after one step.
struct UseStep {
    CMainFrame& frame;
    CVarnoltDoc& doc;
    QApplication& app;
    long long openAnon = 0;
    long long worst = 0;
    uint32_t items = 0;

    long long Report(const char* what, double seconds)
    {
        Settle(app, 200);
        const long long anon = StatusBytes("RssAnon");
        const CStoreItems* store = doc.GetStoreItems();
        std::printf("  after %-26s %6.2f s: anonymous %.1f MB, %+.1f MB beyond the opened trace (%.1f B per item), "
                    "%zu items made\n",
                    what, seconds, Mb(anon), Mb(anon - openAnon), double(anon - openAnon) / items,
                    store ? store->MadeCount() : size_t(0));
        std::fflush(stdout);
        return anon - openAnon;
    }
    size_t Made() const { return doc.GetStoreItems() ? doc.GetStoreItems()->MadeCount() : 0; }
};

// Export, print, find and analysis over every row of the opened trace.
int UseRows(QApplication& app, CMainFrame& frame, CVarnoltDoc& doc, const QTemporaryDir& dir, uint32_t items)
{
    UseStep step{frame, doc, app, StatusBytes("RssAnon"), 0, items};
    step.Report("the open", 0);
    const size_t madeAtOpen = step.Made();
    QElapsedTimer t;
    for (EExportFormat format : {EExportFormat::Jsonl, EExportFormat::Text}) {
        CExportChoice choice;
        choice.Format = format;
        choice.Path = dir.filePath(QStringLiteral("out.") + QString::fromLatin1(ExportFormatExtension(format)));
        t.start();
        const CExportResult r = RunExport(&frame, doc, *frame.CmdList(), choice, 1000000);
        if (!r.Ok() || r.Items != items) {
            std::fprintf(stderr, "bench_window_memory: the export failed: %s\n", r.Message.c_str());
            return 1;
        }
        QFile::remove(choice.Path);
        step.worst = std::max(step.worst,
                              step.Report(format == EExportFormat::Jsonl ? "export (JSON Lines)" : "export (text)",
                                          t.elapsed() / 1000.0));
    }
    {
        t.start();
        const CDocPrintSource whole(doc);
        const CHiddenSecretsPrintSource hidden(whole);
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(dir.filePath(QStringLiteral("out.pdf")));
        printer.setPrintRange(QPrinter::PageRange);
        printer.setFromTo(1, 2);
        if (TracePrinter::Render(printer, hidden) != 2) {
            std::fprintf(stderr, "bench_window_memory: the print failed\n");
            return 1;
        }
        step.worst = std::max(step.worst, step.Report("print to PDF", t.elapsed() / 1000.0));
    }
    {
        bool found = false;
        int row = 0;
        QObject::connect(frame.CmdList(), &CCmdListView::findFinished, &frame, [&](int r, bool) {
            found = true;
            row = r;
        });
        t.start();
        frame.CmdList()->StartFind(CFindPattern("no such text anywhere"), true);
        if (!Await(app, [&] { return found; }) || row != -1) {
            std::fprintf(stderr, "bench_window_memory: the find did not end without a match\n");
            return 1;
        }
        step.worst = std::max(step.worst, step.Report("find (no match)", t.elapsed() / 1000.0));
    }
    {
        t.start();
        frame.Action(ID_VIEW_SESSIONS)->trigger();
        CAnalysisJob* job = frame.AnalysisJob();
        if (!Await(app, [&] { return job->Result() != nullptr && !job->Running(); })) {
            std::fprintf(stderr, "bench_window_memory: the analysis did not end\n");
            return 1;
        }
        const double seconds = t.elapsed() / 1000.0;
        frame.Action(ID_VIEW_SESSIONS)->trigger();  // hidden again: its tree stays, the pane shows none
        step.Report("sessions analysis", seconds);
    }
    const long long limit = 4ll * items;
    const size_t made = step.Made() - std::min(step.Made(), madeAtOpen);
    const bool met = step.worst <= limit && made == 0;
    std::printf("use %u items: export, print and find at most %+.1f MB beyond the opened trace (%.1f B per item), "
                "%zu more items made in all; limit 4 B/item = %.1f MB and none made: ratio %.2f (%s)\n",
                items, Mb(step.worst), double(step.worst) / items, made, Mb(limit), double(step.worst) / double(limit),
                met ? "met" : "NOT met");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 ||
        (std::strcmp(argv[1], "open") != 0 && std::strcmp(argv[1], "use") != 0 && std::strcmp(argv[1], "record") != 0))
        return Usage();
    const bool use = std::strcmp(argv[1], "use") == 0;
    const bool open = use || std::strcmp(argv[1], "open") == 0;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(argv[2], &end, 10);
    if (!end || *end || parsed == 0 || parsed > 0xFFFFFFF0ul)
        return Usage();
    const uint32_t items = static_cast<uint32_t>(parsed);
    QTemporaryDir dir;
    std::string path = argc > 3 ? argv[3] : dir.filePath(QStringLiteral("big.qtr")).toStdString();
    if (open) {
        if (const int err = MakeTrace(path, items)) {
            std::fprintf(stderr, "bench_window_memory: cannot make %s: %s\n", path.c_str(), std::strerror(err));
            return 1;
        }
    }

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CQtDispatcher d;
    CVarnoltDoc doc(nullptr, &d);
    CMainFrame frame(doc, FrameOptions(dir));
    frame.show();
    Settle(app, 500);
    const long long emptyRss = StatusBytes("VmRSS");
    const long long emptyAnon = StatusBytes("RssAnon");

    if (open) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        const long long fileBytes = st.st_size;
        QElapsedTimer t;
        t.start();
        if (!frame.OpenPath(QString::fromStdString(path)) || frame.CmdList()->RowCount() != static_cast<int>(items)) {
            std::fprintf(stderr, "bench_window_memory: the open failed (%d rows)\n", frame.CmdList()->RowCount());
            return 1;
        }
        Settle(app, 300);  // the list painted with its rows
        const double seconds = t.elapsed() / 1000.0;
        frame.CmdList()->scrollToBottom();
        Settle(app, 200);
        const long long rss = StatusBytes("VmRSS");
        const long long anon = StatusBytes("RssAnon");
        const long long limit = fileBytes + 48ll * items + emptyRss;
        std::printf("open %u items (file %.1f MB) to the shown list in %.2f s: RSS %.1f MB (empty window %.1f MB, "
                    "anonymous %.1f MB), %.1f B per item beyond file and empty window; limit file + 48 B/item + "
                    "empty = %.1f MB: ratio %.2f (%s)\n",
                    items, Mb(fileBytes), seconds, Mb(rss), Mb(emptyRss), Mb(anon - emptyAnon),
                    double(rss - emptyRss - fileBytes) / items, Mb(limit), double(rss) / double(limit),
                    rss <= limit ? "met" : "NOT met");
        return use ? UseRows(app, frame, doc, dir, items) : 0;
    }

    // A recording with the window's journal, as Start keeps it.
    const std::string journalPath = dir.filePath(QStringLiteral("recording.journal")).toStdString();
    CJournalWriter journal;
    if (const int err = journal.Create(journalPath)) {
        std::fprintf(stderr, "bench_window_memory: cannot create %s: %s\n", journalPath.c_str(), std::strerror(err));
        return 1;
    }
    doc.SetJournal(&journal);
    long long peakAnon = 0;
    std::atomic<bool> done{false};
    QElapsedTimer t;
    t.start();
    std::thread monitor([&] {
        for (uint32_t i = 0; i < items; ++i)
            Feed(doc, i);
        done = true;
    });
    while (!done.load()) {
        app.processEvents(QEventLoop::AllEvents, 20);
        peakAnon = std::max(peakAnon, StatusBytes("RssAnon"));
    }
    monitor.join();
    Settle(app, 300);
    const double seconds = t.elapsed() / 1000.0;
    doc.SetJournal(nullptr);
    journal.Close(true);
    const long long anon = StatusBytes("RssAnon");
    peakAnon = std::max(peakAnon, anon);
    struct stat st {};
    ::stat(journalPath.c_str(), &st);
    const long long limit = 32ll * items + (64ll << 20);
    std::printf("record %u items into the shown list in %.1f s (%d rows, journal %.1f MB): anonymous memory %.1f MB "
                "(peak %.1f MB, empty window %.1f MB), %.1f B per item beyond the empty window; limit 32 B/item + "
                "64 MB = %.1f MB: ratio %.2f (%s)\n",
                items, seconds, frame.CmdList()->TotalRowCount(), Mb(st.st_size), Mb(anon), Mb(peakAnon), Mb(emptyAnon),
                double(anon - emptyAnon) / items, Mb(limit), double(peakAnon) / double(limit),
                peakAnon <= limit ? "met" : "NOT met");
    return 0;
}
