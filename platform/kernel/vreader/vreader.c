/* Virtual smart card reader driver: see vreader.h. */
#include "vreader.h"

#include "vcard.h"

#define VR_TAG      0x64527656u /* 'VvRd' */
#define VR_MAX_APDU 261u        /* the longest short APDU: 4 + 1 + 255 + 1 */
#define VR_TEXT_MAX 32u

/* State of one reader device. The dispatch routines and the VReader functions that take a reader
   work on it, mostly under Lock. */
typedef struct VREADER_EXTENSION {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT Pdo;
    /* Held by create, close, control, PnP and power requests while they use the device; removal
       waits for them before the device is deleted. */
    IO_REMOVE_LOCK RemoveLock;
    /* Everything below is guarded by Lock. */
    KSPIN_LOCK Lock;
    /* Set by surprise removal or removal and not cleared again. From then on card insertion and
       control requests are refused. */
    BOOLEAN Removed;
    BOOLEAN CardIn;
    /* An SCARD_ state: absent, swallowed (card in, no power), negotiable after a reset, specific
       once a protocol is set. Code compares these with < and >=, so their numeric order matters. */
    ULONG State;
    ULONG Protocol;
    ULONG Unit;
    ULONG Ifsd;
    ULONG SuppressIfsRequest;
    UCHAR Atr[VCARD_MAX_ATR];
    /* 0 while the card has not been powered, after a power-down and without a card. */
    ULONG AtrLength;
    LIST_ENTRY Waiters; /* pending IS_PRESENT / IS_ABSENT requests */
    char Vendor[VR_TEXT_MAX + 1];
    char IfdType[VR_TEXT_MAX + 1];
    vcard Card;
    /* One pair of buffers for the reader. This works because Transmit uses them under Lock, one
       command at a time. */
    UCHAR Apdu[VR_MAX_APDU];
    UCHAR Answer[VCARD_MAX_RESPONSE];
} VREADER_EXTENSION, *PVREADER_EXTENSION;

static DRIVER_DISPATCH VrDispatchCreateClose;
static DRIVER_DISPATCH VrDispatchCleanup;
static DRIVER_DISPATCH VrDispatchControl;
static DRIVER_DISPATCH VrDispatchPnp;
static DRIVER_DISPATCH VrDispatchPower;
static DRIVER_DISPATCH VrDispatchUnsupported;
static DRIVER_ADD_DEVICE VrAddDevice;
static DRIVER_UNLOAD VrUnload;
static DRIVER_CANCEL VrCancelWaiter;

static PVREADER_EXTENSION Ext(PDEVICE_OBJECT d) { return (PVREADER_EXTENSION)d->DeviceExtension; }

/* Returns the status it was given, so that callers need not read the request after completion,
   when it may be gone. */
static NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* Cuts the text at VR_TEXT_MAX characters and terminates it; dst must hold one more than that. */
static void CopyText(char *dst, const char *src)
{
    ULONG i = 0;
    for (; src[i] && i < VR_TEXT_MAX; i++)
        dst[i] = src[i];
    dst[i] = 0;
}

static ULONG TextLength(const char *s)
{
    ULONG n = 0;
    while (s[n])
        n++;
    return n;
}

/* Stores the value byte by byte, lowest first, so p needs no alignment. */
static void PutUlong(PUCHAR p, ULONG v)
{
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
    p[2] = (UCHAR)(v >> 16);
    p[3] = (UCHAR)(v >> 24);
}

