#include "WireClient.h"

#include "protocol.h"
#include "qw_wire.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qw {

namespace {

constexpr size_t kRecvChunk = 64 * 1024;

std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

}  // namespace

const char* WireResultText(int result)
{
    switch (result) {
    case kWireOk: return "ok";
    case kWireNoDir: return "no socket directory (use --dir or set QUENWICK_DIR)";
    case kWireConnectFailed: return "cannot connect to the host's socket";
    case kWireCreateFailed: return "the device refused the open";
    case kWireIoError: return "connection to the host failed";
    case kWireProtocolError: return "the host's answer is malformed";
    case kWireBadArgument: return "request too large";
    case kWireTimeout: return "timed out";
    case kWireNotConnected: return "not connected";
    default: return "unknown error";
    }
}

std::string WireSocketDir(const std::string& explicitDir)
{
    if (!explicitDir.empty())
        return explicitDir;
    const char* env = std::getenv(QW_ENV_DIR);
    if (env && *env)
        return env;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg)
        return std::string(xdg) + "/quenwick";
    if (geteuid() == 0)
        return "/run/quenwick";
    return std::string();
}

std::string WireSocketPath(const std::string& dir, const char* name)
{
    return dir + "/" + name;
}

std::string WireReaderSocketPath(const std::string& dir, unsigned position)
{
    char name[64];
    std::snprintf(name, sizeof name, QW_SOCK_READER_FMT, position);
    return WireSocketPath(dir, name);
}

int WireConnect(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int WireSendAll(int fd, const void* data, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return kWireIoError;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return kWireOk;
}

int WireReadLine(int fd, std::string& pending, std::string& line, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return kWireOk;
        }
        // A host never sends lines this long; refuse rather than grow forever.
        if (pending.size() > 64 * 1024)
            return kWireProtocolError;
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return kWireTimeout;
            wait = static_cast<int>(left.count());
        }
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, wait);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return kWireIoError;
        }
        if (rc == 0)
            return kWireTimeout;
        char chunk[4096];
        ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return kWireIoError;
        }
        if (r == 0)
            return kWireIoError;
        pending.append(chunk, static_cast<size_t>(r));
    }
}

// ---- CWireDevice ------------------------------------------------------------

CWireDevice::~CWireDevice()
{
    Close();
}

CWireDevice::CWireDevice(CWireDevice&& other) noexcept
{
    *this = std::move(other);
}

CWireDevice& CWireDevice::operator=(CWireDevice&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        m_createStatus = other.m_createStatus;
        m_buf = std::move(other.m_buf);
        m_begin = other.m_begin;
        m_end = other.m_end;
        m_sendBuf = std::move(other.m_sendBuf);
        other.m_fd = -1;
        other.m_begin = other.m_end = 0;
    }
    return *this;
}

int CWireDevice::Open(const std::string& socketPath)
{
    Close();
    m_fd = WireConnect(socketPath);
    if (m_fd < 0)
        return kWireConnectFailed;
    m_buf.resize(kRecvChunk);
    m_begin = m_end = 0;
    uint8_t st[4];
    int rc = RecvExact(st, sizeof st);
    if (rc != kWireOk) {
        Close();
        return rc;
    }
    m_createStatus = qw_get_u32(st);
    if (m_createStatus != 0) {
        Close();
        return kWireCreateFailed;
    }
    return kWireOk;
}

void CWireDevice::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_begin = m_end = 0;
}

int CWireDevice::RecvExact(uint8_t* dst, size_t n)
{
    while (n > 0) {
        if (m_begin == m_end) {
            m_begin = m_end = 0;
            ssize_t r = ::recv(m_fd, m_buf.data(), m_buf.size(), 0);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return kWireIoError;
            }
            if (r == 0)
                return kWireIoError;
            m_end = static_cast<size_t>(r);
        }
        size_t take = std::min(n, m_end - m_begin);
        if (dst) {
            std::memcpy(dst, m_buf.data() + m_begin, take);
            dst += take;
        }
        m_begin += take;
        n -= take;
    }
    return kWireOk;
}

int CWireDevice::SkipExact(size_t n)
{
    return RecvExact(nullptr, n);
}

int CWireDevice::SendRequest(uint32_t op, uint32_t code, const uint8_t* in, uint32_t inLen, uint32_t outLen)
{
    if (m_fd < 0)
        return kWireNotConnected;
    if (inLen > QW_WIRE_MAX_BUFFER || outLen > QW_WIRE_MAX_BUFFER || (inLen && !in))
        return kWireBadArgument;
    m_sendBuf.resize(QW_WIRE_REQUEST_BYTES + inLen);
    uint8_t* p = m_sendBuf.data();
    qw_put_u32(p + 0, op);
    qw_put_u32(p + 4, code);
    qw_put_u32(p + 8, inLen);
    qw_put_u32(p + 12, outLen);
    if (inLen)
        std::memcpy(p + QW_WIRE_REQUEST_BYTES, in, inLen);
    int rc = WireSendAll(m_fd, p, m_sendBuf.size());
    if (rc != kWireOk)
        Close();
    return rc;
}

int CWireDevice::SendIoctl(uint32_t code, const uint8_t* in, uint32_t inLen, uint32_t outLen)
{
    return SendRequest(QW_OP_IOCTL, code, in, inLen, outLen);
}

int CWireDevice::SendRead(uint32_t outLen)
{
    return SendRequest(QW_OP_READ, 0, nullptr, 0, outLen);
}

