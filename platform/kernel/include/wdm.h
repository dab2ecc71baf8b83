/*
 * User-mode kernel layer: the part of the Windows Driver Model that our
 * drivers use, so that the same driver sources build for Windows (against
 * the real headers) and run here inside an ordinary process.
 *
 * Only what our drivers call is here. Names, types and semantics follow the
 * documented WDM interfaces; layouts are our own (nothing here is meant to be
 * binary compatible with Windows). The host side (loading drivers, opening
 * handles, adding readers, the verifier) is in qw_kernel.h.
 */
#ifndef QW_KERNEL_WDM_H
#define QW_KERNEL_WDM_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic types ------------------------------------------------------------ */

#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define VOID void
#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

typedef uint8_t UCHAR, *PUCHAR;
typedef uint16_t USHORT, *PUSHORT;
/* ULONG and LONG are 32 bits wide as on Windows. The C type long is 64 bits on 64-bit Linux, so it
   cannot stand in for them in structures or format strings. */
typedef uint32_t ULONG, *PULONG;
typedef int32_t LONG, *PLONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int16_t CSHORT;
typedef char CHAR, *PCHAR, CCHAR;
typedef const char *PCSTR;
/* One byte wide, so converting a wider flag test can lose the result: 0x100 becomes 0. Compare
   with zero first when the tested bit lies above bit 7. */
typedef uint8_t BOOLEAN, *PBOOLEAN;
/* UTF-16 units of two bytes. On Linux wchar_t has four bytes, so an L"..." literal does not fit a
   PCWSTR here. */
typedef uint16_t WCHAR, *PWCHAR, *PWSTR;
typedef const uint16_t *PCWSTR;
typedef void *PVOID;
typedef void *HANDLE, **PHANDLE;
typedef uintptr_t ULONG_PTR, *PULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
/* Signed on purpose: NT_SUCCESS tests the sign, and codes with the top bit set come out negative. */
typedef int32_t NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL, *PKIRQL;
typedef ULONG DEVICE_TYPE;
typedef CCHAR KPROCESSOR_MODE;

/* The halves overlay QuadPart with the low one first, which matches a little-endian machine. As a
   relative wait, one second is QuadPart = -10000000, in units of 100 ns. */
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
typedef const GUID *LPCGUID;

/* Both lengths count bytes and not characters: the text "AB" has Length 4, and MaximumLength 6 if
   room for a terminator is counted. Code that reads Buffer must stop at Length, as a terminator is
   not promised. */