static ULONG GetUlong(const UCHAR *p)
{
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

NTSTATUS VReaderDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    ULONG i;
    UNREFERENCED_PARAMETER(RegistryPath);
    /* Fills the whole table first; the assignments below then replace the entries the driver
       handles. */
    for (i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        DriverObject->MajorFunction[i] = VrDispatchUnsupported;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = VrDispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = VrDispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = VrDispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = VrDispatchControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = VrDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = VrDispatchPower;
    DriverObject->DriverExtension->AddDevice = VrAddDevice;
    DriverObject->DriverUnload = VrUnload;
    return STATUS_SUCCESS;
}

/* Nothing is left to free here: each device is deleted when VrDispatchPnp handles its removal. */
static void VrUnload(PDRIVER_OBJECT DriverObject) { UNREFERENCED_PARAMETER(DriverObject); }

/* The 8-bit form of a device property text, or nothing. */
static void PropertyText(PDEVICE_OBJECT Pdo, DEVICE_REGISTRY_PROPERTY Property, char *dst)
{
    WCHAR buf[VR_TEXT_MAX + 1];
    ULONG len = 0, i;
    /* On failure dst keeps the default the caller put there. */
    if (!NT_SUCCESS(IoGetDeviceProperty(Pdo, Property, sizeof buf, buf, &len)))
        return;
    len /= sizeof(WCHAR);
    /* len counts WCHARs here. The loop stops at the terminator, and characters outside ASCII
       become '?'. */
    for (i = 0; i < len && i < VR_TEXT_MAX && buf[i]; i++)
        dst[i] = buf[i] < 0x80 ? (char)buf[i] : '?';
    dst[i] = 0;
}

static NTSTATUS VrAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    PDEVICE_OBJECT fdo = NULL;
    PVREADER_EXTENSION x;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(VREADER_EXTENSION), NULL, FILE_DEVICE_SMARTCARD,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    x = Ext(fdo);
    RtlZeroMemory(x, sizeof *x);
    x->Self = fdo;
    x->Pdo = Pdo;
    IoInitializeRemoveLock(&x->RemoveLock, VR_TAG, 0, 0);
    KeInitializeSpinLock(&x->Lock);
    InitializeListHead(&x->Waiters);
    x->State = SCARD_ABSENT;
    x->Ifsd = 254;
    CopyText(x->Vendor, "Varnolt");
    CopyText(x->IfdType, "Virtual Reader");
    /* Order matters: the manufacturer property, if it can be read, replaces the default.
       VReaderConfigure can replace both texts later. */
    PropertyText(Pdo, DevicePropertyManufacturer, x->Vendor);
    /* Requests can arrive as soon as the device is attached, so the locks, the waiter list and the
       card state are set up before this. */
    x->Lower = IoAttachDeviceToDeviceStack(fdo, Pdo);
    if (x->Lower == NULL) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_BUFFERED_IO;
    /* Comes last, because the I/O manager refuses opens by name or handle while the flag is set. */
    fdo->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

/* Looks only at the device attached directly above Pdo. The driver comparison makes sure that its
   extension really is a VREADER_EXTENSION. Returns NULL otherwise. */
PDEVICE_OBJECT VReaderFromPdo(PDRIVER_OBJECT VReaderDriver, PDEVICE_OBJECT Pdo)
{
    PDEVICE_OBJECT d = Pdo ? Pdo->AttachedDevice : NULL;
    if (d && d->DriverObject == VReaderDriver)
        return d;
    return NULL;
}

void VReaderConfigure(PDEVICE_OBJECT Reader, ULONG Unit, const char *VendorName, const char *IfdType)
{
    PVREADER_EXTENSION x = Ext(Reader);
    KIRQL irql;
    KeAcquireSpinLock(&x->Lock, &irql);
    x->Unit = Unit;
    /* A null text leaves the present one in place. */
    if (VendorName)
        CopyText(x->Vendor, VendorName);
    if (IfdType)
        CopyText(x->IfdType, IfdType);
    KeReleaseSpinLock(&x->Lock, irql);
}

/* ---- presence waits ------------------------------------------------------------ */

static ULONG WaiterCode(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
}

/* Moves the waiters that `pick` selects off the list into `done`, so that
 * they can be completed after the lock is released. A waiter whose cancel
 * routine already runs stays: that routine completes it. Lock held. */
static void TakeWaiters(PVREADER_EXTENSION x, ULONG code, PFILE_OBJECT file, BOOLEAN all, PLIST_ENTRY done)
{
    PLIST_ENTRY e = x->Waiters.Flink;
    while (e != &x->Waiters) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        /* Read before the entry is moved, because InsertTailList rewrites its links. */
        PLIST_ENTRY next = e->Flink;
        /* The first selector given decides: all, then file, then code. A null file therefore means
           selection by control code. */
        BOOLEAN match = all || (file ? IoGetCurrentIrpStackLocation(irp)->FileObject == file : WaiterCode(irp) == code);
        /* Taking the cancel routine away decides who completes the request. A non-null result
           means that it can no longer run, so the request belongs to this call. */
        if (match && IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(e);
            InsertTailList(done, e);
        }
        e = next;
    }
}

