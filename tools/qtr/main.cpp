// qtr: the command-line companion of Varnolt.
#include "Command.h"

#include "filter/Filter.h"
#include "base/SystemCalls.h"
#include "files/TraceFile.h"
#include "protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#ifndef VARNOLT_VERSION
#define VARNOLT_VERSION "unknown"
#endif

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

const char* const kSocketHelp =
    "  --dir DIR    the folder of the capture host's sockets; without it qtr looks\n"
    "               in $QUENWICK_DIR, else $XDG_RUNTIME_DIR/quenwick, else (as root)\n"
    "               /run/quenwick, where the pcscd bridge serves them. A host of\n"
    "               virtual readers: quenwickd --dir DIR\n";

namespace {

// One usage of a command (the command itself or one of its variants).
struct Entry {
    std::string usage, summary, options;
};

std::vector<Entry> EntriesOf(const std::string& name)
{
    std::vector<Entry> entries;
    for (const auto& c : Registry())
        if (c.name == name)
            entries.push_back({c.usage, c.summary, c.options});
    for (const auto& v : Variants())
        if (v.name == name)
            entries.push_back({v.usage, v.summary, v.options});
    return entries;
}

const char* const kExitShort =
    "exit status: 0 done, 1 failed, 2 usage error, 3 partly read, 4 driver absent\n"
    "(qtr --help says more)\n";

void PrintCommandHelp(FILE* out, const std::vector<Entry>& entries)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        std::fprintf(out, "%susage: qtr %s\n  %s\n", i ? "\n" : "", e.usage.c_str(), e.summary.c_str());
        if (!e.options.empty()) {
            std::fprintf(out, "\n%s", e.options.c_str());
            if (e.options.back() != '\n')
                std::fputc('\n', out);
        }
    }
    std::fprintf(out, "\n  -h, --help   this text\n\n%s", kExitShort);
}

void PrintHelp(FILE* out)
{
    std::fprintf(out, "usage: qtr COMMAND [ARGS...]\n\n"
                      "The command-line companion of Varnolt: reads, converts and records\n"
                      "trace files (.qtr). All output is UTF-8.\n\ncommands:\n");
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& c : Registry())
        lines.emplace_back(c.usage, c.summary);
    for (const auto& v : Variants())
        lines.emplace_back(v.usage, v.summary);
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& l : lines)
        std::fprintf(out, "  qtr %s\n      %s\n", l.first.c_str(), l.second.c_str());
    std::fprintf(out, "\n  qtr help COMMAND, qtr COMMAND --help, qtr COMMAND -h\n"
                      "      the usage and options of one command\n"
                      "  qtr --version\n"
                      "      the versions of qtr, of the capture protocol and of the trace file\n"
                      "  qtr --help\n"
                      "      this text\n\n"
                      "The commands that reach the capture host take:\n%s\n%s",
                 kSocketHelp, kExitStatusHelp);
    std::fprintf(out, "\n%s", FilterHelpText());
    std::fprintf(out, "  %s", FailureRuleText());
}

void PrintVersion()
{
    std::printf("qtr %s (Varnolt %s)\n", VARNOLT_VERSION, VARNOLT_VERSION);
    std::printf("capture protocol: driver version %s\n", QW_VERSION_TEXT_A);
    std::printf("trace files: writes version %d (%d when items carry timing); reads 100, 105, 106, 150, 160\n",
                kTraceFileVersion, kTraceFileTimingVersion);
}

bool IsHelpFlag(const std::string& a)
{
    return a == "--help" || a == "-h";
}

}  // namespace

int UsageError(const std::string& command, const std::string& why)
{
    if (!why.empty())
        std::fprintf(stderr, "qtr %s: %s\n", command.c_str(), why.c_str());
    for (const Entry& e : EntriesOf(command))
        std::fprintf(stderr, "usage: qtr %s\n", e.usage.c_str());
    std::fprintf(stderr, "(qtr %s --help says more)\n", command.c_str());
    return kExitUsage;
}

}  // namespace qtr

int main(int argc, char** argv)
{
    using namespace qtr;
    SetBinaryStdio();
    std::vector<std::string> args = ProgramArguments(argc, argv);
    if (args.empty()) {
        PrintHelp(stderr);
        return kExitUsage;
    }
    const std::string name = args.front();
    args.erase(args.begin());
    if (IsHelpFlag(name) || (name == "help" && args.empty())) {
        PrintHelp(stdout);
        return kExitOk;
    }
    if (name == "--version") {
        PrintVersion();
        return kExitOk;
    }
    if (name == "help") {
        const auto entries = EntriesOf(args[0]);
        if (entries.empty() || args.size() > 1) {
            std::fprintf(stderr, entries.empty() ? "qtr help: unknown command '%s' (see qtr --help)\n"
                                                 : "usage: qtr help COMMAND\n",
                         args[0].c_str());
            return kExitUsage;
        }
        PrintCommandHelp(stdout, entries);
        return kExitOk;
    }
    const auto entries = EntriesOf(name);
    if (entries.empty()) {
        std::fprintf(stderr, "qtr: unknown command '%s' (see qtr --help)\n", name.c_str());
        return kExitUsage;
    }
    if (std::any_of(args.begin(), args.end(), IsHelpFlag)) {
        PrintCommandHelp(stdout, entries);
        return kExitOk;
    }
    for (const auto& v : Variants()) {
        if (v.name == name && std::find(args.begin(), args.end(), v.flag) != args.end())
            return v.run(args);
    }
    for (const auto& c : Registry()) {
        if (c.name == name)
            return c.run(args);
    }
    return UsageError(name, "needs one of its options");
}
