/*
 * Quenwick: upper filter of smart card readers that copies each
 * device-control request of a watched reader, with its completion, into a
 * capture record, and hands the records out one per read through a control
 * device of its own ("\Device\QuenwickFilt").
 *
 * One source for Windows (WDK/mingw-w64 headers) and for the user-mode
 * kernel layer in platform/kernel.
 */
#ifdef _WIN32
#include <ntifs.h>
#else
#include <wdm.h>
#endif

#include "protocol.h"

/* Every routine states the IRQL it runs at (the annotations of the WDK's
 * code analysis; nothing for compilers without it): PASSIVE_LEVEL where it
 * opens, waits, creates or deletes devices or touches the registry;
 * DISPATCH_LEVEL at most where it runs in completion and power paths (it
 * then allocates only non-paged pool and takes only spin locks); exactly
 * DISPATCH_LEVEL where a spin lock is held (a routine named ...Locked, the
 * device-list walk) or the I/O manager calls it so (cancel routines). */
#ifndef _IRQL_requires_
#define _IRQL_requires_(irql)
#endif
#ifndef _IRQL_requires_max_
#define _IRQL_requires_max_(irql)
#endif

/* The mark of a handle whose reads are batched (IOCTL_MONITOR_BATCH_READS),
 * in its file object. */
#define QW_BATCHED_READS ((PVOID)(ULONG_PTR)0x42415443u)

/* ---- pool tags -------------------------------------------------------------- */

#define TAG_NAME     0x44657631u /* Dev1: instance names */
#define TAG_ENTRY    0x44657649u /* DevI: device list entries */
#define TAG_RECORD   0x44494F31u /* DIO1: capture records */
#define TAG_DATA     0x44617461u /* Data: data copies, attribute request names */
#define TAG_SCRATCH  0x00526574u /* Ret: attribute scratch buffer */
#define TAG_SECURITY 0x44657653u /* DevS: control device descriptor (Windows) */

/* Records (and reader-closed markers) that would take the queue beyond
 * this many bytes of pool are dropped and counted. End markers go beyond
 * it (a reader of records waits for its end marker), up to a number of
 * them that no reader would leave unread but a loop of starts and stops. */
#define QW_QUEUE_BYTE_BUDGET      (8u * 1024u * 1024u)
#define QW_MAX_QUEUED_END_MARKERS 1024u

/* No high-water mark on the remove locks: every captured request holds its
 * filter's lock while it is pending in the reader driver, and presence
 * waits of many applications may pend at once. */
#define QW_REMOVE_LOCK_HIGH_WATER 0

#define QW_TRACE(...) DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, __VA_ARGS__)

/* Flags read without a lock by the capture path. */
#if defined(__GNUC__)
#define QW_LOAD(p)        __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define QW_STORE(p, v)    __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define QW_EXCHANGE(p, v) __atomic_exchange_n((p), (v), __ATOMIC_ACQ_REL)
#else
#define QW_LOAD(p)        (*(p))
#define QW_STORE(p, v)    (*(p) = (v))
#define QW_EXCHANGE(p, v) InterlockedExchangePointer((PVOID volatile *)(p), (v))
#endif

/* ---- data ----------------------------------------------------------------------- */

typedef struct _DEVICE_EXTENSION {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT LowerDevice;
    PDEVICE_OBJECT PhysicalDevice;
    UCHAR IsControlDevice;
    UCHAR CaptureOn;
    UCHAR TimingOn; /* records carry a time block (IOCTL_MONITOR_TIMING) */
    LONG ReaderId;
    IO_REMOVE_LOCK RemoveLock; /* per device, so that removal can wait */
    /* A recycled short record block kept for the reader's next captured
     * request (taken and put by atomic exchange), or NULL. */
    struct _CaptureRecord *Spare;
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

typedef struct _DEVICE_LIST_ENTRY {
    PDEVICE_OBJECT Device;
    PWCHAR Name;
    struct _DEVICE_LIST_ENTRY *Next;
} DEVICE_LIST_ENTRY, *PDEVICE_LIST_ENTRY;

/* A record is one block: the header with the input and, when it fits, the
 * output behind it. Most come from two lookaside lists: short blocks, with
 * room for a short command and a short answer (a status word, a few bytes
 * of data), and larger ones, with room for a command and its answer of up
 * to a few hundred bytes. A record starts in a short block when its input
 * fits one and moves to a larger block at completion when its answer does
 * not fit behind the input. A still larger input gets a block of its own
 * size, and an output that does not fit behind the input then a block of
 * its own. Short blocks keep the memory that a queue of many records
 * touches small. */
#define QW_RECORD_SHORT_BYTES  64u
#define QW_RECORD_INLINE_BYTES 256u

/* Queued captured requests are packed: a record that nobody waits for is
 * written, in the layout of a batched read (length, then the record), into
 * the pack at the end of the queue, and its block is free again at once.
 * The queue's memory is then only the bytes that a read hands out, one
 * after the other, and a batched read copies a whole pack in one step.
 * Markers and records of more than QW_PACK_MAX_FRAME bytes are queued as
 * blocks of their own. */
#define QW_PACK_BYTES     (16u * 1024u)
#define QW_PACK_MAX_FRAME 1024u

enum { RecordFromLookaside = 0, RecordFromPool = 1, RecordReserved = 2, RecordShort = 3, RecordPack = 4 };

typedef struct _CaptureRecord {
    LIST_ENTRY Link;
    ULONG Code;
    LONG ReaderId;
    PUCHAR InData;  /* in Data, or none */
    PUCHAR OutData; /* in Data behind the input, a block of its own, or none */
    ULONG InLength;
    ULONG OutLength;
    ULONG Status;
    ULONG Capacity; /* bytes of Data */
    ULONG Charge;   /* pool the record takes, counted against the queue's budget */
    UCHAR Origin;
    UCHAR OutOwned; /* OutData is a block of its own */
    /* Timing (the reader's TimingOn when the request passed down): the
     * counter then, and at queueing the completion time and the duration,
     * both in 100 ns units. */
    UCHAR Timed;
    ULONG Generation; /* the recording it was captured for (CaptureGeneration) */
    /* A pack (Origin RecordPack): InLength bytes of frames in Data, of which
     * the first Taken bytes have been read. */
    ULONG Taken;
    ULONGLONG StartTicks;
    ULONGLONG Completion;
    ULONGLONG Duration;
    UCHAR Data[];
} CaptureRecord, *PCaptureRecord;

static const GUID ReaderInterfaceClass = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

static const WCHAR ControlDeviceName[] = u"\\Device\\QuenwickFilt";
static const WCHAR ControlLinkName[] = u"\\DosDevices\\QuenwickFilt";
static const WCHAR VersionText[] = u"1.5.0.0";
static const WCHAR LinkPrefix[] = u"\\??\\";
static const WCHAR ClassTextUpper[] = u"#{50DD5230-BA8A-11D1-BF5D-0000F805F530}";
static const WCHAR ClassTextLower[] = u"#{50dd5230-ba8a-11d1-bf5d-0000f805f530}";

static PDEVICE_OBJECT ControlDevice;
/* The control device lives while a reader is filtered: created with the
 * first filter device, deleted when the last one goes, so that the driver
 * can unload with its last reader. With the service parameter
 * ControlDeviceAtLoad (a REG_DWORD under the service key's Parameters, 0
 * when missing) it is created at load and lives until unload instead: for
 * a system without readers whose program should still reach the driver.
 * ControlLifeLock (a synchronization event, signalled while free)
 * serialises creating and deleting it and guards FilterDevices. */
static BOOLEAN ControlAtLoad;
static KEVENT ControlLifeLock;
static ULONG FilterDevices;
/* The control device is being deleted: reads fail instead of waiting.
 * Under QueueLock. */
static BOOLEAN ControlClosing;
static PDEVICE_LIST_ENTRY DeviceList;
static KSPIN_LOCK DeviceListLock;
static LIST_ENTRY RecordQueue;
static KSPIN_LOCK QueueLock;
/* Reads of the control device waiting for a record, oldest first, under
 * QueueLock. A read waits here only while RecordQueue is empty, and a
 * record is queued only while no read waits (it goes to the oldest read). */
static LIST_ENTRY PendingReads;
/* A start since the last end marker: its reader of records expects one. */
static BOOLEAN RecordingOpen;
/* The end marker kept in advance, for a stop whose own marker cannot be
 * allocated (its reader of records would wait for ever); it is in the
 * queue while ReserveQueued is set. Both under QueueLock. */
static CaptureRecord ReserveEndMarker;
static BOOLEAN ReserveQueued;
static ULONGLONG QueuedBytes;
static ULONG QueuedEndMarkers;
static NPAGED_LOOKASIDE_LIST RecordLookaside;
static NPAGED_LOOKASIDE_LIST ShortRecordLookaside;
static NPAGED_LOOKASIDE_LIST PackLookaside;
/* Short blocks of delivered records, handed back in one step per read
 * and given to the readers' Spare slots under the lock that queueing holds
 * anyway: a captured request then takes its block without a lock of its
 * own, and the reader of records and the capture path do not meet on the
 * lookaside list for every record. Under QueueLock. */
#define QW_MAX_RECYCLED_RECORDS 4096u
static LIST_ENTRY RecycledRecords;
static ULONG RecycledCount;
static ULONG DroppedRecords;
/* The recording now: every start (and the end of an owned capture) counts
 * it on, and a record captured for an earlier one is dropped when it would
 * be queued. Written under QueueLock, read by the capture path without it
 * (before CaptureOn: see FilterDeviceControl). */
static ULONG CaptureGeneration;
/* The handle whose owned start began the capture now, or NULL; under
 * QueueLock. Only compared, never dereferenced. */
static PFILE_OBJECT CaptureOwner;

/* ---- clocks ----------------------------------------------------------------------
 *
 * The completion time is the precise system time (100 ns units since 1601,
 * UTC), the duration comes from the performance counter. On Windows both
 * are looked up when the driver loads, so that the image imports nothing
 * but the kernel's base exports and loads where one is missing (the plain
 * system time and the interrupt time stand in); without any clock the
 * driver answers the timing request as one it does not know. */
#ifdef _WIN32
typedef VOID(NTAPI *QW_SYSTEM_TIME_ROUTINE)(PLARGE_INTEGER CurrentTime);
typedef LARGE_INTEGER(NTAPI *QW_COUNTER_ROUTINE)(PLARGE_INTEGER Frequency);
typedef ULONGLONG(NTAPI *QW_INTERRUPT_TIME_ROUTINE)(VOID);
static QW_SYSTEM_TIME_ROUTINE SystemTimeRoutine;
static QW_COUNTER_ROUTINE CounterRoutine;
static QW_INTERRUPT_TIME_ROUTINE InterruptTimeRoutine;

_IRQL_requires_(PASSIVE_LEVEL) static PVOID FindRoutine(PCWSTR Name)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return MmGetSystemRoutineAddress(&name);
}
#endif
static LONGLONG CounterFrequency; /* ticks per second; 0: no clocks */

_IRQL_requires_(PASSIVE_LEVEL) static void FindClocks(void)
{
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    CounterFrequency = 0;
#ifdef _WIN32
    {
        static const WCHAR precise[] = u"KeQuerySystemTimePrecise";
        static const WCHAR plain[] = u"KeQuerySystemTime";
        static const WCHAR counter[] = u"KeQueryPerformanceCounter";
        static const WCHAR interrupt[] = u"KeQueryInterruptTime";
        SystemTimeRoutine = (QW_SYSTEM_TIME_ROUTINE)FindRoutine(precise);
        if (SystemTimeRoutine == NULL)
            SystemTimeRoutine = (QW_SYSTEM_TIME_ROUTINE)FindRoutine(plain);
        CounterRoutine = (QW_COUNTER_ROUTINE)FindRoutine(counter);
        InterruptTimeRoutine = NULL;
        if (CounterRoutine != NULL)
            CounterRoutine(&frequency);
        if (CounterRoutine == NULL || frequency.QuadPart <= 0) {
            CounterRoutine = NULL;
            InterruptTimeRoutine = (QW_INTERRUPT_TIME_ROUTINE)FindRoutine(interrupt);
            frequency.QuadPart = InterruptTimeRoutine != NULL ? 10000000 : 0;
        }
        if (SystemTimeRoutine == NULL)
            frequency.QuadPart = 0;
    }
#else
    KeQueryPerformanceCounter(&frequency);
#endif
    if (frequency.QuadPart > 0)
        CounterFrequency = frequency.QuadPart;
}

