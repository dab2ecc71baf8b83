// Benchmarks of the window (offscreen unless a display is given):
//   1. rows per second while a monitor thread feeds capture records through
//      the document's intake into the shown command list, against the same
//      intake into a document without views;
//   2. opening an N-item trace file to the shown list, against the core's
//      open of the same file into a document without views;
//   3. memory per row of the shown list.
// Usage: bench_gui [ITEMS [open]]   (default 1,000,000; "open": only the open)
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <thread>
#include <unistd.h>

#include "engine/VarnoltDoc.h"
#include "files/TraceFile.h"
#include "protocol.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "views/gui/CmdListView.h"

namespace {

double Now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Bytes the allocator has handed out and not taken back.
long HeapBytes()
{
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
}

std::unique_ptr<uint8_t[]> MakeRecord(uint32_t i, uint32_t& length)
{
    const uint8_t in[] = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xB0, 0x00, static_cast<uint8_t>(i), 0x10};
    uint8_t out[8 + 18] = {2, 0, 0, 0, 8, 0, 0, 0};
    for (int k = 0; k < 16; ++k)
        out[8 + k] = static_cast<uint8_t>(i + k);
    out[24] = 0x90;
    out[25] = 0x00;
    const size_t n = qw_record_size(sizeof in, sizeof out);
    auto rec = std::make_unique<uint8_t[]>(n);
    length = static_cast<uint32_t>(qw_build_record(rec.get(), n, 0x00310014u, 0, in, sizeof in, out, sizeof out, 0));
    return rec;
}

// A monitor thread's work: count records, then the end marker.
void FeedRecords(CVarnoltDoc& doc, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = 0;
        auto rec = MakeRecord(i, len);
        doc.AddRecord(std::move(rec), len);
    }
    auto rec = std::make_unique<uint8_t[]>(20);
    qw_build_record(rec.get(), 20, MARKER_END_OF_CAPTURE, QW_NO_READER_ID, nullptr, 0, nullptr, 0, 0);
    doc.AddRecord(std::move(rec), 20);
}

CMainFrame::Options FrameOptions(const QTemporaryDir& dir)
{
    CMainFrame::Options o;
    o.watchDevices = false;
    o.settingsFile = dir.filePath(QStringLiteral("settings.ini"));
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const uint32_t items = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000u;
    const uint32_t recorded = std::min<uint32_t>(items, argc > 2 ? 20000u : 200000u);
    QTemporaryDir dir;

    // ---- 0. the dispatcher's round trip alone ---------------------------------
    {
        CQtDispatcher d;
        const uint32_t n = 20000;
        const double t0 = Now();
        std::thread poster([&] {
            for (uint32_t i = 0; i < n; ++i)
                d.RunOnUiThread([] {});
            QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
        QApplication::exec();
        poster.join();
        std::printf("dispatcher round trip: %.1f us\n", (Now() - t0) / n * 1e6);
    }

    // Warm-up: the first window of the process loads fonts and styles.
    {
        CQtDispatcher d;
        CVarnoltDoc doc(nullptr, &d);
        CMainFrame frame(doc, FrameOptions(dir));
        frame.show();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 500)
            app.processEvents(QEventLoop::AllEvents, 50);
    }

    // ---- 1. recording --------------------------------------------------------
    const bool openOnly = argc > 2 && std::strcmp(argv[2], "open") == 0;
    double headlessRate = 0;
    if (!openOnly) {
        CInlineDispatcher d;
        CVarnoltDoc doc(nullptr, &d);
        const double t0 = Now();
        std::thread monitor([&] { FeedRecords(doc, recorded); });
        monitor.join();
        headlessRate = recorded / (Now() - t0);
    }
    double windowRate = 0;
    if (!openOnly) {
        CQtDispatcher d;
        CVarnoltDoc doc(nullptr, &d);
        CMainFrame frame(doc, FrameOptions(dir));
        frame.show();
        app.processEvents();
        std::atomic<bool> done{false};
        const double t0 = Now();
        std::thread monitor([&] {
            FeedRecords(doc, recorded);
            done = true;
            QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
        // The user-interface thread runs its event loop, painting as it goes.
        QApplication::exec();
        monitor.join();
        app.processEvents();
        windowRate = recorded / (Now() - t0);
        if (frame.CmdList()->RowCount() != static_cast<int>(recorded)) {
            std::fprintf(stderr, "bench_gui: %d rows for %u records (%zu items, %u refused)\n",
                         frame.CmdList()->RowCount(), recorded, doc.GetItemCount(), doc.MalformedRecords.load());
            return 1;
        }
    }
    if (!openOnly)
        std::printf("recording, %u records: window shown %.0f rows/s (target >= 50000), document without views "
                "%.0f rows/s (ratio %.2f)\n",
                recorded, windowRate, headlessRate, headlessRate / windowRate);

    // ---- 2. opening a large trace --------------------------------------------
    const std::string path = dir.filePath(QStringLiteral("big.qtr")).toStdString();
    {
        CInlineDispatcher d;
        CVarnoltDoc doc(nullptr, &d);
        for (uint32_t i = 0; i < items; ++i) {
            uint32_t len = 0;
            auto rec = MakeRecord(i, len);
            doc.AddRecord(std::move(rec), len);
        }
        const TraceFileResult w = WriteTraceFile(doc, path);
        if (!w.Ok()) {
            std::fprintf(stderr, "bench_gui: cannot write %s: %s\n", path.c_str(), w.Message.c_str());
            return 1;
        }
    }
    double coreSeconds = 0;
    long coreBytes = 0;
    {
        CInlineDispatcher d;
        CVarnoltDoc doc(nullptr, &d);
        const long before = HeapBytes();
        const double t0 = Now();
        const TraceFileResult r = doc.OpenFile(path);
        coreSeconds = Now() - t0;
        coreBytes = HeapBytes() - before;
        if (!r.Ok() || doc.GetItemCount() != items) {
            std::fprintf(stderr, "bench_gui: core open failed: %d %s (%zu items)\n", r.Code, r.Message.c_str(),
                         doc.GetItemCount());
            return 1;
        }
    }
    double windowSeconds = 0;
    long windowBytes = 0;
    {
        CQtDispatcher d;
        CVarnoltDoc doc(nullptr, &d);
        CMainFrame frame(doc, FrameOptions(dir));
        frame.show();
        app.processEvents();
        const long before = HeapBytes();
        const double t0 = Now();
        const bool ok = frame.OpenPath(QString::fromStdString(path));
        app.processEvents();  // the list painted with its rows
        windowSeconds = Now() - t0;
        windowBytes = HeapBytes() - before;
        if (!ok || frame.CmdList()->RowCount() != static_cast<int>(items)) {
            std::fprintf(stderr, "bench_gui: window open failed\n");
            return 1;
        }
        // Scrolling to the end builds only the texts of the rows shown.
        const double s0 = Now();
        frame.CmdList()->scrollToBottom();
        app.processEvents();
        std::printf("scroll to the last of %u rows: %.1f ms\n", items, (Now() - s0) * 1000);
    }
    std::printf("open %u items: window %.2f s (%.0f items/s), core %.2f s, ratio %.2f (target <= 2)\n", items,
                windowSeconds, items / windowSeconds, coreSeconds, windowSeconds / coreSeconds);
    std::printf("memory: %.1f bytes per item in the document, %.1f bytes more per row for the shown list\n",
                double(coreBytes) / items, double(windowBytes - coreBytes) / items);
    return 0;
}