int CWireDevice::SendReads(unsigned count, uint32_t outLen)
{
    if (m_fd < 0)
        return kWireNotConnected;
    if (outLen > QW_WIRE_MAX_BUFFER || count > 4096)
        return kWireBadArgument;
    m_sendBuf.resize(static_cast<size_t>(count) * QW_WIRE_REQUEST_BYTES);
    for (unsigned i = 0; i < count; i++) {
        uint8_t* p = m_sendBuf.data() + static_cast<size_t>(i) * QW_WIRE_REQUEST_BYTES;
        qw_put_u32(p + 0, QW_OP_READ);
        qw_put_u32(p + 4, 0);
        qw_put_u32(p + 8, 0);
        qw_put_u32(p + 12, outLen);
    }
    int rc = WireSendAll(m_fd, m_sendBuf.data(), m_sendBuf.size());
    if (rc != kWireOk)
        Close();
    return rc;
}

int CWireDevice::ReceiveReply(uint8_t* out, uint32_t cap, uint32_t& status, uint32_t& information)
{
    if (m_fd < 0)
        return kWireNotConnected;
    uint8_t hdr[QW_WIRE_REPLY_BYTES];
    int rc = RecvExact(hdr, sizeof hdr);
    if (rc != kWireOk) {
        Close();
        return rc;
    }
    status = qw_get_u32(hdr);
    information = qw_get_u32(hdr + 4);
    if (information > QW_WIRE_MAX_BUFFER) {
        Close();
        return kWireProtocolError;
    }
    uint32_t keep = std::min(information, out ? cap : 0u);
    rc = RecvExact(out, keep);
    if (rc == kWireOk && information > keep)
        rc = SkipExact(information - keep);
    if (rc != kWireOk)
        Close();
    return rc;
}

int CWireDevice::Ioctl(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outLen,
                       uint32_t& status, uint32_t& information)
{
    int rc = SendIoctl(code, in, inLen, outLen);
    if (rc != kWireOk)
        return rc;
    rc = ReceiveReply(out, outLen, status, information);
    if (rc == kWireOk && information > outLen) {
        // The host promised never to answer more than was asked for.
        Close();
        return kWireProtocolError;
    }
    return rc;
}

int CWireDevice::Ioctl(uint32_t code, const uint8_t* in, uint32_t inLen, uint32_t outLen, uint32_t& status,
                       std::vector<uint8_t>& out)
{
    out.resize(outLen);
    uint32_t information = 0;
    int rc = Ioctl(code, in, inLen, out.data(), outLen, status, information);
    out.resize(rc == kWireOk ? information : 0);
    return rc;
}

int CWireDevice::Read(uint8_t* out, uint32_t outLen, uint32_t& status, uint32_t& information)
{
    int rc = SendRead(outLen);
    if (rc != kWireOk)
        return rc;
    rc = ReceiveReply(out, outLen, status, information);
    if (rc == kWireOk && information > outLen) {
        Close();
        return kWireProtocolError;
    }
    return rc;
}

int CWireDevice::Read(uint32_t outLen, uint32_t& status, std::vector<uint8_t>& out)
{
    out.resize(outLen);
    uint32_t information = 0;
    int rc = Read(out.data(), outLen, status, information);
    out.resize(rc == kWireOk ? information : 0);
    return rc;
}

// ---- devices socket ---------------------------------------------------------

int WireListReaders(const std::string& dir, std::vector<WireReader>& readers)
{
    readers.clear();
    if (dir.empty())
        return kWireNoDir;
    int fd = WireConnect(WireSocketPath(dir, QW_SOCK_DEVICES));
    if (fd < 0)
        return kWireConnectFailed;
    int rc = WireSendAll(fd, "LIST\n", 5);
    std::string pending, line;
    while (rc == kWireOk) {
        rc = WireReadLine(fd, pending, line, 5000);
        if (rc != kWireOk)
            break;
        if (line == "END")
            break;
        auto f = SplitTabs(line);
        if (f.size() != 5 || f[0] != "READER") {
            rc = kWireProtocolError;
            break;
        }
        readers.push_back({f[1], f[2], f[3], f[4]});
    }
    ::close(fd);
    if (rc != kWireOk)
        readers.clear();
    return rc;
}

CWireWatch::~CWireWatch()
{
    Close();
}

int CWireWatch::Open(const std::string& dir)
{
    Close();
    if (dir.empty())
        return kWireNoDir;
    m_fd = WireConnect(WireSocketPath(dir, QW_SOCK_DEVICES));
    if (m_fd < 0)
        return kWireConnectFailed;
    int rc = WireSendAll(m_fd, "WATCH\n", 6);
    std::string line;
    if (rc == kWireOk)
        rc = WireReadLine(m_fd, m_pending, line, 5000);
    if (rc == kWireOk && line != "OK")
        rc = kWireProtocolError;
    if (rc != kWireOk)
        Close();
    return rc;
}

int CWireWatch::Next(WireEvent& event, int timeoutMs)
{
    if (m_fd < 0)
        return kWireNotConnected;
    std::string line;
    int rc = WireReadLine(m_fd, m_pending, line, timeoutMs);
    if (rc == kWireTimeout)
        return rc;
    if (rc != kWireOk) {
        Close();
        return rc;
    }
    auto f = SplitTabs(line);
    if (f.size() != 2 || (f[0] != "ARRIVAL" && f[0] != "REMOVAL")) {
        Close();
        return kWireProtocolError;
    }
    event.Arrival = f[0] == "ARRIVAL";
    event.InstanceId = f[1];
    return kWireOk;
}

void CWireWatch::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_pending.clear();
}

}  // namespace qw