typedef struct _UNICODE_STRING {
    USHORT Length;        /* bytes, without terminator */
    USHORT MaximumLength; /* bytes */
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

/* Link of a circular list, embedded in the structure it queues; the head is a bare LIST_ENTRY of
   the same kind. CONTAINING_RECORD leads from the link back to its structure. */
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY *Flink;
    struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY *Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

/* Subtracts the field's offset from its address. With a field at offset 16, the address 0x1010
   gives a structure at 0x1000. The address must really be that field of that type, since nothing
   checks it. */
#define CONTAINING_RECORD(address, type, field) ((type *)((char *)(address)-offsetof(type, field)))
#define UNREFERENCED_PARAMETER(p)               ((void)(p))

/* ---- status codes ------------------------------------------------------------- */

#define NT_SUCCESS(s)                   (((NTSTATUS)(s)) >= 0)
/* The top two bits give the severity: values from 0xC0000000 are errors, those from 0x80000000
   warnings. NT_SUCCESS is false for both groups. */
#define STATUS_SUCCESS                  ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0                   ((NTSTATUS)0x00000000L)
/* Positive, so NT_SUCCESS accepts it; a timed wait has to compare with this value explicitly to
   learn that the time ran out. */
#define STATUS_TIMEOUT                  ((NTSTATUS)0x00000102L)
/* Also passes NT_SUCCESS although the request is not finished. A caller that gets it from
   IoCallDriver must wait for completion before it reads the result. */
#define STATUS_PENDING                  ((NTSTATUS)0x00000103L)
/* Returned by a completion routine to stop completion at its level. The driver then owns the
   request again and must complete it, or free it if it allocated it. */
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
/* A warning and not an error: part of the data was delivered, yet NT_SUCCESS is false. Code that
   accepts partial data has to test for it by name. */
#define STATUS_BUFFER_OVERFLOW          ((NTSTATUS)0x80000005L)
#define STATUS_UNSUCCESSFUL             ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED          ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_HANDLE           ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER        ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE           ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST   ((NTSTATUS)0xC0000010L)
#define STATUS_NO_MEMORY                ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED            ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL         ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH     ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID      ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND    ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION    ((NTSTATUS)0xC0000035L)
#define STATUS_DELETE_PENDING           ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES   ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_READY         ((NTSTATUS)0xC00000A3L)
#define STATUS_NOT_SUPPORTED            ((NTSTATUS)0xC00000BBL)
#define STATUS_CANCELLED                ((NTSTATUS)0xC0000120L)
#define STATUS_DEVICE_BUSY              ((NTSTATUS)0x80000011L)
#define STATUS_DEVICE_REMOVED           ((NTSTATUS)0xC00002B6L)
#define STATUS_NO_MEDIA_IN_DEVICE       ((NTSTATUS)0xC0000013L)
#define STATUS_IO_TIMEOUT               ((NTSTATUS)0xC00000B5L)
#define STATUS_DEVICE_PROTOCOL_ERROR    ((NTSTATUS)0xC0000186L)
#define STATUS_INVALID_DEVICE_STATE     ((NTSTATUS)0xC0000184L)
#define STATUS_UNRECOGNIZED_MEDIA       ((NTSTATUS)0xC0000014L)

/* ---- IRQL --------------------------------------------------------------------- */

#define PASSIVE_LEVEL  0
/* Levels are ordered numbers, and a higher one allows less: code at DISPATCH_LEVEL must not block
   or touch paged memory. */
#define APC_LEVEL      1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL     15

KIRQL KeGetCurrentIrql(void);
/* Stores the previous level in OldIrql, which the caller hands to KeLowerIrql; nested raises are
   undone in reverse order. */
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);

/* ---- pool --------------------------------------------------------------------- */

typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;

/* Returns NULL when memory is short, a case a host can provoke for a tag with QwPoolFailNext. The
   block belongs to the caller, is not cleared, and is counted under its tag until freed; one still
   held at unload is a verifier finding. */
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

/* ExAllocatePool2's flags (the zero-filling allocator of newer systems). */
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
/* Flags of ExAllocatePool2, not values of POOL_TYPE; the two sets are not interchangeable. */
#define POOL_FLAG_PAGED     0x0000000000000100ULL
PVOID ExAllocatePool2(ULONGLONG Flags, SIZE_T NumberOfBytes, ULONG Tag);

/* Lookaside lists: fixed-size blocks of non-paged pool kept for reuse.
 * Allocate and Free must be NULL (pool of the list's tag); Depth is chosen
 * by the system. */
typedef struct _NPAGED_LOOKASIDE_LIST {
    SINGLE_LIST_ENTRY ListHead;
    volatile LONG Lock;
    USHORT Depth;
    USHORT Count;
    ULONG Tag;
    SIZE_T Size;
    ULONG TotalAllocates, AllocateMisses, TotalFrees, FreeMisses;
    ULONG Magic;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

/* The list structure belongs to the caller and must stay in place until
   ExDeleteNPagedLookasideList. That call gives back the blocks kept for reuse, which would
   otherwise remain allocated when the driver unloads. */
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Allocate, PVOID Free, ULONG Flags,
                                     SIZE_T Size, ULONG Tag, USHORT Depth);
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
/* May return NULL like any pool allocation. A reused block can still hold its former contents, so
   every field needs setting. */
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

/* ---- memory and strings ------------------------------------------------------------ */

/* As in WDM, the compiler's own copies (inlined when short); a length of 0
 * touches nothing, whatever the pointers. */
static inline void RtlCopyMemory(void *Destination, const void *Source, SIZE_T Length)
{
    /* The C library leaves memcpy with a null pointer undefined even for zero bytes, hence the
       test. The ranges must not overlap; RtlMoveMemory is for those that do. */
    if (Length)
        memcpy(Destination, Source, Length);
}
static inline void RtlMoveMemory(void *Destination, const void *Source, SIZE_T Length)
{
    if (Length)
        memmove(Destination, Source, Length);
}
static inline void RtlZeroMemory(void *Destination, SIZE_T Length)
{
    if (Length)
        memset(Destination, 0, Length);
}
/* Length comes before Fill, the reverse of memset; swapped arguments still compile, because both
   are integers. */
