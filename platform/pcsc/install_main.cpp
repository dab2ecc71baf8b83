// varnolt-pcsc-install: Register, Unregister and Status of the pcscd capture
// bridge.
//
// Exit statuses as qtr's: 0 done, 1 failed (also: needs root), 2 usage
// error, 4 no reader driver could be wrapped.
#include <cstdio>
#include <cstring>
#include <string>

#include "PcscInstall.h"

#ifndef VARNOLT_VERSION
#define VARNOLT_VERSION "unknown"
#endif

namespace {

enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitNoDriver = 4,
};

const char* const kUsageLine = "usage: varnolt-pcsc-install register|unregister|status [OPTION...]\n";

void Help()
{
    std::fputs(kUsageLine, stdout);
    std::fputs("  Installs (register) or removes (unregister) the capture bridge of pcscd:\n"
               "  the pcscd reader drivers are wrapped so that Varnolt sees their traffic.\n"
               "  status says whether the bridge is registered and which files Register\n"
               "  changed and added.\n"
               "\n"
               "  --root DIR        work on the configuration tree under DIR (default /)\n"
               "  --bridge LIB      the bridge library to install (default: the built one)\n"
               "  --host LIB        the capture host library to install\n"
               "  --socket-dir DIR  where the capture host serves its sockets\n"
               "  --group NAME      group admitted to the sockets besides root\n"
               "  --no-restart      do not restart a running pcscd\n"
               "  -h, --help        this text\n"
               "  --version         the version\n"
               "\n"
               "Register wraps every reader driver pcscd loads (reader.conf.d entries and\n"
               "USB driver bundles, following symbolic links inside the tree) and names each\n"
               "one it leaves alone with the reason. Both need root for the tree under /.\n"
               "\n"
               "example:\n"
               "  varnolt-pcsc-install register --root /tmp/copy-of-root --no-restart\n"
               "\n"
               "exit status:\n"
               "  0  done\n"
               "  1  failed (nothing changed), or root is needed\n"
               "  2  usage error: bad arguments\n"
               "  4  no reader driver could be wrapped (nothing changed); for status: the\n"
               "     bridge is not registered\n",
               stdout);
}

int UsageError(const std::string& why)
{
    std::fprintf(stderr, "varnolt-pcsc-install: %s\n%sTry 'varnolt-pcsc-install --help' for more information.\n",
                 why.c_str(), kUsageLine);
    return kExitUsage;
}

int ExitStatusOf(int result)
{
    switch (result) {
    case qwpcsc::kInstallOk: return kExitOk;
    case qwpcsc::kInstallBadArgs: return kExitUsage;
    case qwpcsc::kInstallNothingToWrap: return kExitNoDriver;  // also kInstallNotRegistered
    default: return kExitFailed;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h" || (i == 1 && a == "help")) {
            Help();
            return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
        }
        if (a == "--version") {
            std::printf("varnolt-pcsc-install %s (Varnolt %s)\n", VARNOLT_VERSION, VARNOLT_VERSION);
            return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
        }
    }
    if (argc < 2)
        return UsageError("register, unregister or status is missing");
    const std::string verb = argv[1];
    if (verb != "register" && verb != "unregister" && verb != "status")
        return UsageError("unknown request '" + verb + "' (register, unregister or status)");
    qwpcsc::InstallOptions o;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--root")
            ok = value(o.root);
        else if (a == "--bridge")
            ok = value(o.bridgeLib);
        else if (a == "--host")
            ok = value(o.hostLib);
        else if (a == "--socket-dir")
            ok = value(o.socketDir);
        else if (a == "--group")
            ok = value(o.group);
        else if (a == "--no-restart")
            o.restartPcscd = false;
        else
            return UsageError("unknown option '" + a + "'");
        if (!ok)
            return UsageError(a + " needs a value");
    }
    std::string report;
    if (verb == "status") {
        const int rc = qwpcsc::PcscStatus(o, report);
        std::fputs(report.c_str(), stdout);
        return ExitStatusOf(rc);
    }
    const int rc = verb == "register" ? qwpcsc::PcscRegister(o, report) : qwpcsc::PcscUnregister(o, report);
    std::fputs(report.c_str(), rc == qwpcsc::kInstallOk ? stdout : stderr);
    return ExitStatusOf(rc);
}
