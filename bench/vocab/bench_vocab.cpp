// Rows per second of BuildRowTexts over a mix of typical trace items.
#include "text/Vocabulary.h"

#include "store/TraceItem.h"
#include "store/ReaderInfo.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv)
{
    const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::mt19937 rng(7);
    std::vector<CTraceItem> items(1024);
    for (size_t i = 0; i < items.size(); ++i) {
        CTraceItem& it = items[i];
        it.ItemId = static_cast<uint32_t>(i);
        it.CmdId = (i % 4 == 0) ? 0x00310008 : 0x00310014;
        const size_t apdu = 4 + rng() % 260;
        std::vector<uint8_t> in(8 + apdu);
        for (auto& b : in)
            b = static_cast<uint8_t>(rng());
        in[0] = 2;
        in[8 + 4] = static_cast<uint8_t>(apdu > 5 ? std::min<size_t>(apdu - 5, 255) : 0);
        std::vector<uint8_t> out(8 + 2 + rng() % 64);
        for (auto& b : out)
            b = static_cast<uint8_t>(rng());
        it.SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        it.SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
        it.TimeInsert.wHour = 10;
    }
    ReaderInfo reader;
    reader.Product = "Virtual Smart Card Reader";
    reader.Id = 0;

    size_t sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long r = 0; r < rows; ++r) {
        const RowTexts t = BuildRowTexts(items[static_cast<size_t>(r) % items.size()], &reader);
        sink += t[16].size() + t[19].size();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const auto t1 = std::chrono::steady_clock::now();
    for (long r = 0; r < rows; ++r)
        sink += BuildCellText(items[static_cast<size_t>(r) % items.size()], &reader, 12).size();
    const double s1 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

    std::printf("BuildRowTexts: %ld rows in %.3f s = %.0f rows/s (avg input %s)\n", rows, s, rows / s,
                "8+4..263 bytes");
    std::printf("BuildCellText (one column): %.0f cells/s, %.1fx a whole row\n", rows / s1, s / s1);
    std::printf("(checksum %zu)\n", sink);
    return 0;
}
