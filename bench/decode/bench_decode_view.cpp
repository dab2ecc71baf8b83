// How long the Decode tab takes to follow a selection change in the real
// main window (offscreen): the selection, the decode, the tree and the dump
// (the work done before the next frame), then the same with the tab painted,
// against a frame of 60 Hz (16.7 ms). Rows of a 100,000-item trace of
// typical exchanges, one after the other and at random.
#include "store/TraceItem.h"
#include "engine/VarnoltDoc.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "shell/TabWnd.h"
#include "views/CmdListView.h"
#include "views/DecodeView.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTreeWidget>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

namespace {

// Splits at white space and reads each piece as a hex number, so "6C 10" gives two bytes and an
// empty string gives none. A piece that doesn't start as a number makes std::stoul throw.
std::vector<uint8_t> Bytes(const std::string& hex)
{
    std::vector<uint8_t> v;
    std::istringstream in(hex);
    std::string b;
    while (in >> b)
        v.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    return v;
}

// Counts in double, so fractions of a millisecond survive.
double Ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes its own copy, so sorting leaves the caller's order alone. It needs at least one sample.
// With 400 samples the median is index 200, the 99th percentile index 396 and the worst index 399.
void Report(const char* what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2], p99 = ms[ms.size() * 99 / 100], worst = ms.back();
    std::printf("%s: median %.3f ms, 99th percentile %.3f ms, worst %.3f ms (%.2f frames of 16.7 ms at worst)\n", what,
                median, p99, worst, worst / 16.7);
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before the QApplication, which picks its platform when constructed. A platform
    // already set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    // The order of these locals matters: they are destroyed in reverse, so the frame goes before
    // the document it refers to, the document before its dispatcher, and the temporary folder
    // last.
    QTemporaryDir dir;
    CQtDispatcher dispatcher;
    CVarnoltDoc doc(nullptr, &dispatcher);
    CMainFrame::Options o;
    o.watchDevices = false;
    o.settingsFile = dir.filePath(QStringLiteral("settings.ini"));
    CMainFrame frame(doc, o);
    frame.resize(1100, 760);
    frame.show();

    // These 8 bytes go in front of both the command and the answer of every exchange.
    const std::string h = "02 00 00 00 08 00 00 00 ";
    const std::vector<std::pair<std::string, std::string>> exchanges = {
        {"00 A4 04 00 07 A0 00 00 00 03 10 10 00", "61 1C"},
        {"00 C0 00 00 1C", "6F 1A 84 07 A0 00 00 00 03 10 10 A5 0F 50 04 56 49 53 41 87 01 01 9F 38 03 9F 1A 02 90 00"},
        {"00 B2 01 0C 00",
         "70 1C 57 10 47 61 73 90 01 01 00 10 D2 21 22 01 17 58 92 88 5F 20 08 43 41 52 44 48 4F 4C 44 90 00"},
        {"00 20 00 80 08 31 32 33 34 FF FF FF FF", "63 C2"},
        {"00 B0 00 00 00", "6C 10"},
        {"00 B0 00 00 10", "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 90 00"},
    };
    for (int i = 0; i < count; ++i) {
        auto it = std::make_unique<CTraceItem>();
        it->ItemId = static_cast<uint32_t>(i);
        it->CmdId = 0x00310014;
        // The exchanges repeat in list order, so row 7 of the trace holds the second of the six.
        const auto in = Bytes(h + exchanges[static_cast<size_t>(i) % exchanges.size()].first);
        const auto out = Bytes(h + exchanges[static_cast<size_t>(i) % exchanges.size()].second);
        it->SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        it->SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
        doc.AppendItem(std::move(it));
    }
    // Pending work is finished before timing starts, so that the first selections don't pay for
    // the loading.
    frame.CmdList()->FlushRows();
    app.processEvents();
    // The tab has to be showing, since repaint() paints nothing on a hidden widget.
    frame.TabWnd()->SelectTab(4);
    app.processEvents();
    CDecodeView* view = frame.DecodeView();

    std::mt19937 rng(3);
    std::vector<double> update, painted, tree, dump, again;
    const int changes = 400;
    for (int k = 0; k < changes; ++k) {
        // The first 200 changes walk rows 0 to 199, the other 200 jump anywhere in the trace. The
        // fixed seed repeats the same jumps in each run.
        const int row = k < changes / 2 ? k : static_cast<int>(rng() % static_cast<unsigned>(count));
        const auto t0 = std::chrono::steady_clock::now();
        // No events are processed before t1, so the first figure covers what the selection does
        // within this call.
        frame.CmdList()->selectRow(row);
        const auto t1 = std::chrono::steady_clock::now();
        // repaint() paints before it returns, where update() would leave the painting to the event
        // loop, outside the timing.
        view->repaint();
        const auto t2 = std::chrono::steady_clock::now();
        view->repaint();
        const auto t2b = std::chrono::steady_clock::now();
        again.push_back(Ms(t2b - t2));
        view->Tree()->viewport()->repaint();
        const auto t3 = std::chrono::steady_clock::now();
        view->Dump()->viewport()->repaint();
        const auto t4 = std::chrono::steady_clock::now();
        update.push_back(Ms(t1 - t0));
        // Counted from t0, so this figure includes the filling above and is not to be added to it.
        painted.push_back(Ms(t2 - t0));
        tree.push_back(Ms(t3 - t2));
        dump.push_back(Ms(t4 - t3));
    }
    std::printf("%d selection changes in a trace of %d items (%d Decode tab updates)\n", changes, count,
                view->Updates());
    Report("selection to Decode tab filled", update);
    Report("selection to Decode tab painted", painted);
    Report("(painting it again, unchanged)", again);
    Report("(painting the tree alone)", tree);
    Report("(painting the dump alone)", dump);
    return 0;
}
