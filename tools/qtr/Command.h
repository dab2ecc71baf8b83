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

// The parts of a command's own help beyond its usage and summary.
struct Help {
    // The options and arguments, one per line ("  -o OUT   the file to
    // write"), at most 79 columns wide; empty when the usage says it all.
    std::string options;
    // Example command lines, one per line, without indent ("qtr info t.qtr").
    std::string examples;
    // The command takes --filter EXPR: its help describes the expressions.
    bool filter = false;
};

struct CommandInfo {
    std::string name;
    std::string usage;    // "rows FILE [--duration]" (wrapped where it is shown)
    std::string summary;  // a sentence of explanation (wrapped where it is shown)
    CommandFn run;
    std::string options;   // as Help::options
    std::string examples;  // as Help::examples
    bool filter = false;   // as Help::filter
};

std::vector<CommandInfo>& Registry();

struct Register {
    Register(std::string name, std::string usage, std::string summary, CommandFn fn)
    {
        Registry().push_back({std::move(name), std::move(usage), std::move(summary), std::move(fn), {}, {}, false});
    }
    Register(std::string name, std::string usage, std::string summary, std::string options, CommandFn fn)
    {
        Registry().push_back(
            {std::move(name), std::move(usage), std::move(summary), std::move(fn), std::move(options), {}, false});
    }
    Register(std::string name, std::string usage, std::string summary, Help help, CommandFn fn)
    {
        Registry().push_back({std::move(name), std::move(usage), std::move(summary), std::move(fn),
                              std::move(help.options), std::move(help.examples), help.filter});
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
    std::string options;   // as CommandInfo::options
    std::string examples;  // as CommandInfo::examples
    bool filter = false;   // as CommandInfo::filter
};

std::vector<VariantInfo>& Variants();

struct RegisterVariant {
    RegisterVariant(std::string name, std::string flag, std::string usage, std::string summary, CommandFn fn)
    {
        Variants().push_back(
            {std::move(name), std::move(flag), std::move(usage), std::move(summary), std::move(fn), {}, {}, false});
    }
    RegisterVariant(std::string name, std::string flag, std::string usage, std::string summary, std::string options,
                    CommandFn fn)
    {
        Variants().push_back({std::move(name),
                              std::move(flag),
                              std::move(usage),
                              std::move(summary),
                              std::move(fn),
                              std::move(options),
                              {},
                              false});
    }
    RegisterVariant(std::string name, std::string flag, std::string usage, std::string summary, Help help, CommandFn fn)
    {
        Variants().push_back({std::move(name), std::move(flag), std::move(usage), std::move(summary), std::move(fn),
                              std::move(help.options), std::move(help.examples), help.filter});
    }
};

// A usage error of `command`: prints "qtr COMMAND: WHY", the command's usage
// lines and where its help is, on stderr; returns kExitUsage.
int UsageError(const std::string& command, const std::string& why);

// Standard output is gone (the terminal was closed): errors writing it no
// longer make the command fail.
void StandardOutputIsGone();

// The help text of the options that reach the capture host (--dir and where
// the sockets are looked for), for a command's `options`.
extern const char* const kSocketHelp;

}  // namespace qtr
