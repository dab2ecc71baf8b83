// The user-mode kernel layer seen from a host and from drivers: device
// stacks built by the PnP manager, requests through handles, completion
// routines, cancellation, removal, and the verifier's findings.
#include "test_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Packs four characters with the first in the highest byte: "Tag1" gives 0x54616731, the value
// VerifierReportsMisuse expects in a message. The array has five elements because of the
// terminator, so a literal of another length does not compile.
constexpr ULONG T4(const char (&s)[5])
{
    return ((ULONG)(unsigned char)s[0] << 24) | ((ULONG)(unsigned char)s[1] << 16) | ((ULONG)(unsigned char)s[2] << 8) |
           (ULONG)(unsigned char)s[3];
}

// Collects the verifier's messages. The lock is needed because tests issue requests from several
// threads while the test thread reads the list.
struct Findings {
    std::mutex m;
    std::vector<std::string> messages;
    // Static to fit a plain function pointer; the object comes back through ctx.
    static void Handler(const char* msg, void* ctx)
    {
        auto* f = (Findings*)ctx;
        std::lock_guard<std::mutex> g(f->m);
        f->messages.push_back(msg);
    }
    // Joins the messages with line ends; an empty string means there are no findings.
    std::string All()
    {
        std::lock_guard<std::mutex> g(m);
        std::string s;
        for (auto& x : messages)
            s += x + "\n";
        return s;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(m);
        return messages.size();
    }
};

// Each test runs with a freshly loaded reader driver and a verifier that must stay silent. A test
// that provokes findings has to clear them before it ends, or TearDown fails it.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the driver loads, so that findings during loading are caught too.
        QwSetVerifierHandler(Findings::Handler, &findings);
        reader = testreader::Load();
        ASSERT_NE(reader, nullptr);
    }
    void TearDown() override
    {
        // Devices go before their driver. Null entries are devices the test removed itself or that
        // were never created.
        for (PDEVICE_OBJECT pdo : pdos)
            if (pdo)
                QwPnpRemoveDevice(pdo, FALSE);
        testreader::Unload(reader);
        // Comes after the unload because leaks are reported only then, and before the findings are
        // read because the check can add its own.
        EXPECT_EQ(QwKernelCheck(), 0u);
        EXPECT_EQ(findings.All(), "");
        // The handler holds a pointer to this fixture's findings, which are about to be destroyed.
        QwSetVerifierHandler(nullptr, nullptr);
    }
    PDEVICE_OBJECT Add(const std::string& instance)
    {
        PDEVICE_OBJECT pdo = testreader::AddReader(reader, instance, {testreader::LinkFor(instance)});
        pdos.push_back(pdo);
        return pdo;
    }
    // Call this after removing a device within a test, or TearDown would remove it a second time.
    void Forget(PDEVICE_OBJECT pdo)
    {
        for (auto& p : pdos)
            if (p == pdo)
                p = nullptr;
    }
    // Polls for about two seconds at most. The condition is evaluated repeatedly, so it must have
    // no side effects. The ASSERT leaves only this function; the test itself goes on after a
    // failure.
    static void WaitFor(const std::function<bool()>& cond)
    {
        for (int i = 0; i < 2000 && !cond(); i++)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(cond());
    }

    Findings findings;
    PDRIVER_OBJECT reader = nullptr;
    std::vector<PDEVICE_OBJECT> pdos;
};

