// I/O manager part of the kernel layer: device objects and names, device
// stacks, requests and their completion, cancellation, file objects and
// handles, and the application side (buffered I/O on handles).
#include "internal.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace qwk {

// ---- object namespace ----------------------------------------------------------------

namespace {
// The layer's tables are never destroyed: a host's threads may still be
// inside a request when the process ends and static destructors run (pcscd
// exits with the threads of its readers' servers blocked in reads).
std::mutex g_objectLock;
auto &g_devices = *new std::map<std::string, PDEVICE_OBJECT>; // upper-case name -> device
auto &g_links = *new std::map<std::string, std::string>;      // upper-case link -> target
// The handle table has a lock of its own: every request looks its handle
// up, and threads doing I/O should not meet on the object lock for that.
auto &g_handleLock = *new std::shared_mutex;
auto &g_handles = *new std::unordered_map<uintptr_t, PFILE_OBJECT>;
uintptr_t g_nextHandle = 0x100;
// Device objects of each driver still in memory (deleted ones that files or
// attached devices still refer to included); under g_objectLock.
auto &g_liveDevices = *new std::unordered_map<PDRIVER_OBJECT, long>;

std::string Normalize(const std::string &path)
{
    static const char *prefixes[] = {"\\\\.\\", "\\DosDevices\\", "\\GLOBAL??\\", "\\??\\"};
    for (const char *p : prefixes) {
        size_t n = strlen(p);
        if (path.size() >= n && Upper(path.substr(0, n)) == Upper(p))
            return "\\??\\" + path.substr(n);
    }
    return path;
}
} // namespace

std::mutex &ObjectLock() { return g_objectLock; }

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT d)
{
    while (d->AttachedDevice)
        d = d->AttachedDevice;
    return d;
}

PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT d)
{
    while (d->DeviceObjectExtension->attachedTo)
        d = d->DeviceObjectExtension->attachedTo;
    return d;
}

std::shared_ptr<PnpNode> NodeOf(PDEVICE_OBJECT d) { return BottomOfStack(d)->DeviceObjectExtension->node; }

void DeviceReference(PDEVICE_OBJECT d) { d->DeviceObjectExtension->refs.fetch_add(1); }

// Drops a reference without the object lock unless it may be the last.
void DeviceDereferenceQuick(PDEVICE_OBJECT d)
{
    std::atomic<long> &refs = d->DeviceObjectExtension->refs;
    long r = refs.load();
    while (r > 1)
        if (refs.compare_exchange_weak(r, r - 1))
            return;
    std::lock_guard<std::mutex> g(g_objectLock);
    DeviceDereference(d);
}

void DeviceDereference(PDEVICE_OBJECT d)
{
    if (d->DeviceObjectExtension->refs.fetch_sub(1) == 1) {
        auto live = g_liveDevices.find(d->DriverObject);
        if (live != g_liveDevices.end() && --live->second == 0)
            g_liveDevices.erase(live);
        delete d->DeviceObjectExtension;
        free(d);
    }
}

PDEVICE_OBJECT LookupDevice(const std::string &path, NTSTATUS *status)
{
    std::string p = Normalize(path);
    std::lock_guard<std::mutex> g(g_objectLock);
    for (int hop = 0; hop < 8; hop++) {
        std::string key = Upper(p);
        auto l = g_links.find(key);
        if (l != g_links.end()) {
            p = Normalize(l->second);
            continue;
        }
        auto d = g_devices.find(key);
        if (d != g_devices.end()) {
            DeviceReference(d->second);
            *status = STATUS_SUCCESS;
            return d->second;
        }
        break;
    }
    *status = STATUS_OBJECT_NAME_NOT_FOUND;
    return nullptr;
}

void AddSymlink(const std::string &link, const std::string &target)
{
    std::lock_guard<std::mutex> g(g_objectLock);
    g_links[Upper(Normalize(link))] = target;
}

void RemoveSymlink(const std::string &link)
{
    std::lock_guard<std::mutex> g(g_objectLock);
    g_links.erase(Upper(Normalize(link)));
}

bool DriverIdle(PDRIVER_OBJECT driver)
{
    std::lock_guard<std::mutex> g(g_objectLock);
    return driver->DeviceObject == nullptr && g_liveDevices.count(driver) == 0;
}

bool AllDevicesOfDriverFree(PDRIVER_OBJECT driver)
{
    std::lock_guard<std::mutex> g(g_objectLock);
    for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
        QwDeviceState *s = d->DeviceObjectExtension;
        if (s->attachedTo || d->AttachedDevice || s->refs.load() > 1)
            return false;
    }
    return true;
}

// ---- requests ---------------------------------------------------------------------------------

namespace {
enum { kInDriver = 0, kCompleting = 1, kCompleted = 2 };

constexpr uint32_t kIrpMagic = 0x49525021u; // "IRP!"

struct IrpBlock {
    IrpBlock *prev, *next; // in the list of its shard
    LIST_ENTRY fileLink;   // in its file's pending list, while DoIo waits for it
    bool leftPending;      // its dispatch routine returned STATUS_PENDING (file lock)
    uint32_t magic;        // kIrpMagic while the block lives
    uint32_t shard;
    int holds;
    int state;
    int kind;
    int reserved;
    void *systemBuffer;
    void *userOut;
    ULONG userOutLen;
    KEVENT done;
    IRP irp;
};

// Per stack location: which driver got it, and the pending check's state
// (1: dispatch returned STATUS_PENDING, 2: the completion pass went by).
struct LocationShadow {
    PDRIVER_OBJECT driver;
    int pendingCheck;
    UCHAR major;
    PDEVICE_OBJECT keep; // referenced until this location's completion routine has run
};

// Live requests, in lists by shard (see the pool); only the checks at
// unload walk them.
struct IrpShard {
    std::mutex lock;
    IrpBlock head{};
    IrpShard() { head.prev = head.next = &head; }
};
constexpr unsigned kIrpShards = 32;
IrpShard g_irpShards[kIrpShards];

IrpBlock *BlockOf(PIRP irp) { return (IrpBlock *)((char *)irp - offsetof(IrpBlock, irp)); }

// The requests of a file pending in the I/O manager, held. f->QwState->m held.
std::vector<PIRP> HoldPending(PFILE_OBJECT f)
{
    std::vector<PIRP> irps;
    LIST_ENTRY *head = &f->QwState->pending;
    for (LIST_ENTRY *e = head->Flink; e != head; e = e->Flink) {
        IrpBlock *b = CONTAINING_RECORD(e, IrpBlock, fileLink);
        IrpHold(&b->irp);
        irps.push_back(&b->irp);
    }
    return irps;
}
PIO_STACK_LOCATION Locations(PIRP irp) { return (PIO_STACK_LOCATION)(BlockOf(irp) + 1); }
LocationShadow *Shadows(PIRP irp) { return (LocationShadow *)(Locations(irp) + irp->StackCount); }

// A request a driver hands to the I/O manager must still exist: its block
// carries the mark until it is freed.
bool IrpLive(PIRP irp) { return irp && __atomic_load_n(&BlockOf(irp)->magic, __ATOMIC_ACQUIRE) == kIrpMagic; }

const char *MajorName(UCHAR m)
{
    switch (m) {
    case IRP_MJ_CREATE: return "create";
    case IRP_MJ_CLOSE: return "close";
    case IRP_MJ_READ: return "read";
    case IRP_MJ_WRITE: return "write";
    case IRP_MJ_DEVICE_CONTROL: return "device control";
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: return "internal device control";
    case IRP_MJ_CLEANUP: return "cleanup";
    case IRP_MJ_POWER: return "power";
    case IRP_MJ_PNP: return "plug and play";
    default: return "other";
    }
}

std::string DriverText(PDRIVER_OBJECT d) { return d ? U8(&d->DriverName) : std::string("(unknown driver)"); }

void CheckPendingMarked(PIRP irp, int index)
{
    PIO_STACK_LOCATION loc = Locations(irp) + index;
    UCHAR c = __atomic_load_n(&loc->Control, __ATOMIC_ACQUIRE);
    if (!(c & SL_PENDING_RETURNED))
        Fail("%s returned STATUS_PENDING for a %s request without IoMarkIrpPending",
             DriverText(Shadows(irp)[index].driver).c_str(), MajorName(Shadows(irp)[index].major));
}
} // namespace

