// Timing between driver and program in every combination of a driver with
// or without the timing request and a program that asks for it or not (a
// program of protocol 1.5, which never does). The stand-in driver plays both
// drivers; the real driver is tested in tests/driver and tests/host.
#include "MonitorFixture.h"
#include "StandInDriver.h"

#include "engine/DriverCom.h"
#include "readers/SCDevice.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Lines = std::vector<std::string>;

// An untimed program's parsing of a capture record, step by step: code,
// reader id, N and the input, M and the output, the status. Whatever
// follows is not looked at.
struct PlainRecord {
    uint32_t code = 0, readerId = 0, status = 0;
    std::vector<uint8_t> in, out;
    bool ok = false;
};
PlainRecord ParseAsUntimed(const std::vector<uint8_t>& r)
{
    PlainRecord s;
    if (r.size() < 20)
        return s;
    s.code = qw_get_u32(r.data());
    s.readerId = qw_get_u32(r.data() + 4);
    const uint32_t n = qw_get_u32(r.data() + 8);
    if (uint64_t(n) + 20 > r.size())
        return s;
    s.in.assign(r.begin() + 12, r.begin() + 12 + n);
    const uint32_t m = qw_get_u32(r.data() + 12 + n);
    if (uint64_t(n) + m + 20 > r.size())
        return s;
    s.out.assign(r.begin() + 16 + n, r.begin() + 16 + n + m);
    s.status = qw_get_u32(r.data() + 16 + n + m);
    s.ok = true;
    return s;
}

class TimingLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver = std::make_shared<CStandInDriver>();
        platform = std::make_shared<CStandInDriverPlatform>(driver);
        platform->names = {"ROOT\\R\\0000"};
        driver->AddReader("ROOT\\R\\0000");
        SetPlatform(platform);
    }
    void TearDown() override
    {
        if (doc) {
            doc->OnCloseDocument();
            doc->RemoveView(&log);
            doc->RemoveView(&tree);
            doc.reset();
        }
        SetPlatform(nullptr);
    }
    // The program of today: Monitor Start, two requests, Monitor Stop.
    void RecordWithTheProgram()
    {
        doc = std::make_unique<CVarnoltDoc>(MakeSystemReaderList());
        doc->AddView(&log);
        doc->AddView(&tree);
        doc->OnMonitorStart();
        driver->Complete("ROOT\\R\\0000", 0x00310014, {0x00, 0xA4, 0x04, 0x00}, {0x90, 0x00});
        driver->Inject(MARKER_READER_CLOSED, 0);
        driver->Complete("ROOT\\R\\0000", 0x0031000C, {}, {1, 0, 0, 0}, 0xC0000120);
        doc->OnMonitorStop();
        ASSERT_EQ(doc->GetItemCount(), 2u);
    }
    // An untimed program: register, start, read until the end marker,
    // with no timing request; returns the raw records.
    std::vector<std::vector<uint8_t>> RecordAsAnUntimedProgram()
    {
        std::unique_ptr<IControlDevice> dev = driver->Open();
        uint8_t word[4];
        uint32_t got = 0;
        uint8_t block[64];
        const uint16_t id[] = {'R', 'O', 'O', 'T', '\\', 'R', '\\', '0', '0', '0', '0'};
        const size_t n = qw_build_registration(block, sizeof block, id, 11, 0);
        EXPECT_TRUE(dev->DeviceControl(IOCTL_MONITOR_REGISTER_READER, block, static_cast<uint32_t>(n), word, 4, &got));
        EXPECT_TRUE(dev->DeviceControl(IOCTL_MONITOR_START, nullptr, 0, word, 4, &got));
        driver->Complete("ROOT\\R\\0000", 0x00310014, {0x00, 0xA4, 0x04, 0x00}, {0x90, 0x00});
        EXPECT_TRUE(dev->DeviceControl(IOCTL_MONITOR_STOP, nullptr, 0, word, 4, &got));
        std::vector<std::vector<uint8_t>> records;
        for (;;) {
            uint8_t buf[QW_READ_BUFFER_BYTES];
            if (!dev->Read(buf, sizeof buf, &got))
                break;
            records.emplace_back(buf, buf + got);
            if (qw_get_u32(buf) == MARKER_END_OF_CAPTURE)
                break;
        }
        return records;
    }

    std::shared_ptr<CStandInDriver> driver;
    std::shared_ptr<CStandInDriverPlatform> platform;
    std::unique_ptr<CVarnoltDoc> doc;
    CRecordingLog log;
    CSelection tree;
};

TEST_F(TimingLinkTest, NewDriverAndNewProgram)
{
    driver->duration = 2000000;  // 200 ms
    RecordWithTheProgram();
    const Lines l = log.Lines();
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ((Lines(l.begin(), l.begin() + 3)), (Lines{"Reder: Product ROOT\\R\\0000 selected with success",
                                                        "Start monitor was done", "Waiting for data..."}));
    for (size_t i = 0; i < 2; ++i) {
        const CTraceItem* it = doc->GetItem(i);
        EXPECT_TRUE(it->HasTiming);
        EXPECT_EQ(it->Duration, 2000000u);
    }
    EXPECT_LT(doc->GetItem(0)->TimeComplete, doc->GetItem(1)->TimeComplete);
    // The time block is not data: the lengths and the total are as without.
    EXPECT_EQ(doc->GetItem(0)->DataInLen, 4u);
    EXPECT_EQ(doc->GetItem(1)->DataOutLen, 4u);
    EXPECT_EQ(doc->GetItem(1)->Status, 0xC0000120u);
    EXPECT_EQ(doc->TotalBytes.load(), 10u);
    EXPECT_TRUE(doc->HasTiming());
}

