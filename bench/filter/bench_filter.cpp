// Items per second of the filter language (one thread) over a mix of trace
// items, for expressions of each kind, beside BuildRowTexts (what a view
// builds for one row) as the yardstick; and the find pattern.
#include "filter/Filter.h"

#include "store/TraceItem.h"
#include "store/ReaderInfo.h"
#include "text/Vocabulary.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

// Builds 4096 pseudo-random items, times BuildRowTexts over them, then times each expression and
// one find pattern through the same loop. Every later figure is set against that first time, so
// the yardstick has to run first. Parsing stays outside the timed loop, and an expression that
// does not parse ends the program with 1.
int main(int argc, char** argv)
{
    const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    // The fixed seed gives the same items in each run, so figures from two runs can be compared.
    std::mt19937 rng(7);
    std::vector<CTraceItem> items(4096);
    const uint8_t ins[] = {0xA4, 0xB0, 0x20, 0xC0, 0xCA, 0x84, 0x88, 0xD6};
    const uint16_t sws[] = {0x9000, 0x9000, 0x9000, 0x6A82, 0x63C2, 0x6110, 0x6982, 0x6700};
    for (size_t i = 0; i < items.size(); ++i) {
        CTraceItem& it = items[i];
        it.ItemId = static_cast<uint32_t>(i);
        it.CmdId = (i % 5 == 0) ? 0x00310008 : 0x00310014;
        it.Status = (i % 97 == 0) ? 0xC00000BB : 0;
        const size_t apdu = 5 + rng() % 40;
        // Eight bytes come before the APDU, so its CLA is in[8], its INS in[9] and its length byte
        // in[12]. An apdu of 12 gives a length byte of 7, which covers in[13] to in[19].
        std::vector<uint8_t> in(8 + apdu);
        for (auto& b : in)
            b = static_cast<uint8_t>(rng());
        in[0] = 2;
        in[8] = 0x00;
        in[9] = ins[rng() % 8];
        in[12] = static_cast<uint8_t>(apdu - 5);
        std::vector<uint8_t> out(8 + 2 + rng() % 32);
        for (auto& b : out)
            b = static_cast<uint8_t>(rng());
        const uint16_t sw = sws[rng() % 8];
        // The status word ends the output, high byte first: 0x6A82 is stored as 6A 82. The buffer
        // has at least ten bytes, so both indexes hold.
        out[out.size() - 2] = static_cast<uint8_t>(sw >> 8);
        out[out.size() - 1] = static_cast<uint8_t>(sw);
        it.SetDataIn(in.data(), static_cast<uint32_t>(in.size()));
        it.SetDataOut(out.data(), static_cast<uint32_t>(out.size()));
        it.ReaderId = static_cast<uint32_t>(i % 2);
    }
    ReaderInfo reader;
    reader.Product = "Virtual Smart Card Reader";
    reader.Id = 0;
    // Odd items get a null reader, so both cases are in the mix.
    auto readerOf = [&reader](const CTraceItem& it) { return it.ReaderId == 0 ? &reader : nullptr; };

    size_t sink = 0;
    // Each result goes into sink, which is printed at the end, so the compiler cannot drop the
    // calls as unused. Items repeat after 4096 rows: row 4096 is item 0 again.
    auto time = [&](auto&& per) {
        const auto t0 = std::chrono::steady_clock::now();
        for (long r = 0; r < rows; ++r)
            sink += per(items[static_cast<size_t>(r) % items.size()]) ? 1 : 0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const double rowTexts = time([&](const CTraceItem& it) { return BuildRowTexts(it, readerOf(it))[16].size() > 3; });
    std::printf("BuildRowTexts (yardstick): %.0f items/s\n", rows / rowTexts);

    const char* expressions[] = {
        "failed",
        "ins == VERIFY and sw != 9000",
        "sw == 6AXX or sw1 == 61",
        "code == transmit and in ~ \"00 A4 04 00\"",
        "status == STATUS_NOT_SUPPORTED",
        "ins ~ auth",
        "sw ~ \"not found\"",
        "reader == \"Virtual Smart Card Reader\"",
        "text ~ select",
        "not (failed or len > 30) and (cla == 00 or cla == 80)",
    };
    for (const char* e : expressions) {
        CFilter f;
        FilterError err;
        if (!f.Parse(e, &err)) {
            std::printf("%s: %s\n", e, err.Text().c_str());
            return 1;
        }
        size_t kept = 0;
        const double s = time([&](const CTraceItem& it) {
            const bool m = f.Matches(it, readerOf(it));
            kept += m;
            return m;
        });
        // A ratio above 1 means quicker than building a row's texts: 2 s against 0.5 s prints
        // 4.0x.
        std::printf("%-58s %11.0f items/s  %5.1fx BuildRowTexts  (%4.1f%% kept)\n", e, rows / s, rowTexts / s,
                    100.0 * static_cast<double>(kept) / static_cast<double>(rows));
    }
    const CFindPattern find("a40400");
    const double s = time([&](const CTraceItem& it) { return find.Matches(it, readerOf(it)); });
    std::printf("%-58s %11.0f items/s  %5.1fx BuildRowTexts\n", "find a40400 (bytes, else every cell)", rows / s,
                rowTexts / s);
    std::printf("(%ld items a run; checksum %zu)\n", rows, sink);
    return 0;
}
