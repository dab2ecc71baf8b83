// varnolt-pcsc-install: Register and Unregister of the pcscd capture bridge.
#include <cstdio>
#include <cstring>
#include <string>

#include "PcscInstall.h"

namespace {

void Usage(FILE* to = stderr)
{
    std::fputs(
        "usage: varnolt-pcsc-install register|unregister|status [options]\n"
        "  --root DIR        work on the configuration tree under DIR (default /)\n"
        "  --bridge LIB      the bridge library to install (default: the built one)\n"
        "  --host LIB        the capture host library to install\n"
        "  --socket-dir DIR  where the capture host serves its sockets\n"
        "  --group NAME      group admitted to the sockets besides root\n"
        "  --no-restart      do not restart a running pcscd\n"
        "Register wraps every reader driver pcscd loads (reader.conf.d entries and USB\n"
        "driver bundles, following symbolic links inside the tree) and names each one\n"
        "it leaves alone with the reason. Status says whether the bridge is\n"
        "registered and which files Register changed and added (exit status 4: not\n"
        "registered).\n"
        "exit status: 0 done, 1 needs root, 2 failed (nothing changed), 3 bad arguments,\n"
        "             4 no reader driver could be wrapped (nothing changed)\n",
        to);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        Usage();
        return qwpcsc::kInstallBadArgs;
    }
    std::string verb = argv[1];
    if (verb == "--help" || verb == "-h" || verb == "help") {
        Usage(stdout);
        return 0;
    }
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
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "varnolt-pcsc-install: bad argument '%s'\n", a.c_str());
            Usage();
            return qwpcsc::kInstallBadArgs;
        }
    }
    std::string report;
    int rc;
    if (verb == "register")
        rc = qwpcsc::PcscRegister(o, report);
    else if (verb == "unregister")
        rc = qwpcsc::PcscUnregister(o, report);
    else if (verb == "status") {
        rc = qwpcsc::PcscStatus(o, report);
        std::fputs(report.c_str(), stdout);
        return rc;
    }
    else {
        Usage();
        return qwpcsc::kInstallBadArgs;
    }
    std::fputs(report.c_str(), rc == 0 ? stdout : stderr);
    return rc;
}
