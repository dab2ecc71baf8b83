// 1. Records per second from quenwickd through CDriverCom::ReadRecord and
//    CVarnoltDoc::AddRecord into a headless document (target >= 200,000/s):
//    batches of transmit records are queued in the driver, then drained up
//    to the end marker by the same loop the monitor thread runs.
// 2. Latency from a request's completion to its item in the trace, through
//    Start, the monitor thread and the row insertion on the user-interface
//    thread, with transmits paced at 1,000 per second.
#include "Spawn.h"
#include "WireClient.h"

#include "PosixPlatform.h"
#include "engine/DriverCom.h"
#include "engine/VarnoltDoc.h"
#include "readers/SCDevice.h"

#include "protocol.h"
#include "qw_wire.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// P2 = 0C asks the card for no file data, so the answer is normally just a status word and the
// records stay small.
const uint8_t kApdu[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00};
constexpr uint32_t kTransmit = 0x00310014;
// Set by main before either measurement runs; both derive the path of reader 0's socket from it.
std::string g_dir;

// Request layout: an 8-byte header (protocol, then the header's own length, as in
// SCARD_IO_REQUEST) followed by the APDU, here 8 + 7 = 15 bytes.
std::vector<uint8_t> TransmitInput()
{
    std::vector<uint8_t> in(8 + sizeof kApdu);
    qw_put_u32(in.data(), 2);  // T=1
    qw_put_u32(in.data() + 4, 8);
    std::memcpy(in.data() + 8, kApdu, sizeof kApdu);
    return in;
}

// Must succeed on a connection before transmits go over it. Each of the two requests has to pass
// twice, on the wire result and on the status the driver returns; the second carries the same
// value 2 that TransmitInput puts in its first word.
bool PowerUp(qw::CWireDevice& reader)
{
    uint8_t out[300], w[4];
    uint32_t st = 0, n = 0;
    qw_put_u32(w, 1);
    if (reader.Ioctl(0x00310004, w, 4, out, sizeof out, st, n) != qw::kWireOk || st != 0)
        return false;
    qw_put_u32(w, 2);
    return reader.Ioctl(0x00310030, w, 4, out, 4, st, n) == qw::kWireOk && st == 0;
}

// Queues `count` transmit records of reader 0 (registered with id 0),
// then the end marker.
bool Fill(qw::CWireDevice& reader, ReaderInfo& r, int count)
{
    {
        // This link goes out of scope before the transmits start. Capture has to stay on without
        // it, because StopCapture goes through a second link and Throughput reads the records
        // through a third.
        CDriverCom link;
        if (link.RegisterReader(&r) != kDriverOk || link.StartCapture() != kDriverOk)
            return false;
    }
    auto in = TransmitInput();
    uint8_t out[300];
    uint32_t st = 0, n = 0;
    for (int done = 0; done < count;) {
        // Requests are pipelined in rounds of at most 256, which saves a round trip per record yet
        // bounds the replies left unread. For 20,000 records that makes 78 full rounds and a last
        // one of 32.
        int k = std::min(256, count - done);
        for (int i = 0; i < k; i++)
            if (reader.SendIoctl(kTransmit, in.data(), (uint32_t)in.size(), 266) != qw::kWireOk)
                return false;
        // Takes exactly one reply per request sent, so that the next round starts with no reply
        // outstanding.
        for (int i = 0; i < k; i++)
            if (reader.ReceiveReply(out, sizeof out, st, n) != qw::kWireOk)
                return false;
        done += k;
    }
    CDriverCom link;
    // Stopping is what puts the end marker behind the last record. The drain loop in Throughput
    // has no other normal way out.
    return link.StopCapture() == kDriverOk;
}

