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

using qwhost::Log;

namespace {

std::atomic<unsigned long> g_verifierFailures{0};

void OnVerifier(const char* message, void*)
{
    g_verifierFailures++;
    Log("verifier: %s", message);
}

void OnDebug(ULONG, ULONG, const char* text, void*)
{
    std::fprintf(stderr, "%s", text);
    size_t n = std::strlen(text);
    if (n == 0 || text[n - 1] != '\n')
        std::fputc('\n', stderr);
}

int Run(const std::string& dir, unsigned readers, bool withCards)
{
    QwSetVerifierHandler(OnVerifier, nullptr);
    qwhost::CHost host;
    int status = host.Start(dir, readers, withCards);
    if (!host.Loaded())
        return status;
    if (status == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        int sig = 0;
        sigwait(&set, &sig);
    }
    if (host.Stop() != 0)
        status = 1;
    unsigned long problems = QwKernelCheck();
    if (problems || g_verifierFailures.load()) {
        Log("kernel check: %lu problem(s), %lu verifier report(s)", problems, g_verifierFailures.load());
        status = 1;
    }
    return status;
}

int Usage()
{
    std::fprintf(stderr, "usage: quenwickd [--dir DIR] [--readers N] [--empty] [--debug] [--card-delay-ms MS]\n"
                         "  --card-delay-ms MS  every transmit of the virtual cards takes at least MS ms (0-600000)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir;
    unsigned readers = 1;
    bool withCards = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--readers" && i + 1 < argc) {
            std::string n = argv[++i];
            unsigned v = 0;
            if (!qwhost::ParseSlot(n, v) || v > qwhost::kMaxReaders)
                return Usage();
            readers = v;
        } else if (a == "--card-delay-ms" && i + 1 < argc) {
            const std::string n = argv[++i];
            char* end = nullptr;
            errno = 0;
            const unsigned long ms = std::strtoul(n.c_str(), &end, 10);
            if (n.empty() || n[0] == '-' || *end != '\0' || errno == ERANGE || ms > 600000)
                return Usage();
            VReaderSetTransmitDelay(static_cast<ULONG>(ms));
        } else if (a == "--empty") {
            withCards = false;
        } else if (a == "--debug") {
            QwSetDebugSink(OnDebug, nullptr);
        } else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else {
            return Usage();
        }
    }
    dir = qw::WireSocketDir(dir);
    // Signals are taken by sigwait in the main thread only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return Run(dir, readers, withCards);
}
