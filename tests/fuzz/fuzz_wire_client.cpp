// The socket client facing a hostile host: whatever bytes a host sends (and
// then hangs up), every client call returns a result code, never reads past
// what it asked for, and never waits for more once the host is gone.
//
// Input: byte 0 picks the conversation (device handle, reader list, event
// watch), byte 1 the read buffer size; the rest is what the host sends.
#include "FuzzCheck.h"

#include "WireClient.h"
#include "qw_wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// A host at a socket path that, for one connection, sends `bytes`, drains
// what the client sends until it has nothing more to say, and hangs up.
class CHostileHost {
public:
    explicit CHostileHost(const std::string& dir, const char* name)
    {
        m_path = qw::WireSocketPath(dir, name);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        FUZZ_CHECK(m_path.size() < sizeof a.sun_path, "the socket path fits");
        std::memcpy(a.sun_path, m_path.c_str(), m_path.size() + 1);
        ::unlink(m_path.c_str());
        FUZZ_CHECK(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "the host binds");
        FUZZ_CHECK(::listen(m_fd, 4) == 0, "the host listens");
    }
    ~CHostileHost()
    {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    void Serve(const uint8_t* data, size_t size)
    {
        m_thread = std::thread([this, data, size] {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            size_t off = 0;
            while (off < size) {
                const ssize_t n = ::send(c, data + off, size - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            // Hang up the sending side; the client's requests are taken
            // until it closes, so that its sends never block.
            ::shutdown(c, SHUT_WR);
            char sink[4096];
            while (::recv(c, sink, sizeof sink, 0) > 0) {}
            ::close(c);
        });
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
    std::thread m_thread;
};

std::string Dir()
{
    static const std::string dir = [] {
        std::string d = (std::filesystem::temp_directory_path() / "fuzz-wire-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(d.data()) != nullptr, "a socket folder can be made");
        return d;
    }();
    return dir;
}

bool KnownResult(int r)
{
    return r >= qw::kWireOk && r <= qw::kWireNotConnected;
}

void DeviceConversation(const std::string& path, uint32_t outLen)
{
    qw::CWireDevice dev;
    const int open = dev.Open(path);
    FUZZ_CHECK(KnownResult(open), "open returns a result code");
    if (open != qw::kWireOk)
        return;
    const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int round = 0; round < 4; ++round) {
        uint32_t status = 0;
        std::vector<uint8_t> out;
        int r = dev.Ioctl(0x00226000u, in, sizeof in, outLen, status, out);
        FUZZ_CHECK(KnownResult(r), "ioctl returns a result code");
        FUZZ_CHECK(out.size() <= outLen, "ioctl output stays within its buffer");
        if (r != qw::kWireOk)
            return;
        r = dev.Read(outLen, status, out);
        FUZZ_CHECK(KnownResult(r), "read returns a result code");
        FUZZ_CHECK(out.size() <= outLen, "read output stays within its buffer");
        if (r != qw::kWireOk)
            return;
        // Pipelined reads with a reply buffer smaller than what may come.
        if (dev.SendReads(2, outLen) != qw::kWireOk)
            return;
        for (int k = 0; k < 2; ++k) {
            std::vector<uint8_t> buf(outLen / 2 + 1);
            uint32_t information = 0;
            r = dev.ReceiveReply(buf.data(), static_cast<uint32_t>(buf.size()), status, information);
            FUZZ_CHECK(KnownResult(r), "a pipelined reply returns a result code");
            if (r != qw::kWireOk)
                return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int kind = data[0] % 3;
    const uint32_t outLen = data[1] * 8u;
    const std::string dir = Dir();
    const char* name = kind == 0 ? QW_SOCK_CONTROL : QW_SOCK_DEVICES;
    CHostileHost host(dir, name);
    host.Serve(data + 2, size - 2);
    if (kind == 0) {
        DeviceConversation(host.Path(), outLen);
    } else if (kind == 1) {
        std::vector<qw::WireReader> readers;
        const int r = qw::WireListReaders(dir, readers);
        FUZZ_CHECK(KnownResult(r), "LIST returns a result code");
    } else {
        qw::CWireWatch watch;
        const int r = watch.Open(dir);
        FUZZ_CHECK(KnownResult(r), "WATCH returns a result code");
        if (r == qw::kWireOk) {
            qw::WireEvent event;
            for (int i = 0; i < 64; ++i) {
                const int n = watch.Next(event, 1000);
                FUZZ_CHECK(KnownResult(n), "an event wait returns a result code");
                FUZZ_CHECK(n != qw::kWireTimeout, "a host that hung up ends the watch at once");
                if (n != qw::kWireOk)
                    break;
            }
        }
    }
    return 0;
}
