/*
 * Host side of the user-mode kernel layer: what a host process (quenwickd,
 * the pcscd bridge, tests) uses to load drivers, add and remove devices,
 * open handles and issue requests as an application would, read the debug
 * output and run the verifier. See platform/kernel/README.md.
 *
 * Every function is thread-safe. Texts are UTF-8 unless a type says
 * otherwise.
 */
#ifndef QW_KERNEL_H
#define QW_KERNEL_H

#include "wdm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- drivers ------------------------------------------------------------------ */

/* Creates a driver object named `name` (e.g. "Quenwick"), calls `entry` with
 * it and returns it. A failing entry leaves nothing loaded. */
NTSTATUS QwLoadDriver(const char *name, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT *driver);

/* Calls the driver's unload routine, then checks (verifier) that it left no
 * device, no pool allocation, no request and no held remove lock behind, and
 * frees the driver object. Refused with STATUS_DEVICE_BUSY while a handle to
 * one of its devices is open. */
NTSTATUS QwUnloadDriver(PDRIVER_OBJECT driver);

/* Sets a REG_DWORD value under a registry key ("\\Registry\\Machine\\..."),
 * creating the key; a driver loaded as `name` finds its service key at
 * "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\<name>" (its
 * RegistryPath), its parameters in the key "Parameters" below it. */
void QwRegistrySetDword(const char *key, const char *value, ULONG data);
/* Removes a key and its values (nothing if it does not exist). */
void QwRegistryDeleteKey(const char *key);

/* ---- plug and play ----------------------------------------------------------------- */

/* Makes `filter` an upper filter of every device added later. */
void QwPnpAddUpperFilter(PDRIVER_OBJECT filter);
void QwPnpRemoveUpperFilter(PDRIVER_OBJECT filter);

typedef struct QW_PNP_DEVICE {
    const char *InstanceId;        /* required, e.g. "ROOT\\SMARTCARDREADER\\0000" */
    const char *DeviceDescription; /* DevicePropertyDeviceDescription, may be NULL */
    const char *Manufacturer;      /* DevicePropertyManufacturer, may be NULL */
    const char *Service;           /* service of the function driver, may be NULL */
    PDRIVER_OBJECT FunctionDriver; /* its AddDevice builds the device; NULL: raw PDO */
    /* Interface links registered for the PDO before AddDevice runs, in order,
     * NULL-ended; as given, e.g. "\\??\\ROOT#X#0000#{50dd5230-...}". NULL: none
     * (a function driver may register its own with IoRegisterDeviceInterface). */
    const char *const *InterfaceLinks;
    const GUID *InterfaceClass; /* class of InterfaceLinks; NULL: smart card readers */
} QW_PNP_DEVICE;

/* Creates the physical device object (named "\Device\NNNNNNNN"), calls the
 * function driver's and then each upper filter's AddDevice, and starts the
 * stack (IRP_MN_START_DEVICE). On failure everything is undone. */
NTSTATUS QwPnpAddDevice(const QW_PNP_DEVICE *device, PDEVICE_OBJECT *pdo);

/* Removes a device: surprise removal (IRP_MN_SURPRISE_REMOVAL) or orderly
 * removal (IRP_MN_QUERY_REMOVE_DEVICE first). Then requests pending on its
 * handles are cancelled, new I/O on them fails with STATUS_DELETE_PENDING,
 * requests in progress are waited for, and IRP_MN_REMOVE_DEVICE goes down
 * the stack. Handles still open stay valid until closed but do nothing. */
NTSTATUS QwPnpRemoveDevice(PDEVICE_OBJECT pdo, BOOLEAN surprise);

/* Sends every device stack a system set-power request for shutdown with
 * the given action (PowerActionShutdown, ...Reset, ...Off). */
void QwPnpShutdown(POWER_ACTION action);
/* Sends every device stack a system query-power request for shutdown with
 * that action (the question that precedes it; a driver may veto it).
 * Returns the first failure, or success. */
NTSTATUS QwPnpQueryShutdown(POWER_ACTION action);

/* Sends the stack IRP_MN_DEVICE_USAGE_NOTIFICATION (a paging, hibernation
 * or dump file going on the device, InPath TRUE, or off it) and returns the
 * status it completes with. */
NTSTATUS QwPnpDeviceUsageNotification(PDEVICE_OBJECT pdo, DEVICE_USAGE_NOTIFICATION_TYPE type, BOOLEAN inPath);

/* The PDO of an instance id (case-insensitive), NULL when not present. */
PDEVICE_OBJECT QwPnpFindDevice(const char *instance_id);

