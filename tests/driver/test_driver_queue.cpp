// The record queue's end markers and bounds: a stop queues its end marker
// only when someone expects it (no marker left over to end the next
// recording at once), one marker is kept in advance for a stop that cannot
// allocate its own, and the queue's byte budget counts what records really
// take and bounds markers too.
#include "driver_rig.h"

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using rig::Ioctl;
using rig::Record;

namespace {

const std::vector<uint8_t> kApdu = {0x00, 0xB0, 0x00, 0x00, 0x10};
constexpr ULONG kTagRecord = 0x44494F31;  // DIO1

class Queue : public rig::Rig {
protected:
    std::future<Record> ReadAsync()
    {
        return std::async(std::launch::async, [this] { return Read(); });
    }
    // One recording as the program makes it: register, start, a transmit,
    // and a stop while its monitor thread reads; the records it got.
    std::vector<Record> Recording(HANDLE reader)
    {
        Register("ROOT", 1);
        Start();
        Ioctl(reader, testreader::kTransmit, kApdu, 64);
        return StopAndDrain();
    }
};

TEST_F(Queue, StopQueuesAnEndMarkerOnlyForSomeoneWhoExpectsIt)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    HANDLE other = nullptr;
    ASSERT_EQ(QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, &other), STATUS_SUCCESS);

    // A stop from another handle ends the recording; the program's own stop
    // after it has nobody to end.
    Register("ROOT", 1);
    Start();
    auto monitor = ReadAsync();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Ioctl(other, IOCTL_MONITOR_STOP, {}, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(monitor.get().code, MARKER_END_OF_CAPTURE);
    EXPECT_EQ(rig::Word(Stop()), 0u);
    EXPECT_TRUE(ReadQueued().empty());
    // Stops with nothing to end: none queues a marker.
    for (int i = 0; i < 3; i++)
        Stop();
    EXPECT_TRUE(ReadQueued().empty());
    // So the recordings after it get their records (they got none, ending
    // at once on stale markers, until the driver was reloaded).
    for (int i = 0; i < 3; i++) {
        std::vector<Record> got = Recording(ha);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, testreader::kTransmit);
    }

    // A read that waits gets the marker of a stop, captured reader or not.
    // (Until the read has reached the driver, a stop has nobody to end and
    // queues nothing; so stop until the read returns, however long the
    // thread takes to get there.)
    auto waiting = ReadAsync();
    do
        Stop();
    while (waiting.wait_for(20ms) != std::future_status::ready);
    EXPECT_EQ(waiting.get().code, MARKER_END_OF_CAPTURE);
    // A start that captures nobody still opens a recording that its stop
    // closes, for a monitor thread that has not reached its read yet.
    Start();
    Stop();
    std::vector<Record> queued = ReadQueued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].code, MARKER_END_OF_CAPTURE);
    QwCloseHandle(other);
}

TEST_F(Queue, StopWhoseMarkerCannotBeAllocatedUsesTheOneKeptInAdvance)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Register("ROOT", 1);
        Start();
        Ioctl(ha, testreader::kTransmit, kApdu, 64);
        auto monitor = ReadAsync();
        EXPECT_EQ(monitor.get().code, testreader::kTransmit);
        auto waiting = ReadAsync();
        std::this_thread::sleep_for(20ms);
        QwPoolFailNext(kTagRecord, 1);
        EXPECT_EQ(rig::Word(Stop()), 0u);
        EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
        Record end = waiting.get();
        EXPECT_EQ(end.code, MARKER_END_OF_CAPTURE);
        EXPECT_EQ(end.length, QW_MARKER_RECORD_BYTES);
    }
    // Kept in the queue when nobody reads; the next start drops it and it
    // serves again: a stop that cannot allocate then ends that recording.
    Register("ROOT", 1);
    Start();
    QwPoolFailNext(kTagRecord, 1);
    Stop();
    Register("ROOT", 1);
    Start();
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    QwPoolFailNext(kTagRecord, 1);
    Stop();
    std::vector<Record> queued = ReadQueued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].code, testreader::kTransmit);
    EXPECT_EQ(queued[1].code, MARKER_END_OF_CAPTURE);
    EXPECT_EQ(DebugCount("QueueEndMarker - no memory, the queued end marker serves \n"), 0u);
}

// Nobody reads while a captured reader is opened and closed over and over:
// its reader-closed markers stay within the queue's budget of pool, like
// records.
TEST_F(Queue, MarkersAreBoundedLikeRecords)
{
    constexpr ULONG kTagData = 0x44617461;  // Data
    constexpr SIZE_T kBudget = 8u * 1024 * 1024, kSlack = 512u * 1024;
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    Register("ROOT", 1);
    Start();
    const int opens = 70000;  // more markers than the budget holds (a short block each)
    for (int i = 0; i < opens; i++) {
        HANDLE h = nullptr;
        ASSERT_EQ(QwOpenDevice(a, GENERIC_READ, &h), STATUS_SUCCESS);
        QwCloseHandle(h);
    }
    EXPECT_LE(QwPoolBytes(kTagRecord) + QwPoolBytes(kTagData), kBudget + kSlack);
    EXPECT_EQ(DebugCount("QueueCaptureRecord - queue full, 1 records dropped \n"), 1u);
    std::vector<Record> got = StopAndDrain();
    EXPECT_GT(got.size(), 1000u);
    EXPECT_LT(got.size(), (size_t)opens);
    for (const Record& r : got)
        EXPECT_EQ(r.code, MARKER_READER_CLOSED);
    // Room again once read.
    Register("ROOT", 1);
    Start();
    HANDLE h = Open(a);
    Ioctl(h, testreader::kTransmit, kApdu, 64);
    std::vector<Record> next = StopAndDrain();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].code, testreader::kTransmit);

    // End markers go beyond the budget (their readers wait for them); a
    // loop of starts and stops with nobody reading leaves only the last
    // one, since every start drops what is queued.
    for (int i = 0; i < 1100; i++) {
        Start();
        Stop();
    }
    std::vector<Record> ends = ReadQueued();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].code, MARKER_END_OF_CAPTURE);
}

}  // namespace
