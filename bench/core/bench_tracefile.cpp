// Opening and saving a large trace file against plain reads and writes of
// the same bytes, and the memory the opened trace takes.
//
//   bench_tracefile [ITEMS] [DIR]     (defaults: 1000000 items, /tmp)
#include "engine/RowList.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Processor time (user + system) of this process: steadier than the wall
// clock on a busy machine.
double CpuSeconds()
{
    // RUSAGE_SELF sums the threads of the process, so work handed to helper threads counts too and
    // this figure can grow faster than the wall clock.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Both clocks are read by the member initializers, so constructing a Timer starts it and assigning
// a fresh one restarts it. Stop leaves the start values alone and lowers the two bests
// independently, so the wall and processor figures may come from different rounds.
struct Timer {
    Clock::time_point wall = Clock::now();
    double cpu = CpuSeconds();
    void Stop(double& bestWall, double& bestCpu) const
    {
        bestWall = std::min(bestWall, Seconds(wall, Clock::now()));
        bestCpu = std::min(bestCpu, CpuSeconds() - cpu);
    }
};

// Appends the lowest byte first, whatever the machine's byte order: 150 becomes 96 00 00 00 in
// hex.
void Put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A version-150 file of n items whose data (input plus output) are 20 to
// 300 bytes each; returns the data bytes in total.
uint64_t MakeFile(const std::string& path, uint32_t n)
{
    // With a fixed seed the file depends on n alone, so repeated runs with one item count measure
    // the same bytes.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<uint32_t> total(20, 300);
    std::string s;
    // An item takes six 4-byte numbers, a 14-byte time and 160 data bytes on average, 198 in all,
    // so 200 per item leaves the string little reason to grow.
    s.reserve(static_cast<size_t>(n) * 200);
    Put32(s, 150);
    Put32(s, 1);
    for (const char* t : {"Reader 0", "Virtual reader", "Maker", "ROOT\\SMARTCARDREADER\\0000", "vreader"}) {
        // The length is in bytes, and each character is followed by a zero byte: "Maker" is
        // written as 10 and then 10 bytes.
        Put32(s, static_cast<uint32_t>(2 * std::string(t).size()));
        for (const char* p = t; *p; ++p)
            s += *p, s += '\0';
    }
    Put32(s, 0);
    Put32(s, 0);
    Put32(s, n);
    uint64_t data = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t all = total(rng);
        // The total is drawn first and then split, which keeps the sum within 20 to 300 while
        // either side may be empty: a total of 100 with 30 in leaves 70 out.
        const uint32_t in = std::uniform_int_distribution<uint32_t>(0, all)(rng);
        const uint32_t out = all - in;
        data += all;
        Put32(s, i);
        Put32(s, 0x00310014);
        Put32(s, 0);
        Put32(s, 0);
        Put32(s, in);
        for (uint32_t k = 0; k < in; ++k)
            s += static_cast<char>(k * 7 + i);
        Put32(s, out);
        for (uint32_t k = 0; k < out; ++k)
            s += static_cast<char>(k * 13 + i);
        const uint8_t time[14] = {18, 0, 10, 0, 1, 0, 30, 0, 12, 0, 5, 0, 0xEA, 0x07};
        s.append(reinterpret_cast<const char*>(time), 14);
    }
    Put32(s, 1);
    const uint8_t time[14] = {18, 0, 10, 0, 1, 0, 30, 0, 12, 0, 5, 0, 0xEA, 0x07};
    s.append(reinterpret_cast<const char*>(time), 14);
    // This length must match the text below, which has one byte per character, unlike the names at
    // the start.
    Put32(s, 12);
    s += "Stop monitor";
    FILE* f = std::fopen(path.c_str(), "wb");
    // The order matters: nothing is written through a null handle, and fclose is checked because
    // buffered bytes may fail to reach the file only then.
    if (!f || std::fwrite(s.data(), 1, s.size(), f) != s.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return data;
}

// The end offset gives the size, then reads of at most 1 MiB fill the buffer. A read may return
// less than asked, so the loop goes on from what has arrived.
std::vector<char> PlainRead(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    std::vector<char> buf(static_cast<size_t>(size));
    size_t at = 0;
    while (at < buf.size()) {
        const ssize_t got = ::read(fd, buf.data() + at, std::min<size_t>(1 << 20, buf.size() - at));
        if (got <= 0)
            break;
        at += static_cast<size_t>(got);
    }
    ::close(fd);
    return buf;
}

// Writes in the same steps as PlainRead and carries on after a partial write. Nothing is synced,
// so the time need not include the bytes reaching the disk.
void PlainWrite(const std::string& path, const std::vector<char>& buf)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    size_t at = 0;
    while (at < buf.size()) {
        const ssize_t put = ::write(fd, buf.data() + at, std::min<size_t>(1 << 20, buf.size() - at));
        if (put <= 0)
            break;
        at += static_cast<size_t>(put);
    }
    ::close(fd);
}