PIRP NewIrp(CCHAR stackSize, IrpKind kind)
{
    int n = stackSize < 1 ? 1 : stackSize;
    size_t bytes = sizeof(IrpBlock) + (size_t)n * (sizeof(IO_STACK_LOCATION) + sizeof(LocationShadow));
    IrpBlock *b = (IrpBlock *)calloc(1, bytes);
    if (!b)
        return nullptr;
    b->holds = 1;
    b->state = kInDriver;
    b->kind = kind;
    KeInitializeEvent(&b->done, NotificationEvent, FALSE);
    PIRP irp = &b->irp;
    irp->Type = kTypeIrp;
    irp->Size = (USHORT)bytes;
    irp->StackCount = (CHAR)n;
    irp->CurrentLocation = (CHAR)(n + 1);
    irp->Tail.Overlay.CurrentStackLocation = Locations(irp) + n;
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    b->magic = kIrpMagic;
    b->shard = (uint32_t)(((uintptr_t)b >> 6) % kIrpShards);
    IrpShard &s = g_irpShards[b->shard];
    std::lock_guard<std::mutex> g(s.lock);
    b->next = &s.head;
    b->prev = s.head.prev;
    s.head.prev->next = b;
    s.head.prev = b;
    return irp;
}

void IrpHold(PIRP irp) { __atomic_add_fetch(&BlockOf(irp)->holds, 1, __ATOMIC_ACQ_REL); }