static inline void RtlFillMemory(void *Destination, SIZE_T Length, UCHAR Fill)
{
    if (Length)
        memset(Destination, Fill, Length);
}
/* Returns how many leading bytes agree, unlike memcmp. Two buffers are equal when the result is
   Length, so a result of 0 means that the very first byte differs (or Length was 0). */
SIZE_T RtlCompareMemory(const void *Source1, const void *Source2, SIZE_T Length);
/* Points the string at the source and copies no characters, so the source must outlive it. Such a
   string is not to be passed to RtlFreeUnicodeString. */
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
/* Frees a string that the kernel allocated (IoRegisterDeviceInterface). */
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

/* ---- lists (inline, as in WDM) -------------------------------------------------------- */

static inline void InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }

/* An initialized empty head points to itself. A head that was merely zeroed has a null Flink, so
   it reads as not empty; InitializeListHead has to come first. */
static inline BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead) { return (BOOLEAN)(ListHead->Flink == ListHead); }

/* Needs no head, as the two neighbours are joined directly. Returns TRUE when the list is now
   empty: with one entry A on head H, both neighbours are H. The entry keeps its old links, so
   removing it twice would write into neighbours that may have changed or gone. */
static inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}

/* On an empty list this returns the head itself and leaves the list empty. Callers must ask
   IsListEmpty first, or they would treat the head as a queued structure. */
static inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}

/* Mirror of RemoveHeadList, with the same result on an empty list: the head comes back as if it
   were an entry. */
static inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}

/* With RemoveHeadList this forms a first-in, first-out queue. The list functions take no lock, so
   a list shared between threads needs one around each call. */
static inline void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    /* On an empty list Blink is the head itself, so this store sets the head's Flink and no
       special case is needed. Adding B to H, A makes A point forward to B. */
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}

/* Puts the entry ahead of the others, for example to return a request just taken with
   RemoveHeadList to its old place. */
static inline void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

/* Works as a stack: pushing A and then B makes PopEntryList return B first. The head's Next must
   start as NULL, which marks the end. */
static inline void PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

/* Returns NULL on an empty list, unlike the doubly linked functions, which hand back the head. The
   popped entry's Next is left as it was. */
static inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY First = ListHead->Next;
    if (First != NULL)
        ListHead->Next = First->Next;
    return First;
}

/* ---- spin locks ------------------------------------------------------------------ */

typedef struct _KSPIN_LOCK {
    volatile LONG Locked;
    volatile LONG Owner; /* layer thread number of the holder, 0 when free */
} KSPIN_LOCK, *PKSPIN_LOCK;

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
/* Raises to DISPATCH_LEVEL and stores the former level in OldIrql for the matching release.
   OldIrql should be a local variable, since another processor could overwrite a shared one. The
   lock is not recursive: a holder must not acquire it again. */
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
/* For callers already at DISPATCH_LEVEL; it leaves the level alone and so has nothing to save.
   Release with KeReleaseSpinLockFromDpcLevel, not with KeReleaseSpinLock. */
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

/* ---- events and waits ------------------------------------------------------------- */

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;
typedef enum _MODE { KernelMode = 0, UserMode = 1 } MODE;

typedef struct _KEVENT {
    /* Holds an EVENT_TYPE. A notification event stays signalled until reset and lets every waiter
       through; a synchronization event releases one waiter and resets itself. */
    LONG Type;
    volatile int State; /* bit 0 signalled, above it the sleepers; a futex */
} KEVENT, *PKEVENT;

#define IO_NO_INCREMENT 0

void KeInitializeEvent(PKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
/* Returns the state before the call, nonzero if already signalled. An event on a waiter's stack
   may vanish as soon as that waiter runs, so the setter must not touch it afterwards. */
LONG KeSetEvent(PKEVENT Event, LONG Increment, BOOLEAN Wait);
/* Returns the former state; KeClearEvent does the same reset without reporting it. */
LONG KeResetEvent(PKEVENT Event);
void KeClearEvent(PKEVENT Event);
LONG KeReadStateEvent(PKEVENT Event);
/* Object must be a KEVENT. Timeout: NULL waits forever; otherwise a
 * relative (negative, 100 ns units) or zero time. */
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);

