// The capture driver's timing: the request that switches it on, the time
// block of each record (completion time and duration), its absence for a
// program that does not ask and for markers, and cut records.
#include "driver_rig.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using rig::Ioctl;

namespace {

const std::vector<uint8_t> kApdu = {0x00, 0xB0, 0x00, 0x00, 0x10};

// A record as read, with its time block when one follows the status word.
struct Timed {
    uint32_t code = 0, readerId = 0;
    size_t length = 0, inLen = 0, outLen = 0;
    bool hasTime = false;
    uint64_t completion = 0, duration = 0;
};

uint64_t SystemTimeNow()
{
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    return QW_FILETIME_UNIX_EPOCH +
           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) * 10;
}

class DriverTiming : public rig::Rig {
protected:
    Timed ReadTimed(ULONG size = QW_READ_BUFFER_BYTES)
    {
        std::vector<uint8_t> buf(size);
        ULONG_PTR n = 0;
        EXPECT_EQ(QwReadFile(control, buf.data(), size, &n), STATUS_SUCCESS);
        Timed t;
        t.length = n;
        qw_record_view v{};
        EXPECT_NE(qw_parse_record(buf.data(), n, &v), QW_PARSE_SHORT);
        t.code = v.code;
        t.readerId = v.reader_id;
        t.inLen = v.in_len;
        t.outLen = v.out_len;
        t.hasTime = qw_parse_time_block(buf.data(), n, &v, &t.completion, &t.duration) == 1;
        // Exactly the record, or the record and its time block.
        EXPECT_EQ(n, 20 + v.in_len + v.out_len + (t.hasTime ? 16u : 0u));
        return t;
    }
    std::vector<Timed> StopAndDrainTimed()
    {
        EXPECT_EQ(Stop().status, STATUS_SUCCESS);
        std::vector<Timed> got;
        for (;;) {
            Timed r = ReadTimed();
            if (r.code == MARKER_END_OF_CAPTURE) {
                EXPECT_FALSE(r.hasTime);
                return got;
            }
            got.push_back(r);
        }
    }
    rig::Reply Timing(ULONG outLen = 4) { return Ioctl(control, IOCTL_MONITOR_TIMING, {}, outLen); }
};

TEST_F(DriverTiming, RequestAnswersItsResultWord)
{
    // Nothing registered: 5, as start says for an empty list.
    rig::Reply r = Timing();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.data.size(), 4u);
    EXPECT_EQ(rig::Word(r), QW_RESULT_NO_READER);
    AddReader("ROOT\\SMARTCARDREADER\\0000");
    EXPECT_EQ(rig::Word(Timing()), QW_RESULT_NO_READER);
    Register("ROOT", 1);
    r = Timing();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(rig::Word(r), QW_RESULT_DONE);
    EXPECT_EQ(Timing(2).status, STATUS_BUFFER_TOO_SMALL);
    // A stop queues its end marker only for a capture that ran.
    Start();
    Stop();
    EXPECT_EQ(ReadTimed().code, MARKER_END_OF_CAPTURE);
}

// Records in order with completion times that never go back and lie around
// now; markers carry no time block.
TEST_F(DriverTiming, RecordsCarryCompletionAndDuration)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT\\SMARTCARDREADER\\0000", 7);
    EXPECT_EQ(rig::Word(Timing()), QW_RESULT_DONE);
    Start();
    const uint64_t before = SystemTimeNow();
    for (int i = 0; i < 20; ++i)
        Ioctl(ha, i % 2 ? testreader::kAsyncTransmit : testreader::kTransmit, kApdu, 64);
    Ioctl(ha, testreader::kNoInput, {}, 8);
    Ioctl(ha, testreader::kFailing, kApdu, 8);
    QwCloseHandle(ha);  // a reader-closed marker
    apps.clear();
    const uint64_t after = SystemTimeNow();
    std::vector<Timed> got = StopAndDrainTimed();
    ASSERT_EQ(got.size(), 23u);
    uint64_t previous = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const Timed& r = got[i];
        if (r.code == MARKER_READER_CLOSED) {
            EXPECT_FALSE(r.hasTime);
            continue;
        }
        ASSERT_TRUE(r.hasTime);
        EXPECT_EQ(r.readerId, 7u);
        EXPECT_GE(r.completion, previous);
        // The kernel layer's clock is the process's; 1 s of slack.
        EXPECT_GE(r.completion + 10000000, before);
        EXPECT_LE(r.completion, after + 10000000);
        EXPECT_LT(r.duration, 50000000u);  // well below 5 s
        previous = r.completion;
    }
    EXPECT_EQ(got[20].inLen, 0u);
    EXPECT_EQ(got[21].outLen, 3u);
    EXPECT_EQ(got[22].code, MARKER_READER_CLOSED);
}