TEST_F(KernelTest, ApplicationReachesReaderThroughItsInterfaceLinkAndPdoName)
{
    PDEVICE_OBJECT pdo = Add("ROOT\\TESTREADER\\0000");
    ASSERT_NE(pdo, nullptr);
    std::string pdoName = QwDeviceName(pdo);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(pdoName.rfind("\\Device\\", 0), 0u);

    for (std::string path : {testreader::LinkFor("ROOT\\TESTREADER\\0000"), pdoName,
                             std::string("\\\\.\\ROOT#TESTREADER#0000#{50dd5230-ba8a-11d1-bf5d-0000f805f530}")}) {
        SCOPED_TRACE(path);
        HANDLE h;
        ASSERT_EQ(QwCreateFile(path.c_str(), GENERIC_READ, &h), STATUS_SUCCESS);
        const UCHAR apdu[] = {0x00, 0xA4, 0x04, 0x00};
        UCHAR out[16] = {};
        ULONG_PTR n = 0;
        EXPECT_EQ(QwDeviceIoControl(h, testreader::kTransmit, apdu, 4, out, sizeof out, &n), STATUS_SUCCESS);
        ASSERT_EQ(n, 6u);
        // The test reader returns the input reversed with 90 00 added: 00 A4 04 00 becomes 00 04
        // A4 00 90 00.
        const UCHAR want[] = {0x00, 0x04, 0xA4, 0x00, 0x90, 0x00};
        EXPECT_EQ(memcmp(out, want, 6), 0);
        EXPECT_EQ(QwCloseHandle(h), STATUS_SUCCESS);
    }
    testreader::Counters c = testreader::CountersOf(pdo);
    // One create, one cleanup and one close for each of the three paths.
    EXPECT_EQ(c.creates, 3);
    EXPECT_EQ(c.cleanups, 3);
    EXPECT_EQ(c.closes, 3);

    HANDLE h;
    EXPECT_EQ(QwCreateFile("\\\\.\\NoSuchThing", GENERIC_READ, &h), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(QwDeviceIoControl((HANDLE)0x12345, 1, nullptr, 0, nullptr, 0, nullptr), STATUS_INVALID_HANDLE);
}

TEST_F(KernelTest, FailedRequestReportsStatusAndCopiesNoOutput)
{
    PDEVICE_OBJECT pdo = Add("ROOT\\TESTREADER\\0001");
    HANDLE h;
    ASSERT_EQ(QwOpenDevice(pdo, GENERIC_READ, &h), STATUS_SUCCESS);
    UCHAR out[8];
    // A recognisable filling, so that any byte copied despite the failure would show.
    memset(out, 0x11, sizeof out);
    ULONG_PTR n = 99;
    EXPECT_EQ(QwDeviceIoControl(h, testreader::kFailing, nullptr, 0, out, sizeof out, &n), testreader::kFailStatus);
    // The byte count is passed on even though the data is not; the 99 set before shows that it was
    // written.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out[0], 0x11);
    QwCloseHandle(h);
}

// A driver that reports output it never wrote hands the caller no memory
// that was not written for it: zeros, or what earlier requests on the same
// handle left in its buffer, never another handle's bytes (buffers are kept
// for the next request of a thread on the same file).
TEST_F(KernelTest, OutputThatADriverDidNotWriteHoldsNothingOfAnotherHandle)
{
    PDEVICE_OBJECT pdo = Add("ROOT\\TESTREADER\\0002");
    HANDLE mine, other;
    ASSERT_EQ(QwOpenDevice(pdo, GENERIC_READ, &mine), STATUS_SUCCESS);
    ASSERT_EQ(QwOpenDevice(pdo, GENERIC_READ, &other), STATUS_SUCCESS);
    // Two transmits of secret-looking bytes on the other handle, of both
    // sizes the faulty requests below use.
    for (ULONG outLen : {300u, 70000u}) {
        // Leaves 0xAB bytes in the buffers used for the other handle. The answer is the 200 bytes
        // and two status bytes, 202 in all.
        std::vector<UCHAR> secret(200, 0xAB), answer(outLen);
        ULONG_PTR n = 0;
        ASSERT_EQ(QwDeviceIoControl(other, testreader::kTransmit, secret.data(), 200, answer.data(), outLen, &n),
                  STATUS_SUCCESS);
        ASSERT_EQ(n, 202u);
    }
    // The rows for the untouched handle come first, straight after the other handle's buffers were
    // filled.
    struct Case {
        const char* name;
        HANDLE h;
        ULONG outLen;
        bool ownBytesAllowed;
    } cases[] = {
        {"another handle, small output", mine, 300, false},
        {"another handle, 64 KiB output", mine, 70000, false},
        {"the same handle, small output", other, 300, true},
        {"the same handle, 64 KiB output", other, 70000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> out(c.outLen, 0x11);
        ULONG_PTR n = 0;
        // The driver claims the full output length, having been given one byte of input.
        ASSERT_EQ(QwDeviceIoControl(c.h, testreader::kUnwritten, "\x01", 1, out.data(), c.outLen, &n), STATUS_SUCCESS);
        ASSERT_EQ(n, c.outLen);
        EXPECT_EQ(out[0], 0x01);  // the input, which the request's buffer starts with
        size_t foreign = 0;
        // Byte 0 is the request's own input. Beyond it zero is accepted, and on the second handle
        // also AB and 90, which its earlier answers contained. A leftover 0x11 would count as
        // foreign too.
        for (size_t i = 1; i < out.size(); i++)
            if (out[i] != 0 && !(c.ownBytesAllowed && (out[i] == 0xAB || out[i] == 0x90)))
                foreign++;
        EXPECT_EQ(foreign, 0u);
    }
    QwCloseHandle(mine);
    QwCloseHandle(other);
}

// A pending presence wait ends when its handle closes or its I/O is cancelled.
TEST_F(KernelTest, PendingRequestIsCancelledByCloseOrCancelIo)
{
    for (bool byClose : {true, false}) {
        SCOPED_TRACE(byClose ? "close" : "cancel");
        PDEVICE_OBJECT pdo = Add(byClose ? "ROOT\\TESTREADER\\0010" : "ROOT\\TESTREADER\\0011");
        HANDLE h;
        ASSERT_EQ(QwOpenDevice(pdo, GENERIC_READ, &h), STATUS_SUCCESS);
        // Starts as STATUS_PENDING so that the check below can tell that the call has not
        // returned.
        std::atomic<NTSTATUS> result{STATUS_PENDING};
        // The call blocks until the request ends, so it needs a thread of its own.
        std::thread t([&] { result = QwDeviceIoControl(h, testreader::kIsPresent, nullptr, 0, nullptr, 0, nullptr); });
        // Waits until the driver holds the request; a close or cancel before that could miss it.
        WaitFor([&] { return testreader::PendingCount(pdo) == 1; });
        EXPECT_EQ(result.load(), STATUS_PENDING);
        if (byClose)
            QwCloseHandle(h);
        else
            QwCancelIo(h);
        t.join();
        EXPECT_EQ(result.load(), STATUS_CANCELLED);
        EXPECT_EQ(testreader::PendingCount(pdo), 0);
        // QwCancelIo leaves the handle open, unlike the other branch.
        if (!byClose)
            QwCloseHandle(h);
    }
}

TEST_F(KernelTest, PendingRequestCompletesWhenReaderAnswers)
{
    PDEVICE_OBJECT pdo = Add("ROOT\\TESTREADER\\0012");
    HANDLE h;
    ASSERT_EQ(QwOpenDevice(pdo, GENERIC_READ, &h), STATUS_SUCCESS);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread t([&] { result = QwDeviceIoControl(h, testreader::kIsAbsent, nullptr, 0, nullptr, 0, nullptr); });
    WaitFor([&] { return testreader::PendingCount(pdo) == 1; });
    // Completes the held request normally, so the blocked call returns success without any
    // cancellation.
    testreader::ReleasePending(pdo);
    t.join();
    EXPECT_EQ(result.load(), STATUS_SUCCESS);
    QwCloseHandle(h);
}

TEST_F(KernelTest, RemovalEndsPendingRequestsAndRefusesNewOnes)
{
    // Both kinds of removal must look the same to the application.
    for (BOOLEAN surprise : {TRUE, FALSE}) {
        SCOPED_TRACE(surprise ? "surprise" : "orderly");
        std::string id = surprise ? "ROOT\\TESTREADER\\0020" : "ROOT\\TESTREADER\\0021";
        PDEVICE_OBJECT pdo = Add(id);
        HANDLE h;
        ASSERT_EQ(QwOpenDevice(pdo, GENERIC_READ, &h), STATUS_SUCCESS);
        std::atomic<NTSTATUS> result{STATUS_PENDING};
        std::thread t([&] { result = QwDeviceIoControl(h, testreader::kIsPresent, nullptr, 0, nullptr, 0, nullptr); });
        WaitFor([&] { return testreader::PendingCount(pdo) == 1; });
        EXPECT_EQ(QwPnpFindDevice(id.c_str()), pdo);
        EXPECT_EQ(QwPnpRemoveDevice(pdo, surprise), STATUS_SUCCESS);
        Forget(pdo);
        t.join();
        // Any failure will do here; which status ends the request is left open.
        EXPECT_NE(result.load(), STATUS_SUCCESS);
        EXPECT_EQ(QwPnpFindDevice(id.c_str()), nullptr);
        // The handle outlives its device: new requests fail with STATUS_DELETE_PENDING, but it
        // must still be closed.
        EXPECT_EQ(QwDeviceIoControl(h, testreader::kNoInput, nullptr, 0, nullptr, 0, nullptr), STATUS_DELETE_PENDING);
        HANDLE h2;
        EXPECT_EQ(QwCreateFile(testreader::LinkFor(id).c_str(), GENERIC_READ, &h2), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(QwCloseHandle(h), STATUS_SUCCESS);
    }
}

TEST_F(KernelTest, DeviceInterfacesAndProperties)
{
    // Two interfaces of the same class on one device; the second has a reference string, "second",
    // after the GUID.
    std::vector<std::string> links = {testreader::LinkFor("USB\\VID_1&PID_2\\77", false),
                                      "\\??\\USB#VID_1&PID_2#77#{50DD5230-BA8A-11D1-BF5D-0000F805F530}\\second"};
    PDEVICE_OBJECT pdo = testreader::AddReader(reader, "USB\\VID_1&PID_2\\77", links);
    pdos.push_back(pdo);
    ASSERT_NE(pdo, nullptr);
    const GUID cls = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};
    PWSTR list = nullptr;
    ASSERT_EQ(IoGetDeviceInterfaces(&cls, pdo, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list), STATUS_SUCCESS);
    std::vector<std::string> got;
    // The list is a row of terminated strings closed by an empty one. The inner loop stops at a
    // terminator and the last increment steps over it.
    for (PWSTR p = list; *p;) {
        char* s = QwUtf8FromUtf16(p);
        got.push_back(s);
        free(s);
        while (*p)
            p++;
        p++;
    }
    // The list belongs to the caller and comes from the pool, so it would count as a leak if not
    // freed here.
    ExFreePool(list);
    EXPECT_EQ(got, links);

    WCHAR name[256];
    ULONG len = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, sizeof name, name, &len),
              STATUS_SUCCESS);
    char* s = QwUtf8FromUtf16(name);
    EXPECT_EQ(std::string(s), QwDeviceName(pdo));
    // The length is in bytes and includes the terminator. Doubling the UTF-8 length works because
    // the name is plain ASCII.
    EXPECT_EQ(len, (strlen(s) + 1) * 2);
    free(s);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, 4, name, &len), STATUS_BUFFER_TOO_SMALL);
    // Properties belong to the physical device object; the device attached above it is refused.
    EXPECT_EQ(IoGetDeviceProperty(pdo->AttachedDevice, DevicePropertyManufacturer, sizeof name, name, &len),
              STATUS_INVALID_DEVICE_REQUEST);
}