/* Call without the lock: completion can run code that enters this driver again and would then wait
   for Lock forever. Each entry is unlinked before its request is completed, as the request may be
   freed at once. */
static void CompleteList(PLIST_ENTRY done, NTSTATUS status)
{
    while (!IsListEmpty(done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
        Complete(irp, status, 0);
    }
}

static void VrCancelWaiter(PDEVICE_OBJECT Device, PIRP Irp)
{
    PVREADER_EXTENSION x = Ext(Device);
    KIRQL irql;
    /* Called with the system-wide cancel lock held. It is released first, with the IRQL saved in
       the request, so the two locks are not nested. */
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KeAcquireSpinLock(&x->Lock, &irql);
    /* The request is still linked, since TakeWaiters leaves alone a waiter whose cancel routine
       has been taken. Lock protects its neighbours in the list. */
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&x->Lock, irql);
    Complete(Irp, STATUS_CANCELLED, 0);
}

/* Completes the request now if the card is already where it asks for, else
 * keeps it pending until it is. Lock held on entry, released here. */
static NTSTATUS WaitPresence(PVREADER_EXTENSION x, PIRP Irp, BOOLEAN wantPresent, KIRQL irql)
{
    if ((x->CardIn != 0) == (wantPresent != 0)) {
        KeReleaseSpinLock(&x->Lock, irql);
        return Complete(Irp, STATUS_SUCCESS, 0);
    }
    /* The order counts: the request must be in the list and marked pending before the cancel
       routine is set, because that routine may run at once and unlinks the entry. */
    InsertTailList(&x->Waiters, &Irp->Tail.Overlay.ListEntry);
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, VrCancelWaiter);
    /* Catches a cancel that came before the routine was set and so found none to call. If the
       exchange returns NULL, the routine is already running and waits for Lock; it then completes
       the request. */
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&x->Lock, irql);
        Complete(Irp, STATUS_CANCELLED, 0);
        /* The request was marked pending, so STATUS_PENDING must be returned even though it is
           already completed. */
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&x->Lock, irql);
    return STATUS_PENDING;
}

/* ---- card insertion and removal ------------------------------------------------ */

