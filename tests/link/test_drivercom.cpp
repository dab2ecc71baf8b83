// The driver link's requests, buffers and result codes.
#include "StandInPlatform.h"

#include "engine/DriverCom.h"
#include "store/ReaderInfo.h"

#include "protocol.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// Checks what the driver link sends for each operation and which result code it makes of the
// answer. The fixture installs a scripted platform before each test; a test sets the script,
// creates a link, calls it, and then compares the results with the logged requests. The order
// matters, because a device copies the script when it is opened: a new script needs a new link.
// Tests that index the log from 0 in a loop clear it in each round.
class DriverComTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform = std::make_shared<CStandInPlatform>();
        SetPlatform(platform);
    }
    // The platform setting is global, so it is taken back here before the next test installs its
    // own.
    void TearDown() override { SetPlatform(nullptr); }
    std::shared_ptr<CStandInPlatform> platform;
};

ReaderInfo Reader(const char* id, int32_t n)
{
    ReaderInfo r;
    r.InstanceId = id;
    r.Id = n;
    return r;
}

// Without a handle the answer is 4, even where a null argument would otherwise give 5. The
// exception is RegisterReader(nullptr), whose 3 shows that the reader pointer is checked before
// the handle.
TEST_F(DriverComTest, DriverAbsentAnswersFourToEverything)
{
    platform->driverPresent = false;
    CDriverCom link;
    EXPECT_FALSE(link.IsOpen());
    ReaderInfo r = Reader("ROOT\\SMARTCARDREADER\\0000", 0);
    EXPECT_EQ(link.RegisterReader(&r), 4);
    EXPECT_EQ(r.Monitored, 0);
    EXPECT_EQ(link.RegisterReader(nullptr), 3);
    EXPECT_EQ(link.StartCapture(), 4);
    EXPECT_EQ(link.StopCapture(), 4);
    std::unique_ptr<uint8_t[]> rec;
    uint32_t len = 0;
    EXPECT_EQ(link.ReadRecord(&rec, &len), 4);
    EXPECT_EQ(link.ReadRecord(nullptr, nullptr), 4);
    // A preset text shows that a failed call leaves the output string as it was.
    std::string text = "untouched";
    EXPECT_EQ(link.GetDriverVersion(&text), 4);
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(link.DescribeReader(&r), 4);
    EXPECT_EQ(link.DescribeReader(nullptr), 4);
    link.Abort();  // harmless without a handle
}

TEST_F(DriverComTest, RegistrationSendsTheBlockAndSetsMonitored)
{
    platform->script = [](const Request&) { return Answer{true, U32(5)}; };
    CDriverCom link;
    // Four different id bytes, so that a wrong byte order would show in the sent block.
    ReaderInfo r = Reader("USB\\VID_1", 0x01020304);
    // Result word 5 (no such reader) still counts as done.
    EXPECT_EQ(link.RegisterReader(&r), 0);
    EXPECT_EQ(r.Monitored, 1);
    ASSERT_EQ(platform->log.size(), 1u);
    const Request& q = platform->log[0];
    EXPECT_EQ(q.code, IOCTL_MONITOR_REGISTER_READER);
    EXPECT_EQ(q.outLen, 4u);
    std::vector<uint8_t> want = Utf16Bytes("USB\\VID_1");
    // The id follows the terminator, low byte first. For this 9-character name the block is 18 + 2
    // + 4 = 24 bytes.
    for (uint8_t b : {4, 3, 2, 1})
        want.push_back(b);
    EXPECT_EQ(q.in, want);  // 2L + 6 bytes
}

// Three operations share one rule: success needs an answer that reports exactly 4 bytes, and the
// value in the word does not matter. Three bytes, none, or a reported 8 all give 4, and so does a
// failed request that carries a full word.
TEST_F(DriverComTest, ResultWordRequestsNeedExactlyFourBytes)
{
    struct Case {
        Answer answer;
        int want;
    } cases[] = {
        {{true, U32(0)}, 0}, {{true, U32(5)}, 0},    {{true, {0, 0, 0}}, 4},
        {{true, {}}, 4},     {{true, U32(0), 8}, 4}, {{false, U32(0)}, 4},
    };
    for (const auto& c : cases) {
        platform->script = [&](const Request&) { return c.answer; };
        // Emptied each round so that entries 0, 1 and 2 are this link's register, start and stop.
        platform->log.clear();
        CDriverCom link;
        ReaderInfo r = Reader("A", 1);
        EXPECT_EQ(link.RegisterReader(&r), c.want);
        EXPECT_EQ(r.Monitored, c.want == 0 ? 1 : 0);
        EXPECT_EQ(link.StartCapture(), c.want);
        EXPECT_EQ(link.StopCapture(), c.want);
        // Exactly three entries also in the failing rounds: a bad answer is not retried, and a
        // failed registration does not keep start or stop from being sent.
        ASSERT_EQ(platform->log.size(), 3u);
        EXPECT_EQ(platform->log[1].code, IOCTL_MONITOR_START);
        EXPECT_TRUE(platform->log[1].in.empty());
        EXPECT_EQ(platform->log[2].code, IOCTL_MONITOR_STOP);
        EXPECT_EQ(platform->log[2].outLen, 4u);
    }
}