void IrpRelease(PIRP irp)
{
    IrpBlock *b = BlockOf(irp);
    if (__atomic_sub_fetch(&b->holds, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    {
        IrpShard &s = g_irpShards[b->shard];
        std::lock_guard<std::mutex> g(s.lock);
        b->prev->next = b->next;
        b->next->prev = b->prev;
    }
    __atomic_store_n(&b->magic, 0u, __ATOMIC_RELEASE);
    // Devices kept for completion routines that never ran.
    for (int i = 0; i < irp->StackCount; i++)
        if (Shadows(irp)[i].keep)
            DeviceDereferenceQuick(Shadows(irp)[i].keep);
    free(b->systemBuffer);
    free(b);
}

bool IrpCompleted(PIRP irp) { return __atomic_load_n(&BlockOf(irp)->state, __ATOMIC_ACQUIRE) == kCompleted; }

// The location whose dispatch routine returned STATUS_PENDING, nearest the
// driver that holds the request now (the lowest whose completion has not
// gone by, else the lowest); -1 when none did. Called from other threads
// (cancel, the verifier's waits) than the one that moves the request: only
// the shadows are read, never the request's current location.
static int PendingLocation(PIRP irp)
{
    int any = -1;
    for (int i = 0; i < irp->StackCount; i++) {
        int check = __atomic_load_n(&Shadows(irp)[i].pendingCheck, __ATOMIC_ACQUIRE);
        if (!(check & 1))
            continue;
        if (!(check & 2))
            return i;
        if (any < 0)
            any = i;
    }
    return any;
}

bool IrpReturnedPending(PIRP irp) { return !IrpCompleted(irp) && PendingLocation(irp) >= 0; }

PDRIVER_OBJECT IrpPendingHolder(PIRP irp)
{
    int i = PendingLocation(irp);
    return i >= 0 ? Shadows(irp)[i].driver : nullptr;
}

UCHAR IrpPendingMajor(PIRP irp)
{
    int i = PendingLocation(irp);
    return i >= 0 ? Shadows(irp)[i].major : (UCHAR)0xFF;
}

void IrpWait(PIRP irp)
{
    KIRQL saved = KeGetCurrentIrql();
    if (saved != PASSIVE_LEVEL)
        Fail("waiting for a request at IRQL %u", saved);
    KeWaitForSingleObject(&BlockOf(irp)->done, Executive, KernelMode, FALSE, nullptr);
}

void IrpSetSystemBuffer(PIRP irp, void *buffer)
{
    BlockOf(irp)->systemBuffer = buffer;
    irp->AssociatedIrp.SystemBuffer = buffer;
}

static unsigned long CheckIrps(PDRIVER_OBJECT driver)
{
    std::vector<std::string> found;
    for (IrpShard &shard : g_irpShards) {
        std::lock_guard<std::mutex> g(shard.lock);
        for (IrpBlock *b = shard.head.next; b != &shard.head; b = b->next) {
            PIRP irp = &b->irp;
            if (__atomic_load_n(&b->state, __ATOMIC_ACQUIRE) == kCompleted)
                continue;
            int cur = irp->CurrentLocation;
            for (int i = cur - 1; i >= 0 && i < irp->StackCount; i++) {
                LocationShadow &s = Shadows(irp)[i];
                if (s.driver && (driver == nullptr || s.driver == driver)) {
                    found.push_back(DriverText(s.driver) + ": " + MajorName(s.major) + " request never completed");
                    break;
                }
            }
        }
    }
    for (auto &f : found)
        Fail("%s", f.c_str());
    return (unsigned long)found.size();
}

unsigned long IrpCheckDriver(PDRIVER_OBJECT driver) { return CheckIrps(driver); }
unsigned long IrpCheckAll() { return CheckIrps(nullptr); }

// ---- files and handles ----------------------------------------------------------------------------

namespace {
bool StackGone(PFILE_OBJECT f)
{
    std::shared_ptr<PnpNode> node = f->QwState->node;
    if (node) {
        std::lock_guard<std::mutex> g(node->m);
        if (node->removed)
            return true;
    }
    std::lock_guard<std::mutex> g(g_objectLock);
    return f->DeviceObject->DeviceObjectExtension->deleted;
}

// The cancel rule: a request that a driver holds pending (its dispatch
// routine returned STATUS_PENDING) must be completed soon after it is
// cancelled, by its cancel routine or by the driver that notices
// Irp->Cancel. A request still pending a second later is one the driver
// cannot give up: a thread or process waiting for it could never end.
// Requests still inside a dispatch routine are not judged (a lower driver
// may be busy with the device).
void WaitCompleted(PIRP irp, const char *what)
{
    if (!IrpReturnedPending(irp))
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!IrpCompleted(irp)) {
        if (std::chrono::steady_clock::now() > deadline) {
            PDRIVER_OBJECT holder = IrpPendingHolder(irp);
            Fail("%s: a pending %s request %s", DriverText(holder).c_str(), MajorName(IrpPendingMajor(irp)), what);
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Sends cleanup or close for a file, unless its stack is gone. The stack's
// state is looked at and the request counted in one step: the removal sends
// IRP_MN_REMOVE_DEVICE once no request is counted, and the drivers delete
// their devices then.
void SendFileRequest(PFILE_OBJECT f, UCHAR major)
{
    std::shared_ptr<PnpNode> node = f->QwState->node;
    if (node) {
        std::lock_guard<std::mutex> g(node->m);
        if (node->removed)
            return;
        node->active++;
    }
    if (StackGone(f)) {
        if (node) {
            std::lock_guard<std::mutex> g(node->m);
            node->active--;
            node->cv.notify_all();
        }
        return;
    }
    PDEVICE_OBJECT top;
    {
        std::lock_guard<std::mutex> g(g_objectLock);
        top = TopOfStack(f->DeviceObject);
        DeviceReference(top);
    }
    SendAndWait(top, f, STATUS_SUCCESS, [&](PIO_STACK_LOCATION loc) { loc->MajorFunction = major; });
    DeviceDereference(top);
    if (node) {
        std::lock_guard<std::mutex> g(node->m);
        node->active--;
        node->cv.notify_all();
    }
}

void CancelFileRequests(PFILE_OBJECT f)
{
    std::vector<PIRP> irps;
    {
        std::lock_guard<std::mutex> g(f->QwState->m);
        irps = HoldPending(f);
    }
    for (PIRP irp : irps) {
        IoCancelIrp(irp);
        WaitCompleted(irp, "was cancelled but is still pending a second later (no cancel "
                           "routine, or one set without checking Irp->Cancel)");
        IrpRelease(irp);
    }
}
} // namespace

} // namespace qwk

static std::atomic<uint64_t> g_fileSerial{0};
QwFileState::QwFileState() : serial(++g_fileSerial) {}

namespace qwk {

PFILE_OBJECT HandleReference(HANDLE h)
{
    std::shared_lock<std::shared_mutex> g(g_handleLock);
    auto it = g_handles.find((uintptr_t)h);
    if (it == g_handles.end())
        return nullptr;
    it->second->QwState->refs.fetch_add(1);
    return it->second;
}

void FileDereference(PFILE_OBJECT f)
{
    if (f->QwState->refs.fetch_sub(1) != 1)
        return;
    SendFileRequest(f, IRP_MJ_CLOSE);
    std::shared_ptr<PnpNode> node = f->QwState->node;
    if (node) {
        std::lock_guard<std::mutex> g(node->m);
        node->files.erase(f);
    }
    PDEVICE_OBJECT d = f->DeviceObject;
    delete f->QwState;
    free(f->FileName.Buffer);
    free(f);
    std::lock_guard<std::mutex> g(g_objectLock);
    DeviceDereference(d);
}

NTSTATUS OpenFile(PDEVICE_OBJECT device, ACCESS_MASK, HANDLE *handle)
{
    *handle = nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Fail("opening a file at IRQL %u", KeGetCurrentIrql());
    PDEVICE_OBJECT top;
    std::shared_ptr<PnpNode> node;
    {
        std::lock_guard<std::mutex> g(g_objectLock);
        if (device->DeviceObjectExtension->deleted)
            return STATUS_NO_SUCH_DEVICE;
        top = TopOfStack(device);
        node = NodeOf(top);
        DeviceReference(top);
    }
    if (node) {
        std::lock_guard<std::mutex> g(node->m);
        if (node->removing) {
            std::lock_guard<std::mutex> g2(g_objectLock);
            DeviceDereference(top);
            return STATUS_DELETE_PENDING;
        }
        node->active++;
    }
    PFILE_OBJECT f = (PFILE_OBJECT)calloc(1, sizeof(FILE_OBJECT));
    f->Type = kTypeFile;
    f->Size = sizeof(FILE_OBJECT);
    f->DeviceObject = top;
    f->QwState = new QwFileState;
    f->QwState->node = node;
    NTSTATUS st = SendAndWait(top, f, STATUS_SUCCESS, [&](PIO_STACK_LOCATION loc) {
        loc->MajorFunction = IRP_MJ_CREATE;
        loc->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
    });
    if (node) {
        std::lock_guard<std::mutex> g(node->m);
        node->active--;
        node->cv.notify_all();
        if (NT_SUCCESS(st))
            node->files.insert(f);
    }
    if (!NT_SUCCESS(st)) {
        delete f->QwState;
        free(f);
        std::lock_guard<std::mutex> g(g_objectLock);
        DeviceDereference(top);
        return st;
    }
    std::unique_lock<std::shared_mutex> g(g_handleLock);
    g_nextHandle += 4;
    g_handles[g_nextHandle] = f;
    f->QwState->handles = 1;
    *handle = (HANDLE)g_nextHandle;
    return STATUS_SUCCESS;
}

NTSTATUS CloseHandle(HANDLE h, bool cancelFirst)
{
    PFILE_OBJECT f;
    {
        std::unique_lock<std::shared_mutex> g(g_handleLock);
        auto it = g_handles.find((uintptr_t)h);
        if (it == g_handles.end())
            return STATUS_INVALID_HANDLE;
        f = it->second;
        g_handles.erase(it);
    }
    if (cancelFirst) {
        CancelFileRequests(f);
        SendFileRequest(f, IRP_MJ_CLEANUP);
    } else {
        // As Windows closes a handle: the driver's cleanup routine ends the
        // requests of the file that it holds pending.
        std::vector<PIRP> irps;
        SendFileRequest(f, IRP_MJ_CLEANUP);
        {
            std::lock_guard<std::mutex> g(f->QwState->m);
            irps = HoldPending(f);
        }
        for (PIRP irp : irps) {
            WaitCompleted(irp, "was left pending by the cleanup of its file");
            IrpRelease(irp);
        }
    }
    FileDereference(f);
    // The last file of a deleted device may have been the driver's last hold.
    UnloadIdleFilters();
    return STATUS_SUCCESS;
}

// Cancels the pending requests of every file of a stack (device removal).
void CancelNodeRequests(PnpNode &node)
{
    std::vector<PFILE_OBJECT> files;
    {
        std::lock_guard<std::mutex> g(node.m);
        for (PFILE_OBJECT f : node.files) {
            // A file whose last reference is going is not taken up again.
            long r = f->QwState->refs.load();
            while (r > 0 && !f->QwState->refs.compare_exchange_weak(r, r + 1))
                ;
            if (r > 0)
                files.push_back(f);
        }
    }
    for (PFILE_OBJECT f : files) {
        CancelFileRequests(f);
        FileDereference(f);
    }
}

} // namespace qwk

using namespace qwk;

extern "C" {

static POBJECT_TYPE g_fileType = (POBJECT_TYPE)&g_fileType;
POBJECT_TYPE *IoFileObjectType = &g_fileType;

// ---- devices -----------------------------------------------------------------------------------

static NTSTATUS CreateDevice(PDRIVER_OBJECT drv, ULONG extSize, PUNICODE_STRING name, DEVICE_TYPE type, ULONG chars,
                             BOOLEAN exclusive, const char *sddl, PDEVICE_OBJECT *out)
{
    *out = nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Fail("IoCreateDevice at IRQL %u", KeGetCurrentIrql());
    if (!drv)
        return STATUS_INVALID_PARAMETER;
    std::string n = name ? U8(name) : std::string();
    size_t ext = (extSize + 15u) & ~(size_t)15u;
    PDEVICE_OBJECT d = (PDEVICE_OBJECT)calloc(1, sizeof(DEVICE_OBJECT) + ext);
    if (!d)
        return STATUS_INSUFFICIENT_RESOURCES;
    d->Type = kTypeDevice;
    d->Size = (USHORT)(sizeof(DEVICE_OBJECT) + extSize);
    d->ReferenceCount = 0;
    d->DriverObject = drv;
    d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    d->Characteristics = chars;
    d->DeviceExtension = extSize ? (void *)(d + 1) : nullptr;
    d->DeviceType = type;
    d->StackSize = 1;
    d->DeviceObjectExtension = new QwDeviceState;
    d->DeviceObjectExtension->name = n;
    d->DeviceObjectExtension->sddl = sddl ? sddl : "";
    d->DeviceObjectExtension->extensionSize = extSize;
    std::lock_guard<std::mutex> g(g_objectLock);
    if (!n.empty()) {
        std::string key = Upper(n);
        if (g_devices.count(key) || g_links.count(key)) {
            delete d->DeviceObjectExtension;
            free(d);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        g_devices[key] = d;
    }
    d->NextDevice = drv->DeviceObject;
    drv->DeviceObject = d;
    g_liveDevices[drv]++;
    *out = d;
    return STATUS_SUCCESS;
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT drv, ULONG extSize, PUNICODE_STRING name, DEVICE_TYPE type, ULONG chars,
                        BOOLEAN exclusive, PDEVICE_OBJECT *out)
{
    return CreateDevice(drv, extSize, name, type, chars, exclusive, nullptr, out);
}

// Accepts "D:P" followed by allow-all ACEs for well-known principals.
static bool ValidSddl(const std::string &s)
{
    if (s.rfind("D:P", 0) != 0)
        return false;
    size_t i = 3;
    int aces = 0;
    while (i < s.size()) {
        static const char *known[] = {"(A;;GA;;;SY)", "(A;;GA;;;BA)", "(A;;GR;;;BA)", "(A;;GA;;;WD)", "(A;;GR;;;WD)"};
        bool ok = false;
        for (const char *k : known) {
            size_t n = strlen(k);
            if (s.compare(i, n, k) == 0) {
                i += n;
                ok = true;
                aces++;
                break;
            }
        }
        if (!ok)
            return false;
    }
    return aces > 0;
}

NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT drv, ULONG extSize, PUNICODE_STRING name, DEVICE_TYPE type, ULONG chars,
                              BOOLEAN exclusive, PCUNICODE_STRING sddl, LPCGUID, PDEVICE_OBJECT *out)
{
    std::string text = U8(sddl);
    if (!ValidSddl(text)) {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    return CreateDevice(drv, extSize, name, type, chars, exclusive, text.c_str(), out);
}

void IoDeleteDevice(PDEVICE_OBJECT d)
{
    CheckIrql("IoDeleteDevice", PASSIVE_LEVEL);
    QwDeviceState *s = d->DeviceObjectExtension;
    bool twice = false;
    {
        std::lock_guard<std::mutex> g(g_objectLock);
        twice = s->deleted;
        if (!twice) {
            s->deleted = true;
            if (!s->name.empty())
                g_devices.erase(Upper(s->name));
            PDEVICE_OBJECT *pp = &d->DriverObject->DeviceObject;
            while (*pp && *pp != d)
                pp = &(*pp)->NextDevice;
            if (*pp)
                *pp = d->NextDevice;
            d->NextDevice = nullptr;
        }
    }
    if (twice) {
        Fail("device %p deleted twice", (void *)d);
        return;
    }
    if (s->attachedTo)
        Fail("%s deleted a device that is still attached (IoDetachDevice first)",
             U8(&d->DriverObject->DriverName).c_str());
    if (d->DeviceExtension)
        RemoveLockForgetRange(d->DeviceExtension, s->extensionSize, true);
    std::lock_guard<std::mutex> g(g_objectLock);
    DeviceDereference(d);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target)
{
    CheckIrql("IoCreateSymbolicLink", PASSIVE_LEVEL);
    std::string l = U8(link), t = U8(target);
    if (l.empty() || t.empty())
        return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::mutex> g(g_objectLock);
    std::string key = Upper(Normalize(l));
    if (g_links.count(key) || g_devices.count(key))
        return STATUS_OBJECT_NAME_COLLISION;
    g_links[key] = t;
    return STATUS_SUCCESS;
}

NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target)
{
    return IoCreateSymbolicLink(link, target);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link)
{
    CheckIrql("IoDeleteSymbolicLink", PASSIVE_LEVEL);
    std::lock_guard<std::mutex> g(g_objectLock);
    return g_links.erase(Upper(Normalize(U8(link)))) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT src, PDEVICE_OBJECT target)
{
    CheckIrql("IoAttachDeviceToDeviceStack", PASSIVE_LEVEL);
    std::lock_guard<std::mutex> g(g_objectLock);
    if (target->DeviceObjectExtension->deleted)
        return nullptr;
    PDEVICE_OBJECT top = TopOfStack(target);
    if (top->DeviceObjectExtension->deleted)
        return nullptr;
    top->AttachedDevice = src;
    src->DeviceObjectExtension->attachedTo = top;
    DeviceReference(top); // dropped by IoDetachDevice
    src->StackSize = (CCHAR)(top->StackSize + 1);
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT target)
{
    CheckIrql("IoDetachDevice", PASSIVE_LEVEL);
    PDEVICE_OBJECT upper;
    {
        std::lock_guard<std::mutex> g(g_objectLock);
        upper = target->AttachedDevice;
        if (upper) {
            target->AttachedDevice = nullptr;
            upper->DeviceObjectExtension->attachedTo = nullptr;
            DeviceDereference(target);
        }
    }
    if (!upper)
        Fail("IoDetachDevice on a device with nothing attached");
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT d)
{
    std::lock_guard<std::mutex> g(g_objectLock);
    PDEVICE_OBJECT top = TopOfStack(d);
    DeviceReference(top);
    return top;
}

// ---- requests -------------------------------------------------------------------------------------

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) { return NewIrp(stackSize, kIrpAllocated); }

void IoFreeIrp(PIRP irp)
{
    if (!IrpLive(irp)) {
        Fail("IoFreeIrp of a request that does not exist");
        return;
    }
    if (BlockOf(irp)->kind != kIrpAllocated)
        Fail("IoFreeIrp of a request that the I/O manager owns");
    IrpRelease(irp);
}

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT dev, PVOID in, ULONG inLen, PVOID out, ULONG outLen,
                                   BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb)
{
    CheckIrql("IoBuildDeviceIoControlRequest", PASSIVE_LEVEL);
    PIRP irp = NewIrp(dev->StackSize, kIrpBuilt);
    if (!irp)
        return nullptr;
    size_t n = inLen > outLen ? inLen : outLen;
    if (n) {
        // The input copied in, the rest zeroed (see DoIo).
        void *buf = malloc(n);
        if (!buf) {
            IrpRelease(irp);
            return nullptr;
        }
        size_t copied = inLen && in ? inLen : 0;
        if (copied)
            memcpy(buf, in, copied);
        if (n > copied)
            memset((char *)buf + copied, 0, n - copied);
        IrpSetSystemBuffer(irp, buf);
    }
    IrpBlock *b = BlockOf(irp);
    b->userOut = out;
    b->userOutLen = out ? outLen : 0;
    irp->UserBuffer = out;
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
    loc->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    loc->Parameters.DeviceIoControl.IoControlCode = code;
    loc->Parameters.DeviceIoControl.InputBufferLength = inLen;
    loc->Parameters.DeviceIoControl.OutputBufferLength = outLen;
    loc->Parameters.DeviceIoControl.Type3InputBuffer = in;
    return irp;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT dev, PIRP irp)
{
    CheckIrql("IoCallDriver", DISPATCH_LEVEL);
    if (!IrpLive(irp)) {
        Fail("IoCallDriver with a request that does not exist (completed and freed?)");
        return STATUS_INVALID_PARAMETER;
    }
    if (irp->CurrentLocation <= 1) {
        Fail("IoCallDriver: the request has no stack location left for %s", U8(&dev->DriverObject->DriverName).c_str());
        return STATUS_INVALID_PARAMETER;
    }
    if (dev->DeviceObjectExtension->deleted)
        Fail("IoCallDriver to a deleted device of %s", U8(&dev->DriverObject->DriverName).c_str());
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    int index = irp->CurrentLocation - 1;
    loc->DeviceObject = dev;
    LocationShadow &shadow = Shadows(irp)[index];
    shadow.driver = dev->DriverObject;
    shadow.major = loc->MajorFunction;
    __atomic_store_n(&shadow.pendingCheck, 0, __ATOMIC_RELEASE);
    if (loc->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        Fail("IoCallDriver with major function %u", loc->MajorFunction);
        return STATUS_INVALID_PARAMETER;
    }
    IrpHold(irp);
    PDRIVER_OBJECT drv = dev->DriverObject;
    PDRIVER_DISPATCH fn = drv->MajorFunction[loc->MajorFunction];
    NTSTATUS st;
    {
        DriverScope scope(drv);
        KIRQL before = KeGetCurrentIrql();
        st = fn(dev, irp); // dev may be gone now (removal)
        if (KeGetCurrentIrql() != before)
            Fail("%s returned from its %s routine at IRQL %u, called at %u", U8(&drv->DriverName).c_str(),
                 MajorName(shadow.major), KeGetCurrentIrql(), before);
    }
    if (st == STATUS_PENDING) {
        int old = __atomic_fetch_or(&shadow.pendingCheck, 1, __ATOMIC_ACQ_REL);
        if (old & 2)
            CheckPendingMarked(irp, index);
    }
    IrpRelease(irp);
    return st;
}

// The request whose completion routine this thread is running (held by
// that pass), so that a routine completing it onwards itself, as a filter
// that returns STATUS_MORE_PROCESSING_REQUIRED does, takes no second hold.
static thread_local PIRP t_completing = nullptr;

void IoCompleteRequest(PIRP irp, CCHAR)
{
    CheckIrql("IoCompleteRequest", DISPATCH_LEVEL);
    if (!IrpLive(irp)) {
        Fail("IoCompleteRequest for a request that no longer exists (completed twice?)");
        return;
    }
    IrpBlock *b = BlockOf(irp);
    if (__atomic_load_n(&b->state, __ATOMIC_ACQUIRE) == kCompleted) {
        Fail("request %p (%s) completed twice", (void *)irp,
             irp->CurrentLocation <= irp->StackCount ? MajorName(IoGetCurrentIrpStackLocation(irp)->MajorFunction)
                                                     : "finished");
        return;
    }
    if (irp->IoStatus.Status == STATUS_PENDING)
        Fail("request %p completed with STATUS_PENDING", (void *)irp);
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr)
        Fail("request %p completed with its cancel routine still set", (void *)irp);
    __atomic_store_n(&b->state, kCompleting, __ATOMIC_RELEASE);
    const bool nested = t_completing == irp;
    if (!nested)
        IrpHold(irp);
    while (irp->CurrentLocation <= irp->StackCount) {
        int index = irp->CurrentLocation - 1;
        PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
        LocationShadow &shadow = Shadows(irp)[index];
        if (shadow.driver) {
            int old = __atomic_fetch_or(&shadow.pendingCheck, 2, __ATOMIC_ACQ_REL);
            if (old & 1)
                CheckPendingMarked(irp, index);
        }
        UCHAR control = __atomic_load_n(&loc->Control, __ATOMIC_ACQUIRE);
        irp->PendingReturned = (control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        PIO_COMPLETION_ROUTINE routine = loc->CompletionRoutine;
        PVOID context = loc->Context;
        loc->CompletionRoutine = nullptr;
        PDEVICE_OBJECT keep = shadow.keep;
        shadow.keep = nullptr;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS st = irp->IoStatus.Status;
        bool cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) != 0;
        bool invoke = routine && ((NT_SUCCESS(st) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(st) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (cancelled && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            PDEVICE_OBJECT up = irp->CurrentLocation <= irp->StackCount
                                    ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                    : nullptr;
            NTSTATUS r;
            {
                DriverScope scope(up ? up->DriverObject : nullptr);
                PIRP outer = t_completing;
                t_completing = irp;
                r = routine(up, irp, context);
                t_completing = outer;
            }
            if (keep)
                DeviceDereferenceQuick(keep);
            if (r == STATUS_MORE_PROCESSING_REQUIRED) {
                // Back in a driver's hands, unless the routine has completed
                // it onwards already.
                int expected = kCompleting;
                if (__atomic_load_n(&b->state, __ATOMIC_ACQUIRE) == kCompleting)
                    __atomic_compare_exchange_n(&b->state, &expected, kInDriver, false, __ATOMIC_ACQ_REL,
                                                __ATOMIC_ACQUIRE);
                if (!nested)
                    IrpRelease(irp);
                return;
            }
            if (__atomic_load_n(&b->state, __ATOMIC_ACQUIRE) == kCompleted) {
                Fail("a completion routine completed request %p itself but did not return "
                     "STATUS_MORE_PROCESSING_REQUIRED",
                     (void *)irp);
                if (!nested)
                    IrpRelease(irp);
                return;
            }
        } else {
            if (keep)
                DeviceDereferenceQuick(keep);
            if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount)
                __atomic_fetch_or(&IoGetCurrentIrpStackLocation(irp)->Control, (UCHAR)SL_PENDING_RETURNED,
                                  __ATOMIC_ACQ_REL);
        }
    }
    __atomic_store_n(&b->state, kCompleted, __ATOMIC_RELEASE);
    switch (__atomic_load_n(&b->kind, __ATOMIC_ACQUIRE)) {
    case kIrpBuilt: {
        NTSTATUS st = irp->IoStatus.Status;
        ULONG_PTR n = irp->IoStatus.Information;
        if (((ULONG)st >> 30) != 3 && b->userOut) {
            if (n > b->userOutLen) {
                Fail("request completed with %lu bytes for a %u-byte output buffer", (unsigned long)n,
                     (unsigned)b->userOutLen);
                n = b->userOutLen;
            }
            if (n && b->systemBuffer)
                memcpy(b->userOut, b->systemBuffer, n);
        }
        if (irp->UserIosb)
            *irp->UserIosb = irp->IoStatus;
        PKEVENT e = irp->UserEvent;
        if (e)
            KeSetEvent(e, IO_NO_INCREMENT, FALSE);
        IrpRelease(irp); // the I/O manager's own hold
        break;
    }
    case kIrpWaited: KeSetEvent(&b->done, IO_NO_INCREMENT, FALSE); break;
    default:
        Fail("a request from IoAllocateIrp was completed to the top; its creator's completion "
             "routine must return STATUS_MORE_PROCESSING_REQUIRED");
        break;
    }
    if (!nested)
        IrpRelease(irp);
}

// ---- completion routines that keep their driver ------------------------------------------------

// The device is referenced in the shadow of the location whose routine it
// is; IoCompleteRequest lets go of it once that routine has returned (or
// has been passed over).
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT device, PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                  BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel)
{
    int next = irp->CurrentLocation - 2;
    if (next < 0 || next >= irp->StackCount) {
        Fail("IoSetCompletionRoutineEx: the request has no next stack location");
        return STATUS_INVALID_PARAMETER;
    }
    IoSetCompletionRoutine(irp, routine, context, onSuccess, onError, onCancel);
    DeviceReference(device);
    PDEVICE_OBJECT old = Shadows(irp)[next].keep;
    Shadows(irp)[next].keep = device;
    if (old)
        DeviceDereferenceQuick(old); // set twice: the last one counts
    return STATUS_SUCCESS;
}

// ---- cancellation ------------------------------------------------------------------------------

static KSPIN_LOCK g_cancelLock;

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancelLock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelLock, irql); }

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine)
{
    if (routine && IrpCompleted(irp))
        Fail("IoSetCancelRoutine on request %p, which has been completed", (void *)irp);
    return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_ACQ_REL);
}

