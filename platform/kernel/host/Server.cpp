#include "Server.h"

#include "protocol.h"
#include "qw_wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qwhost {

namespace {

constexpr size_t kRecvChunk = 64 * 1024;
constexpr NTSTATUS kAccessDenied = STATUS_ACCESS_DENIED;

bool SendAll(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Whether a read's bytes end a recording: the end marker, alone or (batched
// reads) as the last frame.
bool EndsWithEndMarker(const uint8_t *p, size_t n, bool batched)
{
    const uint8_t *last = p;
    uint32_t len = static_cast<uint32_t>(n);
    if (batched) {
        size_t at = 0;
        const uint8_t *rec = nullptr;
        uint32_t recLen = 0;
        last = nullptr;
        while (qw_next_batch_record(p, n, &at, &rec, &recLen) == 1) {
            last = rec;
            len = recLen;
        }
        if (!last)
            return false;
    }
    return len == QW_MARKER_RECORD_BYTES && qw_get_u32(last) == MARKER_END_OF_CAPTURE;
}

bool SendStatus(int fd, uint32_t status)
{
    uint8_t b[4];
    qw_put_u32(b, status);
    return SendAll(fd, b, sizeof b);
}

std::atomic<gid_t> g_admittedGroup{static_cast<gid_t>(-1)};

// Whether the peer's primary or supplementary groups include gid.
bool PeerInGroup(int fd, gid_t primary, gid_t gid)
{
    if (primary == gid)
        return true;
    gid_t groups[256];
    socklen_t len = sizeof groups;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0)
        return false;
    for (size_t i = 0; i < len / sizeof(gid_t); i++)
        if (groups[i] == gid)
            return true;
    return false;
}

// The replies of one connection, in order. A reply that a waiting client
// needs now (no further request buffered) goes out at once from the
// connection's thread. While the client pipelines, replies are gathered and
// a writer thread sends what has piled up in one send, so that the
// connection's thread never waits for the socket and a later request that
// blocks in the device never holds back the replies before it.
class ReplyWriter {
public:
    explicit ReplyWriter(int fd) : m_fd(fd) {}
    ~ReplyWriter() { Finish(); }

    bool Emit(const uint8_t *p, size_t n, bool moreRequests)
    {
        if (!m_thread.joinable()) {
            if (!moreRequests)
                return SendAll(m_fd, p, n);
            m_thread = std::thread([this] { Run(); });
        }
        std::unique_lock<std::mutex> lk(m_lock);
        if (m_failed)
            return false;
        if (!moreRequests && m_pending.empty() && !m_writing) {
            lk.unlock();
            return SendAll(m_fd, p, n);
        }
        m_pending.insert(m_pending.end(), p, p + n);
        if (!m_writing) {
            m_writing = true;
            m_wake.notify_one();
        }
        return true;
    }

    // Sends what is left and ends the writer.
    void Finish()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
            m_wake.notify_one();
        }
        m_thread.join();
    }

private:
    void Run()
    {
        std::vector<uint8_t> batch;
        std::unique_lock<std::mutex> lk(m_lock);
        for (;;) {
            m_wake.wait(lk, [this] { return m_writing || m_stop; });
            if (m_pending.empty() || m_failed) {
                m_writing = false;
                if (m_stop)
                    return;
                continue;
            }
            batch.swap(m_pending);
            lk.unlock();
            bool ok = SendAll(m_fd, batch.data(), batch.size());
            batch.clear();
            lk.lock();
            if (!ok) {
                m_failed = true;
                m_pending.clear();
            }
        }
    }

    int m_fd;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<uint8_t> m_pending; // guarded by m_lock
    bool m_writing = false;         // the writer has work or is sending
    bool m_stop = false;
    bool m_failed = false;
};

} // namespace

void SetAdmittedGroup(gid_t gid) { g_admittedGroup.store(gid); }

void Log(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "quenwickd: %s\n", line);
    std::fflush(stderr);
}

bool PeerAllowed(int fd, const char *socketName)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        Log("refused a connection on %s: peer credentials unavailable (%s)", socketName, std::strerror(errno));
        return false;
    }
    if (cred.uid == ::geteuid() || cred.uid == 0)
        return true;
    const gid_t group = g_admittedGroup.load();
    if (group != static_cast<gid_t>(-1) && PeerInGroup(fd, cred.gid, group))
        return true;
    Log("refused a connection on %s from uid %u (pid %d): only uid %u and root may connect", socketName,
        static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid), static_cast<unsigned>(::geteuid()));
    return false;
}