// Timing counts as there only when the 4-byte result word comes back; a
// driver without it completes the code with success and no output.
TEST_F(DriverComTest, EnableTimingNeedsTheResultWord)
{
    struct Case {
        Answer answer;
        int want;
    } cases[] = {
        {{true, U32(0)}, 0},
        {{true, {}}, 4},
        {{true, {0, 0}}, 4},
        {{false, U32(0)}, 4},
    };
    for (const auto& c : cases) {
        platform->script = [&](const Request&) { return c.answer; };
        platform->log.clear();
        CDriverCom link;
        EXPECT_EQ(link.EnableTiming(), c.want);
        ASSERT_EQ(platform->log.size(), 1u);
        EXPECT_EQ(platform->log[0].code, IOCTL_MONITOR_TIMING);
        EXPECT_EQ(IOCTL_MONITOR_TIMING, QW_CTL_CODE(0x22, 0x807));
        EXPECT_TRUE(platform->log[0].in.empty());
        EXPECT_EQ(platform->log[0].outLen, 4u);
    }
    // Takes effect only for a link created afterwards, since the device is handed out at opening.
    platform->driverPresent = false;
    CDriverCom absent;
    EXPECT_EQ(absent.EnableTiming(), 4);
}

TEST_F(DriverComTest, ReadRecordCopiesExactlyTheRecord)
{
    uint8_t marker[QW_MARKER_RECORD_BYTES];
    // A marker carries no input or output data, so the record is 20 bytes long.
    ASSERT_EQ(qw_build_record(marker, sizeof marker, MARKER_END_OF_CAPTURE, QW_NO_READER_ID, nullptr, 0, nullptr, 0, 0),
              20u);
    std::vector<uint8_t> rec(marker, marker + 20);
    platform->script = [&](const Request&) { return Answer{true, rec}; };
    CDriverCom link;
    std::unique_ptr<uint8_t[]> got;
    uint32_t len = 0;
    ASSERT_EQ(link.ReadRecord(&got, &len), 0);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(std::vector<uint8_t>(got.get(), got.get() + len), rec);
    // The link offers a 1024-byte buffer but must report the 20 bytes that came back, not the
    // buffer's size.
    EXPECT_EQ(platform->log.back().outLen, 1024u);
    // With an open handle a null output pointer gives 5; without one the same mistake gives 4.
    EXPECT_EQ(link.ReadRecord(nullptr, &len), 5);

    // A read that succeeds with no bytes counts as failed, with the same 6 as a read the driver
    // refuses.
    platform->script = [](const Request&) { return Answer{true, {}}; };
    CDriverCom empty;
    EXPECT_EQ(empty.ReadRecord(&got, &len), 6);
    platform->script = [](const Request&) { return Answer{false, {1, 2}}; };
    CDriverCom failing;
    EXPECT_EQ(failing.ReadRecord(&got, &len), 6);
}

