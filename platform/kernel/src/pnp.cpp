// Plug-and-play part of the kernel layer: driver objects, the PnP root
// that owns the physical device objects, device stacks built from AddDevice
// routines, device interfaces and properties, arrival, removal and shutdown.
#include "internal.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

namespace qwk {

namespace {

// Keeps the driver object in one allocation with the strings it points into. DriverName.Buffer and
// the registry path handed to the entry routine refer to name and registryPath, so neither string
// may change while the driver can use them.
struct DriverBlock {
    DRIVER_OBJECT driver;
    DRIVER_EXTENSION extension;
    std::u16string name;
    std::u16string registryPath;
    bool unloaded = false; // an upper filter unloaded when its last device went
};

// Never destroyed (see the object tables in io.cpp).
std::mutex g_pnpLock;
// Keyed by the address of the driver member inside the block. The blocks sit on the heap, so that
// address stays valid until FreeDriver erases the entry. Lookups and changes need g_pnpLock.
auto &g_drivers = *new std::map<PDRIVER_OBJECT, std::unique_ptr<DriverBlock>>;
auto &g_nodes = *new std::vector<std::shared_ptr<PnpNode>>; // present devices, in arrival order
auto &g_filters = *new std::vector<PDRIVER_OBJECT>;
// Raised under g_pnpLock before use, so the first physical device object is named
// \Device\00000001.
unsigned g_pdoNumber = 0;
// Serialises loading filters on demand with unloading them when idle.
std::recursive_mutex g_demandLock;

// The lock covers just the lookup. The returned pointer stays usable after it because a block goes
// away in FreeDriver and nowhere else. Gives null for a driver that is not in the table.
DriverBlock *BlockOfDriver(PDRIVER_OBJECT d)
{
    std::lock_guard<std::mutex> g(g_pnpLock);
    auto it = g_drivers.find(d);
    return it == g_drivers.end() ? nullptr : it->second.get();
}

NTSTATUS CallEntry(PDRIVER_OBJECT d, DriverBlock *b);

// Interface class that QwPnpAddDevice uses when the description brings links but no class.
const GUID kReaderClass = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

bool SameGuid(const GUID &a, const GUID &b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// The text is 38 characters in lower case and fits the buffer. kReaderClass, for example, becomes
// {50dd5230-ba8a-11d1-bf5d-0000f805f530}.
std::string GuidText(const GUID &g)
{
    char s[64];
    snprintf(s, sizeof s, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", (unsigned)g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return s;
}

// Fills the dispatch slots a driver has not set. It returns the constant instead of reading the
// status back, since the IRP may be gone once IoCompleteRequest has run.
NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The bus driver of the physical device objects: it accepts what PnP and
// power ask and opens, refuses the rest.
NTSTATUS RootDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS st;
    switch (loc->MajorFunction) {
    case IRP_MJ_PNP:
        switch (loc->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_DEVICE_USAGE_NOTIFICATION: st = STATUS_SUCCESS; break;
        // A bus driver completes a PnP request it does not know with the status already in the
        // IRP, so an answer from a driver above survives.
        default: st = irp->IoStatus.Status; break;
        }
        break;
    case IRP_MJ_POWER:
        // Must come before completion, while the IRP still belongs to this driver's stack
        // location.
        PoStartNextPowerIrp(irp);
        st = STATUS_SUCCESS;
        break;
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        st = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        break;
    default:
        st = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        break;
    }
    // The status goes both into the IRP, for whoever waits on it, and into st, because the IRP may
    // not be read after completion.
    irp->IoStatus.Status = st;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

// Builds a driver object with a refusing handler in each dispatch slot and enters it in g_drivers.
// The entry routine is not called here; QwLoadDriver sets it and runs it afterwards.
PDRIVER_OBJECT NewDriver(const char *name)
{
    auto b = std::make_unique<DriverBlock>();
    memset(&b->driver, 0, sizeof b->driver);
    memset(&b->extension, 0, sizeof b->extension);
    b->name = U16((std::string("\\Driver\\") + name).c_str());
    b->driver.Type = kTypeDriver;
    b->driver.Size = sizeof(DRIVER_OBJECT);
    b->driver.DriverExtension = &b->extension;
    b->extension.DriverObject = &b->driver;
    b->driver.DriverName.Buffer = (PWSTR)b->name.data();
    // Lengths are in bytes, and the terminator counts in MaximumLength alone. For a driver named
    // abc the string \Driver\abc has 11 characters, giving Length 22 and MaximumLength 24.
    b->driver.DriverName.Length = (USHORT)(b->name.size() * 2);
    b->driver.DriverName.MaximumLength = (USHORT)(b->name.size() * 2 + 2);
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        b->driver.MajorFunction[i] = InvalidRequest;
    // Taken before b is moved into the map. The move hands over ownership and leaves the block
    // where it is, so d remains correct.
    PDRIVER_OBJECT d = &b->driver;
    std::lock_guard<std::mutex> g(g_pnpLock);
    g_drivers[d] = std::move(b);
    return d;
}

// Takes the driver out of the filter list under the same lock that guards the table. Otherwise a
// later arrival would call AddDevice through a pointer to a destroyed block.
void FreeDriver(PDRIVER_OBJECT d)
{
    std::lock_guard<std::mutex> g(g_pnpLock);
    for (auto it = g_filters.begin(); it != g_filters.end();)
        it = (*it == d) ? g_filters.erase(it) : it + 1;
    g_drivers.erase(d);
}

// Finding the top device and counting the reference happen in one hold of the object lock, so no
// other holder of that lock can act between the two. Each call needs a matching Unreference.
PDEVICE_OBJECT ReferencedTop(PDEVICE_OBJECT d)
{
    std::lock_guard<std::mutex> g(ObjectLock());
    PDEVICE_OBJECT top = TopOfStack(d);
    DeviceReference(top);
    return top;
}

void Unreference(PDEVICE_OBJECT d)
{
    std::lock_guard<std::mutex> g(ObjectLock());
    DeviceDereference(d);
}

NTSTATUS SendUsageNotification(PDEVICE_OBJECT pdo, DEVICE_USAGE_NOTIFICATION_TYPE type, BOOLEAN inPath)
{
    PDEVICE_OBJECT top = ReferencedTop(pdo);
    NTSTATUS st = SendAndWait(top, nullptr, STATUS_NOT_SUPPORTED, [&](PIO_STACK_LOCATION loc) {
        loc->MajorFunction = IRP_MJ_PNP;
        loc->MinorFunction = IRP_MN_DEVICE_USAGE_NOTIFICATION;
        loc->Parameters.UsageNotification.InPath = inPath;
        loc->Parameters.UsageNotification.Type = type;
    });
    Unreference(top);
    return st;
}

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor)
{
    // On a removal request the drivers delete their devices while the request is still being
    // processed. The reference covers the top device until SendAndWait has returned.
    PDEVICE_OBJECT top = ReferencedTop(pdo);
    NTSTATUS st = SendAndWait(top, nullptr, STATUS_NOT_SUPPORTED, [&](PIO_STACK_LOCATION loc) {
        loc->MajorFunction = IRP_MJ_PNP;
        loc->MinorFunction = minor;
    });
    Unreference(top);
    return st;
}

// Disables the interfaces under g_pnpLock and collects their links, then removes the symbolic
// links with the lock released. The entries stay in the node, marked disabled.
void DropInterfaces(PnpNode &node)
{
    std::vector<std::string> links;
    {
        std::lock_guard<std::mutex> g(g_pnpLock);
        for (auto &i : node.interfaces) {
            i.enabled = false;
            links.push_back(i.link);
        }
    }
    for (auto &l : links)
        RemoveSymlink(l);
}

// Removes the node from the list of present devices; a second call finds nothing and does no harm.
// The node itself lives on as long as someone holds a shared pointer to it.
void ForgetNode(const std::shared_ptr<PnpNode> &node)
{
    std::lock_guard<std::mutex> g(g_pnpLock);
    for (auto it = g_nodes.begin(); it != g_nodes.end();)
        it = (*it == node) ? g_nodes.erase(it) : it + 1;
}

// Tears a stack down: removal request, then the PDO goes.
void RemoveStack(const std::shared_ptr<PnpNode> &node)
{
    {
        // QwPnpRemoveDevice has set this already, but a failed start in QwPnpAddDevice arrives
        // here without it.
        std::lock_guard<std::mutex> g(node->m);
        node->removing = true;
    }
    DropInterfaces(*node);
    for (;;) {
        // Repeated on each round, so that requests still active after the last 100 ms are
        // cancelled again. The loop ends when active reaches zero and not before.
        CancelNodeRequests(*node);
        std::unique_lock<std::mutex> l(node->m);
        // The wait releases node->m while it sleeps and holds it again on return. The zero count
        // and the removed flag therefore fall under one hold of the lock, and no request counted
        // under it can slip in between.
        if (node->cv.wait_for(l, std::chrono::milliseconds(100), [&] { return node->active == 0; })) {
            // From here on no request enters the stack (cleanup and close
            // included): the drivers delete their devices on the removal.
            node->removed = true;
            break;
        }
    }
    SendPnp(node->pdo, IRP_MN_REMOVE_DEVICE);
    // From here on QwPnpAddDevice accepts the same instance name again, as its collision check
    // looks at g_nodes.
    ForgetNode(node);
    PDEVICE_OBJECT pdo = node->pdo;
    bool attached;
    {
        // A device still attached refers to the PDO beneath it, so the PDO is deleted only when
        // nothing sits on it.
        std::lock_guard<std::mutex> g(ObjectLock());
        attached = pdo->AttachedDevice != nullptr;
    }
    if (attached)
        Fail("a driver left its device attached after IRP_MN_REMOVE_DEVICE");
    else
        IoDeleteDevice(pdo);
}

} // namespace

// The static initialiser runs once, even with concurrent first callers. It replaces the refusing
// handlers from NewDriver in each slot.
PDRIVER_OBJECT RootDriver()
{
    static PDRIVER_OBJECT root = [] {
        PDRIVER_OBJECT d = NewDriver("PnpManager");
        for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
            d->MajorFunction[i] = RootDispatch;
        return d;
    }();
    return root;
}

// ---- drivers ------------------------------------------------------------------------------

namespace {
// Runs the entry routine, both at first load and when an idle filter is brought back. The
// UNICODE_STRING lives on this stack frame, so a driver that wants the path later has to copy it.
NTSTATUS CallEntry(PDRIVER_OBJECT d, DriverBlock *b)
{
    UNICODE_STRING path;
    path.Buffer = (PWSTR)b->registryPath.data();
    path.Length = (USHORT)(b->registryPath.size() * 2);
    path.MaximumLength = (USHORT)(b->registryPath.size() * 2 + 2);
    DriverScope scope(d);
    return d->DriverInit(d, &path);
}
} // namespace

void UnloadIdleFilters()
{
    if (CurrentDriver() != nullptr)
        return; // a driver closing a handle of its own is still running
    // Held for the whole pass, so QwPnpAddDevice cannot load a filter or attach its device while
    // that filter is being unloaded.
    std::lock_guard<std::recursive_mutex> demand(g_demandLock);
    std::vector<PDRIVER_OBJECT> filters;
    {
        std::lock_guard<std::mutex> g(g_pnpLock);
        // Works on a copy, so the unload routines run without g_pnpLock and may call functions
        // that take it.
        filters = g_filters;
    }
    for (PDRIVER_OBJECT f : filters) {
        DriverBlock *b = BlockOfDriver(f);
        // Skips filters that are unloaded already, cannot be unloaded or are still in use.
        if (!b || b->unloaded || !f->DriverUnload || !DriverIdle(f))
            continue;
        {
            DriverScope scope(f);
            f->DriverUnload(f);
        }
        if (f->DeviceObject)
            Fail("%s created a device in its unload routine", U8(&f->DriverName).c_str());
        // Nothing may be left of it: requests, pool, remove locks.
        IrpCheckDriver(f);
        PoolCheckDriver(f, true);
        RemoveLockCheckDriver(f);
        // Returns the object to the state NewDriver gave it, but keeps DriverInit and the registry
        // path, which CallEntry needs to load the filter again. The PDRIVER_OBJECT held by the
        // caller stays valid.
        for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
            f->MajorFunction[i] = InvalidRequest;
        f->DriverExtension->AddDevice = nullptr;
        f->DriverUnload = nullptr;
        // Makes the next arrival run the entry routine again, and makes QwUnloadDriver free the
        // block without a second unload call.
        b->unloaded = true;
    }
}
} // namespace qwk

using namespace qwk;

extern "C" {

NTSTATUS QwLoadDriver(const char *name, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT *out)
{
    *out = nullptr;
    if (!name || !*name || !entry)
        return STATUS_INVALID_PARAMETER;
    PDRIVER_OBJECT d = NewDriver(name);
    d->DriverInit = entry;
    DriverBlock *b = BlockOfDriver(d);
    // Has to be set before CallEntry, which passes a pointer into this string.
    b->registryPath = U16((std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + name).c_str());
    NTSTATUS st = CallEntry(d, b);
    // A failed entry leaves no driver object: after the checks for leftovers the block is freed
    // and the caller's pointer stays null.
    if (!NT_SUCCESS(st)) {
        if (d->DeviceObject)
            Fail("%s failed to load but left a device behind", name);
        PoolCheckDriver(d, true);
        RemoveLockCheckDriver(d);
        FreeDriver(d);
        return st;
    }
    *out = d;
    return STATUS_SUCCESS;
}

NTSTATUS QwUnloadDriver(PDRIVER_OBJECT d)
{
    if (!d)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> demand(g_demandLock);
    DriverBlock *b = BlockOfDriver(d);
    if (b && b->unloaded) {
        // Unloaded already, when its last device went.
        FreeDriver(d);
        return STATUS_SUCCESS;
    }
    // Checked before the unload routine runs, so a busy driver is refused with nothing changed.
    if (!AllDevicesOfDriverFree(d))
        return STATUS_DEVICE_BUSY;
    // As in Windows, a driver without an unload routine cannot be unloaded.
    if (!d->DriverUnload)
        return STATUS_INVALID_DEVICE_REQUEST;
    {
        DriverScope scope(d);
        d->DriverUnload(d);
    }
    std::string name = U8(&d->DriverName);
    if (d->DeviceObject)
        Fail("%s left a device behind at unload", name.c_str());
    IrpCheckDriver(d);
    PoolCheckDriver(d, true);
    RemoveLockCheckDriver(d);
    // A remaining device still points to its driver object, so the block is kept in that case.
    if (!d->DeviceObject)
        FreeDriver(d);
    return STATUS_SUCCESS;
}

// ---- plug and play ----------------------------------------------------------------------------

void QwPnpAddUpperFilter(PDRIVER_OBJECT filter)
{
    // Adding a filter twice has no effect. List order is the order in which the filters are called
    // for a new device, and stacks built earlier are not touched.
    std::lock_guard<std::mutex> g(g_pnpLock);
    for (PDRIVER_OBJECT f : g_filters)
        if (f == filter)
            return;
    g_filters.push_back(filter);
}

// Affects later arrivals only. Existing stacks keep the filter's device, and the driver stays
// loaded until QwUnloadDriver, since idle unloading walks this same list.
void QwPnpRemoveUpperFilter(PDRIVER_OBJECT filter)
{
    std::lock_guard<std::mutex> g(g_pnpLock);
    for (auto it = g_filters.begin(); it != g_filters.end();)
        it = (*it == filter) ? g_filters.erase(it) : it + 1;
}

// Builds the stack from the bottom: PDO and links, then the function driver, then the upper
// filters, then the start request. Interfaces are enabled last, and out receives the PDO only
// after everything needed has succeeded.
NTSTATUS QwPnpAddDevice(const QW_PNP_DEVICE *desc, PDEVICE_OBJECT *out)
{
    if (out)
        *out = nullptr;
    if (!desc || !desc->InstanceId || !*desc->InstanceId)
        return STATUS_INVALID_PARAMETER;
    auto node = std::make_shared<PnpNode>();
    node->instance = desc->InstanceId;
    node->description = desc->DeviceDescription ? desc->DeviceDescription : "";
    node->manufacturer = desc->Manufacturer ? desc->Manufacturer : "";
    node->service = desc->Service ? desc->Service : "";
    char name[64];
    {
        std::lock_guard<std::mutex> g(g_pnpLock);
        // Instance names are compared without regard to case, so usb\a\1 collides with USB\A\1.
        for (auto &n : g_nodes)
            if (Upper(n->instance) == Upper(node->instance))
                return STATUS_OBJECT_NAME_COLLISION;
        snprintf(name, sizeof name, "\\Device\\%08X", ++g_pdoNumber);
    }
    std::u16string wname = U16(name);
    UNICODE_STRING uname;
    uname.Buffer = (PWSTR)wname.data();
    uname.Length = (USHORT)(wname.size() * 2);
    uname.MaximumLength = uname.Length;
    PDEVICE_OBJECT pdo;
    NTSTATUS st = IoCreateDevice(RootDriver(), 0, &uname, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
    if (!NT_SUCCESS(st))
        return st;
    // IoCreateDevice sets this flag, and clearing it is up to the creator for a device made
    // outside a driver's entry routine.
    pdo->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    pdo->Flags |= DO_POWER_PAGABLE;
    // This is how the functions that take a PDO find their node. The extension shares ownership of
    // the node, while the node holds a plain pointer back.
    pdo->DeviceObjectExtension->node = node;
    node->pdo = pdo;
    if (desc->InterfaceLinks) {
        const GUID &cls = desc->InterfaceClass ? *desc->InterfaceClass : kReaderClass;
        // The array ends with a null pointer. Entries start disabled and are enabled once the
        // device has started.
        for (const char *const *l = desc->InterfaceLinks; *l; l++) {
            node->interfaces.push_back(Interface{*l, cls, false});
            AddSymlink(*l, name);
        }
    }
    {
        // The node has to be listed before AddDevice runs, because IoSetDeviceInterfaceState
        // searches g_nodes and a driver may call it from there.
        std::lock_guard<std::mutex> g(g_pnpLock);
        g_nodes.push_back(node);
    }
    if (desc->FunctionDriver && desc->FunctionDriver->DriverExtension->AddDevice) {
        PDRIVER_OBJECT f = desc->FunctionDriver;
        {
            DriverScope scope(f);
            st = f->DriverExtension->AddDevice(f, pdo);
        }
        // Nothing has been started or attached above the PDO yet, so the steps are undone
        // directly, without a removal request.
        if (!NT_SUCCESS(st)) {
            DropInterfaces(*node);
            ForgetNode(node);
            bool attached;
            {
                std::lock_guard<std::mutex> g(ObjectLock());
                attached = pdo->AttachedDevice != nullptr;
            }
            if (attached)
                Fail("AddDevice of %s failed but left a device attached", U8(&f->DriverName).c_str());
            else
                IoDeleteDevice(pdo);
            return st;
        }
    }
    std::vector<PDRIVER_OBJECT> filters;
    {
        std::lock_guard<std::mutex> g(g_pnpLock);
        filters = g_filters;
    }
    {
        // Covers both the reload and AddDevice. Without it UnloadIdleFilters could unload a filter
        // that has just been loaded and has no device yet.
        std::lock_guard<std::recursive_mutex> demand(g_demandLock);
        for (PDRIVER_OBJECT f : filters) {
            // A filter unloaded when its last device went is loaded again.
            DriverBlock *b = BlockOfDriver(f);
            // The entry routine must fill in AddDevice and the dispatch table again, since
            // unloading cleared them. If it fails, unloaded stays true and the next arrival tries
            // once more.
            if (b && b->unloaded) {
                if (!NT_SUCCESS(CallEntry(f, b)))
                    continue;
                b->unloaded = false;
            }
            if (!f->DriverExtension->AddDevice)
                continue;
            // A failing filter leaves the device to work without it.
            DriverScope scope(f);
            f->DriverExtension->AddDevice(f, pdo);
        }
    }
    {
        std::vector<std::string> stuck;
        {
            std::lock_guard<std::mutex> g(ObjectLock());
            // Walks from the device just above the PDO to the top. The names are collected under
            // the lock and reported after its release.
            for (PDEVICE_OBJECT d = pdo->AttachedDevice; d; d = d->AttachedDevice)
                if (d->Flags & DO_DEVICE_INITIALIZING)
                    stuck.push_back(U8(&d->DriverObject->DriverName));
        }
        for (auto &s : stuck)
            Fail("%s did not clear DO_DEVICE_INITIALIZING in AddDevice", s.c_str());
    }
    st = SendPnp(pdo, IRP_MN_START_DEVICE);
    // The drivers have attached their devices by now, so a failed start needs the full teardown
    // with a removal request.
    if (!NT_SUCCESS(st)) {
        RemoveStack(node);
        return st;
    }
    {
        // Includes interfaces that drivers registered during AddDevice or the start, not just
        // those from the description.
        std::lock_guard<std::mutex> g(g_pnpLock);
        for (auto &i : node->interfaces)
            i.enabled = true;
    }
    if (out)
        *out = pdo;
    return STATUS_SUCCESS;
}

NTSTATUS QwPnpRemoveDevice(PDEVICE_OBJECT pdo, BOOLEAN surprise)
{
    std::shared_ptr<PnpNode> node = pdo ? pdo->DeviceObjectExtension->node : nullptr;
    if (!node)
        return STATUS_INVALID_PARAMETER;
    {
        // An early exit, so that no query is sent to a stack already being torn down.
        std::lock_guard<std::mutex> g(node->m);
        if (node->removing)
            return STATUS_DELETE_PENDING;
    }
    // A surprise removal means the device is gone already, so the drivers are not asked for
    // consent.
    if (!surprise) {
        NTSTATUS st = SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(st)) {
            // Drivers that had accepted the query must learn that the removal is off and resume
            // work.
            SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
            return st;
        }
    }
    {
        // The query ran without the lock, so another thread may have begun the removal meanwhile.
        // Testing and setting the flag in one hold lets a single caller through.
        std::lock_guard<std::mutex> g(node->m);
        if (node->removing)
            return STATUS_DELETE_PENDING;
        node->removing = true;
    }
    if (surprise)
        SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL);
    RemoveStack(node);
    // Comes after the teardown because a filter counts as idle only once its last device is gone.
    UnloadIdleFilters();
    return STATUS_SUCCESS;
}

NTSTATUS QwPnpDeviceUsageNotification(PDEVICE_OBJECT pdo, DEVICE_USAGE_NOTIFICATION_TYPE type, BOOLEAN inPath)
{
    return SendUsageNotification(pdo, type, inPath);
}

namespace {
NTSTATUS SendSystemPower(UCHAR minor, POWER_ACTION action);
}

// A set-power request is not open to refusal, so the result is dropped; the query form below
// reports it.
void QwPnpShutdown(POWER_ACTION action) { SendSystemPower(IRP_MN_SET_POWER, action); }

NTSTATUS QwPnpQueryShutdown(POWER_ACTION action) { return SendSystemPower(IRP_MN_QUERY_POWER, action); }

namespace {
NTSTATUS SendSystemPower(UCHAR minor, POWER_ACTION action)
{
    NTSTATUS result = STATUS_SUCCESS;
    std::vector<std::shared_ptr<PnpNode>> nodes;
    {
        std::lock_guard<std::mutex> g(g_pnpLock);
        // The copied shared pointers keep the nodes alive and allow requests to be sent without
        // g_pnpLock.
        nodes = g_nodes;
    }
    for (auto &n : nodes) {
        {
            std::lock_guard<std::mutex> g(n->m);
            if (n->removing)
                continue;
        }
        PDEVICE_OBJECT top = ReferencedTop(n->pdo);
        NTSTATUS st = SendAndWait(top, nullptr, STATUS_SUCCESS, [&](PIO_STACK_LOCATION loc) {
            loc->MajorFunction = IRP_MJ_POWER;
            loc->MinorFunction = minor;
            loc->Parameters.Power.Type = SystemPowerState;
            loc->Parameters.Power.State.SystemState = PowerSystemShutdown;
            loc->Parameters.Power.ShutdownType = action;
        });
        Unreference(top);
        // Each device gets the request even after a failure, and the first failure is returned.
        // Results of success, failure A and failure B give A.
        if (!NT_SUCCESS(st) && NT_SUCCESS(result))
            result = st;
    }
    return result;
}
} // namespace

// Matches without regard to case. No reference is taken on the returned device, and a device still
// being built is found too, as it is listed before its start.
PDEVICE_OBJECT QwPnpFindDevice(const char *instance)
{
    if (!instance)
        return nullptr;
    std::lock_guard<std::mutex> g(g_pnpLock);
    for (auto &n : g_nodes)
        if (Upper(n->instance) == Upper(instance))
            return n->pdo;
    return nullptr;
}

// ---- interfaces and properties -------------------------------------------------------------

NTSTATUS IoGetDeviceInterfaces(const GUID *cls, PDEVICE_OBJECT pdo, ULONG flags, PWSTR *list)
{
    CheckIrql("IoGetDeviceInterfaces", PASSIVE_LEVEL);
    *list = nullptr;
    std::shared_ptr<PnpNode> only;
    if (pdo) {
        only = pdo->DeviceObjectExtension->node;
        if (!only)
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string all;
    {
        std::lock_guard<std::mutex> g(g_pnpLock);
        for (auto &n : g_nodes) {
            if (only && n != only)
                continue;
            for (auto &i : n->interfaces) {
                if (!SameGuid(i.cls, *cls))
                    continue;
                // Disabled interfaces appear only if the caller asks for them with the flag.
                if (!i.enabled && !(flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE))
                    continue;
                all += U16(i.link.c_str());
                all.push_back(0);
            }
        }
    }
    // Links ab and c give six characters, a b 0 c 0 0, or 12 bytes. Without a match the list is a
    // single null and the call still succeeds.
    all.push_back(0);
    PWSTR buf = (PWSTR)ExAllocatePoolWithTag(PagedPool, all.size() * 2, 0x49507249 /* IPrI */);
    if (!buf)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buf, all.data(), all.size() * 2);
    *list = buf;
    return STATUS_SUCCESS;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID *cls, PUNICODE_STRING ref, PUNICODE_STRING linkName)
{
    std::shared_ptr<PnpNode> node = pdo ? pdo->DeviceObjectExtension->node : nullptr;
    if (!node)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::string link = "\\??\\";
    for (char c : node->instance)
        link.push_back(c == '\\' ? '#' : c);
    link += "#" + GuidText(*cls);
    if (ref && ref->Length)
        link += "\\" + U8(ref);
    // Registering the same interface again succeeds and returns the same link, without a second
    // entry or symbolic link.
    bool known = false;
    {
        std::lock_guard<std::mutex> g(g_pnpLock);
        for (auto &i : node->interfaces)
            if (Upper(i.link) == Upper(link))
                known = true;
        if (!known)
            node->interfaces.push_back(Interface{link, *cls, false});
    }
    if (!known)
        AddSymlink(link, node->pdo->DeviceObjectExtension->name);
    // The caller owns the returned buffer. If this allocation fails the interface stays
    // registered, and a repeated call finds it.
    if (linkName) {
        std::u16string w = U16(link.c_str());
        PWSTR buf = (PWSTR)ExAllocatePoolWithTag(PagedPool, (w.size() + 1) * 2, 0x4C537749 /* LSwI */);
        if (!buf)
            return STATUS_INSUFFICIENT_RESOURCES;
        memcpy(buf, w.data(), w.size() * 2);
        buf[w.size()] = 0;
        linkName->Buffer = buf;
        linkName->Length = (USHORT)(w.size() * 2);
        linkName->MaximumLength = (USHORT)(w.size() * 2 + 2);
    }
    return STATUS_SUCCESS;
}

// Switches the flag that IoGetDeviceInterfaces reads; the symbolic link is left as it is. Links
// are compared without regard to case.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING linkName, BOOLEAN enable)
{
    std::string key = Upper(U8(linkName));
    std::lock_guard<std::mutex> g(g_pnpLock);
    for (auto &n : g_nodes)
        for (auto &i : n->interfaces)
            if (Upper(i.link) == key) {
                i.enabled = enable != 0;
                return STATUS_SUCCESS;
            }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT dev, DEVICE_REGISTRY_PROPERTY prop, ULONG len, PVOID buffer, PULONG result)
{
    CheckIrql("IoGetDeviceProperty", PASSIVE_LEVEL);
    // Cleared first, so failures before the size is known report zero.
    if (result)
        *result = 0;
    std::shared_ptr<PnpNode> node = dev ? dev->DeviceObjectExtension->node : nullptr;
    if (!node)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::string text;
    bool multi = false;
    switch (prop) {
    case DevicePropertyPhysicalDeviceObjectName: text = dev->DeviceObjectExtension->name; break;
    case DevicePropertyDeviceDescription:
    case DevicePropertyFriendlyName: text = node->description; break;
    case DevicePropertyManufacturer: text = node->manufacturer; break;
    // USB\A\1 gives USB. Without a backslash find returns npos, and substr then yields the whole
    // name.
    case DevicePropertyEnumeratorName: text = node->instance.substr(0, node->instance.find('\\')); break;
    case DevicePropertyHardwareID: {
        // Cuts at the second backslash, so USB\A\1 gives USB\A; with fewer than two the whole name
        // is used. The type is a string list, hence the second null added below.
        size_t a = node->instance.find('\\');
        size_t b = a == std::string::npos ? a : node->instance.find('\\', a + 1);
        text = node->instance.substr(0, b);
        multi = true;
        break;
    }
    default: return STATUS_INVALID_PARAMETER;
    }
    // A description or manufacturer that was not supplied is stored as an empty string and is
    // reported as missing.
    if (text.empty())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::u16string w = U16(text.c_str());
    w.push_back(0);
    if (multi)
        w.push_back(0);
    // Size in bytes with terminators: USB needs (3 + 1) * 2 = 8, and the hardware ID USB\A needs
    // (5 + 2) * 2 = 14.
    ULONG need = (ULONG)(w.size() * 2);
    // Set before the length check, so a caller can pass length zero, read the size and call again.
    if (result)
        *result = need;
    if (len < need || !buffer)
        return STATUS_BUFFER_TOO_SMALL;
    memcpy(buffer, w.data(), need);
    return STATUS_SUCCESS;
}

} // extern "C"
