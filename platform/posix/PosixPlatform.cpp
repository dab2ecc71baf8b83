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
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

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

// Opens a handle of the control device: connects to its socket, checks the
// host's credentials and reads the create's status. -1 on failure.
int OpenControlSocket(const std::string& path)
{
    int fd = qw::WireConnect(path);
    if (fd < 0)
        return -1;
    uint8_t status[4];
    if (!PeerTrusted(fd) || !RecvExact(fd, status, sizeof status) || qw_get_u32(status) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
constexpr uint32_t kStatusCancelled = 0xC0000120u;

// Reads kept in flight by a handle that reads records: enough to hide the
// round trip to the host, refilled when half of them have been answered.
constexpr unsigned kReadWindow = 256;

// One connection to the control device's socket is one handle.
//
// Reads keep a window of QW_OP_READ_AHEAD requests in flight, so that the
// host always has the next read at hand. The host answers those sent past
// the end marker (or past a failed read) as cancelled without issuing them,
// so nothing queued for the next recording is taken; the window is not
// refilled after either, and the cancelled answers are dropped. A host that
// does not know the op refuses it and drops the connection: the handle then
// connects again and reads one request at a time.
class CPosixControlDevice final : public IControlDevice {
public:
    CPosixControlDevice(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~CPosixControlDevice() override { ::close(m_fd); }

    bool DeviceControl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                       uint32_t* returned) override
    {
        if (returned)
            *returned = 0;
        // Its answer would queue behind reads that may pend for ever.
        if (m_inFlight > 0)
            return false;
        bool ok = Transact(QW_OP_IOCTL, code, in, inLen, out, outLen, returned);
        if (ok && code == IOCTL_MONITOR_BATCH_READS && returned && *returned == QW_RESULT_WORD_BYTES)
            m_batched = true;
        return ok;
    }

    bool Read(void* buf, uint32_t len, uint32_t* returned) override
    {
        uint32_t dummy = 0;
        if (!returned)
            returned = &dummy;
        *returned = 0;
        if (m_broken.load() || len > QW_WIRE_MAX_BUFFER || (len && !buf))
            return false;
        // A batched read takes what has gathered: one at a time, no window.
        if (m_batched && m_inFlight == 0)
            return Transact(QW_OP_READ, 0, nullptr, 0, buf, len, returned);
        for (;;) {
            if (m_ahead == Ahead::No || (m_ended && m_inFlight == 0))
                return Transact(QW_OP_READ, 0, nullptr, 0, buf, len, returned);
            if (m_inFlight > 0 && len != m_aheadLen)
                return false;  // the reads in flight have another buffer size
            if (!m_ended && m_inFlight <= kReadWindow / 2) {
                if (m_inFlight == 0)
                    m_aheadLen = len;
                if (!SendReadAhead(kReadWindow - m_inFlight))
                    return Fail();
            }
            uint32_t status = 0, information = 0;
            if (!ReceiveReply(buf, status, information))
                return Fail();
            --m_inFlight;
            if (m_ahead == Ahead::Unknown) {
                if (status == kStatusInvalidParameter && information == 0) {
                    // An older host: it has closed the connection.
                    if (!Reconnect())
                        return Fail();
                    m_ahead = Ahead::No;
                    continue;
                }
                m_ahead = Ahead::Yes;
            }
            if (m_ended) {
                // Sent before the end was seen; never issued by the host.
                if (status == kStatusCancelled && information == 0)
                    continue;
                return Fail();  // the host issued it after all: out of step
            }
            if (status & 0x80000000u) {
                m_ended = true;
                return false;
            }
            if (information == QW_MARKER_RECORD_BYTES &&
                qw_get_u32(static_cast<const uint8_t*>(buf)) == MARKER_END_OF_CAPTURE)
                m_ended = true;
            *returned = information;
            return true;
        }
    }

    void Abort() override
    {
        std::lock_guard<std::mutex> lock(m_fdLock);
        m_broken.store(true);
        ::shutdown(m_fd, SHUT_RDWR);
    }

private:
    enum class Ahead { Unknown, Yes, No };
    bool m_batched = false;  // the driver batches this handle's reads

    bool Fail()
    {
        // After a broken exchange the stream is out of step: no further
        // request may use it.
        Abort();
        return false;
    }

    bool SendReadAhead(unsigned count)
    {
        uint8_t reqs[kReadWindow * QW_WIRE_REQUEST_BYTES];
        for (unsigned i = 0; i < count; ++i) {
            uint8_t* r = reqs + i * QW_WIRE_REQUEST_BYTES;
            qw_put_u32(r, QW_OP_READ_AHEAD);
            qw_put_u32(r + 4, 0);
            qw_put_u32(r + 8, 0);
            qw_put_u32(r + 12, m_aheadLen);
        }
        if (qw::WireSendAll(m_fd, reqs, count * QW_WIRE_REQUEST_BYTES) != qw::kWireOk)
            return false;
        m_inFlight += count;
        return true;
    }

    // Makes n bytes of the stream available at m_rx[m_rb].
    bool Need(size_t n)
    {
        if (m_re - m_rb >= n)
            return true;
        if (m_rb > 0) {
            std::memmove(m_rx.data(), m_rx.data() + m_rb, m_re - m_rb);
            m_re -= m_rb;
            m_rb = 0;
        }
        if (m_rx.size() < 64 * 1024)
            m_rx.resize(64 * 1024);
        while (m_re < n) {
            ssize_t got = ::recv(m_fd, m_rx.data() + m_re, m_rx.size() - m_re, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            m_re += static_cast<size_t>(got);
        }
        return true;
    }

    // The next reply of a read in flight, its data into out (m_aheadLen bytes).
    bool ReceiveReply(void* out, uint32_t& status, uint32_t& information)
    {
        if (!Need(QW_WIRE_REPLY_BYTES))
            return false;
        status = qw_get_u32(m_rx.data() + m_rb);
        information = qw_get_u32(m_rx.data() + m_rb + 4);
        if (information > m_aheadLen || !Need(QW_WIRE_REPLY_BYTES + size_t(information)))
            return false;
        if (information)
            std::memcpy(out, m_rx.data() + m_rb + QW_WIRE_REPLY_BYTES, information);
        m_rb += QW_WIRE_REPLY_BYTES + size_t(information);
        return true;
    }

    bool Reconnect()
    {
        // Whatever else the old connection still delivers is not ours.
        m_rb = m_re = 0;
        m_inFlight = 0;
        int fd = OpenControlSocket(m_path);
        if (fd < 0)
            return false;
        std::lock_guard<std::mutex> lock(m_fdLock);
        ::close(m_fd);
        m_fd = fd;
        if (m_broken.load())
            ::shutdown(m_fd, SHUT_RDWR);
        return true;
    }

    bool Transact(uint32_t op, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                  uint32_t* returned)
    {
        uint32_t dummy = 0;
        if (!returned)
            returned = &dummy;
        *returned = 0;
        if (m_broken.load())
            return false;
        if (m_re != m_rb)
            return Fail();  // a host that answered more than was asked
        if (inLen > QW_WIRE_MAX_BUFFER || outLen > QW_WIRE_MAX_BUFFER || (inLen && !in) || (outLen && !out))
            return false;
        uint8_t head[QW_WIRE_REQUEST_BYTES];
        qw_put_u32(head, op);
        qw_put_u32(head + 4, code);
        qw_put_u32(head + 8, inLen);
        qw_put_u32(head + 12, outLen);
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
                status = qw_get_u32(reply);
                information = qw_get_u32(reply + 4);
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

    int m_fd;  // changed only by the reading thread, under m_fdLock
    const std::string m_path;
    std::mutex m_fdLock;
    std::atomic<bool> m_broken{false};
    Ahead m_ahead = Ahead::Unknown;
    unsigned m_inFlight = 0;    // read-ahead requests not answered yet
    uint32_t m_aheadLen = 0;    // their buffer size
    bool m_ended = false;       // the end marker or a failed read came back
    std::vector<uint8_t> m_rx;  // received bytes of read-ahead replies
    size_t m_rb = 0;
    size_t m_re = 0;
};

// Arrival and removal lines of the devices socket, delivered from a thread
// of our own. Connects again every second while the host is not there. A
// host that goes away (pcscd stopped or restarted, quenwickd ended) takes
// its readers with it: that is a removal notice; a host that is there again
// (or for the first time) may have brought readers whose own arrival lines
// came before we could listen: that is an arrival notice. So the first
// connection gives one too: a reader that came between the caller's last
// look at the list and the connection would otherwise go unseen.
class CPosixDeviceWatch final : public IDeviceWatch {
public:
    CPosixDeviceWatch(std::string dir, DeviceChangeFn onChange) : m_dir(std::move(dir)), m_onChange(std::move(onChange))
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
        bool missed = true;  // not listening since the caller looked at the readers
        while (!m_stop.load()) {
            qw::CWireWatch watch;
            if (watch.Open(m_dir) != qw::kWireOk) {
                missed = true;
                if (!Wait(-1, 1000))
                    return;
                continue;
            }
            if (missed)
                m_onChange(0);
            missed = false;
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
            if (m_stop.load())
                return;
            m_onChange(1);
            missed = true;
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
        std::string path = qw::WireSocketPath(m_dir, QW_SOCK_CONTROL);
        int fd = OpenControlSocket(path);
        if (fd < 0)
            return nullptr;
        return std::make_unique<CPosixControlDevice>(fd, std::move(path));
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
