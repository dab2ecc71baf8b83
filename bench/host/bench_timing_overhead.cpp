// What timing adds to capture: round trips of the same APDU on the same
// virtual reader with capture on, without and with the timing request, in
// process through the kernel layer (records read after each round, and with
// a reader of records alongside). Prints the ratios (target <= 1.02).
extern "C" {
#include "protocol.h"
#include "qw_kernel.h"
#include "vreader.h"
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Converts to floating-point seconds, so no fraction of a tick count is cut off.
double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

const uint8_t kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x09, 0x99, 0x01, 0x01, 0x00};
const char* kInstance = "ROOT\\SMARTCARDREADER\\0000";

// The times are medians in nanoseconds per transmit; the counts are totals over all rounds of one
// measurement.
struct Figures {
    double offNs, onNs;
    long timed, plain;
};

}  // namespace

int main(int argc, char** argv)
{
    // An odd number gives each mode 15 times, so index 7 of the sorted list is the true median.
    const int rounds = 15;
    const int perRound = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;

    PDRIVER_OBJECT vr = nullptr, qf = nullptr;
    if (!NT_SUCCESS(QwLoadDriver("VReader", VReaderDriverEntry, &vr)) ||
        !NT_SUCCESS(QwLoadDriver("Quenwick", DriverEntry, &qf))) {
        std::fprintf(stderr, "cannot load the drivers\n");
        return 1;
    }
    // The filter is registered before the device is added, because upper filters attach while a
    // device's stack is being built.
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
    // The card has to be powered and its protocol chosen before it can take the transmits below.
    qw_put_u32(word, SCARD_COLD_RESET);
    QwDeviceIoControl(reader, IOCTL_SMARTCARD_POWER, word, 4, out, sizeof out, &bytes);
    qw_put_u32(word, SCARD_PROTOCOL_T1);
    QwDeviceIoControl(reader, IOCTL_SMARTCARD_SET_PROTOCOL, word, 4, out, 4, &bytes);

    // The request is an 8-byte header, holding the protocol and the header's own length, followed
    // by the APDU: 8 + 13 = 21 bytes.
    std::vector<uint8_t> in(8 + sizeof kSelect);
    qw_put_u32(in.data(), 2);
    qw_put_u32(in.data() + 4, 8);
    std::memcpy(in.data() + 8, kSelect, sizeof kSelect);
    std::vector<uint16_t> u(kInstance, kInstance + std::strlen(kInstance));
    // Two bytes for each character of the instance name plus 6 more: 25 characters make 56 bytes.
    std::vector<uint8_t> reg(2 * u.size() + 6);
    qw_build_registration(reg.data(), reg.size(), u.data(), u.size(), 1);

    auto once = [&] {
        ULONG_PTR b = 0;
        QwDeviceIoControl(reader, IOCTL_SMARTCARD_TRANSMIT, in.data(), (ULONG)in.size(), out, 266, &b);
    };
    // Timing is requested after the registration and before the start, and only in timed rounds.
    // The plain and timed counts printed at the end show which kind of record really arrived.
    auto begin = [&](bool timing) {
        ULONG_PTR b = 0;
        uint8_t w[4];
        QwDeviceIoControl(control, IOCTL_MONITOR_REGISTER_READER, reg.data(), (ULONG)reg.size(), w, 4, &b);
        if (timing)
            QwDeviceIoControl(control, IOCTL_MONITOR_TIMING, nullptr, 0, w, 4, &b);
        QwDeviceIoControl(control, IOCTL_MONITOR_START, nullptr, 0, w, 4, &b);
    };
    auto stop = [&] {
        ULONG_PTR b = 0;
        uint8_t w[4];
        QwDeviceIoControl(control, IOCTL_MONITOR_STOP, nullptr, 0, w, 4, &b);
    };
    // Counts records by their length: timed ones are 16 bytes longer.
    std::atomic<long> timed{0}, plain{0};
    // Runs on the drain thread when reading goes on alongside and on the main thread otherwise,
    // hence the atomic counters. A record too short to parse is counted in neither.
    auto note = [&](const uint8_t* rec, ULONG_PTR n) {
        qw_record_view v{};
        if (qw_parse_record(rec, n, &v) == QW_PARSE_SHORT)
            return;
        if (qw_parse_time_block(rec, n, &v, nullptr, nullptr))
            timed++;
        else
            plain++;
    };
    // Reading up to the marker leaves no records of this round for the next one to count. A failed
    // read, or one too short to hold the marker's 4 bytes, ends it as well.
    auto drainToMarker = [&](HANDLE h) {
        uint8_t rec[QW_READ_BUFFER_BYTES];
        for (;;) {
            ULONG_PTR n = 0;
            if (!NT_SUCCESS(QwReadFile(h, rec, sizeof rec, &n)) || n < 4 || qw_get_u32(rec) == MARKER_END_OF_CAPTURE)
                return;
            note(rec, n);
        }
    };
    // Warms up the transmit path before capture starts, so that the first measured round does not
    // carry one-time costs.
    for (int i = 0; i < 2000; i++)
        once();

    // Median per-transmit time of rounds alternating between the two modes;
    // alongside: a thread reads records while the transmits are timed.
    auto measure = [&](bool alongside, int n) {
        HANDLE rd = nullptr;
        QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, &rd);
        timed = 0;
        plain = 0;
        std::vector<double> off, on;
        for (int r = 0; r < rounds; r++) {
            for (int mode = 0; mode < 2; mode++) {
                // The order swaps each round: off then on in round 0, on then off in round 1. A
                // slow drift of the machine's speed thus weighs on both modes alike.
                const bool timing = (r + mode) % 2 == 1;
                begin(timing);
                // Started before the clock is read, so creating the thread is not part of the
                // measured time.
                std::thread drain;
                if (alongside)
                    drain = std::thread([&] { drainToMarker(rd); });
                const auto t0 = Clock::now();
                for (int i = 0; i < n; i++)
                    once();
                const double ns = Seconds(Clock::now() - t0) * 1e9 / n;
                // Must come before the join: the stop request brings the end marker that lets the
                // drain thread return. It also lies outside the measured time, as does the
                // draining.
                stop();
                if (alongside)
                    drain.join();
                else
                    drainToMarker(rd);
                (timing ? on : off).push_back(ns);
            }
        }
        QwCloseHandle(rd);
        std::sort(off.begin(), off.end());
        std::sort(on.begin(), on.end());
        return Figures{off[off.size() / 2], on[on.size() / 2], timed.load(), plain.load()};
    };

    // Nobody reads during these rounds, so the records pile up until the stop; half the transmits
    // keep that backlog smaller.
    const Figures a = measure(false, perRound / 2);
    std::printf("in process, records read after each round:       timing off %7.0f ns, on %7.0f ns, "
                "ratio %.3f (target <= 1.02); %ld plain and %ld timed records\n",
                a.offNs, a.onNs, a.onNs / a.offNs, a.plain, a.timed);
    const Figures b = measure(true, perRound);
    std::printf("in process, reader of records running alongside: timing off %7.0f ns, on %7.0f ns, "
                "ratio %.3f (target <= 1.02); %ld plain and %ld timed records\n",
                b.offNs, b.onNs, b.onNs / b.offNs, b.plain, b.timed);

    // Teardown runs against the setup: handles first, then the device, then the filter's
    // registration, and the drivers last.
    QwCloseHandle(reader);
    QwCloseHandle(control);
    QwPnpRemoveDevice(pdo, FALSE);
    QwPnpRemoveUpperFilter(qf);
    // The && unloads the reader's driver only after the filter's has unloaded. The exit status
    // reflects this and the kernel check below, not the ratios.
    int rc = NT_SUCCESS(QwUnloadDriver(qf)) && NT_SUCCESS(QwUnloadDriver(vr)) ? 0 : 1;
    if (QwKernelCheck() != 0)
        rc = 1;
    return rc;
}