// The same intake loop fed from memory, for the share of the socket.
void IntakeAlone(long count)
{
    auto in = TransmitInput();
    uint8_t out[] = {0x6A, 0x82};
    uint8_t rec[64];
    size_t len = qw_build_record(rec, sizeof rec, kTransmit, 0, in.data(), (uint32_t)in.size(), out, sizeof out, 0);
    CVarnoltDoc doc;
    auto t0 = Clock::now();
    for (long i = 0; i < count; i++) {
        // AddRecord is handed the buffer itself, so a new one is needed each time. Its allocation
        // and copy are inside the timed span and count in the figure.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[len]);
        std::memcpy(copy.get(), rec, len);
        doc.AddRecord(std::move(copy), static_cast<uint32_t>(len));
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  AddRecord alone (records from memory): %.0f records/s\n", s > 0 ? count / s : 0.0);
}

// Only draining is timed, not filling. Returns 1 when a step fails, but missing records are merely
// reported and leave the result at 0.
int Throughput(int batches, int batch)
{
    qw::CWireDevice reader;
    if (reader.Open(qw::WireReaderSocketPath(g_dir, 0)) != qw::kWireOk || !PowerUp(reader)) {
        std::fprintf(stderr, "cannot use reader 0\n");
        return 1;
    }
    CVarnoltDoc doc(MakeSystemReaderList());
    ReaderInfo* r = doc.GetReaders()->GetAt(0);
    if (!r) {
        std::fprintf(stderr, "no reader in the system list\n");
        return 1;
    }
    long records = 0;
    double seconds = 0;
    for (int b = 0; b < batches; b++) {
        // Needed for the sum below, which adds the document's whole item count after each batch.
        // Without it two batches of 20,000 would count as 20,000 + 40,000.
        doc.ClearTrace();
        if (!Fill(reader, *r, batch)) {
            std::fprintf(stderr, "filling the driver's queue failed\n");
            return 1;
        }
        CDriverCom link;
        // The clock starts once the whole batch and its marker are queued, so the loop does not
        // wait for transmits.
        auto t0 = Clock::now();
        for (;;) {
            std::unique_ptr<uint8_t[]> rec;
            uint32_t len = 0;
            if (link.ReadRecord(&rec, &len) != kDriverOk) {
                std::fprintf(stderr, "read failed\n");
                return 1;
            }
            if (doc.AddRecord(std::move(rec), len) != kRecordMore)
                break;
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        // Counts items that reached the document, not reads, so a record lost on the way shows up
        // as missing below.
        records += static_cast<long>(doc.GetItemCount());
    }
    std::printf("ReadRecord + AddRecord from quenwickd into the document: %ld records in %.3f s = "
                "%.0f records/s (target >= 200000)\n",
                records, seconds, seconds > 0 ? records / seconds : 0.0);
    if (records < (long)batches * batch)
        std::printf("  (%ld records missing)\n", (long)batches * batch - records);
    IntakeAlone(records);
    return 0;
}

// Stamps each row as it is inserted. Latency pairs times[i] with request i, which holds only while
// each transmit yields one row and rows keep the order of the requests.
class CTimedList final : public ICmdListView {
public:
    void AddItem(CTraceItem*) override { times.push_back(Clock::now()); }
    void ClearItems() override { times.clear(); }
    CTraceItem* GetSelectedItem(int) const override { return nullptr; }
    void DeleteSelectedRows() override {}
    std::vector<Clock::time_point> times;
};

// Stands in for the reader tree and reports index 0 as selected, the reader the transmits go to.
class CFirstReader final : public IReaderTreeView {
public:
    int GetSelectedReader() const override { return 0; }
    void FillTree(IReader*) override {}
};

class CNoLog final : public IMessageLogView {
public:
    void AddLine(const CMessageLine*) override {}
    void ClearLines() override {}
};

// Nearest rank on a sorted copy, so the caller's order survives; an empty input gives 0. With
// 3,000 values and p = 0.99, 0.99 * 2999 + 0.5 = 2969.51 selects index 2969.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

int Latency(int count, int rate)
{
    qw::CWireDevice reader;
    if (reader.Open(qw::WireReaderSocketPath(g_dir, 0)) != qw::kWireOk || !PowerUp(reader)) {
        std::fprintf(stderr, "cannot use reader 0\n");
        return 1;
    }
    CTimedList list;
    CFirstReader tree;
    CNoLog log;
    CVarnoltDoc doc(MakeSystemReaderList());
    // The document gets raw pointers to these views. They are declared before it, so on an early
    // return it is destroyed first.
    doc.AddView(&list);
    doc.AddView(&tree);
    doc.AddView(&log);
    doc.OnMonitorStart();
    // OnMonitorStart's outcome is read from the stop command: if that is not enabled, no recording
    // is running.
    if (!doc.OnUpdateMonitorStop()) {
        std::fprintf(stderr, "the recording did not start\n");
        return 1;
    }
    // Sized up front: the sender only assigns elements, and this thread reads them after the join.
    std::vector<Clock::time_point> sent(count), answered(count);
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::thread sender([&] {
        auto in = TransmitInput();
        uint8_t out[300];
        const auto period = std::chrono::nanoseconds(1000000000LL / rate);
        auto next = Clock::now();
        for (int i = 0; i < count; i++) {
            // Waits for an absolute time, so a slow request does not push back the later ones;
            // they catch up. At 1,000 per second the period is 1,000,000 ns.
            std::this_thread::sleep_until(next);
            next += period;
            uint32_t st = 0, n = 0;
            sent[i] = Clock::now();
            if (reader.Ioctl(kTransmit, in.data(), (uint32_t)in.size(), out, 266, st, n) != qw::kWireOk) {
                failed = true;
                break;
            }
            answered[i] = Clock::now();
        }
        done = true;
    });
    // The user-interface thread: rows are inserted here while it waits.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    // Both conditions are needed, since rows can still be pending after the last answer. A failed
    // request or the 60-second deadline ends the wait early.
    while (!(done && list.times.size() >= static_cast<size_t>(count)) && !failed && Clock::now() < deadline)
        doc.Dispatcher().WaitRunningTasksFor(doc.MonitorIdle(), 2);
    sender.join();
    doc.OnMonitorStop();
    // Also guards the loop below, which indexes times up to count - 1.
    if (failed || list.times.size() < static_cast<size_t>(count)) {
        std::fprintf(stderr, "only %zu of %d items arrived\n", list.times.size(), count);
        return 1;
    }
    std::vector<double> fromAnswer, fromSend;
    for (int i = 0; i < count; i++) {
        // Can be negative: the monitor thread may deliver the row before the sender has stamped
        // its answer.
        fromAnswer.push_back(std::chrono::duration<double, std::micro>(list.times[i] - answered[i]).count());
        fromSend.push_back(std::chrono::duration<double, std::micro>(list.times[i] - sent[i]).count());
    }
    std::printf("request completion to trace item at %d requests/s, %d requests:\n", rate, count);
    std::printf("  from the requester's answer:  median %.1f us, p99 %.1f us\n", Percentile(fromAnswer, 0.5),
                Percentile(fromAnswer, 0.99));
    // Includes the transmit itself, hence an upper bound for the time since completion.
    std::printf("  from the request's start:     median %.1f us, p99 %.1f us (upper bound)\n",
                Percentile(fromSend, 0.5), Percentile(fromSend, 0.99));
    doc.OnCloseDocument();
    doc.RemoveView(&list);
    doc.RemoveView(&tree);
    doc.RemoveView(&log);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Text that is not a number gives 0 from atoi and is raised to one batch. The default of 10
    // means 200,000 records.
    int batches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    hostbench::Host host;
    if (!host.Start(1)) {
        std::fprintf(stderr, "quenwickd did not start\n");
        return 1;
    }
    g_dir = host.dir();
    InstallPosixPlatform(g_dir);
    int rc = Throughput(batches, 20000);
    if (rc == 0)
        rc = Latency(3000, 1000);
    // Runs after both measurements have returned, when their documents and links are already
    // destroyed.
    SetPlatform(nullptr);
    return rc;
}