BOOLEAN IoCancelIrp(PIRP irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&irp->Cancel, (BOOLEAN)TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine) {
        irp->CancelIrql = irql;
        PDEVICE_OBJECT dev = irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                                                     : nullptr;
        DriverScope scope(dev ? dev->DriverObject : nullptr);
        routine(dev, irp); // releases the cancel spin lock
        if (KeGetCurrentIrql() != irql)
            Fail("a cancel routine returned without releasing the cancel spin lock");
        return TRUE;
    }
    IoReleaseCancelSpinLock(irql);
    return FALSE;
}

// ---- object references, kernel handles ------------------------------------------------------------

void ObReferenceObject(PVOID obj)
{
    CSHORT type = *(CSHORT *)obj;
    if (type == kTypeDevice)
        DeviceReference((PDEVICE_OBJECT)obj);
    else if (type == kTypeFile)
        ((PFILE_OBJECT)obj)->QwState->refs.fetch_add(1);
    else
        Fail("ObReferenceObject on an object of unknown type %d", type);
}

void ObDereferenceObject(PVOID obj)
{
    CheckIrql("ObDereferenceObject", DISPATCH_LEVEL);
    CSHORT type = *(CSHORT *)obj;
    if (type == kTypeDevice) {
        std::lock_guard<std::mutex> g(g_objectLock);
        DeviceDereference((PDEVICE_OBJECT)obj);
    } else if (type == kTypeFile) {
        FileDereference((PFILE_OBJECT)obj);
    } else {
        Fail("ObDereferenceObject on an object of unknown type %d", type);
    }
}