/* ---- objects, devices, drivers, files ------------------------------------------- */

#define FILE_DEVICE_UNKNOWN      0x00000022
#define FILE_DEVICE_SMARTCARD    0x00000031
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a

/* Makes the device's security descriptor apply also to opens that name something below the device,
   and not only to the device name itself. */
#define FILE_DEVICE_SECURE_OPEN 0x00000100

#define DO_VERIFY_VOLUME       0x00000002
/* The buffering flags tell how read and write requests pass data. A filter has to copy them from
   the device below it, or both would expect the buffer in different fields. */
#define DO_BUFFERED_IO         0x00000004
#define DO_EXCLUSIVE           0x00000008
#define DO_DIRECT_IO           0x00000010
/* Set while a device is being built. AddDevice clears it as its last step, once the device is
   attached and its extension is ready for requests. */
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE       0x00002000
#define DO_POWER_INRUSH        0x00004000

/* The method occupies the two lowest bits of a control code, so code & 3 recovers it. */
#define METHOD_BUFFERED   0
#define METHOD_IN_DIRECT  1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER    3
#define FILE_ANY_ACCESS   0
#define FILE_READ_ACCESS  1
#define FILE_WRITE_ACCESS 2
/* Device type from bit 16, access at bits 14 and 15, function at bits 2 to 13, method at bits 0
   and 1. Device 0x22, function 0x800, METHOD_NEITHER and FILE_READ_ACCESS give 0x220000 | 0x4000 |
   0x2000 | 3 = 0x226003. The parts are not masked: a function above 0xFFF would run into the
   access bits. */
#define CTL_CODE(DeviceType, Function, Method, Access)                                                                 \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))

#define GENERIC_READ    0x80000000u
#define GENERIC_WRITE   0x40000000u
#define GENERIC_ALL     0x10000000u
#define FILE_READ_DATA  0x0001u
#define FILE_WRITE_DATA 0x0002u
#define SYNCHRONIZE     0x00100000u

#define FILE_SHARE_READ   0x00000001
#define FILE_SHARE_WRITE  0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE    0x00000200L

/* Major codes are indexes into DRIVER_OBJECT.MajorFunction, so their values fix the table's
   layout. */
#define IRP_MJ_CREATE                  0x00
#define IRP_MJ_CREATE_NAMED_PIPE       0x01
#define IRP_MJ_CLOSE                   0x02
#define IRP_MJ_READ                    0x03
#define IRP_MJ_WRITE                   0x04
#define IRP_MJ_QUERY_INFORMATION       0x05
#define IRP_MJ_SET_INFORMATION         0x06
#define IRP_MJ_FLUSH_BUFFERS           0x09
#define IRP_MJ_DEVICE_CONTROL          0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN                0x10
/* Sent when the last handle to a file object closes, ahead of IRP_MJ_CLOSE, which waits for the
   last reference. Cleanup is where a driver ends the requests it still holds for that file. */
#define IRP_MJ_CLEANUP                 0x12
#define IRP_MJ_POWER                   0x16
#define IRP_MJ_SYSTEM_CONTROL          0x17
#define IRP_MJ_PNP                     0x1b
/* The highest index and not a count: it equals IRP_MJ_PNP, and the dispatch table adds one, which
   makes 28 entries. */
#define IRP_MJ_MAXIMUM_FUNCTION        0x1b

#define IRP_MN_START_DEVICE              0x00
#define IRP_MN_QUERY_REMOVE_DEVICE       0x01
#define IRP_MN_REMOVE_DEVICE             0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE      0x03
#define IRP_MN_STOP_DEVICE               0x04
#define IRP_MN_QUERY_STOP_DEVICE         0x05
#define IRP_MN_CANCEL_STOP_DEVICE        0x06
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
/* Unlike IRP_MN_QUERY_REMOVE_DEVICE this cannot be refused, because the device is already gone.
   IRP_MN_REMOVE_DEVICE still follows and is the place to free things. */
#define IRP_MN_SURPRISE_REMOVAL          0x17

