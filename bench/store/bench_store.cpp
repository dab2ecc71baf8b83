// The trace store's targets, side by side in one run, as whole processes:
//   qtr info FILE         against  cat FILE            (target <= 3x, goal 2x)
//   qtr info's peak RSS   against  file + 24 B/item + 16 MB
//   qtr rows FILE         against  an older qtr's rows (target <= 0.5x)
//   qtr convert FILE      against  cp FILE             (target <= 4x)
// and in process: saving a trace with timing (version 160) against the same
// trace without (150) (target <= 1.1x).
//
//   bench_store [--items N] [--runs R] [--dir DIR] [--qtr PATH] [--old-qtr PATH]
//   bench_store --make FILE [--items N] [--timed]   only writes the trace used
//   --save-only: only the in-process save; --save-to FILE: where it writes
//   (/dev/null leaves the disk out: the writer's own work alone)
//
// Commands run in turn (A B A B ...) after a warm-up; the figure quoted is the
// median of the pairwise ratios, so that a drift of the machine's speed
// cancels out. The files are made in DIR (default /tmp) and removed.
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/TraceFile.h"
#include "protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double wall = 0;
    long maxRssKb = 0;
    int status = 0;
};

// argv run as a process, its output to /dev/null (or to out).
Run Exec(const std::vector<std::string>& argv, const char* out = "/dev/null")
{
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        const int nul = ::open("/dev/null", O_WRONLY);
        ::dup2(nul, 2);
        std::vector<char*> a;
        for (const auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    int st = 0;
    rusage ru{};
    ::wait4(pid, &st, 0, &ru);
    Run r;
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.maxRssKb = ru.ru_maxrss;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Pair {
    double a = 0, b = 0, ratio = 0;
    long rssA = 0;
};

Pair SideBySide(const std::vector<std::string>& a, const std::vector<std::string>& b, int runs)
{
    Exec(a);
    Exec(b);
    std::vector<double> ta, tb, ratio;
    long rss = 0;
    for (int i = 0; i < runs; ++i) {
        const Run ra = Exec(a);
        const Run rb = Exec(b);
        if (ra.status != 0 || rb.status != 0)
            std::fprintf(stderr, "  (exit statuses %d and %d)\n", ra.status, rb.status);
        ta.push_back(ra.wall);
        tb.push_back(rb.wall);
        ratio.push_back(ra.wall / rb.wall);
        rss = std::max(rss, ra.maxRssKb);
    }
    return {Median(ta), Median(tb), Median(ratio), rss};
}

void Put32(std::string& s, uint32_t v)
{
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    s.append(b, 4);
}

// A version 150 (or, timed, 160) trace of n items: transmits of 5 to 40
// APDU bytes after the 8-byte request header, answers of 2 to 64 bytes, one
// reader, a few message lines. Written block by block.
uint64_t MakeTrace(const std::string& path, uint32_t n, bool timed)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> apdu(5, 40), answer(2, 64);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string s;
    Put32(s, timed ? 160 : 150);
    Put32(s, 1);
    for (const char* text : {"Reader", "Product", "Maker", "ROOT\\0000", "svc"}) {
        Put32(s, static_cast<uint32_t>(std::strlen(text) * 2));
        for (const char* p = text; *p; ++p)
            s += *p, s += '\0';
    }
    Put32(s, 0);
    Put32(s, 0);
    Put32(s, n);
    const uint8_t time[14] = {18, 0, 17, 0, 100, 0, 30, 0, 12, 0, 5, 0, 0xEA, 0x07};
    std::vector<uint8_t> data(128);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<uint8_t>(k * 13);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t in = 8 + apdu(rng), out = answer(rng);
        Put32(s, i);
        Put32(s, 0x00310014);
        Put32(s, 0);
        Put32(s, 0);
        Put32(s, in);
        s.append(reinterpret_cast<const char*>(data.data()), in);
        Put32(s, out);
        s.append(reinterpret_cast<const char*>(data.data()), out);
        s.append(reinterpret_cast<const char*>(time), 14);
        if (s.size() > (1 << 20)) {
            std::fwrite(s.data(), 1, s.size(), f);
            s.clear();
        }
    }
    Put32(s, 2);
    for (const char* text : {"Start monitor was done", "Stop monitor"}) {
        s.append(reinterpret_cast<const char*>(time), 14);
        Put32(s, static_cast<uint32_t>(std::strlen(text)));
        s += text;
    }
    if (timed) {
        Put32(s, n);
        for (uint32_t i = 0; i < n; ++i) {
            Put32(s, i);
            uint8_t e[16];
            qw_put_u64(e, 134100000000000000ull + i * 1000ull);
            qw_put_u64(e + 8, 2000 + i % 5000);
            s.append(reinterpret_cast<const char*>(e), 16);
            if (s.size() > (1 << 20)) {
                std::fwrite(s.data(), 1, s.size(), f);
                s.clear();
            }
        }
    }
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<uint64_t>(st.st_size);
}

void Line(const char* what, double value, const char* unit, double target, bool atMost)
{
    const bool met = atMost ? value <= target : value >= target;
    std::printf("  %-44s %10.3f%s   target %s %.3g%s   %s\n", what, value, unit, atMost ? "<=" : ">=", target, unit,
                met ? "met" : "NOT MET");
}