NTSTATUS ObReferenceObjectByHandle(HANDLE h, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE, PVOID *obj, PVOID)
{
    CheckIrql("ObReferenceObjectByHandle", PASSIVE_LEVEL);
    *obj = nullptr;
    if (type && type != *IoFileObjectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    PFILE_OBJECT f = HandleReference(h);
    if (!f)
        return STATUS_INVALID_HANDLE;
    *obj = f;
    return STATUS_SUCCESS;
}

NTSTATUS ZwOpenFile(PHANDLE h, ACCESS_MASK access, POBJECT_ATTRIBUTES oa, PIO_STATUS_BLOCK iosb, ULONG, ULONG)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Fail("ZwOpenFile at IRQL %u", KeGetCurrentIrql());
    *h = nullptr;
    if (!oa || !oa->ObjectName || !oa->ObjectName->Buffer)
        return STATUS_OBJECT_NAME_INVALID;
    NTSTATUS st;
    PDEVICE_OBJECT d = LookupDevice(U8(oa->ObjectName), &st);
    if (d) {
        st = OpenFile(d, access, h);
        std::lock_guard<std::mutex> g(g_objectLock);
        DeviceDereference(d);
    }
    if (iosb) {
        iosb->Status = st;
        iosb->Information = NT_SUCCESS(st) ? 1 /* FILE_OPENED */ : 0;
    }
    return st;
}

