/*
 * Connects the subcommands that talk to the capture driver with whatever carries that traffic on
 * this platform: a folder of sockets on POSIX, the control device on Windows. The --dir value
 * lands in LinkOptions, goes to InstallLinkPlatform, and is resolved again by SocketDir when a
 * socket path or a message needs the folder. DriverAnswers goes through the installed platform, so
 * InstallLinkPlatform has to succeed first. ReportNoHost only explains a failure; the exit status
 * is left to the caller.
 */
#include "LinkOptions.h"

#include "Command.h"
#include "Options.h"

#include <cstdio>
#include <cstring>

#include "engine/DriverCom.h"

#ifdef HAVE_VARNOLT_PLATFORM_POSIX
#include "PosixPlatform.h"
#include "WireClient.h"
#include "qw_wire.h"
#endif
#ifdef HAVE_VARNOLT_PLATFORM_WIN32
#include "Win32Platform.h"
#endif

namespace qtr {

void AddDirOption(COptions& options, LinkOptions& opt)
{
    // Keep holds a reference to opt.dir, so opt must outlive the Parse call. The final true
    // refuses an empty word: "--dir=" gives the same error as a missing folder, and an empty
    // opt.dir after Parse means the option was not given.
    options.Value({"--dir"}, "--dir needs a folder", Keep(opt.dir), true);
}

bool InstallLinkPlatform(const LinkOptions& opt)
{
#ifdef HAVE_VARNOLT_PLATFORM_POSIX
    InstallPosixPlatform(opt.dir);
    return true;
#elif defined(HAVE_VARNOLT_PLATFORM_WIN32)
    // The control device is "\\.\QuenwickFilt"; there is no host folder.
    if (!opt.dir.empty()) {
        std::fprintf(stderr, "qtr: --dir is for the Linux hosts; this build opens the driver itself\n");
        return false;
    }
    InstallWin32Platform();
    return true;
#else
    (void)opt;
    std::fprintf(stderr, "qtr: this build has no platform services to reach the driver\n");
    return false;
#endif
}

bool DriverAnswers()
{
    CDriverCom link;
    std::string version;
    return link.GetDriverVersion(&version) == kDriverOk;
}

std::string SocketDir(const LinkOptions& opt)
{
#ifdef HAVE_VARNOLT_PLATFORM_POSIX
    return qw::WireSocketDir(opt.dir);
#else
    return opt.dir;
#endif
}

std::string SocketPath(const LinkOptions& opt, const std::string& name)
{
    const std::string dir = SocketDir(opt);
    // Without a folder the path is empty too; joining anyway would give "/NAME", a path in the
    // root folder.
    return dir.empty() ? std::string() : dir + "/" + name;
}

void ReportNoHost(const char* command, const LinkOptions& opt, const std::string& socket)
{
#ifdef HAVE_VARNOLT_PLATFORM_POSIX
    const std::string dir = SocketDir(opt);
    if (dir.empty()) {
        std::fprintf(stderr, "qtr %s: no socket folder: give --dir DIR or set QUENWICK_DIR (or XDG_RUNTIME_DIR)\n",
                     command);
        return;
    }
    const std::string path = dir + "/" + (socket.empty() ? std::string(QW_SOCK_CONTROL) : socket);
    // A host that answers but has no control device has no reader: the
    // driver comes (as on Windows) with the first reader.
    if (socket.empty() || socket == QW_SOCK_CONTROL) {
        qw::CWireDevice probe;
        if (probe.Open(path) == qw::kWireCreateFailed && probe.CreateStatus() == 0xC0000034u) {
            std::fprintf(stderr,
                         "qtr %s: the host at %s has no reader, and the driver comes with the first one\n"
                         "qtr %s: add a virtual reader with: qtr admin --dir %s add\n",
                         command, dir.c_str(), command, dir.c_str());
            return;
        }
    }
    std::fprintf(stderr,
                 "qtr %s: cannot connect to the host's socket %s\n"
                 "qtr %s: start a host of virtual readers with: quenwickd --dir %s\n"
                 "qtr %s: (or register the pcscd bridge, whose sockets are in /run/quenwick)\n",
                 command, path.c_str(), command, dir.c_str(), command);
#else
    (void)opt;
    (void)socket;
    std::fprintf(stderr, "qtr %s: the capture driver is not running\n", command);
#endif
}

}  // namespace qtr
