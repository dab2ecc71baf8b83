// Internal state shared by the parts of the user-mode kernel layer.
#pragma once

#include "qw_kernel.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qwk {

// ---- verifier and diagnostics -------------------------------------------------------
void Fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A finding when the calling thread's IRQL is above what `routine` may be
// called at (PASSIVE_LEVEL: it may wait, touch pageable memory or the
// object namespace; DISPATCH_LEVEL: non-paged memory and spin locks only).
void CheckIrql(const char *routine, KIRQL highest);
std::string TagText(ULONG tag);

// ---- current driver (for pool ownership) --------------------------------------------
PDRIVER_OBJECT CurrentDriver();
struct DriverScope {
    explicit DriverScope(PDRIVER_OBJECT d);
    ~DriverScope();
    PDRIVER_OBJECT saved;
};

// ---- pool -----------------------------------------------------------------------------
// Checks and frees pool still owned by a driver; returns the number of blocks.
unsigned long PoolCheckDriver(PDRIVER_OBJECT driver, bool report);
// Reports every pool block still allocated; returns their number.
unsigned long PoolReportAll();

// ---- remove locks -------------------------------------------------------------------
void RemoveLockForgetRange(const void *begin, size_t size, bool report);
unsigned long RemoveLockCheckDriver(PDRIVER_OBJECT driver);

// ---- text -----------------------------------------------------------------------------
std::u16string U16(const char *utf8);
std::string U8(const char16_t *s, size_t n);
std::string U8(PCWSTR s);
std::string U8(PCUNICODE_STRING s);
std::string Upper(const std::string &s);

// ---- plug and play ----------------------------------------------------------------
struct Interface {
    std::string link; // "\??\...#{guid}"
    GUID cls;
    bool enabled;
};

struct PnpNode {
    std::string instance, description, manufacturer, service;
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<Interface> interfaces;
    // I/O manager bookkeeping for the stack.
    std::mutex m;
    std::condition_variable cv;
    bool removing = false;
    bool removed = false;
    int active = 0;
    std::set<PFILE_OBJECT> files;
};

// ---- objects ------------------------------------------------------------------------------

// IO_TYPE values kept in the Type field of objects.
constexpr CSHORT kTypeDevice = 3;
constexpr CSHORT kTypeDriver = 4;
constexpr CSHORT kTypeFile = 5;
constexpr CSHORT kTypeIrp = 6;

} // namespace qwk

struct QwDeviceState {
    std::string name; // "\Device\..." or empty
    std::string sddl;
    PDEVICE_OBJECT attachedTo = nullptr; // the device below
    std::atomic<long> refs{1};
    std::atomic<bool> deleted{false}; // set under ObjectLock, read by checks without it
    size_t extensionSize = 0;
    std::shared_ptr<qwk::PnpNode> node; // PDOs only
};

struct QwFileState {
    QwFileState();
    const uint64_t serial; // never reused: tells files apart after one is freed
    std::atomic<long> refs{1};
    long handles = 0;
    std::shared_ptr<qwk::PnpNode> node; // stack the file belongs to, if any
    std::mutex m;
    // Requests of this file in the I/O manager, linked through their blocks.
    LIST_ENTRY pending{&pending, &pending};
    bool closed = false;
};

namespace qwk {

// Global lock over names, stacks, handles and drivers.
std::mutex &ObjectLock();

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT d);    // ObjectLock held
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT d); // ObjectLock held
void DeviceReference(PDEVICE_OBJECT d);
void DeviceDereference(PDEVICE_OBJECT d);
void DeviceDereferenceQuick(PDEVICE_OBJECT d);                          // without ObjectLock held
PDEVICE_OBJECT LookupDevice(const std::string &path, NTSTATUS *status); // referenced
std::shared_ptr<PnpNode> NodeOf(PDEVICE_OBJECT d);                      // ObjectLock held
void AddSymlink(const std::string &link, const std::string &target);
void RemoveSymlink(const std::string &link);
bool AllDevicesOfDriverFree(PDRIVER_OBJECT driver); // no stacks, no open files
bool DriverIdle(PDRIVER_OBJECT driver);             // no device object left in memory
// Unloads every upper filter that has no device left (as the PnP manager
// unloads a driver whose last device went); it is loaded again for the
// next device. Does nothing when called from inside a driver.
void UnloadIdleFilters();

// ---- requests ------------------------------------------------------------------------------
enum IrpKind { kIrpAllocated = 0, kIrpWaited = 1, kIrpBuilt = 2 };
PIRP NewIrp(CCHAR stackSize, IrpKind kind);
void IrpHold(PIRP irp);
void IrpRelease(PIRP irp);
bool IrpCompleted(PIRP irp);
bool IrpReturnedPending(PIRP irp); // a dispatch routine returned STATUS_PENDING, not completed
PDRIVER_OBJECT IrpPendingHolder(PIRP irp);
UCHAR IrpPendingMajor(PIRP irp);
void IrpWait(PIRP irp);                          // kIrpWaited: until completed
void IrpSetSystemBuffer(PIRP irp, void *buffer); // owned, freed with the IRP
unsigned long IrpCheckDriver(PDRIVER_OBJECT driver);
unsigned long IrpCheckAll();

// Sends a request that the layer itself issues (PnP, power, cleanup, close)
// and waits for it. `setup` fills the first stack location.
template <class F>
NTSTATUS SendAndWait(PDEVICE_OBJECT top, PFILE_OBJECT file, NTSTATUS initial, F setup, ULONG_PTR *information = nullptr)
{
    PIRP irp = NewIrp(top->StackSize, kIrpWaited);
    irp->IoStatus.Status = initial;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->FileObject = file;
    setup(next);
    NTSTATUS st = IoCallDriver(top, irp);
    if (st == STATUS_PENDING || IrpCompleted(irp))
        IrpWait(irp);
    else
        Fail("driver returned 0x%08X for a request it did not complete", (unsigned)st);
    st = IrpCompleted(irp) ? irp->IoStatus.Status : st;
    if (information)
        *information = irp->IoStatus.Information;
    IrpRelease(irp);
    return st;
}

// ---- files -------------------------------------------------------------------------------
NTSTATUS OpenFile(PDEVICE_OBJECT device, ACCESS_MASK access, HANDLE *handle); // device referenced by caller
PFILE_OBJECT HandleReference(HANDLE h);                                       // file referenced
void FileDereference(PFILE_OBJECT f);
NTSTATUS CloseHandle(HANDLE h, bool cancelFirst);
void CancelNodeRequests(PnpNode &node);

// ---- registry -----------------------------------------------------------------------------
bool IsKeyHandle(HANDLE h);
NTSTATUS CloseKeyHandle(HANDLE h);

// ---- the PnP root driver -------------------------------------------------------------------
PDRIVER_OBJECT RootDriver();

} // namespace qwk
