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

}  // namespace qtr
