// Benchmarks of the window (offscreen unless a display is given):
//   1. rows per second while a monitor thread feeds capture records through
//      the document's intake into the shown command list, against the same
//      intake into a document without views;
//   2. opening an N-item trace file to the shown list, against the core's
//      open of the same file into a document without views (best of
//      BENCH_ROUNDS rounds, default 3), and a check that the columns got the
//      longest lengths that the character rule gives;
//   3. memory per row of the shown list.
// Usage: bench_gui [ITEMS [open]]   (default 1,000,000; "open": only the open)
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/TraceFile.h"
#include "protocol.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "text/Vocabulary.h"
#include "views/CmdListView.h"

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

// Records of other kinds: a cycle of power, attribute, presence and card
// commands of several instructions and lengths, some of them failing.
std::unique_ptr<uint8_t[]> MakeMixedRecord(uint32_t i, uint32_t& length)
{
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    uint32_t code = 0x00310014u;
    uint32_t status = 0;
    const uint8_t ins[] = {0xA4, 0x20, 0x84, 0xCA, 0xD6, 0x88, 0xB2, 0x12};
    switch (i % 7) {
    case 0:
        code = 0x00310004u;  // power
        in = {1, 0, 0, 0};
        out.assign(12 + i % 20, 0x3B);
        break;
    case 1:
        code = 0x00310008u;  // get attribute
        in = {0x03, 0x01, 0x01, 0x00};
        out = {'V', 'a', 'r'};
        break;
    case 2:
        code = 0x00310028u;  // is present
        break;
    case 3:
        status = 0xC0000120u;  // a cancelled request
        code = 0x0031002Cu;
        break;
    default: {
        const uint8_t n = static_cast<uint8_t>(i % 40);
        in = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, ins[(i / 7) % 8], 0x04, 0x00, n};
        for (uint8_t k = 0; k < n; ++k)
            in.push_back(static_cast<uint8_t>(i + k));
        if (i % 3 == 0)
            in.push_back(0x00);  // Le
        out = {2, 0, 0, 0, 8, 0, 0, 0};
        for (uint32_t k = 0; k < i % 30; ++k)
            out.push_back(static_cast<uint8_t>(k));
        out.push_back(i % 5 == 0 ? 0x6A : 0x90);
        out.push_back(i % 5 == 0 ? 0x82 : 0x00);
        break;
    }
    }
    const size_t n = qw_record_size(static_cast<uint32_t>(in.size()), static_cast<uint32_t>(out.size()));
    auto rec = std::make_unique<uint8_t[]>(n);
    length = static_cast<uint32_t>(qw_build_record(rec.get(), n, code, 0, in.data(), static_cast<uint32_t>(in.size()),
                                                   out.data(), static_cast<uint32_t>(out.size()), status));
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
            QMetaObject::invokeMethod(
                &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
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
            QMetaObject::invokeMethod(
                &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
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
        std::printf("recording, %u records: window shown %.0f rows/s (target >= 500000), document without views "
                    "%.0f rows/s (ratio %.2f)\n",
                    recorded, windowRate, headlessRate, headlessRate / windowRate);

    // ---- 2. opening a large trace --------------------------------------------
    // A mix of the requests a session brings (power, attributes, presence,
    // card commands of several kinds and lengths, failures), so that every
    // column's texts vary.
    const std::string path = dir.filePath(QStringLiteral("big.qtr")).toStdString();
    {
        CInlineDispatcher d;
        CVarnoltDoc doc(nullptr, &d);
        for (uint32_t i = 0; i < items; ++i) {
            uint32_t len = 0;
            auto rec = (i % 4 == 0) ? MakeRecord(i, len) : MakeMixedRecord(i, len);
            doc.AddRecord(std::move(rec), len);
        }
        const TraceFileResult w = WriteTraceFile(doc, path);
        if (!w.Ok()) {
            std::fprintf(stderr, "bench_gui: cannot write %s: %s\n", path.c_str(), w.Message.c_str());
            return 1;
        }
    }
    // The core's open and the window's open of the same file, side by side,
    // several rounds in turn; the best round of each counts.
    const int rounds = std::max(
        1, qEnvironmentVariableIntValue("BENCH_ROUNDS") > 0 ? qEnvironmentVariableIntValue("BENCH_ROUNDS") : 3);
    double coreSeconds = 1e9;
    double windowSeconds = 1e9;
    long coreBytes = 0;
    long windowBytes = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            CInlineDispatcher d;
            CVarnoltDoc doc(nullptr, &d);
            const long before = HeapBytes();
            const double t0 = Now();
            const TraceFileResult r = FileCommands::Open(doc, path);
            coreSeconds = std::min(coreSeconds, Now() - t0);
            coreBytes = HeapBytes() - before;
            if (!r.Ok() || doc.GetItemCount() != items) {
                std::fprintf(stderr, "bench_gui: core open failed: %d %s (%zu items)\n", r.Code, r.Message.c_str(),
                             doc.GetItemCount());
                return 1;
            }
        }
        CQtDispatcher d;
        CVarnoltDoc doc(nullptr, &d);
        CMainFrame frame(doc, FrameOptions(dir));
        frame.show();
        app.processEvents();
        const long before = HeapBytes();
        const double t0 = Now();
        const bool ok = frame.OpenPath(QString::fromStdString(path));
        app.processEvents();  // the list painted with its rows
        windowSeconds = std::min(windowSeconds, Now() - t0);
        windowBytes = HeapBytes() - before;
        if (!ok || frame.CmdList()->RowCount() != static_cast<int>(items)) {
            std::fprintf(stderr, "bench_gui: window open failed\n");
            return 1;
        }
        if (round + 1 < rounds)
            continue;
        // The widths follow the character rule: every auto-fit column's
        // longest length is the longest text any of its cells has.
        std::array<int, kColumnCount> longest{};
        for (int c = 0; c < kColumnCount; ++c)
            longest[static_cast<size_t>(c)] = static_cast<int>(std::strlen(kColumns[c].Title));
        for (size_t i = 0; i < doc.GetItemCount(); ++i) {
            const RowTexts t = BuildRowTexts(*doc.GetItem(i), nullptr);
            for (int c = 0; c < kColumnCount; ++c)
                if (kColumns[c].AutoFit)
                    longest[static_cast<size_t>(c)] = std::max(longest[static_cast<size_t>(c)],
                                                               static_cast<int>(t[static_cast<size_t>(c)].size()));
        }
        for (int c = 0; c < kColumnCount; ++c)
            if (frame.CmdList()->LongestLength(c) != longest[static_cast<size_t>(c)]) {
                std::fprintf(stderr, "bench_gui: column %s: longest %d, the texts give %d\n", kColumns[c].Title,
                             frame.CmdList()->LongestLength(c), longest[static_cast<size_t>(c)]);
                return 1;
            }
        // Scrolling to the end builds only the texts of the rows shown.
        const double s0 = Now();
        frame.CmdList()->scrollToBottom();
        app.processEvents();
        std::printf("scroll to the last of %u rows: %.1f ms\n", items, (Now() - s0) * 1000);
    }
    std::printf("open %u items (best of %d): window %.2f s (%.0f items/s), core %.2f s, ratio %.2f (target <= 1.5)\n",
                items, rounds, windowSeconds, items / windowSeconds, coreSeconds, windowSeconds / coreSeconds);
    std::printf("memory: %.1f bytes per item in the document, %.1f bytes more per row for the shown list\n",
                double(coreBytes) / items, double(windowBytes - coreBytes) / items);
    return 0;
}