_IRQL_requires_max_(DISPATCH_LEVEL) static ULONGLONG CounterNow(void)
{
#ifdef _WIN32
    if (CounterRoutine != NULL)
        return (ULONGLONG)CounterRoutine(NULL).QuadPart;
    return InterruptTimeRoutine != NULL ? InterruptTimeRoutine() : 0;
#else
    return (ULONGLONG)KeQueryPerformanceCounter(NULL).QuadPart;
#endif
}

/* Counter ticks as 100 ns units, without overflowing for long spans. */
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONGLONG TicksTo100ns(ULONGLONG Ticks)
{
    ULONGLONG f = (ULONGLONG)CounterFrequency;
    if (f == 0)
        return 0;
    return (Ticks / f) * 10000000u + (Ticks % f) * 10000000u / f;
}

_IRQL_requires_max_(DISPATCH_LEVEL) static ULONGLONG SystemTimeNow(void)
{
    LARGE_INTEGER now;
    now.QuadPart = 0;
#ifdef _WIN32
    if (SystemTimeRoutine != NULL)
        SystemTimeRoutine(&now);
#else
    KeQuerySystemTimePrecise(&now);
#endif
    return (ULONGLONG)now.QuadPart;
}

/* ---- routines ------------------------------------------------------------------- */

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS
    AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
_IRQL_requires_(PASSIVE_LEVEL) static void DriverUnload(PDRIVER_OBJECT DriverObject);
_IRQL_requires_(PASSIVE_LEVEL) static void InsertDeviceInListV2(PDEVICE_OBJECT Device, PCWSTR Link);
_IRQL_requires_max_(DISPATCH_LEVEL) static void RemoveDeviceFromList(PDEVICE_OBJECT Device);
_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS DispatchPassThrough(PDEVICE_OBJECT DeviceObject, PIRP Irp);
_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS
    UsageNotificationCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS DispatchControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS
    FilterDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN *LockPassedOn);
_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS
    CaptureCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
_IRQL_requires_max_(DISPATCH_LEVEL) static PCaptureRecord
    NewCaptureRecord(ULONG Code, LONG ReaderId, const UCHAR *Input, ULONG InputLength);
_IRQL_requires_max_(DISPATCH_LEVEL) static PCaptureRecord
    NewCaptureRecord2(PDEVICE_EXTENSION Filter, ULONG Code, LONG ReaderId, const UCHAR *Input, ULONG InputLength,
                      const UCHAR *More, ULONG MoreLength);
_IRQL_requires_max_(DISPATCH_LEVEL) static PCaptureRecord
    SetCaptureOutput(PCaptureRecord Record, const UCHAR *Output, ULONG OutputLength);
_IRQL_requires_max_(DISPATCH_LEVEL) static void QueueCaptureRecord(PCaptureRecord Record);
_IRQL_requires_max_(DISPATCH_LEVEL) static void QueueCapturedRecord(PDEVICE_EXTENSION Filter, PCaptureRecord Record);
_IRQL_requires_max_(DISPATCH_LEVEL) static void RecycleRecords(PLIST_ENTRY Done, ULONG Count);
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONG_PTR DeliverCaptureRecord(PIRP Irp, PCaptureRecord Record);
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONG DeliverRecordInto(PUCHAR Out, ULONG Length, PCaptureRecord Record);
_IRQL_requires_max_(DISPATCH_LEVEL) static void FreeCaptureRecord(PCaptureRecord Record);
_IRQL_requires_max_(DISPATCH_LEVEL) static void CompletePendingRead(PIRP Irp, NTSTATUS Status, ULONG_PTR Bytes);
_IRQL_requires_max_(DISPATCH_LEVEL) static void CancelPendingReads(PFILE_OBJECT FileObject);
_IRQL_requires_(DISPATCH_LEVEL) static DRIVER_CANCEL CancelPendingRead;
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONG SetReaderId(const UCHAR *Block, ULONG Length);
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONG SetCaptureAll(BOOLEAN On, PULONG SwitchedOff);
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONG SetTimingAll(void);
_IRQL_requires_max_(DISPATCH_LEVEL) static void QueueEndMarker(BOOLEAN CaptureSwitchedOff);
_IRQL_requires_max_(DISPATCH_LEVEL) static void BeginRecording(PFILE_OBJECT Owner);
_IRQL_requires_max_(DISPATCH_LEVEL) static void DisownCapture(void);
_IRQL_requires_max_(DISPATCH_LEVEL) static void EndOwnedCapture(PFILE_OBJECT FileObject);
_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS GetReaderAttribute(PIRP Irp, ULONG AttributeId, ULONG_PTR *Bytes);
_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS
    QueryReaderAttribute(PDEVICE_OBJECT FilterDevice, ULONG AttributeId, PUCHAR Buffer, PULONG Length);
_IRQL_requires_(PASSIVE_LEVEL) static void CreateTheControlDevice(PDRIVER_OBJECT DriverObject);
_IRQL_requires_(DISPATCH_LEVEL) static PIRP TakeOldestPendingRead(void);
_IRQL_requires_(DISPATCH_LEVEL) static void TakeQueueLocked(PLIST_ENTRY Into);
_IRQL_requires_max_(DISPATCH_LEVEL) static void FreeRecordList(PLIST_ENTRY List);
_IRQL_requires_(PASSIVE_LEVEL) static void DeleteTheControlDevice(void);
_IRQL_requires_(PASSIVE_LEVEL) static BOOLEAN ReadControlAtLoad(PUNICODE_STRING RegistryPath);

_IRQL_requires_max_(DISPATCH_LEVEL) static PDEVICE_EXTENSION ExtensionOf(PDEVICE_OBJECT Device)
{
    return (PDEVICE_EXTENSION)Device->DeviceExtension;
}

_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status, ULONG_PTR Bytes)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Bytes;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* ---- pool ------------------------------------------------------------------------ */

/* Every allocation is non-paged and not executable: ExAllocatePool2 where
 * the system has it (it zero-fills), else NonPagedPoolNx. */
#ifdef _WIN32
#ifndef POOL_FLAG_NON_PAGED
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#endif
#ifndef POOL_NX_ALLOCATION
#define POOL_NX_ALLOCATION 0x00000200
#endif
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif
typedef PVOID(NTAPI *QW_ALLOCATE_POOL2)(ULONGLONG Flags, SIZE_T NumberOfBytes, ULONG Tag);
static QW_ALLOCATE_POOL2 AllocatePool2;

_IRQL_requires_(PASSIVE_LEVEL) static void FindAllocatePool2(void)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"ExAllocatePool2");
    AllocatePool2 = (QW_ALLOCATE_POOL2)MmGetSystemRoutineAddress(&name);
}

_IRQL_requires_max_(DISPATCH_LEVEL) static PVOID AllocatePool(SIZE_T Bytes, ULONG Tag)
{
    if (AllocatePool2 != NULL)
        return AllocatePool2(POOL_FLAG_NON_PAGED, Bytes, Tag);
    return ExAllocatePoolWithTag(NonPagedPoolNx, Bytes, Tag);
}
#define QW_LOOKASIDE_FLAGS POOL_NX_ALLOCATION
#else
_IRQL_requires_(PASSIVE_LEVEL) static void FindAllocatePool2(void) {}
_IRQL_requires_max_(DISPATCH_LEVEL) static PVOID AllocatePool(SIZE_T Bytes, ULONG Tag)
{
    return ExAllocatePool2(POOL_FLAG_NON_PAGED, Bytes, Tag);
}
#define QW_LOOKASIDE_FLAGS 0
#endif

/* ---- texts ----------------------------------------------------------------------- */

_IRQL_requires_max_(DISPATCH_LEVEL) static SIZE_T WideLength(PCWSTR s)
{
    SIZE_T n = 0;
    while (s[n])
        n++;
    return n;
}

/* Position of `what` in `text` at or after `from`, or -1. Exact match. */
_IRQL_requires_max_(DISPATCH_LEVEL) static LONG FindWide(PCWSTR text, SIZE_T from, PCWSTR what)
{
    SIZE_T n = WideLength(text), m = WideLength(what), i, k;
    for (i = from; i + m <= n; i++) {
        for (k = 0; k < m && text[i + k] == what[k]; k++)
            ;
        if (k == m)
            return (LONG)i;
    }
    return -1;
}

/* 16-bit unit `i` of a little-endian UTF-16 text in a byte buffer. */
_IRQL_requires_max_(DISPATCH_LEVEL) static WCHAR UnitAt(const UCHAR *text, ULONG i)
{
    return (WCHAR)(text[2 * i] | (text[2 * i + 1] << 8));
}

/* Units before the terminator of a text of `length` bytes; -1 when there
 * is no terminator inside the buffer. */
_IRQL_requires_max_(DISPATCH_LEVEL) static LONG TerminatedUnits(const UCHAR *text, ULONG length)
{
    ULONG units = length / 2, i;
    if (text == NULL)
        return -1;
    for (i = 0; i < units; i++)
        if (UnitAt(text, i) == 0)
            return (LONG)i;
    return -1;
}

/* Device instance ids are ASCII; folding by hand keeps the comparison
 * usable under the device list's spin lock. */
_IRQL_requires_max_(DISPATCH_LEVEL) static WCHAR UpcaseUnit(WCHAR c)
{
    return (c >= u'a' && c <= u'z') ? (WCHAR)(c - u'a' + u'A') : c;
}

/* Does `name` begin with the `units` units of `text`, without regard to case? */
_IRQL_requires_max_(DISPATCH_LEVEL) static BOOLEAN NameBeginsWith(PCWSTR name, const UCHAR *text, ULONG units)
{
    ULONG i;
    for (i = 0; i < units; i++) {
        if (name[i] == 0)
            return FALSE;
        if (UpcaseUnit(name[i]) != UpcaseUnit(UnitAt(text, i)))
            return FALSE;
    }
    return TRUE;
}

/* First listed reader whose instance name begins with the text; the caller
 * holds DeviceListLock. */
_IRQL_requires_(DISPATCH_LEVEL) static PDEVICE_LIST_ENTRY FindListedReader(const UCHAR *text, ULONG units)
{
    PDEVICE_LIST_ENTRY e;
    for (e = DeviceList; e != NULL; e = e->Next)
        if (NameBeginsWith(e->Name, text, units))
            return e;
    return NULL;
}

/* ---- the control device's protection -------------------------------------------- */

#ifdef _WIN32
/* The descriptor "D:P(A;;GA;;;SY)(A;;GA;;;BA)" set on the device object:
 * a protected DACL that admits only SYSTEM and Administrators. */
