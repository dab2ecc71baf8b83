// The memory of a long recording through `qtr record`: ITEMS transmits
// (default 20,000,000) of a virtual reader of quenwickd, sent as fast as the
// host answers them (pipelined, several connections). qtr record's
// anonymous memory (RssAnon of /proc/PID/status, sampled every 50 ms) is
// compared with the target of 32 B per item + 64 MB, once while it records
// and once over the whole run (the final save included); the journal keeps
// the data.
//
//   bench_record_memory [ITEMS] [DIR]     (DIR for the trace and its journal,
//                                          default /tmp; it needs ~2 GB free
//                                          at 20M items)
#include "Spawn.h"
#include "WireClient.h"

#include "protocol.h"
#include "qw_wire.h"

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Takes the number after "field:" in the process's status file, in the kB that the kernel prints
// there. The colon must follow the name at once, so a longer field name with the same beginning
// does not match. Returns -1 when the file cannot be opened or has no such line, as for a process
// that has already exited.
long StatusKb(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// A file that does not exist counts as 0 bytes, so the sampling loop can poll the journal before
// it has been created or after it is gone.
uint64_t FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A file that cannot be opened gives an empty string, which lets the start-up wait poll the log
// before the child has created it.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// count transmits on one connection to reader 0, 256 in flight at a time.
bool Send(const std::string& dir, uint64_t count, std::atomic<uint64_t>& sent)
{
    qw::CWireDevice reader;
    if (reader.Open(qw::WireReaderSocketPath(dir, 0)) != qw::kWireOk)
        return false;
    uint8_t out[300], w[4];
    uint32_t st = 0, n = 0;
    qw_put_u32(w, 1);
    if (reader.Ioctl(0x00310004, w, 4, out, sizeof out, st, n) != qw::kWireOk)
        return false;
    // SELECT by name, answered by the card.
    std::vector<uint8_t> in = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00, 4, 0, 0, 0, 0};
    // Each batch is sent whole before its first reply is read, and all its replies are read before
    // the next one: a count of 600 goes out as 256, 256 and 88.
    for (uint64_t done = 0; done < count;) {
        const uint64_t k = std::min<uint64_t>(256, count - done);
        for (uint64_t i = 0; i < k; i++) {
            // Offset 13 is past the 8-byte request header and the 5 bytes that open the APDU, so
            // the item's number becomes the four-byte name and successive commands differ. Every
            // sender counts from 0, so several senders repeat each other's names.
            qw_put_u32(in.data() + 13, static_cast<uint32_t>(done + i));
            if (reader.SendIoctl(0x00310014, in.data(), static_cast<uint32_t>(in.size()), 266) != qw::kWireOk)
                return false;
        }
        for (uint64_t i = 0; i < k; i++)
            if (reader.ReceiveReply(out, sizeof out, st, n) != qw::kWireOk)
                return false;
        done += k;
        // Counted once the replies are in, not when the requests leave. Relaxed order is enough
        // because the main thread reads only the number and no other data depends on it.
        sent.fetch_add(k, std::memory_order_relaxed);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: bench_record_memory [ITEMS] [DIR]   (default 20000000 items, /tmp)\n");
        return 0;
    }
    // The floor of 1000 also catches text that is not a number, which parses as 0, and keeps the
    // progress step of items / 10 above zero.
    const uint64_t items = argc > 1 ? std::max<uint64_t>(1000, std::strtoull(argv[1], nullptr, 10)) : 20000000u;
    const std::string dir = argc > 2 ? argv[2] : "/tmp";
    const std::string out = dir + "/bench-record-" + std::to_string(::getpid()) + ".qtr";
    const std::string journal = out + ".journal";
    const std::string log = out + ".log";
    // At least one sender, since items is divided by this number below.
    const unsigned senders = std::getenv("SENDERS") ? std::max(1, std::atoi(std::getenv("SENDERS"))) : 1;

    hostbench::Host host;
    if (!host.Start(1)) {
        std::fprintf(stderr, "bench_record_memory: quenwickd did not start\n");
        return 1;
    }
    const std::string count = std::to_string(items);
    // The child sends both its output streams to the log, which the parent polls for the ready
    // line and later for the count of saved items. If exec fails, _exit ends the child without
    // flushing stdio buffers inherited from the parent.
    const pid_t qtr = ::fork();
    if (qtr == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(QTR_PATH, QTR_PATH, "record", "--dir", host.dir().c_str(), "--reader", "0", "-o", out.c_str(),
                "--items", count.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // No traffic starts before the recorder says that it is waiting. An early exit of the child
    // ends the wait at once instead of after the full 30 seconds.
    const auto waitUntil = Clock::now() + std::chrono::seconds(30);
    while (Slurp(log).find("Waiting for data...") == std::string::npos) {
        if (Clock::now() > waitUntil || ::waitpid(qtr, nullptr, WNOHANG) == qtr) {
            std::fprintf(stderr, "bench_record_memory: qtr record did not start:\n%s", Slurp(log).c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long startAnonKb = StatusKb(qtr, "RssAnon");

    std::atomic<uint64_t> sent{0};
    std::atomic<bool> sending{true};
    std::vector<std::thread> traffic;
    const auto t0 = Clock::now();
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below. The first items % senders
    // threads take one more: 10 items over 3 senders are 4, 3 and 3.
    for (unsigned i = 0; i < senders; ++i)
        traffic.emplace_back([&, i] {
            const uint64_t share = items / senders + (i < items % senders ? 1 : 0);
            if (!Send(host.dir(), share, sent))
                std::fprintf(stderr, "bench_record_memory: a sender stopped early\n");
        });
    // Samples until qtr has ended.
    long peakRecordingKb = 0, peakKb = 0;
    uint64_t journalBytes = 0;
    int status = -1;
    double recordSeconds = 0;
    uint64_t lastShown = 0;
    // Records the driver drops (when qtr record does not keep up and the
    // capture queue is full) never come: qtr record is then stopped as by
    // Ctrl-C once its journal has stopped growing, and saves what it has.
    Clock::time_point quietSince = Clock::now();
    uint64_t lastJournal = 0;
    bool interrupted = false;
    for (;;) {
        const long kb = StatusKb(qtr, "RssAnon");
        // A reading of -1 or 0 means that there is no figure for this sample, so it must not enter
        // the peaks.
        if (kb > 0) {
            peakKb = std::max(peakKb, kb);
            if (sending)
                peakRecordingKb = std::max(peakRecordingKb, kb);
        }
        const uint64_t now = FileSize(journal);
        // Keeps the largest size seen, so the figure survives the journal shrinking or
        // disappearing before the last sample.
        journalBytes = std::max(journalBytes, now);
        // The quiet period restarts at each sample while sending goes on or the journal's size
        // changes. Only 5 seconds without either lead to the interrupt, and the flag keeps it to
        // one signal.
        if (now != lastJournal || sending) {
            lastJournal = now;
            quietSince = Clock::now();
        } else if (!interrupted && Clock::now() - quietSince > std::chrono::seconds(5)) {
            ::kill(qtr, SIGINT);
            interrupted = true;
        }
        // From here on samples count only towards the whole-run peak. The end is noticed by
        // polling, so the time may include up to about one sampling interval more than the sending
        // took.
        if (sending && sent.load() >= items) {
            sending = false;
            recordSeconds = hostbench::Seconds(Clock::now() - t0);
        }
        if (sent.load() >= lastShown + items / 10) {
            lastShown = sent.load();
            std::fprintf(stderr, "  %llu sent, RssAnon %ld kB\n", static_cast<unsigned long long>(lastShown), kb);
        }
        int st = 0;
        if (::waitpid(qtr, &st, WNOHANG) == qtr) {
            // A death by signal is given as 128 plus its number, as shells do: signal 9 becomes
            // 137. The process is reaped here, so the loop must not wait for it again.
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double allSeconds = hostbench::Seconds(Clock::now() - t0);
    sending = false;
    // The senders use the host's sockets, so they are joined before the host is stopped.
    for (auto& t : traffic)
        t.join();
    const uint64_t traceBytes = FileSize(out);
    const std::string said = Slurp(log);
    host.Stop();
    const size_t at = said.find("qtr record: ");
    // 12 is the length of "qtr record: ", so parsing starts at the number after it. A log without
    // that text gives 0, which the next check rejects before kept is used as a divisor.
    const uint64_t kept = at == std::string::npos ? 0 : std::strtoull(said.c_str() + at + 12, nullptr, 10);
    if (status != 0 || kept == 0 || said.find(" items saved", at) == std::string::npos) {
        std::fprintf(stderr, "bench_record_memory: qtr record ended with %d:\n%s", status,
                     said.substr(said.size() > 2000 ? said.size() - 2000 : 0).c_str());
        return 1;
    }
    if (kept < items)
        std::printf("qtr record kept %llu of %llu items: the driver dropped the rest (its queue was full)\n",
                    static_cast<unsigned long long>(kept), static_cast<unsigned long long>(items));
    ::unlink(out.c_str());
    ::unlink(log.c_str());

    // The target follows the items kept, not those asked for: 20,000,000 kept items give 640 + 64
    // = 704 MB, in decimal megabytes.
    const double targetMb = (32.0 * double(kept) + 64e6) / 1e6;
    std::printf("bench_record_memory: %llu items through qtr record in %.1f s (%.0f items/s), saved after %.1f s\n",
                static_cast<unsigned long long>(kept), recordSeconds, double(items) / recordSeconds, allSeconds);
    std::printf("journal %.1f MB (%.1f B/item), trace %.1f MB; RssAnon at the start %.1f MB\n", journalBytes / 1e6,
                double(journalBytes) / double(kept), traceBytes / 1e6, startAnonKb * 1024 / 1e6);
    // The kernel's kB are 1024 bytes, so they are converted to decimal megabytes to match the
    // target: 500,000 kB are 512 MB.
    const double recMb = peakRecordingKb * 1024 / 1e6, allMb = peakKb * 1024 / 1e6;
    std::printf("peak RssAnon while recording %.1f MB (%.2f B/item), with the save %.1f MB (%.2f B/item)\n", recMb,
                recMb * 1e6 / double(kept), allMb, allMb * 1e6 / double(kept));
    std::printf("RssAnon while recording / (32 B/item + 64 MB): %.3f (target <= 1: %s)\n", recMb / targetMb,
                recMb <= targetMb ? "met" : "NOT met");
    std::printf("RssAnon with the save / (32 B/item + 64 MB): %.3f (target <= 1: %s)\n", allMb / targetMb,
                allMb <= targetMb ? "met" : "NOT met");
    // A missed target shows only in the printed text; the exit status is still 0.
    return 0;
}