bool PrepareSocketDir(const std::string &dir, std::string &error)
{
    if (dir.empty()) {
        error = "no socket directory: use --dir, or set QUENWICK_DIR or XDG_RUNTIME_DIR";
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0) {
            error = "cannot create " + dir + ": " + std::strerror(errno);
            return false;
        }
        if (::lstat(dir.c_str(), &st) != 0) {
            error = "cannot inspect " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + " is not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = dir + " belongs to another user";
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        error = "cannot set the mode of " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int ListenAt(const std::string &path, std::string &error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = "socket path too long: " + path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return -1;
        }
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Owner-only from the moment the file exists.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    ::umask(old);
    const gid_t group = g_admittedGroup.load();
    if (rc == 0) {
        if (group == static_cast<gid_t>(-1))
            rc = ::chmod(path.c_str(), 0600);
        else if (::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0 || ::chmod(path.c_str(), 0660) != 0)
            rc = -1;
    }
    if (rc != 0 || ::listen(fd, 64) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---- CListener ------------------------------------------------------------------

CListener::~CListener()
{
    StopAccepting();
    ShutdownConnections();
    Join();
}

bool CListener::Start(const std::string &path, const char *name, Handler onConnection, std::string &error)
{
    m_path = path;
    m_name = name;
    m_handler = std::move(onConnection);
    m_fd = ListenAt(path, error);
    if (m_fd < 0)
        return false;
    m_accept = std::thread([this] { AcceptLoop(); });
    return true;
}

void CListener::AcceptLoop()
{
    for (;;) {
        int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                Log("accept on %s: %s", m_name, std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::lock_guard<std::mutex> g(m_lock);
                if (m_stopping)
                    return;
                continue;
            }
            return; // listening socket shut down
        }
        if (!PeerAllowed(c, m_name)) {
            // Device sockets expect a create status first; the text sockets
            // simply see the connection end.
            SendStatus(c, static_cast<uint32_t>(kAccessDenied));
            ::close(c);
            continue;
        }
        std::lock_guard<std::mutex> g(m_lock);
        if (m_stopping) {
            ::close(c);
            return;
        }
        Reap(false);
        auto conn = std::make_unique<Conn>();
        Conn *raw = conn.get();
        raw->fd = c;
        raw->thread = std::thread([this, raw] {
            m_handler(raw->fd);
            std::lock_guard<std::mutex> done(m_lock);
            ::close(raw->fd);
            raw->fd = -1;
            raw->done = true;
        });
        m_conns.push_back(std::move(conn));
    }
}

// Joins finished connection threads (all of them when `all`). Lock held.
void CListener::Reap(bool all)
{
    for (auto it = m_conns.begin(); it != m_conns.end();) {
        if (all || (*it)->done) {
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            it = m_conns.erase(it);
        } else {
            ++it;
        }
    }
}

void CListener::StopAccepting()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_accept.joinable())
            m_accept.join();
        ::close(m_fd);
        m_fd = -1;
        ::unlink(m_path.c_str());
    }
    // Connections that ended since the last accept are not left unjoined
    // (a process that exits without destroying its listener would otherwise
    // keep them to the end).
    JoinEnded();
}

void CListener::JoinEnded()
{
    std::lock_guard<std::mutex> g(m_lock);
    Reap(false);
}

void CListener::ShutdownConnections()
{
    std::lock_guard<std::mutex> g(m_lock);
    for (auto &c : m_conns)
        if (c->fd >= 0)
            ::shutdown(c->fd, SHUT_RDWR);
}

size_t CListener::LiveConnections()
{
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    for (auto &c : m_conns)
        if (!c->done)
            n++;
    return n;
}

void CListener::Join()
{
    std::list<std::unique_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> g(m_lock);
        conns.swap(m_conns);
    }
    for (auto &c : conns)
        if (c->thread.joinable())
            c->thread.join();
}

// ---- CDeviceServer ----------------------------------------------------------------

struct CDeviceServer::Session {
    int fd = -1;
    uint64_t id = 0;
    std::mutex lock;
    HANDLE handle = nullptr; // guarded by lock
    bool watching = false;   // a cancel-on-hangup request pends; guarded by lock
    bool hungUp = false;     // the peer has gone; guarded by lock
    // The serving thread's own state.
    bool readAheadEnded = false; // reads sent ahead are not issued any more
    bool batched = false;        // the device batches this handle's reads
};

