#include "PcscInstall.h"
#include "PosixPlatform.h"

namespace qwpcsc {

void RegisterPcscInstaller()
{
    SetPosixInstaller([](const std::string& command) { return PcscInstallFromInfCommand(command); });
}

}  // namespace qwpcsc