_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS ProtectControlDevice(PDEVICE_OBJECT Device)
{
    SECURITY_DESCRIPTOR sd;
    PACL acl;
    ULONG aclLength;
    HANDLE handle;
    NTSTATUS status;
    /* S-1-5-18 (SYSTEM) and S-1-5-32-544 (Administrators), spelt out. */
    static ULONG systemSid[3] = {0x00000101u, 0x05000000u, 18u};
    static ULONG adminsSid[4] = {0x00000201u, 0x05000000u, 32u, 544u};
    PSID system = (PSID)systemSid;
    PSID admins = (PSID)adminsSid;

    aclLength = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(ULONG)) + RtlLengthSid(system) +
                RtlLengthSid(admins);
    acl = (PACL)AllocatePool(aclLength, TAG_SECURITY);
    if (acl == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    status = RtlCreateAcl(acl, aclLength, ACL_REVISION);
    if (NT_SUCCESS(status))
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system);
    if (NT_SUCCESS(status))
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, admins);
    if (NT_SUCCESS(status))
        status = RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(status))
        status = RtlSetDaclSecurityDescriptor(&sd, TRUE, acl, FALSE);
    if (NT_SUCCESS(status))
        status = ObOpenObjectByPointer(Device, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL, KernelMode, &handle);
    if (NT_SUCCESS(status)) {
        status = ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &sd);
        ZwClose(handle);
    }
    ExFreePoolWithTag(acl, TAG_SECURITY);
    return status;
}
#endif

_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS
    CreateControlDevice(PDRIVER_OBJECT DriverObject, PUNICODE_STRING Name, PDEVICE_OBJECT *Device)
{
#ifdef _WIN32
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), Name, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, Device);
    if (NT_SUCCESS(status)) {
        status = ProtectControlDevice(*Device);
        if (!NT_SUCCESS(status)) {
            IoDeleteDevice(*Device);
            *Device = NULL;
        }
    }
    return status;
#else
    static const WCHAR sddlText[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    /* {9C1D3E4A-5B2F-4C61-8E7A-2D4F6B8A0C13}: the control device's class. */
    static const GUID controlClass = {0x9C1D3E4A, 0x5B2F, 0x4C61, {0x8E, 0x7A, 0x2D, 0x4F, 0x6B, 0x8A, 0x0C, 0x13}};
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, sddlText);
    return IoCreateDeviceSecure(DriverObject, sizeof(DEVICE_EXTENSION), Name, FILE_DEVICE_UNKNOWN,
                                FILE_DEVICE_SECURE_OPEN, FALSE, &sddl, &controlClass, Device);
#endif
}

/* ---- loading and unloading -------------------------------------------------------- */

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    ULONG i;

    for (i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        DriverObject->MajorFunction[i] = DispatchPassThrough;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = DriverUnload;

    /* Everything a request can touch exists before the device can be opened. */
    DeviceList = NULL;
    KeInitializeSpinLock(&DeviceListLock);
    FindAllocatePool2();
    ExInitializeNPagedLookasideList(&RecordLookaside, NULL, NULL, QW_LOOKASIDE_FLAGS,
                                    sizeof(CaptureRecord) + QW_RECORD_INLINE_BYTES, TAG_RECORD, 0);
    ExInitializeNPagedLookasideList(&ShortRecordLookaside, NULL, NULL, QW_LOOKASIDE_FLAGS,
                                    sizeof(CaptureRecord) + QW_RECORD_SHORT_BYTES, TAG_RECORD, 0);
    ExInitializeNPagedLookasideList(&PackLookaside, NULL, NULL, QW_LOOKASIDE_FLAGS,
                                    sizeof(CaptureRecord) + QW_PACK_BYTES, TAG_RECORD, 0);
    InitializeListHead(&RecordQueue);
    InitializeListHead(&RecycledRecords);
    RecycledCount = 0;
    InitializeListHead(&PendingReads);
    KeInitializeSpinLock(&QueueLock);
    RecordingOpen = FALSE;
    ReserveQueued = FALSE;
    RtlZeroMemory(&ReserveEndMarker, sizeof ReserveEndMarker);
    ReserveEndMarker.Code = MARKER_END_OF_CAPTURE;
    ReserveEndMarker.ReaderId = -1;
    ReserveEndMarker.Origin = RecordReserved;
    QueuedBytes = 0;
    QueuedEndMarkers = 0;
    DroppedRecords = 0;
    CaptureGeneration = 0;
    CaptureOwner = NULL;
    ControlDevice = NULL;
    ControlClosing = FALSE;
    FilterDevices = 0;
    KeInitializeEvent(&ControlLifeLock, SynchronizationEvent, TRUE);
    FindClocks();

    ControlAtLoad = ReadControlAtLoad(RegistryPath);
    if (ControlAtLoad)
        CreateTheControlDevice(DriverObject);
    /* Readers are filtered even when the program cannot reach the driver. */
    return STATUS_SUCCESS;
}

/* The service parameter ControlDeviceAtLoad: RegistryPath\Parameters. */
_IRQL_requires_(PASSIVE_LEVEL) static BOOLEAN ReadControlAtLoad(PUNICODE_STRING RegistryPath)
{
    static const WCHAR suffix[] = u"\\Parameters";
    static const WCHAR valueText[] = u"ControlDeviceAtLoad";
    WCHAR path[260];
    UNICODE_STRING keyName, valueName;
    OBJECT_ATTRIBUTES attributes;
    HANDLE key;
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    } value;
    ULONG got = 0, units, extra = sizeof suffix / sizeof(WCHAR), i;
    BOOLEAN on = FALSE;

    if (RegistryPath == NULL || RegistryPath->Buffer == NULL)
        return FALSE;
    units = RegistryPath->Length / sizeof(WCHAR);
    if (units + extra > sizeof path / sizeof(WCHAR))
        return FALSE;
    for (i = 0; i < units; i++)
        path[i] = RegistryPath->Buffer[i];
    for (i = 0; i < extra; i++)
        path[units + i] = suffix[i];
    keyName.Buffer = path;
    keyName.Length = (USHORT)((units + extra - 1) * sizeof(WCHAR));
    keyName.MaximumLength = (USHORT)(keyName.Length + sizeof(WCHAR));
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return FALSE;
    RtlInitUnicodeString(&valueName, valueText);
    if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &value, sizeof value, &got)) &&
        value.info.Type == REG_DWORD && value.info.DataLength == 4) {
        /* The data behind the fixed fields, read from the bytes (Data is
         * declared with one element). */
        const UCHAR *data = value.bytes + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        on = (data[0] | data[1] | data[2] | data[3]) != 0;
    }
    ZwClose(key);
    return on;
}

_IRQL_requires_(PASSIVE_LEVEL) static void LockControlLife(void)
{
    KeWaitForSingleObject(&ControlLifeLock, Executive, KernelMode, FALSE, NULL);
}

_IRQL_requires_(PASSIVE_LEVEL) static void UnlockControlLife(void)
{
    KeSetEvent(&ControlLifeLock, IO_NO_INCREMENT, FALSE);
}

/* ControlLifeLock held (or loading). */
_IRQL_requires_(PASSIVE_LEVEL) static void CreateTheControlDevice(PDRIVER_OBJECT DriverObject)
{
    UNICODE_STRING name, link;
    PDEVICE_OBJECT control = NULL;
    NTSTATUS status;
    KIRQL irql;

    RtlInitUnicodeString(&name, ControlDeviceName);
    status = CreateControlDevice(DriverObject, &name, &control);
    QW_TRACE("IoCreateDevice - return status %d \n", status);
    if (!NT_SUCCESS(status))
        return;
    {
        PDEVICE_EXTENSION ext = ExtensionOf(control);
        ext->IsControlDevice = 1;
        ext->CaptureOn = 0;
        ext->ReaderId = -1;
        IoInitializeRemoveLock(&ext->RemoveLock, 0, 0, QW_REMOVE_LOCK_HIGH_WATER);
    }
    RtlInitUnicodeString(&link, ControlLinkName);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        QW_TRACE("IoCreateSymbolicLink - return status %d \n", status);
        IoDeleteDevice(control);
        return;
    }
    KeAcquireSpinLock(&QueueLock, &irql);
    ControlClosing = FALSE;
    KeReleaseSpinLock(&QueueLock, irql);
    control->Flags |= DO_BUFFERED_IO;
    control->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    ControlDevice = control;
}

/* ControlLifeLock held (or unloading). No new handle can open it; the
 * reads that wait fail with STATUS_DELETE_PENDING, the records queued and a
 * capture that runs go (no reader is left to capture), and once the
 * requests inside its routines have left, every later request of a handle
 * still open fails. The device object itself stays until those handles
 * close. */
_IRQL_requires_(PASSIVE_LEVEL) static void DeleteTheControlDevice(void)
{
    PDEVICE_OBJECT control = ControlDevice;
    PDEVICE_EXTENSION ext;
    UNICODE_STRING link;
    LIST_ENTRY reads, stale;
    KIRQL irql;

    if (control == NULL)
        return;
    ext = ExtensionOf(control);
    RtlInitUnicodeString(&link, ControlLinkName);
    IoDeleteSymbolicLink(&link);

    InitializeListHead(&reads);
    InitializeListHead(&stale);
    KeAcquireSpinLock(&QueueLock, &irql);
    ControlClosing = TRUE;
    for (;;) {
        PIRP irp = TakeOldestPendingRead();
        if (irp == NULL)
            break;
        InsertTailList(&reads, &irp->Tail.Overlay.ListEntry);
    }
    TakeQueueLocked(&stale);
    CaptureOwner = NULL;
    QW_STORE(&CaptureGeneration, CaptureGeneration + 1);
    RecordingOpen = FALSE;
    KeReleaseSpinLock(&QueueLock, irql);
    while (!IsListEmpty(&reads)) {
        PLIST_ENTRY e = RemoveHeadList(&reads);
        InitializeListHead(e);
        CompletePendingRead(CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry), STATUS_DELETE_PENDING, 0);
    }
    FreeRecordList(&stale);

    /* Reads being cancelled right now complete by their cancel routine,
     * and this waits for them as for every other request inside. */
    if (NT_SUCCESS(IoAcquireRemoveLock(&ext->RemoveLock, control)))
        IoReleaseRemoveLockAndWait(&ext->RemoveLock, control);
    ControlDevice = NULL;
    IoDeleteDevice(control);
}

_IRQL_requires_(PASSIVE_LEVEL) static void DriverUnload(PDRIVER_OBJECT DriverObject)
{
    KIRQL irql;
    LIST_ENTRY left;

    UNREFERENCED_PARAMETER(DriverObject);
    QW_TRACE("DriverUnload - Quenwick Call \n");
    /* Still there when it was created at load (or a filter device was
     * never removed): its waiting reads fail first. */
    DeleteTheControlDevice();
    /* Records nobody read go with the driver. */
    InitializeListHead(&left);
    KeAcquireSpinLock(&QueueLock, &irql);
    while (!IsListEmpty(&RecordQueue))
        InsertTailList(&left, RemoveHeadList(&RecordQueue));
    QueuedBytes = 0;
    QueuedEndMarkers = 0;
    while (!IsListEmpty(&RecycledRecords))
        InsertTailList(&left, RemoveHeadList(&RecycledRecords));
    RecycledCount = 0;
    KeReleaseSpinLock(&QueueLock, irql);
    while (!IsListEmpty(&left))
        FreeCaptureRecord(CONTAINING_RECORD(RemoveHeadList(&left), CaptureRecord, Link));
    ExDeleteNPagedLookasideList(&RecordLookaside);
    ExDeleteNPagedLookasideList(&ShortRecordLookaside);
    ExDeleteNPagedLookasideList(&PackLookaside);
}

/* ---- attaching and listing readers ----------------------------------------------------- */

