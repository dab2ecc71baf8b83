// qtr: the command-line companion of Varnolt.
#include "Command.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qtr {
std::vector<CommandInfo>& Registry()
{
    static std::vector<CommandInfo> commands;
    return commands;
}
}  // namespace qtr

static void PrintHelp(FILE* out)
{
    auto commands = qtr::Registry();
    std::sort(commands.begin(), commands.end(),
              [](const qtr::CommandInfo& a, const qtr::CommandInfo& b) { return a.name < b.name; });
    std::fprintf(out, "usage: qtr COMMAND [ARGS...]\n\n"
                      "The command-line companion of Varnolt: reads, converts and records\n"
                      "trace files (.qtr). All output is UTF-8.\n\ncommands:\n");
    for (const auto& c : commands)
        std::fprintf(out, "  qtr %s\n      %s\n", c.usage.c_str(), c.summary.c_str());
    std::fprintf(out, "\n  qtr --help\n      this text\n");
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        PrintHelp(stderr);
        return 1;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintHelp(stdout);
        return 0;
    }
    for (const auto& c : qtr::Registry()) {
        if (c.name == name) {
            std::vector<std::string> args(argv + 2, argv + argc);
            return c.run(args);
        }
    }
    std::fprintf(stderr, "qtr: unknown command '%s' (see qtr --help)\n", name.c_str());
    return 1;
}
