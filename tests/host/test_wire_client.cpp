// The wire client against a scripted peer: framing, pipelining and the
// answers a broken or hostile host could give.
#include "WireClient.h"

#include "protocol.h"
#include "qw_wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Listens on a socket in a temporary directory and runs `script` on the
// first connection.
class ScriptedPeer {
public:
    // The socket is already listening when the constructor returns, so a client may connect before
    // the thread reaches accept. The script is copied into the thread and gets the connection,
    // which is closed when it returns.
    explicit ScriptedPeer(std::function<void(int)> script)
    {
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/qw-wire-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/peer.sock";
        lfd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(lfd_, 4), 0);
        thread_ = std::thread([this, script] {
            int c = ::accept(lfd_, nullptr, nullptr);
            if (c >= 0) {
                script(c);
                ::close(c);
            }
        });
    }
    // Joins first, because the thread still uses lfd_. The join waits for accept, so a test has to
    // connect to each peer it creates. The socket file must go before rmdir, which needs an empty
    // directory.
    ~ScriptedPeer()
    {
        thread_.join();
        ::close(lfd_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_, path_;
    int lfd_ = -1;
    std::thread thread_;
};

// MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that would
// end the test program. A failed ASSERT leaves this helper, not the script that called it.
void SendU32(int fd, uint32_t v)
{
    uint8_t b[4];
    qw_put_u32(b, v);
    ASSERT_EQ(::send(fd, b, 4, MSG_NOSIGNAL), 4);
}

void SendBytes(int fd, const std::string& s)
{
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads one request; returns its fields and input.
struct Req {
    // The order of the four 32-bit header words on the wire; inLen bytes of input follow them.
    uint32_t op = 0, code = 0, inLen = 0, outLen = 0;
    std::string in;
};
// MSG_WAITALL blocks until the full count has arrived, so a short count means the client closed or
// an error occurred, and the result is false.
bool RecvReq(int fd, Req& r)
{
    uint8_t h[16];
    if (::recv(fd, h, 16, MSG_WAITALL) != 16)
        return false;
    r.op = qw_get_u32(h);
    r.code = qw_get_u32(h + 4);
    r.inLen = qw_get_u32(h + 8);
    r.outLen = qw_get_u32(h + 12);
    r.in.resize(r.inLen);
    return r.inLen == 0 || ::recv(fd, r.in.data(), r.inLen, MSG_WAITALL) == static_cast<ssize_t>(r.inLen);
}

}  // namespace

TEST(WireClient, IoctlAndPipelinedReadsInOrder)
{
    ScriptedPeer peer([](int fd) {
        // The peer speaks first: Open waits for this create status before any request is sent.
        SendU32(fd, 0);
        Req r;
        ASSERT_TRUE(RecvReq(fd, r));
        EXPECT_EQ(r.op, QW_OP_IOCTL);
        EXPECT_EQ(r.code, IOCTL_MONITOR_VERSION);
        EXPECT_EQ(r.in, "abc");
        EXPECT_EQ(r.outLen, 520u);
        // A reply is a status, a length and then that many bytes.
        SendU32(fd, 0);
        SendU32(fd, 2);
        SendBytes(fd, "hi");
        // Three pipelined reads, answered together in one send.
        std::string all;
        // Nothing is answered until all three requests are in, so a client that waited for each
        // reply would hang here. The 27 bytes then arrive together and must be split into three
        // replies of nine.
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(RecvReq(fd, r));
            EXPECT_EQ(r.op, QW_OP_READ);
            uint8_t h[8];
            qw_put_u32(h, 0);
            qw_put_u32(h + 4, 1);
            all.append(reinterpret_cast<char*>(h), 8);
            all.push_back(static_cast<char>('A' + i));
        }
        SendBytes(fd, all);
    });
    qw::CWireDevice dev;
    ASSERT_EQ(dev.Open(peer.path()), qw::kWireOk);
    // Starts at 1 so that the 0 expected later must come from the reply.
    uint32_t status = 1;
    std::vector<uint8_t> out;
    const uint8_t in[] = {'a', 'b', 'c'};
    ASSERT_EQ(dev.Ioctl(IOCTL_MONITOR_VERSION, in, 3, 520, status, out), qw::kWireOk);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "hi");
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(dev.SendRead(1024), qw::kWireOk);
    for (int i = 0; i < 3; i++) {
        uint8_t b[4] = {};
        uint32_t info = 0;
        ASSERT_EQ(dev.ReceiveReply(b, sizeof b, status, info), qw::kWireOk);
        EXPECT_EQ(info, 1u);
        // The letters A, B, C show that replies are handed out in the order they were sent.
        EXPECT_EQ(b[0], 'A' + i);
    }
}