NTSTATUS ZwClose(HANDLE h)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Fail("ZwClose at IRQL %u", KeGetCurrentIrql());
    if (IsKeyHandle(h))
        return CloseKeyHandle(h);
    return CloseHandle(h, true);
}

// ---- power ------------------------------------------------------------------------------------------

void PoStartNextPowerIrp(PIRP irp)
{
    if (!IrpLive(irp))
        Fail("PoStartNextPowerIrp with a request that does not exist");
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT dev, PIRP irp)
{
    if (IrpLive(irp) && irp->CurrentLocation > 1 && IoGetNextIrpStackLocation(irp)->MajorFunction != IRP_MJ_POWER)
        Fail("PoCallDriver with a request that is not a power request");
    return IoCallDriver(dev, irp);
}

// ---- the application side -----------------------------------------------------------------------

NTSTATUS QwCreateFile(const char *path, ACCESS_MASK access, HANDLE *handle)
{
    *handle = nullptr;
    if (!path)
        return STATUS_OBJECT_NAME_INVALID;
    NTSTATUS st;
    PDEVICE_OBJECT d = LookupDevice(path, &st);
    if (!d)
        return st;
    st = OpenFile(d, access, handle);
    std::lock_guard<std::mutex> g(g_objectLock);
    DeviceDereference(d);
    return st;
}