CDeviceServer::CDeviceServer() = default;

CDeviceServer::~CDeviceServer() { Stop(); }

bool CDeviceServer::Start(const std::string &path, const char *name, Opener open,
                          std::function<bool(uint32_t)> cancelOnHangup, std::string &error)
{
    m_name = name;
    m_open = std::move(open);
    m_cancelOnHangup = std::move(cancelOnHangup);
    // Reads are always watched: a read left waiting in the device for a
    // peer that has gone would take the next record for nobody.
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_epoll < 0 || m_wakeFd < 0) {
        error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &ev);
    m_watcher = std::thread([this] { WatchHangups(); });
    return m_listener.Start(
        path, name, [this](int fd) { Serve(fd); }, error);
}

void CDeviceServer::StopAccepting() { m_listener.StopAccepting(); }

void CDeviceServer::Stop(const std::function<void()> &unblockRead)
{
    m_listener.StopAccepting();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool any;
        {
            std::lock_guard<std::mutex> g(m_sessionsLock);
            any = !m_sessions.empty();
            for (Session *s : m_sessions) {
                ::shutdown(s->fd, SHUT_RDWR);
                std::lock_guard<std::mutex> sg(s->lock);
                if (s->handle)
                    QwCancelIo(s->handle);
            }
        }
        if (!any || Clock::now() > deadline)
            break;
        if (m_blockedReads.load() > 0 && unblockRead)
            unblockRead();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_listener.ShutdownConnections();
    m_listener.Join();
    if (m_watcher.joinable()) {
        uint64_t one = 1;
        if (::write(m_wakeFd, &one, sizeof one) < 0)
            Log("cannot wake the hangup watcher of %s", m_name);
        m_watcher.join();
    }
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    m_epoll = m_wakeFd = -1;
}

void CDeviceServer::WatchHangups()
{
    epoll_event evs[16];
    // Sessions whose peer hung up while a watched request was in the
    // device. The cancel is repeated until that request has ended: a hang-up
    // seen just before the request reached the device would otherwise
    // cancel nothing.
    std::vector<uint64_t> hung;
    for (;;) {
        int n = ::epoll_wait(m_epoll, evs, 16, hung.empty() ? -1 : 10);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < n; i++) {
            uint64_t id = evs[i].data.u64;
            if (id == 0)
                return; // woken to stop
            if (std::find(hung.begin(), hung.end(), id) == hung.end())
                hung.push_back(id);
        }
        std::lock_guard<std::mutex> g(m_sessionsLock);
        for (auto it = hung.begin(); it != hung.end();) {
            bool keep = false;
            for (Session *s : m_sessions) {
                if (s->id != *it)
                    continue;
                std::lock_guard<std::mutex> sg(s->lock);
                s->hungUp = true;
                if (s->watching && s->handle) {
                    QwCancelIo(s->handle);
                    keep = true;
                }
            }
            it = keep ? it + 1 : hung.erase(it);
        }
    }
}

// The reads in the device whose peer has hung up, cancelled at once rather
// than when WatchHangups comes to them: a recording that starts must not
// hand its first records to the read of a reader of records that was just
// killed.
void CDeviceServer::CancelReadsOfGonePeers()
{
    std::lock_guard<std::mutex> g(m_sessionsLock);
    for (Session *s : m_sessions) {
        std::lock_guard<std::mutex> sg(s->lock);
        if (!s->watching || s->handle == nullptr)
            continue;
        pollfd p{s->fd, 0, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0) {
            s->hungUp = true;
            QwCancelIo(s->handle);
        }
    }
}

// While a request that may wait is in the device, a hang-up of the peer
// cancels it (WatchHangups). Returns false, with nothing watched, when the
// peer has gone already: the request is not to be issued.
bool CDeviceServer::Watch(Session &session, bool on)
{
    std::lock_guard<std::mutex> g(session.lock);
    if (on && session.hungUp)
        return false;
    session.watching = on;
    return true;
}

namespace {

// The receive side of a connection: requests are parsed out of one buffer,
// so that pipelined requests cost one recv between them.
class RequestStream {
public:
    explicit RequestStream(int fd) : m_fd(fd), m_rx(kRecvChunk) {}