// Requests that a driver builds for a device below it: answered at once or
// later from another thread, at dispatch level.
TEST_F(KernelTest, BuiltRequestDeliversStatusBlockAndOutput)
{
    PDEVICE_OBJECT pdo = Add("ROOT\\TESTREADER\\0030");
    // Takes a reference on the top of the stack, given back at the end of the test.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    for (ULONG code : {testreader::kTransmit, testreader::kAsyncTransmit}) {
        SCOPED_TRACE(code);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        UCHAR in[3] = {1, 2, 3};
        UCHAR out[8] = {};
        PIRP irp = IoBuildDeviceIoControlRequest(code, top, in, 3, out, sizeof out, FALSE, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        NTSTATUS st = IoCallDriver(top, irp);
        // STATUS_PENDING is not the result: the status block and output may be read only after the
        // event is set. The pending case is there for kAsyncTransmit, which answers from another
        // thread.
        if (st == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            st = iosb.Status;
        }
        EXPECT_EQ(st, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 5u);
        const UCHAR want[] = {3, 2, 1, 0x90, 0x00};
        EXPECT_EQ(memcmp(out, want, 5), 0);
        EXPECT_EQ(in[0], 1);  // the caller's input is not the shared buffer
    }
    ObDereferenceObject(top);
}

