// Options shared by the qtr subcommands that talk to the capture driver.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace qtr {

struct LinkOptions {
    std::string dir;                    // --dir DIR
    std::vector<std::string> rest;      // options the caller parses itself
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

}  // namespace qtr
