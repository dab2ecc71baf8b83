// The exit statuses of qtr: one per kind of outcome, the same for every
// subcommand (listed by qtr --help).
#pragma once

namespace qtr {

enum ExitStatus : int {
    kExitOk = 0,            // done
    kExitFailed = 1,        // failed: a file could not be written or read, a device or host request failed
    kExitUsage = 2,         // usage error: bad arguments, or an input that is not usable as given
                            // (cannot be opened, not a trace file, unsupported version)
    kExitPartial = 3,       // partly read input: what was read was used, then the message
    kExitDriverAbsent = 4,  // no capture driver (host) answers
};

// An input file that cannot be opened or is not a readable trace file: the
// user named something qtr cannot use.
inline constexpr int kExitCannotRead = kExitUsage;

// The "exit status:" section of qtr --help.
inline constexpr const char* kExitStatusHelp =
    "exit status:\n"
    "  0  done\n"
    "  1  failed: an output could not be written, a read error of the system, or\n"
    "     a request to a device or to the host failed\n"
    "  2  usage error: bad arguments, or an input that cannot be used (not found,\n"
    "     a folder, not a trace file, an unsupported version)\n"
    "  3  partly read: the input breaks off or its counts cannot be met; what was\n"
    "     read is shown or exported (convert, paste and print write nothing, as\n"
    "     the window neither saves nor prints such a trace)\n"
    "  4  driver absent: no capture host answers on its sockets\n";

}  // namespace qtr
