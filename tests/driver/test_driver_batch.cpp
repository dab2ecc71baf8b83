// Batched reads: a handle that asked for them gets as many whole records
// per read as fit, each framed by its length, an end marker last; a handle
// that did not still gets one record per read.
#include "driver_rig.h"

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using rig::Ioctl;
using rig::Record;

namespace {

const std::vector<uint8_t> kApdu = {0x00, 0xB0, 0x00, 0x00, 0x10};

class Batch : public rig::Rig {
protected:
    HANDLE Batched()
    {
        HANDLE h = nullptr;
        EXPECT_EQ(QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, &h), STATUS_SUCCESS);
        rig::Reply r = Ioctl(h, IOCTL_MONITOR_BATCH_READS, {}, 4);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.data.size(), 4u);
        batched.push_back(h);
        return h;
    }
    void TearDown() override
    {
        for (HANDLE h : batched)
            QwCloseHandle(h);
        rig::Rig::TearDown();
    }
    // One read of a batched handle, split into its records.
    std::vector<Record> ReadBatch(HANDLE h, ULONG size, NTSTATUS* status = nullptr)
    {
        std::vector<uint8_t> buf(size);
        ULONG_PTR n = 0;
        NTSTATUS st = QwReadFile(h, buf.data(), size, &n);
        if (status)
            *status = st;
        std::vector<Record> got;
        size_t at = 0;
        const uint8_t* rec = nullptr;
        uint32_t len = 0;
        int more;
        while ((more = qw_next_batch_record(buf.data(), n, &at, &rec, &len)) == 1) {
            qw_record_view v{};
            EXPECT_EQ(qw_parse_record(rec, len, &v), QW_PARSE_OK);
            Record r{};
            r.code = v.code;
            r.readerId = v.reader_id;
            r.status = v.status;
            r.in.assign(v.in, v.in + v.in_len);
            r.out.assign(v.out, v.out + v.out_len);
            r.length = len;
            got.push_back(r);
        }
        EXPECT_EQ(more, 0) << "a frame runs past the read";
        return got;
    }
    static std::vector<uint8_t> Answer(const std::vector<uint8_t>& in)
    {
        std::vector<uint8_t> out(in.rbegin(), in.rend());
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
    }
    std::vector<uint8_t> Numbered(int i)
    {
        std::vector<uint8_t> in = kApdu;
        in.push_back((uint8_t)i);
        return in;
    }
    std::vector<HANDLE> batched;
};

TEST_F(Batch, OneReadTakesWhatIsQueuedInOrderUpToTheEndMarker)
{
    PDEVICE_OBJECT pdo = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE reader = Open(pdo);
    HANDLE h = Batched();
    Register("ROOT", 4);
    Start();
    for (int i = 0; i < 5; i++)
        Ioctl(reader, testreader::kTransmit, Numbered(i), 64);
    Stop();
    std::vector<Record> got = ReadBatch(h, QW_BATCH_READ_BUFFER_BYTES);
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(got[i].code, testreader::kTransmit);
        EXPECT_EQ(got[i].readerId, 4u);
        EXPECT_EQ(got[i].in, Numbered(i));
    }
    EXPECT_EQ(got[5].code, MARKER_END_OF_CAPTURE);
    EXPECT_EQ(got[5].length, QW_MARKER_RECORD_BYTES);
}