_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS
    AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT filter, lower;
    PDEVICE_EXTENSION ext;
    PWSTR links = NULL;
    NTSTATUS status;

    status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter);
    if (!NT_SUCCESS(status))
        return status;
    ext = ExtensionOf(filter);
    ext->Self = filter;
    ext->PhysicalDevice = PhysicalDeviceObject;
    ext->IsControlDevice = 0;
    ext->CaptureOn = 0;
    ext->TimingOn = 0;
    ext->ReaderId = -1;
    IoInitializeRemoveLock(&ext->RemoveLock, 0, 0, QW_REMOVE_LOCK_HIGH_WATER);

    lower = IoAttachDeviceToDeviceStack(filter, PhysicalDeviceObject);
    if (lower == NULL) {
        IoDeleteDevice(filter);
        return STATUS_NO_SUCH_DEVICE;
    }
    ext->LowerDevice = lower;
    filter->Flags |= lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE | DO_POWER_INRUSH);
    filter->DeviceType = lower->DeviceType;
    filter->Characteristics = lower->Characteristics;
    filter->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;

    status = IoGetDeviceInterfaces(&ReaderInterfaceClass, PhysicalDeviceObject, DEVICE_INTERFACE_INCLUDE_NONACTIVE,
                                   &links);
    if (NT_SUCCESS(status) && links != NULL) {
        QW_TRACE("AddDevice - return next link %ws \n", links);
        InsertDeviceInListV2(filter, links);
        ExFreePool(links);
    } else {
        QW_TRACE("AddDevice - return next link %ws \n", u"");
        InsertDeviceInListV2(filter, NULL);
    }
    /* The first reader brings the control device (again). */
    LockControlLife();
    FilterDevices++;
    if (ControlDevice == NULL)
        CreateTheControlDevice(DriverObject);
    UnlockControlLife();
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL) static void InsertDeviceInListV2(PDEVICE_OBJECT Device, PCWSTR Link)
{
    SIZE_T prefix = WideLength(LinkPrefix), i, length;
    LONG at;
    PWCHAR name;
    PDEVICE_LIST_ENTRY entry, *tail;
    KIRQL irql;

    if (Link == NULL)
        return;
    for (i = 0; i < prefix; i++)
        if (Link[i] != LinkPrefix[i])
            return;
    at = FindWide(Link, prefix, ClassTextUpper);
    if (at < 0)
        at = FindWide(Link, prefix, ClassTextLower);
    if (at < 0)
        return;
    length = (SIZE_T)at - prefix;
    name = (PWCHAR)AllocatePool((length + 1) * sizeof(WCHAR), TAG_NAME);
    if (name == NULL)
        return;
    for (i = 0; i < length; i++)
        name[i] = Link[prefix + i] == u'#' ? u'\\' : Link[prefix + i];
    name[length] = 0;
    QW_TRACE("InsertDeviceInListV2 - Found device %ws \n", name);

    entry = (PDEVICE_LIST_ENTRY)AllocatePool(sizeof(DEVICE_LIST_ENTRY), TAG_ENTRY);
    if (entry == NULL) {
        ExFreePoolWithTag(name, TAG_NAME);
        return;
    }
    entry->Device = Device;
    entry->Name = name;
    entry->Next = NULL;
    KeAcquireSpinLock(&DeviceListLock, &irql);
    for (tail = &DeviceList; *tail != NULL; tail = &(*tail)->Next)
        ;
    *tail = entry;
    KeReleaseSpinLock(&DeviceListLock, irql);
}

_IRQL_requires_max_(DISPATCH_LEVEL) static void RemoveDeviceFromList(PDEVICE_OBJECT Device)
{
    PDEVICE_LIST_ENTRY *link, found = NULL;
    KIRQL irql;

    KeAcquireSpinLock(&DeviceListLock, &irql);
    for (link = &DeviceList; *link != NULL; link = &(*link)->Next) {
        if ((*link)->Device == Device) {
            found = *link;
            *link = found->Next;
            break;
        }
    }
    if (found != NULL) {
        /* No stop can reach a reader that is not listed: its capture ends
         * here (a shutdown request unlists a reader that stays attached). */
        PDEVICE_EXTENSION ext = ExtensionOf(Device);
        QW_STORE(&ext->CaptureOn, (UCHAR)0);
        QW_STORE(&ext->ReaderId, -1);
    }
    KeReleaseSpinLock(&DeviceListLock, irql);
    if (found != NULL) {
        ExFreePoolWithTag(found->Name, TAG_NAME);
        ExFreePoolWithTag(found, TAG_ENTRY);
    }
}

/* ---- routing ------------------------------------------------------------------------------ */

_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS DispatchPassThrough(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext = ExtensionOf(DeviceObject);
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status))
        return CompleteWith(Irp, status, 0);
    if (ext->IsControlDevice) {
        /* Nothing below the control device: what it does not serve fails. */
        status = CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    } else {
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(ext->LowerDevice, Irp);
    }
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext = ExtensionOf(DeviceObject);
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status))
        return CompleteWith(Irp, status, 0);
    if (ext->IsControlDevice) {
        QW_TRACE("DispatchCreate - Quenwick Call \n");
        status = CompleteWith(Irp, STATUS_SUCCESS, 0);
    } else {
        status = DispatchPassThrough(DeviceObject, Irp);
    }
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext = ExtensionOf(DeviceObject);
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        if (ext->IsControlDevice) {
            /* Deleted with its last reader: the handle still closes. */
            QW_TRACE("DispatchClose - Quenwick Call \n");
            return CompleteWith(Irp, STATUS_SUCCESS, 0);
        }
        /* The reader is being removed: its driver still gets the cleanup
         * and close of its file, or its state for the file would leak. */
        IoSkipCurrentIrpStackLocation(Irp);
        return IoCallDriver(ext->LowerDevice, Irp);
    }
    if (ext->IsControlDevice) {
        QW_TRACE("DispatchClose - Quenwick Call \n");
        /* The handle's last reference is gone: its reads end with it. */
        if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CLEANUP) {
            PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
            CancelPendingReads(file);
            /* A capture this handle owns ends with it: its program is gone
             * (ended or died) and will never stop it. */
            EndOwnedCapture(file);
        }
        status = CompleteWith(Irp, STATUS_SUCCESS, 0);
    } else {
        ULONG generation = QW_LOAD(&CaptureGeneration);
        LONG readerId = QW_LOAD(&ext->ReaderId);
        if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CLOSE && QW_LOAD(&ext->CaptureOn) &&
            readerId != -1) {
            PCaptureRecord r = NewCaptureRecord(MARKER_READER_CLOSED, readerId, NULL, 0);
            if (r != NULL) {
                r->Generation = generation;
                r = SetCaptureOutput(r, NULL, 0);
                QueueCaptureRecord(r);
            }
        }
        status = DispatchPassThrough(DeviceObject, Irp);
    }
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext = ExtensionOf(DeviceObject);
    UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    PDEVICE_OBJECT lower;
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status))
        return CompleteWith(Irp, status, 0);
    if (ext->IsControlDevice) {
        status = Irp->IoStatus.Status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        IoReleaseRemoveLock(&ext->RemoveLock, Irp);
        return status;
    }
    lower = ext->LowerDevice;
    if (minor == IRP_MN_DEVICE_USAGE_NOTIFICATION) {
        /* A paging (or hibernation, dump) file on the reader: on the way
         * down the filter is pageable like the device above it (or, on top,
         * pageable), on the way up it is no more if the device below is
         * not. */
        if (DeviceObject->AttachedDevice == NULL || (DeviceObject->AttachedDevice->Flags & DO_POWER_PAGABLE))
            DeviceObject->Flags |= DO_POWER_PAGABLE;
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, UsageNotificationCompletion, NULL, TRUE, TRUE, TRUE);
        return IoCallDriver(lower, Irp); /* the routine releases the remove lock */
    }
    if (minor == IRP_MN_REMOVE_DEVICE) {
        /* Unlisted first, so that no control request finds it; then wait
         * for the requests in flight before the device goes. */
        RemoveDeviceFromList(DeviceObject);
        IoReleaseRemoveLockAndWait(&ext->RemoveLock, Irp);
        {
            /* No captured request is in flight any more to refill it. */
            PCaptureRecord spare = (PCaptureRecord)QW_EXCHANGE(&ext->Spare, NULL);
            if (spare != NULL)
                ExFreeToNPagedLookasideList(&ShortRecordLookaside, spare);
        }
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(lower, Irp);
        /* The last reader takes the control device with it, so that the
         * driver can unload. */
        LockControlLife();
        if (FilterDevices > 0)
            FilterDevices--;
        if (FilterDevices == 0 && !ControlAtLoad)
            DeleteTheControlDevice();
        UnlockControlLife();
        IoDetachDevice(lower);
        IoDeleteDevice(DeviceObject);
        return status;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(lower, Irp);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}

_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS
    UsageNotificationCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDEVICE_EXTENSION ext = ExtensionOf(DeviceObject);
    UNREFERENCED_PARAMETER(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (!(ext->LowerDevice->Flags & DO_POWER_PAGABLE))
        DeviceObject->Flags &= ~(ULONG)DO_POWER_PAGABLE;
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return STATUS_SUCCESS; /* completion goes on upwards */
}

_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext = ExtensionOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(Irp);
        return CompleteWith(Irp, status, 0);
    }
    if (ext->IsControlDevice) {
        PoStartNextPowerIrp(Irp);
        status = CompleteWith(Irp, STATUS_SUCCESS, 0);
        IoReleaseRemoveLock(&ext->RemoveLock, Irp);
        return status;
    }
    /* Only the set-power of a shutdown: a query may still be vetoed, and
     * the reader then stays in use (and must stay listed). */
    if (stack->MinorFunction == IRP_MN_SET_POWER && (stack->Parameters.Power.ShutdownType == PowerActionShutdown ||
                                                     stack->Parameters.Power.ShutdownType == PowerActionShutdownReset ||
                                                     stack->Parameters.Power.ShutdownType == PowerActionShutdownOff))
        RemoveDeviceFromList(DeviceObject);
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    status = PoCallDriver(ext->LowerDevice, Irp);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}

/* ---- control requests --------------------------------------------------------------------- */

_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS DispatchControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext = ExtensionOf(DeviceObject);
    PIO_STACK_LOCATION stack;
    PUCHAR buffer;
    ULONG inLength, outLength, code, result;
    ULONG_PTR bytes = QW_RESULT_WORD_BYTES;
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status))
        return CompleteWith(Irp, status, 0);
    if (!ext->IsControlDevice) {
        BOOLEAN passedOn = FALSE;
        status = FilterDeviceControl(DeviceObject, Irp, &passedOn);
        if (!passedOn)
            IoReleaseRemoveLock(&ext->RemoveLock, Irp);
        return status;
    }

    stack = IoGetCurrentIrpStackLocation(Irp);
    buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    code = stack->Parameters.DeviceIoControl.IoControlCode;
    status = STATUS_SUCCESS;

    switch (code) {
    case IOCTL_MONITOR_REGISTER_READER:
        QW_TRACE("DispatchControl - Quenwick Call Insert reader \n");
        if (outLength < QW_RESULT_WORD_BYTES || buffer == NULL) {
            status = STATUS_BUFFER_TOO_SMALL;
            bytes = 0;
            break;
        }
        result = SetReaderId(buffer, inLength);
        qw_put_u32(buffer, result);
        break;
    case IOCTL_MONITOR_START:
    case IOCTL_MONITOR_START_OWNED:
        if (outLength < QW_RESULT_WORD_BYTES || buffer == NULL) {
            status = STATUS_BUFFER_TOO_SMALL;
            bytes = 0;
            break;
        }
        /* The recording begins before capture switches on: what is queued
         * or still in flight from before belongs to no one now. */
        BeginRecording(code == IOCTL_MONITOR_START_OWNED ? stack->FileObject : NULL);
        result = SetCaptureAll(TRUE, NULL);
        qw_put_u32(buffer, result);
        break;
    case IOCTL_MONITOR_STOP: {
        ULONG switchedOff = 0;
        if (outLength < QW_RESULT_WORD_BYTES || buffer == NULL) {
            status = STATUS_BUFFER_TOO_SMALL;
            bytes = 0;
            break;
        }
        SetCaptureAll(FALSE, &switchedOff);
        DisownCapture();
        QueueEndMarker(switchedOff != 0);
        QW_TRACE("DispatchControl - Quenwick Call Uninstall hook \n");
        qw_put_u32(buffer, QW_RESULT_DONE);
        break;
    }
    case IOCTL_MONITOR_TIMING:
        if (CounterFrequency == 0) {
            /* No clocks: answered as a code the driver does not know. */
            bytes = 0;
            break;
        }
        if (outLength < QW_RESULT_WORD_BYTES || buffer == NULL) {
            status = STATUS_BUFFER_TOO_SMALL;
            bytes = 0;
            break;
        }
        result = SetTimingAll();
        qw_put_u32(buffer, result);
        break;
    case IOCTL_MONITOR_BATCH_READS:
        if (outLength < QW_RESULT_WORD_BYTES || buffer == NULL || stack->FileObject == NULL) {
            status = STATUS_BUFFER_TOO_SMALL;
            bytes = 0;
            break;
        }
        /* Kept in the handle's file object: reads of it are batched. */
        QW_STORE(&stack->FileObject->FsContext2, QW_BATCHED_READS);
        qw_put_u32(buffer, QW_RESULT_DONE);
        break;
    case IOCTL_MONITOR_VENDOR_NAME: status = GetReaderAttribute(Irp, QW_ATTR_VENDOR_NAME, &bytes); break;
    case IOCTL_MONITOR_IFD_TYPE: status = GetReaderAttribute(Irp, QW_ATTR_VENDOR_IFD_TYPE, &bytes); break;
    case IOCTL_MONITOR_DEVICE_UNIT: status = GetReaderAttribute(Irp, QW_ATTR_DEVICE_UNIT, &bytes); break;
    case IOCTL_MONITOR_VERSION: {
        ULONG i;
        bytes = outLength < QW_VERSION_BYTES ? outLength : QW_VERSION_BYTES;
        for (i = 0; i < bytes; i++)
            buffer[i] = (UCHAR)(VersionText[i / 2] >> (8 * (i % 2)));
        break;
    }
    default:
        /* Accepted, with no effect and no output. */
        bytes = 0;
        break;
    }
    status = CompleteWith(Irp, status, bytes);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}

