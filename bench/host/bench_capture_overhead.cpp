// What capture costs a transmit: round trips of the same APDU on the same
// virtual reader, with the filter's capture off and on (a reader of records
// drains the queue meanwhile), in process through the kernel layer and
// through quenwickd's reader socket. Prints the ratios (targets: in process
// <= 1.30, through the socket <= 1.05).
#include "Records.h"
#include "Spawn.h"
#include "WireClient.h"

extern "C" {
#include "protocol.h"
#include "qw_kernel.h"
#include "qw_wire.h"
#include "vreader.h"
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

using Clock = std::chrono::steady_clock;

namespace {

const uint8_t kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x09, 0x99, 0x01, 0x01, 0x00};
const char* kInstance = "ROOT\\SMARTCARDREADER\\0000";

std::vector<uint8_t> TransmitInput()
{
    std::vector<uint8_t> in(8 + sizeof kSelect);
    qw_put_u32(in.data(), 2);  // T=1
    qw_put_u32(in.data() + 4, 8);
    std::memcpy(in.data() + 8, kSelect, sizeof kSelect);
    return in;
}

std::vector<uint8_t> RegistrationBlock(uint32_t id)
{
    std::vector<uint16_t> u(kInstance, kInstance + std::strlen(kInstance));
    std::vector<uint8_t> b(2 * u.size() + 6);
    qw_build_registration(b.data(), b.size(), u.data(), u.size(), id);
    return b;
}

// Rounds in pairs, one with capture off and one with it on, the order
// turning from pair to pair, so that a slow patch of a shared machine
// weighs on both modes alike; each pair gives a ratio, and the figure is
// the median of many (min and max show the spread).
struct Figures {
    std::vector<double> offNs, onNs, ratios;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

Figures Alternate(int pairs, int perRound, const std::function<void(bool on)>& setCapture,
                  const std::function<void()>& once)
{
    Figures f;
    for (int p = 0; p < pairs; p++) {
        double ns[2] = {0, 0};
        for (int step = 0; step < 2; step++) {
            bool capture = (p + step) % 2 == 1;
            setCapture(capture);
            auto t0 = Clock::now();
            for (int i = 0; i < perRound; i++)
                once();
            ns[capture] = hostbench::Seconds(Clock::now() - t0) * 1e9 / perRound;
        }
        f.offNs.push_back(ns[0]);
        f.onNs.push_back(ns[1]);
        f.ratios.push_back(ns[1] / ns[0]);
    }
    setCapture(false);
    return f;
}

// "capture off N ns, on N ns, ratio min/median/max"
std::string Describe(const Figures& f)
{
    std::vector<double> r = f.ratios;
    std::sort(r.begin(), r.end());
    char line[160];
    std::snprintf(line, sizeof line, "capture off %6.0f ns, on %6.0f ns, ratio %.3f / %.3f / %.3f (min/median/max)",
                  Median(f.offNs), Median(f.onNs), r.front(), Median(r), r.back());
    return line;
}

// The processors this process may run on, the idlest first; threads are
// pinned to them in turn (the transmitting thread first, then a reader of
// records), so that each figure comes from the same placement run after run
// and, on a machine shared with other work, from processors that were idle
// when the benchmark began.
std::vector<int> g_cpus;

void PinThisThread(size_t slot)
{
    if (g_cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(g_cpus[slot % g_cpus.size()], &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Idle time of each processor so far (from /proc/stat), by number.
std::vector<unsigned long long> IdleTicks()
{
    std::vector<unsigned long long> idle;
    FILE* f = std::fopen("/proc/stat", "r");
    if (f == nullptr)
        return idle;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        int cpu = -1;
        unsigned long long user, nice, sys, id;
        if (std::sscanf(line, "cpu%d %llu %llu %llu %llu", &cpu, &user, &nice, &sys, &id) == 5 && cpu >= 0) {
            if ((size_t)cpu >= idle.size())
                idle.resize(cpu + 1);
            idle[cpu] = id;
        }
    }
    std::fclose(f);
    return idle;
}

void FindCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set))
            g_cpus.push_back(c);
    std::vector<unsigned long long> before = IdleTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<unsigned long long> after = IdleTicks();
    auto idle = [&](int c) { return (size_t)c < before.size() && (size_t)c < after.size() ? after[c] - before[c] : 0; };
    std::stable_sort(g_cpus.begin(), g_cpus.end(), [&](int a, int b) { return idle(a) > idle(b); });
    if (g_cpus.size() >= 2)
        std::printf("threads pinned to processors %d and %d\n", g_cpus[0], g_cpus[1]);
}

// The threads of a process, with the nanoseconds each has run so far.
std::vector<std::pair<pid_t, unsigned long long>> ThreadTimes(pid_t pid)
{
    std::vector<std::pair<pid_t, unsigned long long>> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        pid_t tid = (pid_t)std::atoi(e->d_name);
        if (tid <= 0)
            continue;
        unsigned long long ns = 0;
        if (FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r")) {
            if (std::fscanf(f, "%llu", &ns) != 1)
                ns = 0;
            std::fclose(f);
        }
        out.emplace_back(tid, ns);
    }
    closedir(d);
    return out;
}

