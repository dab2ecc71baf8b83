// qtr subcommand registry. Each cmd_*.cpp registers its subcommands with a
// static Register object, so adding a subcommand touches no shared file.
//
// Help is data: `usage` and `summary` make the line of qtr --help, and
// `options` (optional) the rest of the command's own help. main() answers
// `qtr help CMD`, `qtr CMD --help` and `qtr CMD -h` from these fields before
// the command's parser runs, so a command never sees those arguments.
#pragma once

#include "ExitStatus.h"

#include <functional>
#include <string>
#include <vector>

namespace qtr {

// Runs a subcommand with its arguments (the subcommand's name excluded) and
// returns the process exit status (ExitStatus.h).
using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct CommandInfo {
    std::string name;
    std::string usage;    // one line: "rows FILE"
    std::string summary;  // one line of explanation
    CommandFn run;
    // The options and arguments, one per line ("  -o OUT   the file to write"),
    // shown by qtr help CMD; empty when the usage line says it all.
    std::string options;
};

std::vector<CommandInfo>& Registry();

struct Register {
    Register(std::string name, std::string usage, std::string summary, CommandFn fn)
    {
        Registry().push_back({std::move(name), std::move(usage), std::move(summary), std::move(fn), {}});
    }
    Register(std::string name, std::string usage, std::string summary, std::string options, CommandFn fn)
    {
        Registry().push_back(
            {std::move(name), std::move(usage), std::move(summary), std::move(fn), std::move(options)});
    }
};

// A variant of a subcommand picked by a flag among its arguments, such as
// "readers --live": when the flag is present the variant runs instead of
// the plain subcommand (it receives every argument, the flag included).
struct VariantInfo {
    std::string name;
    std::string flag;
    std::string usage;
    std::string summary;
    CommandFn run;
    std::string options;  // as CommandInfo::options
};

std::vector<VariantInfo>& Variants();

struct RegisterVariant {
    RegisterVariant(std::string name, std::string flag, std::string usage, std::string summary,
                    CommandFn fn)
    {
        Variants().push_back({std::move(name), std::move(flag), std::move(usage), std::move(summary),
                              std::move(fn), {}});
    }
    RegisterVariant(std::string name, std::string flag, std::string usage, std::string summary,
                    std::string options, CommandFn fn)
    {
        Variants().push_back({std::move(name), std::move(flag), std::move(usage), std::move(summary),
                              std::move(fn), std::move(options)});
    }
};

// A usage error of `command`: prints "qtr COMMAND: WHY", the command's usage
// lines and where its help is, on stderr; returns kExitUsage.
int UsageError(const std::string& command, const std::string& why);

// The help text of the options that reach the capture host (--dir and where
// the sockets are looked for), for a command's `options`.
extern const char* const kSocketHelp;

}  // namespace qtr
