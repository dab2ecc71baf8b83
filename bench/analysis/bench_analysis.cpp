// Sessions and statistics of a long trace: 1M items (card sessions of an
// EMV-like flow with timing, on four readers, some failures), analysed at
// once; then `qtr sessions` and `qtr stats` on the same trace saved to a
// file. Prints the times and their ratio to the goal of 1 s per 1M items.
//
//   bench_analysis [ITEMS]   (default 1000000)
#include "analysis/Analysis.h"
#include "analysis/AnalysisText.h"
#include "decode/Decode.h"
#include "store/TraceItem.h"
#include "engine/VarnoltDoc.h"
#include "files/TraceFile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Gathers two digits into each byte: "3B" gives 3, then 3 << 4 | 11 = 0x3B. Whatever is not 0-9 or
// A-F is skipped, so the strings may be spaced freely, but lowercase digits are skipped too. An
// odd digit left at the end is dropped.
std::vector<uint8_t> Hex(const char* s)
{
    std::vector<uint8_t> v;
    unsigned b = 0;
    int n = 0;
    for (; *s; ++s) {
        const char c = *s;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            continue;
        b = b << 4 | static_cast<unsigned>(d);
        if (++n == 2) {
            v.push_back(static_cast<uint8_t>(b));
            n = 0;
            b = 0;
        }
    }
    return v;
}

// One card call of the flow: its control code and the bytes sent and received.
struct Step {
    uint32_t code;
    std::vector<uint8_t> in, out;
};