/* Minor codes have meaning only together with the major code: 0x02 is IRP_MN_SET_POWER under
   IRP_MJ_POWER but IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP. */
#define IRP_MN_WAIT_WAKE      0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER      0x02
#define IRP_MN_QUERY_POWER    0x03

/* These bits share the Control byte of a stack location: the pending mark stands beside the
   conditions for calling a completion routine. Setting one must therefore preserve the others. */
#define SL_PENDING_RETURNED  0x01
#define SL_INVOKE_ON_CANCEL  0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR   0x80

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    /* D0, fully on, is 1 and not 0, so a zeroed state reads as unspecified. Larger numbers mean
       less power. */
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE;

/* Holds no hint of which member is valid; the POWER_STATE_TYPE beside it in the stack location
   decides. The value 4 is PowerSystemSleeping3 as a system state but PowerDeviceD3 as a device
   state. */
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined = 0,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
} POWER_ACTION;

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0x0,
    DevicePropertyHardwareID = 0x1,
    DevicePropertyCompatibleIDs = 0x2,
    DevicePropertyClassName = 0x5,
    DevicePropertyClassGuid = 0x6,
    DevicePropertyDriverKeyName = 0x7,
    DevicePropertyManufacturer = 0x8,
    DevicePropertyFriendlyName = 0x9,
    DevicePropertyPhysicalDeviceObjectName = 0xb,
    DevicePropertyEnumeratorName = 0xf
} DEVICE_REGISTRY_PROPERTY;

/* Without this flag IoGetDeviceInterfaces returns enabled interfaces only; with it, registered but
   disabled ones are listed too. */
#define DEVICE_INTERFACE_INCLUDE_NONACTIVE 0x00000001

struct _IRP;
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
/* Declared but not defined here, so driver code can carry pointers to the layer's state but cannot
   reach into it. */
struct QwDeviceState;
struct QwFileState;

/* A function type and not a pointer. A driver can declare its routine with it, as in
   DRIVER_DISPATCH MyDispatch, and the compiler then checks the definition against the signature;
   the P name is the pointer stored in tables. */
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef DRIVER_DISPATCH *PDRIVER_DISPATCH;
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT *DriverObject, struct _DEVICE_OBJECT *PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE *PDRIVER_ADD_DEVICE;
typedef void DRIVER_UNLOAD(struct _DRIVER_OBJECT *DriverObject);
typedef DRIVER_UNLOAD *PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT *DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE *PDRIVER_INITIALIZE;
typedef NTSTATUS IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE *PIO_COMPLETION_ROUTINE;
/* Entered with the cancel spin lock held. The routine must release it with
   IoReleaseCancelSpinLock, passing Irp->CancelIrql, and then complete the request as
   STATUS_CANCELLED. */
typedef void DRIVER_CANCEL(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef DRIVER_CANCEL *PDRIVER_CANCEL;

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT *DriverObject;
    struct _DEVICE_OBJECT *NextDevice;     /* next device of the same driver */
    struct _DEVICE_OBJECT *AttachedDevice; /* the device attached above, if any */
    struct _IRP *CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    /* Memory of the size given to IoCreateDevice, made and freed with the device. Pointers into it
       are dead after IoDeleteDevice. */
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    /* Stack locations a request needs to pass from this device to the bottom. Attaching makes it
       one more than that of the device below, and whoever allocates a request uses the value of
       the device the request is sent to. */
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    struct QwDeviceState *DeviceObjectExtension; /* the layer's own state */
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT *DriverObject;
    /* Set by the driver's entry routine, and called once for each device the driver is to serve or
       filter. */
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    /* Start of a chain through NextDevice. An unload routine that walks it must read NextDevice
       before deleting a device. */
    PDEVICE_OBJECT DeviceObject; /* first device of the driver */
    ULONG Flags;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_UNLOAD DriverUnload;
    /* Filled in by the entry routine. A filter needs a handler for every major code it does not
       treat itself, so that such requests are passed down and not failed. */
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    /* Left to the driver that owns the opened device, usually for state kept per open. A filter
       above it must not use these two fields. */
    PVOID FsContext;
    PVOID FsContext2;
    BOOLEAN DeletePending;
    ULONG Flags;
    UNICODE_STRING FileName;
    struct QwFileState *QwState; /* the layer's own state */
} FILE_OBJECT, *PFILE_OBJECT;

