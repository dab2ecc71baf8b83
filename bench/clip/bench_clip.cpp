// Copy and Paste of a large selection through the clipboard text, on the
// document with a headless command list and an in-memory clipboard.
//   bench_clip [ITEMS] [REPEATS]      (defaults: 10000 items, 7 repeats)
// Each item carries about 40 bytes (30 in, 10 out). Prints, for Copy (items
// to text) and Paste (text to items in the trace and the list), the best and
// the median time, items/s, MB/s of text, and the ratio to the 0.5 s target;
// then Cut of the whole selection and the Undo that brings it back.
#include "engine/RowList.h"
#include "engine/VarnoltDoc.h"
#include "files/EditCommands.h"
#include "files/Clipboard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

class CAllSelected : public CRowList {
public:
    CTraceItem* GetSelectedItem(int n) const override { return n < 0 ? nullptr : GetRow(static_cast<size_t>(n)); }
    void DeleteSelectedRows() override { ClearItems(); }
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

void Report(const char* what, std::vector<double> times, size_t items, size_t textBytes)
{
    std::sort(times.begin(), times.end());
    const double best = times.front();
    const double median = times[times.size() / 2];
    std::printf("%-5s best %.4f s  median %.4f s  %.0f items/s  %.1f MB/s  target ratio %.3f (<= 1 meets 0.5 s)\n",
                what, best, median, items / median, textBytes / median / 1e6, median / 0.5);
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t items = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
    if (items == 0 || repeats <= 0) {
        std::fprintf(stderr, "usage: bench_clip [ITEMS] [REPEATS]\n");
        return 2;
    }

    CVarnoltDoc source;
    CAllSelected sourceRows;
    CMemoryClipboard clipboard;
    source.AddView(&sourceRows);
    source.SetClipboard(&clipboard);
    for (size_t i = 0; i < items; ++i) {
        auto item = std::make_unique<CTraceItem>();
        item->ItemId = static_cast<uint32_t>(i);
        item->CmdId = 0x00310014u;
        item->ReaderId = 1;
        uint8_t in[30], out[10];
        for (size_t k = 0; k < sizeof in; ++k)
            in[k] = static_cast<uint8_t>(i * 31 + k);
        for (size_t k = 0; k < sizeof out; ++k)
            out[k] = static_cast<uint8_t>(i + k * 7);
        item->SetDataIn(in, sizeof in);
        item->SetDataOut(out, sizeof out);
        item->TimeInsert = GetLocalTimeNow();
        source.AppendItem(std::move(item));
    }
    source.CanSave = 1;

    std::vector<double> copyTimes, pasteTimes;
    size_t textBytes = 0;
    for (int r = 0; r < repeats; ++r) {
        clipboard.Text.reset();
        const auto c0 = Clock::now();
        EditCommands::Copy(source);
        const auto c1 = Clock::now();
        copyTimes.push_back(Seconds(c0, c1));
        if (!clipboard.Text) {
            std::fprintf(stderr, "copy placed no text\n");
            return 1;
        }
        textBytes = clipboard.Text->size();

        CVarnoltDoc target;
        CRowList targetRows;
        target.AddView(&targetRows);
        target.SetClipboard(&clipboard);
        const auto p0 = Clock::now();
        EditCommands::Paste(target);
        const auto p1 = Clock::now();
        pasteTimes.push_back(Seconds(p0, p1));
        if (target.GetItemCount() != items || targetRows.GetRowCount() != items) {
            std::fprintf(stderr, "paste gave %zu items, expected %zu\n", target.GetItemCount(), items);
            return 1;
        }
        target.RemoveView(&targetRows);
    }
    // Cut of every row, then Undo, on a copy of the trace made by pasting.
    std::vector<double> cutTimes, undoTimes;
    for (int r = 0; r < repeats; ++r) {
        EditCommands::Copy(source);
        CVarnoltDoc doc;
        CAllSelected rows;
        doc.AddView(&rows);
        doc.SetClipboard(&clipboard);
        EditCommands::Paste(doc);
        doc.CanSave = 1;
        const auto t0 = Clock::now();
        EditCommands::Cut(doc);
        const auto t1 = Clock::now();
        EditCommands::Undo(doc);
        const auto t2 = Clock::now();
        if (doc.GetItemCount() != items || rows.GetRowCount() != items || doc.CanUndo != 0) {
            std::fprintf(stderr, "cut and undo gave %zu items, expected %zu\n", doc.GetItemCount(), items);
            return 1;
        }
        cutTimes.push_back(Seconds(t0, t1));
        undoTimes.push_back(Seconds(t1, t2));
        doc.RemoveView(&rows);
    }
    std::printf("clipboard text of %zu items of 40 bytes: %zu bytes (%.1f bytes/item), %d repeats\n", items, textBytes,
                static_cast<double>(textBytes) / items, repeats);
    Report("copy", copyTimes, items, textBytes);
    Report("paste", pasteTimes, items, textBytes);
    Report("cut", cutTimes, items, textBytes);
    Report("undo", undoTimes, items, textBytes);
    return 0;
}
