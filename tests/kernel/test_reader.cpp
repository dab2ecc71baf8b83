/*
 * Implements a fake reader driver and the calls tests use to load it, add devices and look inside
 * them. Requests enter through the dispatch table that Entry fills; a control request is completed
 * on the spot, parked in the device's pending list or handed to a worker thread. Parked requests
 * leave by cancellation, by ReleasePending or by device removal, and the device's spin lock
 * together with the cancel-routine exchange decides who completes them. Load must come first,
 * since it creates the worker that Unload later joins.
 */
#include "test_reader.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace testreader {

namespace {

// Per-device state, kept in the device extension. lock guards pending and pendingNow, while the
// counters are changed with atomic adds. AddDevice sets neither the counters nor gone, so they
// rely on the extension starting out zeroed.
struct Ext {
    PDEVICE_OBJECT self, lower, pdo;
    KSPIN_LOCK lock;
    LIST_ENTRY pending;
    LONG pendingNow;
    LONG creates, cleanups, closes, requests, shutdowns;
    ULONG unit;
    LONG gone;
};

// Not reset by Load, so unit numbers keep rising across drivers loaded in one process.
std::atomic<ULONG> g_units{0};

// One worker thread completes the requests answered "later", at dispatch
// level, as an interrupt's deferred routine would.
struct Worker {
    std::mutex m;
    std::condition_variable cv;
    std::deque<PIRP> queue;
    bool stop = false;
    std::thread thread;
};
Worker* g_worker = nullptr;

Ext* ExtOf(PDEVICE_OBJECT d)
{
    return (Ext*)d->DeviceExtension;
}

void Add(LONG* p, LONG v)
{
    __atomic_add_fetch(p, v, __ATOMIC_ACQ_REL);
}

void Complete(PIRP irp, NTSTATUS st, ULONG_PTR info)
{
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// stop does not drop work: the loop ends only when the queue is empty, so requests queued before
// Unload are still completed. The queue lock is released before completing, so DispatchControl can
// add more meanwhile.
void WorkerMain(Worker* w)
{
    for (;;) {
        PIRP irp;
        {
            std::unique_lock<std::mutex> l(w->m);
            w->cv.wait(l, [&] { return w->stop || !w->queue.empty(); });
            if (w->queue.empty())
                return;
            irp = w->queue.front();
            w->queue.pop_front();
        }
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS st = (NTSTATUS)(intptr_t)irp->Tail.Overlay.DriverContext[0];
        ULONG_PTR info = (ULONG_PTR)irp->Tail.Overlay.DriverContext[1];
        Complete(irp, st, info);
        KeLowerIrql(old);
    }
}

// Entered with the cancel spin lock held, which it must release at the IRQL saved in the IRP. It
// does so before taking the device lock, so the two are not nested.
void CancelWait(PDEVICE_OBJECT dev, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Ext* e = ExtOf(dev);
    KIRQL old;
    KeAcquireSpinLock(&e->lock, &old);
    PLIST_ENTRY entry = &irp->Tail.Overlay.ListEntry;
    // A self-linked entry means CompletePending already unlinked this request and counted it off;
    // doing it again would leave pendingNow one too low.
    if (entry->Flink != entry) {
        RemoveEntryList(entry);
        InitializeListHead(entry);
        e->pendingNow--;
    }
    KeReleaseSpinLock(&e->lock, old);
    Complete(irp, STATUS_CANCELLED, 0);
}

// Parks a request or completes it at once; either way the caller must return this status and leave
// the IRP alone. Because gone is tested and the entry inserted under one lock, a removal either
// finds the request in the list or is noticed here.
NTSTATUS Pend(Ext* e, PIRP irp)
{
    KIRQL old;
    KeAcquireSpinLock(&e->lock, &old);
    if (e->gone) {
        KeReleaseSpinLock(&e->lock, old);
        Complete(irp, STATUS_DELETE_PENDING, 0);
        return STATUS_DELETE_PENDING;
    }
    IoSetCancelRoutine(irp, CancelWait);
    // Cancel may have been set before the routine was in place. If the exchange gives the routine
    // back, cancellation will not run it, so the request is completed here. If it gives null,
    // CancelWait has been claimed and needs this lock to go on, so the request is queued as usual
    // for it to unlink and complete.
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
        KeReleaseSpinLock(&e->lock, old);
        Complete(irp, STATUS_CANCELLED, 0);
        return STATUS_CANCELLED;
    }
    IoMarkIrpPending(irp);
    InsertTailList(&e->pending, &irp->Tail.Overlay.ListEntry);
    e->pendingNow++;
    KeReleaseSpinLock(&e->lock, old);
    return STATUS_PENDING;
}

// Empties the list under the lock and completes the collected requests after releasing it. With
// gone set, later waits and opens are refused; without it the device goes on accepting them.
void CompletePending(Ext* e, NTSTATUS st, bool gone)
{
    std::vector<PIRP> done;
    KIRQL old;
    KeAcquireSpinLock(&e->lock, &old);
    if (gone)
        e->gone = 1;
    while (!IsListEmpty(&e->pending)) {
        PLIST_ENTRY entry = RemoveHeadList(&e->pending);
        InitializeListHead(entry);
        e->pendingNow--;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, nullptr) == nullptr)
            continue;  // its cancel routine is running and completes it
        done.push_back(irp);
    }
    KeReleaseSpinLock(&e->lock, old);
    // Completion can run the requester's code, which may send a new wait and enter Pend; with the
    // lock still held that would deadlock.
    for (PIRP irp : done)
        Complete(irp, st, 0);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT dev, PIRP irp)
{
    Ext* e = ExtOf(dev);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
        Add(&e->creates, 1);
        if (__atomic_load_n(&e->gone, __ATOMIC_ACQUIRE)) {
            Complete(irp, STATUS_DELETE_PENDING, 0);
            return STATUS_DELETE_PENDING;
        }
        break;
    case IRP_MJ_CLEANUP: Add(&e->cleanups, 1); break;
    default: Add(&e->closes, 1); break;
    }
    Complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchControl(PDEVICE_OBJECT dev, PIRP irp)
{
    Ext* e = ExtOf(dev);
    Add(&e->requests, 1);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    ULONG code = loc->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLen = loc->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLen = loc->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR* buf = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
    NTSTATUS st = STATUS_SUCCESS;
    ULONG_PTR info = 0;
    switch (code) {
    case kGetAttribute: {
        if (inLen < 4) {
            st = STATUS_INVALID_PARAMETER;
            break;
        }
        // The id is little-endian: bytes 00 01 01 00 give 0x00010100. The answer is built in value
        // first because buf is both input and output.
        ULONG id = (ULONG)buf[0] | ((ULONG)buf[1] << 8) | ((ULONG)buf[2] << 16) | ((ULONG)buf[3] << 24);
        UCHAR value[64];
        ULONG n = 0;
        if (id == 0x00010100) {
            memcpy(value, "Test Vendor", 11);
            n = 11;
        } else if (id == 0x00010101) {
            memcpy(value, "TR-1", 5);
            n = 5;  // with its terminator
        } else if (id == 0x7FFF0001) {
            for (int i = 0; i < 4; i++)
                value[i] = (UCHAR)(e->unit >> (8 * i));
            n = 4;
        } else if (id == 0x00010102) {  // a long one, past what the filter asks for
            memset(value, 'L', 50);
            n = 50;
        } else {
            st = STATUS_NOT_SUPPORTED;
            break;
        }
        if (outLen < n) {
            st = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        memcpy(buf, value, n);
        info = n;
        break;
    }
    case kTransmit:
    case kAsyncTransmit: {
        // Input 01 02 03 needs 5 output bytes and is answered with 03 02 01 90 00. The input is
        // copied first because the reversal overwrites it in place.
        if (outLen < inLen + 2) {
            st = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        // Answer: the command reversed, then 90 00; written over the input.
        std::vector<UCHAR> answer(buf, buf + inLen);
        for (ULONG i = 0; i < inLen; i++)
            buf[i] = answer[inLen - 1 - i];
        buf[inLen] = 0x90;
        buf[inLen + 1] = 0x00;
        info = inLen + 2;
        if (code == kAsyncTransmit) {
            // What the worker reads is stored before the push, and the IRP is not touched after
            // it, since the worker may complete it before this function returns.
            irp->Tail.Overlay.DriverContext[0] = (PVOID)(intptr_t)st;
            irp->Tail.Overlay.DriverContext[1] = (PVOID)info;
            IoMarkIrpPending(irp);
            {
                std::lock_guard<std::mutex> g(g_worker->m);
                g_worker->queue.push_back(irp);
            }
            g_worker->cv.notify_one();
            return STATUS_PENDING;
        }
        break;
    }
    case kIsPresent:
    // Pend completes or parks the request itself, so this must bypass the Complete at the end.
    case kIsAbsent: return Pend(e, irp);
    case kFailing:
        st = kFailStatus;
        if (outLen >= 3) {
            memset(buf, 0xEE, 3);
            info = 3;
        }
        break;
    case kDirectOut: {
        // The output goes through the MDL: byte i is (first input byte + i).
        PMDL mdl = irp->MdlAddress;
        PUCHAR out = mdl ? (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority) : nullptr;
        if (!out || inLen < 1 || !buf) {
            st = STATUS_INVALID_PARAMETER;
            break;
        }
        // The MDL sets the length, not outLen, and the cast wraps: first byte FE over a 4-byte
        // buffer gives FE FF 00 01.
        for (ULONG i = 0; i < MmGetMdlByteCount(mdl); i++)
            out[i] = (UCHAR)(buf[0] + i);
        info = MmGetMdlByteCount(mdl);
        break;
    }
    case kDirectIn: {
        // The caller's data comes down in the MDL buffer; the device takes
        // it (and leaves the buffer overwritten), reporting its length.
        PMDL mdl = irp->MdlAddress;
        PUCHAR data = mdl ? (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority) : nullptr;
        if (!data) {
            st = STATUS_INVALID_PARAMETER;
            break;
        }
        memset(data, 0xDD, MmGetMdlByteCount(mdl));
        info = MmGetMdlByteCount(mdl);
        break;
    }
    case kNeither: {
        // The caller's buffers as they are: the input reversed into UserBuffer.
        PIO_STACK_LOCATION here = IoGetCurrentIrpStackLocation(irp);
        // METHOD_NEITHER passes the caller's own pointers, so this has to run in the caller's
        // address space.
        const UCHAR* in = (const UCHAR*)here->Parameters.DeviceIoControl.Type3InputBuffer;
        PUCHAR out = (PUCHAR)irp->UserBuffer;
        if (!in || !out || outLen < inLen) {
            st = STATUS_INVALID_PARAMETER;
            break;
        }
        for (ULONG i = 0; i < inLen; i++)
            out[i] = in[inLen - 1 - i];
        info = inLen;
        break;
    }
    case kUnwritten:
        // A faulty driver: it reports bytes that it never wrote.
        info = outLen;
        break;
    case kNoInput:
        if (outLen < 2) {
            st = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        buf[0] = 1;
        buf[1] = 2;
        info = 2;
        break;
    default: st = STATUS_INVALID_DEVICE_REQUEST; break;
    }
    Complete(irp, st, info);
    return st;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT dev, PIRP irp)
{
    Ext* e = ExtOf(dev);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SURPRISE_REMOVAL)
        CompletePending(e, STATUS_DELETE_PENDING, true);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        CompletePending(e, STATUS_DELETE_PENDING, true);
        IoSkipCurrentIrpStackLocation(irp);
        // The lower drivers see the removal before this device detaches. The IRP may be gone once
        // the call returns, so only its status is kept, and e->lower must be read before
        // IoDeleteDevice because e lives in the device's extension.
        NTSTATUS st = IoCallDriver(e->lower, irp);
        IoDetachDevice(e->lower);
        IoDeleteDevice(dev);
        return st;
    }
    if (minor == IRP_MN_START_DEVICE || minor == IRP_MN_QUERY_REMOVE_DEVICE || minor == IRP_MN_CANCEL_REMOVE_DEVICE ||
        minor == IRP_MN_SURPRISE_REMOVAL)
        irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(e->lower, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT dev, PIRP irp)
{
    Ext* e = ExtOf(dev);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    // State is a union, so Type is tested before SystemState is read. Device power changes and
    // sleep states are passed down uncounted.
    if (loc->MinorFunction == IRP_MN_SET_POWER && loc->Parameters.Power.Type == SystemPowerState &&
        loc->Parameters.Power.State.SystemState == PowerSystemShutdown)
        Add(&e->shutdowns, 1);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(e->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT drv, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo;
    NTSTATUS st = IoCreateDevice(drv, sizeof(Ext), nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &fdo);
    if (!NT_SUCCESS(st))
        return st;
    Ext* e = ExtOf(fdo);
    e->self = fdo;
    e->pdo = pdo;
    e->unit = g_units.fetch_add(1);
    KeInitializeSpinLock(&e->lock);
    InitializeListHead(&e->pending);
    e->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // DO_BUFFERED_IO covers reads and writes only; for control requests the low two bits of the
    // code choose the method, as in 0x00312087, where they are 3 for METHOD_NEITHER.
    fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    // Cleared last, once lock, list and lower are ready, because opens are refused while it is
    // set.
    fdo->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void DriverUnload(PDRIVER_OBJECT) {}

NTSTATUS Entry(PDRIVER_OBJECT drv, PUNICODE_STRING)
{
    drv->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    drv->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    drv->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    drv->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    drv->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    drv->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    drv->DriverExtension->AddDevice = AddDevice;
    drv->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}

// Takes the device directly above the PDO to be this driver's, which the cast in ExtOf depends on.
// Gives null when nothing is attached.
Ext* FdoExtOf(PDEVICE_OBJECT pdo, PDRIVER_OBJECT* drvOut = nullptr)
{
    PDEVICE_OBJECT fdo = pdo->AttachedDevice;
    if (!fdo)
        return nullptr;
    if (drvOut)
        *drvOut = fdo->DriverObject;
    return ExtOf(fdo);
}

}  // namespace

PDRIVER_OBJECT Load()
{
    g_worker = new Worker;
    g_worker->thread = std::thread(WorkerMain, g_worker);
    PDRIVER_OBJECT d = nullptr;
    QwLoadDriver("TestReader", Entry, &d);
    return d;
}

// Joining before the driver unloads lets the worker finish its queued IRPs while the driver is
// still there.
void Unload(PDRIVER_OBJECT driver)
{
    {
        std::lock_guard<std::mutex> g(g_worker->m);
        g_worker->stop = true;
    }
    g_worker->cv.notify_all();
    g_worker->thread.join();
    delete g_worker;
    g_worker = nullptr;
    QwUnloadDriver(driver);
}

std::string LinkFor(const std::string& instance, bool upperClass)
{
    std::string s = "\\??\\";
    for (char c : instance)
        s.push_back(c == '\\' ? '#' : c);
    s += upperClass ? "#{50DD5230-BA8A-11D1-BF5D-0000F805F530}" : "#{50dd5230-ba8a-11d1-bf5d-0000f805f530}";
    return s;
}

// The structure borrows its pointers, so instance and links must stay alive during the call. The
// link array ends with a null pointer, and a failed add returns null.
PDEVICE_OBJECT AddReader(PDRIVER_OBJECT driver, const std::string& instance, const std::vector<std::string>& links)
{
    std::vector<const char*> l;
    for (auto& s : links)
        l.push_back(s.c_str());
    l.push_back(nullptr);
    QW_PNP_DEVICE d{};
    d.InstanceId = instance.c_str();
    d.DeviceDescription = "Test reader";
    d.Manufacturer = "Test maker";
    d.Service = "TestReader";
    d.FunctionDriver = driver;
    d.InterfaceLinks = l.data();
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(QwPnpAddDevice(&d, &pdo)))
        return nullptr;
    return pdo;
}

// The counters are read one by one, so under running traffic they need not belong to one moment.
// With no device attached, all of them are zero.
Counters CountersOf(PDEVICE_OBJECT pdo)
{
    Ext* e = FdoExtOf(pdo);
    Counters c{};
    if (!e)
        return c;
    c.creates = __atomic_load_n(&e->creates, __ATOMIC_ACQUIRE);
    c.cleanups = __atomic_load_n(&e->cleanups, __ATOMIC_ACQUIRE);
    c.closes = __atomic_load_n(&e->closes, __ATOMIC_ACQUIRE);
    c.requests = __atomic_load_n(&e->requests, __ATOMIC_ACQUIRE);
    c.shutdowns = __atomic_load_n(&e->shutdowns, __ATOMIC_ACQUIRE);
    c.pendingNow = PendingCount(pdo);
    return c;
}

void ReleasePending(PDEVICE_OBJECT pdo)
{
    Ext* e = FdoExtOf(pdo);
    if (e)
        CompletePending(e, STATUS_SUCCESS, false);
}

// Takes the lock so that the count is not seen between an unlink and its decrement.
long PendingCount(PDEVICE_OBJECT pdo)
{
    Ext* e = FdoExtOf(pdo);
    if (!e)
        return 0;
    KIRQL old;
    KeAcquireSpinLock(&e->lock, &old);
    long n = e->pendingNow;
    KeReleaseSpinLock(&e->lock, old);
    return n;
}

}  // namespace testreader
