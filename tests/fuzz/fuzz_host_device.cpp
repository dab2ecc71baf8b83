// quenwickd's device sockets in process: the control device's socket and a
// reader's, served by the host's own connection handler over the real
// capture driver and virtual reader, each fed any bytes as a peer would send
// them, after which the peer hangs up.
//   - The create status comes first; every reply is whole and well framed
//     (status, information <= the request's out_len, then that many bytes),
//     replies come in the order of the requests, a refused request is
//     answered STATUS_INVALID_PARAMETER and ends the connection.
//   - A request that cannot wait is answered; once the peer has gone the
//     host lets go of the connection (a request waiting in the device is
//     cancelled).
//   - The verifier finds nothing and the host comes down with nothing left.
//
// Input: byte 0 picks the sockets (bit 0 the control socket, bit 1 reader
// 0's; none: the control socket); with both, bytes 1-2 (little-endian) are
// the length of the control socket's part. The rest is what the peers send.
#include "FuzzHost.h"

#include "WireClient.h"

extern "C" {
#include "protocol.h"
#include "qw_wire.h"
#include "vreader.h"
}

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct Expected {
    uint32_t outLen = 0;
    bool mayWait = false;  // may stay in the device until something happens
    bool refused = false;  // answered STATUS_INVALID_PARAMETER, then the end
};

// The replies a host owes for a byte stream of requests (qw_wire.h), up to
// a request the stream does not hold whole.
std::vector<Expected> Requests(const uint8_t* p, size_t n, bool reader)
{
    std::vector<Expected> out;
    size_t at = 0;
    while (n - at >= QW_WIRE_REQUEST_BYTES) {
        const uint8_t* h = p + at;
        const uint32_t op = qw_get_u32(h), code = qw_get_u32(h + 4);
        const uint32_t inLen = qw_get_u32(h + 8), outLen = qw_get_u32(h + 12);
        const bool isRead = op == QW_OP_READ || op == QW_OP_READ_AHEAD;
        Expected e;
        e.outLen = outLen;
        if ((op != QW_OP_IOCTL && !isRead) || inLen > QW_WIRE_MAX_BUFFER || outLen > QW_WIRE_MAX_BUFFER ||
            (isRead && inLen != 0)) {
            e.refused = true;
            out.push_back(e);
            break;
        }
        if (n - at - QW_WIRE_REQUEST_BYTES < inLen)
            break;
        e.mayWait = isRead || (reader && (code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT));
        out.push_back(e);
        at += QW_WIRE_REQUEST_BYTES + inLen;
    }
    return out;
}

// One peer: connects, sends its bytes, takes the replies it is owed (up to
// one that waits in the device) and hangs up.
void Peer(const std::string& path, const uint8_t* data, size_t size, bool reader)
{
    const int fd = qw::WireConnect(path);
    FUZZ_CHECK(fd >= 0, "the socket takes a connection");
    uint8_t word[4];
    FUZZ_CHECK(fuzzhost::ReadExact(fd, word, 4, 5000) == 1, "the create status comes");
    FUZZ_CHECK(qw_get_u32(word) == 0, "the device opens");
    const std::vector<Expected> owed = Requests(data, size, reader);
    {
        fuzzhost::CSender sender(fd, data, size, false);
        std::vector<uint8_t> body;
        bool ended = false;
        for (const Expected& e : owed) {
            uint8_t head[QW_WIRE_REPLY_BYTES];
            const int r = fuzzhost::ReadExact(fd, head, sizeof head, e.mayWait ? 2 : 5000);
            if (r == -1 && e.mayWait) {
                ended = true;  // it waits in the device; the hang-up ends it
                break;
            }
            FUZZ_CHECK(r != -1, "a request that cannot wait is answered");
            FUZZ_CHECK(r != 2, "a reply is whole");
            FUZZ_CHECK(r == 1, "the host answers every request it took");
            const uint32_t status = qw_get_u32(head), information = qw_get_u32(head + 4);
            if (information > e.outLen)
                std::fprintf(stderr, "reply: status 0x%08X information %u, out_len %u\n", status, information,
                             e.outLen);
            FUZZ_CHECK(information <= e.outLen, "a reply holds no more than the request's buffer");
            if (e.refused) {
                FUZZ_CHECK(status == static_cast<uint32_t>(STATUS_INVALID_PARAMETER) && information == 0,
                           "a bad request is refused as invalid");
                FUZZ_CHECK(fuzzhost::ReadExact(fd, head, 1, 5000) == 0, "a refused request ends the connection");
                ended = true;
                break;
            }
            body.resize(information);
            if (information)
                FUZZ_CHECK(fuzzhost::ReadExact(fd, body.data(), information, 5000) == 1, "a reply's data is whole");
        }
        if (!ended) {
            // Nothing beyond what is owed.
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 0) == 1) {
                uint8_t extra;
                FUZZ_CHECK(::recv(fd, &extra, 1, MSG_DONTWAIT) <= 0, "no reply comes that no request asked for");
            }
        }
        ::shutdown(fd, SHUT_RDWR);  // the peer hangs up (and a blocked send ends)
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t which = (data[0] & 3) ? (data[0] & 3) : 1;
    const uint8_t* rest = data + 1;
    size_t restSize = size - 1;
    size_t controlSize = restSize, readerSize = 0;
    if (which == 3) {
        if (restSize < 2)
            return 0;
        controlSize = std::min<size_t>(rest[0] | (rest[1] << 8), restSize - 2);
        rest += 2;
        restSize -= 2;
        readerSize = restSize - controlSize;
    } else if (which == 2) {
        controlSize = 0;
        readerSize = restSize;
    }
    fuzzhost::CFuzzHost host;
    const std::string& dir = fuzzhost::Dir();
    std::thread control, reader;
    if (which & 1)
        control = std::thread(Peer, qw::WireSocketPath(dir, QW_SOCK_CONTROL), rest, controlSize, false);
    if (which & 2)
        reader = std::thread(Peer, qw::WireReaderSocketPath(dir, 0), rest + controlSize, readerSize, true);
    if (control.joinable())
        control.join();
    if (reader.joinable())
        reader.join();
    FUZZ_CHECK(host.Idle(), "the host lets go of a connection once its peer has gone");
    return 0;
}