    // Makes n bytes of the current request available at Data(); false when
    // the peer has gone before they came.
    bool Need(size_t n)
    {
        if (m_end - m_begin >= n)
            return true;
        if (m_begin > 0) {
            std::memmove(m_rx.data(), m_rx.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        if (m_rx.size() < n)
            m_rx.resize(n);
        while (m_end < n) {
            ssize_t r = ::recv(m_fd, m_rx.data() + m_end, m_rx.size() - m_end, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            m_end += static_cast<size_t>(r);
        }
        return true;
    }
    const uint8_t *Data() const { return m_rx.data() + m_begin; }
    void Consume(size_t n) { m_begin += n; }
    // Another request's header is already here (its reply need not wait).
    bool MoreQueued() const { return m_end - m_begin >= QW_WIRE_REQUEST_BYTES; }

private:
    int m_fd;
    std::vector<uint8_t> m_rx;
    size_t m_begin = 0, m_end = 0;
};

} // namespace

struct CDeviceServer::Request {
    uint32_t op, code, inLen, outLen;
    bool IsRead() const { return op == QW_OP_READ || op == QW_OP_READ_AHEAD; }
    bool Valid() const
    {
        return (op == QW_OP_IOCTL || IsRead()) && inLen <= QW_WIRE_MAX_BUFFER && outLen <= QW_WIRE_MAX_BUFFER &&
               (!IsRead() || inLen == 0);
    }
};

// Registers the connection, opens its handle and answers the open.
HANDLE CDeviceServer::OpenSession(Session &session, bool *ok)
{
    static std::atomic<uint64_t> nextId{1};
    session.id = nextId++;
    {
        std::lock_guard<std::mutex> g(m_sessionsLock);
        m_sessions.push_back(&session);
    }
    {
        // Only the hang-up is reported (no EPOLLIN), once (edge-triggered).
        epoll_event ev{};
        ev.events = EPOLLET;
        ev.data.u64 = session.id;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, session.fd, &ev);
    }
    HANDLE handle = nullptr;
    NTSTATUS created = m_open(&handle);
    if (!NT_SUCCESS(created))
        handle = nullptr;
    {
        std::lock_guard<std::mutex> g(session.lock);
        session.handle = handle;
    }
    *ok = SendStatus(session.fd, static_cast<uint32_t>(NT_SUCCESS(created) ? 0 : created)) && handle;
    return handle;
}

void CDeviceServer::CloseSession(Session &session, HANDLE handle)
{
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, session.fd, nullptr);
    {
        std::lock_guard<std::mutex> g(m_sessionsLock);
        m_sessions.remove(&session);
    }
    {
        std::lock_guard<std::mutex> g(session.lock);
        session.handle = nullptr;
    }
    if (handle)
        QwCloseHandle(handle);
}

// Carries out one request on the handle; false when the peer has gone and
// the request was not issued.
bool CDeviceServer::Execute(Session &session, HANDLE handle, const Request &r, const uint8_t *in, uint8_t *out,
                            NTSTATUS *status, ULONG_PTR *bytes)
{
    *bytes = 0;
    if (r.op == QW_OP_READ_AHEAD && session.readAheadEnded) {
        // Reads sent ahead past the end of a recording (or past a failed
        // read) must not take what the device queued for the next one.
        *status = STATUS_CANCELLED;
    } else if (r.IsRead()) {
        // A read for a peer that has gone would take a record for nobody.
        if (!Watch(session, true))
            return false;
        m_blockedReads++;
        *status = QwReadFile(handle, out, r.outLen, bytes);
        m_blockedReads--;
        Watch(session, false);
        if (!NT_SUCCESS(*status) || EndsWithEndMarker(out, *bytes < r.outLen ? *bytes : r.outLen, session.batched))
            session.readAheadEnded = true;
    } else {
        bool watch = m_cancelOnHangup && m_cancelOnHangup(r.code);
        if (watch && !Watch(session, true))
            return false;
        if (r.code == IOCTL_MONITOR_START || r.code == IOCTL_MONITOR_START_OWNED)
            CancelReadsOfGonePeers();
        *status = QwDeviceIoControl(handle, r.code, r.inLen ? in : nullptr, r.inLen, r.outLen ? out : nullptr, r.outLen,
                                    bytes);
        if (r.code == IOCTL_MONITOR_BATCH_READS && NT_SUCCESS(*status) && *bytes == QW_RESULT_WORD_BYTES)
            session.batched = true;
        if (watch)
            Watch(session, false);
    }
    if (*bytes > r.outLen)
        *bytes = r.outLen;
    return true;
}

// Answers the connection's requests, each with one reply, until the peer
// goes or sends something that is not a request.
void CDeviceServer::ServeRequests(Session &session, HANDLE handle)
{
    RequestStream rx(session.fd);
    ReplyWriter writer(session.fd);
    std::vector<uint8_t> tx;
    for (bool ok = true; ok;) {
        if (!rx.Need(QW_WIRE_REQUEST_BYTES))
            break;
        const uint8_t *h = rx.Data();
        const Request r{qw_get_u32(h), qw_get_u32(h + 4), qw_get_u32(h + 8), qw_get_u32(h + 12)};
        if (!r.Valid()) {
            // After the replies before it, which the writer may still hold.
            uint8_t reply[QW_WIRE_REPLY_BYTES];
            qw_put_u32(reply, static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
            qw_put_u32(reply + 4, 0);
            writer.Emit(reply, sizeof reply, false);
            break;
        }
        if (!rx.Need(QW_WIRE_REQUEST_BYTES + static_cast<size_t>(r.inLen)))
            break;
        if (tx.size() < QW_WIRE_REPLY_BYTES + static_cast<size_t>(r.outLen))
            tx.resize(QW_WIRE_REPLY_BYTES + static_cast<size_t>(r.outLen));
        NTSTATUS status;
        ULONG_PTR bytes;
        if (!Execute(session, handle, r, rx.Data() + QW_WIRE_REQUEST_BYTES, tx.data() + QW_WIRE_REPLY_BYTES, &status,
                     &bytes))
            break;
        rx.Consume(QW_WIRE_REQUEST_BYTES + r.inLen);
        qw_put_u32(tx.data(), static_cast<uint32_t>(status));
        qw_put_u32(tx.data() + 4, static_cast<uint32_t>(bytes));
        ok = writer.Emit(tx.data(), QW_WIRE_REPLY_BYTES + bytes, rx.MoreQueued());
    }
    writer.Finish();
}

void CDeviceServer::Serve(int fd)
{
    Session session;
    session.fd = fd;
    bool ok = false;
    HANDLE handle = OpenSession(session, &ok);
    if (ok)
        ServeRequests(session, handle);
    CloseSession(session, handle);
}

} // namespace qwhost

namespace qwhost {

bool ReadLine(int fd, std::string &pending, std::string &line)
{
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        if (pending.size() > 4096)
            return false;
        char buf[1024];
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        pending.append(buf, static_cast<size_t>(r));
    }
}

bool SendText(int fd, const std::string &s, bool wait)
{
    const char *p = s.data();
    size_t n = s.size();
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string Field(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return out;
}

void CDeviceDatabase::Publish(const char *event, const std::string &instanceId)
{
    const std::string line = std::string(event) + "\t" + Field(instanceId) + "\n";
    std::lock_guard<std::mutex> g(m_watchLock);
    for (auto it = m_watchers.begin(); it != m_watchers.end();) {
        if (!SendText(*it, line, false)) {
            ::shutdown(*it, SHUT_RDWR);
            it = m_watchers.erase(it);
        } else {
            ++it;
        }
    }
}

void CDeviceDatabase::Serve(int fd)
{
    std::string pending, line;
    while (ReadLine(fd, pending, line)) {
        if (line == "LIST") {
            std::string out;
            for (const DeviceEntry &e : m_list())
                out += "READER\t" + Field(e.instanceId) + "\t" + Field(e.description) + "\t" + Field(e.manufacturer) +
                       "\t" + Field(e.service) + "\n";
            out += "END\n";
            if (!SendText(fd, out))
                return;
        } else if (line == "WATCH") {
            {
                std::lock_guard<std::mutex> g(m_watchLock);
                if (!SendText(fd, "OK\n", false))
                    return;
                m_watchers.push_back(fd);
            }
            // Nothing more is read from a watcher: wait for it to go away
            // (a signal's interruption is not its going).
            char buf[256];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n > 0 || (n < 0 && errno == EINTR))
                    continue;
                break;
            }
            std::lock_guard<std::mutex> g(m_watchLock);
            for (auto it = m_watchers.begin(); it != m_watchers.end(); ++it)
                if (*it == fd) {
                    m_watchers.erase(it);
                    break;
                }
            return;
        } else if (!SendText(fd, "ERROR unknown request\n")) {
            return;
        }
    }
}

} // namespace qwhost
