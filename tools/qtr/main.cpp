// qtr: the command-line companion of Varnolt.
#include "Command.h"
#include "Options.h"
#include "SafeOutput.h"

#include "filter/Filter.h"
#include "base/SystemCalls.h"
#include "files/TraceFile.h"
#include "protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

#ifndef VARNOLT_VERSION
// Used when the build passes no version; qtr --version then prints this word.
#define VARNOLT_VERSION "unknown"
#endif

namespace qtr {
// The list is a local static, created on the first call. Register objects in other source files
// may run before this file's own globals are initialised, and a plain global vector might not
// exist yet at that time.
std::vector<CommandInfo>& Registry()
{
    static std::vector<CommandInfo> commands;
    return commands;
}
// A variant shares its name with a command or with other variants and is chosen by its flag, see
// the end of main. It is a local static for the same reason as Registry().
std::vector<VariantInfo>& Variants()
{
    static std::vector<VariantInfo> variants;
    return variants;
}

// Printed as it stands, without Wrap, so the line breaks and the column of the descriptions are
// kept by hand.
const char* const kSocketHelp = "  --dir DIR    the folder of the capture host's sockets; without it qtr looks\n"
                                "               in $QUENWICK_DIR, else $XDG_RUNTIME_DIR/quenwick, else (as root)\n"
                                "               /run/quenwick, where the pcscd bridge serves them. A host of\n"
                                "               virtual readers: quenwickd --dir DIR\n";

namespace {

// Every help text fits a terminal of 80 columns.
constexpr size_t kHelpWidth = 79;

// One usage of a command (the command itself or one of its variants).
struct Entry {
    std::string usage, summary, options, examples;
    bool filter = false;
};

// Gathers the usages under one name, commands before variants. An empty result is how the callers
// recognise an unknown command. "help" is not registered, so its entry is made up here when
// nothing else has that name.
std::vector<Entry> EntriesOf(const std::string& name)
{
    std::vector<Entry> entries;
    for (const auto& c : Registry())
        if (c.name == name)
            entries.push_back({c.usage, c.summary, c.options, c.examples, c.filter});
    for (const auto& v : Variants())
        if (v.name == name)
            entries.push_back({v.usage, v.summary, v.options, v.examples, v.filter});
    if (entries.empty() && name == "help")
        entries.push_back({"help [COMMAND]", "the usage, options and examples of COMMAND; without one the help of qtr",
                           "  COMMAND      one of the commands qtr --help lists\n", "qtr help rows\nqtr help help\n",
                           false});
    return entries;
}

// The columns a UTF-8 text takes (one per character).
size_t Columns(const std::string& s)
{
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted: é is the two bytes C3
    // A9 and takes one column.
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// text (one paragraph) wrapped at blanks to kHelpWidth: the first line
// after `first`, the others after `indent` blanks.
std::string Wrap(const std::string& text, const std::string& first, size_t indent)
{
    std::string out = first, word;
    size_t column = Columns(first);
    bool lineEmpty = true;
    // Places the word collected so far and empties it. An empty word is ignored, so several blanks
    // in a row, or a blank at either end, come out as one separator or none.
    auto put = [&] {
        if (word.empty())
            return;
        const size_t w = Columns(word);
        // The 1 is the blank before the word: at column 70 a word of 8 ends at 79 and still fits,
        // one of 9 starts a new line. A word goes onto an empty line whatever its length, so an
        // overlong one overflows and is never split.
        if (!lineEmpty && column + 1 + w > kHelpWidth) {
            out += '\n' + std::string(indent, ' ');
            column = indent;
            lineEmpty = true;
        }
        // The first word of a line gets no blank, because the prefix or the indent already ends in
        // one.
        if (!lineEmpty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += w;
        lineEmpty = false;
        word.clear();
    };
    for (char c : text) {
        if (c == ' ' || c == '\n')
            put();
        else
            word += c;
    }
    // The last word has no blank after it, so it is still waiting here.
    put();
    return out + '\n';
}

const char* const kExitShort = "exit status: 0 done, 1 failed, 2 usage error, 3 partly read, 4 driver absent\n"
                               "(qtr --help says more)\n";

// Prints the usages one after another, each with its options. The filter help and the examples are
// gathered over all entries and follow once at the end, so variants of one command don't repeat
// them.
void PrintCommandHelp(FILE* out, const std::vector<Entry>& entries)
{
    bool filter = false;
    std::string examples;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        std::fprintf(out, "%s%s", i ? "\n" : "", Wrap(e.usage, "usage: qtr ", 8).c_str());
        std::fputs(Wrap(e.summary, "  ", 2).c_str(), out);
        if (!e.options.empty()) {
            std::fprintf(out, "\n%s", e.options.c_str());
            if (e.options.back() != '\n')
                std::fputc('\n', out);
        }
        filter = filter || e.filter;
        examples += e.examples;
        // Each entry's examples end in a newline, which keeps the next entry's from joining the
        // last line. The loop below also relies on it: its find always meets a newline.
        if (!examples.empty() && examples.back() != '\n')
            examples += '\n';
    }
    std::fprintf(out, "\n  -h, --help   this text\n");
    if (filter)
        std::fprintf(out, "\n%s", FilterHelpText());
    if (!examples.empty()) {
        // Plural when text follows the first newline: "a\n" gives 2 < 2, so "example"; "a\nb\n"
        // gives 2 < 4, so "examples".
        std::fprintf(out, "\nexample%s:\n", examples.find('\n') + 1 < examples.size() ? "s" : "");
        for (size_t at = 0; at < examples.size();) {
            const size_t end = examples.find('\n', at);
            std::fputs(Wrap(examples.substr(at, end - at), "  ", 6).c_str(), out);
            at = end + 1;
        }
    }
    std::fprintf(out, "\n%s", kExitShort);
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
    // Commands register in an order that depends on how the program was linked, so the list is
    // sorted by usage. This also puts variants beside their command. Equal usages keep the order
    // they had.
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& l : lines) {
        std::fputs(Wrap(l.first, "  qtr ", 8).c_str(), out);
        std::fputs(Wrap(l.second, "      ", 6).c_str(), out);
    }
    std::fprintf(out,
                 "\n  qtr help COMMAND, qtr COMMAND --help, qtr COMMAND -h\n"
                 "      the usage, options and examples of one command\n"
                 "  qtr --version\n"
                 "      the versions of qtr, of the capture protocol and of the trace file\n"
                 "  qtr --help\n"
                 "      this text\n\n"
                 "Every command that reads a trace FILE (or IN) also reads a recording's\n"
                 "journal (qtr record -o FILE leaves FILE.journal while it runs or after a\n"
                 "crash), also one that is still being written: what is whole so far.\n\n"
                 "Every command that writes a file OUT writes a regular file (or a new one)\n"
                 "through a temporary file beside it, renamed to OUT once it is complete; a\n"
                 "symbolic link is followed and its target replaced the same way; a FIFO, a\n"
                 "character device or '-' (standard output) is written in place; a folder,\n"
                 "a block device or a socket is refused (exit 2).\n\n"
                 "The commands that reach the capture host take:\n%s\n%s",
                 kSocketHelp, kExitStatusHelp);
    std::fprintf(out, "\n%s", FilterHelpText());
    std::fprintf(out, "  %s", FailureRuleText());
}

void PrintShortUsage()
{
    std::fprintf(stderr, "usage: qtr COMMAND [ARGS...]\n"
                         "Try 'qtr --help' for the commands, 'qtr help COMMAND' for one of them.\n");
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

// Set through StandardOutputIsGone; it keeps CheckStandardOutput from reporting a failed write and
// from changing the command's status.
bool g_stdoutGone = false;
// The errno value of the first write to standard output that failed.
int g_stdoutErrno = 0;

#ifdef __GLIBC__
// Standard output as a stream whose writes keep their first failure, so
// that the message can say why (glibc lets a program set stdout).
ssize_t WriteStandardOutput(void*, const char* data, size_t len)
{
    size_t done = 0;
    // write may take only part of the data, so the rest is offered again until all is out. A call
    // interrupted by a signal before it wrote anything is simply repeated.
    while (done < len) {
        const ssize_t put = ::write(STDOUT_FILENO, data + done, len - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // Only the first failure is kept, as later ones may be mere consequences. A write that
            // returns 0 sets no errno, so it is recorded as EIO.
            if (g_stdoutErrno == 0)
                g_stdoutErrno = put < 0 ? errno : EIO;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(len);
}

void KeepStandardOutputErrors()
{
    cookie_io_functions_t io{};
    io.write = WriteStandardOutput;
    // If the stream cannot be made, stdout stays as it was and CheckStandardOutput relies on the
    // stream's error flag and errno.
    if (std::FILE* out = ::fopencookie(nullptr, "w", io)) {
        // The new stream has no file descriptor by which stdio could recognise a terminal, so line
        // buffering is requested here. Otherwise output on a terminal could stay in the buffer
        // until it fills or is flushed.
        if (::isatty(STDOUT_FILENO))
            std::setvbuf(out, nullptr, _IOLBF, BUFSIZ);
        stdout = out;
    }
}
#else
void KeepStandardOutputErrors() {}
#endif

// What was printed reached standard output to its last byte: otherwise the
// command failed, whatever it returned.
int CheckStandardOutput(int status)
{
    // Cleared so that an errno left by the command is not taken for the reason of a failed flush.
    errno = 0;
    // Flushing comes before the checks, because buffered bytes can fail only when they are
    // written. A short text to a full disk may show its error just here.
    const bool flushed = std::fflush(stdout) == 0;
    int err = g_stdoutErrno ? g_stdoutErrno : errno;
    // An error may have happened long before this flush, which can then succeed with nothing left
    // to write. The stream's error flag and the kept errno cover that case. A failure replaces any
    // status of the command, even another nonzero one, by 1.
    const bool failed = !flushed || std::ferror(stdout) != 0 || g_stdoutErrno != 0;
    if (failed && !g_stdoutGone) {
        std::fprintf(stderr, "qtr: standard output: cannot write: %s\n", SystemReason(err ? err : EIO).c_str());
        return kExitFailed;
    }
    return status;
}

}  // namespace

void StandardOutputIsGone()
{
    g_stdoutGone = true;
}

// Prints the reason, every usage registered under the command and a pointer to its help, all on
// stderr. An empty why leaves out the first line.
int UsageError(const std::string& command, const std::string& why)
{
    if (!why.empty())
        std::fprintf(stderr, "qtr %s: %s\n", command.c_str(), why.c_str());
    for (const Entry& e : EntriesOf(command))
        std::fputs(Wrap(e.usage, "usage: qtr ", 8).c_str(), stderr);
    std::fprintf(stderr, "(qtr %s --help says more)\n", command.c_str());
    return kExitUsage;
}

}  // namespace qtr

int main(int argc, char** argv)
{
    using namespace qtr;
    SetBinaryStdio();
    // Must run before the first output: it replaces stdout, and text already buffered in the old
    // stream would not pass through the new one.
    KeepStandardOutputErrors();
    // No temporary file outlives an interrupted run.
    RemoveTempFileOnSignals();
    std::vector<std::string> args = ProgramArguments(argc, argv);
    if (args.empty()) {
        PrintShortUsage();
        return kExitUsage;
    }
    const std::string name = args.front();
    // From here on args holds only the words after the command name, which is what the run
    // functions receive.
    args.erase(args.begin());
    if (IsHelpFlag(name) || (name == "help" && args.empty())) {
        PrintHelp(stdout);
        return CheckStandardOutput(kExitOk);
    }
    if (name == "--version") {
        PrintVersion();
        return CheckStandardOutput(kExitOk);
    }
    if (name == "help") {
        // "qtr help --help" and "qtr help -h" explain help itself.
        const auto entries = EntriesOf(IsHelpFlag(args[0]) ? "help" : args[0]);
        // An unknown name is reported ahead of surplus words, so "qtr help nosuch x" complains
        // about nosuch.
        if (entries.empty() || args.size() > 1) {
            if (entries.empty())
                std::fprintf(stderr, "qtr help: unknown command '%s' (see qtr --help)\n", args[0].c_str());
            else
                UsageError("help", "one COMMAND only");
            return kExitUsage;
        }
        PrintCommandHelp(stdout, entries);
        return CheckStandardOutput(kExitOk);
    }
    const auto entries = EntriesOf(name);
    if (entries.empty() || name == "help") {
        std::fprintf(stderr, "qtr: unknown command '%s' (see qtr --help)\n", name.c_str());
        return kExitUsage;
    }
    // Options end at "--": a word after it is an operand, even "--help".
    if (HasFlag(args, "--help") || HasFlag(args, "-h")) {
        PrintCommandHelp(stdout, entries);
        return CheckStandardOutput(kExitOk);
    }
    // Variants are tried before the plain command: the first one of this name whose flag is among
    // the arguments runs, and the command of the same name gets the call only when none matches.
    for (const auto& v : Variants()) {
        if (v.name == name && HasFlag(args, v.flag))
            return CheckStandardOutput(v.run(args));
    }
    for (const auto& c : Registry()) {
        if (c.name == name)
            return CheckStandardOutput(c.run(args));
    }
    // Reached by a name that has variants but no plain command, when none of their flags was
    // given. The usages printed with the message show which flags there are.
    return UsageError(name, "needs one of its options");
}
