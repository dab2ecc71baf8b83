// Reads of the control device as a shipping driver serves them: a read with
// nothing queued goes pending and leaves its thread free, the next record
// completes the oldest waiting read, and a waiting read ends with
// STATUS_CANCELLED when it is cancelled or its handle is cleaned up, with
// no record lost.
#include "driver_rig.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using rig::Ioctl;
using rig::Record;

namespace {

const std::vector<uint8_t> kApdu = {0x00, 0xB0, 0x00, 0x00, 0x10};

struct ReadResult {
    NTSTATUS status = STATUS_PENDING;
    uint32_t code = 0;
    size_t length = 0;
    std::chrono::steady_clock::duration took{};
};

class Reads : public rig::Rig {
protected:
    HANDLE OpenControl()
    {
        HANDLE h = nullptr;
        EXPECT_EQ(QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, &h), STATUS_SUCCESS);
        return h;
    }
    // A read of `h` on a thread of its own.
    static std::future<ReadResult> ReadAsync(HANDLE h)
    {
        return std::async(std::launch::async, [h] {
            ReadResult r;
            std::vector<uint8_t> buf(QW_READ_BUFFER_BYTES);
            ULONG_PTR n = 0;
            auto t0 = std::chrono::steady_clock::now();
            r.status = QwReadFile(h, buf.data(), (ULONG)buf.size(), &n);
            r.took = std::chrono::steady_clock::now() - t0;
            r.length = n;
            if (n >= 4)
                r.code = qw_get_u32(buf.data());
            return r;
        });
    }
    // Waits until the driver holds `count` reads of `h` pending (however
    // long the reading threads take to get there), and says whether the
    // read `f` still waits.
    static bool StillWaiting(std::future<ReadResult>& f, HANDLE h, ULONG count = 1)
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (QwPendingCount(h) < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        return f.wait_for(10ms) == std::future_status::timeout;
    }
};

TEST_F(Reads, WaitingReadLeavesVersionAndStopServedAndStopEndsIt)
{
    AddReader("ROOT\\SMARTCARDREADER\\0000");
    Register("ROOT", 1);
    Start();
    auto read = ReadAsync(control);
    ASSERT_TRUE(StillWaiting(read, control));
    // Another thread, the same handle, while the read waits.
    rig::Reply version = Ioctl(control, IOCTL_MONITOR_VERSION, {}, QW_VERSION_OUT_BYTES);
    EXPECT_EQ(version.status, STATUS_SUCCESS);
    EXPECT_EQ(version.data.size(), QW_VERSION_BYTES);
    EXPECT_EQ(Stop().status, STATUS_SUCCESS);
    ReadResult r = read.get();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.code, MARKER_END_OF_CAPTURE);
    EXPECT_EQ(r.length, QW_MARKER_RECORD_BYTES);
}

// CancelIoEx, or the end of the reading thread or process, cancels the
// read; cleanup of its handle (Windows sends it without cancelling first)
// ends it as well. Either way the records come to the next read.
TEST_F(Reads, CancelOrCleanupEndsAWaitingReadAndLosesNoRecord)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    for (bool byCleanup : {false, true}) {
        SCOPED_TRACE(byCleanup ? "cleanup" : "cancel");
        Register("ROOT", 1);
        Start();
        HANDLE h = OpenControl();
        HANDLE other = OpenControl();
        auto read = ReadAsync(h);
        auto otherRead = ReadAsync(other);
        ASSERT_TRUE(StillWaiting(read, h));
        ASSERT_TRUE(StillWaiting(otherRead, other));
        if (byCleanup)
            QwCloseHandleNoCancel(h);
        else
            QwCancelIo(h);
        ReadResult r = read.get();
        EXPECT_EQ(r.status, STATUS_CANCELLED);
        EXPECT_EQ(r.length, 0u);
        EXPECT_LT(r.took, 1s);
        // Only that handle's read ended: the other still waits, and takes
        // the next record.
        ASSERT_TRUE(StillWaiting(otherRead, other));
        Ioctl(ha, testreader::kTransmit, kApdu, 64);
        ReadResult o = otherRead.get();
        EXPECT_EQ(o.status, STATUS_SUCCESS);
        EXPECT_EQ(o.code, testreader::kTransmit);
        // With no read waiting the records queue up for the next one.
        Ioctl(ha, testreader::kTransmit, kApdu, 64);
        std::vector<Record> rest = StopAndDrain();
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_EQ(rest[0].code, testreader::kTransmit);
        if (!byCleanup)
            QwCloseHandle(h);
        QwCloseHandle(other);
    }
}

TEST_F(Reads, RecordCompletesTheOldestWaitingRead)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 1);
    Start();
    HANDLE second = OpenControl();
    auto first = ReadAsync(control);
    ASSERT_TRUE(StillWaiting(first, control));
    auto later = ReadAsync(second);
    ASSERT_TRUE(StillWaiting(later, second));
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    EXPECT_EQ(first.get().code, testreader::kTransmit);
    ASSERT_TRUE(StillWaiting(later, second));
    Stop();
    EXPECT_EQ(later.get().code, MARKER_END_OF_CAPTURE);
    QwCloseHandle(second);
}

// Records and cancels race: every record goes to exactly one read, or stays
// queued for the drain.
TEST_F(Reads, CancelsRacingRecordsLoseNone)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 1);
    Start();
    HANDLE h = OpenControl();
    const int rounds = 300;
    int delivered = 0, cancelled = 0;
    for (int i = 0; i < rounds; i++) {
        auto read = ReadAsync(h);
        std::thread sender([&] { Ioctl(ha, testreader::kTransmit, kApdu, 64); });
        if (i % 3 != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
        QwCancelIo(h);
        sender.join();
        ReadResult r = read.get();
        if (r.status == STATUS_SUCCESS) {
            EXPECT_EQ(r.code, testreader::kTransmit);
            delivered++;
        } else {
            EXPECT_EQ(r.status, STATUS_CANCELLED);
            cancelled++;
        }
    }
    size_t queued = StopAndDrain().size();
    EXPECT_EQ(delivered + queued, (size_t)rounds) << cancelled << " reads cancelled";
    QwCloseHandle(h);
}

}  // namespace