_IRQL_requires_max_(DISPATCH_LEVEL) static ULONG SetReaderId(const UCHAR *Block, ULONG Length)
{
    LONG units = TerminatedUnits(Block, Length);
    PDEVICE_LIST_ENTRY entry;
    ULONG result = QW_RESULT_NO_READER;
    KIRQL irql;

    /* Text, terminator and 4 bytes of id must all lie inside the block. */
    if (units < 0 || (ULONGLONG)units * 2 + 2 + 4 > Length)
        return QW_RESULT_NO_READER;
    KeAcquireSpinLock(&DeviceListLock, &irql);
    entry = FindListedReader(Block, (ULONG)units);
    if (entry != NULL) {
        QW_STORE(&ExtensionOf(entry->Device)->ReaderId, (LONG)qw_get_u32(Block + units * 2 + 2));
        result = QW_RESULT_DONE;
    }
    KeReleaseSpinLock(&DeviceListLock, irql);
    return result;
}

/* `SwitchedOff` (may be NULL) counts the readers whose capture this
 * switched off. */
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONG SetCaptureAll(BOOLEAN On, PULONG SwitchedOff)
{
    PDEVICE_LIST_ENTRY e;
    ULONG result = QW_RESULT_NO_READER;
    KIRQL irql;

    KeAcquireSpinLock(&DeviceListLock, &irql);
    for (e = DeviceList; e != NULL; e = e->Next) {
        PDEVICE_EXTENSION ext = ExtensionOf(e->Device);
        if (QW_LOAD(&ext->ReaderId) != -1) {
            if (!On && QW_LOAD(&ext->CaptureOn) && SwitchedOff != NULL)
                (*SwitchedOff)++;
            QW_STORE(&ext->CaptureOn, (UCHAR)(On ? 1 : 0));
        }
        if (!On) {
            QW_STORE(&ext->TimingOn, (UCHAR)0);
            QW_STORE(&ext->ReaderId, -1);
        }
        result = QW_RESULT_DONE;
    }
    KeReleaseSpinLock(&DeviceListLock, irql);
    return result;
}

/* Timing on for every registered reader, until the next stop; 0, or 5
 * when no reader is registered. */
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONG SetTimingAll(void)
{
    PDEVICE_LIST_ENTRY e;
    ULONG result = QW_RESULT_NO_READER;
    KIRQL irql;

    KeAcquireSpinLock(&DeviceListLock, &irql);
    for (e = DeviceList; e != NULL; e = e->Next) {
        PDEVICE_EXTENSION ext = ExtensionOf(e->Device);
        if (QW_LOAD(&ext->ReaderId) != -1) {
            QW_STORE(&ext->TimingOn, (UCHAR)1);
            result = QW_RESULT_DONE;
        }
    }
    KeReleaseSpinLock(&DeviceListLock, irql);
    return result;
}

_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS GetReaderAttribute(PIRP Irp, ULONG AttributeId, ULONG_PTR *Bytes)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    PUCHAR name, scratch;
    PDEVICE_LIST_ENTRY entry;
    PDEVICE_OBJECT filter = NULL;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    LONG units;
    ULONG length;
    KIRQL irql;

    *Bytes = 0;
    if (inLength == 0 || outLength == 0 || buffer == NULL)
        return status;
    units = TerminatedUnits(buffer, inLength);
    if (units < 0)
        return STATUS_INVALID_PARAMETER;
    /* The name is kept apart: the answer overwrites the shared buffer. */
    name = (PUCHAR)AllocatePool((SIZE_T)units * 2 + 2, TAG_DATA);
    if (name == NULL)
        return status;
    RtlCopyMemory(name, buffer, (SIZE_T)units * 2 + 2);

    KeAcquireSpinLock(&DeviceListLock, &irql);
    entry = FindListedReader(name, (ULONG)units);
    if (entry != NULL && NT_SUCCESS(IoAcquireRemoveLock(&ExtensionOf(entry->Device)->RemoveLock, Irp)))
        filter = entry->Device;
    KeReleaseSpinLock(&DeviceListLock, irql);
    ExFreePoolWithTag(name, TAG_DATA);
    if (filter == NULL)
        return status;

    scratch = (PUCHAR)AllocatePool(QW_ATTR_MAX_BYTES, TAG_SCRATCH);
    if (scratch != NULL) {
        length = QW_ATTR_MAX_BYTES;
        status = QueryReaderAttribute(filter, AttributeId, scratch, &length);
        if (NT_SUCCESS(status)) {
            ULONG n = length < outLength ? length : outLength;
            if (n > QW_ATTR_MAX_BYTES)
                n = QW_ATTR_MAX_BYTES;
            RtlCopyMemory(buffer, scratch, n);
            *Bytes = n;
        }
        ExFreePoolWithTag(scratch, TAG_SCRATCH);
    }
    IoReleaseRemoveLock(&ExtensionOf(filter)->RemoveLock, Irp);
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS
    QueryReaderAttribute(PDEVICE_OBJECT FilterDevice, ULONG AttributeId, PUCHAR Buffer, PULONG Length)
{
    PDEVICE_EXTENSION ext = ExtensionOf(FilterDevice);
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    UCHAR input[4];
    PIRP irp;
    NTSTATUS status;
    WCHAR pdoName[256];
    ULONG nameLength = 0;
    HANDLE handle = NULL;
    PFILE_OBJECT file = NULL;

    qw_put_u32(input, AttributeId);
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    iosb.Status = STATUS_NOT_SUPPORTED;
    iosb.Information = 0;
    irp = IoBuildDeviceIoControlRequest(QW_IOCTL_SMARTCARD_GET_ATTRIBUTE, ext->LowerDevice, input, sizeof input, Buffer,
                                        *Length, FALSE, &event, &iosb);
    if (irp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;

    /* The request carries a file object of the reader, opened by its PDO's name. */
    status = IoGetDeviceProperty(ext->PhysicalDevice, DevicePropertyPhysicalDeviceObjectName,
                                 sizeof pdoName - sizeof(WCHAR), pdoName, &nameLength);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING uname;
        OBJECT_ATTRIBUTES attributes;
        IO_STATUS_BLOCK openStatus;
        pdoName[sizeof pdoName / sizeof(WCHAR) - 1] = 0;
        RtlInitUnicodeString(&uname, pdoName);
        InitializeObjectAttributes(&attributes, &uname, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        status = ZwOpenFile(&handle, GENERIC_READ, &attributes, &openStatus, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
        if (NT_SUCCESS(status)) {
            status = ObReferenceObjectByHandle(handle, GENERIC_READ, *IoFileObjectType, KernelMode, (PVOID *)&file,
                                               NULL);
            if (NT_SUCCESS(status))
                IoGetNextIrpStackLocation(irp)->FileObject = file;
            else
                file = NULL;
        } else {
            handle = NULL;
        }
    }

    status = IoCallDriver(ext->LowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = iosb.Status;
    }
    *Length = (ULONG)iosb.Information;

    /* Both travel through the reader's stack, this filter included: the
     * close queues a reader-closed marker while the reader is captured. */
    if (handle != NULL)
        ZwClose(handle);
    if (file != NULL)
        ObDereferenceObject(file);
    return status;
}

/* ---- capture ------------------------------------------------------------------------------ */

/* The transfer type of a control code is in its low two bits. Buffered
 * and direct requests carry their input in SystemBuffer; a buffered
 * request's output overwrites it there, a direct request's output is the
 * buffer its MDL describes. A request with neither carries the requester's
 * own addresses, which the filter does not touch: its record holds no
 * data. */
#define QW_METHOD(code) ((code)&3u)

_IRQL_requires_max_(DISPATCH_LEVEL) static const UCHAR *CapturedInput(PIRP Irp, ULONG *Length)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    *Length = 0;
    if (QW_METHOD(code) == METHOD_NEITHER || Irp->AssociatedIrp.SystemBuffer == NULL)
        return NULL;
    *Length = stack->Parameters.DeviceIoControl.InputBufferLength;
    return (const UCHAR *)Irp->AssociatedIrp.SystemBuffer;
}

/* The buffer of an in-direct request (METHOD_IN_DIRECT): the caller's data
 * for the device, described by the MDL, at most its output length; none
 * for other transfers. Read as the request goes down, with its input. */
_IRQL_requires_max_(DISPATCH_LEVEL) static const UCHAR *CapturedDirectInput(PIRP Irp, ULONG *Length)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG room;
    const UCHAR *data;
    *Length = 0;
    if (QW_METHOD(code) != METHOD_IN_DIRECT || Irp->MdlAddress == NULL)
        return NULL;
    room = MmGetMdlByteCount(Irp->MdlAddress);
    if (room > stack->Parameters.DeviceIoControl.OutputBufferLength)
        room = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (room == 0)
        return NULL;
    data = (const UCHAR *)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
    if (data != NULL)
        *Length = room;
    return data;
}

/* The output of a completed request, at most the bytes it reported and
 * never more than its buffer holds. */
_IRQL_requires_max_(DISPATCH_LEVEL) static const UCHAR *CapturedOutput(PIRP Irp, ULONG *Length)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG_PTR n = Irp->IoStatus.Information;
    ULONG room;
    const UCHAR *data;

    *Length = 0;
    switch (QW_METHOD(code)) {
    case METHOD_BUFFERED:
        data = (const UCHAR *)Irp->AssociatedIrp.SystemBuffer;
        room = outLength;
        if (stack->Parameters.DeviceIoControl.InputBufferLength > room)
            room = stack->Parameters.DeviceIoControl.InputBufferLength;
        break;
    case METHOD_IN_DIRECT:
        /* Its buffer carried the caller's data down (recorded as input):
         * nothing comes back in it. */
        return NULL;
    case METHOD_OUT_DIRECT:
        if (Irp->MdlAddress == NULL)
            return NULL;
        room = MmGetMdlByteCount(Irp->MdlAddress);
        if (room > outLength)
            room = outLength;
        if (n == 0 || room == 0)
            return NULL;
        data = (const UCHAR *)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
        break;
    default: return NULL;
    }
    if (data == NULL)
        return NULL;
    if (n > room)
        n = room;
    *Length = (ULONG)n;
    return data;
}

