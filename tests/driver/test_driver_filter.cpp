// The filter in a reader's stack as a shipping driver must be: many
// captured requests pending at once, readers unlisted by a shutdown,
// cleanup and close forwarded during a removal, the transfer type of each
// control code, and the plug-and-play requests it must pass on exactly.
#include "driver_rig.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using rig::Ioctl;
using rig::Record;

namespace {

const std::vector<uint8_t> kApdu = {0x00, 0xB0, 0x00, 0x00, 0x10};

class Filter : public rig::Rig {
protected:
    static void WaitFor(const std::function<bool()>& cond)
    {
        for (int i = 0; i < 5000 && !cond(); i++)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(cond());
    }
};

// Every captured request holds its filter's remove lock while it pends:
// hundreds of presence waits must not trip a high-water mark.
TEST_F(Filter, ManyCapturedRequestsPendAtOnce)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 1);
    Start();
    const int waits = 300;
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < waits; i++)
        threads.emplace_back([&] {
            if (Ioctl(ha, testreader::kIsPresent, {}, 0).status == STATUS_SUCCESS)
                succeeded++;
        });
    WaitFor([&] { return testreader::PendingCount(a) == waits; });
    testreader::ReleasePending(a);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(succeeded.load(), waits);
    std::vector<Record> got = StopAndDrain();
    EXPECT_EQ(got.size(), (size_t)waits);
}

// A shutdown request unlists a reader that stays attached: no stop can
// reach it any more, so its capture ends there.
TEST_F(Filter, ReaderUnlistedByAShutdownIsCapturedNoMore)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 1);
    Start();
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    QwPnpShutdown(PowerActionShutdownReset);
    EXPECT_EQ(Ioctl(ha, testreader::kTransmit, kApdu, 64).status, STATUS_SUCCESS);
    Stop();
    // The recording's one record, and none after the shutdown (also none
    // after the stop, which no longer sees the reader).
    std::vector<Record> got = ReadQueued();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, testreader::kTransmit);
    EXPECT_EQ(got[1].code, MARKER_END_OF_CAPTURE);
    Ioctl(ha, testreader::kTransmit, kApdu, 64);
    QwCloseHandle(ha);
    apps.clear();
    EXPECT_TRUE(ReadQueued().empty());
}

// A close that reaches the filter while its removal waits for requests in
// flight (its remove lock refuses) still goes to the reader driver.
struct SentIrp {
    KEVENT done;
    NTSTATUS status;
};

