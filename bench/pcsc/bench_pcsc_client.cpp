// Transmit round trips through pcscd: connects to the first reader whose
// name contains the given text, sends the same APDU `count` times and prints
// one line: "rtt_us median=.. mean=.. p99=.. n=..". It passes a receive
// header as applications do, so it also runs under pcsc-lite's API spy.
//   bench_pcsc_client READER COUNT [APDU-HEX]
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_pcsc_client READER COUNT [APDU-HEX]\n");
        return 2;
    }
    const std::string want = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    std::vector<unsigned char> apdu = {0x00, 0xB0, 0x00, 0x00, 0x10};
    if (argc > 3) {
        apdu.clear();
        for (const char* p = argv[3]; p[0] && p[1]; p += 2) {
            char b[3] = {p[0], p[1], 0};
            apdu.push_back(static_cast<unsigned char>(std::strtoul(b, nullptr, 16)));
        }
    }
    SCARDCONTEXT ctx;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "no pcscd\n");
        return 1;
    }
    std::string reader;
    for (int tries = 0; tries < 100 && reader.empty(); tries++) {
        char buf[4096];
        DWORD len = sizeof buf;
        if (SCardListReaders(ctx, nullptr, buf, &len) == SCARD_S_SUCCESS)
            for (const char* r = buf; *r; r += std::strlen(r) + 1)
                if (std::strstr(r, want.c_str())) {
                    reader = r;
                    break;
                }
        if (reader.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (reader.empty()) {
        std::fprintf(stderr, "no reader '%s'\n", want.c_str());
        return 1;
    }
    SCARDHANDLE card = 0;
    DWORD proto = 0;
    LONG rv = SCARD_E_NO_SMARTCARD;
    for (int tries = 0; tries < 100; tries++) {
        rv = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                          &proto);
        if (rv == SCARD_S_SUCCESS)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (rv != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "connect: %s\n", pcsc_stringify_error(rv));
        return 1;
    }
    const SCARD_IO_REQUEST* pci = proto == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    // A real receive header, as applications pass it (pcsc-lite's API spy
    // reads it unconditionally, so a null one would crash a spied client).
    SCARD_IO_REQUEST recvPci{proto, sizeof(SCARD_IO_REQUEST)};
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    unsigned char resp[300];
    for (long i = 0; i < count + 50; i++) {
        DWORD rlen = sizeof resp;
        auto t0 = std::chrono::steady_clock::now();
        recvPci.cbPciLength = sizeof(SCARD_IO_REQUEST);
        rv = SCardTransmit(card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), &recvPci, resp, &rlen);
        auto t1 = std::chrono::steady_clock::now();
        if (rv != SCARD_S_SUCCESS) {
            std::fprintf(stderr, "transmit: %s\n", pcsc_stringify_error(rv));
            return 1;
        }
        if (i >= 50)  // warm-up
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    std::sort(us.begin(), us.end());
    double mean = 0;
    for (double v : us)
        mean += v;
    mean /= static_cast<double>(us.size());
    std::printf("rtt_us median=%.2f mean=%.2f p99=%.2f n=%zu\n", us[us.size() / 2], mean, us[us.size() * 99 / 100],
                us.size());
    return 0;
}
