// Numbered traffic for a running quenwickd: an application that powers
// reader 0, selects T=1 and then sends transmits, each carrying its number in
// the APDU (bytes 13..16 of the request), as fast as the reader answers. The
// moment each transmit completed is kept, so that a test can tell which of
// them were sent before a given moment.
#pragma once

#include "WireClient.h"
#include "protocol.h"
#include "qw_wire.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hosttest {

class CNumberedTraffic {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t kTransmit = 0x00310014;
    static constexpr uint32_t kRequestBytes = 17;
    static constexpr uint32_t kNumberAt = 13;

    explicit CNumberedTraffic(const std::string& dir)
    {
        ok = reader.Open(qw::WireReaderSocketPath(dir, 0)) == qw::kWireOk;
        uint8_t out[300], w[4];
        uint32_t st = 0, n = 0;
        qw_put_u32(w, 1);
        ok = ok && reader.Ioctl(0x00310004, w, 4, out, sizeof out, st, n) == qw::kWireOk && st == 0;
        qw_put_u32(w, 2);
        ok = ok && reader.Ioctl(0x00310030, w, 4, out, 4, st, n) == qw::kWireOk && st == 0;
    }
    CNumberedTraffic(const CNumberedTraffic&) = delete;
    CNumberedTraffic& operator=(const CNumberedTraffic&) = delete;
    ~CNumberedTraffic() { Finish(); }

    void Start()
    {
        thread = std::thread([this] {
            std::vector<uint8_t> in = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00, 4, 0, 0, 0, 0};
            uint8_t out[300];
            for (uint32_t i = 0; !stop; ++i) {
                qw_put_u32(in.data() + kNumberAt, i);
                uint32_t st = 0, n = 0;
                if (reader.Ioctl(kTransmit, in.data(), static_cast<uint32_t>(in.size()), out, 266, st, n) !=
                    qw::kWireOk)
                    break;
                std::lock_guard<std::mutex> lock(m);
                done.push_back(Clock::now());
            }
        });
    }
    void Finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    // How many transmits had completed by then.
    size_t CompletedBy(Clock::time_point t)
    {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<size_t>(std::upper_bound(done.begin(), done.end(), t) - done.begin());
    }
    // The number a transmit's request carries (its input bytes).
    static uint32_t NumberOf(const uint8_t* in) { return qw_get_u32(in + kNumberAt); }

    qw::CWireDevice reader;
    bool ok = false;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<Clock::time_point> done;
    std::thread thread;
};

}  // namespace hosttest
