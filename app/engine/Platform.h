// The operating-system services the program uses, behind small interfaces.
// The program's own code never includes an OS header; platform/win32 and
// platform/posix implement these and the program installs one set of them at
// start-up (SetPlatform). Until then a null platform answers: no driver, no
// readers, no notifications, no installer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One open handle of the capture driver's control device.
class IControlDevice {
public:
    virtual ~IControlDevice() = default;

    // One device-control request, synchronous. Returns true when the request
    // succeeded; *returned is then the number of bytes written to out (at
    // most outLen). On failure *returned is 0.
    virtual bool DeviceControl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                               uint32_t* returned) = 0;

    // One read, synchronous; blocks for as long as the driver keeps it
    // pending. Returns true on success with *returned bytes in buf.
    virtual bool Read(void* buf, uint32_t len, uint32_t* returned) = 0;

    // Makes a read that another thread has in progress on this handle (and
    // every later request) fail. Safe to call from any thread while the
    // handle exists; the handle itself is closed by the destructor.
    virtual void Abort() = 0;
};

// One device of the smart card reader setup class, as the enumeration sees
// it (in the device set's stable order). Failures of the individual queries
// are told apart because the reader list treats each differently.
struct EnumeratedDevice {
    // The device instance identifier; nullopt when it could not be read.
    std::optional<std::string> InstanceId;
    // Whether the device has a first compatible driver; its description and
    // manufacturer (either may be absent).
    bool HasDriver = false;
    std::optional<std::string> DriverDescription;
    std::optional<std::string> Manufacturer;
    // The "Service" value of the device's registry key; nullopt when the
    // key or the value is missing.
    std::optional<std::string> Service;
};

// Reader arrival and removal notices. The callback runs on a thread of the
// watcher; the window hands each call on to its user-interface thread.
class IDeviceWatch {
public:
    virtual ~IDeviceWatch() = default;  // stops delivering before it returns
};

// 0 for an arrival, 1 for a removal.
using DeviceChangeFn = std::function<void(int removed)>;

class IPlatform {
public:
    virtual ~IPlatform() = default;

    // Opens "\\.\QuenwickFilt" (access 3, share 0, open existing,
    // synchronous). nullptr when the device cannot be opened.
    virtual std::unique_ptr<IControlDevice> OpenControlDevice() = 0;

    // The present devices of the smart card reader setup class in the
    // current profile. false when no device set can be obtained.
    virtual bool EnumerateReaders(std::vector<EnumeratedDevice>& devices) = 0;

    // Starts delivering arrival/removal notices of smart card readers;
    // nullptr when this platform cannot.
    virtual std::unique_ptr<IDeviceWatch> WatchDevices(DeviceChangeFn onChange) = 0;

    // Hands an INF install command ("DefaultInstall 128 <dir>QuenwickFilt.inf"
    // or "Uninstall 128 ...") to the system's INF installer. Returns 0 when
    // it was handed over, 10 when this platform has no installer.
    virtual int RunInfInstaller(const std::string& command) = 0;
};

// The process-wide platform. SetPlatform(nullptr) goes back to the null
// platform. Set it before any document exists; it is read without a lock.
void SetPlatform(std::shared_ptr<IPlatform> platform);
IPlatform& GetPlatform();

// The installer command of the register / unregister switches: the section
// ("DefaultInstall" or "Uninstall"), " 128 ", then exePath with everything
// after its last backslash (or slash, for POSIX paths) replaced by
// "QuenwickFilt.inf". Unquoted, blanks and all.
std::string BuildInfCommand(bool install, const std::string& exePath);