void PinThread(pid_t tid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(tid, sizeof set, &set);
}

// Places quenwickd's threads as on a machine with processors to spare:
// the one that serves the reader's socket (the one that ran most while
// `work` ran) with the transmitting thread, every other one (the reader
// of records' session among them, and the ones made later) with the
// benchmark's reader of records, so that reading records runs beside the
// transmits, not in their turn.
void PlaceHostThreads(pid_t pid, const std::function<void()>& work)
{
    auto before = ThreadTimes(pid);
    work();
    if (g_cpus.size() < 2)
        return;
    auto after = ThreadTimes(pid);
    pid_t busiest = 0;
    unsigned long long most = 0;
    for (auto& [tid, ns] : after) {
        unsigned long long was = 0;
        for (auto& b : before)
            if (b.first == tid)
                was = b.second;
        if (ns - was >= most) {
            most = ns - was;
            busiest = tid;
        }
    }
    for (auto& [tid, ns] : after)
        PinThread(tid, tid == busiest ? g_cpus[0] : g_cpus[1]);
}

// The case asked for (see main), or empty for all.
std::string g_only;

bool Want(const std::string& figure)
{
    return g_only.empty() || g_only == figure ||
           (g_only.find('-') == std::string::npos && figure.rfind(g_only + "-", 0) == 0);
}