/* *LockPassedOn: the remove lock that the caller acquired for the request
 * is the completion routine's to release. */
_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS
    FilterDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN *LockPassedOn)
{
    PDEVICE_EXTENSION ext = ExtensionOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PCaptureRecord timed = NULL;

    /* The recording is read first: a start counts it on before capture
     * switches on, the end of an owned capture after capture is off, so a
     * request that sees capture on carries a recording at least as old as
     * the one it was captured for (and an older one is dropped). */
    ULONG generation = QW_LOAD(&CaptureGeneration);
    LONG readerId = QW_LOAD(&ext->ReaderId);

    IoCopyCurrentIrpStackLocationToNext(Irp);
    /* The id is read before the flag: a stop clears the flag before the id,
     * so a request that sees capture on carries the id it was captured for. */
    if (QW_LOAD(&ext->CaptureOn) && readerId != -1) {
        /* The input is copied now, before the reader driver's answer
         * overwrites the shared buffer. */
        ULONG inLength, directLength;
        const UCHAR *input = CapturedInput(Irp, &inLength);
        const UCHAR *direct = CapturedDirectInput(Irp, &directLength);
        PCaptureRecord r = NewCaptureRecord2(ext, stack->Parameters.DeviceIoControl.IoControlCode, readerId, input,
                                             inLength, direct, directLength);
        if (r != NULL)
            r->Generation = generation;
        /* The remove lock acquired for the request is held until the
         * completion routine has run, and the driver stays loaded until the
         * routine has returned (it releases the lock: the filter device may
         * go at once). */
        if (NT_SUCCESS(IoSetCompletionRoutineEx(DeviceObject, Irp, CaptureCompletion, r, TRUE, TRUE, TRUE))) {
            *LockPassedOn = TRUE;
            if (r != NULL && QW_LOAD(&ext->TimingOn))
                timed = r;
        } else if (r != NULL) {
            /* Passed on uncaptured. */
            FreeCaptureRecord(r);
        }
    }
    /* The duration counts from here, as the request goes down. */
    if (timed != NULL) {
        timed->Timed = 1;
        timed->StartTicks = CounterNow();
    }
    return IoCallDriver(ext->LowerDevice, Irp);
}

_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS
    CaptureCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDEVICE_EXTENSION ext = ExtensionOf(DeviceObject);
    PCaptureRecord r = (PCaptureRecord)Context;

    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (r != NULL) {
        ULONG n;
        const UCHAR *output = CapturedOutput(Irp, &n);
        r = SetCaptureOutput(r, output, n);
        r->Status = (ULONG)Irp->IoStatus.Status;
        if (r->Timed)
            r->Duration = TicksTo100ns(CounterNow() - r->StartTicks);
        QueueCapturedRecord(ext, r);
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

_IRQL_requires_max_(DISPATCH_LEVEL) static PCaptureRecord
    NewCaptureRecord(ULONG Code, LONG ReaderId, const UCHAR *Input, ULONG InputLength)
{
    return NewCaptureRecord2(NULL, Code, ReaderId, Input, InputLength, NULL, 0);
}

/* A record whose input is `Input` followed by `More` (an in-direct
 * request's buffer); a short one in the reader's spare block when it has
 * one (Filter: the reader's filter extension, or NULL). */
_IRQL_requires_max_(DISPATCH_LEVEL) static PCaptureRecord
    NewCaptureRecord2(PDEVICE_EXTENSION Filter, ULONG Code, LONG ReaderId, const UCHAR *Input, ULONG InputLength,
                      const UCHAR *More, ULONG MoreLength)
{
    PCaptureRecord r;
    ULONG capacity;
    UCHAR origin;

    if (Input == NULL)
        InputLength = 0;
    if (More == NULL || (ULONGLONG)InputLength + MoreLength > 0x7FFFFFFFu)
        MoreLength = 0;
    InputLength += MoreLength; /* the whole input from here on */
    if (InputLength <= QW_RECORD_SHORT_BYTES) {
        r = Filter != NULL ? (PCaptureRecord)QW_EXCHANGE(&Filter->Spare, NULL) : NULL;
        if (r == NULL)
            r = (PCaptureRecord)ExAllocateFromNPagedLookasideList(&ShortRecordLookaside);
        capacity = QW_RECORD_SHORT_BYTES;
        origin = RecordShort;
    } else if (InputLength <= QW_RECORD_INLINE_BYTES) {
        r = (PCaptureRecord)ExAllocateFromNPagedLookasideList(&RecordLookaside);
        capacity = QW_RECORD_INLINE_BYTES;
        origin = RecordFromLookaside;
    } else {
        r = (PCaptureRecord)AllocatePool(sizeof(CaptureRecord) + (SIZE_T)InputLength, TAG_RECORD);
        capacity = InputLength;
        origin = RecordFromPool;
    }
    if (r == NULL)
        return NULL;
    RtlZeroMemory(r, sizeof *r);
    r->Generation = QW_LOAD(&CaptureGeneration);
    r->Code = Code;
    r->ReaderId = ReaderId;
    r->Capacity = capacity;
    r->Charge = (ULONG)sizeof(CaptureRecord) + capacity;
    r->Origin = origin;
    if (InputLength != 0) {
        if (InputLength > MoreLength)
            RtlCopyMemory(r->Data, Input, InputLength - MoreLength);
        if (MoreLength != 0)
            RtlCopyMemory(r->Data + (InputLength - MoreLength), More, MoreLength);
        r->InData = r->Data;
        r->InLength = InputLength;
    }
    return r;
}

/* Fills in a record's output; returns the record, which may have moved to
 * a larger block (the short one is then freed). */
_IRQL_requires_max_(DISPATCH_LEVEL) static PCaptureRecord
    SetCaptureOutput(PCaptureRecord Record, const UCHAR *Output, ULONG OutputLength)
{
    Record->OutLength = 0;
    Record->OutData = NULL;
    if (OutputLength == 0 || Output == NULL)
        return Record;
    if (OutputLength > Record->Capacity - Record->InLength && Record->Origin == RecordShort &&
        OutputLength <= QW_RECORD_INLINE_BYTES - Record->InLength) {
        /* A short command with a longer answer: both in a larger block. */
        PCaptureRecord larger = (PCaptureRecord)ExAllocateFromNPagedLookasideList(&RecordLookaside);
        if (larger != NULL) {
            RtlCopyMemory(larger, Record, sizeof *Record + Record->InLength);
            larger->Capacity = QW_RECORD_INLINE_BYTES;
            larger->Charge = (ULONG)sizeof(CaptureRecord) + QW_RECORD_INLINE_BYTES;
            larger->Origin = RecordFromLookaside;
            if (larger->InLength != 0)
                larger->InData = larger->Data;
            ExFreeToNPagedLookasideList(&ShortRecordLookaside, Record);
            Record = larger;
        }
    }
    if (OutputLength <= Record->Capacity - Record->InLength) {
        Record->OutData = Record->Data + Record->InLength;
    } else {
        Record->OutData = (PUCHAR)AllocatePool(OutputLength, TAG_DATA);
        if (Record->OutData == NULL)
            return Record; /* the record says it carries no output */
        Record->OutOwned = 1;
        Record->Charge += OutputLength;
    }
    RtlCopyMemory(Record->OutData, Output, OutputLength);
    Record->OutLength = OutputLength;
    return Record;
}

_IRQL_requires_max_(DISPATCH_LEVEL) static void FreeCaptureRecord(PCaptureRecord Record)
{
    if (Record->Origin == RecordReserved) {
        KIRQL irql;
        KeAcquireSpinLock(&QueueLock, &irql);
        ReserveQueued = FALSE;
        KeReleaseSpinLock(&QueueLock, irql);
        return;
    }
    if (Record->OutOwned)
        ExFreePoolWithTag(Record->OutData, TAG_DATA);
    if (Record->Origin == RecordPack)
        ExFreeToNPagedLookasideList(&PackLookaside, Record);
    else if (Record->Origin == RecordShort)
        ExFreeToNPagedLookasideList(&ShortRecordLookaside, Record);
    else if (Record->Origin == RecordFromLookaside)
        ExFreeToNPagedLookasideList(&RecordLookaside, Record);
    else
        ExFreePoolWithTag(Record, TAG_RECORD);
}

/* Bytes of the queue's budget that a queued entry takes: a record its
 * charge, a pack the frames still to be read. */
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONGLONG RecordBytes(const CaptureRecord *Record)
{
    return Record->Origin == RecordPack ? (ULONGLONG)(Record->InLength - Record->Taken) : Record->Charge;
}

_IRQL_requires_max_(DISPATCH_LEVEL) static ULONGLONG RecordWireBytes(const CaptureRecord *Record);

/* The frame that a captured request's record takes in a pack, or 0 when
 * it is not packed. */
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONG PackedFrameBytes(const CaptureRecord *Record)
{
    ULONGLONG frame = QW_BATCH_FRAME_BYTES + RecordWireBytes(Record);
    if (Record->Origin == RecordReserved || Record->Origin == RecordPack || Record->Code == MARKER_END_OF_CAPTURE ||
        frame > QW_PACK_MAX_FRAME)
        return 0;
    return (ULONG)frame;
}

/* Writes a record as a frame (Frame bytes, see PackedFrameBytes) at the
 * end of the queue's last pack, or of a new pack; FALSE when no pack can
 * be had. QueueLock held. */
_IRQL_requires_(DISPATCH_LEVEL) static BOOLEAN PackRecordLocked(PCaptureRecord Record, ULONG Frame)
{
    PCaptureRecord pack = NULL;
    if (!IsListEmpty(&RecordQueue)) {
        pack = CONTAINING_RECORD(RecordQueue.Blink, CaptureRecord, Link);
        if (pack->Origin != RecordPack || pack->Capacity - pack->InLength < Frame)
            pack = NULL;
    }
    if (pack == NULL) {
        pack = (PCaptureRecord)ExAllocateFromNPagedLookasideList(&PackLookaside);
        if (pack == NULL)
            return FALSE;
        RtlZeroMemory(pack, sizeof *pack);
        pack->ReaderId = -1;
        pack->Capacity = QW_PACK_BYTES;
        pack->Origin = RecordPack;
        InsertTailList(&RecordQueue, &pack->Link);
    }
    qw_put_u32(pack->Data + pack->InLength, Frame - QW_BATCH_FRAME_BYTES);
    DeliverRecordInto(pack->Data + pack->InLength + QW_BATCH_FRAME_BYTES, Frame - QW_BATCH_FRAME_BYTES, Record);
    pack->InLength += Frame;
    return TRUE;
}

/* Writes the next frame's record of a pack at `out` (room for `length`
 * bytes, at least the fixed fields: a longer record is shortened as
 * DeliverRecordInto does) and returns its length; *Frame is the bytes the
 * frame took in the pack. */
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONG
    DeliverPackedInto(PUCHAR out, ULONG length, const CaptureRecord *Pack, PULONG Frame)
{
    const UCHAR *frame = Pack->Data + Pack->Taken;
    ULONG n = qw_get_u32(frame);
    const UCHAR *rec = frame + QW_BATCH_FRAME_BYTES;
    CaptureRecord view;
    *Frame = QW_BATCH_FRAME_BYTES + n;
    if (n <= length) {
        RtlCopyMemory(out, rec, n);
        return n;
    }
    /* Written by PackRecordLocked: the fields are there and consistent. */
    RtlZeroMemory(&view, sizeof view);
    view.Code = qw_get_u32(rec);
    view.ReaderId = (LONG)qw_get_u32(rec + 4);
    view.InLength = qw_get_u32(rec + 8);
    view.InData = (PUCHAR)rec + 12;
    view.OutLength = qw_get_u32(rec + 12 + view.InLength);
    view.OutData = (PUCHAR)rec + 16 + view.InLength;
    view.Status = qw_get_u32(rec + 16 + view.InLength + view.OutLength);
    if (n > QW_RECORD_FIXED_BYTES + view.InLength + view.OutLength) {
        const UCHAR *t = rec + QW_RECORD_FIXED_BYTES + view.InLength + view.OutLength;
        view.Timed = 1;
        view.Completion = qw_get_u64(t);
        view.Duration = qw_get_u64(t + 8);
    }
    return DeliverRecordInto(out, length, &view);
}

/* The oldest waiting read that can still be taken off the list, or NULL.
 * QueueLock held. A read whose cancel routine has already been claimed is
 * left in the list: that routine is about to take it off and complete it. */
_IRQL_requires_(DISPATCH_LEVEL) static PIRP TakeOldestPendingRead(void)
{
    PLIST_ENTRY e;
    for (e = PendingReads.Flink; e != &PendingReads; e = e->Flink) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(e);
            InitializeListHead(e);
            return irp;
        }
    }
    return NULL;
}