/* ---- handles: the application's view (buffered I/O) ---------------------------------- */

/* Opens a device by name: "\\.\X" and "\??\X" (symbolic links, then device
 * names), "\DosDevices\X", "\Device\X". The create request goes to the top
 * of the device's stack. */
NTSTATUS QwCreateFile(const char *path, ACCESS_MASK access, HANDLE *handle);
/* Opens the top of the stack that `device` belongs to. */
NTSTATUS QwOpenDevice(PDEVICE_OBJECT device, ACCESS_MASK access, HANDLE *handle);
NTSTATUS QwDeviceIoControl(HANDLE handle, ULONG code, const void *in, ULONG in_len, void *out, ULONG out_len,
                           ULONG_PTR *bytes);
/* As QwDeviceIoControl, with the transfer type that the code's method bits
 * name, as Windows does it: METHOD_BUFFERED as above; METHOD_IN_DIRECT and
 * METHOD_OUT_DIRECT put the input in SystemBuffer and describe `out` by
 * Irp->MdlAddress (the driver reads or writes the caller's memory there);
 * METHOD_NEITHER passes the caller's addresses as they are (the input in
 * Parameters.DeviceIoControl.Type3InputBuffer, the output in UserBuffer).
 * (QwDeviceIoControl sends every code buffered, whatever its method bits.) */
NTSTATUS QwDeviceIoControlByMethod(HANDLE handle, ULONG code, const void *in, ULONG in_len, void *out, ULONG out_len,
                                   ULONG_PTR *bytes);
NTSTATUS QwReadFile(HANDLE handle, void *buffer, ULONG length, ULONG_PTR *bytes);
NTSTATUS QwWriteFile(HANDLE handle, const void *buffer, ULONG length, ULONG_PTR *bytes);
/* How many requests of the handle their driver holds pending (its dispatch
 * routine returned STATUS_PENDING and they have not completed yet): tests
 * learn from it that a request made on another thread has reached its
 * driver and waits there. */
ULONG QwPendingCount(HANDLE handle);
/* Cancels the requests of the handle that are pending (IoCancelIrp);
 * the callers waiting for them get their completion. */
void QwCancelIo(HANDLE handle);
/* Cancels pending requests, sends cleanup, and close once the last reference
 * to the file object is gone (a request still running keeps one). */
NTSTATUS QwCloseHandle(HANDLE handle);
/* Closes as Windows does: cleanup reaches the drivers while the handle's
 * pending requests are still pending (their driver must end them in its
 * cleanup routine; one left pending a second later is a verifier finding). */
NTSTATUS QwCloseHandleNoCancel(HANDLE handle);

/* ---- debug output --------------------------------------------------------------------- */

/* Receives every DbgPrintEx line, formatted (UTF-8). Default sink: none
 * (lines are dropped) unless QW_KERNEL_DEBUG is set in the environment,
 * then stderr. */
typedef void (*QW_DEBUG_SINK)(ULONG component, ULONG level, const char *text, void *context);
void QwSetDebugSink(QW_DEBUG_SINK sink, void *context);

/* ---- verifier --------------------------------------------------------------------------- */

/* Called for each misuse found. The default handler prints the message to
 * stderr and aborts the process. */
typedef void (*QW_VERIFIER_HANDLER)(const char *message, void *context);
void QwSetVerifierHandler(QW_VERIFIER_HANDLER handler, void *context);
unsigned long QwVerifierFailures(void);

/* Fails the next `count` pool allocations whose tag is `tag` (0: any tag). */
void QwPoolFailNext(ULONG tag, ULONG count);
/* Bytes and blocks of pool currently allocated with `tag` (0: all). */
SIZE_T QwPoolBytes(ULONG tag);
SIZE_T QwPoolBlocks(ULONG tag);

/* Final check of the whole layer (requests still alive, pool still held);
 * reports through the verifier and returns the number of problems. */
unsigned long QwKernelCheck(void);

/* ---- small helpers for hosts and tests ------------------------------------------------- */

/* Security descriptor (SDDL) a device was created with, or NULL. */
const char *QwDeviceSecurity(PDEVICE_OBJECT device);
/* Name of a device as UTF-8 ("" for unnamed devices). */
const char *QwDeviceName(PDEVICE_OBJECT device);
/* Converts between UTF-8 and the layer's UTF-16; results from the C heap
 * (free()). */
WCHAR *QwUtf16FromUtf8(const char *text);
char *QwUtf8FromUtf16(PCWSTR text);

#ifdef __cplusplus
}
#endif

#endif /* QW_KERNEL_H */