// ---- an upper filter with completion routines --------------------------------------------

enum class Mode { PassOn, CompleteOnwards };
// Written by the test between requests, while no completion routine can be running, so it needs no
// lock.
Mode g_mode;
// Atomic because the routine may run on the thread that completes an asynchronous request.
std::atomic<int> g_routineRuns{0};

struct FilterExt {
    // The device returned by the attach call; each request the filter passes on goes here.
    PDEVICE_OBJECT lower;
};

// Runs when the lower driver has completed a device control request, whether it succeeded or not.
NTSTATUS FilterCompletion(PDEVICE_OBJECT, PIRP irp, PVOID ctx)
{
    g_routineRuns++;
    EXPECT_EQ(ctx, (PVOID)0x1234);
    // Carries the pending mark up to the filter's own stack location. FilterControl returns the
    // lower driver's STATUS_PENDING, and without the mark the two would disagree.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    // Completes the request again from inside its completion routine. The return value then tells
    // the outer completion to stop, since the request may already be gone and must not be touched.
    if (g_mode == Mode::CompleteOnwards) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return STATUS_SUCCESS;
}

// The lower driver reuses this stack location, so no completion routine can be set on this path.
NTSTATUS FilterPass(PDEVICE_OBJECT dev, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(((FilterExt*)dev->DeviceExtension)->lower, irp);
}

// Copies the stack location instead of skipping it, because a completion routine needs the next
// location to be stored in. The three TRUE flags ask for a call on success, error and cancel; the
// kFailing case depends on the second.
NTSTATUS FilterControl(PDEVICE_OBJECT dev, PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, FilterCompletion, (PVOID)0x1234, TRUE, TRUE, TRUE);
    return IoCallDriver(((FilterExt*)dev->DeviceExtension)->lower, irp);
}

NTSTATUS FilterPnp(PDEVICE_OBJECT dev, PIRP irp)
{
    FilterExt* e = (FilterExt*)dev->DeviceExtension;
    // Read before the request is passed down, as it may be completed and freed by the time the
    // call returns.
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS st = IoCallDriver(e->lower, irp);
    // The lower devices handle the removal first; only then does the filter leave the stack and
    // delete its own device.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(e->lower);
        IoDeleteDevice(dev);
    }
    return st;
}

