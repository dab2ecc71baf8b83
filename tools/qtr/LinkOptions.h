// Options shared by the qtr subcommands that talk to the capture driver.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace qtr {

struct LinkOptions {
    std::string dir;                // --dir DIR
    std::vector<std::string> rest;  // options the caller parses itself
};

// Takes --dir DIR; flags listed in `ignore` are accepted and dropped;
// anything else goes to opt.rest. Prints a message and returns false when
// --dir lacks its value.
bool ParseLinkOptions(const char* command, const std::vector<std::string>& args,
                      std::initializer_list<const char*> ignore, LinkOptions& opt);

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