TEST_F(TimingLinkTest, OldDriverAndNewProgram)
{
    driver->knowsTiming = false;
    RecordWithTheProgram();
    // Said once, and the recording goes on without timing.
    EXPECT_EQ(log.Lines(), (Lines{"Reder: Product ROOT\\R\\0000 selected with success", "timing not available",
                                  "Start monitor was done", "Waiting for data...", "Total items: 2",
                                  "Total data size: 10 bytes", "Stop monitor"}));
    EXPECT_FALSE(doc->GetItem(0)->HasTiming);
    EXPECT_FALSE(doc->GetItem(1)->HasTiming);
    EXPECT_EQ(doc->GetItem(0)->DataOutLen, 2u);
    EXPECT_FALSE(doc->HasTiming());
}

TEST_F(TimingLinkTest, EitherDriverAndAnUntimedProgram)
{
    // A program that never asks gets records of the plain length from
    // both drivers.
    for (bool knows : {false, true}) {
        SCOPED_TRACE(knows);
        driver->knowsTiming = knows;
        const auto records = RecordAsAnUntimedProgram();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].size(), 26u);
        qw_record_view v{};
        EXPECT_EQ(qw_parse_record(records[0].data(), records[0].size(), &v), QW_PARSE_OK);
        EXPECT_EQ(records[1].size(), 20u);
        EXPECT_EQ(qw_get_u32(records[1].data()), MARKER_END_OF_CAPTURE);
    }
}

// A record with a time block, read by an untimed program's parser:
// every field as without, the 16 bytes after the status word ignored.
TEST(TimingRecord, TheUntimedParserIgnoresTheTimeBlock)
{
    const std::vector<uint8_t> in = {0x00, 0xB0, 0x00, 0x00, 0x10};
    const std::vector<uint8_t> out = {0x62, 0x82, 0x90, 0x00};
    std::vector<uint8_t> plain(20 + in.size() + out.size());
    std::vector<uint8_t> timed(plain.size() + QW_TIME_BLOCK_BYTES);
    ASSERT_EQ(qw_build_record(plain.data(), plain.size(), 0x00310014, 3, in.data(), 5, out.data(), 4, 0), plain.size());
    ASSERT_EQ(qw_build_timed_record(timed.data(), timed.size(), 0x00310014, 3, in.data(), 5, out.data(), 4, 0,
                                    0x01DC0102030405, 8000000),
              timed.size());
    EXPECT_EQ(std::vector<uint8_t>(timed.begin(), timed.begin() + plain.size()), plain);

    const PlainRecord a = ParseAsUntimed(plain), b = ParseAsUntimed(timed);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.code, a.code);
    EXPECT_EQ(b.readerId, a.readerId);
    EXPECT_EQ(b.in, a.in);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.status, a.status);

    // The program's own parser takes the fields the same way, and the time
    // block from behind them.
    qw_record_view v{};
    EXPECT_EQ(qw_parse_record(timed.data(), timed.size(), &v), QW_PARSE_TRAILING);
    EXPECT_EQ(v.in_len, 5u);
    EXPECT_EQ(v.out_len, 4u);
    uint64_t when = 0, took = 0;
    ASSERT_EQ(qw_parse_time_block(timed.data(), timed.size(), &v, &when, &took), 1);
    EXPECT_EQ(when, 0x01DC0102030405u);
    EXPECT_EQ(took, 8000000u);
    EXPECT_EQ(qw_parse_record(plain.data(), plain.size(), &v), QW_PARSE_OK);
    EXPECT_EQ(qw_parse_time_block(plain.data(), plain.size(), &v, &when, &took), 0);
}

// The intake: a record with a time block gives an item with the same
// fields as without, plus the timing; fewer than 16 trailing bytes are no
// time block; markers never carry one.
TEST(TimingRecord, IntakeTakesTheTimeBlock)
{
    CVarnoltDoc doc;
    auto give = [&doc](std::vector<uint8_t> r) {
        std::unique_ptr<uint8_t[]> p(new uint8_t[r.size()]);
        std::copy(r.begin(), r.end(), p.get());
        return doc.AddRecord(std::move(p), static_cast<uint32_t>(r.size()));
    };
    const uint8_t in[] = {1, 2, 3};
    std::vector<uint8_t> timed(20 + 3 + QW_TIME_BLOCK_BYTES);
    qw_build_timed_record(timed.data(), timed.size(), 0x00310014, 1, in, 3, nullptr, 0, 0, 11, 22);
    EXPECT_EQ(give(timed), kRecordMore);
    std::vector<uint8_t> short15(timed.begin(), timed.end() - 1);
    EXPECT_EQ(give(short15), kRecordMore);
    std::vector<uint8_t> marker(20 + QW_TIME_BLOCK_BYTES);
    qw_build_timed_record(marker.data(), marker.size(), MARKER_END_OF_CAPTURE, QW_NO_READER_ID, nullptr, 0, nullptr, 0,
                          0, 1, 2);
    EXPECT_EQ(give(marker), kRecordEndOfCapture);
    ASSERT_EQ(doc.GetItemCount(), 2u);
    EXPECT_TRUE(doc.GetItem(0)->HasTiming);
    EXPECT_EQ(doc.GetItem(0)->TimeComplete, 11u);
    EXPECT_EQ(doc.GetItem(0)->Duration, 22u);
    EXPECT_EQ(doc.GetItem(0)->DataInLen, 3u);
    EXPECT_FALSE(doc.GetItem(1)->HasTiming);
    EXPECT_EQ(doc.GetItem(1)->DataInLen, 3u);
    EXPECT_EQ(doc.TotalBytes.load(), 6u);
}

}  // namespace