TEST_F(DriverTiming, DurationOfARequestHeldPending)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 1);
    Timing();
    Start();
    std::thread t([&] { Ioctl(ha, testreader::kIsPresent, {}, 0); });
    while (testreader::PendingCount(a) == 0)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    testreader::ReleasePending(a);
    t.join();
    std::vector<Timed> got = StopAndDrainTimed();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, testreader::kTransmit);
    EXPECT_EQ(got[1].code, testreader::kIsPresent);
    EXPECT_GE(got[1].duration, 2000000u);  // 200 ms
    EXPECT_LT(got[0].duration, got[1].duration);
    EXPECT_GE(got[1].completion, got[0].completion);
}

// A read already waiting takes the record at once, with its time block.
TEST_F(DriverTiming, AWaitingReadGetsTheTimeBlock)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 1);
    Timing();
    Start();
    Timed got;
    std::thread reader([&] { got = ReadTimed(); });
    std::this_thread::sleep_for(20ms);
    const uint64_t before = SystemTimeNow();
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    reader.join();
    EXPECT_EQ(got.code, testreader::kTransmit);
    ASSERT_TRUE(got.hasTime);
    EXPECT_GE(got.completion + 10000000, before);
    EXPECT_LE(got.completion, SystemTimeNow() + 10000000);
    EXPECT_TRUE(StopAndDrainTimed().empty());
}

// A program that does not ask (one of protocol 1.5) gets records of
// the plain length; a stop ends timing, and a later registration does not
// bring it back; timing covers the readers registered when it was asked.
TEST_F(DriverTiming, OnlyForReadersRegisteredWhenAskedUntilTheStop)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    PDEVICE_OBJECT b = AddReader("ROOT\\SMARTCARDREADER\\0001");
    HANDLE ha = Open(a), hb = Open(b);
    Register("ROOT\\SMARTCARDREADER\\0000", 1);
    Start();
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    std::vector<Timed> got = StopAndDrainTimed();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].hasTime);
    EXPECT_EQ(got[0].length, 20u + 5 + 7);

    Register("ROOT\\SMARTCARDREADER\\0000", 1);
    Timing();
    Register("ROOT\\SMARTCARDREADER\\0001", 2);
    Start();
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    Ioctl(hb, testreader::kTransmit, kApdu, 64);
    got = StopAndDrainTimed();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].hasTime);
    EXPECT_FALSE(got[1].hasTime);

    Register("ROOT\\SMARTCARDREADER\\0000", 1);
    Start();
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    got = StopAndDrainTimed();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].hasTime);
}

// A record cut to fit a short read buffer keeps its time block; one whose
// fixed fields fit but not the block loses only the block.
TEST_F(DriverTiming, CutRecordsKeepTheirTimeBlock)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 1);
    Timing();
    Start();
    std::vector<uint8_t> big(600, 0x11);
    for (int i = 0; i < 3; ++i)
        Ioctl(ha, testreader::kTransmit, big, 1024);  // 20 + 600 + 602 + 16 bytes
    Stop();
    Timed cut = ReadTimed();
    EXPECT_EQ(cut.length, 1024u);
    EXPECT_TRUE(cut.hasTime);
    EXPECT_EQ(cut.inLen, 600u);
    EXPECT_EQ(cut.outLen, 1024u - 36 - 600);
    EXPECT_GT(cut.completion, 0u);
    Timed tiny = ReadTimed(40);
    EXPECT_EQ(tiny.length, 40u);
    EXPECT_TRUE(tiny.hasTime);
    EXPECT_EQ(tiny.inLen, 4u);
    EXPECT_EQ(tiny.outLen, 0u);
    Timed bare = ReadTimed(30);
    EXPECT_EQ(bare.length, 30u);
    EXPECT_FALSE(bare.hasTime);
    EXPECT_EQ(bare.inLen, 10u);
    EXPECT_EQ(ReadTimed().code, MARKER_END_OF_CAPTURE);
}

}  // namespace
