// The capture host's own cost per transmit, in process and without pcscd:
// the fast test driver called directly, then through the host (the reader's
// device stack with the filter), with capture off and on (a thread drains
// the records over the control socket, as the program's monitor thread does).
//   bench_pcsc_host HOST_LIB FAST_IFD [COUNT]
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BridgeHost.h"
#include "WireClient.h"

extern "C" {
#include "protocol.h"
#include "qw_wire.h"
}

namespace {

// The function type is deduced from the destination. A name that is not found leaves the
// destination null and raises no error here.
template <typename F>
void Sym(void* h, const char* name, F& out)
{
    out = reinterpret_cast<F>(dlsym(h, name));
}

// Mean per call: 0.1 s over 200,000 calls gives 500 ns.
double Ns(std::chrono::steady_clock::duration d, long n)
{
    return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_pcsc_host HOST_LIB FAST_IFD [COUNT]\n");
        return 2;
    }
    const long count = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 200000;
    void* host = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    void* ifd = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!host || !ifd) {
        std::fprintf(stderr, "cannot load: %s\n", dlerror());
        return 1;
    }
    QwbGetHostApiFn get = nullptr;
    Sym(host, QWB_HOST_ENTRY, get);
    const QwbHostApi* api = get ? get() : nullptr;
    // One table serves both paths: direct calls use it here and the host receives its address, so
    // both end in the same driver. It has to outlive the host's channel.
    QwbRealDriver real{};
    Sym(ifd, "IFDHCreateChannelByName", real.CreateChannelByName);
    Sym(ifd, "IFDHCreateChannel", real.CreateChannel);
    Sym(ifd, "IFDHCloseChannel", real.CloseChannel);
    Sym(ifd, "IFDHGetCapabilities", real.GetCapabilities);
    Sym(ifd, "IFDHSetCapabilities", real.SetCapabilities);
    Sym(ifd, "IFDHSetProtocolParameters", real.SetProtocolParameters);
    Sym(ifd, "IFDHPowerICC", real.PowerICC);
    Sym(ifd, "IFDHTransmitToICC", real.TransmitToICC);
    Sym(ifd, "IFDHControl", real.Control);
    Sym(ifd, "IFDHICCPresence", real.ICCPresence);
    if (!api) {
        std::fprintf(stderr, "not a capture host\n");
        return 1;
    }
    // mkdtemp overwrites the X characters in place, so this must be a writable array. It then
    // names the directory removed at the end.
    char tmpl[] = "/tmp/qw-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = std::string(tmpl) + "/qw";
    const qw_dword lun = 0;
    // The driver's channel is opened before the host is given the same lun.
    real.CreateChannelByName(lun, const_cast<char*>("fast:0"));
    // Holds bare pointers into argv and dir, so dir must stay unchanged while they are in use.
    QwbChannelInfo ci{};
    ci.driverName = "fast";
    ci.driverPath = argv[2];
    ci.socketDir = dir.c_str();
    ci.group = "";
    ci.deviceName = "fast:0";
    ci.lun = lun;
    void* ch = api->OpenChannel(&real, &ci);
    if (!ch) {
        std::fprintf(stderr, "the host did not start\n");
        return 1;
    }
    // 33 bytes is the longest answer to reset ISO 7816-3 allows. The card is powered directly, not
    // through the host.
    qw_uchar atr[33];
    qw_dword atrLen = sizeof atr;
    real.PowerICC(lun, QW_IFD_POWER_UP, atr, &atrLen);

    qw_uchar apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    QwIoHeader send{1, 8}, recv{};
    // pcscd offers its whole receive buffer (64 KiB and a bit) every time.
    static qw_uchar rx[65548];
    // The length is both input and output. Resetting it per call offers the full buffer again;
    // otherwise the next call would offer only the size of the previous answer.
    auto direct = [&] {
        qw_dword rxLen = sizeof rx;
        return real.TransmitToICC(lun, send, apdu, sizeof apdu, rx, &rxLen, &recv);
    };
    // The return value tells whether the host handled the call, while rc carries the transmit's
    // own result. A refusal aborts, as the timing would no longer describe the host's path.
    auto hosted = [&] {
        qw_dword rxLen = sizeof rx;
        qw_rc rc = -1;
        if (!api->TransmitToICC(ch, send, apdu, sizeof apdu, rx, &rxLen, &recv, &rc))
            std::abort();
        return rc;
    };
    // Runs 1,000 untimed calls first, then averages over count calls. The warm-up calls are real
    // transmits too.
    auto time = [&](auto fn) {
        for (int i = 0; i < 1000; i++)
            fn();
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < count; i++)
            fn();
        return Ns(std::chrono::steady_clock::now() - t0, count);
    };
    const double tDirect = time(direct);
    // Has to precede IOCTL_MONITOR_START below, or this would measure with capture on.
    const double tOff = time(hosted);

    // capture on, records drained as the program does
    qw::CWireDevice ctl, reader;
    // Two connections, because the drain thread waits in Read on one while this thread sends start
    // and stop on the other. A nonzero result means failure.
    if (ctl.Open(qw::WireSocketPath(dir, QW_SOCK_CONTROL)) || reader.Open(qw::WireSocketPath(dir, QW_SOCK_CONTROL))) {
        std::fprintf(stderr, "no control socket\n");
        return 1;
    }
    const std::string inst = "PCSC\\FAST\\00000000";
    // Widens byte by byte to UTF-16, which is right only for ASCII names. The 18 characters here
    // make a block of 2 * 18 + 6 = 42 bytes.
    std::vector<uint16_t> w(inst.begin(), inst.end());
    std::vector<uint8_t> block(2 * w.size() + 6), out;
    qw_build_registration(block.data(), block.size(), w.data(), w.size(), 1);
    uint32_t status = 0;
    ctl.Ioctl(IOCTL_MONITOR_REGISTER_READER, block.data(), static_cast<uint32_t>(block.size()), 4, status, out);
    ctl.Ioctl(IOCTL_MONITOR_START, nullptr, 0, 4, status, out);
    std::atomic<long> records{0};
    std::thread drain([&] {
        std::vector<uint8_t> rec;
        uint32_t st = 0;
        // The size is checked before the first four bytes are read. The marker ends the loop
        // uncounted, as does a failed read or a shorter record.
        while (reader.Read(QW_READ_BUFFER_BYTES, st, rec) == qw::kWireOk && rec.size() >= 4 &&
               qw_get_u32(rec.data()) != MARKER_END_OF_CAPTURE)
            records++;
    });
    // The warm-up is captured as well, so with the default count and no losses 201,000 records are
    // drained.
    const double tOn = time(hosted);
    // Stop must come before the join: the drain thread ends on the marker that stopping produces,
    // and would otherwise keep waiting.
    ctl.Ioctl(IOCTL_MONITOR_STOP, nullptr, 0, 4, status, out);
    drain.join();

    std::printf("in process, fast test driver, %ld transmits each\n", count);
    std::printf("direct:               %8.0f ns\n", tDirect);
    std::printf("host, capture off:    %8.0f ns  (+%.0f ns)\n", tOff, tOff - tDirect);
    std::printf("host, capture on:     %8.0f ns  (+%.0f ns), %ld records drained\n", tOn, tOn - tDirect,
                records.load());
    // Closed in reverse order of opening, as the host works on top of the driver's channel.
    api->CloseChannel(ch);
    real.CloseChannel(lun);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