typedef struct _IO_STATUS_BLOCK {
    /* The union has no name, so code writes IoStatus.Status directly. Status fills only part of
       the space that Pointer takes on a 64-bit system. */
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    /* For transfers, the number of bytes returned. With buffered output it also governs how much
       is copied back to the caller, so it must not exceed the output length. */
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

/* One driver's share of a request. Each driver in the stack has its own location, prepared by the
   driver above it with the functions further down. */
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    /* Which member is valid follows from MajorFunction, and for plug and play from MinorFunction
       too. Reading another member gives the same bytes under a wrong meaning. */
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        /* With METHOD_BUFFERED both lengths refer to the one SystemBuffer, where the output
           replaces the input. A handler must take what it needs from the input before it writes,
           and check each length separately. */
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    /* This field and Context must stay last. IoCopyCurrentIrpStackLocationToNext copies up to the
       offset of CompletionRoutine, so a field added behind it would not reach the driver below. */
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

/* A memory descriptor list: here always one buffer of the caller, already
 * mapped (the layer's address space is the requester's). */
typedef struct _MDL {
    /* Further lists of a chain. MmGetMdlByteCount counts only the one it is given. */
    struct _MDL *Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress; /* METHOD_IN_DIRECT / METHOD_OUT_DIRECT output buffer */
    ULONG Flags;
    union {
        struct _IRP *MasterIrp;
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    /* Seen by a completion routine: the driver below marked the request pending. A routine that
       lets completion go on must then call IoMarkIrpPending, so that the mark travels up the
       stack. */
    BOOLEAN PendingReturned;
    CHAR StackCount;
    /* Index of the current stack location, counted from 1 at the bottom. It moves in step with
       CurrentStackLocation, so code that shifts one must shift the other. */
    CHAR CurrentLocation;
    /* Set once cancellation has been asked for. A driver about to queue a request installs its
       cancel routine first and then tests this, or a cancel arriving between the two steps would
       be missed. */
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    /* The volatile applies to the pointer itself, which other threads may change. Exchange it
       through IoSetCancelRoutine instead of assigning it. */
    PDRIVER_CANCEL volatile CancelRoutine;
    PVOID UserBuffer;
    struct {
        struct {
            /* Free for the driver that currently holds the request. The contents do not survive
               passing the request on. */
            PVOID DriverContext[4];
            /* For the queue of the driver holding the request; CONTAINING_RECORD(entry, IRP,
               Tail.Overlay.ListEntry) gets back to the request. Take it off the queue before
               completing it or passing it on. */
            LIST_ENTRY ListEntry;
            struct _IO_STACK_LOCATION *CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
} IRP, *PIRP;

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

/* Arguments are pointer, name, attributes, root and security descriptor. The name is stored as a
   pointer, so the UNICODE_STRING must live as long as the structure is used. The do-while form
   makes the macro one statement, which keeps it valid in an if without braces; p is evaluated
   several times. */
#define InitializeObjectAttributes(p, n, a, r, s)                                                                      \
    do {                                                                                                               \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                                       \
        (p)->RootDirectory = (r);                                                                                      \
        (p)->Attributes = (a);                                                                                         \
        (p)->ObjectName = (n);                                                                                         \
        (p)->SecurityDescriptor = (s);                                                                                 \
        (p)->SecurityQualityOfService = NULL;                                                                          \
    } while (0)

typedef void *POBJECT_TYPE;
/* Points to the variable that holds the type, so callers of ObReferenceObjectByHandle pass
   *IoFileObjectType. */
extern POBJECT_TYPE *IoFileObjectType;

/* ---- devices ---------------------------------------------------------------------- */

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT *DeviceObject);
/* As IoCreateDevice, with a security descriptor in SDDL form that admits
 * only the principals it names. The layer supports the descriptors that
 * grant GENERIC_ALL to SYSTEM (SY) and/or Administrators (BA). */
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid,
                              PDEVICE_OBJECT *DeviceObject);
/* The device should be detached from its stack and its symbolic links deleted first; a link is a
   separate object and does not go away with the device. */
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
/* Returns the device that was on top until now, which may not be TargetDevice, or NULL on failure.
   The result must be kept: requests are passed down to it, and IoDetachDevice takes it later. */
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
/* Takes the lower device, as returned by IoAttachDeviceToDeviceStack, and not the filter's own
   device. */
void IoDetachDevice(PDEVICE_OBJECT TargetDevice);
/* Returns the top of the stack with a reference held, which the caller gives back with
   ObDereferenceObject. */
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);

/* Multi-string list of the interface links of a device (or of every device
 * when PhysicalDeviceObject is NULL); the caller frees it with ExFreePool. */
NTSTATUS IoGetDeviceInterfaces(const GUID *InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PWSTR *SymbolicLinkList);
/* Registration leaves the interface disabled until IoSetDeviceInterfaceState enables it. The link
   name is allocated for the caller, who frees it with RtlFreeUnicodeString. */
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength);

