// Options shared by the qtr subcommands that talk to the capture driver.
#pragma once

#include <string>
#include <vector>

namespace qtr {

class COptions;

struct LinkOptions {
    std::string dir;  // --dir DIR
};

// Declares --dir DIR (a folder, not empty) among a command's options.
void AddDirOption(COptions& options, LinkOptions& opt);

// Installs the platform services (the host's sockets in opt.dir or the
// default directory). Prints a message and returns false when this build
// has none.
bool InstallLinkPlatform(const LinkOptions& opt);

// Whether the capture driver answers (its version query succeeds) through
// the installed platform.
bool DriverAnswers();

// The socket folder used for opt ("" when none can be found) and the path
// of one socket in it.
std::string SocketDir(const LinkOptions& opt);
std::string SocketPath(const LinkOptions& opt, const std::string& name);

// Tells on stderr that no capture host answers: which socket was tried and
// how to start a host. `what` names the socket ("" for the control device).
void ReportNoHost(const char* command, const LinkOptions& opt, const std::string& socket = std::string());

}  // namespace qtr
