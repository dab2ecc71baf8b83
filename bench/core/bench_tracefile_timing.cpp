// Opening and saving a large trace whose items all carry timing (version
// 160) against the same trace without timing (version 150).
//
//   bench_tracefile_timing [ITEMS] [DIR] [written]   (defaults: 1000000 items, /tmp)
//
// A large trace saved to a disk's file system goes as fast as the page cache
// takes the bytes: run it with DIR on a tmpfs (/dev/shm) as well to see the
// save without the disk's writeback, and with "written" to start every save
// with the earlier ones written to the disk.
#include "engine/RowList.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ctime>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
    const int runs = 7;
    // "written": every save starts with the earlier ones on the disk.
    const bool writtenFirst = argc > 3 && std::string(argv[3]) == "written";

    CVarnoltDoc doc;
    Fill(doc, n);
    // Saves of each form, alternating; the best and the middle of the runs
    // (the page cache's writeback makes single runs of large files vary), in
    // wall time and in the CPU time of the process (the copying into the
    // page cache is the saving thread's own; waiting for writeback is not).
    std::vector<double> wall[2], cpu[2];
    for (int r = 0; r < runs; ++r) {
        // Each form goes first in every other round: a save right after the
        // other one finds the page cache fuller of bytes still to be written.
        for (int k = 0; k < 2; ++k) {
            const int timed = r % 2 == 0 ? k : 1 - k;
            if (writtenFirst) {
                // Nothing of the earlier saves left to write back (untimed).
                const int fd = ::open(dir.c_str(), O_RDONLY);
                if (fd >= 0) {
                    ::syncfs(fd);
                    ::close(fd);
                }
            }
            for (size_t i = 0; i < doc.GetItemCount(); ++i) {
                if (timed)
                    doc.GetItem(i)->SetTiming(134420724000000000ull + i * 10000, 8123456 + i);
                else
                    doc.GetItem(i)->HasTiming = false;
            }
            const std::clock_t c = std::clock();
            const auto t = Clock::now();
            if (!FileCommands::Save(doc, timed ? timedPath : plainPath).Ok())
                return 1;
            wall[timed].push_back(Since(t));
            cpu[timed].push_back(static_cast<double>(std::clock() - c) / CLOCKS_PER_SEC);
        }
    }
    for (int timed = 0; timed < 2; ++timed) {
        std::sort(wall[timed].begin(), wall[timed].end());
        std::sort(cpu[timed].begin(), cpu[timed].end());
    }
    const double savePlain = wall[0][0], saveTimed = wall[1][0];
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
    const double bytesRatio = static_cast<double>(timedBytes) / plainBytes;
    std::printf("%u items; version 150: %.1f MB, version 160: %.1f MB (%.3fx)\n", n, plainBytes / 1e6, timedBytes / 1e6,
                bytesRatio);
    std::printf("save: without timing %.3f s, with timing %.3f s, ratio %.3f (target <= 1.10); %.0f items/s\n",
                savePlain, saveTimed, saveTimed / savePlain, n / saveTimed);
    // The timed file is larger by its timing section: the time per byte
    // written shows what the timing costs beyond those bytes.
    std::printf("save per byte: without timing %.0f MB/s, with timing %.0f MB/s, ratio %.3f\n",
                plainBytes / savePlain / 1e6, timedBytes / saveTimed / 1e6, saveTimed / savePlain / bytesRatio);
    const size_t mid = runs / 2;
    std::printf("save, middle of %d runs: %.3f s, %.3f s, ratio %.3f, per byte %.3f\n", runs, wall[0][mid],
                wall[1][mid], wall[1][mid] / wall[0][mid], wall[1][mid] / wall[0][mid] / bytesRatio);
    std::printf("save CPU time, best: %.3f s, %.3f s, ratio %.3f, per byte %.3f\n", cpu[0][0], cpu[1][0],
                cpu[1][0] / cpu[0][0], cpu[1][0] / cpu[0][0] / bytesRatio);
    std::printf("open: without timing %.3f s, with timing %.3f s, ratio %.3f (target <= 1.10); %.0f items/s\n",
                openPlain, openTimed, openTimed / openPlain, n / openTimed);
    if (!std::getenv("KEEP"))
        ::unlink(plainPath.c_str());
    if (!std::getenv("KEEP"))
        ::unlink(timedPath.c_str());
    return 0;
}
