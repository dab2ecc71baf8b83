// Serving kernel-layer devices on Unix sockets, as qw_wire.h describes: one
// listener per socket, one thread per connection, one handle per
// connection. Used by quenwickd; usable by any host of the kernel layer.
#pragma once

extern "C" {
#include "qw_kernel.h"
}

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qwhost {

// Log line to stderr, prefixed with the program name.
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Whether a connected peer may use the host's sockets: the host's own user
// or root. Refusals are logged with the peer's uid and pid.
bool PeerAllowed(int fd, const char *socketName);

// Admits the members of one group as well (the pcscd bridge: root and a
// group of the administrator's choosing); sockets created afterwards are
// then 0660 with that group. (gid_t)-1, the default, admits nobody more.
void SetAdmittedGroup(gid_t gid);

// Prepares the socket directory: created 0700 if missing; an existing one
// must be a real directory owned by us (then set to 0700). Returns false
// with a message in `error` otherwise.
bool PrepareSocketDir(const std::string &dir, std::string &error);

// Creates a listening socket (mode 0600) at path, replacing a stale socket
// file. -1 with `error` set on failure.
int ListenAt(const std::string &path, std::string &error);

// A listening socket with its accept thread. `onConnection` runs on a new
// thread per allowed peer and owns the descriptor (closes it when done).
class CListener {
public:
    using Handler = std::function<void(int fd)>;
    CListener() = default;
    ~CListener();
    bool Start(const std::string &path, const char *name, Handler onConnection, std::string &error);
    // Stops accepting, removes the socket file, and asks every running
    // connection to end (see Abort); does not wait.
    void StopAccepting();
    // Shuts down every connection's descriptor so its thread leaves recv.
    void ShutdownConnections();
    // Waits for the connection threads.
    void Join();
    // Joins the threads of connections that have ended; running ones stay.
    void JoinEnded();
    size_t LiveConnections();
    const std::string &Path() const { return m_path; }

private:
    struct Conn {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void AcceptLoop();
    void Reap(bool all);

    std::string m_path;
    const char *m_name = "";
    Handler m_handler;
    int m_fd = -1;
    std::thread m_accept;
    std::mutex m_lock;
    std::list<std::unique_ptr<Conn>> m_conns;
    bool m_stopping = false;
};

// Serves one device: each connection opens a handle with `open` and runs the
// request loop of qw_wire.h on it. Reads, and requests whose code
// `cancelOnHangup` names, are cancelled (QwCancelIo) when the peer hangs up
// while they pend.
class CDeviceServer {
public:
    using Opener = std::function<NTSTATUS(HANDLE *handle)>;
    CDeviceServer();
    ~CDeviceServer();
    bool Start(const std::string &path, const char *name, Opener open,
               std::function<bool(uint32_t code)> cancelOnHangup, std::string &error);
    // Ends the service: stops accepting, cancels what the connections have
    // pending, and shuts their sockets down. `unblockRead` is called while
    // some connection still sits in a read (the host queues something for
    // it); then waits for every connection thread.
    void Stop(const std::function<void()> &unblockRead = {});
    void StopAccepting();
    // Connections currently inside a read request.
    int BlockedReads() const { return m_blockedReads.load(); }
    // Connections still being served.
    size_t LiveConnections() { return m_listener.LiveConnections(); }

private:
    struct Session;
    struct Request;
    void Serve(int fd);
    HANDLE OpenSession(Session &session, bool *ok);
    void ServeRequests(Session &session, HANDLE handle);
    bool Execute(Session &session, HANDLE handle, const Request &r, const uint8_t *in, uint8_t *out, NTSTATUS *status,
                 ULONG_PTR *bytes);
    void CloseSession(Session &session, HANDLE handle);
    bool Watch(Session &session, bool on);
    void WatchHangups();
    void CancelReadsOfGonePeers();

    CListener m_listener;
    const char *m_name = "";
    Opener m_open;
    std::function<bool(uint32_t)> m_cancelOnHangup;
    std::atomic<int> m_blockedReads{0};
    std::mutex m_sessionsLock;
    std::list<Session *> m_sessions;
    int m_epoll = -1;
    int m_wakeFd = -1;
    std::thread m_watcher;
};

// Text helpers of the line-oriented sockets (devices, admin). ReadLine reads
// one '\n'-ended line (a trailing '\r' dropped); a line longer than 4 KiB or
// a closed peer ends it with false. SendText sends all of s; with wait false
// it never blocks (a full socket fails the send).
bool ReadLine(int fd, std::string &pending, std::string &line);
bool SendText(int fd, const std::string &s, bool wait = true);
// A text made fit for one TAB-separated field: TAB, CR and LF become blanks.
std::string Field(const std::string &s);

// One reader of the device database.
struct DeviceEntry {
    std::string instanceId;
    std::string description;
    std::string manufacturer;
    std::string service;
};

// The devices socket of qw_wire.h: LIST answers the database from `list`
// (called without any lock of ours held), WATCH subscribes the connection to
// the events that Publish sends. A watcher that does not keep up loses its
// subscription rather than stalling the publisher.
class CDeviceDatabase {
public:
    explicit CDeviceDatabase(std::function<std::vector<DeviceEntry>()> list) : m_list(std::move(list)) {}
    // Serves one connection until the peer goes away.
    void Serve(int fd);
    // Sends "ARRIVAL\t<id>" or "REMOVAL\t<id>" to every watcher.
    void PublishArrival(const std::string &instanceId) { Publish("ARRIVAL", instanceId); }
    void PublishRemoval(const std::string &instanceId) { Publish("REMOVAL", instanceId); }

private:
    void Publish(const char *event, const std::string &instanceId);

    std::function<std::vector<DeviceEntry>()> m_list;
    std::mutex m_watchLock;
    std::vector<int> m_watchers;
};

} // namespace qwhost