// The second number in statm counts resident pages: with 4096-byte pages, 1000 of them give 4000
// KiB. If the file can't be read the result is 0.
long RssKiB()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, rss = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2)
            rss = 0;
        std::fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv)
{
    const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
    const std::string dir = argc > 2 ? argv[2] : "/tmp";
    // The process id keeps the files of benchmarks running side by side apart.
    const std::string in = dir + "/bench_trace_in_" + std::to_string(getpid()) + ".qtr";
    const std::string out = dir + "/bench_trace_out_" + std::to_string(getpid()) + ".qtr";
    const std::string plainOut = dir + "/bench_trace_plain_" + std::to_string(getpid()) + ".qtr";

    const uint64_t data = MakeFile(in, n);
    const std::vector<char> bytes = PlainRead(in);  // warms the cache
    const double fileBytes = static_cast<double>(bytes.size());
    std::printf("file: %u items, %.1f MB (%.1f data bytes and %.1f file bytes per item)\n", n, fileBytes / 1e6,
                static_cast<double>(data) / n, fileBytes / n);

    const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 3;
    // Start values far above a real measurement, so the first Stop replaces them.
    double tRead = 1e9, tWrite = 1e9, tOpen = 1e9, tOpenList = 1e9, tSave = 1e9;
    double cRead = 1e9, cWrite = 1e9, cOpen = 1e9, cOpenList = 1e9, cSave = 1e9;
    double heapPerItem = 0, rssPerItem = 0;
    for (int round = 0; round < rounds; ++round) {
        Timer t;
        std::vector<char> b = PlainRead(in);
        t.Stop(tRead, cRead);

        t = Timer();
        PlainWrite(plainOut, b);
        t.Stop(tWrite, cWrite);
        b = {};

        {
            // Gives free heap pages back to the system first; otherwise the document could reuse
            // pages already counted as resident and the RSS growth would come out too small.
            malloc_trim(0);
            // Large blocks are mapped outside the heap arenas and appear in hblkhd alone, so both
            // fields are needed.
            const size_t heap0 = mallinfo2().uordblks + mallinfo2().hblkhd;
            const long rss0 = RssKiB();
            CVarnoltDoc doc;
            t = Timer();
            const TraceFileResult r = FileCommands::Open(doc, in);
            t.Stop(tOpen, cOpen);
            // The item count is checked too, so that an incomplete open is not reported as a fast
            // one.
            if (!r.Ok() || doc.GetItemCount() != n) {
                std::fprintf(stderr, "open failed: %s\n", r.Message.c_str());
                return 1;
            }
            // Measured while doc is alive and before the save can allocate. Unlike the times, the
            // memory figures are those of the last round.
            heapPerItem = static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd - heap0) / n;
            rssPerItem = static_cast<double>(RssKiB() - rss0) * 1024.0 / n;

            t = Timer();
            const TraceFileResult w = FileCommands::Save(doc, out);
            t.Stop(tSave, cSave);
            if (!w.Ok()) {
                std::fprintf(stderr, "save failed: %s\n", w.Message.c_str());
                return 1;
            }
        }
        {
            // With the headless command list taking every row, as qtr does.
            CVarnoltDoc doc;
            CRowList rows;
            doc.AddView(&rows);
            t = Timer();
            FileCommands::Open(doc, in);
            t.Stop(tOpenList, cOpenList);
        }
    }
    // Compares the last round's save with the generated file, in length and content.
    const bool same = PlainRead(out) == bytes;

    auto mbps = [&](double t) { return fileBytes / t / 1e6; };
    std::printf("best of %d rounds; wall clock (processor time)\n", rounds);
    std::printf("plain read   %7.3f s (%7.3f s)  %7.1f MB/s\n", tRead, cRead, mbps(tRead));
    // Ratios are against the plain read, wall clock first and processor time in brackets: 0.30 s
    // against 0.10 s prints 3.00.
    std::printf("open         %7.3f s (%7.3f s)  %7.1f MB/s  %8.0f items/s  open/read  %.2f (%.2f)\n", tOpen, cOpen,
                mbps(tOpen), n / tOpen, tOpen / tRead, cOpen / cRead);
    std::printf("open + rows  %7.3f s (%7.3f s)  %7.1f MB/s  %8.0f items/s  open/read  %.2f (%.2f)\n", tOpenList,
                cOpenList, mbps(tOpenList), n / tOpenList, tOpenList / tRead, cOpenList / cRead);
    std::printf("plain write  %7.3f s (%7.3f s)  %7.1f MB/s\n", tWrite, cWrite, mbps(tWrite));
    std::printf("save         %7.3f s (%7.3f s)  %7.1f MB/s  %8.0f items/s  save/write %.2f (%.2f)\n", tSave, cSave,
                mbps(tSave), n / tSave, tSave / tWrite, cSave / cWrite);
    const double dataPer = static_cast<double>(data) / n;
    std::printf("saved file identical to the opened one: %s\n", same ? "yes" : "NO");
    // With 160 data bytes and 198 file bytes per item, a heap figure of 260 would print 100 above
    // the data and 62 above the file's bytes.
    std::printf("memory per item: heap %.1f B, RSS %.1f B; data %.1f B, so %.1f B (heap) above the data; "
                "file bytes per item %.1f, so %.1f B above the file's bytes\n",
                heapPerItem, rssPerItem, dataPer, heapPerItem - dataPer, fileBytes / n, heapPerItem - fileBytes / n);
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::remove(plainOut.c_str());
    return same ? 0 : 1;
}