NTSTATUS VReaderInsertCard(PDEVICE_OBJECT Reader, ULONG Serial)
{
    PVREADER_EXTENSION x = Ext(Reader);
    LIST_ENTRY done;
    KIRQL irql;
    InitializeListHead(&done);
    KeAcquireSpinLock(&x->Lock, &irql);
    if (x->Removed || x->CardIn) {
        KeReleaseSpinLock(&x->Lock, irql);
        return x->Removed ? STATUS_DELETE_PENDING : STATUS_DEVICE_BUSY;
    }
    /* Makes a fresh card: changes made to one inserted earlier are lost, even with the same
       serial. */
    vcard_init(&x->Card, Serial);
    x->CardIn = TRUE;
    /* The card is in but has no power. It needs a reset through Power and then SetProtocol before
       Transmit accepts it. */
    x->State = SCARD_SWALLOWED;
    x->Protocol = SCARD_PROTOCOL_UNDEFINED;
    x->AtrLength = 0;
    /* Waiters are only collected under the lock; they are completed after its release. */
    TakeWaiters(x, IOCTL_SMARTCARD_IS_PRESENT, NULL, FALSE, &done);
    KeReleaseSpinLock(&x->Lock, irql);
    CompleteList(&done, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

/* Card gone: state, protocol and ATR forgotten. Lock held. */
static void CardOut(PVREADER_EXTENSION x, PLIST_ENTRY done)
{
    x->CardIn = FALSE;
    x->State = SCARD_ABSENT;
    x->Protocol = SCARD_PROTOCOL_UNDEFINED;
    x->AtrLength = 0;
    /* Requests waiting for absence go to the caller's list, which the caller completes once it has
       released Lock. */
    TakeWaiters(x, IOCTL_SMARTCARD_IS_ABSENT, NULL, FALSE, done);
}

NTSTATUS VReaderRemoveCard(PDEVICE_OBJECT Reader)
{
    PVREADER_EXTENSION x = Ext(Reader);
    LIST_ENTRY done;
    KIRQL irql;
    InitializeListHead(&done);
    KeAcquireSpinLock(&x->Lock, &irql);
    if (!x->CardIn) {
        KeReleaseSpinLock(&x->Lock, irql);
        return STATUS_NO_MEDIA;
    }
    CardOut(x, &done);
    KeReleaseSpinLock(&x->Lock, irql);
    CompleteList(&done, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

BOOLEAN VReaderCardPresent(PDEVICE_OBJECT Reader)
{
    PVREADER_EXTENSION x = Ext(Reader);
    KIRQL irql;
    BOOLEAN in;
    KeAcquireSpinLock(&x->Lock, &irql);
    in = x->CardIn;
    KeReleaseSpinLock(&x->Lock, irql);
    return in;
}

/* ---- requests -------------------------------------------------------------------- */

static NTSTATUS VrDispatchUnsupported(PDEVICE_OBJECT Device, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Device);
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS VrDispatchCreateClose(PDEVICE_OBJECT Device, PIRP Irp)
{
    PVREADER_EXTENSION x = Ext(Device);
    NTSTATUS status = IoAcquireRemoveLock(&x->RemoveLock, Irp);
    if (!NT_SUCCESS(status))
        return Complete(Irp, status, 0);
    Complete(Irp, STATUS_SUCCESS, 0);
    IoReleaseRemoveLock(&x->RemoveLock, Irp);
    return STATUS_SUCCESS;
}

/* A handle's cleanup ends the presence waits it left pending. */
static NTSTATUS VrDispatchCleanup(PDEVICE_OBJECT Device, PIRP Irp)
{
    PVREADER_EXTENSION x = Ext(Device);
    LIST_ENTRY done;
    KIRQL irql;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    InitializeListHead(&done);
    KeAcquireSpinLock(&x->Lock, &irql);
    /* Without a file object TakeWaiters would select by control code instead, so the call is
       skipped. */
    if (file)
        TakeWaiters(x, 0, file, FALSE, &done);
    KeReleaseSpinLock(&x->Lock, irql);
    CompleteList(&done, STATUS_CANCELLED);
    return Complete(Irp, STATUS_SUCCESS, 0);
}

/* Writes one attribute value into out (capacity outLen); returns the
 * status and sets *bytes. Lock held. */
static NTSTATUS GetAttribute(PVREADER_EXTENSION x, ULONG id, PUCHAR out, ULONG outLen, ULONG *bytes)
{
    /* Numbers go through value and are written as 4 bytes. Texts and byte strings set data and len
       instead. Texts are returned without a terminator. */
    ULONG value = 0;
    const UCHAR *data = NULL;
    ULONG len = 4;
    UCHAR byteValue;
    *bytes = 0;
    switch (id) {
    case SCARD_ATTR_VENDOR_NAME:
        data = (const UCHAR *)x->Vendor;
        len = TextLength(x->Vendor);
        break;
    case SCARD_ATTR_VENDOR_IFD_TYPE:
        data = (const UCHAR *)x->IfdType;
        len = TextLength(x->IfdType);
        break;
    case SCARD_ATTR_VENDOR_IFD_VERSION: value = 0x01000000u; break; /* 1.0.0 */
    case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
        data = (const UCHAR *)"VR-0001";
        len = 7;
        break;
    /* The unit goes into the low 16 bits: unit 3 gives 0x00F00003. */
    case SCARD_ATTR_CHANNEL_ID: value = 0x00F00000u | (x->Unit & 0xFFFFu); break;
    case SCARD_ATTR_PROTOCOL_TYPES: value = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1; break;
    case SCARD_ATTR_DEFAULT_CLK:
    case SCARD_ATTR_MAX_CLK:
    case SCARD_ATTR_CURRENT_CLK: value = 3580; break;
    case SCARD_ATTR_DEFAULT_DATA_RATE: value = 9600; break;
    case SCARD_ATTR_MAX_DATA_RATE: value = 115200; break;
    case SCARD_ATTR_MAX_IFSD: value = 254; break;
    case SCARD_ATTR_POWER_MGMT_SUPPORT: value = 1; break;
    case SCARD_ATTR_DEVICE_UNIT: value = x->Unit; break;
    case SCARD_ATTR_DEVICE_IN_USE: value = 0; break;
    case SCARD_ATTR_SUPRESS_T1_IFS_REQUEST: value = x->SuppressIfsRequest; break;
    case SCARD_ATTR_CURRENT_PROTOCOL_TYPE: value = x->Protocol; break;
    case SCARD_ATTR_CURRENT_IFSC: value = 254; break;
    case SCARD_ATTR_CURRENT_IFSD: value = x->Ifsd; break;
    case SCARD_ATTR_CURRENT_BWT: value = 4; break;
    case SCARD_ATTR_CURRENT_CWT: value = 5; break;
    case SCARD_ATTR_ICC_PRESENCE:
        byteValue = x->CardIn ? 2 : 0; /* 2: in position */
        data = &byteValue;
        len = 1;
        break;
    case SCARD_ATTR_ICC_INTERFACE_STATUS:
        byteValue = x->State >= SCARD_NEGOTIABLE ? 1 : 0; /* contacts active */
        data = &byteValue;
        len = 1;
        break;
    case SCARD_ATTR_ATR_STRING:
        if (!x->CardIn)
            return STATUS_NO_MEDIA;
        /* The card is in but has not been reset since insertion or power-down, so there is no ATR
           to return. */
        if (x->AtrLength == 0)
            return STATUS_INVALID_DEVICE_STATE;
        data = x->Atr;
        len = x->AtrLength;
        break;
    default: return STATUS_NOT_SUPPORTED;
    }
    /* Checked before the first write, so a short buffer is left unchanged and *bytes stays 0. */
    if (outLen < len)
        return STATUS_BUFFER_TOO_SMALL;
    if (data)
        RtlCopyMemory(out, data, len);
    else
        PutUlong(out, value);
    *bytes = len;
    return STATUS_SUCCESS;
}

/* The input is the attribute id and a new value, 4 bytes each; further bytes are ignored. Lock
   held. */
static NTSTATUS SetAttribute(PVREADER_EXTENSION x, const UCHAR *in, ULONG inLen)
{
    ULONG id, value;
    if (inLen < 8)
        return STATUS_INVALID_PARAMETER;
    id = GetUlong(in);
    value = GetUlong(in + 4);
    switch (id) {
    case SCARD_ATTR_SUPRESS_T1_IFS_REQUEST: x->SuppressIfsRequest = value ? 1 : 0; return STATUS_SUCCESS;
    case SCARD_ATTR_CURRENT_IFSD:
        if (value == 0 || value > 254)
            return STATUS_INVALID_PARAMETER;
        x->Ifsd = value;
        return STATUS_SUCCESS;
    default: return STATUS_NOT_SUPPORTED;
    }
}

static NTSTATUS Power(PVREADER_EXTENSION x, ULONG how, PUCHAR out, ULONG outLen, ULONG *bytes)
{
    *bytes = 0;
    if (how > SCARD_WARM_RESET)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!x->CardIn)
        return STATUS_NO_MEDIA;
    /* Keeps the card's contents. Its security state is cleared by the vcard_reset of the next
       power-up, and until then Transmit refuses commands. */
    if (how == SCARD_POWER_DOWN) {
        x->State = SCARD_SWALLOWED;
        x->Protocol = SCARD_PROTOCOL_UNDEFINED;
        x->AtrLength = 0;
        return STATUS_SUCCESS;
    }
    if (how == SCARD_WARM_RESET && x->State < SCARD_POWERED)
        return STATUS_INVALID_DEVICE_STATE; /* a warm reset needs power */
    /* Cold and warm reset do the same work. Both also forget the protocol, so SetProtocol must be
       called again before the next Transmit. */
    vcard_reset(&x->Card);
    x->AtrLength = (ULONG)vcard_atr(&x->Card, x->Atr, sizeof x->Atr);
    x->State = SCARD_NEGOTIABLE;
    x->Protocol = SCARD_PROTOCOL_UNDEFINED;
    if (outLen < x->AtrLength)
        return STATUS_BUFFER_TOO_SMALL; /* the card is reset all the same */
    RtlCopyMemory(out, x->Atr, x->AtrLength);
    *bytes = x->AtrLength;
    return STATUS_SUCCESS;
}

/* Chooses a protocol from the mask in wanted and returns the choice in out. Lock held. */
static NTSTATUS SetProtocol(PVREADER_EXTENSION x, ULONG wanted, PUCHAR out, ULONG outLen, ULONG *bytes)
{
    ULONG chosen;
    *bytes = 0;
    if (outLen < 4)
        return STATUS_BUFFER_TOO_SMALL;
    if (!x->CardIn)
        return STATUS_NO_MEDIA;
    if (x->State < SCARD_NEGOTIABLE)
        return STATUS_INVALID_DEVICE_STATE;
    if (wanted & SCARD_PROTOCOL_DEFAULT)
        wanted |= SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    /* T=1 wins if both are offered. */
    if (wanted & SCARD_PROTOCOL_T1)
        chosen = SCARD_PROTOCOL_T1;
    else if (wanted & SCARD_PROTOCOL_T0)
        chosen = SCARD_PROTOCOL_T0;
    else
        return STATUS_INVALID_DEVICE_REQUEST;
    if (x->State == SCARD_SPECIFIC && chosen != x->Protocol && !(wanted & x->Protocol))
        return STATUS_INVALID_DEVICE_STATE; /* another protocol needs a reset first */
    /* A protocol already in use is kept if the mask allows it: with T=0 active, asking for T=0 or
       T=1 returns T=0, although T=1 was picked above. Asking for T=1 alone has been refused by the
       test before. */
    if (x->State == SCARD_SPECIFIC && (wanted & x->Protocol))
        chosen = x->Protocol;
    x->Protocol = chosen;
    x->State = SCARD_SPECIFIC;
    PutUlong(out, chosen);
    *bytes = 4;
    return STATUS_SUCCESS;
}

/* in and out share the request's buffer: the APDU is copied out first. */
static NTSTATUS Transmit(PVREADER_EXTENSION x, PUCHAR buf, ULONG inLen, ULONG outLen, ULONG *bytes)
{
    ULONG protocol, pciLen, apduLen;
    size_t answerLen;
    *bytes = 0;
    if (inLen < SCARD_IO_REQUEST_BYTES)
        return STATUS_INVALID_PARAMETER;
    protocol = GetUlong(buf);
    pciLen = GetUlong(buf + 4);
    /* The header may be longer than the fixed part, and the APDU starts after pciLen bytes. The
       upper bound keeps the subtraction below from wrapping. */
    if (pciLen < SCARD_IO_REQUEST_BYTES || pciLen > inLen)
        return STATUS_INVALID_PARAMETER;
    apduLen = inLen - pciLen;
    /* The upper bound is the size of x->Apdu, so the copy below fits. */
    if (apduLen < 4 || apduLen > VR_MAX_APDU)
        return STATUS_INVALID_PARAMETER;
    if (!x->CardIn)
        return STATUS_NO_MEDIA;
    /* The protocol named in the request header must be the one SetProtocol settled on. */
    if (x->State != SCARD_SPECIFIC || protocol != x->Protocol)
        return STATUS_INVALID_DEVICE_STATE;
    RtlCopyMemory(x->Apdu, buf + pciLen, apduLen);
    answerLen = vcard_process(&x->Card, x->Protocol == SCARD_PROTOCOL_T1 ? VCARD_PROTOCOL_T1 : VCARD_PROTOCOL_T0,
                              x->Apdu, apduLen, x->Answer);
    /* The size of the answer is known only after the card has run the command. A too small buffer
       loses the answer, but what the command changed on the card stays. */
    if (outLen < SCARD_IO_REQUEST_BYTES + answerLen)
        return STATUS_BUFFER_TOO_SMALL;
    PutUlong(buf, x->Protocol);
    PutUlong(buf + 4, SCARD_IO_REQUEST_BYTES);
    RtlCopyMemory(buf + SCARD_IO_REQUEST_BYTES, x->Answer, answerLen);
    *bytes = (ULONG)(SCARD_IO_REQUEST_BYTES + answerLen);
    return STATUS_SUCCESS;
}

/* One delay for all readers, in milliseconds; 0 turns it off. */
static volatile ULONG TransmitDelayMs;

void VReaderSetTransmitDelay(ULONG Milliseconds) { TransmitDelayMs = Milliseconds; }

/* Waits in the requester's thread (passive level), outside every lock. */
static void DelayTransmit(void)
{
    ULONG ms = TransmitDelayMs;
    KEVENT never;
    LARGE_INTEGER timeout;
    if (ms == 0)
        return;
    /* Nobody signals this event, so the wait ends through the timeout. */
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    /* Negative means relative time, in units of 100 ns: 5 ms is -50000. */
    timeout.QuadPart = -(LONGLONG)ms * 10000;
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
}

static NTSTATUS VrDispatchControl(PDEVICE_OBJECT Device, PIRP Irp)
{
    PVREADER_EXTENSION x = Ext(Device);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLen = sl->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLen = sl->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buf = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    ULONG bytes = 0;
    LIST_ENTRY done;
    KIRQL irql;
    NTSTATUS status = IoAcquireRemoveLock(&x->RemoveLock, Irp);
    if (!NT_SUCCESS(status))
        return Complete(Irp, status, 0);
    /* Without a buffer both lengths count as 0, so the length checks of the handlers refuse the
       request before they touch buf. */
    if (buf == NULL)
        inLen = outLen = 0;
    InitializeListHead(&done);
    KeAcquireSpinLock(&x->Lock, &irql);
    if (x->Removed) {
        status = STATUS_DELETE_PENDING;
    } else {
        switch (code) {
        case IOCTL_SMARTCARD_IS_PRESENT:
        case IOCTL_SMARTCARD_IS_ABSENT:
            /* WaitPresence has released Lock and the request may already be completed, so this
               path returns directly and skips the common ending. Irp serves only as the tag of the
               remove lock here. */
            status = WaitPresence(x, Irp, code == IOCTL_SMARTCARD_IS_PRESENT, irql);
            IoReleaseRemoveLock(&x->RemoveLock, Irp);
            return status;
        case IOCTL_SMARTCARD_POWER:
            /* Input and output share buf. The command code is read as an argument before Power
               writes the ATR over it; the attribute and protocol cases rely on the same order. */
            status = inLen < 4 ? STATUS_INVALID_PARAMETER : Power(x, GetUlong(buf), buf, outLen, &bytes);
            break;
        case IOCTL_SMARTCARD_GET_ATTRIBUTE:
            status = inLen < 4 ? STATUS_INVALID_PARAMETER : GetAttribute(x, GetUlong(buf), buf, outLen, &bytes);
            break;
        case IOCTL_SMARTCARD_SET_ATTRIBUTE: status = SetAttribute(x, buf, inLen); break;
        case IOCTL_SMARTCARD_SET_PROTOCOL:
            status = inLen < 4 ? STATUS_INVALID_PARAMETER : SetProtocol(x, GetUlong(buf), buf, outLen, &bytes);
            break;
        case IOCTL_SMARTCARD_TRANSMIT: status = Transmit(x, buf, inLen, outLen, &bytes); break;
        case IOCTL_SMARTCARD_GET_STATE:
            if (outLen < 4) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                PutUlong(buf, x->State);
                bytes = 4;
                status = STATUS_SUCCESS;
            }
            break;
        case IOCTL_SMARTCARD_GET_LAST_ERROR:
            if (outLen < 4) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                PutUlong(buf, 0);
                bytes = 4;
                status = STATUS_SUCCESS;
            }
            break;
        case IOCTL_SMARTCARD_EJECT:
            if (!x->CardIn) {
                status = STATUS_NO_MEDIA;
            } else {
                /* Takes the card out as VReaderRemoveCard does. Waiters for absence land in done
                   and are completed after the lock is released. */
                CardOut(x, &done);
                status = STATUS_SUCCESS;
            }
            break;
        case IOCTL_SMARTCARD_SWALLOW:
        case IOCTL_SMARTCARD_CONFISCATE: status = STATUS_NOT_SUPPORTED; break;
        default: status = STATUS_INVALID_DEVICE_REQUEST; break;
        }
    }
    KeReleaseSpinLock(&x->Lock, irql);
    CompleteList(&done, STATUS_SUCCESS);
    /* The card has already run the command, so only the completion is late. Failed transmits are
       delayed too. */
    if (code == IOCTL_SMARTCARD_TRANSMIT)
        DelayTransmit();
    Complete(Irp, status, bytes);
    IoReleaseRemoveLock(&x->RemoveLock, Irp);
    return status;
}

static NTSTATUS VrDispatchPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
    PVREADER_EXTENSION x = Ext(Device);
    UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    LIST_ENTRY done;
    KIRQL irql;
    NTSTATUS status = IoAcquireRemoveLock(&x->RemoveLock, Irp);
    if (!NT_SUCCESS(status))
        return Complete(Irp, status, 0);
    /* Both kinds of removal end the presence waits. Setting Removed under the same lock keeps a
       later control request from adding a new waiter after the list was emptied. */
    if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) {
        InitializeListHead(&done);
        KeAcquireSpinLock(&x->Lock, &irql);
        x->Removed = TRUE;
        TakeWaiters(x, 0, NULL, TRUE, &done);
        KeReleaseSpinLock(&x->Lock, irql);
        CompleteList(&done, STATUS_DELETE_PENDING);
    }
    if (minor == IRP_MN_REMOVE_DEVICE) {
        PDEVICE_OBJECT lower = x->Lower;
        /* Releases this request's hold, lets no new one in and waits for the others to finish.
           After that no holder uses the extension, so the device can be taken down. */
        IoReleaseRemoveLockAndWait(&x->RemoveLock, Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(lower, Irp);
        /* The lower driver sees the removal first; then this device leaves the stack and is
           deleted. The extension goes with it, so x must not be used afterwards. */
        IoDetachDevice(lower);
        IoDeleteDevice(Device);
        return status;
    }
    /* Other PnP requests, surprise removal included, go down unchanged, and the lower driver's
       status is returned. */
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(x->Lower, Irp);
    IoReleaseRemoveLock(&x->RemoveLock, Irp);
    return status;
}

static NTSTATUS VrDispatchPower(PDEVICE_OBJECT Device, PIRP Irp)
{
    PVREADER_EXTENSION x = Ext(Device);
    NTSTATUS status = IoAcquireRemoveLock(&x->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        /* Called on the failure path too, so that the power manager can send the next power
           request. */
        PoStartNextPowerIrp(Irp);
        return Complete(Irp, status, 0);
    }
    /* Must come before the request is passed on, while the current stack location still belongs to
       this driver. */
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    status = PoCallDriver(x->Lower, Irp);
    IoReleaseRemoveLock(&x->RemoveLock, Irp);
    return status;
}