// One whole card session in order, from power on to power off. The answers 63C2 and 6985 supply
// the failures; the power off has no output bytes.
std::vector<Step> Flow()
{
    // Puts the same eight bytes ahead of both the command and the answer, so the table below lists
    // only the card's own bytes.
    auto tx = [](const char* apdu, const char* answer) {
        std::vector<uint8_t> in = Hex("01000000 08000000"), out = Hex("01000000 08000000");
        for (uint8_t b : Hex(apdu))
            in.push_back(b);
        for (uint8_t b : Hex(answer))
            out.push_back(b);
        return Step{kIoctlSmartcardTransmit, in, out};
    };
    return {
        {kIoctlSmartcardPower, Hex("01000000"), Hex("3B68000000 73C84012009000")},
        tx("00A404000E325041592E5359532E444446303100", "612F"),
        tx("00C000002F", "6F2D840E325041592E5359532E4444463031 9000"),
        tx("00A4040007A000000003101000", "6F108407A0000000031010A5055003564953 9000"),
        tx("80A80000028300 00", "770A8202198094040801010090 00"),
        tx("00B2010C00", "70035A0147 9000"),
        tx("00B2020C00", "70035F2400 9000"),
        tx("0020008008241234FFFFFFFFFF", "63C2"),
        tx("0020008008241234FFFFFFFFFF", "9000"),
        tx("80AE80000500000001 0000", "77049F27018090 00"),
        tx("80AE40000500000001 0000", "6985"),
        {kIoctlSmartcardPower, Hex("00000000"), {}},
    };
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::vector<Step> flow = Flow();
    std::vector<std::unique_ptr<CTraceItem>> owned;
    std::vector<CTraceItem*> items;
    owned.reserve(count);
    items.reserve(count);
    // The same base is subtracted below to get the elapsed time, so the two literals must change
    // together.
    uint64_t clock = 134420616000000000ull;
    for (size_t i = 0; i < count; ++i) {
        // The step advances once per four items while i % 4 picks the reader, so each reader runs
        // the 12 steps in order and a round of four sessions takes 48 items. For i = 49, 49 / 4 %
        // 12 = 0 on reader 1: its second session begins.
        const Step& s = flow[(i / 4) % flow.size()];  // four readers take turns
        auto it = std::make_unique<CTraceItem>();
        it->ItemId = static_cast<uint32_t>(i + 1);
        it->CmdId = s.code;
        it->ReaderId = static_cast<uint32_t>(i % 4);
        it->SetDataIn(s.in.data(), static_cast<uint32_t>(s.in.size()));
        it->SetDataOut(s.out.data(), static_cast<uint32_t>(s.out.size()));
        // Spreads the durations over 2000 to 51999 in a repeatable way: i = 0 gives 2000, i = 1
        // gives 9919. Dividing by 10000 below gives milliseconds, so these are units of 100 ns.
        const uint64_t duration = 2000 + (i * 7919) % 50000;
        clock += duration + 500;
        it->SetTiming(clock, duration);
        const uint64_t ms = (clock - 134420616000000000ull) / 10000;
        // The date is fixed and the hour runs from 10 to 21 before it wraps. A million items span
        // about 46 minutes, so the default run stays within hour 10.
        it->TimeInsert = {2026,
                          12,
                          5,
                          18,
                          static_cast<uint16_t>(10 + ms / 3600000 % 12),
                          static_cast<uint16_t>(ms / 60000 % 60),
                          static_cast<uint16_t>(ms / 1000 % 60),
                          static_cast<uint16_t>(ms % 1000)};
        // The raw pointer is taken before the move empties it; the item itself stays at its
        // address.
        items.push_back(it.get());
        owned.push_back(std::move(it));
    }

    CDecodeVectorList list(items);
    double best = 1e9;
    CTraceAnalysis a;
    // The best of three rounds counts, which damps noise from other load.
    for (int round = 0; round < 3; ++round) {
        const auto t0 = Clock::now();
        a = AnalyseList(list);
        best = std::min(best, Seconds(t0, Clock::now()));
    }
    // Scales to a million items: 0.5 s for 250000 items is 2.0 s, ratio 2.00, not met.
    const double perMillion = best * 1e6 / static_cast<double>(count);
    std::printf("analysis of %zu items (sessions + statistics): %.3f s, %.0f items/s\n", count, best,
                static_cast<double>(count) / best);
    std::printf("  %llu sessions, %llu nodes; goal 1 s per 1M items: %.3f s per 1M, ratio %.2f (%s)\n",
                static_cast<unsigned long long>(a.Stats.Sessions),
                static_cast<unsigned long long>(a.Sessions.Nodes.size()), perMillion, perMillion / 1.0,
                perMillion <= 1.0 ? "met" : "NOT met");

#ifdef QTR_PATH
    // The same through qtr on a saved file (opening the file included).
    char dir[] = "/tmp/bench-analysis-XXXXXX";
    // mkdtemp writes the final name into dir, which is why dir is a writable array.
    if (mkdtemp(dir) == nullptr)
        return 1;
    const std::string file = std::string(dir) + "/trace.qtr";
    {
        CVarnoltDoc doc;
        // Ownership passes to the document, so the pointers in items must not be used after this
        // block.
        for (auto& it : owned)
            doc.AppendItem(std::move(it));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // qtr reads it.
        std::ofstream(file, std::ios::binary) << WriteTraceBytes(doc);
    }
    items.clear();
    owned.clear();
    // Times the whole command, shell and process start included. The second argument goes after
    // the file name, as in "decode FILE 0".
    auto timeRun = [&](const std::string& args, const std::string& after = "") {
        const std::string cmd = std::string(QTR_PATH) + " " + args + " " + file + after + " > /dev/null";
        double bestRun = 1e9;
        for (int round = 0; round < 3; ++round) {
            const auto t0 = Clock::now();
            if (std::system(cmd.c_str()) != 0)
                std::printf("  (%s failed)\n", cmd.c_str());
            bestRun = std::min(bestRun, Seconds(t0, Clock::now()));
        }
        return bestRun;
    };
    // qtr decode of one row: opening the file as sessions and stats do.
    const double info = timeRun("decode", " 0");
    const double sessions = timeRun("sessions");
    const double stats = timeRun("stats");
    std::printf("qtr decode FILE 0 (opening only): %.3f s; qtr sessions: %.3f s; qtr stats: %.3f s\n", info, sessions,
                stats);
    // Subtracting the decode run leaves the analysis itself: 1.3 s less 0.8 s on a million items
    // prints 0.5.
    std::printf("  beyond opening: sessions %.3f s, stats %.3f s per 1M items\n",
                (sessions - info) * 1e6 / static_cast<double>(count),
                (stats - info) * 1e6 / static_cast<double>(count));
    // Any value keeps the trace, even an empty one.
    if (std::getenv("BENCH_ANALYSIS_KEEP") != nullptr) {
        std::printf("  the trace is kept: %s\n", file.c_str());
    } else {
        // The file goes first, as rmdir removes only an empty directory.
        std::remove(file.c_str());
        rmdir(dir);
    }
#endif
    return 0;
}
