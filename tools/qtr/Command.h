// qtr subcommand registry. Each cmd_*.cpp registers its subcommands with a
// static QtrRegister object, so adding a subcommand touches no shared file.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qtr {

// Runs a subcommand with its arguments (the subcommand's name excluded) and
// returns the process exit status.
using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct CommandInfo {
    std::string name;
    std::string usage;    // one line: "rows FILE"
    std::string summary;  // one line of explanation
    CommandFn run;
};

std::vector<CommandInfo>& Registry();

struct Register {
    Register(std::string name, std::string usage, std::string summary, CommandFn fn)
    {
        Registry().push_back({std::move(name), std::move(usage), std::move(summary), std::move(fn)});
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
};

std::vector<VariantInfo>& Variants();

struct RegisterVariant {
    RegisterVariant(std::string name, std::string flag, std::string usage, std::string summary,
                    CommandFn fn)
    {
        Variants().push_back({std::move(name), std::move(flag), std::move(usage),
                              std::move(summary), std::move(fn)});
    }
};

}  // namespace qtr
