// The posix control device against a host that answers out of protocol: a
// refused create, a reply that promises more bytes than the caller's
// buffer, a connection that drops in the middle of a reply; and against an
// older host that does not know reads sent ahead.
#include "PosixPlatform.h"

#include "engine/DriverCom.h"
#include "store/ReaderInfo.h"
#include "protocol.h"
#include "qw_wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void Put(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint32_t kInvalidParameter = 0xC000000D;

// Serves one connection on DIR/QuenwickFilt.sock with a script: the create
// status, then for each request the bytes to answer (or a hang-up).
class CScriptedHost {
public:
    using Reply = std::function<std::vector<uint8_t>(uint32_t op, uint32_t code)>;

    // Serves `connections` connections one after the other. Like a real
    // host, it closes the connection after answering STATUS_INVALID_PARAMETER.
    CScriptedHost(uint32_t createStatus, Reply reply, int requests, int connections = 1)
    {
        char tmpl[] = "/tmp/link-posix-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string path = dir + "/" QW_SOCK_CONTROL;
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        thread = std::thread([=, this] {
            for (int k = 0; k < connections; ++k) {
                int c = ::accept(listener, nullptr, nullptr);
                if (c < 0)
                    return;
                std::vector<uint8_t> s;
                Put(s, createStatus);
                ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
                for (int i = 0; i < requests; ++i) {
                    uint8_t head[16];
                    if (::recv(c, head, sizeof head, MSG_WAITALL) != 16)
                        break;
                    uint32_t inLen = qw_get_u32(head + 8);
                    std::vector<uint8_t> in(inLen);
                    if (inLen && ::recv(c, in.data(), inLen, MSG_WAITALL) != (ssize_t)inLen)
                        break;
                    std::vector<uint8_t> r = reply(qw_get_u32(head), qw_get_u32(head + 4));
                    if (r.empty())
                        break;  // hang up
                    ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
                    if (qw_get_u32(r.data()) == kInvalidParameter)
                        break;
                }
                ::close(c);
            }
        });
    }
    ~CScriptedHost()
    {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }

    std::string dir;
    int listener = -1;
    std::thread thread;
};

std::vector<uint8_t> ReplyOf(uint32_t status, std::vector<uint8_t> data, int64_t information = -1)
{
    std::vector<uint8_t> r;
    Put(r, status);
    Put(r, information < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(information));
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

TEST(PosixLink, RefusedCreateIsNoHandle)
{
    CScriptedHost host(0xC0000022, nullptr, 0);  // STATUS_ACCESS_DENIED
    auto platform = MakePosixPlatform(host.dir);
    EXPECT_EQ(platform->OpenControlDevice(), nullptr);
}

TEST(PosixLink, RepliesOutOfStepFailAndStayFailed)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        int requests;  // the host answers the second request properly
    } cases[] = {
        {"more than the buffer", ReplyOf(0, std::vector<uint8_t>(8, 0), 8), 2},
        {"cut short", ReplyOf(0, {1, 0}, 4), 1},
        {"hang-up", {}, 1},
    };
    for (const auto& c : cases) {
        // A cut-short reply is a connection lost in the middle of it.
        int calls = 0;
        CScriptedHost host(
            0,
            [&](uint32_t, uint32_t) {
                return calls++ == 0 ? c.reply : ReplyOf(0, {0, 0, 0, 0});
            },
            c.requests);
        auto platform = MakePosixPlatform(host.dir);
        SetPlatform(platform);
        {
            CDriverCom link;
            ASSERT_TRUE(link.IsOpen()) << c.what;
            EXPECT_EQ(link.StartCapture(), kDriverFailed) << c.what;
            // The stream is out of step: nothing more goes over it.
            EXPECT_EQ(link.StopCapture(), kDriverFailed) << c.what;
        }
        SetPlatform(nullptr);
    }
}

TEST(PosixLink, StatusDecidesSuccessAndReadsGiveWholeRecords)
{
    uint8_t marker[20];
    qw_build_record(marker, sizeof marker, MARKER_END_OF_CAPTURE, QW_NO_READER_ID, nullptr, 0, nullptr, 0, 0);
    CScriptedHost host(
        0,
        [&](uint32_t op, uint32_t code) {
            if (op == QW_OP_READ || op == QW_OP_READ_AHEAD)
                return ReplyOf(0, std::vector<uint8_t>(marker, marker + 20));
            if (code == IOCTL_MONITOR_START)
                return ReplyOf(0xC000009A, {0, 0, 0, 0});  // an error status with data
            if (code == IOCTL_MONITOR_STOP)
                return ReplyOf(0x80000005, {0, 0, 0, 0});  // a warning is no success
            return ReplyOf(0, {0, 0, 0, 0});
        },
        4);
    SetPlatform(MakePosixPlatform(host.dir));
    {
        CDriverCom link;
        EXPECT_EQ(link.StartCapture(), kDriverFailed);
        EXPECT_EQ(link.StopCapture(), kDriverFailed);
        ReaderInfo r;
        r.InstanceId = "X";
        EXPECT_EQ(link.RegisterReader(&r), kDriverOk);
        std::unique_ptr<uint8_t[]> rec;
        uint32_t len = 0;
        ASSERT_EQ(link.ReadRecord(&rec, &len), kDriverOk);
        EXPECT_EQ(len, 20u);
        EXPECT_EQ(qw_get_u32(rec.get()), MARKER_END_OF_CAPTURE);
    }
    SetPlatform(nullptr);
}

// A host that does not know reads sent ahead refuses the first and drops
// the connection; the handle connects again and reads one at a time, every
// record in order.
TEST(PosixLink, OlderHostGetsPlainReads)
{
    std::vector<std::vector<uint8_t>> records;
    for (uint32_t i = 0; i < 3; ++i) {
        uint8_t rec[24];
        uint8_t out[4] = {uint8_t(i), 0, 0, 0};
        size_t n = qw_build_record(rec, sizeof rec, IOCTL_MONITOR_START, 7, nullptr, 0, out, 4, 0);
        records.emplace_back(rec, rec + n);
    }
    uint8_t marker[20];
    qw_build_record(marker, sizeof marker, MARKER_END_OF_CAPTURE, QW_NO_READER_ID, nullptr, 0, nullptr, 0, 0);
    records.emplace_back(marker, marker + 20);
    size_t next = 0;
    std::atomic<int> aheadSeen{0};
    CScriptedHost host(
        0,
        [&](uint32_t op, uint32_t) {
            if (op != QW_OP_READ) {
                ++aheadSeen;
                return ReplyOf(kInvalidParameter, {});
            }
            return ReplyOf(0, next < records.size() ? records[next++] : std::vector<uint8_t>{});
        },
        10, 2);
    SetPlatform(MakePosixPlatform(host.dir));
    {
        CDriverCom link;
        for (size_t i = 0; i < records.size(); ++i) {
            std::unique_ptr<uint8_t[]> rec;
            uint32_t len = 0;
            ASSERT_EQ(link.ReadRecord(&rec, &len), kDriverOk) << i;
            EXPECT_EQ(std::vector<uint8_t>(rec.get(), rec.get() + len), records[i]) << i;
        }
    }
    EXPECT_EQ(aheadSeen.load(), 1);
    SetPlatform(nullptr);
}

}  // namespace