int InProcess(int rounds, int perRound)
{
    PDRIVER_OBJECT vr = nullptr, qf = nullptr;
    if (!NT_SUCCESS(QwLoadDriver("VReader", VReaderDriverEntry, &vr)) ||
        !NT_SUCCESS(QwLoadDriver("Quenwick", DriverEntry, &qf))) {
        std::fprintf(stderr, "cannot load the drivers\n");
        return 1;
    }
    QwPnpAddUpperFilter(qf);
    const char* links[] = {"\\??\\ROOT#SMARTCARDREADER#0000#{50dd5230-ba8a-11d1-bf5d-0000f805f530}", nullptr};
    QW_PNP_DEVICE dev{};
    dev.InstanceId = kInstance;
    dev.DeviceDescription = "Virtual Smart Card Reader";
    dev.Manufacturer = "Varnolt";
    dev.Service = "vreader";
    dev.FunctionDriver = vr;
    dev.InterfaceLinks = links;
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(QwPnpAddDevice(&dev, &pdo))) {
        std::fprintf(stderr, "cannot add the reader\n");
        return 1;
    }
    VReaderInsertCard(VReaderFromPdo(vr, pdo), 1);
    HANDLE reader = nullptr, control = nullptr;
    QwOpenDevice(pdo, FILE_READ_DATA | FILE_WRITE_DATA, &reader);
    QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, &control);
    uint8_t out[300];
    ULONG_PTR bytes = 0;
    uint8_t word[4];
    qw_put_u32(word, SCARD_COLD_RESET);
    QwDeviceIoControl(reader, IOCTL_SMARTCARD_POWER, word, 4, out, sizeof out, &bytes);
    qw_put_u32(word, SCARD_PROTOCOL_T1);
    QwDeviceIoControl(reader, IOCTL_SMARTCARD_SET_PROTOCOL, word, 4, out, 4, &bytes);

    // The reader of records: drains until the end marker of the last stop,
    // one record per read (as the specified program reads) or batched (as
    // the program reads now: a pause after a small batch).
    std::atomic<long> records{0}, stops{0}, markers{0}, target{1L << 40};
    auto drainer = [&](bool batched) {
        return std::thread([&, batched] {
            PinThisThread(1);
            HANDLE h = nullptr;
            QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, &h);
            if (batched) {
                uint8_t w[4];
                ULONG_PTR b = 0;
                QwDeviceIoControl(h, IOCTL_MONITOR_BATCH_READS, nullptr, 0, w, 4, &b);
            }
            std::vector<uint8_t> buf(batched ? QW_BATCH_READ_BUFFER_BYTES : QW_READ_BUFFER_BYTES);
            size_t last = 0;
            for (bool going = true; going;) {
                if (batched && last > 0 && last < hostbench::kPaceBelow)
                    std::this_thread::sleep_for(hostbench::kPace);
                ULONG_PTR n = 0;
                if (!NT_SUCCESS(QwReadFile(h, buf.data(), (ULONG)buf.size(), &n)) || n < 4)
                    break;
                last = hostbench::ForEachRecord(buf.data(), n, batched, [&](const uint8_t* rec, size_t) {
                    if (qw_get_u32(rec) == MARKER_END_OF_CAPTURE) {
                        if (++markers >= target)
                            going = false;
                    } else {
                        records++;
                    }
                });
            }
            QwCloseHandle(h);
        });
    };
    auto in = TransmitInput();
    auto reg = RegistrationBlock(1);
    // A stop is sent only to end a recording (one with nobody to end
    // queues no end marker); false when there was none.
    bool capturing = false;
    auto setCapture = [&](bool on) {
        ULONG_PTR b = 0;
        uint8_t w[4];
        if (on == capturing)
            return false;
        capturing = on;
        if (on) {
            // A start drops what is still queued: the reader alongside
            // first takes the recording before it up to its end marker.
            while (markers.load() < stops.load() && target.load() > stops.load())
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            QwDeviceIoControl(control, IOCTL_MONITOR_REGISTER_READER, reg.data(), (ULONG)reg.size(), w, 4, &b);
            QwDeviceIoControl(control, IOCTL_MONITOR_START, nullptr, 0, w, 4, &b);
        } else {
            stops++;
            QwDeviceIoControl(control, IOCTL_MONITOR_STOP, nullptr, 0, w, 4, &b);
        }
        return true;
    };
    auto once = [&] {
        ULONG_PTR b = 0;
        QwDeviceIoControl(reader, IOCTL_SMARTCARD_TRANSMIT, in.data(), (ULONG)in.size(), out, 266, &b);
    };
    for (int i = 0; i < 2000; i++)
        once();  // warm up
    for (bool batched : {false, true}) {
        if (!Want("inproc-alongside"))
            break;
        records = 0;
        markers = 0;
        stops = 0;
        target = 1L << 40;
        std::thread drain = drainer(batched);
        Figures f = Alternate(
            rounds, perRound, [&](bool on) { setCapture(on); }, once);
        target = stops + 1;
        setCapture(true);
        setCapture(false);
        drain.join();
        std::printf("in process, reader of records alongside, %s: %s%s; %ld records\n",
                    batched ? "batched reads     " : "one record per read", Describe(f).c_str(),
                    batched ? " (target <= 1.30)" : "", records.load());
    }

    // The filter's own cost: records are read after each round, not while
    // the transmits are timed.
    // (No reader alongside now: a start waits for no end marker.)
    target = 0;
    if (Want("inproc-drained")) {
        HANDLE rd = nullptr;
        QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, &rd);
        long drained = 0;
        auto setCaptureDrained = [&](bool on) {
            if (!setCapture(on) || on)
                return;
            uint8_t rec[QW_READ_BUFFER_BYTES];
            for (;;) {
                ULONG_PTR n = 0;
                if (!NT_SUCCESS(QwReadFile(rd, rec, sizeof rec, &n)) || n < 4 ||
                    qw_get_u32(rec) == MARKER_END_OF_CAPTURE)
                    break;
                drained++;
            }
        };
        setCaptureDrained(false);
        Figures g = Alternate(rounds, perRound, setCaptureDrained, once);
        std::printf("in process, records read after each round:       %s (target <= 1.30); %ld records\n",
                    Describe(g).c_str(), drained);
        QwCloseHandle(rd);
    }

    // Record delivery: a round of transmits queues its records (capture
    // on, nobody reading), then a reader takes them up to the end marker;
    // only the reads are timed.
    for (bool batched : {false, true}) {
        if (!Want("inproc-delivery"))
            break;
        HANDLE h = nullptr;
        QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, &h);
        if (batched) {
            uint8_t w[4];
            ULONG_PTR b = 0;
            QwDeviceIoControl(h, IOCTL_MONITOR_BATCH_READS, nullptr, 0, w, 4, &b);
        }
        std::vector<uint8_t> buf(batched ? QW_BATCH_READ_BUFFER_BYTES : QW_READ_BUFFER_BYTES);
        long delivered = 0;
        double seconds = 0;
        for (int r = 0; r < 10; r++) {
            setCapture(true);
            for (int i = 0; i < 15000; i++)
                once();
            setCapture(false);
            auto t0 = Clock::now();
            for (bool going = true; going;) {
                ULONG_PTR n = 0;
                if (!NT_SUCCESS(QwReadFile(h, buf.data(), (ULONG)buf.size(), &n)) || n < 4)
                    break;
                hostbench::ForEachRecord(buf.data(), n, batched, [&](const uint8_t* rec, size_t) {
                    if (qw_get_u32(rec) == MARKER_END_OF_CAPTURE)
                        going = false;
                    else
                        delivered++;
                });
            }
            seconds += hostbench::Seconds(Clock::now() - t0);
        }
        std::printf("in process, record delivery, %s: %9.0f records/s%s\n",
                    batched ? "batched reads     " : "one record per read", delivered / seconds,
                    batched ? " (target >= 1,000,000/s)" : "");
        QwCloseHandle(h);
    }
    QwCloseHandle(reader);
    QwCloseHandle(control);
    QwPnpRemoveDevice(pdo, FALSE);
    QwPnpRemoveUpperFilter(qf);
    int rc = NT_SUCCESS(QwUnloadDriver(qf)) && NT_SUCCESS(QwUnloadDriver(vr)) ? 0 : 1;
    if (QwKernelCheck() != 0)
        rc = 1;
    return rc;
}