TEST(WireClient, BadHostAnswers)
{
    // Each row gives the peer's behaviour and the results expected from Open and from the Ioctl
    // after it, which asks for at most 4 bytes.
    struct Case {
        const char* name;
        std::function<void(int)> script;
        int openResult;
        int ioctlResult;
    };
    const Case cases[] = {
        {"create refused", [](int fd) { SendU32(fd, 0xC0000022u); }, qw::kWireCreateFailed, qw::kWireNotConnected},
        {"closed before create status", [](int) {}, qw::kWireIoError, qw::kWireNotConnected},
        {"reply longer than asked",
         [](int fd) {
             SendU32(fd, 0);
             Req r;
             RecvReq(fd, r);
             SendU32(fd, 0);
             // Eight bytes against the four asked for: a protocol error, even though all eight do
             // arrive.
             SendU32(fd, 8);
             SendBytes(fd, "12345678");
         },
         qw::kWireOk, qw::kWireProtocolError},
        {"reply cut short",
         [](int fd) {
             SendU32(fd, 0);
             Req r;
             RecvReq(fd, r);
             SendU32(fd, 0);
             // The length is allowed, but only two of the four bytes come before the close, so
             // this is an I/O error.
             SendU32(fd, 4);
             SendBytes(fd, "12");
         },
         qw::kWireOk, qw::kWireIoError},
        {"absurd length",
         [](int fd) {
             SendU32(fd, 0);
             Req r;
             RecvReq(fd, r);
             SendU32(fd, 0);
             // No data follows. A protocol error rather than an I/O error shows that the length is
             // judged before any data is read.
             SendU32(fd, 0xFFFFFFF0u);
         },
         qw::kWireOk, qw::kWireProtocolError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.script);
        qw::CWireDevice dev;
        // EXPECT, not ASSERT, so the Ioctl still runs after a failed Open and must report that
        // there is no connection.
        EXPECT_EQ(dev.Open(peer.path()), c.openResult);
        uint32_t status = 0;
        std::vector<uint8_t> out;
        EXPECT_EQ(dev.Ioctl(1, nullptr, 0, 4, status, out), c.ioctlResult);
        // The device is closed after each of these failures; after a bad reply the start of the
        // next one could no longer be found.
        EXPECT_FALSE(dev.IsOpen());
    }
}

TEST(WireClient, MissingSocketAndOversizedRequest)
{
    qw::CWireDevice dev;
    EXPECT_EQ(dev.Open("/nonexistent/dir/x.sock"), qw::kWireConnectFailed);
    // This peer sends only the create status and answers no request.
    ScriptedPeer peer([](int fd) { SendU32(fd, 0); });
    ASSERT_EQ(dev.Open(peer.path()), qw::kWireOk);
    uint32_t status = 0;
    std::vector<uint8_t> out;
    // One byte over the limit is a bad argument, refused by the client itself.
    EXPECT_EQ(dev.Ioctl(1, nullptr, 0, QW_WIRE_MAX_BUFFER + 1, status, out), qw::kWireBadArgument);
}

TEST(WireClient, SocketDirectoryChoice)
{
    // Checks the order of choice: the argument, QUENWICK_DIR, XDG_RUNTIME_DIR with "/quenwick"
    // added, then /run/quenwick for root or an empty string for others. The environment belongs to
    // the whole process, so both variables are set explicitly and unset before the end.
    unsetenv("QUENWICK_DIR");
    setenv("XDG_RUNTIME_DIR", "/tmp/xdg", 1);
    EXPECT_EQ(qw::WireSocketDir("/given"), "/given");
    EXPECT_EQ(qw::WireSocketDir(), "/tmp/xdg/quenwick");
    setenv("QUENWICK_DIR", "/tmp/qd", 1);
    EXPECT_EQ(qw::WireSocketDir(), "/tmp/qd");
    unsetenv("QUENWICK_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(qw::WireSocketDir(), geteuid() == 0 ? "/run/quenwick" : "");
    EXPECT_EQ(qw::WireReaderSocketPath("/d", 3), "/d/reader-3.sock");
}

TEST(WireClient, DevicesListAndWatch)
{
    // The devices socket speaks lines; the peer answers LIST then closes.
    char tmpl[] = "/tmp/qw-dev-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/" QW_SOCK_DEVICES;
    int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    std::thread t([lfd] {
        // Two connections are served: one for WireListReaders and one for the watch.
        for (int i = 0; i < 2; i++) {
            int c = ::accept(lfd, nullptr, nullptr);
            // Zero filled and read with one byte to spare, so the text is always terminated.
            char buf[16] = {};
            ::recv(c, buf, sizeof buf - 1, 0);
            if (std::string(buf) == "LIST\n")
                SendBytes(c, "READER\tROOT\\A\\0000\tDesc A\tMaker\tsvc\nREADER\tROOT\\B\\0001\t\t\t\nEND\n");
            else
                SendBytes(c, "OK\nARRIVAL\tX\\1\nREM");
            ::usleep(20000);
            // Completes the line cut off at "REM" above. The watch has to keep the partial line
            // until the rest comes in a later read.
            if (std::string(buf) != "LIST\n")
                SendBytes(c, "OVAL\tX\\1\n");
            ::close(c);
        }
    });
    std::vector<qw::WireReader> readers;
    ASSERT_EQ(qw::WireListReaders(dir, readers), qw::kWireOk);
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0].InstanceId, "ROOT\\A\\0000");
    EXPECT_EQ(readers[0].Description, "Desc A");
    // Empty fields between tabs keep their place and are not skipped.
    EXPECT_EQ(readers[1].Manufacturer, "");
    qw::CWireWatch w;
    ASSERT_EQ(w.Open(dir), qw::kWireOk);
    qw::WireEvent e;
    ASSERT_EQ(w.Next(e, 2000), qw::kWireOk);
    EXPECT_TRUE(e.Arrival);
    ASSERT_EQ(w.Next(e, 2000), qw::kWireOk);
    EXPECT_FALSE(e.Arrival);
    EXPECT_EQ(e.InstanceId, "X\\1");
    // The peer has closed by now, which must be reported as an I/O error and not as a timeout.
    EXPECT_EQ(w.Next(e, 2000), qw::kWireIoError);
    t.join();
    ::close(lfd);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}