/* ---- requests ---------------------------------------------------------------------- */

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* IoStatus must be filled in before the call. Afterwards the request may already be freed, so the
   driver must not read it, not even to fetch the status it is about to return. */
void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
/* Returns NULL when memory is short. The driver that allocates a request frees it with IoFreeIrp,
   commonly in a completion routine that returns STATUS_MORE_PROCESSING_REQUIRED. */
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
void IoFreeIrp(PIRP Irp);
/* Completion fills IoStatusBlock, signals Event and frees the request, so the caller does not call
   IoFreeIrp. When IoCallDriver returns STATUS_PENDING, the event, the status block and the buffers
   must stay valid until the event is set. */
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
/* TRUE means that a cancel routine was found and called, not that the request has finished. FALSE
   leaves the Cancel flag set for a driver that checks it later. */
BOOLEAN IoCancelIrp(PIRP Irp);
void IoAcquireCancelSpinLock(PKIRQL Irql);
void IoReleaseCancelSpinLock(KIRQL Irql);
/* Swaps the routine atomically and returns the former one. When a driver clears it and gets NULL
   for a request that had one, cancellation has already claimed that request, and the driver must
   leave its completion to the cancel routine. */
PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);

static inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation;
}

/* Locations are used from the highest address down, so the next driver's lies one below. At the
   bottom of the stack there is no next location, and the result must not be used. */
static inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

/* Steps back up by one so that the step down in IoCallDriver lands on the same location: from 3 to
   4 here, then to 3 again, and the driver below sees this driver's parameters. No completion
   routine may be set after this, because the next location would be the driver's own and the
   routine of the driver above would be overwritten. */
static inline void IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

static inline void IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    /* Stops short of CompletionRoutine and Context. Copied along, they would make the routine of
       the driver above run a second time, on behalf of this level. */
    RtlCopyMemory(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    /* Control lies within the copied part, so the pending mark and the invoke bits of this level
       must be cleared for the next. It also means a completion routine has to be set after the
       copy, or its invoke bits would be lost. */
    next->Control = 0;
}

/* A dispatch routine that calls this must return STATUS_PENDING. The mark has to come before the
   request is queued or handed to another thread, which could otherwise complete it first. */
static inline void IoMarkIrpPending(PIRP Irp)
{
    /* Atomic: a completion routine may mark the location while the dispatch
     * routine that passed the request down is still looking at it. */
    __atomic_fetch_or(&IoGetCurrentIrpStackLocation(Irp)->Control, (UCHAR)SL_PENDING_RETURNED, __ATOMIC_ACQ_REL);
}

/* Writes into the next driver's location but names a routine of the calling driver, which runs
   when the drivers below are done. It belongs between preparing that location and IoCallDriver. A
   driver that allocated the request without a location for itself gets a NULL DeviceObject in the
   routine. */
static inline void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                          BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    /* Starts from zero, so bits of an earlier use do not linger. With all three conditions TRUE
       the result is 0x40 | 0x80 | 0x20 = 0xE0; with none, the routine is stored but no invoke bit
       asks for it. */
    next->Control = 0;
    if (InvokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}

/* ---- memory descriptor lists ---------------------------------------------------------- */

typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
/* Combined by OR with a page priority in the Priority argument of MmGetSystemAddressForMdlSafe:
   NormalPagePriority gives 0x40000010. */
