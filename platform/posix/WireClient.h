// Client side of the host sockets described in qw_wire.h: a device handle
// (control device or a reader's stack) and the devices socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qw {

// Result codes of the wire client; 0 for success.
enum : int {
    kWireOk = 0,
    kWireNoDir = 1,          // no socket directory could be determined
    kWireConnectFailed = 2,  // the socket is missing or nobody listens
    kWireCreateFailed = 3,   // the host answered the create with a failure status
    kWireIoError = 4,        // send/recv failed or the host closed the connection
    kWireProtocolError = 5,  // the host's answer does not follow the protocol
    kWireBadArgument = 6,    // the request is larger than the protocol allows
    kWireTimeout = 7,        // nothing arrived within the time asked for
    kWireNotConnected = 8,
};

// Text of a result code, for messages.
const char* WireResultText(int result);

// The socket directory: explicitDir when given, else $QUENWICK_DIR, else
// $XDG_RUNTIME_DIR/quenwick, else /run/quenwick for root; empty when none
// applies.
std::string WireSocketDir(const std::string& explicitDir = std::string());

// Path of a socket in a directory: WireSocketPath(dir, QW_SOCK_CONTROL).
std::string WireSocketPath(const std::string& dir, const char* name);
// Path of reader N's socket.
std::string WireReaderSocketPath(const std::string& dir, unsigned position);

// One handle of a device served by a host. Not copyable; movable.
class CWireDevice {
public:
    CWireDevice() = default;
    ~CWireDevice();
    CWireDevice(const CWireDevice&) = delete;
    CWireDevice& operator=(const CWireDevice&) = delete;
    CWireDevice(CWireDevice&& other) noexcept;
    CWireDevice& operator=(CWireDevice&& other) noexcept;

    // Connects and reads the create's status. kWireCreateFailed when the host
    // refused the create (CreateStatus() tells the status).
    int Open(const std::string& socketPath);
    bool IsOpen() const { return m_fd >= 0; }
    uint32_t CreateStatus() const { return m_createStatus; }

    // One device-control request. out receives `information` bytes (at most
    // outLen); status the request's completion status.
    int Ioctl(uint32_t code, const uint8_t* in, uint32_t inLen, uint32_t outLen, uint32_t& status,
              std::vector<uint8_t>& out);
    // The same into a caller's buffer of outLen bytes; information = bytes written.
    int Ioctl(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outLen, uint32_t& status,
              uint32_t& information);

    // One read with a buffer of outLen bytes; blocks while the device keeps
    // the read pending.
    int Read(uint32_t outLen, uint32_t& status, std::vector<uint8_t>& out);
    int Read(uint8_t* out, uint32_t outLen, uint32_t& status, uint32_t& information);

    // Pipelining: send requests now, collect their replies later, in order.
    // A reply's bytes beyond `cap` are read and dropped (information still
    // tells how many the host sent).
    int SendIoctl(uint32_t code, const uint8_t* in, uint32_t inLen, uint32_t outLen);
    int SendRead(uint32_t outLen);
    // `count` reads in one send.
    int SendReads(unsigned count, uint32_t outLen);
    int ReceiveReply(uint8_t* out, uint32_t cap, uint32_t& status, uint32_t& information);

    // Closing the connection is the handle's cleanup and close.
    void Close();

private:
    int SendRequest(uint32_t op, uint32_t code, const uint8_t* in, uint32_t inLen, uint32_t outLen);
    int RecvExact(uint8_t* dst, size_t n);
    int SkipExact(size_t n);

    int m_fd = -1;
    uint32_t m_createStatus = 0;
    // Received bytes not yet consumed: replies are parsed out of one buffer
    // so a small reply costs a single recv.
    std::vector<uint8_t> m_buf;
    size_t m_begin = 0;
    size_t m_end = 0;
    std::vector<uint8_t> m_sendBuf;
};

// A reader as the devices socket lists it.
struct WireReader {
    std::string InstanceId;
    std::string Description;
    std::string Manufacturer;
    std::string Service;
};

// LIST on the devices socket of a directory.
int WireListReaders(const std::string& dir, std::vector<WireReader>& readers);

// An arrival or removal line of WATCH.
struct WireEvent {
    bool Arrival = false;
    std::string InstanceId;
};

// WATCH on the devices socket: events as they happen.
class CWireWatch {
public:
    CWireWatch() = default;
    ~CWireWatch();
    CWireWatch(const CWireWatch&) = delete;
    CWireWatch& operator=(const CWireWatch&) = delete;

    int Open(const std::string& dir);
    bool IsOpen() const { return m_fd >= 0; }
    // Waits up to timeoutMs (negative: without limit) for the next event.
    int Next(WireEvent& event, int timeoutMs);
    // Descriptor to poll for readability (events pending), -1 when closed.
    int Fd() const { return m_fd; }
    void Close();

private:
    int m_fd = -1;
    std::string m_pending;
};

// Low-level helpers shared with the other posix services.
// Connects a stream socket to path; returns the descriptor or -1.
int WireConnect(const std::string& path);
// Reads one '\n'-ended line (without the '\n') through a carry-over buffer;
// kWireTimeout when timeoutMs passes first (negative waits without limit).
int WireReadLine(int fd, std::string& pending, std::string& line, int timeoutMs);
// Sends all bytes; kWireIoError on failure.
int WireSendAll(int fd, const void* data, size_t n);

}  // namespace qw
