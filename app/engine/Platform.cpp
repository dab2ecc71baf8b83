#include "engine/Platform.h"

namespace {

// No driver, no readers, no notifications, no installer.
class CNullPlatform final : public IPlatform {
public:
    std::unique_ptr<IControlDevice> OpenControlDevice() override { return nullptr; }
    bool EnumerateReaders(std::vector<EnumeratedDevice>& devices) override
    {
        devices.clear();
        return false;
    }
    std::unique_ptr<IDeviceWatch> WatchDevices(DeviceChangeFn) override { return nullptr; }
    int RunInfInstaller(const std::string&) override { return 10; }
};

std::shared_ptr<IPlatform>& Slot()
{
    static std::shared_ptr<IPlatform> platform = std::make_shared<CNullPlatform>();
    return platform;
}

}  // namespace

void SetPlatform(std::shared_ptr<IPlatform> platform)
{
    if (!platform)
        platform = std::make_shared<CNullPlatform>();
    Slot() = std::move(platform);
}

IPlatform& GetPlatform()
{
    return *Slot();
}

std::string BuildInfCommand(bool install, const std::string& exePath)
{
    std::string text = install ? "DefaultInstall 128 " : "Uninstall 128 ";
    const size_t prefix = text.size();
    text += exePath;
    // Keep the directory with its trailing separator; a bare file name
    // leaves only the INF's name.
    size_t cut = text.find_last_of("\\/");
    text.erase(cut == std::string::npos || cut < prefix ? prefix : cut + 1);
    text += "QuenwickFilt.inf";
    return text;
}