// Short records queue one after the other in shared blocks; markers and
// long records queue in blocks of their own between them. Reads of every
// kind get them all in queue order: plain reads one at a time, batched reads
// across those blocks, a read whose buffer ends inside a shared block the
// records that fit, and the rest with the next read.
TEST_F(Batch, RecordsOfEverySizeKeepTheirOrder)
{
    PDEVICE_OBJECT pdo = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE reader = Open(pdo);
    HANDLE h = Batched();
    const std::vector<uint8_t> longIn(600, 0x6B);  // 1222 bytes with its answer
    struct Sent {
        ULONG code;
        std::vector<uint8_t> in;
    };
    for (bool viaBatch : {false, true}) {
        SCOPED_TRACE(viaBatch);
        Register("ROOT", 1);
        Start();
        std::vector<Sent> sent;
        // Enough short ones to fill several shared blocks.
        for (int i = 0; i < 1500; i++) {
            std::vector<uint8_t> in = i % 500 == 7 ? longIn : Numbered(i % 256);
            Ioctl(reader, testreader::kTransmit, in, 1000);
            sent.push_back({testreader::kTransmit, in});
            if (i % 400 == 3) {
                HANDLE other = Open(pdo);  // its close queues a marker
                QwCloseHandle(other);
                sent.push_back({MARKER_READER_CLOSED, {}});
            }
        }
        Stop();
        sent.push_back({MARKER_END_OF_CAPTURE, {}});
        std::vector<Record> got;
        if (viaBatch) {
            // Buffers that end inside a shared block, in turn with a large one.
            const ULONG sizes[] = {1300u, 1777u, 5000u, 7000u, QW_BATCH_READ_BUFFER_BYTES};
            for (size_t k = 0; got.empty() || got.back().code != MARKER_END_OF_CAPTURE; k++) {
                std::vector<Record> part = ReadBatch(h, sizes[k % 5]);
                ASSERT_FALSE(part.empty());
                got.insert(got.end(), part.begin(), part.end());
            }
        } else {
            while (got.empty() || got.back().code != MARKER_END_OF_CAPTURE)
                got.push_back(Read(2000));
        }
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); i++) {
            ASSERT_EQ(got[i].code, sent[i].code) << i;
            if (sent[i].code == testreader::kTransmit) {
                EXPECT_EQ(got[i].in, sent[i].in) << i;
                EXPECT_EQ(got[i].out, Answer(sent[i].in)) << i;
            }
        }
    }
}

// The buffer bounds a batch: whole records only, the first one alone (and
// shortened) when not even it fits; what does not fit waits for the next
// read. Records behind an end marker wait too.
TEST_F(Batch, BuffersBoundTheBatch)
{
    PDEVICE_OBJECT pdo = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE reader = Open(pdo);
    HANDLE h = Batched();
    Register("ROOT", 1);
    Start();
    for (int i = 0; i < 3; i++)
        Ioctl(reader, testreader::kTransmit, Numbered(i), 64);
    // A record here: 20 + 6 in + (6 + 2) out = 34 bytes, 38 with its frame.
    const ULONG two = 2 * 38 + 37;
    std::vector<Record> first = ReadBatch(h, two);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].in, Numbered(1));
    std::vector<Record> cut = ReadBatch(h, 4 + 20 + 3);
    ASSERT_EQ(cut.size(), 1u);
    const std::vector<uint8_t> third = Numbered(2);
    EXPECT_EQ(cut[0].in, std::vector<uint8_t>(third.begin(), third.begin() + 3));
    EXPECT_TRUE(cut[0].out.empty());
    NTSTATUS st = STATUS_SUCCESS;
    ReadBatch(h, 4 + 19, &st);
    EXPECT_EQ(st, STATUS_BUFFER_TOO_SMALL);

    // An end marker ends its read; the record behind it (a request that
    // completed after the stop) comes with the next.
    auto waiting = std::async(std::launch::async, [&] { return Ioctl(reader, testreader::kIsPresent, {}, 0); });
    auto until = std::chrono::steady_clock::now() + 5s;
    while (testreader::PendingCount(pdo) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    Stop();
    testreader::ReleasePending(pdo);
    waiting.get();
    std::vector<Record> end = ReadBatch(h, QW_BATCH_READ_BUFFER_BYTES);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].code, MARKER_END_OF_CAPTURE);
    std::vector<Record> behind = ReadBatch(h, QW_BATCH_READ_BUFFER_BYTES);
    ASSERT_EQ(behind.size(), 1u);
    EXPECT_EQ(behind[0].code, testreader::kIsPresent);
}

// A batched read that waits gets the next record framed; the handle that
// never asked reads records as before, one per read; a driver of the
// specified protocol would have answered the request with no output.
TEST_F(Batch, WaitingReadsAndPlainHandles)
{
    PDEVICE_OBJECT pdo = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE reader = Open(pdo);
    HANDLE h = Batched();
    Register("ROOT", 1);
    Start();
    auto read = std::async(std::launch::async, [&] { return ReadBatch(h, QW_BATCH_READ_BUFFER_BYTES); });
    auto until = std::chrono::steady_clock::now() + 5s;
    while (QwPendingCount(h) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    Ioctl(reader, testreader::kTransmit, Numbered(7), 64);
    std::vector<Record> got = read.get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].in, Numbered(7));

    for (int i = 0; i < 3; i++)
        Ioctl(reader, testreader::kTransmit, Numbered(i), 64);
    for (int i = 0; i < 3; i++) {
        Record r = Read();  // the rig's own handle: one record, unframed
        EXPECT_EQ(r.in, Numbered(i));
        EXPECT_EQ(r.length, 34u);
    }
    StopAndDrain();
}

