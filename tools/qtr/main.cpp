// qtr: the command-line companion of Varnolt.
#include "Command.h"

#include "decode/Filter.h"
#include "engine/SystemCalls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace qtr {
std::vector<CommandInfo>& Registry()
{
    static std::vector<CommandInfo> commands;
    return commands;
}
std::vector<VariantInfo>& Variants()
{
    static std::vector<VariantInfo> variants;
    return variants;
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
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& c : commands)
        lines.emplace_back(c.usage, c.summary);
    for (const auto& v : qtr::Variants())
        lines.emplace_back(v.usage, v.summary);
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& l : lines)
        std::fprintf(out, "  qtr %s\n      %s\n", l.first.c_str(), l.second.c_str());
    std::fprintf(out, "\n  qtr --help\n      this text\n");
    std::fprintf(out, "\n%s", FilterHelpText());
}

int main(int argc, char** argv)
{
    SetBinaryStdio();
    std::vector<std::string> args = ProgramArguments(argc, argv);
    if (args.empty()) {
        PrintHelp(stderr);
        return 1;
    }
    std::string name = args.front();
    args.erase(args.begin());
    if (name == "--help" || name == "-h" || name == "help") {
        PrintHelp(stdout);
        return 0;
    }
    for (const auto& v : qtr::Variants()) {
        if (v.name == name && std::find(args.begin(), args.end(), v.flag) != args.end())
            return v.run(args);
    }
    bool known = false;
    for (const auto& v : qtr::Variants())
        known = known || v.name == name;
    for (const auto& c : qtr::Registry()) {
        if (c.name == name) {
            return c.run(args);
        }
    }
    if (known) {
        std::fprintf(stderr, "qtr: '%s' needs one of its options (see qtr --help)\n", name.c_str());
        return 1;
    }
    std::fprintf(stderr, "qtr: unknown command '%s' (see qtr --help)\n", name.c_str());
    return 1;
}
