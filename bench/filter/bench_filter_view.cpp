// The filter bar's work on a shown command list: the time to apply an
// expression to N rows (all threads the machine offers, as the window does)
// and to show every row again, beside the time to show the N rows at first;
// and rows per second added while a filter is on, beside without. Run under
// QT_QPA_PLATFORM=offscreen.
#include "filter/Filter.h"
#include "store/TraceItem.h"
#include "store/ReaderInfo.h"
#include "views/CmdListView.h"
#include "views/ViewHost.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

// Takes the window's place for the list: reader id 0 has a ReaderInfo, other ids give null, and no
// other view can be reached.
class Host : public IViewHost {
public:
    ReaderInfo reader;
    const ReaderInfo* GetReader(uint32_t id) override { return id == 0 ? &reader : nullptr; }
    IView* GetView(int) override { return nullptr; }
    void ShowCommandTab() override {}
};

// Seeds its generator anew on each call, so two calls with the same n differ only in ItemId, and
// the two rate runs add equal contents. Each item has its own allocation, so its address holds
// when the vector grows or its pointers are moved.
std::vector<std::unique_ptr<CTraceItem>> MakeItems(size_t n, uint32_t firstId)
{
    std::mt19937 rng(11);
    const uint8_t ins[] = {0xA4, 0xB0, 0x20, 0xC0, 0xCA, 0x84};
    const uint16_t sws[] = {0x9000, 0x9000, 0x9000, 0x6A82, 0x63C2, 0x6110, 0x6982};
    std::vector<std::unique_ptr<CTraceItem>> items;
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto it = std::make_unique<CTraceItem>();
        it->ItemId = firstId + static_cast<uint32_t>(i);
        it->CmdId = 0x00310014;
        // Thirteen bytes are listed and the other 11 are zero, which agrees with the length byte:
        // 8 + 5 + 11 = 24.
        uint8_t in[24] = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, ins[rng() % 6], 0, 0, 11};
        const uint16_t sw = sws[rng() % 7];
        uint8_t out[12] = {2, 0, 0, 0, 8, 0, 0, 0, 1, 2, static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
        it->SetDataIn(in, sizeof in);
        it->SetDataOut(out, sizeof out);
        items.push_back(std::move(it));
    }
    return items;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const size_t n = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 1000000;
    Host host;
    host.reader.Product = "Virtual Smart Card Reader";
    CCmdListView list(&host);
    list.resize(1000, 600);
    list.show();
    auto items = MakeItems(n, 0);

    QElapsedTimer t;
    t.start();
    for (auto& it : items)
        list.AddItem(it.get());
    // The flush and the event pass belong to the timed span, so the first showing is measured to
    // the same point as the filter runs below, which also end with an event pass.
    list.FlushRows();
    QCoreApplication::processEvents();
    const double showMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
    std::printf("%zu rows shown at first: %.0f ms\n", n, showMs);

    for (const char* e : {"failed", "ins == VERIFY and sw != 9000", "in ~ \"00 B0\"", "text ~ select"}) {
        auto f = std::make_shared<CFilter>();
        if (!f->Parse(e))
            return 1;
        t.restart();
        list.SetFilter(f);
        QCoreApplication::processEvents();
        const double applyMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
        const int kept = list.RowCount();
        t.restart();
        // Removing the filter also restores the full list, so the next expression starts from all
        // n rows.
        list.SetFilter(nullptr);
        QCoreApplication::processEvents();
        const double clearMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
        std::printf("%-32s apply %7.1f ms (%.2fx the first showing, %5.1f%% kept), all again %6.1f ms\n", e, applyMs,
                    applyMs / showMs, 100.0 * kept / static_cast<double>(n), clearMs);
    }

    // Find over every row (a text no row holds: the whole list is searched).
    for (const char* text : {"no such text", "DE AD BE EF"}) {
        const CFindPattern pattern(text);
        t.restart();
        // A row of 0 or more means the search met a match, and a rate worked out from all n rows
        // would not hold; the printed line then ends in "found?".
        const int row = list.FindRow(pattern, true);
        const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        std::printf("find %-27s %7.1f ms over %zu rows (%.0f rows/s)%s\n", text, ms, n, n / (ms / 1000.0),
                    row >= 0 ? " found?" : "");
    }

    // Rows coming in (as during a recording), with and without a filter.
    auto rate = [&](bool filtered, uint32_t firstId) {
        auto more = MakeItems(200000, firstId);
        // The filter is set or removed before the timer restarts, so the work on rows already
        // there is not part of the rate.
        if (filtered) {
            auto f = std::make_shared<CFilter>();
            f->Parse("failed or ins == VERIFY");
            list.SetFilter(f);
        } else {
            list.SetFilter(nullptr);
        }
        t.restart();
        for (size_t i = 0; i < more.size(); ++i) {
            list.AddItem(more[i].get());
            if (i % 1000 == 999)
                QCoreApplication::processEvents();
        }
        list.FlushRows();
        QCoreApplication::processEvents();
        const double s = static_cast<double>(t.nsecsElapsed()) / 1e9;
        // The vector more ends with this call, yet the list has been given pointers to its items.
        // Moving the unique_ptrs into items keeps those objects alive at the same addresses.
        items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        return static_cast<double>(200000) / s;
    };
    const double plain = rate(false, static_cast<uint32_t>(n));
    // Ids go on where the plain run ended: with n = 1,000,000 that run used 1,000,000 to 1,199,999
    // and this one starts at 1,200,000.
    const double filtered = rate(true, static_cast<uint32_t>(n + 200000));
    std::printf("rows added: %.0f rows/s without a filter, %.0f rows/s with one (%.2fx)\n", plain, filtered,
                filtered / plain);
    // The vector items is declared after list and so is destroyed first; the list is emptied while
    // its items still exist.
    list.ClearItems();
    return 0;
}
