#include "PosixPlatform.h"

#include "WireClient.h"
#include "protocol.h"
#include "qw_wire.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetU32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}

// The host must run as this user or as root.
bool PeerTrusted(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == ::geteuid() || cred.uid == 0;
}

bool RecvExact(int fd, uint8_t* dst, size_t n)
{
    while (n > 0) {
        ssize_t got = ::recv(fd, dst, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        dst += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// One connection to the control device's socket is one handle.
class CPosixControlDevice final : public IControlDevice {
public:
    explicit CPosixControlDevice(int fd) : m_fd(fd) {}
    ~CPosixControlDevice() override { ::close(m_fd); }

    bool DeviceControl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                       uint32_t* returned) override
    {
        return Transact(QW_OP_IOCTL, code, in, inLen, out, outLen, returned);
    }

    bool Read(void* buf, uint32_t len, uint32_t* returned) override
    {
        return Transact(QW_OP_READ, 0, nullptr, 0, buf, len, returned);
    }

    void Abort() override
    {
        m_broken.store(true);
        ::shutdown(m_fd, SHUT_RDWR);
    }

private:
    bool Fail()
    {
        // After a broken exchange the stream is out of step: no further
        // request may use it.
        Abort();
        return false;
    }

    bool Transact(uint32_t op, uint32_t code, const void* in, uint32_t inLen, void* out,
                  uint32_t outLen, uint32_t* returned)
    {
        uint32_t dummy = 0;
        if (!returned)
            returned = &dummy;
        *returned = 0;
        if (m_broken.load())
            return false;
        if (inLen > QW_WIRE_MAX_BUFFER || outLen > QW_WIRE_MAX_BUFFER || (inLen && !in) ||
            (outLen && !out))
            return false;
        uint8_t head[QW_WIRE_REQUEST_BYTES];
        PutU32(head, op);
        PutU32(head + 4, code);
        PutU32(head + 8, inLen);
        PutU32(head + 12, outLen);
        iovec iov[2] = {{head, sizeof head}, {const_cast<void*>(in), inLen}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = inLen ? 2 : 1;
        size_t left = sizeof head + inLen;
        while (left > 0) {
            ssize_t sent = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return Fail();
            left -= static_cast<size_t>(sent);
            // Skip what went out.
            size_t s = static_cast<size_t>(sent);
            while (s > 0 && msg.msg_iovlen > 0) {
                if (s >= msg.msg_iov[0].iov_len) {
                    s -= msg.msg_iov[0].iov_len;
                    ++msg.msg_iov;
                    --msg.msg_iovlen;
                } else {
                    msg.msg_iov[0].iov_base = static_cast<uint8_t*>(msg.msg_iov[0].iov_base) + s;
                    msg.msg_iov[0].iov_len -= s;
                    s = 0;
                }
            }
        }
        // Requests are served one at a time, so nothing but this reply can
        // arrive: take the header and the data in as few receives as the
        // stream allows (normally one).
        uint8_t local[QW_WIRE_REPLY_BYTES + QW_READ_BUFFER_BYTES];
        std::vector<uint8_t> large;
        uint8_t* reply = local;
        const size_t cap = QW_WIRE_REPLY_BYTES + size_t(outLen);
        if (cap > sizeof local) {
            large.resize(cap);
            reply = large.data();
        }
        size_t have = 0;
        size_t need = QW_WIRE_REPLY_BYTES;
        uint32_t status = 0;
        uint32_t information = 0;
        bool headed = false;
        while (have < need) {
            ssize_t got = ::recv(m_fd, reply + have, (headed ? need : cap) - have, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return Fail();
            have += static_cast<size_t>(got);
            if (!headed && have >= QW_WIRE_REPLY_BYTES) {
                headed = true;
                status = GetU32(reply);
                information = GetU32(reply + 4);
                if (information > outLen)
                    return Fail();
                need = QW_WIRE_REPLY_BYTES + information;
                if (have > need)
                    return Fail();  // more than one reply: out of step
            }
        }
        if (information)
            std::memcpy(out, reply + QW_WIRE_REPLY_BYTES, information);
        // Success and informational statuses succeed; warnings and errors fail.
        if (status & 0x80000000u)
            return false;
        *returned = information;
        return true;
    }

    int m_fd;
    std::atomic<bool> m_broken{false};
};

// Arrival and removal lines of the devices socket, delivered from a thread
// of our own. Connects again every second while the host is not there.
class CPosixDeviceWatch final : public IDeviceWatch {
public:
    CPosixDeviceWatch(std::string dir, DeviceChangeFn onChange)
        : m_dir(std::move(dir)), m_onChange(std::move(onChange))
    {
        if (::pipe2(m_wake, O_CLOEXEC) != 0)
            m_wake[0] = m_wake[1] = -1;
        m_thread = std::thread([this] { Run(); });
    }

    ~CPosixDeviceWatch() override
    {
        m_stop.store(true);
        if (m_wake[1] >= 0) {
            char c = 0;
            [[maybe_unused]] ssize_t n = ::write(m_wake[1], &c, 1);
        }
        m_thread.join();
        for (int fd : m_wake)
            if (fd >= 0)
                ::close(fd);
    }

private:
    // Waits up to ms for fd (or only the wake pipe when fd < 0). false when
    // stopping.
    bool Wait(int fd, int ms)
    {
        pollfd p[2] = {{m_wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
        // Without a wake pipe the stop flag is looked at now and then.
        if (m_wake[0] < 0 && (ms < 0 || ms > 200))
            ms = 200;
        int rc;
        do {
            rc = ::poll(p, fd >= 0 ? 2 : 1, ms);
        } while (rc < 0 && errno == EINTR && !m_stop.load());
        return !m_stop.load();
    }

    void Run()
    {
        while (!m_stop.load()) {
            qw::CWireWatch watch;
            if (watch.Open(m_dir) != qw::kWireOk) {
                if (!Wait(-1, 1000))
                    return;
                continue;
            }
            for (;;) {
                if (!Wait(watch.Fd(), -1))
                    return;
                qw::WireEvent ev;
                // Readable: the line is there or about to be complete.
                int rc = watch.Next(ev, 100);
                if (rc == qw::kWireTimeout)
                    continue;
                if (rc != qw::kWireOk)
                    break;
                m_onChange(ev.Arrival ? 0 : 1);
                // Further events already buffered in the watch (a wait of 0
                // only looks at what has been received).
                while (watch.Next(ev, 0) == qw::kWireOk)
                    m_onChange(ev.Arrival ? 0 : 1);
            }
            if (!Wait(-1, 1000))
                return;
        }
    }

    std::string m_dir;
    DeviceChangeFn m_onChange;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::mutex g_installerLock;
PosixInstallerFn g_installer;

class CPosixPlatform final : public IPlatform {
public:
    explicit CPosixPlatform(std::string dir) : m_dir(qw::WireSocketDir(dir)) {}

    std::unique_ptr<IControlDevice> OpenControlDevice() override
    {
        if (m_dir.empty())
            return nullptr;
        int fd = qw::WireConnect(qw::WireSocketPath(m_dir, QW_SOCK_CONTROL));
        if (fd < 0)
            return nullptr;
        uint8_t status[4];
        if (!PeerTrusted(fd) || !RecvExact(fd, status, sizeof status) || GetU32(status) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<CPosixControlDevice>(fd);
    }

    bool EnumerateReaders(std::vector<EnumeratedDevice>& devices) override
    {
        devices.clear();
        std::vector<qw::WireReader> readers;
        if (qw::WireListReaders(m_dir, readers) != qw::kWireOk)
            return false;
        for (auto& r : readers) {
            EnumeratedDevice d;
            if (!r.InstanceId.empty())
                d.InstanceId = std::move(r.InstanceId);
            d.HasDriver = true;
            d.DriverDescription = std::move(r.Description);
            d.Manufacturer = std::move(r.Manufacturer);
            if (!r.Service.empty())
                d.Service = std::move(r.Service);
            devices.push_back(std::move(d));
        }
        return true;
    }

    std::unique_ptr<IDeviceWatch> WatchDevices(DeviceChangeFn onChange) override
    {
        if (m_dir.empty() || !onChange)
            return nullptr;
        return std::make_unique<CPosixDeviceWatch>(m_dir, std::move(onChange));
    }

    int RunInfInstaller(const std::string& command) override
    {
        PosixInstallerFn installer;
        {
            std::lock_guard<std::mutex> lock(g_installerLock);
            installer = g_installer;
        }
        return installer ? installer(command) : 10;
    }

private:
    std::string m_dir;
};

}  // namespace

std::shared_ptr<IPlatform> MakePosixPlatform(const std::string& dir)
{
    return std::make_shared<CPosixPlatform>(dir);
}

void InstallPosixPlatform(const std::string& dir)
{
    SetPlatform(MakePosixPlatform(dir));
}

void SetPosixInstaller(PosixInstallerFn installer)
{
    std::lock_guard<std::mutex> lock(g_installerLock);
    g_installer = std::move(installer);
}