NTSTATUS QwOpenDevice(PDEVICE_OBJECT device, ACCESS_MASK access, HANDLE *handle)
{
    {
        std::lock_guard<std::mutex> g(g_objectLock);
        DeviceReference(device);
    }
    NTSTATUS st = OpenFile(device, access, handle);
    std::lock_guard<std::mutex> g(g_objectLock);
    DeviceDereference(device);
    return st;
}

// How a request's buffers travel: the buffered copy, or (device control by
// its method bits) direct through an MDL, or neither.
enum Transfer { kBuffered, kDirect, kNeither };

namespace {

// System buffers of buffered transfers. The input is copied in; the rest
// must hold no uninitialised memory, since a driver may report output bytes
// that it did not write. A buffer is zeroed whole once, when it is made;
// the thread then keeps it for its next request on the same file, whose
// buffer beyond the input holds only zeros or what this thread's earlier
// requests on that file left there (never memory of another handle), so
// nothing is zeroed per request: a 64 KiB output buffer costs no 64 KiB
// memset for an answer of a few bytes.
class SystemBufferCache {
public:
    ~SystemBufferCache()
    {
        for (Slot &s : m_slots)
            free(s.buffer);
    }

    // A buffer of at least `size` bytes for a request on the file with this
    // serial number; *capacity is its size.
    void *Take(uint64_t file, size_t size, size_t *capacity)
    {
        for (Slot &s : m_slots) {
            if (s.buffer && s.file == file && s.capacity >= size) {
                void *b = s.buffer;
                *capacity = s.capacity;
                s = Slot{};
                return b;
            }
        }
        *capacity = size;
        return calloc(1, size);
    }

    // Keeps a buffer taken for that file (the older slot makes room).
    void Give(uint64_t file, void *buffer, size_t capacity)
    {
        if (capacity > kLargest) {
            free(buffer);
            return;
        }
        for (Slot &s : m_slots)
            if (s.buffer && s.file == file) {
                free(s.buffer);
                s = Slot{};
            }
        free(m_slots[kSlots - 1].buffer);
        for (size_t i = kSlots - 1; i > 0; i--)
            m_slots[i] = m_slots[i - 1];
        m_slots[0] = Slot{file, buffer, capacity};
    }

private:
    static constexpr size_t kSlots = 2;
    static constexpr size_t kLargest = 256 * 1024; // larger ones are made for each request
    struct Slot {
        uint64_t file = 0;
        void *buffer = nullptr;
        size_t capacity = 0;
    };
    Slot m_slots[kSlots];
};

thread_local SystemBufferCache t_systemBuffers;

// One request of the application side on a handle, from the handle's
// lookup to the release of what it held.
struct IoCall {
    UCHAR major = 0;
    ULONG code = 0;
    const void *in = nullptr;
    ULONG inLen = 0;
    void *out = nullptr;
    ULONG outLen = 0;
    Transfer transfer = kBuffered;

