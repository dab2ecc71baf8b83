// quenwickd: hosts the kernel layer, the Quenwick capture filter and virtual
// smart card readers, and serves their devices on Unix sockets (qw_wire.h).
//
//   quenwickd [--dir DIR] [--readers N] [--empty] [--debug] [--card-delay-ms MS]
//
// --card-delay-ms makes every transmit of the virtual cards take at least
// MS milliseconds (so that timing can be seen and tested).
//
// Runs in the foreground, prints "ready" once every socket listens, and on
// SIGTERM or SIGINT closes every connection, removes the readers, unloads
// the drivers and runs the kernel layer's final check: the exit status is 0
// only if nothing leaked and the verifier found nothing.
#include "Host.h"
#include "WireClient.h"
#include "protocol.h"

extern "C" {
#include "vreader.h"
}

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>

#ifndef VARNOLT_VERSION
#define VARNOLT_VERSION "unknown"
#endif

using qwhost::Log;

namespace {

// Raised by OnVerifier and read by Run for the exit status; atomic because a report may arrive on
// whatever thread is calling into the kernel layer.
std::atomic<unsigned long> g_verifierFailures{0};

// Takes the place of the layer's default handler, which aborts the process. A finding is logged
// and counted instead, so the host can still shut down in order, and Run turns a count above zero
// into exit status 1.
void OnVerifier(const char *message, void *)
{
    g_verifierFailures++;
    Log("verifier: %s", message);
}

// The text arrives already formatted, so it goes through "%s"; a percent sign in a driver's
// message is then printed and not taken as a conversion.
void OnDebug(ULONG, ULONG, const char *text, void *)
{
    std::fprintf(stderr, "%s", text);
    size_t n = std::strlen(text);
    // The length is tested first because text[n - 1] would read before the string when it is
    // empty. "abc" gains a newline, "abc\n" keeps its own, and an empty text gives a blank line.
    if (n == 0 || text[n - 1] != '\n')
        std::fputc('\n', stderr);
}

// Carries the host from start to final check and returns the exit status of the process. The
// caller must have blocked SIGTERM and SIGINT already.
int Run(const std::string &dir, unsigned readers, bool withCards)
{
    // Installed before Start, so that a misuse found while the drivers load is counted and does
    // not abort the process.
    QwSetVerifierHandler(OnVerifier, nullptr);
    qwhost::CHost host;
    int status = host.Start(dir, readers, withCards);
    // With nothing loaded there is nothing to stop or check, so the status of Start is returned as
    // it is. A Start that failed after loading skips the wait below but still passes through Stop
    // and the final check.
    if (!host.Loaded())
        return status;
    if (status == 0) {
        std::printf("ready\n");
        // Standard output is fully buffered when it is a pipe; without the flush a parent process
        // waiting for the word would not see it while sigwait blocks.
        std::fflush(stdout);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        int sig = 0;
        // Either signal ends the wait and leads to the same shutdown, so the number stored in sig
        // is not looked at.
        sigwait(&set, &sig);
    }
    if (host.Stop() != 0)
        status = 1;
    // Runs after Stop, since requests and pool still in use by a running host would count as
    // leaks. The check also reports through OnVerifier, so one leak can show in both numbers of
    // the log line.
    unsigned long problems = QwKernelCheck();
    if (problems || g_verifierFailures.load()) {
        Log("kernel check: %lu problem(s), %lu verifier report(s)", problems, g_verifierFailures.load());
        status = 1;
    }
    return status;
}

const char *const kUsageLine = "usage: quenwickd [--dir DIR] [--readers N] [--empty] [--debug]\n"
                               "                 [--card-delay-ms MS]\n";

void Help()
{
    std::printf("%s", kUsageLine);
    std::printf("  Hosts the Quenwick capture driver with virtual smart card readers and\n"
                "  serves their devices on Unix sockets, for Varnolt and qtr to record from.\n"
                "  Runs in the foreground, prints \"ready\" once every socket listens; SIGINT\n"
                "  or SIGTERM stops it (exit 0 only when the final check found no leak).\n"
                "\n"
                "  --dir DIR           the folder of the sockets; without it $QUENWICK_DIR,\n"
                "                      else $XDG_RUNTIME_DIR/quenwick, else (as root)\n"
                "                      /run/quenwick, the pcscd bridge's folder: give --dir\n"
                "                      for a host of one's own\n"
                "  --readers N         the number of virtual readers at the start (default 1,\n"
                "                      at most %u); qtr admin adds and removes more\n"
                "  --empty             the readers start without a card (default: each holds\n"
                "                      a virtual card)\n"
                "  --debug             the driver's debug output on stderr\n"
                "  --card-delay-ms MS  every transmit of the virtual cards takes at least MS\n"
                "                      milliseconds (0-600000), so that timing shows\n"
                "  -h, --help          this text\n"
                "  --version           the versions of quenwickd and of its capture protocol\n"
                "\n"
                "example:\n"
                "  quenwickd --dir /tmp/qw --readers 2 &\n"
                "  qtr admin --dir /tmp/qw list\n"
                "\n"
                "exit status: 0 stopped cleanly, 1 failed or the final check found a problem,\n"
                "2 usage error\n",
                static_cast<unsigned>(qwhost::kMaxReaders));
}

// Returns the usage status 2, so that main can print the reason and leave in a single return
// statement.
int Usage(const std::string &why)
{
    std::fprintf(stderr, "quenwickd: %s\n%sTry 'quenwickd --help' for more information.\n", why.c_str(), kUsageLine);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir;
    unsigned readers = 1;
    bool withCards = true;
    // A first pass looks for help and version alone, so they win over errors elsewhere on the
    // line: "--bogus --help" prints the help and not a usage error.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Help();
            // A failed write of buffered output may show only at the flush, so its result decides
            // the exit status.
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (a == "--version") {
            std::printf("quenwickd %s (Varnolt %s)\ncapture protocol: driver version %s\n", VARNOLT_VERSION,
                        VARNOLT_VERSION, QW_VERSION_TEXT_A);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    // The second pass applies options from left to right; when --dir or --readers is repeated, the
    // last value stands.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // False for the last argument. A value option there misses its own branch and falls
        // through to the one that says it needs a value.
        const bool hasValue = i + 1 < argc;
        if (a == "--dir" && hasValue) {
            dir = argv[++i];
        } else if (a == "--readers" && hasValue) {
            std::string n = argv[++i];
            unsigned v = 0;
            if (!qwhost::ParseSlot(n, v) || v > qwhost::kMaxReaders)
                return Usage("--readers takes a count from 0 to " + std::to_string(qwhost::kMaxReaders) + ": '" + n +
                             "'");
            readers = v;
        } else if (a == "--card-delay-ms" && hasValue) {
            const std::string n = argv[++i];
            char *end = nullptr;
            // strtoul sets errno on overflow but does not clear it on success, so an older ERANGE
            // would otherwise spoil a good number.
            errno = 0;
            const unsigned long ms = std::strtoul(n.c_str(), &end, 10);
            // An empty value leaves end at the terminator and needs its own test; "250ms" stops at
            // the m and is refused. The minus test is there because strtoul accepts a sign and
            // negates in unsigned arithmetic, which can turn a negative text into a small positive
            // number.
            if (n.empty() || n[0] == '-' || *end != '\0' || errno == ERANGE || ms > 600000)
                return Usage("--card-delay-ms takes milliseconds from 0 to 600000: '" + n + "'");
            VReaderSetTransmitDelay(static_cast<ULONG>(ms));
        } else if (a == "--empty") {
            withCards = false;
        } else if (a == "--debug") {
            // Set while parsing, before Run loads the drivers, so output from their start is shown
            // too.
            QwSetDebugSink(OnDebug, nullptr);
        } else if (a == "--dir" || a == "--readers" || a == "--card-delay-ms") {
            return Usage(a + " needs a value");
        } else {
            return Usage("unknown option '" + a + "'");
        }
    }
    dir = qw::WireSocketDir(dir);
    // Signals are taken by sigwait in the main thread only.
    sigset_t set;
    // New threads inherit the mask of the thread that creates them. Blocking must therefore come
    // before Run starts the host, or a signal could be delivered to one of its threads and end the
    // process without the orderly stop.
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a socket whose client has gone would otherwise kill the process; with the signal
    // ignored the write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return Run(dir, readers, withCards);
}