#define MdlMappingNoExecute 0x40000000

/* The system address of the buffer an MDL describes, or NULL. */
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);

static inline ULONG MmGetMdlByteCount(const MDL *Mdl) { return Mdl->ByteCount; }

/* As IoSetCompletionRoutine, and the driver of DeviceObject stays loaded
 * (the device referenced) until the routine has returned. Fails with
 * STATUS_INSUFFICIENT_RESOURCES, setting nothing. */
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel);

/* ---- remove locks ------------------------------------------------------------------- */

typedef struct _IO_REMOVE_LOCK {
    volatile LONG Removed;
    /* Counts the holders that removal has to wait for; a missing release therefore leaves
       IoReleaseRemoveLockAndWait waiting. */
    volatile LONG IoCount;
    KEVENT RemoveEvent;
    ULONG AllocateTag;
    ULONG HighWatermark;
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;

void IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark);
/* Taken before a request touches the device and held until it is done with it. Once removal has
   begun this fails, and the caller must complete the request with the returned status and must not
   release the lock. */
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
/* Each successful acquire needs one release with the same Tag. For a request passed down with a
   completion routine, the release usually belongs in that routine. */
void IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
/* The caller must hold the lock itself: its own hold is dropped, new ones are refused, and the
   call returns when the others are gone. The remove handler can detach and delete the device only
   after that. */
void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);

/* ---- files and handles --------------------------------------------------------------- */

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions);
/* Closes file and key handles alike. An object obtained with ObReferenceObjectByHandle stays
   referenced after its handle is closed. */
NTSTATUS ZwClose(HANDLE Handle);

/* ---- registry (values of a driver's service key) ------------------------------------ */

#define KEY_QUERY_VALUE 0x0001u
#define KEY_READ        0x20019u
#define REG_NONE        0u
#define REG_SZ          1u
#define REG_BINARY      3u
#define REG_DWORD       4u

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    /* Declared with one byte but followed by DataLength bytes, so the caller provides a larger
       buffer. Data begins at offset 12, and a REG_DWORD value thus needs 12 + 4 = 16 bytes. Check
       Type and DataLength before reading it as a number. */
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

/* Opens a key by its full name ("\Registry\Machine\..."); a key no host
 * set a value in does not exist (STATUS_OBJECT_NAME_NOT_FOUND). The handle
 * is closed with ZwClose. */
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
/* Only KeyValuePartialInformation. STATUS_BUFFER_TOO_SMALL when not even
 * the fixed part fits, STATUS_BUFFER_OVERFLOW when the data does not
 * (*ResultLength says how much would). */
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength);
/* On success the object carries a new reference, which the caller drops with ObDereferenceObject.
   The type argument guards against a handle of another kind, whose object would be read with the
   wrong layout. */
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID *Object, PVOID HandleInformation);
void ObReferenceObject(PVOID Object);
/* May drop the last reference, and for a file object that lets its close request go out. The
   pointer must not be used afterwards. */
void ObDereferenceObject(PVOID Object);

/* ---- power ----------------------------------------------------------------------------- */

void PoStartNextPowerIrp(PIRP Irp);
/* Takes the place of IoCallDriver for IRP_MJ_POWER requests. In the older power model a driver
   calls PoStartNextPowerIrp first, while the current stack location is still its own. */
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);

/* ---- debug output ---------------------------------------------------------------------- */

#define DPFLTR_IHVDRIVER_ID  77
/* Lower numbers are more severe, so a sink that wants errors and warnings keeps levels up to
   DPFLTR_WARNING_LEVEL. */
#define DPFLTR_ERROR_LEVEL   0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL   2
#define DPFLTR_INFO_LEVEL    3

/* printf-style; %ws and %S take a NUL-terminated UTF-16 string, %wZ a
 * PUNICODE_STRING. */
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);

/* ---- clocks ----------------------------------------------------------------------------- */

/* The system time, UTC, in 100 ns units since 1601-01-01, at the clock's
 * full resolution. */
VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
/* A monotonic counter; *PerformanceFrequency (if given) receives its ticks
 * per second. */
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);

#ifdef __cplusplus
}
#endif

#endif /* QW_KERNEL_WDM_H */