// Batched reads: asked for once; each read's frames become records; a
// batch that is not well formed is a failed read; a driver that does not
// know the request (no output) is read one record per read.
TEST_F(DriverComTest, BatchedReadsSplitTheFramesOrFail)
{
    // Puts the 4-byte record length in front of the record: 20 bytes become a 24-byte frame.
    auto frame = [](std::vector<uint8_t> rec) {
        std::vector<uint8_t> f(4 + rec.size());
        qw_put_u32(f.data(), static_cast<uint32_t>(rec.size()));
        for (size_t i = 0; i < rec.size(); ++i)  // (std::copy draws a false -Warray-bounds from GCC 12 at -O3)
            f[4 + i] = rec[i];
        return f;
    };
    // Different lengths and fill bytes, so that a split at the wrong place or swapped records
    // would show. Framed, the two make 24 + 31 = 55 bytes.
    std::vector<uint8_t> a(20, 0xA1), b(27, 0xB2);
    std::vector<uint8_t> two = frame(a);
    for (uint8_t x : frame(b))
        two.push_back(x);
    struct Case {
        const char* what;
        std::vector<uint8_t> batch;
        int rc;
        size_t records;
    } cases[] = {
        {"two frames", two, 0, 2},
        {"one frame", frame(a), 0, 1},
        {"a frame past the end", std::vector<uint8_t>(two.begin(), two.end() - 1), 6, 0},
        {"a length cut short", {20, 0}, 6, 0},
        {"an empty frame", {0, 0, 0, 0}, 6, 0},
        {"nothing", {}, 6, 0},
    };
    // A batch is taken whole or not at all. With the last byte cut off, 54 bytes remain: the first
    // frame is complete, but the second announces 27 bytes and has 26, so the read gives 6 and no
    // record, not even the first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform->log.clear();
        // Answers the request for batched reads with a result word and everything else, which here
        // means the reads, with the batch.
        platform->script = [&](const Request& q) {
            if (q.code == IOCTL_MONITOR_BATCH_READS)
                return Answer{true, U32(0)};
            return Answer{true, c.batch};
        };
        CDriverCom link;
        ASSERT_EQ(link.EnableBatchReads(), 0);
        std::vector<CDriverCom::CapturedRecord> got;
        EXPECT_EQ(link.ReadRecords(&got), c.rc);
        ASSERT_EQ(got.size(), c.records);
        // Once batching is on, reads must offer the large batch buffer; the fallback below goes
        // back to 1024 bytes.
        EXPECT_EQ(platform->log.back().outLen, QW_BATCH_READ_BUFFER_BYTES);
        if (c.records == 2) {
            EXPECT_EQ(std::vector<uint8_t>(got[0].data.get(), got[0].data.get() + got[0].length), a);
            EXPECT_EQ(std::vector<uint8_t>(got[1].data.get(), got[1].data.get() + got[1].length), b);
        }
    }
    // A driver of the specified protocol: no output, so one record per read.
    platform->script = [&](const Request& q) {
        if (q.code == IOCTL_MONITOR_BATCH_READS)
            return Answer{true, {}};
        return Answer{true, a};
    };
    CDriverCom old;
    // The 4 only says that batching is not there. The link stays usable, and ReadRecords then
    // delivers the plain record without looking for a frame length.
    EXPECT_EQ(old.EnableBatchReads(), 4);
    std::vector<CDriverCom::CapturedRecord> got;
    EXPECT_EQ(old.ReadRecords(&got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].length, 20u);
    EXPECT_EQ(platform->log.back().outLen, 1024u);
    EXPECT_EQ(old.ReadRecords(nullptr), 5);
}

TEST_F(DriverComTest, VersionTextStopsAtTerminatorOrAtTheReply)
{
    struct Case {
        std::vector<uint8_t> reply;
        const char* want;
    } cases[] = {
        {Utf16Bytes("1.5.0.0"), "1.5.0.0"},
        {Utf16Bytes("1.5.", false), "1.5."},  // 8-byte buffer: no terminator
        {{'1', 0, '.'}, "1"},                 // odd count: the half unit is dropped
        {{}, ""},
    };
    for (const auto& c : cases) {
        platform->script = [&](const Request&) { return Answer{true, c.reply}; };
        platform->log.clear();
        CDriverCom link;
        std::string text;
        ASSERT_EQ(link.GetDriverVersion(&text), 0);
        EXPECT_EQ(text, c.want);
        EXPECT_EQ(platform->log[0].code, IOCTL_MONITOR_VERSION);
        // 520 bytes are 260 UTF-16 units, the most text a reply can hold.
        EXPECT_EQ(platform->log[0].outLen, 520u);
    }
    // A reply that fills the whole buffer without a terminator.
    std::vector<uint8_t> full(520, 'x');
    // Clearing every second byte turns the 520 bytes into 260 units of 'x' with no terminator, so
    // the text must end with the reply and not run past the buffer.
    for (size_t i = 1; i < full.size(); i += 2)
        full[i] = 0;
    platform->script = [&](const Request&) { return Answer{true, full}; };
    CDriverCom link;
    std::string text;
    ASSERT_EQ(link.GetDriverVersion(&text), 0);
    EXPECT_EQ(text, std::string(260, 'x'));
    EXPECT_EQ(link.GetDriverVersion(nullptr), 4);
}

// Builds a script for the three requests behind a reader's name; any code other than the vendor
// and IFD requests gets the unit. The request equal to failCode is refused, and the default 0
// refuses none of the three.
Script Describer(std::vector<uint8_t> vendor, std::vector<uint8_t> ifd, std::vector<uint8_t> unit,
                 uint32_t failCode = 0)
{
    // Captured by value, because the script runs after this function's parameters are gone.
    return [=](const Request& r) {
        if (r.code == failCode)
            return Answer{false, {}};
        if (r.code == IOCTL_MONITOR_VENDOR_NAME)
            return Answer{true, vendor};
        if (r.code == IOCTL_MONITOR_IFD_TYPE)
            return Answer{true, ifd};
        return Answer{true, unit};
    };
}

