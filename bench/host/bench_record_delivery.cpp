// Records per second delivered to a reader of the control device through
// quenwickd's socket (target >= 200,000/s). Each batch queues transmit
// records of a captured virtual reader, then one stop request; the reader of
// records drains the batch up to the end marker, once with pipelined reads
// (several reads sent before their replies are read, as the wire protocol
// allows) and once with one read at a time.
#include "Spawn.h"
#include "WireClient.h"

#include "protocol.h"
#include "qw_wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

const uint8_t kApdu[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00};

struct Result {
    long records = 0;
    double seconds = 0;
    long bytes = 0;
};

bool Fill(qw::CWireDevice& reader, qw::CWireDevice& control, int count)
{
    const char* id = "ROOT\\SMARTCARDREADER\\0000";
    std::vector<uint16_t> u(id, id + std::strlen(id));
    std::vector<uint8_t> reg(2 * u.size() + 6);
    qw_build_registration(reg.data(), reg.size(), u.data(), u.size(), 1);
    uint8_t w[4];
    uint32_t st = 0, n = 0;
    control.Ioctl(IOCTL_MONITOR_REGISTER_READER, reg.data(), (uint32_t)reg.size(), w, 4, st, n);
    control.Ioctl(IOCTL_MONITOR_START, nullptr, 0, w, 4, st, n);
    std::vector<uint8_t> in(8 + sizeof kApdu);
    qw_put_u32(in.data(), 2);
    qw_put_u32(in.data() + 4, 8);
    std::memcpy(in.data() + 8, kApdu, sizeof kApdu);
    uint8_t out[300];
    for (int done = 0; done < count;) {
        int k = std::min(256, count - done);
        for (int i = 0; i < k; i++)
            if (reader.SendIoctl(0x00310014, in.data(), (uint32_t)in.size(), 266) != qw::kWireOk)
                return false;
        for (int i = 0; i < k; i++)
            if (reader.ReceiveReply(out, sizeof out, st, n) != qw::kWireOk)
                return false;
        done += k;
    }
    return control.Ioctl(IOCTL_MONITOR_STOP, nullptr, 0, w, 4, st, n) == qw::kWireOk;
}

// Reads until the end marker with up to `window` reads outstanding.
bool Drain(qw::CWireDevice& records, const std::string& path, qw::CWireDevice& control, int window, Result& r)
{
    uint8_t rec[QW_READ_BUFFER_BYTES];
    int outstanding = 0;
    bool ended = false;
    auto t0 = Clock::now();
    while (!ended) {
        // Refill the window in halves: one send carries many reads.
        if (outstanding <= window / 2) {
            int k = window - outstanding;
            if (records.SendReads(static_cast<unsigned>(k), sizeof rec) != qw::kWireOk)
                return false;
            outstanding += k;
        }
        uint32_t st = 0, n = 0;
        if (records.ReceiveReply(rec, sizeof rec, st, n) != qw::kWireOk || st != 0 || n < 20)
            return false;
        outstanding--;
        if (qw_get_u32(rec) == MARKER_END_OF_CAPTURE) {
            ended = true;
            break;
        }
        r.records++;
        r.bytes += n;
    }
    r.seconds += hostbench::Seconds(Clock::now() - t0);
    // Reads still outstanding end with the connection (its hang-up cancels
    // the one waiting in the driver); the next batch opens a new one.
    (void)control;
    records.Close();
    return records.Open(path) == qw::kWireOk;
}

}  // namespace

int main(int argc, char** argv)
{
    int batch = 20000, batches = 10;
    if (argc > 1)
        batches = std::max(1, std::atoi(argv[1]));
    hostbench::Host host;
    if (!host.Start(1)) {
        std::fprintf(stderr, "quenwickd did not start\n");
        return 1;
    }
    qw::CWireDevice reader, control, records;
    if (reader.Open(qw::WireReaderSocketPath(host.dir(), 0)) != qw::kWireOk ||
        control.Open(qw::WireSocketPath(host.dir(), QW_SOCK_CONTROL)) != qw::kWireOk ||
        records.Open(qw::WireSocketPath(host.dir(), QW_SOCK_CONTROL)) != qw::kWireOk) {
        std::fprintf(stderr, "cannot open the host's sockets\n");
        return 1;
    }
    uint8_t out[300], w[4];
    uint32_t st = 0, n = 0;
    qw_put_u32(w, 1);
    reader.Ioctl(0x00310004, w, 4, out, sizeof out, st, n);
    qw_put_u32(w, 2);
    reader.Ioctl(0x00310030, w, 4, out, 4, st, n);

    const int windows[] = {256, 64, 1};
    for (int window : windows) {
        Result r;
        for (int b = 0; b < batches; b++) {
            if (!Fill(reader, control, batch) ||
                !Drain(records, qw::WireSocketPath(host.dir(), QW_SOCK_CONTROL), control, window, r)) {
                std::fprintf(stderr, "the host's connection failed\n");
                return 1;
            }
        }
        std::printf("record delivery through quenwickd's socket, %s: %ld records (%.1f bytes each) "
                    "in %.3f s = %.0f records/s (target >= 200000)\n",
                    window > 1
                        ? (window > 64 ? "pipelined reads (256 outstanding)" : "pipelined reads (64 outstanding)")
                        : "one read at a time",
                    r.records, r.records ? (double)r.bytes / r.records : 0.0, r.seconds,
                    r.seconds > 0 ? r.records / r.seconds : 0.0);
        if (r.records < (long)batch * batches)
            std::printf("  (%ld records were dropped by the queue's bound)\n", (long)batch * batches - r.records);
    }
    reader.Close();
    control.Close();
    records.Close();
    int status = host.Stop();
    if (status != 0)
        std::fprintf(stderr, "quenwickd exit status %d\n", status);
    return status == 0 ? 0 : 1;
}