// The commands against cat and cp, as whole processes.
void RunProcesses(const std::string& qtr, const std::string& oldQtr, const std::string& plain, const std::string& copy,
                  uint64_t size, uint32_t items, int runs)
{
    const Pair info = SideBySide({qtr, "info", plain}, {"cat", plain}, runs);
    std::printf("qtr info %.4f s, cat %.4f s\n", info.a, info.b);
    Line("qtr info / cat", info.ratio, "x", 3.0, true);
    const double rssMb = double(info.rssA) / 1024.0;
    const double rssTarget = (double(size) + 24.0 * items + 16e6) / (1024.0 * 1024.0);
    std::printf("qtr info peak RSS %.1f MiB (%.1f B/item beyond the file)\n", rssMb,
                (double(info.rssA) * 1024.0 - double(size)) / items);
    Line("qtr info peak RSS (MiB)", rssMb, "", rssTarget, true);

    if (!oldQtr.empty()) {
        const Pair rows = SideBySide({qtr, "rows", plain}, {oldQtr, "rows", plain}, runs);
        std::printf("qtr rows %.3f s, older qtr rows %.3f s\n", rows.a, rows.b);
        Line("qtr rows / older qtr rows", rows.ratio, "x", 0.5, true);
        const Pair oldInfo = SideBySide({oldQtr, "info", plain}, {"cat", plain}, runs);
        std::printf("older qtr info %.4f s: %.1fx cat, peak RSS %.1f MiB\n", oldInfo.a, oldInfo.ratio,
                    double(oldInfo.rssA) / 1024.0);
        const Pair oldConvert = SideBySide({oldQtr, "convert", plain, "-o", copy}, {"cp", plain, copy}, runs);
        std::printf("older qtr convert %.4f s: %.1fx cp\n", oldConvert.a, oldConvert.ratio);
    }

    const Pair convert = SideBySide({qtr, "convert", plain, "-o", copy}, {"cp", plain, copy}, runs);
    std::printf("qtr convert %.4f s, cp %.4f s\n", convert.a, convert.b);
    Line("qtr convert / cp", convert.ratio, "x", 4.0, true);
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t items = 1000000;
    int runs = 5;
    std::string dir = "/tmp";
#ifdef QTR_PATH
    std::string qtr = QTR_PATH;
#else
    std::string qtr = "qtr";
#endif
    std::string oldQtr, make;
    bool makeTimed = false;
    bool saveOnly = false;
    std::string saveTo;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "bench_store: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--items")
            items = static_cast<uint32_t>(std::max(1000L, std::atol(next().c_str())));
        else if (a == "--runs")
            runs = std::max(1, std::atoi(next().c_str()));
        else if (a == "--dir")
            dir = next();
        else if (a == "--qtr")
            qtr = next();
        else if (a == "--old-qtr")
            oldQtr = next();
        else if (a == "--make")
            make = next();
        else if (a == "--timed")
            makeTimed = true;
        else if (a == "--save-only")
            saveOnly = true;
        else if (a == "--save-to")
            saveTo = next();
        else {
            std::fprintf(stderr, "usage: bench_store [--items N] [--runs R] [--dir DIR] [--qtr PATH] [--old-qtr PATH] "
                                 "[--save-only] [--save-to FILE]\n");
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (!make.empty()) {
        const uint64_t bytes = MakeTrace(make, items, makeTimed);
        std::printf("%s: %u items, %llu bytes\n", make.c_str(), items, static_cast<unsigned long long>(bytes));
        return 0;
    }
    const std::string tag = dir + "/bench-store-" + std::to_string(::getpid());
    const std::string plain = tag + "-plain.qtr", timed = tag + "-timed.qtr", copy = tag + "-copy.qtr";
    const uint64_t size = MakeTrace(plain, items, false);
    MakeTrace(timed, items, true);
    std::printf("bench_store: %u items, a version 150 file of %.1f MB; %d runs each, medians\n", items,
                double(size) / 1e6, runs);

    if (!saveOnly)
        RunProcesses(qtr, oldQtr, plain, copy, size, items, runs);
    {
        // In process: the same trace saved with its timing and without.
        CVarnoltDoc doc;
        if (!FileCommands::Open(doc, timed).Ok()) {
            std::fprintf(stderr, "bench_store: %s does not open\n", timed.c_str());
            return 1;
        }
        std::vector<double> ratio, t160, t150;
        for (int i = 0; i <= runs; ++i) {
            auto t0 = Clock::now();
            WriteTraceFile(doc, saveTo.empty() ? copy : saveTo, {}, 0);
            auto t1 = Clock::now();
            WriteTraceFile(doc, saveTo.empty() ? copy : saveTo, {}, kTraceFileVersion);
            auto t2 = Clock::now();
            if (i == 0)
                continue;  // warm-up
            const double a = std::chrono::duration<double>(t1 - t0).count();
            const double b = std::chrono::duration<double>(t2 - t1).count();
            t160.push_back(a);
            t150.push_back(b);
            ratio.push_back(a / b);
        }
        std::printf("save with timing (160) %.4f s, without (150) %.4f s\n", Median(t160), Median(t150));
        Line("timed save / untimed save", Median(ratio), "x", 1.1, true);
    }
    ::unlink(plain.c_str());
    ::unlink(timed.c_str());
    ::unlink(copy.c_str());
    return 0;
}