// With nul false the reply has no terminator, so the link has to stop at the reported length.
std::vector<uint8_t> Bytes(const std::string& s, bool nul = true)
{
    std::vector<uint8_t> b(s.begin(), s.end());
    if (nul)
        b.push_back(0);
    return b;
}

// The name is vendor, type and unit joined by single spaces, so an empty type leaves two spaces in
// a row. The unit prints as a signed number, 0xFFFFFFFF as -1, and a short one is filled up with
// zeros: 01 01 gives 257. The byte E9 comes out as the UTF-8 pair C3 A9.
TEST_F(DriverComTest, DescribeReaderBuildsTheName)
{
    struct Case {
        std::vector<uint8_t> vendor, ifd, unit;
        std::string want;
    } cases[] = {
        {Bytes("Vendor"), Bytes("Type"), U32(0), "Vendor Type 0"},
        {Bytes("Vendor"), Bytes("Type"), U32(0xFFFFFFFF), "Vendor Type -1"},
        {Bytes("Vendor", false), Bytes("Type", false), U32(7), "Vendor Type 7"},
        {Bytes("V\0hidden", false), Bytes(""), U32(12), "V  12"},
        // A unit of two bytes is not padded with the IFD type's bytes.
        {Bytes("A"), Bytes("LongTypeName"), {0x01, 0x01}, "A LongTypeName 257"},
        {Bytes("Caf\xE9"), Bytes("x"), U32(1), "Caf\xC3\xA9 x 1"},
    };
    for (const auto& c : cases) {
        platform->script = Describer(c.vendor, c.ifd, c.unit);
        platform->log.clear();
        CDriverCom link;
        ReaderInfo r = Reader("ROOT\\X\\0", 0);
        ASSERT_EQ(link.DescribeReader(&r), 0);
        EXPECT_EQ(r.Name.value_or("<none>"), c.want);
        ASSERT_EQ(platform->log.size(), 3u);
        for (const Request& q : platform->log) {
            // Each of the three requests names the reader by its terminated UTF-16 instance id
            // alone, without the numeric id that registration appends.
            EXPECT_EQ(q.in, Utf16Bytes("ROOT\\X\\0"));
            EXPECT_EQ(q.outLen, 260u);
        }
        EXPECT_EQ(platform->log[0].code, IOCTL_MONITOR_VENDOR_NAME);
        EXPECT_EQ(platform->log[1].code, IOCTL_MONITOR_IFD_TYPE);
        EXPECT_EQ(platform->log[2].code, IOCTL_MONITOR_DEVICE_UNIT);
    }
}

TEST_F(DriverComTest, DescribeReaderNameIsCutAtTheFormatBuffer)
{
    platform->script = Describer(std::vector<uint8_t>(260, 'v'), Bytes("t"), U32(1));
    CDriverCom link;
    ReaderInfo r = Reader("X", 0);
    ASSERT_EQ(link.DescribeReader(&r), 0);
    // The full text would be 260 + 4 = 264 characters. It is cut to 259, which leaves the last
    // place of a 260-character buffer to the terminator, and the call still succeeds.
    EXPECT_EQ(*r.Name, std::string(259, 'v'));
}

TEST_F(DriverComTest, DescribeReaderFailuresLeaveTheReaderAlone)
{
    // Refuses each request in turn, so the last round has vendor and type in hand and must still
    // not write a partial name.
    for (uint32_t code : {IOCTL_MONITOR_VENDOR_NAME, IOCTL_MONITOR_IFD_TYPE, IOCTL_MONITOR_DEVICE_UNIT}) {
        platform->script = Describer(Bytes("V"), Bytes("T"), U32(0), code);
        CDriverCom link;
        ReaderInfo r = Reader("X", 0);
        // An existing name makes an unwanted overwrite visible.
        r.Name = "old";
        EXPECT_EQ(link.DescribeReader(&r), 5);
        EXPECT_EQ(*r.Name, "old");
    }
    CDriverCom link;
    // A reader without an instance id cannot be named in a request; it gets 5, as does a null
    // reader while the link is open.
    ReaderInfo noId;
    EXPECT_EQ(link.DescribeReader(&noId), 5);
    EXPECT_EQ(link.DescribeReader(nullptr), 5);
}

}  // namespace
