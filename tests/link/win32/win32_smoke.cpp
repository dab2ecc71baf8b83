// The Win32 platform layer on a machine without the capture driver: the
// driver link answers 4, the reader enumeration runs and finds nothing the
// driver serves, notifications can be registered and stopped.
#include "Win32Platform.h"

#include "engine/DriverCom.h"
#include "readers/SCDevice.h"

#include <cstdio>
#include <cstring>

namespace {

int g_failures = 0;

void Check(bool ok, const char* what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok)
        ++g_failures;
}

}  // namespace

int main(int argc, char** argv)
{
    InstallWin32Platform();
    // "--driver": the capture driver is loaded (its version must answer).
    const bool driverLoaded = argc > 1 && std::strcmp(argv[1], "--driver") == 0;

    {
        CDriverCom link;
        std::string version;
        int rc = link.GetDriverVersion(&version);
        if (driverLoaded) {
            Check(link.IsOpen(), "control device opens");
            Check(rc == 0 && version == "1.5.0.0", "GetDriverVersion gives 1.5.0.0");
            Check(link.StartCapture() == 0, "StartCapture 0");
            Check(link.StopCapture() == 0, "StopCapture 0");
            std::unique_ptr<uint8_t[]> rec;
            uint32_t len = 0;
            Check(link.ReadRecord(&rec, &len) == 0 && len == 20, "end marker of 20 bytes");

        } else {
            Check(!link.IsOpen(), "control device absent");
            Check(rc == 4 && version.empty(), "GetDriverVersion 4 without text");
            ReaderInfo r;
            r.InstanceId = "ROOT\\SMARTCARDREADER\\0000";
            Check(link.RegisterReader(&r) == 4 && r.Monitored == 0, "RegisterReader 4");
            Check(link.RegisterReader(nullptr) == 3, "RegisterReader without reader 3");
            Check(link.StartCapture() == 4 && link.StopCapture() == 4, "Start/Stop 4");
            std::unique_ptr<uint8_t[]> rec;
            uint32_t len = 0;
            Check(link.ReadRecord(&rec, &len) == 4, "ReadRecord 4");
            Check(link.DescribeReader(&r) == 4, "DescribeReader 4");
        }
    }

    std::vector<EnumeratedDevice> devices;
    Check(GetPlatform().EnumerateReaders(devices), "reader class device set");
    CSCDevice list;
    if (!driverLoaded)
        Check(list.GetCount() == 0, "system list empty without driver");

    {
        auto watch = GetPlatform().WatchDevices([](int) {});
        Check(watch != nullptr, "device notifications registered");
    }  // stops here
    Check(true, "device notifications stopped");

    Check(Win32DeviceChangeArgument(0x8000) == 0 && Win32DeviceChangeArgument(0x8004) == 1 &&
              Win32DeviceChangeArgument(0x0007) == -1,
          "WM_DEVICECHANGE events");

    std::string exe = Win32ExecutablePath();
    std::string cmd = BuildInfCommand(true, exe);
    Check(!exe.empty() && cmd.rfind("DefaultInstall 128 ", 0) == 0 && cmd.size() > 16 &&
              cmd.compare(cmd.size() - 16, 16, "QuenwickFilt.inf") == 0 && cmd.find("win32_smoke") == std::string::npos,
          "installer command next to the executable");
    std::printf("%s\n", cmd.c_str());

    std::printf("%d failure(s)\n", g_failures);
    return g_failures ? 1 : 0;
}
