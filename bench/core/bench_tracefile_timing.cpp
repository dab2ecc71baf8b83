// Opening and saving a large trace whose items all carry timing (version
// 160) against the same trace without timing (version 150).
//
//   bench_tracefile_timing [ITEMS] [DIR]     (defaults: 1000000 items, /tmp)
#include "engine/RowList.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// n items of 20 to 300 data bytes, as the plain trace-file benchmark has.
void Fill(CVarnoltDoc& doc, uint32_t n)
{
    std::mt19937 rng(12345);
    std::uniform_int_distribution<uint32_t> total(20, 300);
    std::vector<uint8_t> bytes(300);
    for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<uint8_t>(k * 7);
    doc.ReserveItems(n);
    for (uint32_t i = 0; i < n; ++i) {
        auto item = std::make_unique<CTraceItem>();
        const uint32_t all = total(rng);
        const uint32_t in = std::uniform_int_distribution<uint32_t>(0, all)(rng);
        item->ItemId = i;
        item->CmdId = 0x00310014;
        item->SetDataIn(bytes.data(), in);
        item->SetDataOut(bytes.data(), all - in);
        item->TimeInsert = GetLocalTimeNow();
        doc.AppendItem(std::move(item));
    }
}

uint64_t FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::max(1000, std::atoi(argv[1]))) : 1000000u;
    const std::string dir = argc > 2 ? argv[2] : "/tmp";
    const std::string plainPath = dir + "/bench-timing-plain-" + std::to_string(::getpid()) + ".qtr";
    const std::string timedPath = dir + "/bench-timing-timed-" + std::to_string(::getpid()) + ".qtr";
    const int runs = 5;

    CVarnoltDoc doc;
    Fill(doc, n);
    // Best of several saves of each form, alternating.
    double savePlain = 1e9, saveTimed = 1e9;
    for (int r = 0; r < runs; ++r) {
        for (size_t i = 0; i < doc.GetItemCount(); ++i)
            doc.GetItem(i)->HasTiming = false;
        auto t = Clock::now();
        if (!FileCommands::Save(doc, plainPath).Ok())
            return 1;
        savePlain = std::min(savePlain, Since(t));
        for (size_t i = 0; i < doc.GetItemCount(); ++i)
            doc.GetItem(i)->SetTiming(134420724000000000ull + i * 10000, 8123456 + i);
        t = Clock::now();
        if (!FileCommands::Save(doc, timedPath).Ok())
            return 1;
        saveTimed = std::min(saveTimed, Since(t));
    }
    doc.ClearTrace();

    double openPlain = 1e9, openTimed = 1e9;
    for (int r = 0; r < runs; ++r) {
        for (int timed = 0; timed < 2; ++timed) {
            CVarnoltDoc d;
            CRowList rows;  // the command list's order, as qtr has it
            d.AddView(&rows);
            const auto t = Clock::now();
            const TraceFileResult res = FileCommands::Open(d, timed ? timedPath : plainPath);
            const double s = Since(t);
            if (!res.Ok() || d.GetItemCount() != n || d.GetItem(n - 1)->HasTiming != (timed == 1)) {
                std::fprintf(stderr, "open failed: %s\n", res.Message.c_str());
                return 1;
            }
            (timed ? openTimed : openPlain) = std::min(timed ? openTimed : openPlain, s);
            d.RemoveView(&rows);
        }
    }
    const uint64_t plainBytes = FileSize(plainPath), timedBytes = FileSize(timedPath);
    std::printf("%u items; version 150: %.1f MB, version 160: %.1f MB (%.3fx)\n", n, plainBytes / 1e6, timedBytes / 1e6,
                static_cast<double>(timedBytes) / plainBytes);
    std::printf("save: without timing %.3f s, with timing %.3f s, ratio %.3f (target <= 1.10); %.0f items/s\n",
                savePlain, saveTimed, saveTimed / savePlain, n / saveTimed);
    std::printf("open: without timing %.3f s, with timing %.3f s, ratio %.3f (target <= 1.10); %.0f items/s\n",
                openPlain, openTimed, openTimed / openPlain, n / openTimed);
    if (!std::getenv("KEEP"))
        ::unlink(plainPath.c_str());
    if (!std::getenv("KEEP"))
        ::unlink(timedPath.c_str());
    return 0;
}