/* Hands a record to the oldest waiting read (returned) or queues it, or
 * drops it over the budget (*Dropped). A captured request's record (MayPack)
 * is queued packed when it can be (*Packed: its block is the caller's
 * again). QueueLock held. */
_IRQL_requires_(DISPATCH_LEVEL) static PIRP
    PlaceRecordLocked(PCaptureRecord Record, BOOLEAN MayPack, BOOLEAN *Dropped, BOOLEAN *Packed, PULONG DroppedCount)
{
    BOOLEAN end = Record->Code == MARKER_END_OF_CAPTURE;
    ULONG frame;
    ULONGLONG size;
    PIRP read;
    /* Stamped under the lock, in the order of delivery, so that completion
     * times never go back from one record to the next. */
    if (Record->Timed)
        Record->Completion = SystemTimeNow();
    frame = MayPack ? PackedFrameBytes(Record) : 0;
    size = frame != 0 ? frame : RecordBytes(Record);
    *Dropped = FALSE;
    *Packed = FALSE;
    *DroppedCount = 0;
    if (!end && Record->Generation != CaptureGeneration) {
        /* Captured for a recording that a start (or the end of its owner)
         * has closed: nobody reads it. Not counted against the budget. */
        *Dropped = TRUE;
        return NULL;
    }
    read = TakeOldestPendingRead();
    if (read != NULL)
        return read;
    if (end ? QueuedEndMarkers >= QW_MAX_QUEUED_END_MARKERS : QueuedBytes + size > QW_QUEUE_BYTE_BUDGET) {
        *Dropped = TRUE;
        DroppedRecords++;
        *DroppedCount = DroppedRecords;
    } else if (frame != 0 && PackRecordLocked(Record, frame)) {
        *Packed = TRUE;
        QueuedBytes += size;
    } else {
        /* (No pack to be had: the record queues in its block.) */
        InsertTailList(&RecordQueue, &Record->Link);
        QueuedBytes += RecordBytes(Record);
        if (end)
            QueuedEndMarkers++;
    }
    return NULL;
}

/* After PlaceRecordLocked, with the lock released. */
_IRQL_requires_max_(DISPATCH_LEVEL) static void FinishPlacement(PCaptureRecord Record, PIRP Read, BOOLEAN Dropped,
                                                                ULONG DroppedCount)
{
    if (Read != NULL) {
        /* A read was waiting, so the queue is empty: the record is its. */
        ULONG_PTR bytes = DeliverCaptureRecord(Read, Record);
        FreeCaptureRecord(Record);
        CompletePendingRead(Read, STATUS_SUCCESS, bytes);
    } else if (Dropped) {
        FreeCaptureRecord(Record);
        if (DroppedCount != 0 && (DroppedCount == 1 || DroppedCount % 1000 == 0))
            QW_TRACE("QueueCaptureRecord - queue full, %u records dropped \n", DroppedCount);
    }
}

_IRQL_requires_max_(DISPATCH_LEVEL) static void QueueCaptureRecord(PCaptureRecord Record)
{
    QueueCapturedRecord(NULL, Record);
}

/* Queues a record of a reader (Filter: its extension, or NULL) and, under
 * the same lock, gives the reader a recycled block for its next record.
 * The slot is filled only here, under QueueLock, and emptied by the
 * capture path's atomic exchange: one that finds it empty under the lock
 * knows that it stays empty until its own plain store, so the store needs
 * no interlocked operation (which would cost a full barrier per record). */
_IRQL_requires_max_(DISPATCH_LEVEL) static void QueueCapturedRecord(PDEVICE_EXTENSION Filter, PCaptureRecord Record)
{
    BOOLEAN dropped, packed;
    ULONG count;
    PIRP read;
    KIRQL irql;

    KeAcquireSpinLock(&QueueLock, &irql);
    read = PlaceRecordLocked(Record, Filter != NULL, &dropped, &packed, &count);
    if (Filter != NULL && QW_LOAD(&Filter->Spare) == NULL) {
        if (packed && Record->Origin == RecordShort && !Record->OutOwned) {
            /* Its block is free again, still in this processor's cache. */
            QW_STORE(&Filter->Spare, Record);
            Record = NULL;
        } else if (RecycledCount != 0) {
            /* The block freed last, whose memory is the most likely to be cached. */
            QW_STORE(&Filter->Spare, CONTAINING_RECORD(RemoveTailList(&RecycledRecords), CaptureRecord, Link));
            RecycledCount--;
        }
    }
    KeReleaseSpinLock(&QueueLock, irql);
    if (packed) {
        if (Record != NULL)
            FreeCaptureRecord(Record);
        return;
    }
    FinishPlacement(Record, read, dropped, count);
}

/* Delivered records (Count of them in Done, all short blocks): kept for
 * reuse in one step, or freed when that would pass the bound. */
_IRQL_requires_max_(DISPATCH_LEVEL) static void RecycleRecords(PLIST_ENTRY Done, ULONG Count)
{
    KIRQL irql;
    BOOLEAN kept = FALSE;

    if (IsListEmpty(Done))
        return;
    KeAcquireSpinLock(&QueueLock, &irql);
    if (!ControlClosing && RecycledCount + Count <= QW_MAX_RECYCLED_RECORDS) {
        PLIST_ENTRY first = Done->Flink, last = Done->Blink;
        first->Blink = RecycledRecords.Blink;
        RecycledRecords.Blink->Flink = first;
        last->Flink = &RecycledRecords;
        RecycledRecords.Blink = last;
        RecycledCount += Count;
        kept = TRUE;
    }
    KeReleaseSpinLock(&QueueLock, irql);
    if (kept)
        InitializeListHead(Done);
    else
        while (!IsListEmpty(Done))
            ExFreeToNPagedLookasideList(&ShortRecordLookaside,
                                        CONTAINING_RECORD(RemoveHeadList(Done), CaptureRecord, Link));
}

/* A delivered record: its block goes to `Done` for RecycleRecords when it
 * is a short block, else it is freed. */
_IRQL_requires_max_(DISPATCH_LEVEL) static void RetireRecord(PCaptureRecord Record, PLIST_ENTRY Done, PULONG Count)
{
    if (Record->Origin != RecordShort || Record->OutOwned) {
        FreeCaptureRecord(Record);
        return;
    }
    InsertTailList(Done, &Record->Link);
    (*Count)++;
}

/* Moves every queued record to `Into`. QueueLock held. */
_IRQL_requires_(DISPATCH_LEVEL) static void TakeQueueLocked(PLIST_ENTRY Into)
{
    while (!IsListEmpty(&RecordQueue))
        InsertTailList(Into, RemoveHeadList(&RecordQueue));
    QueuedBytes = 0;
    QueuedEndMarkers = 0;
}

_IRQL_requires_max_(DISPATCH_LEVEL) static void FreeRecordList(PLIST_ENTRY List)
{
    while (!IsListEmpty(List))
        FreeCaptureRecord(CONTAINING_RECORD(RemoveHeadList(List), CaptureRecord, Link));
}

/* A start opens a recording, which a stop's end marker closes: records
 * still queued and requests still in flight from before it are dropped, and
 * the capture belongs to `Owner` (NULL: to no handle). */
_IRQL_requires_max_(DISPATCH_LEVEL) static void BeginRecording(PFILE_OBJECT Owner)
{
    LIST_ENTRY stale;
    KIRQL irql;
    InitializeListHead(&stale);
    KeAcquireSpinLock(&QueueLock, &irql);
    QW_STORE(&CaptureGeneration, CaptureGeneration + 1);
    TakeQueueLocked(&stale);
    CaptureOwner = Owner;
    RecordingOpen = TRUE;
    KeReleaseSpinLock(&QueueLock, irql);
    FreeRecordList(&stale);
}

/* A stop: the capture belongs to no handle any more. */
_IRQL_requires_max_(DISPATCH_LEVEL) static void DisownCapture(void)
{
    KIRQL irql;
    KeAcquireSpinLock(&QueueLock, &irql);
    CaptureOwner = NULL;
    KeReleaseSpinLock(&QueueLock, irql);
}

/* Cleanup of a control-device handle: if the capture is its own, capture
 * switches off (every reader unregistered, as a stop does) and what it
 * captured goes: the records queued and the requests still in flight.
 * Reads of other handles that wait get an end marker. */
_IRQL_requires_max_(DISPATCH_LEVEL) static void EndOwnedCapture(PFILE_OBJECT FileObject)
{
    LIST_ENTRY stale;
    BOOLEAN owner;
    KIRQL irql;

    if (FileObject == NULL)
        return;
    InitializeListHead(&stale);
    /* Under the queue lock, so that no start comes between (the device
     * list's lock nests inside it). Off first, then the recording counted
     * on: a request that still saw capture on carries the old recording
     * and is dropped. */
    KeAcquireSpinLock(&QueueLock, &irql);
    owner = CaptureOwner == FileObject;
    if (owner) {
        SetCaptureAll(FALSE, NULL);
        CaptureOwner = NULL;
        QW_STORE(&CaptureGeneration, CaptureGeneration + 1);
        TakeQueueLocked(&stale);
        RecordingOpen = FALSE;
    }
    KeReleaseSpinLock(&QueueLock, irql);
    FreeRecordList(&stale);
    if (owner) {
        QW_TRACE("DispatchClose - capture of the closed handle switched off \n");
        QueueEndMarker(FALSE);
    }
}

/* The end marker of a stop. It is queued only when someone expects it: the
 * stop switched capture off for some reader, a read is waiting, or a start
 * opened a recording that no end marker has closed yet. Any other stop (a
 * second one, from the program after another handle's stop ended the
 * recording, say) would leave a marker that ends the next recording at
 * once. */
_IRQL_requires_max_(DISPATCH_LEVEL) static void QueueEndMarker(BOOLEAN CaptureSwitchedOff)
{
    PCaptureRecord marker = NewCaptureRecord(MARKER_END_OF_CAPTURE, -1, NULL, 0);
    BOOLEAN dropped = FALSE, packed = FALSE, wanted;
    ULONG count = 0;
    PIRP read = NULL;
    KIRQL irql;

    KeAcquireSpinLock(&QueueLock, &irql);
    wanted = CaptureSwitchedOff || RecordingOpen || !IsListEmpty(&PendingReads);
    if (wanted && marker == NULL && !ReserveQueued) {
        marker = &ReserveEndMarker;
        ReserveQueued = TRUE;
    }
    if (wanted && marker != NULL) {
        RecordingOpen = FALSE;
        read = PlaceRecordLocked(marker, FALSE, &dropped, &packed, &count);
    }
    KeReleaseSpinLock(&QueueLock, irql);
    if (!wanted) {
        if (marker != NULL)
            FreeCaptureRecord(marker);
        return;
    }
    if (marker == NULL) {
        /* Only when the reserve is already queued: that marker ends the
         * recording. */
        QW_TRACE("QueueEndMarker - no memory, the queued end marker serves \n");
        return;
    }
    FinishPlacement(marker, read, dropped, count);
}

