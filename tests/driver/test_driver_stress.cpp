// Several readers with concurrent requests, two readers of records, stops
// and starts all the time, attribute requests, and one reader removed in the
// middle, under the verifier: every request captured while capture was on is
// delivered exactly once, with its own data, and nothing leaks or hangs.
#include "driver_rig.h"

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using rig::Ioctl;
using rig::Record;

namespace {

class DriverStress : public rig::Rig {};

constexpr int kReaders = 4;
constexpr int kRounds = 24;

std::string Instance(int i)
{
    return "ROOT\\SMARTCARDREADER\\000" + std::to_string(i);
}

TEST_F(DriverStress, ConcurrentTrafficStopsStartsAndARemoval)
{
    std::vector<PDEVICE_OBJECT> readers;
    for (int i = 0; i < kReaders; i++)
        readers.push_back(AddReader(Instance(i)));

    std::atomic<bool> on{false}, done{false};
    std::atomic<unsigned> phase{0};
    std::atomic<unsigned> capturedThisRound{0};
    std::atomic<unsigned> describedWhileOn{0};  // each one closes a handle of the reader: a marker
    std::atomic<uint32_t> nextSeq{1};
    std::mutex m;
    std::set<uint32_t> mustArrive;
    std::multiset<uint32_t> arrived;
    std::vector<std::string> problems;
    std::atomic<int> markers{0}, closedMarkers{0};

    auto problem = [&](const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        problems.push_back(s);
    };

    // Two readers of records.
    const int stops = kRounds + 1;
    std::atomic<int> readersLeft{2};
    auto drain = [&] {
        for (;;) {
            Record r = Read();
            if (r.code == MARKER_END_OF_CAPTURE) {
                if (++markers >= stops) {
                    readersLeft--;
                    return;
                }
                continue;
            }
            if (r.code == MARKER_READER_CLOSED) {
                closedMarkers++;
                if (r.readerId < 100 || r.readerId >= 100 + kReaders)
                    problem("reader-closed marker with id " + std::to_string(r.readerId));
                continue;
            }
            if (r.in.size() != 8) {
                problem("record with " + std::to_string(r.in.size()) + " input bytes");
                continue;
            }
            uint32_t seq = qw_get_u32(r.in.data());
            if (r.readerId != 100u + r.in[4])
                problem("record of reader " + std::to_string(r.in[4]) + " with id " + std::to_string(r.readerId));
            if (r.status == 0) {
                std::vector<uint8_t> want(r.in.rbegin(), r.in.rend());
                want.push_back(0x90);
                want.push_back(0x00);
                if (r.out != want)
                    problem("record " + std::to_string(seq) + " carries another answer");
            }
            std::lock_guard<std::mutex> g(m);
            arrived.insert(seq);
        }
    };
    std::thread reader1(drain), reader2(drain);

    // Applications: two threads per reader, each with its own handle.
    std::vector<std::thread> apps;
    for (int i = 0; i < kReaders; i++) {
        for (int k = 0; k < 2; k++) {
            apps.emplace_back([&, i, k] {
                HANDLE h;
                if (QwOpenDevice(readers[i], GENERIC_READ, &h) != STATUS_SUCCESS) {
                    problem("open failed");
                    return;
                }
                ULONG code = k ? testreader::kAsyncTransmit : testreader::kTransmit;
                while (!done.load()) {
                    uint32_t seq = nextSeq++;
                    std::vector<uint8_t> in(8, 0);
                    qw_put_u32(in.data(), seq);
                    in[4] = (uint8_t)i;
                    unsigned p1 = phase.load();
                    bool wasOn = on.load();
                    rig::Reply r = Ioctl(h, code, in, 16);
                    unsigned p2 = phase.load();
                    if (r.status == STATUS_SUCCESS) {
                        if (r.data.size() != 10 || r.data[9] != 0x00 || r.data[8] != 0x90)
                            problem("wrong answer");
                        if (wasOn && p1 == p2) {
                            std::lock_guard<std::mutex> g(m);
                            mustArrive.insert(seq);
                            capturedThisRound++;
                        }
                    } else if (r.status != STATUS_DELETE_PENDING) {
                        problem("request failed with " + std::to_string(r.status));
                    }
                }
                QwCloseHandle(h);
            });
        }
    }

    // The program describing readers now and then, on handles of its own.
    std::thread describer([&] {
        while (!done.load()) {
            for (int i = 0; i < kReaders; i++) {
                HANDLE h;
                if (QwCreateFile(QW_OPEN_PATH_A, QW_OPEN_ACCESS, &h) != STATUS_SUCCESS) {
                    problem("control open failed");
                    return;
                }
                unsigned p1 = phase.load();
                bool wasOn = on.load();
                rig::Reply r = Ioctl(h, IOCTL_MONITOR_VENDOR_NAME, rig::Utf16(Instance(i)), 260);
                if (r.status != STATUS_SUCCESS && r.status != STATUS_INSUFFICIENT_RESOURCES)
                    problem("attribute request failed with " + std::to_string(r.status));
                if (r.status == STATUS_SUCCESS && wasOn && p1 == phase.load() && i != kReaders - 1)
                    describedWhileOn++;
                QwCloseHandle(h);
            }
            std::this_thread::sleep_for(2ms);
        }
    });

    for (int round = 0; round < kRounds; round++) {
        for (int i = 0; i < kReaders; i++)
            Register(Instance(i), 100 + i);
        EXPECT_EQ(Start().status, STATUS_SUCCESS);
        capturedThisRound = 0;
        on = true;
        // Capture stays on for a few requests of the applications, however
        // slowly a loaded machine lets them run, and the last round until
        // at least one description came while capture was on.
        const auto enough = std::chrono::steady_clock::now() + 10s;
        std::this_thread::sleep_for(5ms);
        while ((capturedThisRound.load() < 8 || (round == kRounds - 1 && describedWhileOn.load() == 0)) &&
               std::chrono::steady_clock::now() < enough)
            std::this_thread::sleep_for(100us);
        if (round == kRounds / 2) {
            EXPECT_EQ(QwPnpRemoveDevice(readers[kReaders - 1], TRUE), STATUS_SUCCESS);
            Removed(readers[kReaders - 1]);
        }
        on = false;
        phase++;
        EXPECT_EQ(Stop().status, STATUS_SUCCESS);
        // The next start drops what is still queued: the program reads a
        // recording to its end marker before it starts the next one.
        auto until = std::chrono::steady_clock::now() + 10s;
        while (markers.load() < round + 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100us);
        EXPECT_GE(markers.load(), round + 1);
    }
    done = true;
    for (auto& t : apps)
        t.join();
    describer.join();
    // The last stops: everything is queued before them. With capture off
    // a stop queues its marker only for a read that waits, so they go on
    // until both readers of records have their last one.
    while (readersLeft.load() > 0) {
        Stop();
        std::this_thread::sleep_for(1ms);
    }
    reader1.join();
    reader2.join();

    std::lock_guard<std::mutex> g(m);
    for (auto& p : problems)
        ADD_FAILURE() << p;
    size_t missing = 0, twice = 0;
    for (uint32_t s : mustArrive)
        if (arrived.count(s) == 0)
            missing++;
    for (uint32_t s : arrived)
        if (arrived.count(s) > 1)
            twice++;
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_GT(mustArrive.size(), 100u);
    EXPECT_GT(closedMarkers.load(), 0);
}

}  // namespace