int ThroughSocket(int rounds, int perRound)
{
    hostbench::Host host;
    // The host starts on the transmitting thread's processor and its
    // threads are placed after the warm-up (see PlaceHostThreads).
    std::vector<int> hostCpus(g_cpus.begin(), g_cpus.begin() + std::min<size_t>(1, g_cpus.size()));
    if (!host.Start(1, hostCpus)) {
        std::fprintf(stderr, "quenwickd did not start\n");
        return 1;
    }
    qw::CWireDevice reader, control;
    if (reader.Open(qw::WireReaderSocketPath(host.dir(), 0)) != qw::kWireOk ||
        control.Open(qw::WireSocketPath(host.dir(), QW_SOCK_CONTROL)) != qw::kWireOk) {
        std::fprintf(stderr, "cannot open the host's sockets\n");
        return 1;
    }
    uint8_t out[300];
    uint32_t status = 0, info = 0;
    uint8_t word[4];
    qw_put_u32(word, 1);
    reader.Ioctl(0x00310004, word, 4, out, sizeof out, status, info);
    qw_put_u32(word, 2);
    reader.Ioctl(0x00310030, word, 4, out, 4, status, info);

    // The reader stops at the end marker of the last stop request.
    std::atomic<long> records{0}, stops{0}, markers{0}, target{1L << 40};
    auto drainer = [&](bool batched) {
        return std::thread([&, batched] {
            PinThisThread(1);
            qw::CWireDevice d;
            if (d.Open(qw::WireSocketPath(host.dir(), QW_SOCK_CONTROL)) != qw::kWireOk)
                return;
            if (batched) {
                uint8_t w[4];
                uint32_t st = 0, n = 0;
                d.Ioctl(IOCTL_MONITOR_BATCH_READS, nullptr, 0, w, 4, st, n);
            }
            std::vector<uint8_t> buf(batched ? QW_BATCH_READ_BUFFER_BYTES : QW_READ_BUFFER_BYTES);
            size_t last = 0;
            for (bool going = true; going;) {
                if (batched && last > 0 && last < hostbench::kPaceBelow)
                    std::this_thread::sleep_for(hostbench::kPace);
                uint32_t st = 0, n = 0;
                if (d.Read(buf.data(), (uint32_t)buf.size(), st, n) != qw::kWireOk || n < 4)
                    break;
                last = hostbench::ForEachRecord(buf.data(), n, batched, [&](const uint8_t* rec, size_t) {
                    if (qw_get_u32(rec) == MARKER_END_OF_CAPTURE) {
                        if (++markers >= target)
                            going = false;
                    } else {
                        records++;
                    }
                });
            }
        });
    };
    auto in = TransmitInput();
    auto reg = RegistrationBlock(1);
    bool capturing = false;
    auto setCapture = [&](bool on) {
        uint8_t w[4];
        uint32_t st = 0, n = 0;
        if (on == capturing)
            return false;
        capturing = on;
        if (on) {
            // A start drops what is still queued (see InProcess).
            while (markers.load() < stops.load() && target.load() > stops.load())
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            control.Ioctl(IOCTL_MONITOR_REGISTER_READER, reg.data(), (uint32_t)reg.size(), w, 4, st, n);
            control.Ioctl(IOCTL_MONITOR_START, nullptr, 0, w, 4, st, n);
        } else {
            stops++;
            control.Ioctl(IOCTL_MONITOR_STOP, nullptr, 0, w, 4, st, n);
        }
        return true;
    };
    auto once = [&] {
        uint32_t st = 0, n = 0;
        reader.Ioctl(0x00310014, in.data(), (uint32_t)in.size(), out, 266, st, n);
    };
    PlaceHostThreads(host.pid(), [&] {
        for (int i = 0; i < 20000; i++)
            once();
    });
    for (bool batched : {false, true}) {
        if (!Want("socket-alongside"))
            break;
        records = 0;
        markers = 0;
        stops = 0;
        target = 1L << 40;
        std::thread drain = drainer(batched);
        Figures f = Alternate(
            rounds, perRound, [&](bool on) { setCapture(on); }, once);
        target = stops + 1;
        setCapture(true);
        setCapture(false);
        drain.join();
        std::printf("via socket, reader of records alongside, %s: %s%s; %ld records\n",
                    batched ? "batched reads     " : "one record per read", Describe(f).c_str(),
                    batched ? " (target <= 1.05)" : "", records.load());
    }

    target = 0;
    if (Want("socket-drained")) {
        qw::CWireDevice rd;
        rd.Open(qw::WireSocketPath(host.dir(), QW_SOCK_CONTROL));
        long drained = 0;
        auto setCaptureDrained = [&](bool on) {
            if (!setCapture(on) || on)
                return;
            uint8_t rec[QW_READ_BUFFER_BYTES];
            for (;;) {
                uint32_t st = 0, n = 0;
                if (rd.Read(rec, sizeof rec, st, n) != qw::kWireOk || n < 4 || qw_get_u32(rec) == MARKER_END_OF_CAPTURE)
                    break;
                drained++;
            }
        };
        setCaptureDrained(false);
        Figures g = Alternate(rounds, perRound, setCaptureDrained, once);
        std::printf("via socket, records read after each round:       %s (target <= 1.05); %ld records\n",
                    Describe(g).c_str(), drained);
        rd.Close();
    }
    reader.Close();
    control.Close();
    int st = host.Stop();
    if (st != 0)
        std::fprintf(stderr, "quenwickd exit status %d\n", st);
    return st == 0 ? 0 : 1;
}

}  // namespace

// bench_capture_overhead [transmits per round [case]]: a case is inproc or
// socket (all of its figures), or one figure: inproc-alongside,
// inproc-drained, inproc-delivery, socket-alongside, socket-drained.
int main(int argc, char** argv)
{
    int pairs = 61, perRound = 4000;
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: bench_capture_overhead [ROUND [FIGURE]]\n"
                    "  ROUND   transmits per off/on round (default 4000, at least 100)\n"
                    "  FIGURE  only the figures whose name begins so: inproc-alongside, inproc-drained,\n"
                    "          inproc-delivery, socket-alongside, socket-drained, inproc, socket\n"
                    "Runs on the processors it may use (taskset), pinning its threads to the idlest.\n");
        return 0;
    }
    if (argc > 1)
        perRound = std::max(100, std::atoi(argv[1]));
    g_only = argc > 2 ? argv[2] : "";
    FindCpus();
    PinThisThread(0);
    int rc = 0;
    if (g_only.empty() || g_only.rfind("inproc", 0) == 0)
        rc |= InProcess(pairs, perRound);
    if (g_only.empty() || g_only.rfind("socket", 0) == 0)
        rc |= ThroughSocket(pairs, std::max(100, perRound / 4));
    return rc;
}