/* ---- reads ---------------------------------------------------------------------------------- */

_IRQL_requires_max_(DISPATCH_LEVEL) static BOOLEAN BatchedRead(PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return file != NULL && QW_LOAD(&file->FsContext2) == QW_BATCHED_READS;
}

/* Bytes a record takes in a read whose buffer holds it whole. */
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONGLONG RecordWireBytes(const CaptureRecord *Record)
{
    return (ULONGLONG)QW_RECORD_FIXED_BYTES + Record->InLength + Record->OutLength +
           (Record->Timed ? QW_TIME_BLOCK_BYTES : 0);
}

/* Completes a read that went pending; it held the control device's remove
 * lock until now. */
_IRQL_requires_max_(DISPATCH_LEVEL) static void CompletePendingRead(PIRP Irp, NTSTATUS Status, ULONG_PTR Bytes)
{
    PDEVICE_EXTENSION ext = ExtensionOf(IoGetCurrentIrpStackLocation(Irp)->DeviceObject);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Bytes;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
}

/* Cancel routine of a waiting read (CancelIoEx, the end of its thread or
 * process). Called with the cancel spin lock held. */
_IRQL_requires_(DISPATCH_LEVEL) static void CancelPendingRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    KIRQL irql;
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KeAcquireSpinLock(&QueueLock, &irql);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&QueueLock, irql);
    CompletePendingRead(Irp, STATUS_CANCELLED, 0);
}

/* Cleanup of a control-device handle: its waiting reads are cancelled. */
_IRQL_requires_max_(DISPATCH_LEVEL) static void CancelPendingReads(PFILE_OBJECT FileObject)
{
    LIST_ENTRY mine;
    PLIST_ENTRY e, next;
    KIRQL irql;

    InitializeListHead(&mine);
    KeAcquireSpinLock(&QueueLock, &irql);
    for (e = PendingReads.Flink; e != &PendingReads; e = next) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        next = e->Flink;
        if (IoGetCurrentIrpStackLocation(irp)->FileObject != FileObject)
            continue;
        if (IoSetCancelRoutine(irp, NULL) == NULL)
            continue; /* its cancel routine completes it */
        RemoveEntryList(e);
        InsertTailList(&mine, e);
    }
    KeReleaseSpinLock(&QueueLock, irql);
    while (!IsListEmpty(&mine)) {
        e = RemoveHeadList(&mine);
        InitializeListHead(e);
        CompletePendingRead(CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry), STATUS_CANCELLED, 0);
    }
}

/* What a read takes, in queue order, under the queue's lock: whole entries
 * go to More and are copied once the lock is free; the records of a pack
 * that the read takes only in part are copied now, into their place behind
 * those (up to *TailEnd, with *Tail set). A pack emptied that way is taken
 * off the queue and handed back in *Emptied, to be freed after the lock. */
_IRQL_requires_(DISPATCH_LEVEL) static void TakeForReadLocked(PUCHAR Out, ULONG Length, BOOLEAN Batched,
                                                              PLIST_ENTRY More, PCaptureRecord *Emptied, BOOLEAN *Tail,
                                                              ULONG *TailEnd)
{
    ULONG used = 0;
    while (!IsListEmpty(&RecordQueue)) {
        PCaptureRecord next = CONTAINING_RECORD(RecordQueue.Flink, CaptureRecord, Link);
        if (next->Origin == RecordPack) {
            ULONG left = next->InLength - next->Taken;
            ULONG frame, n;
            if (Batched && (ULONGLONG)used + left <= Length) {
                RemoveEntryList(&next->Link);
                InsertTailList(More, &next->Link);
                QueuedBytes -= left;
                used += left;
                continue;
            }
            /* Its first records, as many as fit (the first one
             * shortened when not even it fits an empty read). */
            while (next->Taken < next->InLength) {
                ULONG need = qw_get_u32(next->Data + next->Taken) + (Batched ? QW_BATCH_FRAME_BYTES : 0);
                if (used != 0 && used + need > Length)
                    break;
                if (Batched) {
                    n = DeliverPackedInto(Out + used + QW_BATCH_FRAME_BYTES, Length - used - QW_BATCH_FRAME_BYTES, next,
                                          &frame);
                    qw_put_u32(Out + used, n);
                    used += QW_BATCH_FRAME_BYTES + n;
                } else {
                    used = DeliverPackedInto(Out, Length, next, &frame);
                }
                next->Taken += frame;
                QueuedBytes -= frame;
                *Tail = TRUE;
                *TailEnd = used;
                if (!Batched)
                    break;
            }
            if (next->Taken == next->InLength) {
                RemoveEntryList(&next->Link);
                *Emptied = next;
            }
            break;
        }
        if (used != 0 && (!Batched || (ULONGLONG)used + QW_BATCH_FRAME_BYTES + RecordWireBytes(next) > Length))
            break;
        RemoveEntryList(&next->Link);
        InsertTailList(More, &next->Link);
        QueuedBytes -= RecordBytes(next);
        used += (ULONG)(QW_BATCH_FRAME_BYTES + RecordWireBytes(next));
        if (next->Code == MARKER_END_OF_CAPTURE) {
            /* An end marker ends the batch. */
            QueuedEndMarkers--;
            break;
        }
        if (!Batched)
            break;
    }
}

_IRQL_requires_max_(DISPATCH_LEVEL) static NTSTATUS DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION ext = ExtensionOf(DeviceObject);
    ULONG length, tailEnd = 0;
    PCaptureRecord emptied = NULL;
    BOOLEAN batched, tail = FALSE, pending = FALSE;
    LIST_ENTRY more;
    KIRQL irql;
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status))
        return CompleteWith(Irp, status, 0);
    if (!ext->IsControlDevice) {
        status = DispatchPassThrough(DeviceObject, Irp);
        IoReleaseRemoveLock(&ext->RemoveLock, Irp);
        return status;
    }
    length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    batched = BatchedRead(Irp);
    if (length < QW_RECORD_FIXED_BYTES + (batched ? QW_BATCH_FRAME_BYTES : 0) ||
        Irp->AssociatedIrp.SystemBuffer == NULL) {
        /* Not even the fixed fields fit: records stay for a read that can
         * take them. */
        status = CompleteWith(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        IoReleaseRemoveLock(&ext->RemoveLock, Irp);
        return status;
    }

    KeAcquireSpinLock(&QueueLock, &irql);
    if (ControlClosing) {
        KeReleaseSpinLock(&QueueLock, irql);
        status = CompleteWith(Irp, STATUS_DELETE_PENDING, 0);
        IoReleaseRemoveLock(&ext->RemoveLock, Irp);
        return status;
    }
    InitializeListHead(&more);
    if (!IsListEmpty(&RecordQueue)) {
        TakeForReadLocked((PUCHAR)Irp->AssociatedIrp.SystemBuffer, length, batched, &more, &emptied, &tail, &tailEnd);
    } else {
        /* Nothing queued: the read waits, pending and cancellable, and the
         * thread that sent it is free (the next record completes it). */
        IoSetCancelRoutine(Irp, CancelPendingRead);
        if (QW_LOAD(&Irp->Cancel) && IoSetCancelRoutine(Irp, NULL) != NULL) {
            KeReleaseSpinLock(&QueueLock, irql);
            status = CompleteWith(Irp, STATUS_CANCELLED, 0);
            IoReleaseRemoveLock(&ext->RemoveLock, Irp);
            return status;
        }
        /* (Cancelled with the routine already claimed: it runs once the
         * lock is free and finds the read in the list.) */
        IoMarkIrpPending(Irp);
        InsertTailList(&PendingReads, &Irp->Tail.Overlay.ListEntry);
        pending = TRUE;
    }
    KeReleaseSpinLock(&QueueLock, irql);
    if (pending)
        return STATUS_PENDING; /* the remove lock stays held until completion */
    {
        LIST_ENTRY done;
        ULONG doneCount = 0;
        ULONG_PTR bytes = 0;
        PUCHAR out = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
        InitializeListHead(&done);
        while (!IsListEmpty(&more)) {
            PCaptureRecord next = CONTAINING_RECORD(RemoveHeadList(&more), CaptureRecord, Link);
            if (next->Origin == RecordPack) {
                /* Its frames are the read's own layout. */
                RtlCopyMemory(out + bytes, next->Data + next->Taken, next->InLength - next->Taken);
                bytes += next->InLength - next->Taken;
            } else if (!batched) {
                bytes = DeliverRecordInto(out, length, next);
            } else {
                ULONG n = DeliverRecordInto(out + bytes + QW_BATCH_FRAME_BYTES,
                                            length - (ULONG)bytes - QW_BATCH_FRAME_BYTES, next);
                qw_put_u32(out + bytes, n);
                bytes += QW_BATCH_FRAME_BYTES + n;
            }
            RetireRecord(next, &done, &doneCount);
        }
        if (tail) /* copied under the lock, behind the rest */
            bytes = tailEnd;
        if (emptied != NULL)
            FreeCaptureRecord(emptied);
        RecycleRecords(&done, doneCount);
        status = CompleteWith(Irp, STATUS_SUCCESS, bytes);
    }
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}

/* Writes a record into a read's buffer in the layout of the protocol and
 * returns its length. A record longer than the buffer is shortened to fit:
 * input first, then output, with the lengths saying what it carries. The
 * buffer holds at least the fixed fields. */
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONG_PTR DeliverCaptureRecord(PIRP Irp, PCaptureRecord Record)
{
    ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    PUCHAR out = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    if (BatchedRead(Irp)) {
        /* The first frame (the read holds at least a frame's fixed fields). */
        ULONG n = DeliverRecordInto(out + QW_BATCH_FRAME_BYTES, length - QW_BATCH_FRAME_BYTES, Record);
        qw_put_u32(out, n);
        return (ULONG_PTR)QW_BATCH_FRAME_BYTES + n;
    }
    return DeliverRecordInto(out, length, Record);
}

/* Writes a record at `out` (room for `length` bytes, at least the fixed
 * fields) and returns its length. */
_IRQL_requires_max_(DISPATCH_LEVEL) static ULONG DeliverRecordInto(PUCHAR out, ULONG length, PCaptureRecord Record)
{
    ULONG n, m, at, tail;

    /* A record longer than the buffer is shortened to fit: input first,
     * then output, with the lengths saying what it carries. The time block
     * stays (unless not even it and the fixed fields fit). */
    tail = Record->Timed ? QW_TIME_BLOCK_BYTES : 0;
    if (length < QW_RECORD_FIXED_BYTES + tail)
        tail = 0;
    n = Record->InLength;
    if (n > length - QW_RECORD_FIXED_BYTES - tail)
        n = length - QW_RECORD_FIXED_BYTES - tail;
    m = Record->OutLength;
    if (m > length - QW_RECORD_FIXED_BYTES - tail - n)
        m = length - QW_RECORD_FIXED_BYTES - tail - n;
    qw_put_u32(out, Record->Code);
    qw_put_u32(out + 4, (ULONG)Record->ReaderId);
    qw_put_u32(out + 8, n);
    if (n)
        RtlCopyMemory(out + 12, Record->InData, n);
    at = 12 + n;
    qw_put_u32(out + at, m);
    if (m)
        RtlCopyMemory(out + at + 4, Record->OutData, m);
    qw_put_u32(out + at + 4 + m, Record->Status);
    if (tail)
        qw_put_time_block(out + at + 8 + m, Record->Completion, Record->Duration);
    return QW_RECORD_FIXED_BYTES + n + m + tail;
}