// Timed records carry their time block inside their frame.
TEST_F(Batch, TimedRecordsKeepTheirTimeBlock)
{
    PDEVICE_OBJECT pdo = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE reader = Open(pdo);
    HANDLE h = Batched();
    Register("ROOT", 1);
    if (Ioctl(control, IOCTL_MONITOR_TIMING, {}, 4).data.size() != 4)
        GTEST_SKIP() << "no clocks";
    Start();
    for (int i = 0; i < 2; i++)
        Ioctl(reader, testreader::kTransmit, Numbered(i), 64);
    Stop();
    std::vector<uint8_t> buf(QW_BATCH_READ_BUFFER_BYTES);
    ULONG_PTR n = 0;
    ASSERT_EQ(QwReadFile(h, buf.data(), (ULONG)buf.size(), &n), STATUS_SUCCESS);
    size_t at = 0;
    const uint8_t* rec = nullptr;
    uint32_t len = 0;
    std::vector<uint32_t> lengths;
    while (qw_next_batch_record(buf.data(), n, &at, &rec, &len) == 1) {
        lengths.push_back(len);
        qw_record_view v{};
        ASSERT_NE(qw_parse_record(rec, len, &v), QW_PARSE_SHORT);
        uint64_t completion = 0, duration = 0;
        EXPECT_EQ(qw_parse_time_block(rec, len, &v, &completion, &duration), v.code == MARKER_END_OF_CAPTURE ? 0 : 1);
    }
    EXPECT_EQ(lengths, (std::vector<uint32_t>{34 + 16, 34 + 16, 20}));
}

// The blocks of delivered records are used again for the next ones: each
// record still carries exactly its own request, whatever the one before it
// in the same block carried (a long output in a block of its own, timing),
// and nothing is left over when the reader and the driver go (the rig's
// teardown checks the pool).
TEST_F(Batch, RecordsInReusedBlocksCarryOnlyTheirOwnRequest)
{
    PDEVICE_OBJECT pdo = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE reader = Open(pdo);
    HANDLE h = Batched();
    struct Request {
        ULONG code;
        std::vector<uint8_t> in;
        ULONG outLen;
    };
    const std::vector<uint8_t> longCommand(200, 0x5A);  // its answer does not fit behind it
    const std::vector<Request> rounds[] = {
        {{testreader::kTransmit, longCommand, 260},
         {testreader::kTransmit, Numbered(1), 64},
         {testreader::kFailing, {}, 8}},
        {{testreader::kNoInput, {}, 8},
         {testreader::kTransmit, Numbered(2), 64},
         {testreader::kTransmit, longCommand, 260}},
        {{testreader::kFailing, {}, 8}, {testreader::kNoInput, {}, 8}, {testreader::kTransmit, Numbered(3), 64}},
    };
    for (const auto& round : rounds) {
        Register("ROOT", 2);
        Start();
        std::vector<Record> want;
        for (int repeat = 0; repeat < 40; repeat++)
            for (const Request& q : round) {
                rig::Reply a = Ioctl(reader, q.code, q.in, q.outLen);
                Record r{};
                r.code = q.code;
                r.readerId = 2;
                r.status = (uint32_t)a.status;
                r.in = q.in;
                // A failed request's caller gets no output; its record
                // has what the reader driver wrote.
                r.out = NT_SUCCESS(a.status) ? a.data : std::vector<uint8_t>(3, 0xEE);
                want.push_back(r);
            }
        Stop();
        std::vector<Record> got;
        for (bool end = false; !end;)
            for (const Record& r : ReadBatch(h, QW_BATCH_READ_BUFFER_BYTES)) {
                if (r.code == MARKER_END_OF_CAPTURE)
                    end = true;
                else
                    got.push_back(r);
            }
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].code, want[i].code);
            EXPECT_EQ(got[i].readerId, want[i].readerId);
            EXPECT_EQ(got[i].status, want[i].status);
            EXPECT_EQ(got[i].in, want[i].in);
            EXPECT_EQ(got[i].out, want[i].out);
        }
    }
}

}  // namespace