NTSTATUS SentCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* s = (SentIrp*)context;
    s->status = irp->IoStatus.Status;
    KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendToDevice(PDEVICE_OBJECT device, UCHAR major, PFILE_OBJECT file)
{
    SentIrp s;
    KeInitializeEvent(&s.done, NotificationEvent, FALSE);
    s.status = STATUS_PENDING;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    IoSetCompletionRoutine(irp, SentCompletion, &s, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    KeWaitForSingleObject(&s.done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(irp);
    return s.status;
}

TEST_F(Filter, CleanupAndCloseReachTheReaderDriverDuringARemoval)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    Register("ROOT", 1);
    Start();
    PDEVICE_OBJECT filter = IoGetAttachedDeviceReference(a);
    ASSERT_EQ(filter->DriverObject, quenwick);
    // A captured presence wait from a kernel-mode sender (no handle the
    // removal would cancel) holds the filter's remove lock.
    KEVENT waitDone;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&waitDone, NotificationEvent, FALSE);
    PIRP wait = IoBuildDeviceIoControlRequest(testreader::kIsPresent, filter, nullptr, 0, nullptr, 0, FALSE, &waitDone,
                                              &iosb);
    ASSERT_EQ(IoCallDriver(filter, wait), STATUS_PENDING);
    auto removal = std::async(std::launch::async, [&] { return QwPnpRemoveDevice(a, FALSE); });
    Removed(a);
    // The removal reaches the filter and waits there for the presence wait.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(removal.wait_for(0ms), std::future_status::timeout);
    testreader::Counters before = testreader::CountersOf(a);
    EXPECT_EQ(SendToDevice(filter, IRP_MJ_CLEANUP, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(SendToDevice(filter, IRP_MJ_CLOSE, nullptr), STATUS_SUCCESS);
    testreader::Counters after = testreader::CountersOf(a);
    EXPECT_EQ(after.cleanups, before.cleanups + 1);
    EXPECT_EQ(after.closes, before.closes + 1);
    testreader::ReleasePending(a);
    KeWaitForSingleObject(&waitDone, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(removal.get(), STATUS_SUCCESS);
    ObDereferenceObject(filter);
    std::vector<Record> got = StopAndDrain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, testreader::kIsPresent);
}

// The record takes each code's transfer type into account: a direct
// request's output through its MDL (a 4-byte input with a 64 KiB output was
// read as 64 KiB from the 4-byte buffered block), an in-direct request's
// buffer as part of its input, a request with neither holds the
// requester's own addresses and is recorded without data.
TEST_F(Filter, DirectAndNeitherTransfersAreRecordedFromWhereTheirDataIs)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    HANDLE ha = Open(a);
    Register("ROOT", 1);
    Start();
    const std::vector<uint8_t> in = {0x10, 0x20, 0x30, 0x40};
    std::vector<uint8_t> big(64 * 1024), small(16);
    ULONG_PTR n = 0;
    ASSERT_EQ(QwDeviceIoControlByMethod(ha, testreader::kDirectOut, in.data(), 4, big.data(), (ULONG)big.size(), &n),
              STATUS_SUCCESS);
    EXPECT_EQ(n, big.size());
    EXPECT_EQ(big[0], 0x10);
    EXPECT_EQ(big[1000], (uint8_t)(0x10 + 1000));
    ASSERT_EQ(
        QwDeviceIoControlByMethod(ha, testreader::kDirectOut, in.data(), 4, small.data(), (ULONG)small.size(), &n),
        STATUS_SUCCESS);
    std::vector<uint8_t> back(4);
    ASSERT_EQ(QwDeviceIoControlByMethod(ha, testreader::kNeither, in.data(), 4, back.data(), 4, &n), STATUS_SUCCESS);
    EXPECT_EQ(back, (std::vector<uint8_t>{0x40, 0x30, 0x20, 0x10}));
    // In-direct: the buffer is the caller's data for the device, recorded
    // with the input as it went down (the device overwrites it).
    std::vector<uint8_t> data = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    const std::vector<uint8_t> sent = data;
    ASSERT_EQ(QwDeviceIoControlByMethod(ha, testreader::kDirectIn, in.data(), 2, data.data(), (ULONG)data.size(), &n),
              STATUS_SUCCESS);
    EXPECT_EQ(n, data.size());
    EXPECT_EQ(data[0], 0xDD);
    Stop();
    std::vector<Record> got = ReadQueued();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3].code, testreader::kDirectIn);
    std::vector<uint8_t> wholeInput = {0x10, 0x20};
    wholeInput.insert(wholeInput.end(), sent.begin(), sent.end());
    EXPECT_EQ(got[3].in, wholeInput);
    EXPECT_TRUE(got[3].out.empty());
    got.erase(got.begin() + 3);
    // The program's read cuts the large one: its input, then what fits.
    EXPECT_EQ(got[0].code, testreader::kDirectOut);
    EXPECT_EQ(got[0].in, in);
    ASSERT_EQ(got[0].out.size(), QW_READ_BUFFER_BYTES - 20 - 4);
    EXPECT_TRUE(std::equal(got[0].out.begin(), got[0].out.end(), big.begin()));
    EXPECT_EQ(got[1].in, in);
    EXPECT_EQ(got[1].out, small);
    EXPECT_EQ(got[2].code, testreader::kNeither);
    EXPECT_TRUE(got[2].in.empty());
    EXPECT_TRUE(got[2].out.empty());
    EXPECT_EQ(got[2].status, 0u);
    EXPECT_EQ(got[3].code, MARKER_END_OF_CAPTURE);
}

// A paging file going on or off the reader: the notification reaches the
// reader driver, and the filter's pageable flag follows the device below on
// the way up (it cannot stay pageable above a device that is not, nor the
// other way round).
TEST_F(Filter, DeviceUsageNotificationKeepsThePagingFlagRight)
{
    PDEVICE_OBJECT a = AddReader("ROOT\\SMARTCARDREADER\\0000");
    PDEVICE_OBJECT filter = IoGetAttachedDeviceReference(a);
    ASSERT_EQ(filter->DriverObject, quenwick);
    PDEVICE_OBJECT below = a->AttachedDevice;  // the reader driver's device
    ASSERT_NE(below, filter);
    struct Case {
        bool belowPageable;
        BOOLEAN inPath;
    } cases[] = {{false, TRUE}, {true, FALSE}, {false, FALSE}, {true, TRUE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.belowPageable);
        if (c.belowPageable)
            below->Flags |= DO_POWER_PAGABLE;
        else
            below->Flags &= ~(ULONG)DO_POWER_PAGABLE;
        EXPECT_EQ(QwPnpDeviceUsageNotification(a, DeviceUsageTypePaging, c.inPath), STATUS_SUCCESS);
        EXPECT_EQ((filter->Flags & DO_POWER_PAGABLE) != 0, c.belowPageable);
    }
    ObDereferenceObject(filter);
}

}  // namespace