NTSTATUS FilterAdd(PDRIVER_OBJECT drv, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT d;
    NTSTATUS st = IoCreateDevice(drv, sizeof(FilterExt), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
    if (!NT_SUCCESS(st))
        return st;
    ((FilterExt*)d->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(d, pdo);
    d->Flags |= DO_BUFFERED_IO;
    // Cleared last, when the lower device is known and the filter can take requests.
    d->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing to undo: FilterPnp has deleted the filter's devices by then. The function still exists
// so that the driver has an unload routine.
void FilterUnload(PDRIVER_OBJECT) {}

NTSTATUS FilterEntry(PDRIVER_OBJECT drv, PUNICODE_STRING)
{
    // The table has IRP_MJ_MAXIMUM_FUNCTION + 1 entries, hence <=. All of them pass requests down
    // by default, and two are replaced afterwards.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        drv->MajorFunction[i] = FilterPass;
    drv->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FilterControl;
    drv->MajorFunction[IRP_MJ_PNP] = FilterPnp;
    drv->DriverExtension->AddDevice = FilterAdd;
    drv->DriverUnload = FilterUnload;
    return STATUS_SUCCESS;
}

TEST_F(KernelTest, CompletionRoutinesRunAndRequesterSeesLowerAnswer)
{
    PDRIVER_OBJECT filter;
    ASSERT_EQ(QwLoadDriver("TestFilter", FilterEntry, &filter), STATUS_SUCCESS);
    // Must come before Add, because the filter attaches while the device stack is being built.
    QwPnpAddUpperFilter(filter);
    PDEVICE_OBJECT pdo = Add("ROOT\\TESTREADER\\0040");
    // Two levels above the physical device: the reader's device, then the filter's.
    ASSERT_NE(pdo->AttachedDevice->AttachedDevice, nullptr);
    HANDLE h;
    ASSERT_EQ(QwOpenDevice(pdo, GENERIC_READ, &h), STATUS_SUCCESS);
    struct Case {
        Mode mode;
        ULONG code;
        NTSTATUS status;
        // Two input bytes and two status bytes make 4; the failing request reports its own 3.
        ULONG_PTR bytes;
    } cases[] = {
        {Mode::PassOn, testreader::kTransmit, STATUS_SUCCESS, 4},
        {Mode::PassOn, testreader::kAsyncTransmit, STATUS_SUCCESS, 4},
        {Mode::CompleteOnwards, testreader::kTransmit, STATUS_SUCCESS, 4},
        {Mode::CompleteOnwards, testreader::kAsyncTransmit, STATUS_SUCCESS, 4},
        {Mode::CompleteOnwards, testreader::kFailing, testreader::kFailStatus, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        g_mode = c.mode;
        int before = g_routineRuns.load();
        UCHAR in[2] = {0xAB, 0xCD};
        UCHAR out[8] = {};
        ULONG_PTR n = 0;
        EXPECT_EQ(QwDeviceIoControl(h, c.code, in, 2, out, sizeof out, &n), c.status);
        EXPECT_EQ(n, c.bytes);
        if (c.status == STATUS_SUCCESS) {
            const UCHAR want[] = {0xCD, 0xAB, 0x90, 0x00};
            EXPECT_EQ(memcmp(out, want, 4), 0);
        }
        // Exactly one run per request, also when the routine completes the request again itself.
        EXPECT_EQ(g_routineRuns.load(), before + 1);
    }
    QwCloseHandle(h);
    // The order matters: removing the device deletes the filter's device object, and the filter
    // can be unloaded only after that.
    QwPnpRemoveDevice(pdo, FALSE);
    Forget(pdo);
    QwPnpRemoveUpperFilter(filter);
    EXPECT_EQ(QwUnloadDriver(filter), STATUS_SUCCESS);
}

// ---- the verifier ----------------------------------------------------------------------------

enum BadCode : ULONG {
    // These values are sent directly as control codes, and each one selects a deliberate mistake
    // in BadControl.
    kCompleteTwice = 1,
    kPendingUnmarked,
    kLeakPool,
    kWrongTag,
    kWaitAtDispatch,
    kRemoveLockHeld,
    kRemoveLockUnbalanced,
    kNotCompleted,
    kTooManyBytes,
    kKeepPending,
    kCancelRoutineAfterCompletion,
};

// Initialised again by BadEntry at each load, so the imbalance left by one case does not reach the
// next.
IO_REMOVE_LOCK g_badLock;
// A request that BadControl left uncompleted. The test that caused it must complete it and set
// this back to null.
PIRP g_kept = nullptr;

// Correct handling of create, cleanup and close, so that opening a handle adds no findings of its
// own.
NTSTATUS BadCreateClose(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// A cancel routine is entered with the cancel spin lock held and has to release it.
void BadCancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

// Breaks one driver rule per code so that the verifier has something to report. Cases that use
// break share the normal completion at the end; the others return because they have completed the
// request already or are keeping it.
NTSTATUS BadControl(PDEVICE_OBJECT, PIRP irp)
{
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    switch (code) {
    case kCompleteTwice:
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    case kPendingUnmarked: IoCompleteRequest(irp, IO_NO_INCREMENT); return STATUS_PENDING;
    // The pointer is dropped, so these ten bytes are still allocated at unload.
    case kLeakPool: ExAllocatePoolWithTag(NonPagedPool, 10, T4("Leak")); break;
    case kWrongTag: ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 10, T4("Tag1")), T4("Tag2")); break;
    case kWaitAtDispatch: {
        KEVENT e;
        // Created signalled, so the wait returns at once and the raised IRQL is the only thing to
        // report.
        KeInitializeEvent(&e, NotificationEvent, TRUE);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
        KeLowerIrql(old);
        break;
    }
    case kRemoveLockHeld: IoAcquireRemoveLock(&g_badLock, irp); break;
    case kRemoveLockUnbalanced: IoReleaseRemoveLock(&g_badLock, irp); break;
    // Returns success while the request is still outstanding; the test completes it afterwards
    // through g_kept.
    case kNotCompleted: g_kept = irp; return STATUS_SUCCESS;
    // More than the 4-byte output buffer that the test passes.
    case kTooManyBytes: irp->IoStatus.Information = 64; break;
    case kCancelRoutineAfterCompletion:
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoSetCancelRoutine(irp, BadCancel);
        IoSetCancelRoutine(irp, nullptr);
        return STATUS_SUCCESS;
    case kKeepPending:
        IoMarkIrpPending(irp);
        // Another thread polls this pointer. The release store pairs with the acquire load there,
        // so the pending mark is visible before the pointer is.
        __atomic_store_n(&g_kept, irp, __ATOMIC_RELEASE);
        return STATUS_PENDING;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Frees the link and the device name, which BadEntry needs again at the next load.
void BadUnload(PDRIVER_OBJECT drv)
{
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, (PCWSTR)u"\\DosDevices\\BadDriver");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(drv->DeviceObject);
}

// Creates its device right at load, with no AddDevice routine, so the tests reach it by name
// without the PnP manager.
NTSTATUS BadEntry(PDRIVER_OBJECT drv, PUNICODE_STRING)
{
    drv->MajorFunction[IRP_MJ_CREATE] = BadCreateClose;
    drv->MajorFunction[IRP_MJ_CLEANUP] = BadCreateClose;
    drv->MajorFunction[IRP_MJ_CLOSE] = BadCreateClose;
    drv->MajorFunction[IRP_MJ_DEVICE_CONTROL] = BadControl;
    drv->DriverUnload = BadUnload;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, (PCWSTR)u"\\Device\\BadDriver");
    RtlInitUnicodeString(&link, (PCWSTR)u"\\DosDevices\\BadDriver");
    PDEVICE_OBJECT d;
    NTSTATUS st = IoCreateDevice(drv, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
    if (!NT_SUCCESS(st))
        return st;
    d->Flags |= DO_BUFFERED_IO;
    d->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    IoInitializeRemoveLock(&g_badLock, 0, 0, 0);
    // The result of the link becomes the result of the load.
    return IoCreateSymbolicLink(&link, &name);
}

TEST_F(KernelTest, VerifierReportsMisuse)
{
    struct Case {
        ULONG code;
        const char* finding;
    } cases[] = {
        {kCompleteTwice, "completed twice"},
        {kPendingUnmarked, "without IoMarkIrpPending"},
        {kLeakPool, "pool leaked at unload: 10 bytes with tag 'Leak'"},
        {kWrongTag, "allocated with tag 'Tag1' (0x54616731) freed with tag 'Tag2'"},
        {kWaitAtDispatch, "wait at IRQL 2"},
        {kRemoveLockHeld, "still held 1 times at unload"},
        {kRemoveLockUnbalanced, "released more often than acquired"},
        {kNotCompleted, "did not complete"},
        {kTooManyBytes, "with 64 bytes for a 4-byte buffer"},
        {kCancelRoutineAfterCompletion, "IoSetCancelRoutine on request"},
    };
    // The driver is loaded and unloaded for each case, because leaked pool and held remove locks
    // are reported only at unload.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.finding);
        PDRIVER_OBJECT bad;
        ASSERT_EQ(QwLoadDriver("BadDriver", BadEntry, &bad), STATUS_SUCCESS);
        HANDLE h;
        ASSERT_EQ(QwCreateFile("\\\\.\\BadDriver", GENERIC_READ, &h), STATUS_SUCCESS);
        UCHAR out[4];
        // The status is ignored; what counts is the finding.
        QwDeviceIoControl(h, c.code, nullptr, 0, out, sizeof out, nullptr);
        // Set only by kNotCompleted. The request has to be completed before the unload below can
        // succeed.
        if (g_kept) {
            PIRP irp = g_kept;
            g_kept = nullptr;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        QwCloseHandle(h);
        EXPECT_EQ(QwUnloadDriver(bad), STATUS_SUCCESS);
        std::string all = findings.All();
        EXPECT_NE(all.find(c.finding), std::string::npos) << all;
        std::lock_guard<std::mutex> g(findings.m);
        // Emptied so that one case cannot satisfy the next and TearDown finds nothing.
        findings.messages.clear();
    }
}

// A request the driver keeps pending holds its file and device: unload is
// refused, and the final check names the request.
TEST_F(KernelTest, VerifierReportsARequestNeverCompleted)
{
    PDRIVER_OBJECT bad;
    ASSERT_EQ(QwLoadDriver("BadDriver", BadEntry, &bad), STATUS_SUCCESS);
    HANDLE h;
    ASSERT_EQ(QwCreateFile("\\\\.\\BadDriver", GENERIC_READ, &h), STATUS_SUCCESS);
    std::atomic<NTSTATUS> st{STATUS_PENDING};
    // This call stays blocked until the request is completed near the end of the test.
    std::thread t([&] { st = QwDeviceIoControl(h, kKeepPending, nullptr, 0, nullptr, 0, nullptr); });
    WaitFor([&] { return __atomic_load_n(&g_kept, __ATOMIC_ACQUIRE) != nullptr; });
    QwCloseHandle(h);  // no cancel routine: the request stays, against the cancel rule
    // The message is expected as soon as the close returns, so the close itself waits out that
    // second.
    std::string all = findings.All();
    EXPECT_NE(all.find("BadDriver: a pending device control request was cancelled but is still "
                       "pending a second later"),
              std::string::npos)
        << all;
    EXPECT_EQ(QwUnloadDriver(bad), STATUS_DEVICE_BUSY);
    // The count is the one request still held.
    EXPECT_EQ(QwKernelCheck(), 1u);
    all = findings.All();
    EXPECT_NE(all.find("BadDriver: device control request never completed"), std::string::npos) << all;
    {
        std::lock_guard<std::mutex> g(findings.m);
        // Expected findings are dropped here; anything reported from now on fails the test in
        // TearDown.
        findings.messages.clear();
    }
    PIRP irp = g_kept;
    g_kept = nullptr;
    // The blocked thread receives this status, and completing the request lets go of the file and
    // device that kept the driver loaded.
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    t.join();
    EXPECT_EQ(st.load(), STATUS_CANCELLED);
    EXPECT_EQ(QwUnloadDriver(bad), STATUS_SUCCESS);
}

// IoSetCompletionRoutineEx keeps the driver of the device it names loaded
// until the routine has run (or been passed over, as its flags say).
NTSTATUS CountCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    // The context is the test's own counter, which must outlive the request.
    ++*(int*)context;
    return STATUS_SUCCESS;
}

TEST_F(KernelTest, CompletionRoutineExKeepsItsDriverUntilItHasRun)
{
    PDRIVER_OBJECT bad;
    ASSERT_EQ(QwLoadDriver("BadDriver", BadEntry, &bad), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = Add("ROOT\\SMARTCARDREADER\\0000");
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    // With onSuccess false the routine is passed over, since the request succeeds; the driver must
    // stay loaded until then all the same.
    for (bool onSuccess : {true, false}) {
        SCOPED_TRACE(onSuccess);
        int runs = 0;
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(testreader::kIsPresent, top, nullptr, 0, nullptr, 0, FALSE, &done,
                                                 &iosb);
        // Names a device of a driver that is not part of this stack, so nothing but the routine
        // ties that driver to the request.
        ASSERT_EQ(IoSetCompletionRoutineEx(bad->DeviceObject, irp, CountCompletion, &runs, onSuccess, TRUE, TRUE),
                  STATUS_SUCCESS);
        ASSERT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
        // The request is pending and its routine has not run, so the driver cannot go yet.
        EXPECT_EQ(QwUnloadDriver(bad), STATUS_DEVICE_BUSY);
        testreader::ReleasePending(pdo);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(runs, onSuccess ? 1 : 0);
    }
    ObDereferenceObject(top);
    EXPECT_EQ(QwUnloadDriver(bad), STATUS_SUCCESS);
}

TEST_F(KernelTest, UnloadIsRefusedWhileAHandleIsOpen)
{
    PDRIVER_OBJECT bad;
    ASSERT_EQ(QwLoadDriver("BadDriver", BadEntry, &bad), STATUS_SUCCESS);
    HANDLE h;
    ASSERT_EQ(QwCreateFile("\\\\.\\BadDriver", GENERIC_READ, &h), STATUS_SUCCESS);
    // A refused unload leaves the driver working; closing the handle is enough for the second try.
    EXPECT_EQ(QwUnloadDriver(bad), STATUS_DEVICE_BUSY);
    QwCloseHandle(h);
    EXPECT_EQ(QwUnloadDriver(bad), STATUS_SUCCESS);
}

// ---- executive ----------------------------------------------------------------------------------

TEST(Executive, SynchronizationEventWakesOneWaiterPerSignal)
{
    KEVENT e;
    // A synchronization event resets itself when it releases a waiter.
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++)
        ts.emplace_back([&] {
            KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
            woken++;
        });
    for (int i = 1; i <= 3; i++) {
        // Gives the threads time to start waiting and lets a second, wrongly woken thread show up
        // in the count.
        std::this_thread::sleep_for(20ms);
        KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
        // Waits for the wake-up before signalling again: two signals with no waiter released in
        // between would merge into one and leave a thread blocked.
        for (int k = 0; k < 500 && woken.load() < i; k++)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(woken.load(), i);
    }
    for (auto& t : ts)
        t.join();
    // Each signal was used up by a waiter, so none is left over.
    EXPECT_EQ(KeReadStateEvent(&e), 0);
}

// A driver waits on an event of its own (on its stack, or in memory it frees
// right after), while another thread sets it: once the event is signalled
// the setter must not touch it again.
TEST(Executive, WaiterMayFreeItsEventAsSoonAsItIsSignalled)
{
    for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
        std::atomic<PKEVENT> slot{nullptr};
        std::atomic<bool> done{false};
        std::thread setter([&] {
            while (!done.load()) {
                // The exchange takes the pointer out of the slot, so each event is set exactly
                // once.
                PKEVENT e = slot.exchange(nullptr);
                if (e)
                    KeSetEvent(e, IO_NO_INCREMENT, FALSE);
            }
        });
        // Many rounds, because a late access by the setter would fall into a very short window.
        for (int i = 0; i < 100000; i++) {
            auto* e = new KEVENT;
            KeInitializeEvent(e, type, FALSE);
            slot.store(e);
            EXPECT_EQ(KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
            delete e;
        }
        // Set only after the last wait has returned, so no event is left without its signal.
        done = true;
        setter.join();
    }
}

TEST(Executive, WaitTimesOutAndNotificationEventStaysSignalled)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LARGE_INTEGER t;
    // Negative means relative, in units of 100 ns: 200000 of them are 20 ms.
    t.QuadPart = -10 * 1000 * 20;  // 20 ms
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    // A few milliseconds of tolerance below the 20 asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    // A zero timeout only tests the state. Both waits succeed because a notification event is not
    // reset by a wait.
    t.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
}

TEST(Executive, SpinLockRaisesToDispatchLevelAndRestores)
{
    KSPIN_LOCK l;
    KeInitializeSpinLock(&l);
    KIRQL old;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KeAcquireSpinLock(&l, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&l, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // A plain variable guarded by the spin lock alone: lost updates would leave it below 4 *
    // 10000.
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 10000; k++) {
                KIRQL o;
                KeAcquireSpinLock(&l, &o);
                counter++;
                KeReleaseSpinLock(&l, o);
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(counter, 40000);
}

std::vector<std::string> g_lines;
// Puts component, level and text in one string, as in "77:2:text", so that a single comparison
// checks all three.
void Sink(ULONG comp, ULONG level, const char* text, void*)
{
    g_lines.push_back(std::to_string(comp) + ":" + std::to_string(level) + ":" + text);
}

TEST(Executive, DebugPrintFormatsWideStringsIntoTheSink)
{
    QwSetDebugSink(Sink, nullptr);
    g_lines.clear();
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, (PCWSTR)u"uni");
    DbgPrintEx(77, 2, "AddDevice - return next link %ws \n", (PCWSTR)u"\\??\\ROOT#X#0000");
    // The status is 0xC0000035, which %d prints as a negative number.
    DbgPrintEx(77, 2, "IoCreateDevice - return status %d \n", (int)STATUS_OBJECT_NAME_COLLISION);
    DbgPrintEx(77, 3, "%s %wZ %08X %u %%", "narrow", &us, 0xBEEFu, 7u);
    DbgPrintEx(77, 2, "none %ws", (PCWSTR) nullptr);
    // Taken out before the check, so that output from later tests does not land in g_lines.
    QwSetDebugSink(nullptr, nullptr);
    std::vector<std::string> want = {"77:2:AddDevice - return next link \\??\\ROOT#X#0000 \n",
                                     "77:2:IoCreateDevice - return status -1073741771 \n",
                                     "77:3:narrow uni 0000BEEF 7 %", "77:2:none (null)"};
    EXPECT_EQ(g_lines, want);
}

TEST(Executive, PoolCountsByTagAndFailsOnRequest)
{
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, T4("TstA"));
    // Counts the bytes asked for, without any overhead.
    EXPECT_EQ(QwPoolBytes(T4("TstA")), 100u);
    // Just the next allocation with this tag fails; the one after it works again.
    QwPoolFailNext(T4("TstB"), 1);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, T4("TstB")), nullptr);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 8, T4("TstB"));
    EXPECT_NE(b, nullptr);
    ExFreePoolWithTag(a, T4("TstA"));
    ExFreePool(b);
    // Block counts cannot be negative, so a zero sum means that both tags are free, including the
    // block freed without naming its tag.
    EXPECT_EQ(QwPoolBlocks(T4("TstA")) + QwPoolBlocks(T4("TstB")), 0u);
}

}  // namespace