    PFILE_OBJECT file = nullptr;
    std::shared_ptr<PnpNode> node; // counted active while the call runs
    PDEVICE_OBJECT top = nullptr;  // referenced
    PIRP irp = nullptr;
    void *buffer = nullptr; // the system buffer, from t_systemBuffers
    size_t bufferCapacity = 0;
    MDL mdl{};
};

// Looks the handle up and counts the call on its stack; fails when the
// stack is being removed.
NTSTATUS EnterCall(IoCall &c, HANDLE h)
{
    c.file = HandleReference(h);
    if (!c.file)
        return STATUS_INVALID_HANDLE;
    c.node = c.file->QwState->node;
    if (c.node) {
        std::lock_guard<std::mutex> g(c.node->m);
        if (c.node->removing) {
            c.node = nullptr;
            return STATUS_DELETE_PENDING;
        }
        c.node->active++;
    }
    return STATUS_SUCCESS;
}

void LeaveCall(IoCall &c)
{
    if (c.top)
        DeviceDereferenceQuick(c.top);
    if (c.node) {
        std::lock_guard<std::mutex> g(c.node->m);
        c.node->active--;
        c.node->cv.notify_all();
    }
    if (c.file)
        FileDereference(c.file);
}

// The request for the top of the file's stack: its system buffer or MDL
// and its first stack location.
NTSTATUS BuildRequest(IoCall &c)
{
    {
        std::lock_guard<std::mutex> g(g_objectLock);
        if (c.file->DeviceObject->DeviceObjectExtension->deleted)
            return STATUS_NO_SUCH_DEVICE;
        c.top = TopOfStack(c.file->DeviceObject);
        DeviceReference(c.top);
    }
    size_t sys = c.transfer == kNeither  ? 0
                 : c.transfer == kDirect ? c.inLen
                                         : (c.inLen > c.outLen ? c.inLen : c.outLen);
    if (sys) {
        c.buffer = t_systemBuffers.Take(c.file->QwState->serial, sys, &c.bufferCapacity);
        if (!c.buffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (c.inLen)
            memcpy(c.buffer, c.in, c.inLen);
    }
    c.irp = NewIrp(c.top->StackSize, kIrpWaited);
    if (!c.irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = c.irp;
    irp->AssociatedIrp.SystemBuffer = c.buffer;
    irp->UserBuffer = c.out;
    irp->RequestorMode = UserMode;
    if (c.transfer == kDirect && c.outLen) {
        c.mdl.Size = (CSHORT)sizeof c.mdl;
        c.mdl.MappedSystemVa = c.out;
        c.mdl.StartVa = c.out;
        c.mdl.ByteCount = c.outLen;
        irp->MdlAddress = &c.mdl;
    }
    irp->Tail.Overlay.OriginalFileObject = c.file;
    PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
    loc->MajorFunction = c.major;
    loc->FileObject = c.file;
    if (c.major == IRP_MJ_DEVICE_CONTROL) {
        loc->Parameters.DeviceIoControl.IoControlCode = c.code;
        loc->Parameters.DeviceIoControl.InputBufferLength = c.inLen;
        loc->Parameters.DeviceIoControl.OutputBufferLength = c.outLen;
        if (c.transfer == kNeither)
            loc->Parameters.DeviceIoControl.Type3InputBuffer = (PVOID)c.in;
    } else if (c.major == IRP_MJ_READ) {
        loc->Parameters.Read.Length = c.outLen;
    } else {
        loc->Parameters.Write.Length = c.inLen;
    }
    return STATUS_SUCCESS;
}

// Sends the request and waits for its completion, with the request in the
// file's list meanwhile (cancellation finds it there). Returns false when
// the driver returned without completing it or marking it pending.
bool SendRequest(IoCall &c, NTSTATUS *returned)
{
    IrpBlock *b = BlockOf(c.irp);
    {
        std::lock_guard<std::mutex> g(c.file->QwState->m);
        b->leftPending = false;
        InsertTailList(&c.file->QwState->pending, &b->fileLink);
    }
    NTSTATUS st = IoCallDriver(c.top, c.irp);
    if (st == STATUS_PENDING) {
        std::lock_guard<std::mutex> g(c.file->QwState->m);
        b->leftPending = true;
    }
    bool finished = true;
    if (st == STATUS_PENDING || IrpCompleted(c.irp)) {
        IrpWait(c.irp);
    } else {
        Fail("%s returned 0x%08X for a %s request that it did not complete",
             U8(&c.top->DriverObject->DriverName).c_str(), (unsigned)st, MajorName(c.major));
        finished = false;
    }
    {
        std::lock_guard<std::mutex> g(c.file->QwState->m);
        RemoveEntryList(&b->fileLink);
    }
    *returned = st;
    return finished;
}

// The completed request's result: its status, and its output copied to the
// caller (no more than the caller's buffer holds).
NTSTATUS FinishRequest(IoCall &c, NTSTATUS returned, ULONG_PTR *bytes)
{
    NTSTATUS result = c.irp->IoStatus.Status;
    ULONG_PTR n = c.irp->IoStatus.Information;
    if (returned != STATUS_PENDING && returned != result)
        Fail("%s returned 0x%08X but completed the request with 0x%08X", U8(&c.top->DriverObject->DriverName).c_str(),
             (unsigned)returned, (unsigned)result);
    ULONG limit = c.major == IRP_MJ_WRITE ? c.inLen : c.outLen;
    if (n > limit) {
        Fail("%s completed a %s request with %lu bytes for a %u-byte buffer",
             U8(&c.top->DriverObject->DriverName).c_str(), MajorName(c.major), (unsigned long)n, (unsigned)limit);
        n = limit;
    }
    // Direct and neither transfers wrote into the caller's memory.
    if (c.transfer == kBuffered && c.major != IRP_MJ_WRITE && ((ULONG)result >> 30) != 3 && n)
        memcpy(c.out, c.buffer, n);
    if (bytes)
        *bytes = n;
    return result;
}

} // namespace

static NTSTATUS DoIo(HANDLE h, UCHAR major, ULONG code, const void *in, ULONG inLen, void *out, ULONG outLen,
                     ULONG_PTR *bytes, Transfer transfer = kBuffered)
{
    if (bytes)
        *bytes = 0;
    if ((inLen && !in) || (outLen && !out))
        return STATUS_INVALID_PARAMETER;
    IoCall c;
    c.major = major;
    c.code = code;
    c.in = in;
    c.inLen = inLen;
    c.out = out;
    c.outLen = outLen;
    c.transfer = transfer;
    NTSTATUS result = EnterCall(c, h);
    if (NT_SUCCESS(result))
        result = BuildRequest(c);
    if (NT_SUCCESS(result)) {
        NTSTATUS returned;
        if (SendRequest(c, &returned)) {
            result = FinishRequest(c, returned, bytes);
            IrpRelease(c.irp);
        } else {
            // Let the request free itself (and its buffer) if the driver
            // ever completes it.
            c.irp->MdlAddress = nullptr; // (it describes this frame's buffer)
            IrpBlock *b = BlockOf(c.irp);
            b->userOut = nullptr;
            if (c.buffer)
                IrpSetSystemBuffer(c.irp, c.buffer);
            c.buffer = nullptr;
            __atomic_store_n(&b->kind, (int)kIrpBuilt, __ATOMIC_RELEASE);
            result = returned;
        }
    } else if (c.irp) {
        IrpRelease(c.irp);
    }
    if (c.buffer)
        t_systemBuffers.Give(c.file->QwState->serial, c.buffer, c.bufferCapacity);
    LeaveCall(c);
    return result;
}

NTSTATUS QwDeviceIoControl(HANDLE h, ULONG code, const void *in, ULONG inLen, void *out, ULONG outLen, ULONG_PTR *bytes)
{
    return DoIo(h, IRP_MJ_DEVICE_CONTROL, code, in, inLen, out, outLen, bytes);
}

NTSTATUS QwDeviceIoControlByMethod(HANDLE h, ULONG code, const void *in, ULONG inLen, void *out, ULONG outLen,
                                   ULONG_PTR *bytes)
{
    switch (code & 3) {
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: return DoIo(h, IRP_MJ_DEVICE_CONTROL, code, in, inLen, out, outLen, bytes, kDirect);
    case METHOD_NEITHER: return DoIo(h, IRP_MJ_DEVICE_CONTROL, code, in, inLen, out, outLen, bytes, kNeither);
    default: return DoIo(h, IRP_MJ_DEVICE_CONTROL, code, in, inLen, out, outLen, bytes, kBuffered);
    }
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG)
{
    if (!mdl) {
        Fail("MmGetSystemAddressForMdlSafe without an MDL");
        return nullptr;
    }
    return mdl->MappedSystemVa;
}

NTSTATUS QwReadFile(HANDLE h, void *buffer, ULONG length, ULONG_PTR *bytes)
{
    return DoIo(h, IRP_MJ_READ, 0, nullptr, 0, buffer, length, bytes);
}

NTSTATUS QwWriteFile(HANDLE h, const void *buffer, ULONG length, ULONG_PTR *bytes)
{
    return DoIo(h, IRP_MJ_WRITE, 0, buffer, length, nullptr, 0, bytes);
}

ULONG QwPendingCount(HANDLE h)
{
    PFILE_OBJECT f = HandleReference(h);
    if (!f)
        return 0;
    ULONG n = 0;
    {
        std::lock_guard<std::mutex> g(f->QwState->m);
        LIST_ENTRY *head = &f->QwState->pending;
        for (LIST_ENTRY *e = head->Flink; e != head; e = e->Flink)
            if (CONTAINING_RECORD(e, IrpBlock, fileLink)->leftPending)
                n++;
    }
    FileDereference(f);
    return n;
}

void QwCancelIo(HANDLE h)
{
    PFILE_OBJECT f = HandleReference(h);
    if (!f)
        return;
    CancelFileRequests(f);
    FileDereference(f);
}

NTSTATUS QwCloseHandle(HANDLE h) { return CloseHandle(h, true); }
NTSTATUS QwCloseHandleNoCancel(HANDLE h) { return CloseHandle(h, false); }

const char *QwDeviceSecurity(PDEVICE_OBJECT d)
{
    const std::string &s = d->DeviceObjectExtension->sddl;
    return s.empty() ? nullptr : s.c_str();
}

const char *QwDeviceName(PDEVICE_OBJECT d) { return d->DeviceObjectExtension->name.c_str(); }

unsigned long QwKernelCheck(void) { return IrpCheckAll() + PoolReportAll(); }

} // extern "C"
